// ShellExecuteA, WinExec and the folder picker (contracts in win32/shell.h).
#include "win32/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include <vector>

#include "nvplat/machine.h"
#include "nvplat/shell.h"
#include "nvplat/user.h"
#include "win32/atoms.h"
#include "posix/fd.h"
#include "shell_internal.h"
#include "win32/debug.h"
#include "win32/files.h"

namespace {

// The opener of the desktop, looked up on PATH.
constexpr char kOpener[] = "xdg-open";
// Any value above 32 means success to the caller.
constexpr intptr_t kStarted = 42;

std::optional<std::string> FindOnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

HINSTANCE Result(intptr_t code) {
  if (code <= 32) SetLastError(static_cast<DWORD>(code));
  return reinterpret_cast<HINSTANCE>(code);
}

void Trace(const std::string& text) { OutputDebugStringA(("ShellExecuteA: " + text).c_str()); }

// Starts `program` with `arguments` (after its own name) in `dir` ("" = the
// caller's), detached: a middle process forks the program and ends at once,
// so the program is never the caller's child. Its standard streams are
// /dev/null. Returns 0 once the program runs, else the errno value of what
// failed (fork, or exec as the grandchild reports it through a pipe that
// exec closes).
int SpawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& dir) {
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return errno;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(devnull);
    return err;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    close(devnull);
    close(report[0]);
    close(report[1]);
    return err;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the caller may have threads.
    pid_t child = fork();
    if (child != 0) {
      if (child < 0) {
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
      }
      _exit(0);
    }
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    int err = 0;
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      execv(program.c_str(), argv.data());
      err = errno;
    }
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(devnull);
  close(report[1]);
  int status;
  nvplat::WaitPidNoIntr(middle, &status, 0);
  // Ends (empty) when the program's exec closed the last write end.
  int err = 0;
  ssize_t n = nvplat::ReadFull(report[0], &err, sizeof err);
  close(report[0]);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// The shell host, for "explore": nvshell beside the calling program (the
// build tree), else in the machine's system directory, where the installer
// puts it as NVShell.exe.
std::optional<std::string> ShellProgram() {
  std::vector<std::string> candidates;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<size_t>(n));
    candidates.push_back(exe.substr(0, exe.find_last_of('/')) + "/nvshell");
  }
  if (std::optional<std::string> system = nvplat::DriveToHost(nvplat::SystemDirectory())) {
    candidates.push_back(*system + "/NVShell.exe");
    candidates.push_back(*system + "/nvshell");
  }
  for (const std::string& candidate : candidates) {
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The host path of WinExec's program `name` (see win32/shell.h), if found.
std::optional<std::string> ProgramFor(const std::string& name) {
  if (name.size() >= 2 && name[1] == ':') return nvplat::DriveToHost(name);
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> folders;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, static_cast<size_t>(n));
    folders.push_back(exe.substr(0, exe.find_last_of('/')));
  }
  folders.push_back(".");
  if (std::optional<std::string> system = nvplat::DriveToHost(nvplat::SystemDirectory())) {
    folders.push_back(*system);
  }
  for (const std::string& folder : folders) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return FindOnPath(name.c_str());
}

}  // namespace

namespace nvplat {

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < line.size() && blank(i)) ++i;
  if (i >= line.size()) return args;
  // The program's name: quotes group, backslashes are plain.
  std::string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !blank(i)); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  args.push_back(program);
  while (true) {
    while (i < line.size() && blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !blank(i))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace nvplat

extern "C" {

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file, LPCSTR /*parameters*/,
                        LPCSTR directory, INT /*show*/) {
  if (operation != nullptr && operation[0] != '\0' && strcasecmp(operation, "open") != 0 &&
      strcasecmp(operation, "explore") != 0) {
    Trace(std::string("verb not supported: ") + operation);
    return Result(SE_ERR_NOASSOC);
  }
  std::optional<std::string> host;
  if (file != nullptr) host = nvplat::DriveToHost(file);
  if (!host) {
    Trace(std::string("not on a drive: ") + (file ? file : "(null)"));
    return Result(SE_ERR_PNF);
  }
  struct stat st;
  if (lstat(host->c_str(), &st) != 0) {
    Trace("no such item: " + std::string(file));
    return Result(errno == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
  }
  std::string dir;
  if (directory != nullptr && directory[0] != '\0') {
    std::optional<std::string> host_dir = nvplat::DriveToHost(directory);
    if (!host_dir) {
      Trace(std::string("folder not on a drive: ") + directory);
      return Result(SE_ERR_PNF);
    }
    dir = *host_dir;
  }
  std::optional<std::string> shell;
  if (operation != nullptr && strcasecmp(operation, "explore") == 0 && nvplat::shell::HasWindowLayer(hwnd)) {
    shell = ShellProgram();
    if (!shell) Trace("nvshell is not installed; the desktop's opener shows " + std::string(file));
  }
  if (shell) {
    std::string item = nvplat::NormalizeDrivePath(file).value_or(file);
    // A folder is shown; any other item is shown selected in its folder. A
    // drive path begins with its letter, so it is never taken for an option.
    std::vector<std::string> arguments;
    if (!S_ISDIR(st.st_mode)) arguments.push_back("--select");
    arguments.push_back(item);
    int err = SpawnDetached(*shell, arguments, dir);
    if (err != 0) {
      Trace("cannot start " + *shell + ": " + strerror(err));
      return Result(err == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_OOM);
    }
    return reinterpret_cast<HINSTANCE>(kStarted);
  }
  std::optional<std::string> opener = FindOnPath(kOpener);
  if (!opener) {
    Trace(std::string(kOpener) + " is not installed; cannot open " + *host);
    return Result(SE_ERR_NOASSOC);
  }
  int err = SpawnDetached(*opener, {*host}, dir);
  if (err != 0) {
    Trace(std::string("cannot start ") + kOpener + ": " + strerror(err));
    if (err == EACCES) return Result(SE_ERR_ACCESSDENIED);
    if (err == ENOENT || err == ENOTDIR) return Result(SE_ERR_FNF);
    return Result(SE_ERR_OOM);
  }
  return reinterpret_cast<HINSTANCE>(kStarted);
}

void SHChangeNotify(LONG event, UINT flags, LPCVOID item1, LPCVOID item2) {
  // The folders to list again; "" stands for "whatever each window shows".
  std::vector<std::string> folders;
  for (LPCVOID item : {item1, item2}) {
    if (item == nullptr) continue;
    std::string path;
    if ((flags & SHCNF_TYPE) == SHCNF_PATHA) {
      path = nvplat::NormalizeDrivePath(static_cast<const char*>(item)).value_or("");
    } else if ((flags & SHCNF_TYPE) == SHCNF_IDLIST) {
      char buffer[MAX_PATH];
      if (SHGetPathFromIDListA(static_cast<PCIDLIST_ABSOLUTE>(item), buffer)) path = buffer;
    }
    if (!path.empty() && event != SHCNE_UPDATEDIR && path.size() > 3) {
      size_t slash = path.find_last_of('\\');
      path = slash <= 2 ? path.substr(0, 3) : path.substr(0, slash);
    }
    // An atom holds at most 255 bytes: a longer folder is "everything".
    if (path.size() > 255) path.clear();
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  }
  if (folders.empty()) folders.push_back("");
  for (HWND window : nvplat::FindWindows(nvplat::kShellWindowClass, nullptr)) {
    for (const std::string& folder : folders) {
      ATOM atom = folder.empty() ? 0 : GlobalAddAtomA(folder.c_str());
      if (!PostMessageA(window, nvplat::kShellChangeMessage, static_cast<WPARAM>(event), atom) && atom != 0) {
        GlobalDeleteAtom(atom);
      }
    }
  }
}

UINT WinExec(LPCSTR command_line, UINT /*show*/) {
  std::vector<std::string> args = nvplat::SplitCommandLine(command_line ? command_line : "");
  if (args.empty() || args[0].empty()) return 0;
  std::optional<std::string> program = ProgramFor(args[0]);
  if (!program) {
    OutputDebugStringA(("WinExec: no such program: " + args[0]).c_str());
    return args[0].size() > 1 && args[0][1] == ':' && !nvplat::DriveToHost(args[0])
               ? ERROR_PATH_NOT_FOUND
               : ERROR_FILE_NOT_FOUND;
  }
  struct stat st;
  if (stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(program->c_str(), X_OK) != 0) {
    OutputDebugStringA(("WinExec: not a program: " + *program).c_str());
    return ERROR_BAD_FORMAT;
  }
  args.erase(args.begin());
  int err = SpawnDetached(*program, args, "");
  if (err != 0) {
    OutputDebugStringA(("WinExec: cannot start " + *program + ": " + strerror(err)).c_str());
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == ENOEXEC || err == EACCES) return ERROR_BAD_FORMAT;
    return 0;
  }
  return 33;
}

}  // extern "C"
