// The common controls: the list view (SysListView32), tooltips
// (tooltips_class32) and image lists.
//
// The classes exist in every process that links the layer;
// InitCommonControlsEx is there for programs that call it and does nothing.
//
// The list view keeps everything a person would see: items in their order
// with text, image, state and lParam, sub-item texts, columns, the view
// mode (LVS_ICON, LVS_REPORT, LVS_SMALLICON, LVS_LIST), which items are
// selected and focused, the state images, and a shown info tip. Geometry is
// fixed, so every item has a rectangle (LVM_GETITEMRECT, LVM_HITTEST):
//   report      rows of kListViewRowHeight below a header of
//               kListViewHeaderHeight (none with LVS_NOCOLUMNHEADER); item
//               and sub-items side by side in the column widths
//   list        columns of kListViewListWidth, filled top to bottom
//   small icon  cells kListViewListWidth x kListViewRowHeight, left to right
//   icon        cells kListViewIconCellWidth x kListViewIconCellHeight
// The view scrolls by items: LVM_ENSUREVISIBLE moves the first shown item.
//
// Notifications go to the parent as WM_NOTIFY, in the platform's order:
// a left click on an item sends LVN_ITEMCHANGING/LVN_ITEMCHANGED for every
// item whose state changes on the button going down, then NM_CLICK when it
// goes up; a double click adds NM_DBLCLK and LVN_ITEMACTIVATE; the right
// button selects on going down and sends NM_RCLICK when it goes up; a key
// sends LVN_KEYDOWN before the list view acts on it. Text of an item whose
// text is LPSTR_TEXTCALLBACKA, and images I_IMAGECALLBACK, are asked from the
// parent with LVN_GETDISPINFOA, or LVN_GETDISPINFOW after
// LVM_SETUNICODEFORMAT(TRUE) (the W answer is converted to UTF-8); the same
// choice holds for LVN_GETINFOTIPA/W, asked when the pointer rests on an
// item of a list view with LVS_EX_INFOTIP. The tip shows in a
// tooltips_class32 window owned by the list view until the pointer moves
// off the item.
//
// Bad input answers as the platform does: an item or column out of range
// fails (FALSE, -1 or 0 as the message's failure value) and writes nothing.
// The item structures are the classic (first) versions; pointers inside
// them are used only during the call.
//
// Differences from the 32-bit platform, deliberate: text is UTF-8; image
// lists keep the HICON/HBITMAP handles given to them (they never copy the
// image, nor free it); HIMAGELIST handles are checked, so a handle that is
// not a live image list fails without harm.
#pragma once

#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

// --- Initialisation --------------------------------------------------------
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
constexpr DWORD ICC_LISTVIEW_CLASSES = 0x00000001;
constexpr DWORD ICC_TREEVIEW_CLASSES = 0x00000002;
constexpr DWORD ICC_BAR_CLASSES = 0x00000004;
constexpr DWORD ICC_TAB_CLASSES = 0x00000008;
constexpr DWORD ICC_WIN95_CLASSES = 0x000000FF;

constexpr const char* WC_LISTVIEWA = "SysListView32";
constexpr const char* TOOLTIPS_CLASSA = "tooltips_class32";

// Notification codes every common control shares.
constexpr UINT NM_FIRST = 0u;
constexpr UINT NM_CLICK = NM_FIRST - 2;
constexpr UINT NM_DBLCLK = NM_FIRST - 3;
constexpr UINT NM_RETURN = NM_FIRST - 4;
constexpr UINT NM_RCLICK = NM_FIRST - 5;
constexpr UINT NM_RDBLCLK = NM_FIRST - 6;
constexpr UINT NM_SETFOCUS = NM_FIRST - 7;
constexpr UINT NM_KILLFOCUS = NM_FIRST - 8;

// wparam TRUE: notifications with text use their W form. Returns the
// previous setting.
constexpr UINT CCM_FIRST = 0x2000;
constexpr UINT CCM_SETUNICODEFORMAT = CCM_FIRST + 5;
constexpr UINT CCM_GETUNICODEFORMAT = CCM_FIRST + 6;

// --- Image lists -----------------------------------------------------------
using HIMAGELIST = struct _IMAGELIST*;
constexpr UINT ILC_MASK = 0x0001;
constexpr UINT ILC_COLOR = 0x0000;
constexpr UINT ILC_COLOR4 = 0x0004;
constexpr UINT ILC_COLOR8 = 0x0008;
constexpr UINT ILC_COLOR16 = 0x0010;
constexpr UINT ILC_COLOR24 = 0x0018;
constexpr UINT ILC_COLOR32 = 0x0020;

// --- List view -------------------------------------------------------------
constexpr DWORD LVS_ICON = 0x0000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SMALLICON = 0x0002;
constexpr DWORD LVS_LIST = 0x0003;
constexpr DWORD LVS_TYPEMASK = 0x0003;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_SORTASCENDING = 0x0010;
constexpr DWORD LVS_SORTDESCENDING = 0x0020;
constexpr DWORD LVS_SHAREIMAGELISTS = 0x0040;
constexpr DWORD LVS_NOLABELWRAP = 0x0080;
constexpr DWORD LVS_AUTOARRANGE = 0x0100;
constexpr DWORD LVS_EDITLABELS = 0x0200;
constexpr DWORD LVS_OWNERDATA = 0x1000;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;

constexpr DWORD LVS_EX_GRIDLINES = 0x00000001;
constexpr DWORD LVS_EX_SUBITEMIMAGES = 0x00000002;
constexpr DWORD LVS_EX_CHECKBOXES = 0x00000004;
constexpr DWORD LVS_EX_TRACKSELECT = 0x00000008;
constexpr DWORD LVS_EX_HEADERDRAGDROP = 0x00000010;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
constexpr DWORD LVS_EX_ONECLICKACTIVATE = 0x00000040;
constexpr DWORD LVS_EX_TWOCLICKACTIVATE = 0x00000080;
constexpr DWORD LVS_EX_INFOTIP = 0x00000400;
constexpr DWORD LVS_EX_LABELTIP = 0x00004000;

// The fixed geometry (see the header comment).
constexpr int kListViewRowHeight = 16;
constexpr int kListViewHeaderHeight = 20;
constexpr int kListViewListWidth = 100;
constexpr int kListViewIconCellWidth = 75;
constexpr int kListViewIconCellHeight = 70;
// Width of the icon or state image at the left of an item.
constexpr int kListViewImageWidth = 16;

constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIF_INDENT = 0x0010;
constexpr UINT LVIF_NORECOMPUTE = 0x0800;
constexpr UINT LVIF_DI_SETITEM = 0x1000;

constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_CUT = 0x0004;
constexpr UINT LVIS_DROPHILITED = 0x0008;
constexpr UINT LVIS_OVERLAYMASK = 0x0F00;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }

inline LPSTR const LPSTR_TEXTCALLBACKA = reinterpret_cast<LPSTR>(static_cast<intptr_t>(-1));
inline LPWSTR const LPSTR_TEXTCALLBACKW = reinterpret_cast<LPWSTR>(static_cast<intptr_t>(-1));
constexpr int I_IMAGECALLBACK = -1;
constexpr int I_IMAGENONE = -2;

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
using LPLVITEMA = LVITEMA*;
struct LVITEMW {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};

constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;

struct LVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
};
using LPLVCOLUMNA = LVCOLUMNA*;

constexpr UINT LVFI_PARAM = 0x0001;
constexpr UINT LVFI_STRING = 0x0002;
constexpr UINT LVFI_PARTIAL = 0x0008;
constexpr UINT LVFI_WRAP = 0x0020;
struct LVFINDINFOA {
  UINT flags;
  LPCSTR psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};

constexpr UINT LVHT_NOWHERE = 0x0001;
constexpr UINT LVHT_ONITEMICON = 0x0002;
constexpr UINT LVHT_ONITEMLABEL = 0x0004;
constexpr UINT LVHT_ONITEMSTATEICON = 0x0008;
constexpr UINT LVHT_ONITEM = LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON;
constexpr UINT LVHT_ABOVE = 0x0008;
constexpr UINT LVHT_BELOW = 0x0010;
constexpr UINT LVHT_TORIGHT = 0x0020;
constexpr UINT LVHT_TOLEFT = 0x0040;
struct LVHITTESTINFO {
  POINT pt;
  UINT flags;
  int iItem;
  int iSubItem;
};

constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;
constexpr UINT LVNI_CUT = 0x0004;
constexpr UINT LVNI_DROPHILITED = 0x0008;
constexpr UINT LVNI_ABOVE = 0x0100;
constexpr UINT LVNI_BELOW = 0x0200;
constexpr UINT LVNI_TOLEFT = 0x0400;
constexpr UINT LVNI_TORIGHT = 0x0800;

constexpr int LVSIL_NORMAL = 0;
constexpr int LVSIL_SMALL = 1;
constexpr int LVSIL_STATE = 2;

constexpr int LVIR_BOUNDS = 0;
constexpr int LVIR_ICON = 1;
constexpr int LVIR_LABEL = 2;
constexpr int LVIR_SELECTBOUNDS = 3;

// Returns <0, 0, >0 as item lParam1 sorts before, with, after lParam2.
using PFNLVCOMPARE = int (*)(LPARAM lparam1, LPARAM lparam2, LPARAM sort);

constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETIMAGELIST = LVM_FIRST + 2;  // wparam LVSIL_*
constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3;  // wparam LVSIL_*, lparam list; previous
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_GETITEMA = LVM_FIRST + 5;     // lparam LVITEMA*
constexpr UINT LVM_SETITEMA = LVM_FIRST + 6;     // lparam LVITEMA*
constexpr UINT LVM_INSERTITEMA = LVM_FIRST + 7;  // lparam LVITEMA*; index or -1
constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;   // wparam item
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;    // wparam start (-1), lparam LVNI_*
constexpr UINT LVM_FINDITEMA = LVM_FIRST + 13;      // wparam start (-1), lparam LVFINDINFOA*
constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;    // wparam item, lparam RECT* (left: LVIR_*)
constexpr UINT LVM_HITTEST = LVM_FIRST + 18;        // lparam LVHITTESTINFO*; item or -1
constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;  // wparam item
constexpr UINT LVM_SCROLL = LVM_FIRST + 20;         // wparam dx, lparam dy (pixels)
constexpr UINT LVM_REDRAWITEMS = LVM_FIRST + 21;    // wparam first, lparam last
constexpr UINT LVM_GETCOLUMNA = LVM_FIRST + 25;     // wparam column, lparam LVCOLUMNA*
constexpr UINT LVM_SETCOLUMNA = LVM_FIRST + 26;
constexpr UINT LVM_INSERTCOLUMNA = LVM_FIRST + 27;  // wparam position; index or -1
constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;  // wparam column, lparam width
constexpr UINT LVM_GETTOPINDEX = LVM_FIRST + 39;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;  // wparam item (-1: all), lparam LVITEMA*
constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;  // wparam item, lparam mask
constexpr UINT LVM_GETITEMTEXTA = LVM_FIRST + 45;  // wparam item, lparam LVITEMA*; length
constexpr UINT LVM_SETITEMTEXTA = LVM_FIRST + 46;
constexpr UINT LVM_SETITEMCOUNT = LVM_FIRST + 47;  // wparam count
constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;     // wparam sort value, lparam PFNLVCOMPARE
constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;  // wparam mask (0: all), lparam
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
constexpr UINT LVM_SUBITEMHITTEST = LVM_FIRST + 57;
constexpr UINT LVM_SETUNICODEFORMAT = CCM_SETUNICODEFORMAT;
constexpr UINT LVM_GETUNICODEFORMAT = CCM_GETUNICODEFORMAT;

constexpr UINT LVN_FIRST = 0u - 100u;
constexpr UINT LVN_ITEMCHANGING = LVN_FIRST - 0;
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;
constexpr UINT LVN_INSERTITEM = LVN_FIRST - 2;
constexpr UINT LVN_DELETEITEM = LVN_FIRST - 3;
constexpr UINT LVN_DELETEALLITEMS = LVN_FIRST - 4;
constexpr UINT LVN_COLUMNCLICK = LVN_FIRST - 8;
constexpr UINT LVN_ITEMACTIVATE = LVN_FIRST - 14;
constexpr UINT LVN_GETDISPINFOA = LVN_FIRST - 50;
constexpr UINT LVN_SETDISPINFOA = LVN_FIRST - 51;
constexpr UINT LVN_KEYDOWN = LVN_FIRST - 55;
constexpr UINT LVN_GETINFOTIPA = LVN_FIRST - 57;
constexpr UINT LVN_GETINFOTIPW = LVN_FIRST - 58;
constexpr UINT LVN_GETDISPINFOW = LVN_FIRST - 77;

// LVN_ITEMCHANGING (nonzero result refuses the change), LVN_ITEMCHANGED,
// LVN_INSERTITEM, LVN_DELETEITEM, LVN_DELETEALLITEMS (nonzero result: no
// LVN_DELETEITEM per item), LVN_COLUMNCLICK (iSubItem the column).
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
using LPNMLISTVIEW = NMLISTVIEW*;
// NM_CLICK, NM_DBLCLK, NM_RCLICK, LVN_ITEMACTIVATE (iItem -1: not on an item).
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};
// LVN_GETDISPINFOA: fill item.pszText (at most cchTextMax bytes with the
// terminator) or point it at a string that lives until the call returns;
// set item.iImage. LVIF_DI_SETITEM in item.mask keeps the answer.
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};
struct NMLVDISPINFOW {
  NMHDR hdr;
  LVITEMW item;
};
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
// LVN_GETINFOTIPA/W: write the tip into pszText (cchTextMax with the
// terminator); an empty tip shows nothing.
constexpr DWORD LVGIT_UNFOLDED = 0x0001;
struct NMLVGETINFOTIPA {
  NMHDR hdr;
  DWORD dwFlags;
  LPSTR pszText;
  int cchTextMax;
  int iItem;
  int iSubItem;
  LPARAM lParam;
};
struct NMLVGETINFOTIPW {
  NMHDR hdr;
  DWORD dwFlags;
  LPWSTR pszText;
  int cchTextMax;
  int iItem;
  int iSubItem;
  LPARAM lParam;
};

// --- Tooltips ---------------------------------------------------------------
// A tooltip window is a hidden top-level popup whose text is the tip; it is
// visible while the tip shows. It keeps one tip per tool (hwnd, uId).
constexpr DWORD TTS_ALWAYSTIP = 0x01;
constexpr DWORD TTS_NOPREFIX = 0x02;
constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_SUBCLASS = 0x0010;
struct TTTOOLINFOA {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPSTR lpszText;
  LPARAM lParam;
};
constexpr UINT TTM_ACTIVATE = WM_USER + 1;  // wparam TRUE/FALSE
constexpr UINT TTM_ADDTOOLA = WM_USER + 4;  // lparam TTTOOLINFOA*
constexpr UINT TTM_DELTOOLA = WM_USER + 5;
constexpr UINT TTM_GETTEXTA = WM_USER + 11;        // lparam TTTOOLINFOA* (lpszText: buffer)
constexpr UINT TTM_UPDATETIPTEXTA = WM_USER + 12;  // lparam TTTOOLINFOA*
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_TRACKACTIVATE = WM_USER + 17;  // wparam show, lparam TTTOOLINFOA*
constexpr UINT TTM_POP = WM_USER + 28;
constexpr UINT TTM_POPUP = WM_USER + 34;

extern "C" {

// Does nothing: the classes always exist. Returns TRUE (FALSE for a null or
// short structure).
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
void InitCommonControls();

// A new empty list of images of cx x cy pixels; null with
// ERROR_INVALID_PARAMETER for a size <= 0.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
// FALSE for a handle that is not a live image list.
BOOL ImageList_Destroy(HIMAGELIST list);
// The number of images, 0 for a bad handle.
int ImageList_GetImageCount(HIMAGELIST list);
// Appends (index -1) or replaces the icon at index; returns its index, -1
// for a bad handle, index or null icon. The handle is kept, not copied.
int ImageList_ReplaceIcon(HIMAGELIST list, int index, HICON icon);
inline int ImageList_AddIcon(HIMAGELIST list, HICON icon) {
  return ImageList_ReplaceIcon(list, -1, icon);
}
// Appends a bitmap (the mask is kept beside it); returns its index, -1 on
// failure.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// Removes the image at index (-1: all); later images move down by one.
BOOL ImageList_Remove(HIMAGELIST list, int index);
inline BOOL ImageList_RemoveAll(HIMAGELIST list) { return ImageList_Remove(list, -1); }
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);

}  // extern "C"

NVPLAT_EXPORTS_END
