/*
 * Makes a bordered single-line edit that scrolls horizontally and is read-only when its design
 * asks.
 */
#include "forms/edit.h"

#include "win32/user_controls.h"

namespace forms {

const char* TEdit::ClassName() const { return "EDIT"; }
DWORD TEdit::Style() const {
  return ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | (design_.read_only ? ES_READONLY : 0);
}

}  // namespace forms
