// Host-side extensions to win32/profile.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <optional>
#include <string>

#include "win32/profile.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// The host path of a profile file name as described in win32/profile.h (null or "" =
// win.ini); nullopt when the name cannot be mapped.
std::optional<std::string> ProfileFilePath(LPCSTR file);

// The number of system calls this process has made for profiles so far (the
// file helpers' calls counted by their fixed shapes). A read, or a write that
// changes nothing, of a file that has not changed since this process last
// read it costs one (a stat). For measurements; thread-safe.
uint64_t ProfileSystemCalls();

}  // namespace nvplat

NVPLAT_EXPORTS_END
