// The machine: one directory that holds every machine-wide thing, and the
// drive map that ties drive paths ("C:\docs\a.txt") to host paths.
//
// Machine root: $NIVORAS_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/nivoras,
// where a missing HOME is the user's home in the password database (never a
// shared folder). Created on first use with mode 0700; files the layer
// creates in it are 0600.
//
// Trust: the machine root decides which programs run under the user's id (the
// drive map, the registry's service entries), so it, the drive map, the
// system folder and every service program must belong to the user and be
// writable by no one else, nor lie in a folder another user may change
// (TrustProblem). A machine root that fails is never used: the first call
// that needs it writes why to stderr and ends the process with status
// kUntrustedMachineExit. A drive map that fails counts as a map without
// drives, a system folder that fails as none (GetSystemDirectoryA fails), and
// a service program that fails is not started (StartServiceA:
// ERROR_ACCESS_DENIED); each says why on stderr once per process.
//
// Drive map: the file "drives" in the machine root, one line per drive:
//
//     # comment
//     C: fixed /home/ann
//     E: removable /media/ann/STICK
//     system C:\.local\share\nivoras\system
//
// Types: fixed, removable, remote, cdrom, ramdisk. The "system" line names the
// system directory as a drive path; without it the system directory is the
// machine root's "system" folder, which must lie on a mapped drive. A missing
// file means the single drive "C: fixed $HOME". Host directories must be
// absolute; blank lines and lines starting with '#' are ignored; a malformed
// line is reported once on the debug channel and skipped.
//
// Drive paths: a letter and a colon, then components separated by '\' (a '/'
// is accepted as a separator on input). Host paths outside every mapped drive,
// and host names that contain a '\', have no drive path.
//
// Thread-safe. The map is re-read when the file changes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// Bit n set for each mapped drive letter 'A' + n.
DWORD GetLogicalDrives();
// The type of the drive whose root is given ("C:\", "C:" or "c:\"); null
// means the current directory's drive; DRIVE_NO_ROOT_DIR for anything else.
UINT GetDriveTypeA(LPCSTR root_path);
// Copies the system directory (drive path, no trailing '\'). Returns its
// length without terminator, or the size needed with the terminator when
// the buffer is too small; 0 on failure.
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
// Full drive path of a file name, resolved against the current directory.
// *file_part (if given) points at the last component inside buffer. Returns
// the length as GetSystemDirectoryA does; 0 with ERROR_PATH_NOT_FOUND or
// ERROR_INVALID_NAME when the name cannot be a drive path.
DWORD GetFullPathNameA(LPCSTR file_name, DWORD size, LPSTR buffer, LPSTR* file_part);
// The process's current directory as a drive path ("C:\" when the working
// directory lies outside every drive).
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
// Linux has no short names: the long name is answered (it must exist).
DWORD GetShortPathNameA(LPCSTR long_path, LPSTR short_path, DWORD size);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/machine.h"  // the host-side extensions of this header
