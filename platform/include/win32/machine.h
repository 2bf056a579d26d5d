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

namespace nvplat {

// Exit status of a process that refused its machine root.
constexpr int kUntrustedMachineExit = 1;

// Host path of the machine root, created (0700) if missing. A root that
// cannot be trusted (see above), or none at all (no NIVORAS_ROOT,
// XDG_DATA_HOME, HOME nor home in the password database), ends the process
// with a message on stderr.
std::string MachineRoot();
// Host path of a file or folder inside the machine root.
std::string MachinePath(const std::string& name);

enum class DriveType { kUnknown = 0, kRemovable = 2, kFixed = 3, kRemote = 4, kCdrom = 5, kRamdisk = 6 };

struct Drive {
  char letter = 0;         // 'A'..'Z'
  DriveType type = DriveType::kUnknown;
  std::string host_dir;    // absolute, no trailing '/' (except "/")
};

// The current drive map, sorted by letter.
std::vector<Drive> Drives();
// The drive with this letter (either case), if mapped.
std::optional<Drive> FindDrive(char letter);
// Rewrites the drive map file (used by tests and set-up tools).
bool WriteDriveMap(const std::vector<Drive>& drives, const std::string& system_dir_drive_path);
// The system directory as a drive path, without trailing backslash.
std::string SystemDirectory();

// Normalises a drive path: upper-case letter, '\' separators, "." and ".."
// resolved (".." at the root stays at the root), no trailing '\' except for a
// drive root ("C:\"). A path without a drive ("docs\a.txt", "\docs") is taken
// relative to the current directory. Fails (nullopt) for UNC and device paths
// and for paths on a letter that is not a drive-path form at all.
std::optional<std::string> NormalizeDrivePath(const std::string& path);

// Drive path -> host path. Fails for paths that are not on a mapped drive.
std::optional<std::string> DriveToHost(const std::string& drive_path);
// Host path (absolute or relative to the process's working directory) ->
// drive path. Fails for paths outside every mapped drive, and for names that
// contain a '\'.
std::optional<std::string> HostToDrive(const std::string& host_path);

// $HOME when it is an absolute path, else the user's home folder from the
// password database, else "".
std::string HomeFolder();
// The machine root when NIVORAS_ROOT is not set:
// ${XDG_DATA_HOME:-HomeFolder()/.local/share}/nivoras, or "" when there is no
// home folder. Creates nothing.
std::string DefaultMachineRoot();

// Why the user `uid` may not trust the host item at host_path to hold his
// machine or a program to run, or "" when he may. The item (followed through
// links) must belong to uid and be writable by neither group nor others;
// every folder on the way to it, as named and as resolved, must belong to uid
// or to root and be writable by group or others only when sticky (as /tmp
// is); a link on the way must belong to uid or root. A missing item is judged
// by the folders it would be made in. The text names the path at fault.
std::string TrustProblem(const std::string& host_path, uid_t uid);
// The same for the calling process's user.
std::string TrustProblem(const std::string& host_path);

// Drops cached machine state so that a changed NIVORAS_ROOT takes effect
// (tests that make a private machine call it).
void ResetMachineCache();

}  // namespace nvplat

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
