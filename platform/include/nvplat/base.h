// Host-side extensions to win32/base.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// The one place errno values become platform error numbers.
DWORD ErrorFromErrno(int err);
// Stores ErrorFromErrno(err) as the calling thread's last error.
void SetLastErrorFromErrno(int err);
// The system's message text for an error number, without a line break; a
// generic text naming the number for numbers without a text of their own.
const char* ErrorText(DWORD error);

}  // namespace nvplat

NVPLAT_EXPORTS_END
