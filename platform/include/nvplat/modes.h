// Modes of the files and folders the system creates on the host. Everything
// the machine root and the user's notes are made of is owner-only, whatever
// the umask: other users of the host must neither read nor change it.
#pragma once

#include <sys/types.h>

namespace nvplat {

constexpr mode_t kOwnerFileMode = 0600;          // rw-------
constexpr mode_t kOwnerReadOnlyFileMode = 0400;  // r--------
constexpr mode_t kOwnerDirMode = 0700;           // rwx------
// The bits that give group or others any access.
constexpr mode_t kGroupOtherBits = 077;

}  // namespace nvplat
