// Host-side extensions to win32/debug.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <functional>
#include <string>

#include "win32/debug.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

using DebugCapture = std::function<void(const std::string& text)>;
// Installs a hook that receives every text; returns an id for removal.
int AddDebugCapture(DebugCapture capture);
void RemoveDebugCapture(int id);

}  // namespace nvplat

NVPLAT_EXPORTS_END
