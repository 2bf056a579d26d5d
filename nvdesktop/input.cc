/*
 * Turns one JSON input request into a single nvplat::input call. PerformInput reads the string
 * fields hwnd and do through Get and turns hwnd into a window with ParseWindowHandle. It then
 * branches on do, checks that branch's own fields and ranges, and makes one call. Every rejection
 * sets error and returns false before anything reaches the window.
 */
#include "input.h"

#include <cstdint>
#include <cstdlib>
#include <set>

#include "nvplat/user.h"

namespace nvdesktop {

namespace {

// The control actions the page may ask for; the rest of a class's actions
// (if any) are for tests and tools, not for a browser.
const std::set<std::string> kActions = {"select",      "deselect",     "double-click",
                                        "right-click", "hover",        "column-click",
                                        "check",       "uncheck",      "scroll"};

// Returns false and leaves *out untouched when the key is absent or has the wrong JSON type.
// Strings are accepted only for std::string and integers for everything else, so 3.5 or "3" given
// for x is refused, not converted.
template <typename T>
bool Get(const nlohmann::json& request, const char* key, T* out) {
  auto it = request.find(key);
  if (it == request.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  *out = it->get<T>();
  return true;
}

}  // namespace

HWND ParseWindowHandle(const std::string& text) {
  // Accepts only "0x" followed by eight more characters that strtoul must consume completely, e.g.
  // "0x0001000c" gives 0x1000c; zero or a value above 32 bits gives null.
  if (text.size() != 10 || text.compare(0, 2, "0x") != 0) return nullptr;
  char* end = nullptr;
  unsigned long value = strtoul(text.c_str() + 2, &end, 16);
  if (end == nullptr || *end != '\0' || value == 0 || value > UINT32_MAX) return nullptr;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}

bool PerformInput(const nlohmann::json& request, std::string* error) {
  std::string handle, what;
  if (!request.is_object() || !Get(request, "hwnd", &handle) || !Get(request, "do", &what)) {
    *error = "needs hwnd and do";
    return false;
  }
  HWND hwnd = ParseWindowHandle(handle);
  if (hwnd == nullptr) {
    *error = "bad window handle";
    return false;
  }
  namespace input = nvplat::input;
  bool done = false;
  int x = -1, y = -1, id = 0;
  std::string text, argument;
  if (what == "click" || what == "hover") {
    // -1 is the lowest accepted coordinate, standing for the centre; anything above 100000 is
    // refused.
    if (!Get(request, "x", &x) || !Get(request, "y", &y) || x < -1 || y < -1 || x > 100000 ||
        y > 100000) {
      *error = "needs x and y";
      return false;
    }
    done = what == "click" ? input::Click(hwnd, x, y) : input::Hover(hwnd, x, y);
  } else if (what == "type") {
    if (!Get(request, "text", &text) || text.empty() || text.size() > 4096) {
      *error = "needs text (at most 4096 bytes)";
      return false;
    }
    done = input::TypeText(hwnd, text);
  } else if (what == "key") {
    // Virtual-key codes from 1 to 0xFE only.
    if (!Get(request, "vk", &id) || id <= 0 || id > 0xFE) {
      *error = "needs vk";
      return false;
    }
    done = input::PressKey(hwnd, static_cast<UINT>(id));
  } else if (what == "close") {
    done = input::Close(hwnd);
  } else if (what == "menu" || what == "sysmenu" || what == "popup") {
    // Ids must fit in 16 bits; 0 is accepted, which for popup dismisses the menu.
    if (!Get(request, "id", &id) || id < 0 || id > 0xFFFF) {
      *error = "needs id";
      return false;
    }
    done = what == "menu"    ? input::ChooseMenuItem(hwnd, static_cast<UINT>(id))
           : what == "popup" ? input::ChoosePopupMenuItem(hwnd, static_cast<UINT>(id))
                             : input::ChooseSystemMenuItem(hwnd, static_cast<UINT>(id));
  } else if (what == "act") {
    if (!Get(request, "action", &text) || kActions.count(text) == 0) {
      *error = "unknown action";
      return false;
    }
    // The argument is optional: the result of Get is ignored, so a missing or non-string argument
    // stays empty.
    Get(request, "argument", &argument);
    if (argument.size() > 256) {
      *error = "argument too long";
      return false;
    }
    done = input::Act(hwnd, text, argument);
  } else {
    *error = "unknown input '" + what + "'";
    return false;
  }
  // Reached only after a call was made; a false result becomes the refusal message.
  if (!done) *error = "the window refused it";
  return done;
}

}  // namespace nvdesktop
