// Global atoms: machine-wide names with 16-bit numbers and reference counts.
//
// The table is one file under the machine root ("atoms"), read and rewritten
// under a lock, so atoms added by one process are found by every other.
// Atoms 0xC000..0xFFFF name strings (compared without regard to case, at most
// 255 bytes); "#n" with 1 <= n < 0xC000 is the integer atom n, which needs no
// table entry. Entries live until their count falls to zero; they outlive the
// process that added them, as the platform's global atoms do.
#pragma once

#include "win32/base.h"
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

// Adds the name or raises its count; returns the atom, 0 on failure
// (ERROR_INVALID_PARAMETER for an empty or too long name, or an integer
// atom out of range).
ATOM GlobalAddAtomA(LPCSTR name);
// The atom of a name, 0 with ERROR_FILE_NOT_FOUND when it is not in the table.
ATOM GlobalFindAtomA(LPCSTR name);
// Copies the atom's name (cut to size-1 bytes); returns the length copied,
// 0 with ERROR_INVALID_HANDLE for an atom that does not exist.
UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size);
// Lowers the count and removes the entry at zero. Returns 0 on success, the
// atom itself (ERROR_INVALID_HANDLE) when it does not exist.
ATOM GlobalDeleteAtom(ATOM atom);

}  // extern "C"

NVPLAT_EXPORTS_END
