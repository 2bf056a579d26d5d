// tooltips_class32: see tooltip.h.
#include "tooltip.h"

#include <algorithm>

namespace nvplat::controls {
namespace {

// The platform's TTM_GETTEXTA assumes a buffer of this size when wparam
// does not give one.
constexpr int kDefaultTipBuffer = 80;

// A null pointer, the callback marker or a resource number gives empty text; Show then hides the
// window instead of showing a blank tip.
std::string ToolText(const TTTOOLINFOA* info) {
  if (info->lpszText == nullptr || info->lpszText == LPSTR_TEXTCALLBACKA ||
      IS_INTRESOURCE(info->lpszText)) {
    return "";
  }
  return info->lpszText;
}

}  // namespace

ToolTip::ToolTip(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

// A tool is known by its window and id together; a null info matches nothing, so each message
// below that looks up a tool then does nothing.
ToolTip::Tool* ToolTip::FindTool(const TTTOOLINFOA* info) {
  if (info == nullptr) return nullptr;
  for (auto& tool : tools_) {
    if (tool.hwnd == info->hwnd && tool.id == info->uId) return &tool;
  }
  return nullptr;
}

void ToolTip::Show(const Tool* tool) {
  if (!active_ || tool == nullptr) return;
  // The index comes from the pointer's place in tools_, so it stays right only until tools_
  // changes.
  shown_ = static_cast<int>(tool - tools_.data());
  ShowWindow(hwnd_, tool->text.empty() ? SW_HIDE : SW_SHOWNA);
}

void ToolTip::Hide() {
  shown_ = -1;
  ShowWindow(hwnd_, SW_HIDE);
}

LRESULT ToolTip::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* info = reinterpret_cast<TTTOOLINFOA*>(lparam);
  switch (msg) {
    case TTM_ADDTOOLA:
      if (info == nullptr || FindTool(info) != nullptr) return FALSE;
      tools_.push_back(Tool{info->hwnd, info->uId, ToolText(info)});
      return TRUE;
    case TTM_DELTOOLA:
      if (Tool* tool = FindTool(info)) {
        // Any shown tip is hidden, not only this tool's: the erase shifts later indexes, so shown_
        // could otherwise name a different tool.
        if (shown_ >= 0) Hide();
        tools_.erase(tools_.begin() + (tool - tools_.data()));
      }
      return 0;
    case TTM_UPDATETIPTEXTA:
      if (Tool* tool = FindTool(info)) {
        tool->text = ToolText(info);
        // A showing tip is shown again with its new text, so empty text hides the window and
        // non-empty text keeps it up.
        if (shown_ == tool - tools_.data()) Show(tool);
      }
      return 0;
    case TTM_GETTEXTA:
      if (Tool* tool = FindTool(info)) {
        // The caller's buffer size is capped at the largest int; with wparam 0 the default size is
        // assumed.
        int size = wparam != 0 ? static_cast<int>(std::min<WPARAM>(wparam, 0x7FFFFFFF))
                               : kDefaultTipBuffer;
        CopyOut(tool->text, info->lpszText, size);
      }
      return 0;
    case WM_GETTEXT:
      return CopyOut(ShownText(), reinterpret_cast<char*>(lparam),
                     static_cast<int>(std::min<WPARAM>(wparam, 0x7FFFFFFF)));
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(ShownText().size());
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(tools_.size());
    case TTM_TRACKACTIVATE:
      if (wparam) {
        Show(FindTool(info));
      } else {
        Hide();
      }
      return 0;
    case TTM_POPUP:
      // Shows the current tool again, or the first tool when none shows.
      if (!tools_.empty()) Show(&tools_[shown_ >= 0 ? static_cast<size_t>(shown_) : 0]);
      return 0;
    case TTM_POP: Hide(); return 0;
    case TTM_ACTIVATE:
      active_ = wparam != 0;
      if (!active_) Hide();
      return 0;
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

std::string ToolTip::ShownText() const {
  return shown_ >= 0 ? tools_[static_cast<size_t>(shown_)].text : std::string();
}

std::string ToolTip::Describe() const {
  // An empty shown tip leaves the window hidden, so it reads as hidden even though shown_ is set.
  std::string out =
      shown_ >= 0 && IsWindowVisible(hwnd_) ? "shown " + Quote(ShownText()) : "hidden";
  return out + " tools=" + std::to_string(tools_.size()) + (active_ ? "" : " inactive");
}

void RegisterToolTip() {
  // Only the messages that carry integers come from other processes; the
  // rest carry tool descriptions.
  RegisterControl<ToolTip>(TOOLTIPS_CLASSA, [](UINT msg) {
    return msg >= WM_USER && msg != TTM_ACTIVATE && msg != TTM_GETTOOLCOUNT && msg != TTM_POP &&
           msg != TTM_POPUP;
  });
}

}  // namespace nvplat::controls
