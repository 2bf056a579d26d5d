// A person's action from the page, carried out through the input API only
// (nvplat::input), so the program gets exactly the messages a hand on the
// platform's mouse and keyboard would give it.
//
// The request is one JSON object: {"hwnd": "0x0001000c", "do": ACTION, ...}
//   click  x y        a left click at a client point (-1 -1: the centre)
//   hover  x y        the mouse rests there (a list row's info tip)
//   type   text       keys typed into the window
//   key    vk         one key (a virtual-key code)
//   close             the title bar's close box
//   menu   id         a command of the window's menu bar
//   sysmenu id        an item of the window's system menu
//   popup   id        an item of the shortcut menu open for the window (0:
//                     dismiss it)
//   act    action argument   a control's own action (see kActions in input.cc)
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "win32/user.h"

namespace nvdesktop {

// Carries out the action on `hwnd` (already known to be a window of the
// desktop). Returns false, with `error` set, for a malformed request or one
// the window refused.
bool PerformInput(const nlohmann::json& request, std::string* error);

// The window of a handle as the dump writes it ("0x0001000c"); null for
// anything else.
HWND ParseWindowHandle(const std::string& text);

}  // namespace nvdesktop
