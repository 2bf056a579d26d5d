// The common file dialog (Open and Save As), the combo box it is made of,
// and the two-pane folder window "ExploreWClass".
//
// The dialog is a modal "#32770" whose descendants carry the platform's
// control ids, in this creation (and enumeration) order:
//   Open:     1091 STATIC "Look &in:", 1137 ComboBox (the folder), 1088
//             STATIC (hidden), 1088 ToolbarWindow32 (Up: command 40961),
//             1120 ListBox (hidden), 1090 STATIC "File &name:", 1152 EDIT
//             (the name), 1089 STATIC "Files of &type:", 1136 ComboBox (the
//             filters), 1040 BUTTON "Open as &read-only", 1 "&Open",
//             2 "Cancel", 1038 "&Help", -1 SHELLDLL_DefView, 0 SysListView32
//   Save As:  the same with a places bar (1184 ToolbarWindow32) after the
//             toolbar and, instead of the EDIT, a 1148 ComboBoxEx32 holding
//             a ComboBox holding an EDIT (both 1148); OK is "&Save".
// With OFN_ENABLEHOOK the hook procedure runs a child dialog (from the
// template of OFN_ENABLETEMPLATE / OFN_ENABLETEMPLATEHANDLE, else an empty
// one), made after the list, which gets WM_INITDIALOG (lparam: the
// OPENFILENAMEA) and the CDN_ notifications (an OFNOTIFYA, hwndFrom the
// file dialog); its DWLP_MSGRESULT answers CDN_FILEOK (nonzero: keep the
// dialog open). CDM_ messages go to the file dialog (the hook dialog's
// parent); they answer the length of the text with its terminator and copy
// it when it fits.
//
// The list shows the folder's sub-folders and then its files that match the
// chosen filter (patterns separated by ';', without regard to case), hidden
// names (a leading '.') left out. A folder is entered by a double click, by
// Enter in the list, or by typing its name (or "..") and pressing OK; a
// folder that cannot be read is refused with a box ("... is not accessible.")
// and the dialog stays in its folder. Paths
// are drive paths (C:\docs\a.txt); the initial folder is lpstrInitialDir,
// else the folder of a path in lpstrFile, else the first drive's root.
//
// OK with a name: default extension added (lpstrDefExt, when the name has
// none); OFN_PATHMUSTEXIST: the folder must exist; OFN_FILEMUSTEXIST: the
// file must exist; Save with OFN_OVERWRITEPROMPT and an existing file: a
// message box (nvplat::DialogMessageBox, "Yes"/"No") asks first; then
// CDN_FILEOK; then the path is copied to lpstrFile (FNERR_BUFFERTOOSMALL,
// with the size needed in its first two bytes, when it does not fit).
//
// Input: list rows with the list view's actions ("select", "double-click");
// the name with TypeText on the name's EDIT; buttons with Click or the
// dialog's "press" action; the filter with the ComboBox's "select"
// (argument: index or text); "press" on a ToolbarWindow32 with the command
// id (40961: up one folder).
#pragma once

#include "win32/dialogs.h"

NVPLAT_EXPORTS_BEGIN

// --- Combo box -------------------------------------------------------------
constexpr DWORD CBS_SIMPLE = 0x0001;
constexpr DWORD CBS_DROPDOWN = 0x0002;     // with an EDIT child (same id)
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_HASSTRINGS = 0x0200;
constexpr LRESULT CB_ERR = -1;
constexpr UINT CB_GETEDITSEL = 0x0140;
constexpr UINT CB_LIMITTEXT = 0x0141;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;     // lparam a buffer large enough
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;     // no notification
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_EDITCHANGE = 5;
constexpr UINT CBN_EDITUPDATE = 6;
constexpr UINT CBN_SELENDOK = 9;
inline constexpr char WC_COMBOBOXA[] = "ComboBox";
inline constexpr char WC_COMBOBOXEXA[] = "ComboBoxEx32";

// --- The file dialog ---------------------------------------------------------
using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;  // OFN_ENABLETEMPLATEHANDLE: an LPCDLGTEMPLATEA
  LPCSTR lpstrFilter;   // pairs "name\0pattern\0", ending in "\0"
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;   // 1-based; the chosen one on return
  LPSTR lpstrFile;      // in: initial name or path; out: the path chosen
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;  // out: the name alone (optional)
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};
using LPOPENFILENAMEA = OPENFILENAMEA*;
// The structure before its last three members.
constexpr DWORD OPENFILENAME_SIZE_VERSION_400A = offsetof(OPENFILENAMEA, pvReserved);

struct OFNOTIFYA {
  NMHDR hdr;
  LPOPENFILENAMEA lpOFN;
  LPSTR pszFile;
};

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_SHOWHELP = 0x00000010;
constexpr DWORD OFN_ENABLEHOOK = 0x00000020;
constexpr DWORD OFN_ENABLETEMPLATE = 0x00000040;
constexpr DWORD OFN_ENABLETEMPLATEHANDLE = 0x00000080;
constexpr DWORD OFN_NOVALIDATE = 0x00000100;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;
constexpr DWORD OFN_EXTENSIONDIFFERENT = 0x00000400;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_CREATEPROMPT = 0x00002000;
constexpr DWORD OFN_EXPLORER = 0x00080000;
constexpr DWORD OFN_NODEREFERENCELINKS = 0x00100000;
constexpr DWORD OFN_ENABLESIZING = 0x00800000;

constexpr UINT CDN_FIRST = static_cast<UINT>(-601);
constexpr UINT CDN_INITDONE = CDN_FIRST - 0;
constexpr UINT CDN_SELCHANGE = CDN_FIRST - 1;
constexpr UINT CDN_FOLDERCHANGE = CDN_FIRST - 2;
constexpr UINT CDN_SHAREVIOLATION = CDN_FIRST - 3;
constexpr UINT CDN_HELP = CDN_FIRST - 4;
constexpr UINT CDN_FILEOK = CDN_FIRST - 5;
constexpr UINT CDN_TYPECHANGE = CDN_FIRST - 6;

constexpr UINT CDM_FIRST = WM_USER + 100;
constexpr UINT CDM_GETSPEC = CDM_FIRST + 0x0000;
constexpr UINT CDM_GETFILEPATH = CDM_FIRST + 0x0001;
constexpr UINT CDM_GETFOLDERPATH = CDM_FIRST + 0x0002;
constexpr UINT CDM_SETCONTROLTEXT = CDM_FIRST + 0x0004;  // wparam id, lparam text
constexpr UINT CDM_HIDECONTROL = CDM_FIRST + 0x0005;     // wparam id
constexpr UINT CDM_SETDEFEXT = CDM_FIRST + 0x0006;       // lparam extension

// CommDlgExtendedError values.
constexpr DWORD CDERR_DIALOGFAILURE = 0xFFFF;
constexpr DWORD CDERR_STRUCTSIZE = 0x0001;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD CDERR_NOTEMPLATE = 0x0003;
constexpr DWORD CDERR_FINDRESFAILURE = 0x0006;
constexpr DWORD FNERR_INVALIDFILENAME = 0x3002;
constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;

// Control ids of the file dialog.
constexpr int stc1 = 0x0440, stc2 = 0x0441, stc3 = 0x0442, stc4 = 0x0443;
constexpr int lst1 = 0x0460, cmb1 = 0x0470, cmb2 = 0x0471, cmb13 = 0x047C;
constexpr int edt1 = 0x0480, chx1 = 0x0410, pshHelp = 0x040E, ctl1 = 0x04A0;
constexpr UINT kFileDialogUpCommand = 40961;

extern "C" {

// TRUE when the person chose a file (lpstrFile holds its drive path); FALSE
// when cancelled (CommDlgExtendedError 0) or on failure (its code).
BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
// The error of the calling thread's last file dialog; 0 for none.
DWORD CommDlgExtendedError();

}  // extern "C"

NVPLAT_EXPORTS_END

NVPLAT_EXPORTS_BEGIN
namespace nvplat {

// A two-pane folder window (class "ExploreWClass", the folder's drive path as
// its title): a folder pane (ListBox, the path from the drive's root down to
// the folder) and a "SHELLDLL_DefView" holding a report SysListView32
// (columns Name, Size) of the folder's sub-folders and files. Double click
// or Enter on a folder opens it, Backspace goes up; a folder that cannot be
// read is refused with a box and the window stays where it was. Null when
// the folder is not a folder on a drive (ERROR_PATH_NOT_FOUND) or cannot be
// read (the reason).
HWND OpenFolderWindow(const char* folder, HWND owner = nullptr);

}  // namespace nvplat
NVPLAT_EXPORTS_END
