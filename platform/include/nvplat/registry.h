// Host-side extensions to win32/registry.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <cstdint>
#include <string>

#include "win32/registry.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Host path of the registry file of the current machine.
std::string RegistryFilePath();

}  // namespace nvplat

NVPLAT_EXPORTS_END
