// The shared parts of the built-in controls, and their registration when
// the library loads.
#include "control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nvplat::controls {

std::string DescribeControl(HWND hwnd) {
  // SendMessageA calls the procedure directly on the window's own thread and
  // otherwise waits for that thread to answer, so the state is never read
  // from two threads.
  std::string text;
  SendMessageA(hwnd, kDescribeMessage, 0, reinterpret_cast<LPARAM>(&text));
  return text;
}

std::string FocusMark(HWND hwnd) { return GetFocus() == hwnd ? " focused" : ""; }

std::string Utf16ToUtf8(const WCHAR* text, size_t max_units) {
  std::string out;
  if (text == nullptr) return out;
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < max_units && text[i] != 0; ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < max_units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u - 0xDC00);  // a byte that was not UTF-8
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

int CopyOut(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

bool PostClick(HWND hwnd, POINT pt, WPARAM keys, bool double_click, bool right) {
  LPARAM at = MAKELPARAM(static_cast<WORD>(pt.x), static_cast<WORD>(pt.y));
  if (right) {
    return PostMessageA(hwnd, WM_RBUTTONDOWN, keys | MK_RBUTTON, at) &&
           PostMessageA(hwnd, WM_RBUTTONUP, keys, at);
  }
  // A double click as the platform delivers it: down, up, double, up.
  bool ok = PostMessageA(hwnd, WM_LBUTTONDOWN, keys | MK_LBUTTON, at) &&
            PostMessageA(hwnd, WM_LBUTTONUP, keys, at);
  if (ok && double_click) {
    ok = PostMessageA(hwnd, WM_LBUTTONDBLCLK, keys | MK_LBUTTON, at) &&
         PostMessageA(hwnd, WM_LBUTTONUP, keys, at);
  }
  return ok;
}

namespace {

// The classes exist in every process that links the library.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterEdit();
  RegisterButton();
  RegisterStatic();
  RegisterListView();
  RegisterToolTip();
  return true;
}();

}  // namespace
}  // namespace nvplat::controls

extern "C" {

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
  if (init == nullptr || init->dwSize < sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

void InitCommonControls() {}

}  // extern "C"
