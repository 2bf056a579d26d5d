/*
 * Makes a system push button, styled as the default button when its design says so, and runs
 * on_click on each click.
 */
#include "forms/button.h"

#include "win32/user_controls.h"

namespace forms {

const char* TButton::ClassName() const { return "BUTTON"; }
DWORD TButton::Style() const {
  return (design_.default_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP;
}
void TButton::Command(UINT code) {
  if (code == BN_CLICKED && on_click) on_click();
}

}  // namespace forms
