// A private machine for a test: a fresh temporary directory holding the
// machine root and the host directories of its drives.
//
//   <tmp>/root      NIVORAS_ROOT (registry, win.ini, locks, ...)
//   <tmp>/c         drive C: (fixed); the system directory is C:\Windows\System32
//   <tmp>/e         drive E: (removable)
//
// The environment variable NIVORAS_ROOT points at it for the life of the
// object, and child processes started by the test inherit it. Everything is
// removed afterwards unless NIVORAS_KEEP_TEST_MACHINE is set.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nvtest {

class PrivateMachine {
 public:
  PrivateMachine();
  ~PrivateMachine();
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

  const std::string& dir() const { return dir_; }    // the temporary directory
  const std::string& root() const { return root_; }  // NIVORAS_ROOT
  std::string c_host() const { return dir_ + "/c"; }
  std::string e_host() const { return dir_ + "/e"; }
  // Host path of a drive path on C: or E: ("C:\a\b" -> <tmp>/c/a/b).
  std::string Host(const std::string& drive_path) const;
  // Writes a file (creating its folders) at a host path.
  static void WriteFile(const std::string& host_path, const std::string& content);
  static std::string ReadFile(const std::string& host_path);
  static bool Exists(const std::string& host_path);

 private:
  std::string dir_;
  std::string root_;
  std::string old_root_;
  bool had_old_root_ = false;
};

// gtest fixture that gives every test its own machine.
class MachineTest : public ::testing::Test {
 protected:
  PrivateMachine machine_;
};

}  // namespace nvtest
