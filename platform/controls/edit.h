// EDIT: a single- or multi-line text field.
//
// State: the text (UTF-8 bytes; multi-line breaks are "\r\n" as the platform
// stores them), the selection (anchor and caret, byte offsets), the limit on
// what the user may enter, the modified flag (set by the user's changes,
// cleared by WM_SETTEXT and EM_SETMODIFY(FALSE)) and read-only (the
// ES_READONLY style). The window text mirrors the content, so a caption read
// from another process shows it.
#pragma once

#include <algorithm>
#include <string>

#include "control.h"

namespace nvplat::controls {

class Edit {
 public:
  Edit(HWND hwnd, const CREATESTRUCTA& cs);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  std::string Describe() const;

 private:
  DWORD Style() const;
  bool Multiline() const { return (Style() & ES_MULTILINE) != 0; }
  bool ReadOnly() const { return (Style() & ES_READONLY) != 0; }
  size_t SelStart() const { return std::min(anchor_, caret_); }
  size_t SelEnd() const { return std::max(anchor_, caret_); }
  // Replaces the text as the program does (WM_SETTEXT).
  void SetText(const char* text);
  // Replaces the selection with `text`; by the user, the limit applies, the
  // modified flag is set and EN_UPDATE/EN_CHANGE follow. False when nothing
  // could be inserted.
  bool ReplaceSelection(const std::string& text, bool by_user);
  void Typed(unsigned char ch);
  void KeyDown(UINT key);
  LRESULT DialogCode(const MSG* msg) const;
  void Mirror();
  // Byte offsets of the character before / after `at` (whole UTF-8
  // sequences), of the start and end of the line holding `at`.
  size_t Prev(size_t at) const;
  size_t Next(size_t at) const;
  size_t LineStart(size_t at) const;
  size_t LineEnd(size_t at) const;

  HWND hwnd_;
  std::string text_;
  size_t anchor_ = 0;
  size_t caret_ = 0;
  size_t limit_;
  bool modified_ = false;
};

}  // namespace nvplat::controls
