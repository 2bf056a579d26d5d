// Host-side extensions to win32/machine.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/machine.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Exit status of a process that refused its machine root.
constexpr int kUntrustedMachineExit = 1;

// Host path of the machine root, created (0700) if missing. A root that
// cannot be trusted (see win32/machine.h), or none at all (no NIVORAS_ROOT,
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

// A number that changes whenever the machine root this process uses may
// have changed: after ResetMachineCache, and once NIVORAS_ROOT was set to
// another value, unset or set through setenv, unsetenv or putenv (for code
// that keeps something per machine root, such as an open named mutex).
// Cheap: while the environment is unchanged no variable is looked up.
// Thread-safe.
uint64_t MachineGeneration();

}  // namespace nvplat

NVPLAT_EXPORTS_END
