// Property sheets and their pages, and the tab control they stand on.
//
// A sheet is a modal dialog ("#32770") with a tab control (SysTabControl32,
// id 0x3020), the buttons OK (IDOK), Cancel (IDCANCEL) and Apply (0x3021,
// disabled until a page sends PSM_CHANGED; absent with PSH_NOAPPLYNOW) and
// one child dialog per page, made from the page's template when the page is
// first shown (WM_INITDIALOG's lparam: the sheet's copy of the
// PROPSHEETPAGEA). Pages are told with WM_NOTIFY (a PSHNOTIFY, hwndFrom the
// sheet) and answer through DWLP_MSGRESULT:
//   switching tabs     PSN_KILLACTIVE to the page left (TRUE keeps it),
//                      then PSN_SETACTIVE to the page shown
//   OK / Apply         PSN_KILLACTIVE to the current page, then PSN_APPLY
//                      (lParam TRUE for OK) to every page made so far, in
//                      order; PSNRET_INVALID shows that page and keeps the
//                      sheet open, PSNRET_INVALID_NOCHANGEPAGE keeps the
//                      sheet open on the current page
//   Cancel, close box  PSN_RESET to every page made
// When the sheet ends, the page dialogs are destroyed and then every page
// handle (DestroyPropertySheetPage).
//
// Page reference counting, as shell extensions rely on it:
// CreatePropertySheetPageA raises *pcRefParent (PSP_USEREFPARENT) and calls
// pfnCallback(PSPCB_ADDREF) (PSP_USECALLBACK); PSPCB_CREATE comes before
// the page's dialog is made (0 refuses the page); DestroyPropertySheetPage
// calls PSPCB_RELEASE and lowers *pcRefParent. The callback's PROPSHEETPAGEA
// is the sheet's copy.
//
// Input actions: "select" on a SysTabControl32 (argument: the tab's index
// or its text) clicks that tab; buttons are pressed with nvplat::input::Click
// or the dialog's "press" action.
#pragma once

#include "win32/dialogs.h"

NVPLAT_EXPORTS_BEGIN

// --- Tab control ---------------------------------------------------------
inline constexpr char WC_TABCONTROLA[] = "SysTabControl32";

struct TCITEMA {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};
using LPTCITEMA = TCITEMA*;

constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCIF_IMAGE = 0x0002;
constexpr UINT TCIF_PARAM = 0x0008;
constexpr UINT TCM_FIRST = 0x1300;
constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
constexpr UINT TCM_GETITEMA = TCM_FIRST + 5;    // wparam index, lparam TCITEMA*
constexpr UINT TCM_SETITEMA = TCM_FIRST + 6;
constexpr UINT TCM_INSERTITEMA = TCM_FIRST + 7;  // returns the index, -1 on failure
constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;   // -1: none
// Selects without notifying; returns the previous selection, -1 for an index
// out of range (nothing changes).
constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
constexpr UINT TCN_FIRST = static_cast<UINT>(-550);
constexpr UINT TCN_SELCHANGE = TCN_FIRST - 1;
// Sent before a person's selection changes; TRUE refuses it.
constexpr UINT TCN_SELCHANGING = TCN_FIRST - 2;

// --- Property sheets -------------------------------------------------------
struct PROPSHEETPAGEA;
using HPROPSHEETPAGE = struct _PSP*;
using LPFNPSPCALLBACKA = UINT (*)(HWND, UINT, PROPSHEETPAGEA*);
// The callback a sheet's host hands to a shell extension's AddPages: TRUE
// when it took the page.
using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE, LPARAM);

struct PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  union {
    LPCSTR pszTemplate;
    LPCDLGTEMPLATEA pResource;  // PSP_DLGINDIRECT
  };
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszTitle;
  DLGPROC pfnDlgProc;
  LPARAM lParam;
  LPFNPSPCALLBACKA pfnCallback;
  UINT* pcRefParent;
  LPCSTR pszHeaderTitle;
  LPCSTR pszHeaderSubTitle;
};
using LPPROPSHEETPAGEA = PROPSHEETPAGEA*;
using LPCPROPSHEETPAGEA = const PROPSHEETPAGEA*;
// The first version of the structure ends after pcRefParent.
constexpr DWORD PROPSHEETPAGEA_V1_SIZE = offsetof(PROPSHEETPAGEA, pszHeaderTitle);

constexpr DWORD PSP_DEFAULT = 0x0000;
constexpr DWORD PSP_DLGINDIRECT = 0x0001;
constexpr DWORD PSP_USEHICON = 0x0002;
constexpr DWORD PSP_USEICONID = 0x0004;
constexpr DWORD PSP_USETITLE = 0x0008;
constexpr DWORD PSP_RTLREADING = 0x0010;
constexpr DWORD PSP_HASHELP = 0x0020;
constexpr DWORD PSP_USEREFPARENT = 0x0040;
constexpr DWORD PSP_USECALLBACK = 0x0080;
constexpr DWORD PSP_PREMATURE = 0x0400;

constexpr UINT PSPCB_ADDREF = 0;
constexpr UINT PSPCB_RELEASE = 1;
constexpr UINT PSPCB_CREATE = 2;

struct PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszCaption;
  UINT nPages;
  union {
    UINT nStartPage;
    LPCSTR pStartPage;
  };
  union {
    LPCPROPSHEETPAGEA ppsp;  // PSH_PROPSHEETPAGE
    HPROPSHEETPAGE* phpage;
  };
  void* pfnCallback;
};
using LPCPROPSHEETHEADERA = const PROPSHEETHEADERA*;

constexpr DWORD PSH_DEFAULT = 0x0000;
constexpr DWORD PSH_PROPTITLE = 0x0001;      // caption "<pszCaption> Properties"
constexpr DWORD PSH_USEHICON = 0x0002;
constexpr DWORD PSH_PROPSHEETPAGE = 0x0008;  // ppsp holds nPages descriptions
constexpr DWORD PSH_USEPSTARTPAGE = 0x0040;  // the start page by title
constexpr DWORD PSH_NOAPPLYNOW = 0x0080;
constexpr DWORD PSH_MODELESS = 0x0400;       // not supported: -1

struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
};

constexpr UINT PSN_FIRST = static_cast<UINT>(-200);
constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
constexpr UINT PSN_APPLY = PSN_FIRST - 2;
constexpr UINT PSN_RESET = PSN_FIRST - 3;
constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;
constexpr LONG_PTR PSNRET_NOERROR = 0;
constexpr LONG_PTR PSNRET_INVALID = 1;
constexpr LONG_PTR PSNRET_INVALID_NOCHANGEPAGE = 2;

constexpr UINT PSM_SETCURSEL = WM_USER + 101;   // wparam index, lparam page (or null)
constexpr UINT PSM_CHANGED = WM_USER + 104;     // wparam the page's dialog
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113; // wparam PSBTN_*
constexpr UINT PSM_UNCHANGED = WM_USER + 109;   // wparam the page's dialog
constexpr UINT PSM_APPLY = WM_USER + 110;
constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
constexpr WPARAM PSBTN_OK = 1;
constexpr WPARAM PSBTN_APPLYNOW = 4;
constexpr WPARAM PSBTN_CANCEL = 5;
constexpr int IDC_PROPSHEET_TABS = 0x3020;
constexpr int ID_APPLY_NOW = 0x3021;

extern "C" {

// Copies the description (dwSize bytes, at least PROPSHEETPAGEA_V1_SIZE) and
// takes the page's references (see above). Null with ERROR_INVALID_PARAMETER
// for a short or missing description, ERROR_RESOURCE_NAME_NOT_FOUND when the
// template cannot be found.
HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page);
// Gives the page's references back. A page still shown by a sheet is
// destroyed when that sheet ends instead.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// Shows the sheet modally. Returns 1 when a page's changes were applied
// (OK or Apply), 0 when none were, -1 when the sheet could not be made
// (no pages, a page whose dialog cannot be created, PSH_MODELESS). The page
// handles given (or made from ppsp) belong to the sheet from then on.
INT_PTR PropertySheetA(LPCPROPSHEETHEADERA header);

}  // extern "C"

NVPLAT_EXPORTS_END

NVPLAT_EXPORTS_BEGIN
namespace nvplat {

// The host side of a shell extension's AddPages: `add_pages` is called with
// an add-page callback that collects the pages it is handed (always TRUE);
// then the sheet is shown with those pages, under `caption`. Returns what
// PropertySheetA returns, 0 when no page was added.
INT_PTR ShowPagesFrom(HWND owner, const char* caption,
                      const std::function<void(LPFNADDPROPSHEETPAGE add, LPARAM param)>& add_pages);

}  // namespace nvplat
NVPLAT_EXPORTS_END
