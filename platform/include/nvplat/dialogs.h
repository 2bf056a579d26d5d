// Host-side extensions to win32/dialogs.h: where dialog templates are found,
// and the input actions of dialogs.
//
// Input actions (nvplat::input::Act) on a "#32770" window:
//   "key"    argument "Tab", "Shift+Tab", "Enter" or "Esc": the key as a
//            person presses it on the dialog's focused control (the
//            dialog itself when nothing has the focus).
//   "press"  argument a control id: a click on that button of the dialog.
//
// A dialog's line of the tree dump reads "dialog default=<id>", then
// "modal" while its modal loop runs, and "popup=[0x...]" while a modal box
// or dialog it owns runs in front of it (a message box it shows, a dialog it
// opens): the window that has the input.
#pragma once

#include <string_view>

#include "win32/dialogs.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Makes `bytes` the template `name` of `instance` for this process (a
// template registered again replaces the first). `name` is a string or an
// integer resource (MAKEINTRESOURCE); names compare without regard to case.
// The bytes are copied.
void RegisterDialogTemplate(HINSTANCE instance, LPCSTR name, std::string_view bytes);
// The template `name` of `instance`: the module's RT_DIALOG resource (its
// bytes valid while the module is loaded), else a template registered for it
// (valid while the process runs); false (ERROR_RESOURCE_NAME_NOT_FOUND) when
// there is neither.
bool FindDialogTemplate(HINSTANCE instance, LPCSTR name, std::string_view* bytes);

// A modal message box as a dialog window owned by `owner` ("#32770", the
// caption, a STATIC with the text (id 0xFFFF), and buttons with the answers'
// ids: IDOK, IDCANCEL, IDYES, IDNO, ...), so that a person (the input API)
// answers it on the screen. Returns the button pressed, IDCANCEL (or the
// only button) when the box is closed, 0 for an unknown MB_ type.
int DialogMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

}  // namespace nvplat

NVPLAT_EXPORTS_END
