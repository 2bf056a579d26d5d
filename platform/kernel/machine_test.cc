#include "win32/machine.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"
#include "win32/files.h"

namespace {

using nvtest::MachineTest;

TEST_F(MachineTest, DriveAndHostPathsTranslateBothWays) {
  struct Case {
    const char* drive;
    std::string host;
  } cases[] = {
      {"C:\\docs\\a.txt", machine_.c_host() + "/docs/a.txt"},
      {"c:/docs//a.txt", machine_.c_host() + "/docs/a.txt"},
      {"C:\\", machine_.c_host()},
      {"C:", machine_.c_host()},
      {"C:\\a\\..\\..\\b", machine_.c_host() + "/b"},
      {"E:\\x\\.\\y", machine_.e_host() + "/x/y"},
  };
  for (const auto& c : cases) {
    auto host = nvplat::DriveToHost(c.drive);
    ASSERT_TRUE(host) << c.drive;
    EXPECT_EQ(*host, c.host) << c.drive;
  }
  EXPECT_EQ(nvplat::HostToDrive(machine_.c_host() + "/docs/a.txt"), "C:\\docs\\a.txt");
  EXPECT_EQ(nvplat::HostToDrive(machine_.c_host()), "C:\\");
  EXPECT_EQ(nvplat::HostToDrive(machine_.e_host() + "/"), "E:\\");
  EXPECT_EQ(nvplat::HostToDrive(machine_.e_host() + "/x/../y"), "E:\\y");
}

TEST_F(MachineTest, PathsOutsideTheDrivesHaveNoTranslation) {
  EXPECT_FALSE(nvplat::DriveToHost("D:\\x"));           // unmapped letter
  EXPECT_FALSE(nvplat::DriveToHost("\\\\server\\share")); // UNC
  EXPECT_FALSE(nvplat::DriveToHost("\\\\.\\NVSYS"));     // device
  EXPECT_FALSE(nvplat::HostToDrive("/etc/passwd"));
  // A sibling whose name starts like a drive's directory is not inside it.
  EXPECT_FALSE(nvplat::HostToDrive(machine_.c_host() + "x/file"));
  EXPECT_FALSE(nvplat::HostToDrive(machine_.c_host() + "/back\\slash"));
  char buf[MAX_PATH];
  EXPECT_EQ(GetFullPathNameA("\\\\server\\share\\x", sizeof buf, buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(MachineTest, DriveTypesAndLogicalDrivesFollowTheMap) {
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("e:"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\docs"), DRIVE_NO_ROOT_DIR);
  // Rewriting the map is seen without a restart.
  ASSERT_TRUE(nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, machine_.c_host()},
                                     {'F', nvplat::DriveType::kCdrom, machine_.dir()}},
                                    "C:\\Windows\\System32"));
  EXPECT_EQ(GetDriveTypeA("F:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(MachineTest, SystemDirectoryAndBufferSizes) {
  char buf[64];
  UINT n = GetSystemDirectoryA(buf, sizeof buf);
  EXPECT_STREQ(buf, "C:\\Windows\\System32");
  EXPECT_EQ(n, strlen("C:\\Windows\\System32"));
  char small[4];
  EXPECT_EQ(GetSystemDirectoryA(small, sizeof small), n + 1);  // size needed
}

TEST_F(MachineTest, CurrentDirectoryIsADrivePath) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Windows"));
  char buf[MAX_PATH];
  GetCurrentDirectoryA(sizeof buf, buf);
  EXPECT_STREQ(buf, "C:\\Windows");
  char* file_part = nullptr;
  GetFullPathNameA("System32\\..\\a.txt", sizeof buf, buf, &file_part);
  EXPECT_STREQ(buf, "C:\\Windows\\a.txt");
  ASSERT_NE(file_part, nullptr);
  EXPECT_STREQ(file_part, "a.txt");
  GetFullPathNameA("\\top", sizeof buf, buf, nullptr);
  EXPECT_STREQ(buf, "C:\\top");
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing"));
  EXPECT_FALSE(SetCurrentDirectoryA("Q:\\"));
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(MachineTest, MalformedDriveMapLinesAreSkippedAndReported) {
  std::string text;
  int id = nvplat::AddDebugCapture([&](const std::string& line) { text += line; });
  nvtest::PrivateMachine::WriteFile(machine_.root() + "/drives",
                                    "C: fixed " + machine_.c_host() + "\nQ: flying /x\nR: fixed relative\n");
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  nvplat::RemoveDebugCapture(id);
  EXPECT_NE(text.find("line 2"), std::string::npos);
  EXPECT_NE(text.find("line 3"), std::string::npos);
}

TEST_F(MachineTest, ErrorTextsComeFromOneTable) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_SHARING_VIOLATION, 0, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n),
            "The process cannot access the file because it is being used by another process.\r\n");
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(nvplat::ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
}

// Trust in the machine root and what it names.

using nvtest::PrivateMachine;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An environment variable set or unset for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(MachineTest, TrustProblemNamesWhatAnotherUserCouldChange) {
  const std::string t = machine_.dir() + "/trust";
  const uid_t me = getuid();
  auto dir = [&](const std::string& name, mode_t mode) {
    std::string path = t + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
  dir("good", 0700);
  dir("readable", 0755);
  dir("group_w", 0770);
  dir("open", 0777);
  dir("open/item", 0700);
  dir("sticky", 01777);
  dir("sticky/item", 0700);
  PrivateMachine::WriteFile(t + "/good/other_w.exe", "program");
  chmod((t + "/good/other_w.exe").c_str(), 0757);
  PrivateMachine::WriteFile(t + "/good/mine.exe", "program");
  chmod((t + "/good/mine.exe").c_str(), 0755);
  // Group write counts only through a group someone else may belong to: as
  // root a group without entry, otherwise one of the user's other groups.
  gid_t shared_group = 4243;
  if (me != 0) {
    std::vector<gid_t> groups(getgroups(0, nullptr));
    groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
    shared_group = getgid();
    for (gid_t g : groups) {
      if (g != getgid()) shared_group = g;
    }
  }
  const bool can_share = me == 0 || shared_group != getgid();
  if (can_share) {
    EXPECT_EQ(chown((t + "/group_w").c_str(), -1, shared_group), 0);
    EXPECT_EQ(chown((t + "/good/other_w.exe").c_str(), -1, shared_group), 0);
  }
  dir("private_w", 0770);  // group write by the user's own group, as with umask 002
  if (me == 0) {
    EXPECT_EQ(chown((t + "/private_w").c_str(), -1, 0), 0);
  }
  ASSERT_EQ(symlink((t + "/good").c_str(), (t + "/link_to_good").c_str()), 0);
  ASSERT_EQ(symlink((t + "/group_w").c_str(), (t + "/sticky/link_to_bad").c_str()), 0);
  struct Case {
    std::string path;
    std::string problem;  // "" when the item may be trusted
  } cases[] = {
      {t + "/good", ""},
      {t + "/readable", ""},
      {t + "/good/mine.exe", ""},
      {t + "/good/missing/deeper", ""},
      {t + "/sticky/item", ""},  // others may write /tmp, not swap our item
      {t + "/link_to_good", ""},
      {t + "/private_w", ""},
      {t + "/group_w", "it is writable by group or others"},
      {t + "/sticky/link_to_bad", t + "/group_w is writable by group or others"},
      {t + "/good/other_w.exe", "it is writable by group or others"},
      {t + "/open/item", "its folder " + t + "/open is writable by group or others"},
      {t + "/open/missing", "its folder " + t + "/open is writable by group or others"},
  };
  for (const auto& c : cases) {
    // Without a group of another kind, or (not as root) without knowing
    // whether the user's own group is private, those cases cannot be asked.
    if (!can_share && c.path == t + "/group_w") continue;
    if (me != 0 && c.path == t + "/private_w") continue;
    std::string problem = nvplat::TrustProblem(c.path, me);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.path;
    } else {
      EXPECT_TRUE(Contains(problem, c.problem)) << c.path << ": " << problem;
    }
  }
  // Owned by someone else: as root a real chown; otherwise the same check
  // asked for another uid than the owner's.
  std::string foreign = dir("foreign", 0700);
  uid_t asker = me;
  if (me == 0) {
    ASSERT_EQ(chown(foreign.c_str(), 4242, -1), 0);
  } else {
    asker = me + 4242;
  }
  EXPECT_TRUE(Contains(nvplat::TrustProblem(foreign, asker), "belongs to another user"))
      << nvplat::TrustProblem(foreign, asker);
}

TEST_F(MachineTest, WithoutHomeTheDefaultRootComesFromThePasswordDatabase) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string home = entry->pw_dir;
  ScopedEnv no_home("HOME", nullptr);
  ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(nvplat::HomeFolder(), home);
  EXPECT_EQ(nvplat::DefaultMachineRoot(), (home == "/" ? "" : home) + "/.local/share/nivoras");
  ScopedEnv relative_home("HOME", "relative/dir");  // not a home folder either
  EXPECT_EQ(nvplat::HomeFolder(), home);
  ScopedEnv xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(nvplat::DefaultMachineRoot(), "/data/nivoras");
}

// Uses the machine root named by NIVORAS_ROOT; prints "used" if it was.
NVTEST_CHILD_MAIN(use_root) {
  dup2(1, 2);  // the refusal, on stderr, reaches the test through stdout
  std::string root = nvplat::MachineRoot();
  printf("used %s\n", root.c_str());
  return 0;
}

// Makes path writable by someone else: as root through a group without
// entry (the user's own private group would not count), otherwise by others.
void LetOthersWrite(const std::string& path, mode_t mode) {
  if (getuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), -1, 4243), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode | 0020), 0) << path;
  } else {
    ASSERT_EQ(chmod(path.c_str(), mode | 0002), 0) << path;
  }
}

TEST_F(MachineTest, AnUnsafeMachineRootEndsTheProcessWithAMessage) {
  const std::string t = machine_.dir() + "/roots";
  ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
  mkdir((t + "/open").c_str(), 0700);
  chmod((t + "/open").c_str(), 0777);
  mkdir((t + "/shared").c_str(), 0700);
  LetOthersWrite(t + "/shared", 0700);
  struct Case {
    std::string root;
    std::string message;  // "" when the root is used
  } cases[] = {
      {t + "/shared", "refusing the machine root " + t + "/shared: it is writable by group or others"},
      {t + "/open/nivoras", "its folder " + t + "/open is writable by group or others"},
      {t + "/mine/nivoras", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv root("NIVORAS_ROOT", c.root.c_str());
    nvtest::Child child("use_root");
    int code = child.Wait();
    std::string output = child.RemainingOutput();
    if (c.message.empty()) {
      EXPECT_EQ(code, 0) << output;
      EXPECT_TRUE(Contains(output, "used " + c.root)) << output;
    } else {
      EXPECT_EQ(code, nvplat::kUntrustedMachineExit) << c.root << ": " << output;
      EXPECT_TRUE(Contains(output, c.message)) << output;
      EXPECT_FALSE(Contains(output, "used")) << output;
    }
  }
  // Nothing was written into the refused roots.
  struct stat st;
  EXPECT_NE(stat((t + "/shared/drives").c_str(), &st), 0);
}

TEST_F(MachineTest, AnUnsafeDriveMapOrSystemFolderIsNotUsed) {
  const std::string map = machine_.root() + "/drives";
  const std::string system = machine_.Host("C:\\Windows\\System32");
  char buf[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(buf, sizeof buf), 0u);

  testing::internal::CaptureStderr();
  LetOthersWrite(system, 0700);
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), 0u);
  EXPECT_EQ(GetSystemDirectoryA(buf, sizeof buf), 0u);  // said once
  ASSERT_EQ(chmod(system.c_str(), 0700), 0);
  EXPECT_GT(GetSystemDirectoryA(buf, sizeof buf), 0u);

  LetOthersWrite(map, 0600);
  EXPECT_EQ(GetLogicalDrives(), 0u);
  EXPECT_FALSE(nvplat::DriveToHost("C:\\x"));
  EXPECT_EQ(GetFileAttributesA("C:\\Windows"), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(chmod(map.c_str(), 0600), 0);
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));  // mended: read again
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(said, "refusing the system folder " + system +
                                 ": it is writable by group or others"))
      << said;
  EXPECT_EQ(said.find("system folder"), said.rfind("system folder")) << said;
  EXPECT_TRUE(Contains(said, "refusing the drive map " + map + ": it is writable by group or others"))
      << said;
}

}  // namespace

namespace {

TEST_F(MachineTest, EveryErrorNumberOfTheTableIsFoundAndGapsAreNot) {
  char buf[512];
  struct Case {
    DWORD number;
    const char* text;  // null: no text
  } cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully."},  // the first row
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
      {WAIT_TIMEOUT, "The wait operation timed out."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},  // last
      {ERROR_MR_MID_NOT_FOUND, nullptr},  // a number without a text
      {7, nullptr},                       // between two numbers
      {0xFFFFFFFFu, nullptr},             // past the end
  };
  for (const Case& c : cases) {
    SetLastError(0);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.number, 0, buf, sizeof buf,
                             nullptr);
    if (c.text == nullptr) {
      EXPECT_EQ(n, 0u) << c.number;
      EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << c.number;
      EXPECT_EQ(nvplat::ErrorText(c.number), nullptr) << c.number;
    } else {
      EXPECT_EQ(std::string(buf, n), std::string(c.text) + "\r\n") << c.number;
    }
  }
}

// The machine generation moves with the machine root, however it changes.
TEST_F(MachineTest, MachineGenerationFollowsTheRootThroughTheEnvironment) {
  std::string root = getenv("NIVORAS_ROOT");
  uint64_t g = nvplat::MachineGeneration();
  EXPECT_EQ(nvplat::MachineGeneration(), g);
  setenv("NIVORAS_ROOT", root.c_str(), 1);  // the same value: the same root
  EXPECT_EQ(nvplat::MachineGeneration(), g);
  setenv("NVTEST_UNRELATED", "1", 1);  // may move the array: still the same root
  EXPECT_EQ(nvplat::MachineGeneration(), g);
  unsetenv("NVTEST_UNRELATED");
  EXPECT_EQ(nvplat::MachineGeneration(), g);

  std::string other = machine_.dir() + "/other";
  setenv("NIVORAS_ROOT", other.c_str(), 1);
  uint64_t g2 = nvplat::MachineGeneration();
  EXPECT_NE(g2, g);
  unsetenv("NIVORAS_ROOT");
  uint64_t g3 = nvplat::MachineGeneration();
  EXPECT_NE(g3, g2);
  EXPECT_EQ(nvplat::MachineGeneration(), g3);
  // Unset, then another variable removed and the root set again: the entry
  // lands where the removed one's last neighbour was.
  setenv("NVTEST_UNRELATED", "1", 1);
  setenv("NVTEST_LAST", "1", 1);
  EXPECT_EQ(nvplat::MachineGeneration(), g3);
  unsetenv("NVTEST_UNRELATED");
  static char entry[4096];
  snprintf(entry, sizeof entry, "NIVORAS_ROOT=%s", root.c_str());
  putenv(entry);
  uint64_t g4 = nvplat::MachineGeneration();
  EXPECT_NE(g4, g3);
  unsetenv("NVTEST_LAST");
  // A putenv'd entry edited in place is a new value.
  entry[strlen(entry) - 1] ^= 1;
  uint64_t g5 = nvplat::MachineGeneration();
  EXPECT_NE(g5, g4);
  entry[strlen(entry) - 1] ^= 1;
  EXPECT_NE(nvplat::MachineGeneration(), g5);
  setenv("NIVORAS_ROOT", root.c_str(), 1);  // back to a copy of our own
  uint64_t g6 = nvplat::MachineGeneration();
  nvplat::ResetMachineCache();
  EXPECT_NE(nvplat::MachineGeneration(), g6);
}

}  // namespace
