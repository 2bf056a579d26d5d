// Host-side extensions to win32/eventlog.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <string>

#include "win32/eventlog.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {
// Host path of the event-log file of the current machine.
std::string EventLogPath();
}  // namespace nvplat

NVPLAT_EXPORTS_END
