/*
 * Gives the library's child controls their shared behaviour: each control creates its window from
 * its design, can be found again from that window through a process-wide table, and reads or
 * changes position, visibility, enablement, text and focus through the window. Window classes and
 * input actions the library registers are recorded, so each is registered once and withdrawn when
 * the record is destroyed.
 */
#include "forms/control.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "nvplat/user.h"

namespace forms {
namespace {

// Window -> control. Forms live on one thread each; the table is touched
// only from the threads that make and destroy controls, never at once on
// one window.
std::unordered_map<HWND, TControl*>& Controls() {
  // Never freed, so lookups and erasures made while other globals are being destroyed still find a
  // live table.
  static auto* table = new std::unordered_map<HWND, TControl*>;
  return *table;
}

// The classes this library registered, withdrawn when the library that
// holds it is unloaded (a class must not outlive its window procedure).
struct LibraryClasses {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> actions;
  ~LibraryClasses() {
    for (const auto& [cls, action] : actions) nvplat::input::RegisterAction(cls, action, nullptr);
    for (const std::string& name : names) UnregisterClassA(name.c_str(), nullptr);
  }
};
LibraryClasses g_classes;

}  // namespace

// Registers each name at most once; if RegisterClassA fails, the name is returned anyway but not
// recorded, so a later call tries again.
const char* TControl::LibraryClass(const char* name, WNDPROC proc) {
  for (const std::string& known : g_classes.names) {
    if (known == name) return name;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  if (RegisterClassA(&wc) != 0) g_classes.names.push_back(name);
  return name;
}

// A repeated class and action pair is ignored and the first handler stays.
void TControl::LibraryAction(const char* class_name, const char* action,
                             std::function<bool(HWND, const std::string&)> handler) {
  for (const auto& known : g_classes.actions) {
    if (known.first == class_name && known.second == action) return;
  }
  nvplat::input::RegisterAction(class_name, action, std::move(handler));
  g_classes.actions.emplace_back(class_name, action);
}

TControl::~TControl() {
  if (hwnd_ != nullptr) {
    // The entry goes before the window, so messages sent while the window is destroyed no longer
    // reach this control.
    Controls().erase(hwnd_);
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
}

bool TControl::Create(HWND parent, int id) {
  DWORD style = Style() | WS_CHILD;
  if (design_.visible) style |= WS_VISIBLE;
  if (!design_.enabled) style |= WS_DISABLED;
  hwnd_ = CreateWindowExA(ExStyle(), ClassName(), design_.text.c_str(), style, design_.left,
                          design_.top, design_.width, design_.height, parent,
                          reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  if (hwnd_ == nullptr) return false;
  id_ = id;
  // Recorded only after creation succeeds, so messages sent during CreateWindowExA itself do not
  // find this control; Created runs after that.
  Controls()[hwnd_] = this;
  Created();
  return true;
}

TControl* TControl::FromHandle(HWND hwnd) {
  auto it = Controls().find(hwnd);
  return it == Controls().end() ? nullptr : it->second;
}

void TControl::SetBounds(int left, int top, int width, int height) {
  MoveWindow(hwnd_, left, top, width, height, TRUE);
}
bool TControl::Visible() const { return IsWindowVisible(hwnd_) != FALSE; }
void TControl::SetVisible(bool visible) { ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE); }
bool TControl::Enabled() const { return IsWindowEnabled(hwnd_) != FALSE; }
void TControl::SetEnabled(bool enabled) { EnableWindow(hwnd_, enabled); }

std::string TControl::Text() const {
  int length = GetWindowTextLengthA(hwnd_);
  if (length <= 0) return "";
  // A length of 5 gives a buffer of 6 for the terminating null; the count actually copied decides
  // the result.
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  int got = GetWindowTextA(hwnd_, buffer.data(), length + 1);
  return std::string(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
}
void TControl::SetText(const std::string& text) { SetWindowTextA(hwnd_, text.c_str()); }
void TControl::SetFocus() { ::SetFocus(hwnd_); }
bool TControl::Focused() const { return GetFocus() == hwnd_; }

}  // namespace forms
