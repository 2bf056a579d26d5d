// Machine root, drive map and the translation between drive and host paths.
#include "win32/machine.h"
#include "nvplat/machine_writable.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "posix/owner_only.h"
#include "win32/debug.h"

namespace nvplat {
namespace {

struct MachineState {
  std::mutex mu;
  std::string root;            // cached machine root ("" = not computed)
  std::vector<Drive> drives;   // cached drive map
  std::string system_dir;      // from the map's "system" line, "" = default
  bool map_loaded = false;
  struct timespec map_mtime = {0, 0};
  struct timespec map_ctime = {0, 0};  // also moves on chmod and chown
  ino_t map_ino = 0;
  off_t map_size = -1;
  std::set<std::string> refusals;  // refusals already written to stderr
};

MachineState& State() {
  static MachineState* state = new MachineState;
  return *state;
}

// What MachineGeneration last saw of NIVORAS_ROOT in the environment. While
// the variable is set, it is not looked up again as long as the environment
// still holds, at the index it was found at, the very entry it was read
// from, with the same text: setenv, putenv and unsetenv of any variable keep
// that true only while the variable keeps its value (a new value is a new
// entry string, a removal shifts the entries after it down, and a larger
// array is a copy elsewhere or the same array grown in place; a putenv'd
// string edited in place shows in the text). While it is unset, the array
// is not searched again as long as it still ends where it ended, with the
// same last entry: an addition goes behind the old end, a removal moves the
// last entry down. Not noticed: an environment emptied with clearenv() (or
// an `environ` assigned by hand) whose new array lands at the old address
// with the old slots unchanged. Nothing in the system changes the
// environment that way.
struct RootWatch {
  std::mutex mu;
  uint64_t generation = 1;
  bool valid = false;  // something was seen
  bool set = false;    // NIVORAS_ROOT was set
  std::string root;    // its value
  char** seen_environ = nullptr;
  size_t seen_index = 0;             // of the entry, or of the array's end when unset
  const char* seen_entry = nullptr;  // the entry, null when unset
  const char* seen_last = nullptr;   // when unset: the entry before the end
};

constexpr char kRootEntry[] = "NIVORAS_ROOT=";
constexpr size_t kRootEntryLength = sizeof kRootEntry - 1;
// Room for one password or group database entry (getpwuid_r, getgrgid_r).
constexpr size_t kPasswdBufferSize = 16384;
constexpr size_t kGroupBufferSize = 65536;

RootWatch& Watch() {
  static RootWatch* watch = new RootWatch;
  return *watch;
}

std::string ComputeRoot() {
  const char* env = getenv("NIVORAS_ROOT");
  if (env != nullptr && env[0] != '\0') return env;
  return DefaultMachineRoot();
}

// Writes a refusal to stderr once per process for each item and reason, so a
// path asked for again and again does not flood the terminal. Under s.mu.
void ReportRefusalLocked(MachineState& s, const char* what, const std::string& path,
                         const std::string& problem) {
  std::string text = std::string("nivoras: refusing ") + what + " " + path + ": " + problem + "\n";
  if (!s.refusals.insert(text).second) return;
  fputs(text.c_str(), stderr);
}

// A machine root another user could have made or could change would let
// him choose the drive map, the registry and the programs started as
// services, all run under this user's id: the process ends rather than use
// it (nothing of it can be used safely, and every call of the layer needs it).
[[noreturn]] void RefuseRoot(const std::string& root, const std::string& problem) {
  std::string text = "nivoras: refusing the machine root " + (root.empty() ? "(none)" : root) +
                     ": " + problem +
                     "\n  (set NIVORAS_ROOT to a folder of your own that only you can write)\n";
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nothing more can be said; the exit status tells the rest.
  }
  _exit(kUntrustedMachineExit);
}

std::string RootLocked(MachineState& s) {
  if (s.root.empty()) {
    std::string root = ComputeRoot();
    if (root.empty()) {
      RefuseRoot(root, "HOME is unset and the password database names no home folder");
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MakeOwnerDirs(root);
    std::string problem = TrustProblem(root);
    if (!problem.empty()) RefuseRoot(root, problem);
    s.root = root;
  }
  return s.root;
}

std::string CleanHostDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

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

void LoadMapLocked(MachineState& s) {
  std::string file = RootLocked(s) + "/drives";
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (s.map_loaded) {
    if (!exists && s.map_size == -1) return;
    if (exists && s.map_size == st.st_size && s.map_ino == st.st_ino &&
        s.map_mtime.tv_sec == st.st_mtim.tv_sec && s.map_mtime.tv_nsec == st.st_mtim.tv_nsec &&
        s.map_ctime.tv_sec == st.st_ctim.tv_sec && s.map_ctime.tv_nsec == st.st_ctim.tv_nsec) {
      return;
    }
  }
  s.drives.clear();
  s.system_dir.clear();
  s.map_loaded = true;
  if (!exists) {
    s.map_size = -1;
    std::string home = HomeFolder();
    s.drives.push_back({'C', DriveType::kFixed, CleanHostDir(home.empty() ? "/" : home)});
    return;
  }
  s.map_size = st.st_size;
  s.map_ino = st.st_ino;
  s.map_mtime = st.st_mtim;
  s.map_ctime = st.st_ctim;
  // A map someone else can write would send every path where he likes: no
  // drives at all then, so every path call fails until the map is mended.
  std::string problem = TrustProblem(file);
  if (!problem.empty()) {
    ReportRefusalLocked(s, "the drive map", file, problem);
    return;
  }
  std::ifstream in(file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string first, second;
    words >> first;
    if (strcasecmp(first.c_str(), "system") == 0) {
      std::string rest;
      std::getline(words, rest);
      size_t p = rest.find_first_not_of(" \t");
      s.system_dir = p == std::string::npos ? "" : rest.substr(p);
      continue;
    }
    words >> second;
    std::string dir;
    std::getline(words, dir);
    size_t p = dir.find_first_not_of(" \t");
    dir = p == std::string::npos ? "" : dir.substr(p);
    DriveType type;
    bool ok = first.size() == 2 && first[1] == ':' && isalpha(static_cast<unsigned char>(first[0])) &&
              ParseType(second, &type) && !dir.empty() && dir[0] == '/';
    if (!ok) {
      OutputDebugStringA(("nivoras: drive map " + file + " line " + std::to_string(number) +
                          " ignored: " + line + "\n")
                             .c_str());
      continue;
    }
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(first[0])));
    s.drives.erase(std::remove_if(s.drives.begin(), s.drives.end(),
                                  [&](const Drive& d) { return d.letter == letter; }),
                   s.drives.end());
    s.drives.push_back({letter, type, CleanHostDir(dir)});
  }
  std::sort(s.drives.begin(), s.drives.end(),
            [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
}

// Splits on '\' and '/', resolving "." and ".." ('..' at the root stays).
void AppendComponents(const std::string& rest, std::vector<std::string>* parts) {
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

std::string HostCwd() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

// Lexically normalised absolute host path.
std::string NormalizeHost(const std::string& path) {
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

std::string MachineRoot() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return RootLocked(s);
}

bool MachineWritable() { return access(MachineRoot().c_str(), W_OK) == 0; }

std::string MachinePath(const std::string& name) { return MachineRoot() + "/" + name; }

std::vector<Drive> Drives() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  LoadMapLocked(s);
  return s.drives;
}

std::optional<Drive> FindDrive(char letter) {
  letter = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
  for (const Drive& d : Drives()) {
    if (d.letter == letter) return d;
  }
  return std::nullopt;
}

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
  chmod(tmp.c_str(), kOwnerFileMode);
  if (rename(tmp.c_str(), file.c_str()) != 0) return false;
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.map_loaded = false;
  return true;
}

namespace {

// The system directory as a drive path, without the trust check.
std::string SystemDirectoryUnchecked() {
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
  MakeOwnerDir(host);
  auto drive = HostToDrive(host);
  if (!drive) return "";
  return *drive;
}

}  // namespace

std::string SystemDirectory() {
  std::string dir = SystemDirectoryUnchecked();
  if (dir.empty()) return dir;
  // The installed programs live here and are started from here.
  auto host = DriveToHost(dir);
  std::string problem = host ? TrustProblem(*host) : std::string();
  if (!problem.empty()) {
    MachineState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    ReportRefusalLocked(s, "the system folder", *host, problem);
    return "";
  }
  return dir;
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  // Without HOME the password database knows the user's home; never a shared
  // folder such as /tmp, where another user could prepare a machine.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : kPasswdBufferSize);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return "";
  return found->pw_dir;
}

std::string DefaultMachineRoot() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/nivoras";
  std::string home = HomeFolder();
  if (home.empty()) return "";
  return (home == "/" ? "" : home) + "/.local/share/nivoras";
}

namespace {

// True when gid is a group of uid's own that nobody else belongs to: where
// every user has a group of his own, the umask is often 002 and files he
// writes by hand are group-writable, which gives no one else a way in.
bool PrivateGroupOf(gid_t gid, uid_t uid) {
  struct passwd pw_buf, *pw = nullptr;
  std::vector<char> pw_text(kPasswdBufferSize);
  if (getpwuid_r(uid, &pw_buf, pw_text.data(), pw_text.size(), &pw) != 0 || pw == nullptr) {
    return false;
  }
  struct group gr_buf, *gr = nullptr;
  std::vector<char> gr_text(kGroupBufferSize);
  if (getgrgid_r(gid, &gr_buf, gr_text.data(), gr_text.size(), &gr) != 0 || gr == nullptr) {
    return false;
  }
  bool named = false;
  for (char** member = gr->gr_mem; *member != nullptr; ++member) {
    if (strcmp(*member, pw->pw_name) != 0) return false;
    named = true;
  }
  return named || pw->pw_gid == gid;
}

// True when group or others may write st; group write by uid's private
// group does not count for an item uid owns.
bool OthersMayWrite(const struct stat& st, uid_t uid) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if ((st.st_mode & S_IWGRP) == 0) return false;
  return !(st.st_uid == uid && PrivateGroupOf(st.st_gid, uid));
}

// Why one folder on the way to a trusted item is unsafe, or "".
std::string AncestorProblem(const std::string& dir, const struct stat& st, uid_t uid) {
  if (st.st_uid != uid && st.st_uid != 0) {
    return "its folder " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
           ")";
  }
  // Others may write a sticky folder (/tmp) but not rename or remove what
  // they do not own, so what lies below it stays ours.
  if (OthersMayWrite(st, uid) && (st.st_mode & S_ISVTX) == 0) {
    return "its folder " + dir + " is writable by group or others";
  }
  return "";
}

// Why a folder or link on the way to `path` (not `path` itself) is unsafe,
// or "". Parts that do not exist are skipped.
std::string ChainProblem(const std::string& path, uid_t uid) {
  std::string dir = path;
  while (dir != "/") {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) break;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return "its folder " + dir + " cannot be examined: " + strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // A link's own mode means nothing; whoever owns it can point it
      // elsewhere. Where it leads is judged by the resolved chain.
      if (st.st_uid != uid && st.st_uid != 0) {
        return "the link " + dir + " on its way belongs to another user (uid " +
               std::to_string(st.st_uid) + ")";
      }
      continue;
    }
    std::string problem = AncestorProblem(dir, st, uid);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace

std::string TrustProblem(const std::string& host_path) { return TrustProblem(host_path, getuid()); }

std::string TrustProblem(const std::string& host_path, uid_t uid) {
  std::string path = NormalizeHost(host_path);
  char resolved[PATH_MAX];
  const bool exists = realpath(path.c_str(), resolved) != nullptr;
  const std::string real = exists ? std::string(resolved) : path;
  if (exists) {
    // The item itself, where any link leads.
    struct stat st;
    if (lstat(real.c_str(), &st) != 0) return std::string("cannot be examined: ") + strerror(errno);
    const std::string name = real == path ? std::string("it") : real;
    if (st.st_uid != uid) {
      return name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (OthersMayWrite(st, uid)) {
      return name + " is writable by group or others (chmod go-w " + real + ")";
    }
  }
  // Every folder on the way, as named and as links resolve it: someone who
  // may change one of them can swap the item for his own.
  std::string problem = ChainProblem(path, uid);
  if (problem.empty() && exists && real != path) problem = ChainProblem(real, uid);
  if (problem.empty() && !exists) {
    // A missing item is judged by the folders it would be made in.
    std::string existing = path;
    while (existing != "/" && access(existing.c_str(), F_OK) != 0) {
      size_t slash = existing.find_last_of('/');
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    if (realpath(existing.c_str(), resolved) != nullptr && resolved != existing) {
      problem = ChainProblem(std::string(resolved) + "/-", uid);
    }
  }
  return problem;
}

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
    letter = cwd[0];
    rest = path;
    if (rest[0] != '\\' && rest[0] != '/') AppendComponents(cwd + 2, &parts);
  }
  AppendComponents(rest, &parts);
  return JoinDrivePath(letter, parts);
}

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

std::optional<std::string> HostToDrive(const std::string& host_path) {
  std::string host = NormalizeHost(host_path);
  const Drive* best = nullptr;
  std::vector<Drive> drives = Drives();
  for (const Drive& d : drives) {
    bool inside = d.host_dir == "/" || host == d.host_dir ||
                  (host.size() > d.host_dir.size() && host.compare(0, d.host_dir.size(), d.host_dir) == 0 &&
                   host[d.host_dir.size()] == '/');
    if (inside && (best == nullptr || d.host_dir.size() > best->host_dir.size())) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  std::string rest = best->host_dir == "/" ? host.substr(1) : host.substr(best->host_dir.size());
  if (!rest.empty() && rest[0] == '/') rest = rest.substr(1);
  if (rest.find('\\') != std::string::npos) return std::nullopt;
  std::replace(rest.begin(), rest.end(), '/', '\\');
  std::string out;
  out += best->letter;
  out += ":\\";
  out += rest;
  return out;
}

void ResetMachineCache() {
  {
    MachineState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.root.clear();
    s.drives.clear();
    s.system_dir.clear();
    s.map_loaded = false;
  }
  RootWatch& w = Watch();
  std::lock_guard<std::mutex> lock(w.mu);
  ++w.generation;
}

uint64_t MachineGeneration() {
  RootWatch& w = Watch();
  std::lock_guard<std::mutex> lock(w.mu);
  char** env = environ;
  if (w.valid && env == w.seen_environ && env != nullptr) {
    if (w.seen_entry != nullptr) {
      // Set: the same entry at the same index, still with the same text.
      if (env[w.seen_index] == w.seen_entry && w.root == w.seen_entry + kRootEntryLength) {
        return w.generation;
      }
    } else if (env[w.seen_index] == nullptr &&
               (w.seen_index == 0 || env[w.seen_index - 1] == w.seen_last)) {
      // Unset: no entry added behind the old end and none removed before it.
      return w.generation;
    }
  }
  // The first NIVORAS_ROOT entry, as getenv finds it.
  const char* entry = nullptr;
  size_t index = 0;
  if (env != nullptr) {
    for (; env[index] != nullptr; ++index) {
      if (strncmp(env[index], kRootEntry, kRootEntryLength) == 0) {
        entry = env[index];
        break;
      }
    }
  }
  std::string root = entry != nullptr ? entry + kRootEntryLength : "";
  if (w.valid && ((entry != nullptr) != w.set || root != w.root)) ++w.generation;
  w.valid = true;
  w.set = entry != nullptr;
  w.root = std::move(root);
  w.seen_environ = env;
  w.seen_index = index;
  w.seen_entry = entry;
  w.seen_last = entry == nullptr && index > 0 ? env[index - 1] : nullptr;
  return w.generation;
}

}  // namespace nvplat

namespace {

DWORD CopyOut(const std::string& value, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
  memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

}  // namespace

extern "C" {

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const nvplat::Drive& d : nvplat::Drives()) mask |= 1u << (d.letter - 'A');
  return mask;
}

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
    if (n == full->size() && full->size() > 3) {
      *file_part = buffer + full->rfind('\\') + 1;
    }
  }
  return n;
}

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
