#include "paths.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "win32/machine.h"

namespace nvexp {

bool IsDriveForm(const std::string& arg) {
  return arg.size() >= 2 && arg[1] == ':' &&
         ((arg[0] >= 'A' && arg[0] <= 'Z') || (arg[0] >= 'a' && arg[0] <= 'z'));
}

namespace {

std::string Resolved(const std::string& host_path) {
  char resolved[PATH_MAX];
  return realpath(host_path.c_str(), resolved) != nullptr ? resolved : "";
}

// A host path reached through another spelling of a drive's folder: the
// working directory is always the resolved path, while a drive may be mapped
// through a link ($HOME=/home/ann, a link to /data/ann). The folder that holds
// the item is compared with each drive's folder, both resolved; the item's
// own name is kept as written, so a link item stays the link.
std::optional<std::string> ThroughResolvedDrive(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string folder = Resolved(slash == 0 ? "/" : host.substr(0, slash));
  if (folder.empty()) return std::nullopt;
  std::string name = host.substr(slash + 1);
  for (const nvplat::Drive& drive : nvplat::Drives()) {
    std::string root = Resolved(drive.host_dir);
    if (root.empty() || root == drive.host_dir) continue;  // the plain mapping already failed
    std::string rest;
    if (folder == root) {
      rest = "";
    } else if (folder.compare(0, root.size() + 1, root + "/") == 0) {
      rest = folder.substr(root.size());
    } else {
      continue;
    }
    std::string mapped = drive.host_dir + rest;
    if (!name.empty() && name != ".") mapped += "/" + name;
    if (auto path = nvplat::HostToDrive(mapped)) return path;
  }
  return std::nullopt;
}

}  // namespace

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
    if (!path) path = ThroughResolvedDrive(host);
  }
  return path;
}

std::optional<std::string> DrivePathArg(const std::string& arg) {
  auto path = DrivePathOf(arg);
  if (!path && !IsDriveForm(arg) && arg.find('\\') != std::string::npos) {
    fprintf(stderr,
            "nvexp: '%s' has a backslash in its name, which a drive path cannot hold; such\n"
            "items cannot have notes (rename it to give it one)\n",
            arg.c_str());
  } else if (!path) {
    fprintf(stderr,
            "nvexp: '%s' is not on a drive of this machine; only items inside a mapped drive\n"
            "can have notes (the drives are listed in %s; without it C: is your home)\n",
            arg.c_str(), nvplat::MachinePath("drives").c_str());
  }
  return path;
}

std::string BaseName(const std::string& drive_path) {
  size_t slash = drive_path.find_last_of('\\');
  return slash == std::string::npos ? drive_path : drive_path.substr(slash + 1);
}

}  // namespace nvexp
