// Whether this process may write in the machine root (see nvplat/machine.h).
#pragma once

#include "win32/machine.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// False when this process may not write in the machine root (a root mounted
// read-only, or whose write permission was taken away): programs may then
// still read, and open the notes tables for reading only.
bool MachineWritable();

}  // namespace nvplat

NVPLAT_EXPORTS_END
