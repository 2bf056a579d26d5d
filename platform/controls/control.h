// What every built-in control shares: its state object behind the window,
// the window procedure that hands messages to it, the dump line and the
// input actions.
//
// A control is a class T with
//   T(HWND hwnd, const CREATESTRUCTA& cs)   made at WM_NCCREATE
//   LRESULT Handle(UINT msg, WPARAM, LPARAM) every message after that
//   std::string Describe()                  its state for the tree dump
// The object lives in the window's extra bytes (offset 0) until
// WM_NCDESTROY. It is touched only on the window's own thread: the dump of
// a window of another thread asks that thread with a layer-private message,
// and input actions only post the messages a person's doing makes.
#pragma once

#include <string>

#include "win32/commctrl.h"
#include "win32/user.h"
#include "windowing/dump_text.h"

namespace nvplat::controls {

// Layer-private message: lparam a std::string* that the control fills with
// its dump text. Below WM_USER and not in the list of messages that cross
// processes, so no other process can send it.
constexpr UINT kDescribeMessage = 0x03F8;

template <class T>
T* StateOf(HWND hwnd) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(hwnd, 0));
}

// The dump text of a control, asked on the control's own thread.
std::string DescribeControl(HWND hwnd);
// " focused" when the control has its thread's focus (call on that thread).
std::string FocusMark(HWND hwnd);
// Text quoted as the tree dump writes window text.
inline std::string Quote(const std::string& text) { return nvplat::ui::QuoteDumpText(text); }
using nvplat::ui::HandleText;
// UTF-16 -> UTF-8, exactly; an unpaired surrogate 0xDC80..0xDCFF stands for
// the byte it carries (as the directory-change reports write such bytes),
// any other unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const WCHAR* text, size_t max_units);
// Copies text into a caller's buffer of `size` bytes (terminator included);
// returns the bytes copied without it, 0 for no buffer.
int CopyOut(const std::string& text, char* buffer, int size);
// The icon or bitmap handle of an image list's entry; null for a list or
// index that does not exist.
const void* ImageListEntry(HIMAGELIST list, int index);
// Posts the messages of a left click (double: a double click) or a right
// click at a client point to the control.
bool PostClick(HWND hwnd, POINT pt, WPARAM keys, bool double_click, bool right);

template <class T>
LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  T* self = StateOf<T>(hwnd);
  if (msg == WM_NCCREATE && self == nullptr && lparam != 0) {
    self = new T(hwnd, *reinterpret_cast<const CREATESTRUCTA*>(lparam));
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
  }
  if (self == nullptr) return DefWindowProcA(hwnd, msg, wparam, lparam);
  if (msg == kDescribeMessage) {
    if (lparam != 0) *reinterpret_cast<std::string*>(lparam) = self->Describe() + FocusMark(hwnd);
    return TRUE;
  }
  LRESULT result = self->Handle(msg, wparam, lparam);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(hwnd, 0, 0);
    delete self;
  }
  return result;
}

// Registers T's class as a built-in class with its dump describer;
// `local_only` names its messages that carry addresses (see
// nvplat::RegisterSystemClass).
template <class T>
ATOM RegisterControl(const char* class_name, LocalOnlyMessages local_only = nullptr) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = ControlProc<T>;
  wc.cbWndExtra = sizeof(void*);
  wc.lpszClassName = class_name;
  return nvplat::RegisterSystemClass(wc, DescribeControl, std::move(local_only));
}

// The registrations, one per control file; run once when the library loads.
void RegisterEdit();
void RegisterButton();
void RegisterStatic();
void RegisterListView();
void RegisterToolTip();

}  // namespace nvplat::controls
