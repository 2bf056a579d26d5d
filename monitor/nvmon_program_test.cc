// nvmon as a person meets it, run as the real program on a private machine:
// what it says before the installer ran and on a machine root it cannot
// write, a second monitor, and --status of a running and a stopped monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "monitor/exit_codes.h"
#include "notesdb/qornvdb.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using nvtest::PrivateMachine;

std::string Nvmon() { return nvtest::BinDir() + "/nvmon"; }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NvmonProgramTest : public nvtest::MachineTest {
 protected:
  // What the installer does for the monitor: the driver in the system
  // directory.
  void InstallDriver() {
    const std::string dir = machine_.Host("C:\\Windows\\System32");
    PrivateMachine::WriteFile(dir + "/.keep", "");
    ASSERT_EQ(symlink((nvtest::BinDir() + "/nvsys").c_str(), (dir + "/NVSYS.SYS").c_str()), 0);
  }
  std::string Status(int* code) {
    std::string out;
    *code = nvtest::RunProgram(Nvmon(), {"--status"}, &out);
    return out;
  }
};

TEST_F(NvmonProgramTest, BeforeTheInstallerRanItSaysWhatIsMissingAndWaitFails) {
  std::string out;
  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {}, &out), nvmon::kExitNotInstalled);
  EXPECT_TRUE(Has(out, "not installed") && Has(out, "NVSYS.SYS") && Has(out, "scripts/start")) << out;
  // --wait does not wait for a monitor that cannot come up.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {"--wait"}, &out), nvmon::kExitNotInstalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Has(out, "scripts/start")) << out;
  int code;
  out = Status(&code);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(Has(out, "not running") && Has(out, "scripts/start")) << out;
}

TEST_F(NvmonProgramTest, AMachineRootItCannotWriteIsSaidWithItsOwnExitCode) {
  InstallDriver();
  std::string out;
  int code;
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(machine_.root().c_str(), 0500), 0);
    code = nvtest::RunProgram(Nvmon(), {}, &out);
    chmod(machine_.root().c_str(), 0700);
  } else {
    // Permissions do not stop root: a read-only mount of the root does.
    code = nvtest::RunProgram(
        "/bin/sh",
        {"-c", "unshare -m sh -c 'mount --bind -o ro \"$0\" \"$0\" || exit 99; exec \"$1\"' \"$0\" \"$1\"",
         machine_.root(), Nvmon()},
        &out);
    if (code == 99 || Has(out, "unshare:")) GTEST_SKIP() << "cannot make a read-only mount here: " << out;
  }
  EXPECT_EQ(code, nvmon::kExitRootUnwritable) << out;
  EXPECT_TRUE(Has(out, "cannot write the machine root " + machine_.root())) << out;
}

TEST_F(NvmonProgramTest, StatusShowsWhatTheMonitorDidAndASecondOneSaysItRuns) {
  InstallDriver();
  PrivateMachine::WriteFile(machine_.c_host() + "/a.txt", "a");
  {
    QORNVDB db("Test", nullptr);
    db.StartDB("nv");
    ASSERT_EQ(db.EditNote("C:\\a.txt", "note of a"), 1);
    db.TerminateDB(0);
  }
  nvtest::Child monitor = nvtest::Child::Program(Nvmon(), {}, true);
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(Nvmon(), {"--wait"}, &out), 0) << out;

  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {}, &out), nvmon::kExitAlreadyRuns);
  EXPECT_TRUE(Has(out, "already runs")) << out;

  ASSERT_EQ(rename((machine_.c_host() + "/a.txt").c_str(), (machine_.c_host() + "/b.txt").c_str()), 0);
  int code = -1;
  EXPECT_TRUE(nvtest::WaitUntil([&] { return Has(Status(&code), "notes moved: 1"); })) << Status(&code);
  out = Status(&code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Has(out, "monitor: running") && Has(out, "drives watched: C:") &&
              Has(out, "last error: none"))
      << out;
  EXPECT_FALSE(Has(out, "events handled: 0\n")) << out;

  ASSERT_EQ(nvtest::RunProgram(Nvmon(), {"--stop"}, &out), 0) << out;
  EXPECT_EQ(monitor.Wait(), nvmon::kExitStopped);
  out = Status(&code);
  EXPECT_EQ(code, 1);
  // What it did stays readable once it stopped.
  EXPECT_TRUE(Has(out, "not running") && Has(out, "notes moved: 1")) << out;
}

TEST_F(NvmonProgramTest, VersionAndHelp) {
  std::string out;
  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {"--version"}, &out), 0);
  EXPECT_EQ(out, std::string("nvmon (Nivoras) ") + NIVORAS_VERSION + "\n");
  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {"--help"}, &out), 0);
  EXPECT_TRUE(Has(out, "--status")) << out;
  EXPECT_EQ(nvtest::RunProgram(Nvmon(), {"--frobnicate"}, &out), nvmon::kExitUsage);
}

}  // namespace
