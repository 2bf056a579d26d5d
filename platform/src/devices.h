// Device handles: CreateFileA("\\.\NAME") lands here.
#pragma once

#include <string>

#include "win32/base.h"

namespace nvplat {

// Opens the device NAME of a running driver. INVALID_HANDLE_VALUE with the
// last error set when there is no such device.
HANDLE OpenDevice(const std::string& name, DWORD access);

}  // namespace nvplat
