// The library itself: its module (for its resources) and the trace line
// every method of the notes folder writes.
#pragma once

#include "win32/modules.h"

namespace nvspc {

// The module of libnvspc.so (NVSpc.dll).
HINSTANCE LibraryModule();

}  // namespace nvspc
