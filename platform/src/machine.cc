// Machine root, drive map and the translation between drive and host paths.
#include "win32/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "win32/debug.h"

namespace nvplat {
namespace {

// One process-wide instance; every *Locked helper expects mu to be held. The map_* fields describe
// the drives file as last read, and map_size -1 records that it was absent, so LoadMapLocked can
// skip rereading an unchanged state.
struct MachineState {
  std::mutex mu;
  std::string root;            // cached machine root ("" = not computed)
  std::vector<Drive> drives;   // cached drive map
  std::string system_dir;      // from the map's "system" line, "" = default
  bool map_loaded = false;
  struct timespec map_mtime = {0, 0};
  ino_t map_ino = 0;
  off_t map_size = -1;
};

// Allocated once and never deleted, so calls made while the process exits still find it. The
// initialisation of a function-local static runs once even across threads.
MachineState& State() {
  static MachineState* state = new MachineState;
  return *state;
}

// A non-empty NIVORAS_ROOT is used as given. Otherwise XDG_DATA_HOME is used only when it is
// absolute, else HOME/.local/share, with /tmp when HOME is unset. HOME=/home/u gives
// /home/u/.local/share/nivoras.
std::string ComputeRoot() {
  const char* env = getenv("NIVORAS_ROOT");
  if (env != nullptr && env[0] != '\0') return env;
  const char* xdg = getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home != nullptr ? home : "/tmp") + "/.local/share";
  }
  return base + "/nivoras";
}

// mkdir -p with mode 0700 for the directories it creates.
void MakeDirs(const std::string& path) {
  // Each prefix is created in turn, for "/a/b" first "/a" and then "/a/b"; the empty prefix before
  // the leading slash is skipped. mkdir errors are ignored, so existing directories pass, and a
  // real failure shows only when a file inside cannot be created.
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    if (!partial.empty()) mkdir(partial.c_str(), 0700);
    pos = next + 1;
  }
}

// The root is computed once and cached until ResetMachineCache clears it. Trailing slashes are
// trimmed, but "/" is kept, so "/name" joins give exactly one slash.
std::string RootLocked(MachineState& s) {
  if (s.root.empty()) {
    s.root = ComputeRoot();
    while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
    MakeDirs(s.root);
  }
  return s.root;
}

// HostToDrive compares directories as strings, so "/data/" must become "/data" to match "/data/x".
// A lone "/" stays.
std::string CleanHostDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Matches the type word without regard to case. An unknown word leaves *type untouched and returns
// false, which makes LoadMapLocked drop the line.
bool ParseType(const std::string& word, DriveType* type) {
  static const struct {
    const char* name;
    DriveType type;
  } kTypes[] = {{"fixed", DriveType::kFixed},     {"removable", DriveType::kRemovable},
                {"remote", DriveType::kRemote},   {"cdrom", DriveType::kCdrom},
                {"ramdisk", DriveType::kRamdisk}};
  for (const auto& t : kTypes) {
    if (strcasecmp(word.c_str(), t.name) == 0) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

// The inverse of ParseType, used when the map is written. "unknown" is not a word ParseType
// accepts, so a drive written with it is dropped on the next read.
const char* TypeName(DriveType type) {
  switch (type) {
    case DriveType::kFixed: return "fixed";
    case DriveType::kRemovable: return "removable";
    case DriveType::kRemote: return "remote";
    case DriveType::kCdrom: return "cdrom";
    case DriveType::kRamdisk: return "ramdisk";
    default: return "unknown";
  }
}

// The file is reread only when its size, inode or mtime (to the nanosecond) differs from the last
// read, so repeated lookups cost one stat. A file replaced by rename has a new inode and is seen
// even when its size and mtime match.
void LoadMapLocked(MachineState& s) {
  std::string file = RootLocked(s) + "/drives";
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (s.map_loaded) {
    if (!exists && s.map_size == -1) return;
    if (exists && s.map_size == st.st_size && s.map_ino == st.st_ino &&
        s.map_mtime.tv_sec == st.st_mtim.tv_sec && s.map_mtime.tv_nsec == st.st_mtim.tv_nsec) {
      return;
    }
  }
  s.drives.clear();
  s.system_dir.clear();
  s.map_loaded = true;
  // Without a map there is one fixed C: drive at HOME, or at "/" when HOME is unset. There is no
  // system line, so SystemDirectory falls back to its default.
  if (!exists) {
    s.map_size = -1;
    const char* home = getenv("HOME");
    s.drives.push_back({'C', DriveType::kFixed, CleanHostDir(home != nullptr ? home : "/")});
    return;
  }
  s.map_size = st.st_size;
  s.map_ino = st.st_ino;
  s.map_mtime = st.st_mtim;
  std::ifstream in(file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Blank and '#' lines are skipped, but the number still counts them, so a reported line number
    // matches the file.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string first, second;
    words >> first;
    // The rest of the line is kept as written, spaces included, and is normalised only in
    // SystemDirectory. A later system line replaces an earlier one.
    if (strcasecmp(first.c_str(), "system") == 0) {
      std::string rest;
      std::getline(words, rest);
      size_t p = rest.find_first_not_of(" \t");
      s.system_dir = p == std::string::npos ? "" : rest.substr(p);
      continue;
    }
    // The directory is the rest of the line, so it may contain spaces: "e: removable /mnt/usb
    // stick" gives E, kRemovable, "/mnt/usb stick".
    words >> second;
    std::string dir;
    std::getline(words, dir);
    size_t p = dir.find_first_not_of(" \t");
    dir = p == std::string::npos ? "" : dir.substr(p);
    DriveType type;
    // A line needs a letter and a colon, a known type and an absolute host directory; "R: fixed
    // relative" fails on the last test.
    bool ok = first.size() == 2 && first[1] == ':' && isalpha(static_cast<unsigned char>(first[0])) &&
              ParseType(second, &type) && !dir.empty() && dir[0] == '/';
    // A bad line is reported through the debug output and skipped; the rest of the map still
    // loads.
    if (!ok) {
      OutputDebugStringA(("nivoras: drive map " + file + " line " + std::to_string(number) +
                          " ignored: " + line + "\n")
                             .c_str());
      continue;
    }
    // Letters are stored in upper case, and a later line for the same letter replaces the earlier
    // one instead of adding a second drive.
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(first[0])));
    s.drives.erase(std::remove_if(s.drives.begin(), s.drives.end(),
                                  [&](const Drive& d) { return d.letter == letter; }),
                   s.drives.end());
    s.drives.push_back({letter, type, CleanHostDir(dir)});
  }
  // Kept in letter order, so Drives() is ascending and GetCurrentDirectoryA's fallback picks the
  // lowest letter.
  std::sort(s.drives.begin(), s.drives.end(),
            [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

// Splits on '\' and '/', resolving "." and ".." ('..' at the root stays).
void AppendComponents(const std::string& rest, std::vector<std::string>* parts) {
  // Components are split on either separator; "a\\..\\..\\b" on an empty list leaves only "b",
  // because ".." with nothing to remove is dropped.
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find_first_of("\\/", pos);
    if (next == std::string::npos) next = rest.size();
    std::string part = rest.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else {
      parts->push_back(part);
    }
    pos = next + 1;
  }
}

// Builds "X:\\" followed by the parts joined with backslashes, with no trailing separator. A drive
// root is therefore exactly 3 characters, which SystemDirectory and GetFullPathNameA test for.
std::string JoinDrivePath(char letter, const std::vector<std::string>& parts) {
  std::string out;
  out += letter;
  out += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

// Returns "/" when getcwd fails, for example when the path exceeds PATH_MAX.
std::string HostCwd() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

// Lexically normalised absolute host path.
std::string NormalizeHost(const std::string& path) {
  // Relative and empty paths are resolved against the process cwd. The work is purely lexical, so
  // symlinks are not followed: "/a/./b/../c" gives "/a/c", and ".." at "/" stays at "/".
  std::string abs = path.empty() || path[0] != '/' ? HostCwd() + "/" + path : path;
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= abs.size()) {
    size_t next = abs.find('/', pos);
    if (next == std::string::npos) next = abs.size();
    std::string part = abs.substr(pos, next - pos);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

// Takes the lock, so it must not be called from code that already holds s.mu; the *Locked helpers
// use RootLocked instead.
std::string MachineRoot() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return RootLocked(s);
}

std::string MachinePath(const std::string& name) { return MachineRoot() + "/" + name; }

// Each call stats the map and may reload it. The copy it returns lets callers iterate without
// holding the lock.
std::vector<Drive> Drives() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  LoadMapLocked(s);
  return s.drives;
}

// The letter is matched without regard to case; each call goes through Drives(), so it sees map
// edits at once.
std::optional<Drive> FindDrive(char letter) {
  letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  for (const Drive& d : Drives()) {
    if (d.letter == letter) return d;
  }
  return std::nullopt;
}

// The map is written to a temp file named with the pid, in the same directory, then renamed over
// "drives", so a reader sees either the old file or the new one whole. The directories are written
// as given, and an empty system_dir writes no system line.
bool WriteDriveMap(const std::vector<Drive>& drives, const std::string& system_dir) {
  std::string root = MachineRoot();
  std::string file = root + "/drives";
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "# Nivoras drive map: letter, type (fixed, removable, remote, cdrom, ramdisk),\n"
           "# host directory. 'system' names the system directory as a drive path.\n";
    for (const Drive& d : drives) {
      out << d.letter << ": " << TypeName(d.type) << " " << d.host_dir << "\n";
    }
    if (!system_dir.empty()) out << "system " << system_dir << "\n";
    if (!out.flush()) return false;
  }
  // The mode is set before the rename, so the map is never visible under its final name with wider
  // permissions.
  chmod(tmp.c_str(), 0600);
  if (rename(tmp.c_str(), file.c_str()) != 0) return false;
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Forces a reload on the next lookup whatever stat reports, even if the new file's metadata
  // matched the cached values.
  s.map_loaded = false;
  return true;
}

// A configured "system" line wins after normalising; a drive root such as "C:\\" is returned as
// "C:". Otherwise the default directory under the machine root is translated to a drive path, and
// "" results when no drive contains it.
std::string SystemDirectory() {
  std::string configured;
  {
    MachineState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    LoadMapLocked(s);
    configured = s.system_dir;
  }
  if (!configured.empty()) {
    auto norm = NormalizeDrivePath(configured);
    if (norm) return norm->size() == 3 ? norm->substr(0, 2) : *norm;
  }
  // The default system directory is part of the machine root: create it on
  // first use like the rest of the root, so a new machine can install into it.
  std::string host = MachinePath("system");
  // Errors are ignored; an existing directory is fine, and HostToDrive works lexically whether or
  // not the directory exists.
  mkdir(host.c_str(), 0700);
  auto drive = HostToDrive(host);
  if (!drive) return "";
  return *drive;
}

// Turns "X:\\..." into its normalised form, "X:name" into a path relative to the current directory
// when that is on X and to X's root otherwise, "\\top" into a path at the current drive's root,
// and "name" into a path relative to the current directory. With the current directory at
// C:\\Windows, "System32\\..\\a.txt" gives "C:\\Windows\\a.txt". Paths starting with two
// separators give nullopt.
std::optional<std::string> NormalizeDrivePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
    return std::nullopt;  // UNC or device path
  }
  std::vector<std::string> parts;
  char letter;
  std::string rest;
  if (path.size() >= 2 && path[1] == ':' && isalpha(static_cast<unsigned char>(path[0]))) {
    letter = static_cast<char>(toupper(static_cast<unsigned char>(path[0])));
    rest = path.substr(2);
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') {
      // "C:name" is relative to the current directory when that is on C:.
      char cwd[MAX_PATH * 4];
      DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
      if (n > 0 && n < sizeof cwd && toupper(static_cast<unsigned char>(cwd[0])) == letter) {
        AppendComponents(cwd + 2, &parts);
      }
    }
  } else {
    char cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (n == 0 || n >= sizeof cwd) return std::nullopt;
    // Without a drive prefix the letter is taken from the current directory, which
    // GetCurrentDirectoryA always returns as "X:\\...".
    letter = cwd[0];
    rest = path;
    if (rest[0] != '\\' && rest[0] != '/') AppendComponents(cwd + 2, &parts);
  }
  AppendComponents(rest, &parts);
  return JoinDrivePath(letter, parts);
}

// The letter must be mapped, and the part after "X:\\" is joined to the drive's host directory
// with '/'. With E at /mnt/e, "E:\\x\\.\\y" gives "/mnt/e/x/y". Whether the host path exists is
// not checked.
std::optional<std::string> DriveToHost(const std::string& drive_path) {
  auto norm = NormalizeDrivePath(drive_path);
  if (!norm) return std::nullopt;
  auto drive = FindDrive((*norm)[0]);
  if (!drive) return std::nullopt;
  std::string rest = norm->substr(3);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (rest.empty()) return drive->host_dir;
  if (drive->host_dir == "/") return "/" + rest;
  return drive->host_dir + "/" + rest;
}

// The host path is normalised first, then matched against each drive's directory; a directory
// contains the path only when the path equals it or continues with '/', so /home/ux is not inside
// /home/u.
std::optional<std::string> HostToDrive(const std::string& host_path) {
  std::string host = NormalizeHost(host_path);
  const Drive* best = nullptr;
  std::vector<Drive> drives = Drives();
  for (const Drive& d : drives) {
    bool inside = d.host_dir == "/" || host == d.host_dir ||
                  (host.size() > d.host_dir.size() && host.compare(0, d.host_dir.size(), d.host_dir) == 0 &&
                   host[d.host_dir.size()] == '/');
    // The longest containing directory wins: with C at /home/u and E at /home/u/m, /home/u/m/f
    // becomes E:\\f. A drive at "/" contains every path but loses to any longer match.
    if (inside && (best == nullptr || d.host_dir.size() > best->host_dir.size())) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  std::string rest = best->host_dir == "/" ? host.substr(1) : host.substr(best->host_dir.size());
  if (!rest.empty() && rest[0] == '/') rest = rest.substr(1);
  // A backslash inside a host name has no drive form, because it would read back as a separator.
  if (rest.find('\\') != std::string::npos) return std::nullopt;
  std::replace(rest.begin(), rest.end(), '/', '\\');
  std::string out;
  out += best->letter;
  out += ":\\";
  out += rest;
  return out;
}

// The next call recomputes the root from the environment and rereads the map; clearing map_loaded
// is what forces the reread.
void ResetMachineCache() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.root.clear();
  s.drives.clear();
  s.system_dir.clear();
  s.map_loaded = false;
}

}  // namespace nvplat

namespace {

// On success returns the length without the terminator. With a null or too small buffer it writes
// nothing and returns the size needed, terminator included: for "C:\\Windows\\System32" (19
// characters) and size 4, it returns 20.
DWORD CopyOut(const std::string& value, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
  memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

}  // namespace

extern "C" {

// Bit 0 stands for A, so drives C and E give (1 << 2) | (1 << 4) = 20.
DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const nvplat::Drive& d : nvplat::Drives()) mask |= 1u << (d.letter - 'A');
  return mask;
}

// A null root uses the first three characters of the current directory. Only bare roots ("C:",
// "C:\\", "C:/") are accepted, and a longer path or an unmapped letter gives DRIVE_NO_ROOT_DIR.
// The DriveType value is returned as it is, so its numbering is the DRIVE_* numbering.
UINT GetDriveTypeA(LPCSTR root_path) {
  std::string root;
  if (root_path == nullptr) {
    char cwd[MAX_PATH * 4];
    if (GetCurrentDirectoryA(sizeof cwd, cwd) == 0) return DRIVE_UNKNOWN;
    root = std::string(cwd, 3);
  } else {
    root = root_path;
  }
  bool is_root = (root.size() == 2 || (root.size() == 3 && (root[2] == '\\' || root[2] == '/'))) &&
                 root[1] == ':' && isalpha(static_cast<unsigned char>(root[0]));
  if (!is_root) return DRIVE_NO_ROOT_DIR;
  auto drive = nvplat::FindDrive(root[0]);
  if (!drive) return DRIVE_NO_ROOT_DIR;
  return static_cast<UINT>(drive->type);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  std::string dir = nvplat::SystemDirectory();
  if (dir.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return CopyOut(dir, buffer, size);
}

// Resolves the name with NormalizeDrivePath, then copies it out under CopyOut's size rules.
DWORD GetFullPathNameA(LPCSTR file_name, DWORD size, LPSTR buffer, LPSTR* file_part) {
  if (file_name == nullptr || file_name[0] == '\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  auto full = nvplat::NormalizeDrivePath(file_name);
  if (!full) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A trailing separator on the input keeps the name a folder name.
  DWORD n = CopyOut(*full, buffer, size);
  if (file_part != nullptr) {
    *file_part = nullptr;
    // n equals the length only when the copy happened; a root has no file part, so *file_part
    // stays null there and on a too-small buffer.
    if (n == full->size() && full->size() > 3) {
      *file_part = buffer + full->rfind('\\') + 1;
    }
  }
  return n;
}

// The host cwd is translated into a drive path. When it lies outside every drive, the root of the
// lowest drive is reported, or "C:\\" when there are none, so the call fails only through
// CopyOut's size rule.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  auto drive = nvplat::HostToDrive(nvplat::NormalizeHost(""));
  std::string dir;
  if (drive) {
    dir = *drive;
  } else {
    auto drives = nvplat::Drives();
    dir = drives.empty() ? "C:\\" : std::string(1, drives.front().letter) + ":\\";
  }
  return CopyOut(dir, buffer, size);
}

// The current directory is the host process's cwd, so a change here is seen by every thread and by
// host code. ENOTDIR is reported as ERROR_DIRECTORY instead of the generic mapping.
BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto host = nvplat::DriveToHost(path);
  if (!host) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (chdir(host->c_str()) != 0) {
    int err = errno;
    SetLastError(err == ENOTDIR ? ERROR_DIRECTORY : nvplat::ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

// No short names exist, so after checking that the path exists the input is returned unchanged and
// not normalised.
DWORD GetShortPathNameA(LPCSTR long_path, LPSTR short_path, DWORD size) {
  if (long_path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto host = nvplat::DriveToHost(long_path);
  if (!host) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  struct stat st;
  if (stat(host->c_str(), &st) != 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return 0;
  }
  return CopyOut(long_path, short_path, size);
}

}  // extern "C"
