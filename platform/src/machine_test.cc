/*
 * Tests drive and host path translation, the drive map, and the Win32 entry points built on them,
 * using a fixture whose expectations show C: as fixed and E: as removable, with
 * C:\Windows\System32 as the system directory. Some tests rewrite the map through the public
 * writer or directly on disk and check that lookups see it at once. The current-directory test
 * changes the process cwd and restores it with chdir.
 */
#include "win32/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "support/machine_fixture.h"
#include "win32/debug.h"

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
  // Bits 2 and 4 stand for C and E.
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
  // The return value counts the terminator, one more than the length a successful call returned.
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
  // A leading backslash resolves against the root of the current drive, not the current directory.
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
  // A message id with no table row makes the call return 0.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xDEAD, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(nvplat::ErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
}

}  // namespace
