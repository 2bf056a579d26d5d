/*
 * Builds a per-test machine in a fresh mkdtemp directory, points NIVORAS_ROOT at its root and
 * writes the drive map for C: and E:, then on destruction restores the earlier variable and
 * deletes the tree. The machine cache is reset after every change of the variable so that nvplat
 * reads the current root.
 */
#include "support/machine_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nvplat/modes.h"
#include "win32/machine.h"

namespace nvtest {

PrivateMachine::PrivateMachine() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the XXXXXX in place, so pattern then holds
  // the directory's name.
  std::string pattern = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/nvtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  root_ = dir_ + "/root";
  for (const std::string& dir : {root_, c_host(), e_host(), c_host() + "/Windows",
                                 c_host() + "/Windows/System32"}) {
    // Results are not checked; each parent comes before its children in the list because mkdir
    // creates one level only.
    mkdir(dir.c_str(), nvplat::kOwnerDirMode);
  }
  // had_old_root_ separates an unset variable from an empty one, so the destructor can unset it or
  // restore the old value.
  const char* old = getenv("NIVORAS_ROOT");
  if (old != nullptr) {
    had_old_root_ = true;
    old_root_ = old;
  }
  setenv("NIVORAS_ROOT", root_.c_str(), 1);
  nvplat::ResetMachineCache();
  nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, c_host()},
                         {'E', nvplat::DriveType::kRemovable, e_host()}},
                        "C:\\Windows\\System32");
}

PrivateMachine::~PrivateMachine() {
  if (had_old_root_) {
    setenv("NIVORAS_ROOT", old_root_.c_str(), 1);
  } else {
    unsetenv("NIVORAS_ROOT");
  }
  nvplat::ResetMachineCache();
  if (getenv("NIVORAS_KEEP_TEST_MACHINE") == nullptr) {
    std::error_code ignored;
    // Errors are dropped so the destructor never throws.
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string PrivateMachine::Host(const std::string& drive_path) const {
  auto host = nvplat::DriveToHost(drive_path);
  if (!host) throw std::runtime_error("not a drive path: " + drive_path);
  return *host;
}

void PrivateMachine::WriteFile(const std::string& host_path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(host_path).parent_path());
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string PrivateMachine::ReadFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool PrivateMachine::Exists(const std::string& host_path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(host_path.c_str(), &st) == 0;
}

}  // namespace nvtest
