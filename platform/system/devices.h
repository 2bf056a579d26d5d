// Device handles: CreateFileA("\\.\NAME") lands here. The device protocol
// and the driver side are described in win32/services.h.
#pragma once

#include <string>

#include "win32/base.h"

namespace nvplat {

// Opens the device NAME (the part after "\\.\") of a running driver: a new
// connection to its socket. INVALID_HANDLE_VALUE with the last error set:
// ERROR_FILE_NOT_FOUND when no driver serves that name (or the name cannot
// be a device name), ERROR_ACCESS_DENIED when the socket belongs to another
// user. Sharing modes do not apply to devices: every client gets its own
// connection. `access` is kept but not checked (the driver decides).
HANDLE OpenDevice(const std::string& name, DWORD access);

}  // namespace nvplat
