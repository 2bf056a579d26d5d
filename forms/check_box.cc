/*
 * Makes a check box that toggles itself when clicked, and reads or sets its tick through button
 * check messages.
 */
#include "forms/check_box.h"

#include "win32/user_controls.h"

namespace forms {

const char* TCheckBox::ClassName() const { return "BUTTON"; }
DWORD TCheckBox::Style() const { return BS_AUTOCHECKBOX | WS_TABSTOP; }
bool TCheckBox::Checked() const {
  // Only a full tick counts as checked; any other state reads as false.
  return SendMessageA(Handle(), BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED);
}
void TCheckBox::SetChecked(bool checked) {
  SendMessageA(Handle(), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

}  // namespace forms
