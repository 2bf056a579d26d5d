#include "forms/label.h"

#include "win32/user_controls.h"

namespace forms {

namespace {
// The width of one character of the designs' font, for auto-sized labels.
constexpr int kCharWidth = 6;
constexpr int kLineHeight = 13;
}  // namespace

const char* TLabel::ClassName() const { return "STATIC"; }
DWORD TLabel::Style() const { return SS_LEFT; }

void TLabel::SetCaption(const std::string& text) {
  SetText(text);
  if (design_.auto_size) {
    SetBounds(design_.left, design_.top, static_cast<int>(text.size()) * kCharWidth, kLineHeight);
  }
}

}  // namespace forms
