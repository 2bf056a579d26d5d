// The built-in controls EDIT, BUTTON and STATIC: their styles, messages and
// notifications, and the keys and dialog codes they answer. Included by
// win32/user.h; the classes exist in every process that links the layer.
//
// Controls are windows like any other: they are created with
// CreateWindowExA (class "EDIT", "BUTTON" or "STATIC", WS_CHILD, the control
// id as the menu argument), keep the state a person would see and tell their
// parent about a person's doing through WM_COMMAND (id, code, control). The
// window-tree dump shows that state; the input API acts on them.
//
// Differences from the 32-bit platform, deliberate:
//   - An edit control's text is UTF-8 bytes; positions (EM_GETSEL, EM_SETSEL,
//     limits) count bytes. Typing and Back/Delete/arrow keys never split a
//     UTF-8 sequence.
//   - A single-line edit sends EN_UPDATE and EN_CHANGE for WM_SETTEXT as the
//     platform's does; a multi-line edit sends nothing for text set by the
//     program. Both clear the modified flag on WM_SETTEXT.
#pragma once

#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

// Messages every control may answer.
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MOUSELEAVE = 0x02A3;

// WM_GETDLGCODE answers: what a dialog manager leaves to the control.
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
constexpr LRESULT DLGC_HASSETSEL = 0x0008;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;
constexpr LRESULT DLGC_STATIC = 0x0100;
constexpr LRESULT DLGC_BUTTON = 0x2000;

// Virtual keys the controls answer (besides those of win32/user.h).
constexpr UINT VK_SHIFT = 0x10;
constexpr UINT VK_CONTROL = 0x11;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_PRIOR = 0x21;
constexpr UINT VK_NEXT = 0x22;
constexpr UINT VK_END = 0x23;
constexpr UINT VK_HOME = 0x24;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr UINT VK_DELETE = 0x2E;
constexpr UINT VK_F5 = 0x74;
// Mouse message wParam flags.
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;

// --- EDIT ------------------------------------------------------------------
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_UPPERCASE = 0x0008;
constexpr DWORD ES_LOWERCASE = 0x0010;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_NOHIDESEL = 0x0100;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD ES_NUMBER = 0x2000;

// EM_GETSEL: start in the low word of the result and *wparam, end in the
// high word and *lparam (either pointer may be null). EM_SETSEL: start
// wparam, end lparam; -1 as start removes the selection, -1 as end means the
// end of the text. EM_REPLACESEL: lparam the new text; wparam TRUE allows
// undo (there is no undo; ignored).
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_GETMODIFY = 0x00B8;
constexpr UINT EM_SETMODIFY = 0x00B9;
constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_REPLACESEL = 0x00C2;
// wparam: the most bytes the user may enter; 0 means the largest limit.
// Text already there and text set by WM_SETTEXT are kept whole.
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
// wparam TRUE: read-only (also sets ES_READONLY in the style). Returns TRUE.
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;

// Notifications, as WM_COMMAND's high word.
constexpr UINT EN_SETFOCUS = 0x0100;
constexpr UINT EN_KILLFOCUS = 0x0200;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT EN_UPDATE = 0x0400;
constexpr UINT EN_MAXTEXT = 0x0501;

// --- BUTTON ----------------------------------------------------------------
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_CHECKBOX = 0x0002;
constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
constexpr DWORD BS_RADIOBUTTON = 0x0004;
constexpr DWORD BS_3STATE = 0x0005;
constexpr DWORD BS_AUTO3STATE = 0x0006;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD BS_TYPEMASK = 0x000F;

constexpr WPARAM BST_UNCHECKED = 0x0000;
constexpr WPARAM BST_CHECKED = 0x0001;
constexpr WPARAM BST_INDETERMINATE = 0x0002;
constexpr LRESULT BST_PUSHED = 0x0004;
constexpr LRESULT BST_FOCUS = 0x0008;

constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
// wparam: the new BS_ type (push <-> default push, as a dialog manager moves
// the default).
constexpr UINT BM_SETSTYLE = 0x00F4;
// As if the user clicked the button: WM_LBUTTONDOWN and WM_LBUTTONUP, so
// BN_CLICKED follows (nothing for a disabled button).
constexpr UINT BM_CLICK = 0x00F5;

constexpr UINT BN_CLICKED = 0;

// --- STATIC ----------------------------------------------------------------
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD SS_CENTER = 0x0001;
constexpr DWORD SS_RIGHT = 0x0002;
constexpr DWORD SS_ICON = 0x0003;
constexpr DWORD SS_BITMAP = 0x000E;
constexpr DWORD SS_TYPEMASK = 0x001F;
constexpr DWORD SS_NOTIFY = 0x0100;

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;

// STM_SETICON: wparam the icon; returns the previous icon.
// STM_SETIMAGE: wparam IMAGE_ICON or IMAGE_BITMAP, lparam the handle;
// returns the previous image of that type. The handle is kept, never copied
// or freed.
constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;
constexpr UINT STM_SETIMAGE = 0x0172;
constexpr UINT STM_GETIMAGE = 0x0173;

// With SS_NOTIFY, a click on a static control.
constexpr UINT STN_CLICKED = 0;

NVPLAT_EXPORTS_END
