// The free functions exported beside QORNVDB: BrowseDirectories (a
// headless folder picker) and Explore (opening a file or folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "notesdb/qornvdb.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/machine.h"

namespace {

// The environment variable that answers the picker when nobody can be
// asked (no terminal): a drive path such as "C:\backups".
constexpr char kPickFolderVariable[] = "NIVORAS_PICK_FOLDER";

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

void Trace(const std::string& text) { OutputDebugStringA(text.c_str()); }

}  // namespace

void BrowseDirectories(char* output, const char* title) {
  if (output == nullptr) return;
  output[0] = '\0';
  std::string answer;
  if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
    std::cerr << (title ? title : "Choose a folder") << "\nFolder (empty to cancel): "
              << std::flush;
    if (!std::getline(std::cin, answer)) answer.clear();
  } else if (const char* setting = getenv(kPickFolderVariable)) {
    answer = setting;
  }
  if (answer.empty()) return;
  std::optional<std::string> folder = nvplat::NormalizeDrivePath(answer);
  if (!folder) return;
  DWORD attributes = GetFileAttributesA(folder->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  snprintf(output, QORNVDB::kTextSize, "%s", folder->c_str());
}

void Explore(const char* file, const char* verb) {
  if (file == nullptr) return;
  if (verb != nullptr && verb[0] != '\0' && strcasecmp(verb, "open") != 0 &&
      strcasecmp(verb, "explore") != 0) {
    Trace(std::string("Explore: verb not supported: ") + verb);
    return;
  }
  std::optional<std::string> host = nvplat::DriveToHost(file);
  if (!host) {
    Trace(std::string("Explore: not on a drive: ") + file);
    return;
  }
  std::optional<std::string> opener = FindOnPath("xdg-open");
  if (!opener) {
    Trace("Explore: xdg-open is not installed; cannot open " + *host);
    return;
  }
  // Started twice removed, so the opener never becomes a zombie of this
  // process and the caller does not wait for it.
  pid_t child = fork();
  if (child < 0) {
    Trace("Explore: cannot start xdg-open");
    return;
  }
  if (child == 0) {
    if (fork() == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
      }
      char* const argv[] = {const_cast<char*>(opener->c_str()), const_cast<char*>(host->c_str()),
                            nullptr};
      execv(opener->c_str(), argv);
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}
