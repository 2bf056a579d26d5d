// The windowing layer's call into the hooks set with SetWindowsHookExA
// (hooks.cc).
#pragma once

#include "win32/user.h"

namespace nvplat::ui {

// Runs the hook chain of the calling thread for one hook point: its own
// thread hooks, then the machine's hooks, newest first; returns the first
// procedure's answer. At HCBT_CREATEWND it first brings the machine's hooks
// up to date (loading the libraries of new ones, dropping removed ones).
LRESULT CallHookChain(int code, WPARAM wparam, LPARAM lparam);

}  // namespace nvplat::ui
