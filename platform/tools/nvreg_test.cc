// End-to-end tests of the nvreg program, run as a real child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/profile.h"
#include "win32/registry.h"

namespace {

// NvregTest adds nothing to nvtest::MachineTest; each test below runs nvreg against the machine it
// sets up and checks the result with direct Win32 calls.
class NvregTest : public nvtest::MachineTest {};

// Returns the program's exit status; the failure cases below find nvreg's stderr messages in
// *output. A throwaway string is used when the caller does not want the text.
int Nvreg(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string ignored;
  return nvtest::RunProgram(nvtest::BinDir() + "/nvreg", args, output ? output : &ignored);
}

// Returns the raw stored bytes of a value up to 512 of them, or "<no key>" or "<no value>", which
// no expected byte string below equals, so a missing key or value fails the comparison.
std::string Bytes(HKEY root, const char* path, const char* name, DWORD* type) {
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char data[512];
  DWORD size = sizeof data;
  LONG r = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

// Each case writes a fresh value v0, v1, ... under one key and checks both the exact bytes and the
// type, including the terminating zero and the low-byte-first order of numbers.
TEST_F(NvregTest, NvregAddStoresTheBytesEachTypeMeans) {
  struct Case {
    std::vector<std::string> options;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {{"/d", "C:\\docs\\a.txt"}, REG_SZ, std::string("C:\\docs\\a.txt") + '\0'},
      {{"/d", "C:\\docs\\a.txt", "/noterm"}, REG_SZ, "C:\\docs\\a.txt"},
      {{"/t", "REG_EXPAND_SZ", "/d", "%X%"}, REG_EXPAND_SZ, std::string("%X%") + '\0'},
      {{"/t", "REG_MULTI_SZ", "/d", "a\\0bc"}, REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {{"/t", "REG_DWORD", "/d", "1"}, REG_DWORD, std::string("\x01\0\0\0", 4)},
      {{"/t", "reg_dword", "/d", "0xA0000000"}, REG_DWORD, std::string("\0\0\0\xA0", 4)},
      {{"/t", "REG_QWORD", "/d", "258"}, REG_QWORD, std::string("\x02\x01\0\0\0\0\0\0", 8)},
      {{"/t", "REG_BINARY", "/d", "000000A0"}, REG_BINARY, std::string("\0\0\0\xA0", 4)},
      {{"/t", "REG_NONE"}, REG_NONE, ""},
      {{}, REG_SZ, std::string(1, '\0')},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "v" + std::to_string(n++);
    std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Tool", "/v", name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string out;
    ASSERT_EQ(Nvreg(args, &out), 0) << out;
    // 99 is not one of the expected types, so the type check fails if the read never sets it.
    DWORD type = 99;
    EXPECT_EQ(Bytes(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tool", name.c_str(), &type), c.bytes) << name;
    EXPECT_EQ(type, c.type) << name;
  }
  // On this machine a write through HKEY_CLASSES_ROOT is expected to appear under
  // HKLM\SOFTWARE\Classes.
  ASSERT_EQ(Nvreg({"add", "HKEY_CLASSES_ROOT\\NVMgr", "/ve", "/d", "class"}), 0);
  DWORD type;
  EXPECT_EQ(Bytes(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\NVMgr", nullptr, &type), std::string("class") + '\0');
}

TEST_F(NvregTest, NvregQueryShowsValuesAndSubkeys) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Configuration", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // 19 text characters plus 241 zeros make the 260 bytes written below, so the listing must stop
  // at the first zero.
  std::string path = std::string("C:\\Windows\\System32") + std::string(241, '\0');
  RegSetValueExA(key, "LocalPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.data()), 260);
  DWORD one = 1;
  RegSetValueExA(key, "status", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(key);
  std::string out;
  // Without /s the parent shows no values of its own, and its subkey shows only as a full path
  // line.
  ASSERT_EQ(Nvreg({"query", "HKLM\\SOFTWARE\\TESSALY\\Nivoras"}, &out), 0);
  EXPECT_EQ(out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration\n");
  // Root and path match whatever the case, and the display keeps the path as it was typed.
  ASSERT_EQ(Nvreg({"query", "hklm\\software\\tessaly\\nivoras\\configuration"}, &out), 0);
  EXPECT_EQ(out,
            "HKEY_LOCAL_MACHINE\\software\\tessaly\\nivoras\\configuration\n"
            "    LocalPath    REG_SZ    C:\\Windows\\System32\n"
            "    status    REG_DWORD    0x1\n");
  // With /s each nested key starts a block after a blank line, and its values follow right after
  // its name.
  ASSERT_EQ(Nvreg({"query", "HKLM\\SOFTWARE", "/s"}, &out), 0);
  EXPECT_NE(out.find("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration\n    LocalPath"),
            std::string::npos)
      << out;
  // /b shows the DWORD 1 as its stored bytes, low byte first.
  ASSERT_EQ(Nvreg({"query", "HKLM\\SOFTWARE\\TESSALY\\Nivoras\\Configuration", "/v", "status", "/b"}, &out), 0);
  EXPECT_EQ(out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration\n    status    REG_DWORD    01000000\n");
}

TEST_F(NvregTest, NvregDeletesKeysTreesAndValues) {
  for (const char* path : {"HKLM\\SOFTWARE\\T\\A\\B", "HKLM\\SOFTWARE\\T\\C"}) {
    // Builds two branches, the first three levels deep, so deleting T later has to remove nested
    // subkeys.
    ASSERT_EQ(Nvreg({"add", path, "/v", "x", "/d", "1"}), 0);
  }
  ASSERT_EQ(Nvreg({"add", "HKLM\\SOFTWARE\\T\\C", "/v", "y"}), 0);
  ASSERT_EQ(Nvreg({"delete", "HKLM\\SOFTWARE\\T\\C", "/v", "x"}), 0);
  DWORD type;
  EXPECT_EQ(Bytes(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\C", "x", &type), "<no value>");
  EXPECT_EQ(Bytes(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\C", "y", &type), std::string(1, '\0'));
  ASSERT_EQ(Nvreg({"delete", "HKLM\\SOFTWARE\\T\\C", "/va"}), 0);
  EXPECT_EQ(Bytes(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\C", "y", &type), "<no value>");
  // /f changes nothing; without /v, /ve or /va the whole tree below T goes.
  ASSERT_EQ(Nvreg({"delete", "HKLM\\SOFTWARE\\T", "/f"}), 0);  // the whole tree
  HKEY key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // Only T goes; its parent SOFTWARE must still open.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(NvregTest, NvregReadsAndWritesWinIni) {
  ASSERT_EQ(Nvreg({"ini", "set", "Nivoras", "MODIFIED", "1"}), 0);
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 1u);
  // WritePrivateProfileStructA stores the bytes in hex followed by a checksum byte. 0x2A stored
  // low byte first is 2A000000, and the checksum of those bytes is 2A.
  uint32_t handle = 0x2A;
  ASSERT_TRUE(WritePrivateProfileStructA("NVEXP", "IPC", &handle, 4, nullptr));
  std::string out;
  // Section and key are looked up without regard to case.
  ASSERT_EQ(Nvreg({"ini", "get", "nvexp", "ipc"}, &out), 0);
  EXPECT_EQ(out, "2A0000002A\n");
  ASSERT_EQ(Nvreg({"ini", "list"}, &out), 0);
  EXPECT_EQ(out, "[Nivoras]\n[NVEXP]\n");
  ASSERT_EQ(Nvreg({"ini", "list", "Nivoras"}, &out), 0);
  EXPECT_EQ(out, "MODIFIED=1\n");
  // "/home/x" begins like an option but is kept as a word because it is not a known one, so it
  // arrives as the value.
  ASSERT_EQ(Nvreg({"ini", "set", "S", "dir", "/home/x", "/file", "other.ini"}), 0);
  char buffer[32];
  GetPrivateProfileStringA("S", "dir", "", buffer, sizeof buffer, "other.ini");
  EXPECT_STREQ(buffer, "/home/x");
  ASSERT_EQ(Nvreg({"ini", "delete", "Nivoras", "MODIFIED"}), 0);
  // The marker default makes a deleted key report "not set" with status 1, and not an empty value.
  EXPECT_EQ(Nvreg({"ini", "get", "Nivoras", "MODIFIED"}, &out), 1);
  EXPECT_NE(out.find("not set"), std::string::npos);
  ASSERT_EQ(Nvreg({"ini", "delete", "NVEXP"}), 0);
  EXPECT_EQ(GetProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer), 8u);  // "Nivoras\0"
}

// Each case checks the exit status and a piece of the message: 2 for command-line errors, 1 for
// failed registry or profile calls.
TEST_F(NvregTest, NvregRefusesBadCommandLinesAndReportsFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "Usage: nvreg"},
      {{"--version"}, 0, "nvreg (Nivoras) " NIVORAS_VERSION "\n"},
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"query"}, 2, "exactly one KEY"},
      {{"query", "HKXX\\SOFTWARE"}, 2, "HKLM, HKCU or HKCR"},
      {{"add", "HKLM\\S", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, 2, "not a REG_DWORD number"},
      {{"add", "HKLM\\S", "/v", "n", "/t", "REG_BINARY", "/d", "0"}, 2, "hex digits"},
      {{"add", "HKLM\\S", "/v", "n", "/t", "REG_FANCY"}, 2, "unknown type"},
      {{"add", "HKLM\\S", "/v"}, 2, "needs an argument"},
      {{"add", "HKLM\\S", "-x"}, 2, "unknown option"},
      {{"delete", "HKLM"}, 2, "root key"},
      {{"query", "HKLM\\NoSuchKey"}, 1, "cannot find"},
      {{"delete", "HKLM\\NoSuchKey"}, 1, "cannot find"},
      {{"ini", "set", "Bad", "k", "line\nbreak"}, 1, "parameter"},
      {{"ini", "get", "S", "k", "/file", "..\\up.ini"}, 2, "profile file"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Nvreg(c.args, &out), c.status) << out;
    // The messages checked here go to stderr, so this relies on out receiving stderr as well.
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  HKEY key;
  // The failing add cases all name HKLM\S; since data is encoded before the key is created, none
  // of them may leave that key behind.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "S", 0, KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
