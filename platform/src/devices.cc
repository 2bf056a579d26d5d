// Devices of running drivers. Until the service manager exists no driver
// runs, so no device can be opened.
#include "devices.h"

namespace nvplat {

HANDLE OpenDevice(const std::string& /*name*/, DWORD /*access*/) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace nvplat
