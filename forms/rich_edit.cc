/*
 * Multiline edit control whose styles come from the design flags and which calls on_enter when the
 * control reports that it gained focus.
 */
#include "forms/rich_edit.h"

#include "win32/user_controls.h"

namespace forms {

const char* TRichEdit::ClassName() const { return "EDIT"; }

DWORD TRichEdit::Style() const {
  DWORD style = ES_MULTILINE | ES_AUTOVSCROLL | WS_TABSTOP;
  if (design_.read_only) style |= ES_READONLY;
  if (design_.vertical_scroll) style |= WS_VSCROLL;
  if (design_.want_returns) style |= ES_WANTRETURN;
  return style;
}

// Read from the window's current style, not from the design flags.
bool TRichEdit::ReadOnly() const { return (GetWindowLongA(Handle(), GWL_STYLE) & ES_READONLY) != 0; }

void TRichEdit::Command(UINT code) {
  if (code == EN_SETFOCUS && on_enter) on_enter();
}

}  // namespace forms
