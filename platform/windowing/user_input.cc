// The input API: a person's actions turned into the messages the platform
// would produce, posted to the window's own thread. A window of another
// process gets the action through its process's socket, which performs it
// there.
#include <strings.h>

#include <cctype>
#include <map>

#include "window_internal.h"

namespace nvplat::ui {
namespace {

// Key message lParam: repeat count 1, the character in the scan-code field
// (TranslateMessage reads it from there), and for key-up the previous-state
// and transition bits.
LPARAM KeyParam(unsigned char ch, bool up) {
  // Sets a repeat count of 1 and the character in bits 16-23. A key-up also sets bits 30 and 31.
  // For example, 'a' gives 0x00610001 down and 0xC0610001 up.
  auto value = static_cast<uint32_t>(1u | (static_cast<uint32_t>(ch) << 16));
  if (up) value |= 0xC0000000u;
  return static_cast<LPARAM>(value);
}

UINT VirtualKeyFor(unsigned char ch) {
  // Lower-case letters map to their upper-case key code, so 'a' gives 'A'. Upper-case letters,
  // digits and space map to themselves.
  if (ch >= 'a' && ch <= 'z') return static_cast<UINT>(toupper(ch));
  if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ') return ch;
  switch (ch) {
    case '\r':
    case '\n':
      return VK_RETURN;
    case '\t':
      return VK_TAB;
    case '\b':
      return VK_BACK;
    case 0x1B:
      return VK_ESCAPE;
    default:
      return 0xE5;  // a character without a key of its own (as composed input)
  }
}

// The reverse of VirtualKeyFor for keys that have one character. Letters come back lower-case, and
// any other key gives 0, leaving the scan-code field empty.
unsigned char CharForKey(UINT vk) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<unsigned char>(tolower(static_cast<int>(vk)));
  if ((vk >= '0' && vk <= '9') || vk == ' ') return static_cast<unsigned char>(vk);
  switch (vk) {
    case VK_RETURN:
      return '\r';
    case VK_TAB:
      return '\t';
    case VK_BACK:
      return '\b';
    case VK_ESCAPE:
      return 0x1B;
    default:
      return 0;
  }
}

// Looks only at the window's own WS_DISABLED bit, not its parents'. An unknown handle counts as
// disabled.
bool Enabled(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  return w && !(w->style & WS_DISABLED);
}

// SetFocus accepts only windows of the calling thread. For a window of another thread, a private
// message asks that thread to set focus, waiting at most 5000 ms.
bool FocusFor(HWND hwnd) {
  auto w = Find(hwnd);
  if (!w) return false;
  if (w->thread_id == CurrentThreadId()) {
    SetFocus(hwnd);
    return true;
  }
  LRESULT ignored;
  return SendLocal(hwnd, kPrivateSetFocus, 0, 0, 5000, &ignored);
}

// A negative coordinate means the middle of the client area. With a 200x100 client and x = -1, x
// becomes 100. Each coordinate is cut to 16 bits.
LPARAM Point(HWND hwnd, LPARAM x, LPARAM y) {
  RECT r{};
  GetClientRect(hwnd, &r);
  if (x < 0) x = r.right / 2;
  if (y < 0) y = r.bottom / 2;
  return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
}

// Registered control actions: (lower-case class, action) -> handler.
struct Actions {
  std::mutex mu;
  // The key is (lower-cased class name, action). Class matching ignores case; action names must
  // match exactly.
  std::map<std::pair<std::string, std::string>, nvplat::input::ActionHandler> handlers;
};
Actions& A() {
  static auto* actions = new Actions;  // never destroyed: used at exit
  return *actions;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// payload is "action\0argument" as built by Act. Without a NUL, the whole payload is the action
// and the argument is empty. The handler is copied out and called after A().mu is released, so it
// may register or remove actions itself.
bool RunAction(HWND hwnd, const std::string& payload) {
  size_t nul = payload.find('\0');
  std::string action = payload.substr(0, nul);
  std::string argument = nul == std::string::npos ? "" : payload.substr(nul + 1);
  char name[256];
  if (GetClassNameA(hwnd, name, sizeof name) == 0) return false;
  nvplat::input::ActionHandler handler;
  {
    std::lock_guard<std::mutex> lock(A().mu);
    auto it = A().handlers.find({Lower(name), action});
    if (it == A().handlers.end()) return false;
    handler = it->second;
  }
  return handler(hwnd, argument);
}

bool Perform(HWND hwnd, InputAction action, WPARAM a, LPARAM b, const std::string& text) {
  // Windows of this process are handled here. Another process's handle goes over its socket as
  // RemoteOp::kInput and succeeds only if that process was reached and reported success. Any other
  // handle fails.
  if (Find(hwnd)) return PerformInputLocally(hwnd, action, a, b, text);
  if (!IsRemoteHandle(hwnd)) return false;
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kInput, static_cast<UINT>(action), a, b, text);
  return reply.reached && reply.ok;
}

}  // namespace

// Actions are posted to the window's queue rather than handled at once. true means the messages
// were queued, not that the window has handled them.
bool PerformInputLocally(HWND hwnd, InputAction action, WPARAM a, LPARAM b,
                         const std::string& text) {
  if (!Find(hwnd)) return false;
  switch (action) {
    case InputAction::kChooseSystemMenu: {
      HMENU menu = GetSystemMenu(hwnd, FALSE);
      // Fails without posting anything when the id is not an enabled command of that menu.
      if (!menu || !MenuHasEnabledCommand(menu, static_cast<UINT>(a))) return false;
      return PostLocal(hwnd, WM_SYSCOMMAND, a, 0);
    }
    case InputAction::kChooseMenu: {
      HMENU menu = GetMenu(hwnd);
      if (!menu || !MenuHasEnabledCommand(menu, static_cast<UINT>(a))) return false;
      // The high word 0 marks a menu command; lParam 0 means no control.
      return PostLocal(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(a), 0), 0);
    }
    case InputAction::kClose:
      // Goes through WM_SYSCOMMAND, which DefWindowProcA turns into WM_CLOSE.
      return PostLocal(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    case InputAction::kTypeText:
      if (!Enabled(hwnd) || !FocusFor(hwnd)) return false;
      for (unsigned char ch : text) {
        UINT vk = VirtualKeyFor(ch);
        // '\n' is reported as '\r' in the scan-code field, as Enter is. VirtualKeyFor gives
        // VK_RETURN for both.
        unsigned char made = ch == '\n' ? '\r' : ch;
        // Stops at the first failed post; keys already posted stay queued.
        if (!PostLocal(hwnd, WM_KEYDOWN, vk, KeyParam(made, false)) ||
            !PostLocal(hwnd, WM_KEYUP, vk, KeyParam(made, true))) {
          return false;
        }
      }
      return true;
    case InputAction::kPressKey: {
      if (!Enabled(hwnd) || !FocusFor(hwnd)) return false;
      // The given key code is posted unchanged, and only the character field is derived from it.
      unsigned char ch = CharForKey(static_cast<UINT>(a));
      return PostLocal(hwnd, WM_KEYDOWN, a, KeyParam(ch, false)) &&
             PostLocal(hwnd, WM_KEYUP, a, KeyParam(ch, true));
    }
    case InputAction::kClick: {
      if (!Enabled(hwnd)) return false;
      LPARAM pt = Point(hwnd, static_cast<LPARAM>(a), b);
      return PostLocal(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, pt) && PostLocal(hwnd, WM_LBUTTONUP, 0, pt);
    }
    case InputAction::kHover: {
      // Hover does not check whether the window is enabled.
      LPARAM pt = Point(hwnd, static_cast<LPARAM>(a), b);
      return PostLocal(hwnd, WM_MOUSEMOVE, 0, pt) && PostLocal(hwnd, WM_MOUSEHOVER, 0, pt);
    }
    case InputAction::kAct:
      return Enabled(hwnd) && RunAction(hwnd, text);
    case InputAction::kChoosePopup:
      return ChooseFromOpenPopup(hwnd, static_cast<UINT>(a));
  }
  // Reached only for a value outside InputAction's cases.
  return false;
}

}  // namespace nvplat::ui

namespace nvplat::input {

using nvplat::ui::InputAction;
using nvplat::ui::Perform;

bool ChooseSystemMenuItem(HWND hwnd, UINT id) {
  return Perform(hwnd, InputAction::kChooseSystemMenu, id, 0, "");
}
bool ChooseMenuItem(HWND hwnd, UINT id) { return Perform(hwnd, InputAction::kChooseMenu, id, 0, ""); }
bool Close(HWND hwnd) { return Perform(hwnd, InputAction::kClose, 0, 0, ""); }
bool TypeText(HWND hwnd, const std::string& text) {
  return Perform(hwnd, InputAction::kTypeText, 0, 0, text);
}
bool PressKey(HWND hwnd, UINT virtual_key) {
  return Perform(hwnd, InputAction::kPressKey, virtual_key, 0, "");
}
bool Click(HWND hwnd, int x, int y) {
  // x passes through LPARAM so a negative value, meaning the middle, survives the WPARAM round
  // trip.
  return Perform(hwnd, InputAction::kClick, static_cast<WPARAM>(static_cast<LPARAM>(x)), y, "");
}
bool Hover(HWND hwnd, int x, int y) {
  return Perform(hwnd, InputAction::kHover, static_cast<WPARAM>(static_cast<LPARAM>(x)), y, "");
}
bool ChoosePopupMenuItem(HWND owner, UINT id) {
  return Perform(owner, InputAction::kChoosePopup, id, 0, "");
}

void RegisterAction(const std::string& class_name, const std::string& action,
                    ActionHandler handler) {
  std::lock_guard<std::mutex> lock(nvplat::ui::A().mu);
  std::pair<std::string, std::string> key{nvplat::ui::Lower(class_name), action};
  // An empty handler removes the registration for that class and action.
  if (!handler) {
    nvplat::ui::A().handlers.erase(key);
    return;
  }
  nvplat::ui::A().handlers[key] = std::move(handler);
}

bool Act(HWND hwnd, const std::string& action, const std::string& argument) {
  std::string payload = action;
  // A NUL separates action from argument, so an action name containing NUL would be split there.
  payload += '\0';
  payload += argument;
  return Perform(hwnd, InputAction::kAct, 0, 0, payload);
}

}  // namespace nvplat::input
