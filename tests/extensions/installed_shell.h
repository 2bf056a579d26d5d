// The set-up the end-to-end tests of the shell extensions share: a private
// machine set up by the installer from the build (the extensions installed
// and registered), notes stored with the notes explorer, and nvshell run as
// a child process whose output says when its window is shown.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/user.h"

namespace nvtest {

class InstalledShellTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunProgram(BinDir() + "/nvinstall", {"--from", BinDir(), "--no-autostart"}, &install_output_), 0)
        << install_output_;
  }
  // A shell a test left running is ended.
  void TearDown() override {
    if (shell_) {
      shell_->Kill(SIGKILL);
      shell_->Wait();
    }
  }

  // Stores `note` for the item at the drive path `path` with the notes
  // explorer, making the item first when it does not exist.
  void SetNote(const std::string& path, const std::string& note) {
    if (!PrivateMachine::Exists(machine_.Host(path))) PrivateMachine::WriteFile(machine_.Host(path), "content");
    std::string out;
    ASSERT_EQ(RunProgram(BinDir() + "/nvexp", {"set", path, "-"}, &out, true, note), 0) << out;
  }

  // Starts nvshell with `args` (its diagnostics read with its output when
  // `diagnostics`) and waits for the line that names its window.
  HWND StartShell(const std::vector<std::string>& args, bool diagnostics = false) {
    shell_.emplace(Child::Program(BinDir() + "/nvshell", args, diagnostics));
    std::string line;
    while (shell_->ReadLine(&line)) {
      if (line.rfind("nvshell: window 0x", 0) == 0) {
        return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(line.c_str() + 16, nullptr, 16)));
      }
    }
    ADD_FAILURE() << "nvshell did not say its window was shown";
    return nullptr;
  }

  std::string install_output_;  // what the installer printed
  std::optional<Child> shell_;
};

}  // namespace nvtest
