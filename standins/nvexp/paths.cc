#include "paths.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "win32/machine.h"

namespace nvexp {

bool IsDriveForm(const std::string& arg) {
  return arg.size() >= 2 && arg[1] == ':' &&
         ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z'));
}

std::optional<std::string> DrivePathOf(const std::string& arg) {
  std::optional<std::string> path;
  if (IsDriveForm(arg)) {
    path = nvplat::NormalizeDrivePath(arg);
    if (path && !nvplat::DriveToHost(*path)) path.reset();
  } else if (!arg.empty()) {
    std::string host = arg;
    if (host[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) != nullptr) host = std::string(cwd) + "/" + host;
    }
    path = nvplat::HostToDrive(host);
  }
  return path;
}

std::optional<std::string> DrivePathArg(const std::string& arg) {
  auto path = DrivePathOf(arg);
  if (!path) fprintf(stderr, "nvexp: '%s' is not on a drive of this machine\n", arg.c_str());
  return path;
}

std::string BaseName(const std::string& drive_path) {
  size_t slash = drive_path.find_last_of('\\');
  return slash == std::string::npos ? drive_path : drive_path.substr(slash + 1);
}

}  // namespace nvexp
