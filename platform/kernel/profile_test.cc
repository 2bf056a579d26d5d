/*
 * Exercises the INI-style profile functions on a private machine, checking both what the calls
 * return and the exact bytes they leave in win.ini or a named file under the machine root. Small
 * helpers read a string with a default, split the zero-separated lists the enumeration forms
 * return, and wait until win.ini's timestamps are old enough for a cached parse to be trusted.
 * Child processes started by name write entries, so the tests can see changes made by another
 * process and by several writers at once.
 */
#include "win32/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using nvtest::Child;
// Each test runs on a fresh private machine from the fixture; the tests use machine_ for its root
// and C: host paths.
class ProfileTest : public nvtest::MachineTest {};
using nvtest::PrivateMachine;

// A null name always maps to win.ini, as ProfileFileNamesMapIntoTheMachine asserts, so the result
// is dereferenced without a check.
std::string WinIni() { return *nvplat::ProfileFilePath(nullptr); }

// Builds the string from the returned count, which excludes the terminator, so a missing key gives
// "dflt" and an empty value gives "".
std::string Get(const char* section, const char* key, const char* def = "dflt", const char* file = nullptr) {
  char buffer[256];
  DWORD n = GetPrivateProfileStringA(section, key, def, buffer, sizeof buffer, file);
  return std::string(buffer, n);
}

// Splits a zero-separated list as the enumeration forms answer it.
std::vector<std::string> List(const char* buffer, DWORD n) {
  std::vector<std::string> out;
  // Each name ends at its own zero, and the step skips that zero; for "IPC\0ipc\0" with n = 8 the
  // loop yields "IPC" and then "ipc".
  for (DWORD i = 0; i < n;) {
    out.emplace_back(buffer + i);
    i += static_cast<DWORD>(out.back().size()) + 1;
  }
  return out;
}

// Prints "ready" and flushes so the parent can hold every writer at the start, then writes tag-0
// through tag-(count-1) with values 0, 3, 6 and so on. It flips MODIFIED on each pass, and with an
// even count the last pass is odd and writes "1". Exit codes 1 and 2 tell which of the two writes
// failed.
NVTEST_CHILD_MAIN(write_keys) {
  const std::string tag = args.at(0);
  int count = std::stoi(args.at(1));
  printf("ready\n");
  fflush(stdout);
  for (int n = 0; n < count; ++n) {
    std::string key = tag + "-" + std::to_string(n);
    if (!WriteProfileStringA("Race", key.c_str(), std::to_string(n * 3).c_str())) return 1;
    if (!WriteProfileStringA("Nivoras", "MODIFIED", n % 2 ? "1" : "0")) return 2;
  }
  return 0;
}

// Child: writes one entry of win.ini. argv: section key value
NVTEST_CHILD_MAIN(write_entry) {
  return WriteProfileStringA(args.at(0).c_str(), args.at(1).c_str(), args.at(2).c_str()) ? 0 : 1;
}

// Waits until win.ini was last written long enough ago for this process to
// trust a parse of it by its stamp (a tenth of a second; three seconds where
// the file system keeps whole seconds).
bool WinIniSettled() {
  return nvtest::WaitUntil([] {
    struct stat st;
    if (stat(WinIni().c_str(), &st) != 0) return false;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    // The later of mtime and ctime must be 0.11 s old, or 3.1 s when both lack nanoseconds; with a
    // stamp at 10.0 s and the clock at 10.2 s, this passes only for fine-grained stamps.
    return ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > (coarse ? 3100000000 : 110000000);
  });
}

ino_t WinIniInode() {
  struct stat st;
  // Returns 0 for a missing file, so a changed inode shows the file was replaced rather than left
  // alone.
  return stat(WinIni().c_str(), &st) == 0 ? st.st_ino : 0;
}

// Once win.ini is settled, a read and an unchanged write cost one stat each and leave the file in
// place; writes from other processes and an in-place edit must still be seen.
TEST_F(ProfileTest, RepeatedReadsAndUnchangedWritesCostOneStatAndMissNoChange) {
  ASSERT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "1"));
  ASSERT_TRUE(WinIniSettled());
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 1u);
  const ino_t inode = WinIniInode();
  uint64_t before = nvplat::ProfileSystemCalls();
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 1u);
  EXPECT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "1"));
  EXPECT_EQ(nvplat::ProfileSystemCalls() - before, 2u);  // one stat each
  EXPECT_EQ(WinIniInode(), inode);                       // not rewritten

  // Another process changes the value: the next read and write see it.
  Child other("write_entry", {"Nivoras", "MODIFIED", "0"});
  ASSERT_EQ(other.Wait(), 0);
  // This read comes before settling, so the file's stamp is too fresh to trust and it is parsed
  // again.
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 0u);
  ASSERT_TRUE(WinIniSettled());
  EXPECT_EQ(Get("Nivoras", "MODIFIED"), "0");  // read again, trusted from here
  Child again("write_entry", {"Nivoras", "MODIFIED", "1"});
  ASSERT_EQ(again.Wait(), 0);
  // The cached parse says 0 while the file now says 1, so treating this write as unchanged would
  // leave 1 behind.
  ASSERT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "0"));  // not skipped
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "[Nivoras]\nMODIFIED=0\n");

  // A hand edit in place, same inode and size, is seen as well.
  ASSERT_TRUE(WinIniSettled());
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 0u);
  {
    // Opening with "r+" overwrites in place with text of the same length, so the inode and size
    // match and only the content and times differ.
    FILE* f = fopen(WinIni().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("[Nivoras]\nMODIFIED=5\n", f);
    fclose(f);
  }
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 5u);
  // The value already on disk is 5, so the file must stay byte for byte the same.
  EXPECT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "5"));
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "[Nivoras]\nMODIFIED=5\n");
  EXPECT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "1"));
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 1u);
}

// Names match without regard to case and with spaces trimmed, and matching quotes are stripped.
// Only the first of duplicate sections or keys counts, and lines before any section are ignored.
// Numbers take leading decimal digits, so "2A0000002A" gives 2, and -2 wraps to 0xFFFFFFFE.
TEST_F(ProfileTest, ReadingFollowsTheIniRules) {
  PrivateMachine::WriteFile(WinIni(),
                            "orphan=not in a section\r\n"
                            "; a comment\r\n"
                            "[Nivoras]\r\n"
                            "  MODIFIED =  1  \r\n"
                            "Quoted=\"  spaced  \"\r\n"
                            "Single='x'\r\n"
                            "Number=42abc\r\n"
                            "Negative=-2\r\n"
                            "Empty=\r\n"
                            "[ nivoras ]\r\n"
                            "MODIFIED=second section is never read\r\n"
                            "[NVEXP]\r\n"
                            "IPC=2A0000002A\r\n"
                            "ipc=duplicate key is never read\r\n");
  // An empty value gives 0, not the default 7, because the key exists.
  struct Case {
    const char* section;
    const char* key;
    std::string text;
    UINT number;
  } cases[] = {
      {"Nivoras", "MODIFIED", "1", 1},
      {"NIVORAS", "modified", "1", 1},
      {"Nivoras", "Quoted", "  spaced  ", 0},
      {"Nivoras", "Single", "x", 0},
      {"Nivoras", "Number", "42abc", 42},
      {"Nivoras", "Negative", "-2", 0xFFFFFFFEu},
      {"Nivoras", "Empty", "", 0},
      {"Nivoras", "orphan", "dflt", 7},
      {"NVEXP", "IPC", "2A0000002A", 2},
      {"Missing", "IPC", "dflt", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.text) << c.section << "/" << c.key;
    EXPECT_EQ(GetProfileIntA(c.section, c.key, 7), c.number) << c.section << "/" << c.key;
  }
  char buffer[64];
  // Trailing spaces are trimmed from the default, so 11 characters become 8, and the last error
  // still reports the missing key.
  EXPECT_EQ(GetProfileStringA("Missing", "k", "trailing   ", buffer, sizeof buffer), 8u);
  EXPECT_STREQ(buffer, "trailing");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Cut to the buffer.
  EXPECT_EQ(GetProfileStringA("NVEXP", "IPC", "", buffer, 5), 4u);
  EXPECT_STREQ(buffer, "2A00");
  // Lists of sections and keys, and a list cut short.
  DWORD n = GetProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer);
  EXPECT_EQ(List(buffer, n), (std::vector<std::string>{"Nivoras", "nivoras", "NVEXP"}));
  EXPECT_EQ(buffer[n], '\0');
  n = GetProfileStringA("nvexp", nullptr, "", buffer, sizeof buffer);
  EXPECT_EQ(List(buffer, n), (std::vector<std::string>{"IPC", "ipc"}));
  // With 6 bytes the list is cut to "Nivo" and two zeros, and the count returned is 4, the size
  // minus two.
  n = GetProfileStringA(nullptr, nullptr, "", buffer, 6);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buffer, 6), std::string("Nivo\0\0", 6));
}

// A changed key keeps its spelling but loses its spacing. A new key goes after the section's last
// entry and before the blank line, and a new section goes at the end. Deleting a key drops its
// line, while deleting a section drops its header and its entries.
TEST_F(ProfileTest, WritingEditsInPlaceAndKeepsTheRest) {
  PrivateMachine::WriteFile(WinIni(),
                            "; keep me\n"
                            "[Nivoras]\n"
                            "Modified = 0\n"
                            "Other=x\n"
                            "\n"
                            "[NVEXP]\n"
                            "IPC=00\n");
  ASSERT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "1"));
  ASSERT_TRUE(WriteProfileStringA("nivoras", "New", "v"));
  ASSERT_TRUE(WriteProfileStringA("Fresh", "k", "1"));
  ASSERT_TRUE(WriteProfileStringA("NVEXP", "IPC", nullptr));
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()),
            "; keep me\n"
            "[Nivoras]\n"
            "Modified=1\n"
            "Other=x\n"
            "New=v\n"
            "\n"
            "[NVEXP]\n"
            "[Fresh]\n"
            "k=1\n");
  ASSERT_TRUE(WriteProfileStringA("NVEXP", nullptr, nullptr));
  ASSERT_TRUE(WriteProfileStringA("Nivoras", "Other", nullptr));
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "; keep me\n[Nivoras]\nModified=1\nNew=v\n\n[Fresh]\nk=1\n");
}

// The same value given in another case, and deleting a key or section that is absent, must leave
// the file and its inode untouched; the first real change keeps the CRLF endings.
TEST_F(ProfileTest, AWriteThatChangesNothingLeavesTheFileAlone) {
  PrivateMachine::WriteFile(WinIni(), "[Nivoras]\r\nMODIFIED = 1\r\n");
  struct stat before, after;
  ASSERT_EQ(stat(WinIni().c_str(), &before), 0);
  EXPECT_TRUE(WriteProfileStringA("NIVORAS", "modified", "1"));
  EXPECT_TRUE(WriteProfileStringA("Nivoras", "absent", nullptr));
  EXPECT_TRUE(WriteProfileStringA("Absent", nullptr, nullptr));
  ASSERT_EQ(stat(WinIni().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "[Nivoras]\r\nMODIFIED = 1\r\n");
  EXPECT_TRUE(WriteProfileStringA("Nivoras", "MODIFIED", "0"));
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "[Nivoras]\r\nMODIFIED=0\r\n");  // endings kept
}

// Each case would let the text add or hide lines: a newline or CR, a ']' in a section name, an '='
// in a key, a key starting with '[' or ';', an empty key, or a key with a null section.
TEST_F(ProfileTest, InputThatWouldBreakTheFileIsRefused) {
  PrivateMachine::WriteFile(WinIni(), "[Nivoras]\nMODIFIED=0\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"Nivoras", "MODIFIED", "1\n[Evil]\nx=1"},
      {"Nivoras", "MODIFIED", "1\r"},
      {"Niv\noras", "k", "v"},
      {"Niv]oras", "k", "v"},
      {"Nivoras", "a=b", "v"},
      {"Nivoras", "[x]", "v"},
      {"Nivoras", ";x", "v"},
      {"Nivoras", "", "v"},
      {nullptr, "k", "v"},
  };
  for (const Case& c : cases) {
    // Cleared first, so the check shows that each refusal sets the error itself.
    SetLastError(0);
    EXPECT_FALSE(WriteProfileStringA(c.section, c.key, c.value)) << (c.key ? c.key : "");
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(PrivateMachine::ReadFile(WinIni()), "[Nivoras]\nMODIFIED=0\n");
}

TEST_F(ProfileTest, StructuresCarryAChecksum) {
  uint32_t handle = 0x0001002A;
  ASSERT_TRUE(WritePrivateProfileStructA("NVEXP", "IPC", &handle, 4, nullptr));
  // Four bytes little-endian, then their sum modulo 256 (0x2A + 0x01 = 0x2B).
  EXPECT_EQ(Get("NVEXP", "IPC"), "2A0001002B");
  uint32_t read = 0;
  ASSERT_TRUE(GetPrivateProfileStructA("NVEXP", "IPC", &read, 4, nullptr));
  EXPECT_EQ(read, handle);
  // Includes a zero and bytes with the high bit set, so the hex round trip must keep every byte
  // value.
  std::string odd = std::string("\x00\xff\x80\x7f\x01", 5);
  ASSERT_TRUE(WritePrivateProfileStructA("S", "bytes", odd.data(), 5, "nv.ini"));
  char back[5] = {};
  ASSERT_TRUE(GetPrivateProfileStructA("S", "bytes", back, 5, "nv.ini"));
  EXPECT_EQ(std::string(back, 5), odd);

  struct Bad {
    const char* text;
    UINT size;
    DWORD error;
  } bads[] = {
      {"2A0001002C", 4, ERROR_INVALID_DATA},  // checksum off by one
      {"2A0001002B", 3, ERROR_INVALID_DATA},  // another length
      {"2A00010G2B", 4, ERROR_INVALID_DATA},  // not hex
      {nullptr, 4, ERROR_FILE_NOT_FOUND},     // missing
  };
  for (const Bad& b : bads) {
    // A null text deletes the key, which gives the missing case.
    WriteProfileStringA("NVEXP", "IPC", b.text);
    // The preset value shows that a failed read leaves the destination untouched.
    uint32_t kept = 0x5555;
    SetLastError(0);
    EXPECT_FALSE(GetPrivateProfileStructA("NVEXP", "IPC", &kept, b.size, nullptr)) << (b.text ? b.text : "");
    EXPECT_EQ(GetLastError(), b.error);
    EXPECT_EQ(kept, 0x5555u);
  }
  ASSERT_TRUE(WritePrivateProfileStructA("NVEXP", "IPC", &handle, 4, nullptr));
  // A null buffer deletes the key, so reading it gives the default.
  ASSERT_TRUE(WritePrivateProfileStructA("NVEXP", "IPC", nullptr, 4, nullptr));
  EXPECT_EQ(Get("NVEXP", "IPC"), "dflt");
}

// Backslashes become slashes, relative names go under the root and C: goes to its host directory.
// Any '..' that climbs above the root, and an unmapped drive, give no path at all.
TEST_F(ProfileTest, ProfileFileNamesMapIntoTheMachine) {
  EXPECT_EQ(nvplat::ProfileFilePath(nullptr), machine_.root() + "/win.ini");
  EXPECT_EQ(nvplat::ProfileFilePath(""), machine_.root() + "/win.ini");
  EXPECT_EQ(nvplat::ProfileFilePath("nv.ini"), machine_.root() + "/nv.ini");
  EXPECT_EQ(nvplat::ProfileFilePath("cfg\\nv.ini"), machine_.root() + "/cfg/nv.ini");
  EXPECT_EQ(nvplat::ProfileFilePath("C:\\cfg\\nv.ini"), machine_.c_host() + "/cfg/nv.ini");
  EXPECT_FALSE(nvplat::ProfileFilePath("..\\outside.ini"));
  EXPECT_FALSE(nvplat::ProfileFilePath("cfg\\..\\..\\outside.ini"));
  EXPECT_FALSE(nvplat::ProfileFilePath("Q:\\unmapped.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "on C", "C:\\settings.ini"));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.c_host() + "/settings.ini"), "[S]\nk=on C\n");
  // "on C" has no leading digits, so the result is 0 rather than the default 9.
  EXPECT_EQ(GetPrivateProfileIntA("S", "k", 9, "C:\\settings.ini"), 0u);
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "..\\escape.ini"));
  // The missing folder is not created, and the error names the path.
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "C:\\no such folder\\x.ini"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Four children each write 30 keys of their own while all of them flip one shared key. A writer
// that rewrote the file from a stale parse would drop another writer's keys, so all 120 must be
// present.
TEST_F(ProfileTest, WritersInSeveralProcessesNeverLoseAProfileUpdate) {
  constexpr int kWriters = 4, kEach = 30;
  std::vector<Child> children;
  for (int w = 0; w < kWriters; ++w) {
    children.emplace_back("write_keys", std::vector<std::string>{"w" + std::to_string(w), std::to_string(kEach)});
  }
  // Waiting for every "ready" first lets the writers start close together, so their writes
  // overlap.
  for (Child& c : children) ASSERT_TRUE(c.WaitForLine("ready"));
  for (Child& c : children) ASSERT_EQ(c.Wait(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kEach; ++n) {
      std::string key = "w" + std::to_string(w) + "-" + std::to_string(n);
      EXPECT_EQ(GetProfileIntA("Race", key.c_str(), -1), static_cast<UINT>(n * 3)) << key;
    }
  }
  char buffer[4096];
  DWORD n = GetProfileStringA("Race", nullptr, "", buffer, sizeof buffer);
  EXPECT_EQ(List(buffer, n).size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(GetProfileIntA("Nivoras", "MODIFIED", 7), 1u);  // every writer ends on "1"
}

}  // namespace
