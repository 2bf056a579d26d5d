// Device paths ("\\.\NAME") reach the device layer, which lies above the
// kernel: CreateFileA may not call upward, so the device layer registers its
// opener here when the library loads.
#pragma once

#include <string>

#include "win32/base.h"

namespace nvplat {

// Opens the device NAME (the part after "\\.\"); INVALID_HANDLE_VALUE with
// the last error set on failure.
using DeviceOpener = HANDLE (*)(const std::string& name, DWORD access);

// Installs the opener CreateFileA uses for device paths (once, at load).
void SetDeviceOpener(DeviceOpener opener);

}  // namespace nvplat
