// Dialogs made from templates held as data: the dialog class "#32770", the
// dialog manager (creation, the modal loop, keyboard navigation) and the
// helpers that address a dialog's controls by id.
//
// A dialog template is a UTF-8 JSON object (the whole template, nothing
// after it):
//
//   { "style": 0x10C80000,          dialog style (WS_*, DS_*); number
//     "ex_style": 0,                optional
//     "caption": "Find",            optional, default ""
//     "font": ["MS Sans Serif", 8], optional (with DS_SETFONT): face, points
//     "class": "#32770",            optional: a registered class to use
//     "rect": [x, y, cx, cy],       dialog units
//     "items": [                    in tab and creation order
//       { "class": "EDIT",          any registered class name
//         "text": "",               optional
//         "id": 1000,               -1 .. 65535
//         "style": 0x50810080,      WS_CHILD is always added
//         "ex_style": 0,            optional
//         "rect": [x, y, cx, cy] }  dialog units
//     ] }
//
// Numbers are JSON integers. Anything else (not JSON, a missing or mistyped
// field, an unknown member, a class that is not registered) makes the
// creation fail with ERROR_INVALID_DATA (ERROR_CANNOT_FIND_WND_CLASS for the
// class) and no window is left behind. Templates are found by name through
// FindDialogTemplate (nvplat/dialogs.h).
//
// Dialog units: x * base_x / 4 and y * base_y / 8 pixels, with base units
// (6, 13) for an 8-point font and scaled with the point size; (8, 16)
// without DS_SETFONT.
//
// The dialog window keeps DLGWINDOWEXTRA bytes: DWLP_MSGRESULT (the result
// of a message the dialog procedure handled), DWLP_DLGPROC and DWLP_USER.
// The dialog's own window procedure (DefDlgProcA) calls the dialog procedure
// first; when it returns TRUE the message's result is DWLP_MSGRESULT (which
// is cleared before each call, so a procedure that sets nothing answers 0),
// except for WM_INITDIALOG, whose result is the procedure's own.
#pragma once

#include "win32/msgbox.h"  // IDOK, IDCANCEL, ...: the ids of a dialog's buttons
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

using INT_PTR = intptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

// Template bytes in memory (see above), as CreateDialogIndirectParamA takes
// them.
struct DLGTEMPLATE_TEXT {
  const char* data;
  size_t size;
};
using LPCDLGTEMPLATEA = const DLGTEMPLATE_TEXT*;

constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_DLGPROC = static_cast<int>(sizeof(LRESULT));
constexpr int DWLP_USER = DWLP_DLGPROC + static_cast<int>(sizeof(DLGPROC));
constexpr int DLGWINDOWEXTRA = 48;

// Dialog styles.
constexpr DWORD DS_ABSALIGN = 0x0001;
constexpr DWORD DS_SYSMODAL = 0x0002;
constexpr DWORD DS_LOCALEDIT = 0x0020;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_NOIDLEMSG = 0x0100;
constexpr DWORD DS_SETFOREGROUND = 0x0200;
constexpr DWORD DS_3DLOOK = 0x0004;
constexpr DWORD DS_FIXEDSYS = 0x0008;
constexpr DWORD DS_NOFAILCREATE = 0x0010;
constexpr DWORD DS_CONTROL = 0x0400;
constexpr DWORD DS_CENTER = 0x0800;
constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;
// A child window whose controls belong to its parent's tab order.
constexpr DWORD WS_EX_CONTROLPARENT = 0x00010000;
constexpr DWORD WS_EX_DLGMODALFRAME = 0x00000001;

// Dialog messages.
constexpr UINT DM_GETDEFID = WM_USER + 0;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr WORD DC_HASDEFID = 0x534B;
// wparam: the control to focus (lparam TRUE) or the direction (lparam FALSE:
// wparam 0 next, nonzero previous tab stop).
constexpr UINT WM_NEXTDLGCTL = 0x0028;

// The id of a control that has none (a label).
constexpr int IDC_STATIC = -1;

extern "C" {

// A modeless dialog from template bytes: creates the dialog and its
// controls, sends WM_INITDIALOG (wparam: the first tab stop, lparam:
// `init`), and when the dialog procedure answers TRUE gives that control the
// focus. With WS_VISIBLE the dialog is then shown. Null on failure (see the
// template rules above; the error of a control that could not be created).
// A WS_CHILD dialog has `owner` as its parent.
HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND owner, DLGPROC proc,
                                LPARAM init);
// The same with the template found by name (FindDialogTemplate);
// ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init);
// Modal: the owner (the top-level window of `owner`) is disabled, the dialog
// is created and shown, and the calling thread runs the dialog's loop
// (GetMessageA, IsDialogMessageA, dispatch) until EndDialog; then the owner
// is enabled again and the dialog destroyed. Returns EndDialog's result, -1
// when the dialog could not be created. A WM_QUIT that comes meanwhile ends
// the loop with 0 and is posted again for the caller's loop.
INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND owner, DLGPROC proc,
                                LPARAM init);
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init);
// Ends a modal dialog's loop with `result` (the dialog is destroyed when the
// loop returns). For a modeless dialog only hides it. FALSE for a window that
// is not a dialog of this process.
BOOL EndDialog(HWND dialog, INT_PTR result);
// The dialog class's window procedure (see above).
LRESULT DefDlgProcA(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam);
// Handles a message meant for the dialog or one of its descendants as a
// dialog's keyboard does, and returns TRUE when it did (the message must not
// be dispatched again); FALSE for a message of another window.
//   Tab / Shift-Tab: the next / previous WS_TABSTOP control (visible and
//     enabled), unless the control wants the key (WM_GETDLGCODE);
//   Enter: WM_COMMAND of the focused push button, else of the default
//     button (DM_GETDEFID), else IDOK; unless the control wants all keys;
//   Esc: WM_COMMAND IDCANCEL.
// Shift is held from its WM_KEYDOWN to its WM_KEYUP as the messages of the
// thread show them. Everything else is translated and dispatched.
BOOL IsDialogMessageA(HWND dialog, LPMSG msg);
// The next (previous: TRUE) tab stop after `control` among the dialog's
// controls, wrapping around; controls of child windows with
// WS_EX_CONTROLPARENT (or DS_CONTROL dialogs) take part. Null when there is
// none.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// Dialog units to pixels for this dialog's font.
BOOL MapDialogRect(HWND dialog, LPRECT rect);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
// The text's length copied (cut to size-1 bytes); 0 without such a control.
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// The control's text as a decimal number; *translated FALSE (and 0) when it
// is not one or does not fit.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/dialogs.h"  // the host-side extensions of this header
