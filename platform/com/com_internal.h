// Shared by the runtime's sources: not part of the layer's interface.
#pragma once

#include <string>

#include "win32/objbase.h"

namespace nvplat {

// The task allocator behind CoGetMalloc (one object for the process).
IMalloc* TaskAllocator();
// "0x80004005" for debug lines.
std::string HresultText(HRESULT hr);

}  // namespace nvplat
