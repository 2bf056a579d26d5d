// Finding windows in a window-tree dump (nvplat::DumpWindowTree): tests read
// another process's windows from the dump and act on them by handle.
#pragma once

#include <string>

#include "win32/user.h"

namespace nvtest {

// The handle of the first window of class `cls` (with " id=<id>" on its line
// when id >= 0) in a dump, or null.
HWND FindInDump(const std::string& dump, const std::string& cls, int id = -1);

// The window of the control `id` in a dump, whatever its class, or null.
// Searched from the id backwards, so that a long text on the line (a note)
// does not hide it.
HWND ControlIn(const std::string& dump, int id);

}  // namespace nvtest
