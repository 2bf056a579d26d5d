// Shared inside the shell layer.
#pragma once

#include "win32/user.h"

namespace nvplat::shell {

// Whether someone can answer a window of this process: the caller gave an
// owner window, or the process shows a top-level window of its own. The
// folder picker is a dialog then, and "explore" shows the folder in nvshell;
// otherwise (a program without windows) they fall back to the terminal and
// the desktop's own opener.
bool HasWindowLayer(HWND owner);

}  // namespace nvplat::shell
