/*
 * Exercises the Win32-style file calls (copy, move, attributes, folders, find, temp path, delayed
 * moves, symbolic links and new-file modes) against the machine fixture, where each drive letter
 * is backed by a host folder. Each test seeds files on the host side through PrivateMachine, makes
 * the Win32 call, then checks the return value, GetLastError and what actually changed on the
 * host. The helpers List, LinkText and ModeOf turn find results, link text and permission bits
 * into plain values to compare. LinkTest adds links inside C: that point at a folder outside every
 * drive, so each link test can prove its target stayed untouched. The cross-file-system tests
 * remap the drives to add a ramdisk drive R: on /dev/shm, and they skip when /dev/shm is on the
 * same device as C:.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/machine_fixture.h"
#include "win32/files.h"
#include "win32/machine.h"

namespace {

using nvtest::MachineTest;
using nvtest::PrivateMachine;

// Read plus write access; opened with share mode 0 below, so the handle shuts out every other
// opener, including CopyFileA's own read of the source.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

TEST_F(MachineTest, CopyKeepsBytesAndRefusesWhatItMust) {
  // A single 'y' deep inside a 200000-byte file makes any copy that drops, repeats or reorders a
  // block compare unequal.
  std::string content(200000, 'x');
  content[123456] = 'y';
  PrivateMachine::WriteFile(machine_.Host("C:\\src.txt"), content);
  // TRUE means fail-if-exists; this first copy succeeds because E:\copy.txt does not exist yet.
  ASSERT_TRUE(CopyFileA("C:\\src.txt", "E:\\copy.txt", TRUE));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("E:\\copy.txt")), content);
  PrivateMachine::WriteFile(machine_.Host("C:\\other.txt"), "other");
  EXPECT_FALSE(CopyFileA("C:\\other.txt", "E:\\copy.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // With FALSE the destination is replaced: its 200000 bytes becoming exactly the 5 of "other"
  // shows it was truncated, not overwritten in place.
  ASSERT_TRUE(CopyFileA("C:\\other.txt", "E:\\copy.txt", FALSE));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("E:\\copy.txt")), "other");
  struct {
    const char* from;
    const char* to;
    DWORD error;
  } failures[] = {
      {"C:\\missing.txt", "E:\\m.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\src.txt", "E:\\no\\dir.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\src.txt", "D:\\x.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\src.txt", "C:\\src.txt", ERROR_SHARING_VIOLATION},  // never truncates itself
  };
  // An unmapped drive (D:) and a missing parent folder both give ERROR_PATH_NOT_FOUND; copying a
  // file onto itself is refused as a sharing violation.
  for (const auto& f : failures) {
    EXPECT_FALSE(CopyFileA(f.from, f.to, FALSE)) << f.from << " -> " << f.to;
    EXPECT_EQ(GetLastError(), f.error) << f.from << " -> " << f.to;
  }
  // The source survives every failed copy, including the self-copy, which would have emptied it
  // had the destination been truncated before the source was read.
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\src.txt")), content);
  // A source held without read sharing cannot be copied.
  HANDLE h = CreateFileA("C:\\src.txt", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The holder shares nothing, so the copy's read open of the source is refused.
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "E:\\c2.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
}

TEST_F(MachineTest, MoveRenamesReplacesOnlyWhenAskedAndHonoursSharing) {
  PrivateMachine::WriteFile(machine_.Host("C:\\a.txt"), "a");
  PrivateMachine::WriteFile(machine_.Host("C:\\b.txt"), "b");
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused with ERROR_ALREADY_EXISTS, not
  // the ERROR_FILE_EXISTS that CopyFileA reports.
  EXPECT_FALSE(MoveFileA("C:\\a.txt", "C:\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Replacing consumes the source: b.txt takes a's content and a.txt is gone.
  ASSERT_TRUE(MoveFileExA("C:\\a.txt", "C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\b.txt")), "a");
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\a.txt")));
  // Folders move with their contents, and are never replaced.
  ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
  PrivateMachine::WriteFile(machine_.Host("C:\\dir\\in.txt"), "in");
  // A folder moves as a whole from C: to E:, its file included.
  ASSERT_TRUE(MoveFileA("C:\\dir", "E:\\moved"));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("E:\\moved\\in.txt")), "in");
  ASSERT_TRUE(CreateDirectoryA("C:\\dir2", nullptr));
  // Even with the replace flag, a move onto an existing folder is refused with
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(MoveFileExA("C:\\b.txt", "C:\\dir2", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A file in use without delete sharing stays where it is.
  HANDLE h = CreateFileA("C:\\b.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  // The holder shares read and write but not delete, and that is enough to block a rename.
  EXPECT_FALSE(MoveFileA("C:\\b.txt", "C:\\c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  struct {
    const char* from;
    const char* to;
    DWORD error;
  } failures[] = {
      {"C:\\missing", "C:\\x", ERROR_FILE_NOT_FOUND},
      {"C:\\b.txt", "C:\\no\\x", ERROR_PATH_NOT_FOUND},
      {"C:\\", "C:\\x", ERROR_ACCESS_DENIED},  // a drive root never moves
      {"C:\\b.txt", "E:\\", ERROR_ACCESS_DENIED},
  };
  // Every row passes the replace flag, so each error comes from the path itself; a drive root is
  // refused both as source and as destination.
  for (const auto& f : failures) {
    EXPECT_FALSE(MoveFileExA(f.from, f.to, MOVEFILE_REPLACE_EXISTING)) << f.from;
    EXPECT_EQ(GetLastError(), f.error) << f.from;
  }
  EXPECT_TRUE(PrivateMachine::Exists(machine_.c_host()));
  // A null destination is only valid together with MOVEFILE_DELAY_UNTIL_REBOOT, where it schedules
  // a deletion (see the delayed-move test).
  EXPECT_FALSE(MoveFileExA("C:\\b.txt", nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MachineTest, MoveAcrossFileSystemsCopiesFilesOnlyWhenAllowed) {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's path.
  char tmpl[] = "/dev/shm/nvfilesXXXXXX";
  struct stat shm, disk;
  // Needs /dev/shm on a different device (st_dev) from C:'s host folder; otherwise no move would
  // cross file systems.
  if (stat("/dev/shm", &shm) != 0 || stat(machine_.c_host().c_str(), &disk) != 0 ||
      shm.st_dev == disk.st_dev || mkdtemp(tmpl) == nullptr) {
    GTEST_SKIP() << "no second file system to move to";
  }
  std::string other = tmpl;
  // The new map keeps C: and adds R: as a ramdisk drive on the temporary folder; E: is not part of
  // it.
  ASSERT_TRUE(nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, machine_.c_host()},
                                     {'R', nvplat::DriveType::kRamdisk, other}},
                                    "C:\\Windows\\System32"));
  PrivateMachine::WriteFile(machine_.Host("C:\\f.txt"), "payload");
  // A mode other than the owner-only default, so the test can check that the cross-device copy
  // keeps permission bits.
  chmod(machine_.Host("C:\\f.txt").c_str(), 0640);
  // Flags 0 do not allow copying, so a move between file systems is refused with
  // ERROR_NOT_SAME_DEVICE.
  EXPECT_FALSE(MoveFileExA("C:\\f.txt", "R:\\f.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  // MoveFileA does move across file systems: the content arrives on R: and the source is removed.
  ASSERT_TRUE(MoveFileA("C:\\f.txt", "R:\\f.txt"));
  EXPECT_EQ(PrivateMachine::ReadFile(other + "/f.txt"), "payload");
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\f.txt")));
  struct stat st;
  ASSERT_EQ(stat((other + "/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  // Folders are never copied across file systems, not even by MoveFileA.
  EXPECT_FALSE(MoveFileA("C:\\d", "R:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  // rmdir only removes an empty folder, so the moved file is unlinked first.
  unlink((other + "/f.txt").c_str());
  rmdir(other.c_str());
}

TEST_F(MachineTest, AttributesAndFolders) {
  PrivateMachine::WriteFile(machine_.Host("C:\\plain.txt"), "p");
  // A leading dot in the host name is reported as FILE_ATTRIBUTE_HIDDEN.
  PrivateMachine::WriteFile(machine_.Host("C:\\.hidden"), "h");
  ASSERT_TRUE(CreateDirectoryA("C:\\folder", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\folder", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last component is created; a missing parent gives ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(CreateDirectoryA("C:\\no\\folder", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  struct {
    const char* path;
    DWORD attributes;
    DWORD error;
  } cases[] = {
      {"C:\\plain.txt", FILE_ATTRIBUTE_NORMAL, 0},
      {"C:\\.hidden", FILE_ATTRIBUTE_HIDDEN, 0},
      {"C:\\folder", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"C:\\", FILE_ATTRIBUTE_DIRECTORY, 0},
      {"C:\\missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"D:\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  // A missing final component gives ERROR_FILE_NOT_FOUND and a missing parent gives
  // ERROR_PATH_NOT_FOUND; rows with error 0 do not check the last error.
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesA(c.path), c.attributes) << c.path;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
  }
  // Read-only maps onto the host mode: all three write bits (mask 0222) must be cleared.
  ASSERT_TRUE(SetFileAttributesA("C:\\plain.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesA("C:\\plain.txt"), FILE_ATTRIBUTE_READONLY);
  struct stat st;
  stat(machine_.Host("C:\\plain.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Setting NORMAL again makes the file writable and reads back as NORMAL.
  ASSERT_TRUE(SetFileAttributesA("C:\\plain.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\plain.txt"), FILE_ATTRIBUTE_NORMAL);

  PrivateMachine::WriteFile(machine_.Host("C:\\folder\\x"), "x");
  EXPECT_FALSE(RemoveDirectoryA("C:\\folder"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Given a file, RemoveDirectoryA fails with ERROR_DIRECTORY rather than deleting it.
  EXPECT_FALSE(RemoveDirectoryA("C:\\plain.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(RemoveDirectoryA("E:\\"));  // a drive root stays
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(PrivateMachine::Exists(machine_.e_host()));
  ASSERT_TRUE(DeleteFileA("C:\\folder\\x"));
  // Once its only file is deleted, the folder can be removed and no longer has attributes.
  EXPECT_TRUE(RemoveDirectoryA("C:\\folder"));
  EXPECT_EQ(GetFileAttributesA("C:\\folder"), INVALID_FILE_ATTRIBUTES);
}

// Collects every name a find yields into a set, so order does not matter. When FindFirstFileA
// fails it stores the last error through error, if given, and returns an empty set; on success it
// leaves *error unchanged, and it expects the enumeration to end with ERROR_NO_MORE_FILES and the
// handle to close through FindClose.
std::set<std::string> List(const std::string& pattern, DWORD* error = nullptr) {
  std::set<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileA already filled data with the first match, so that entry is inserted before
  // FindNextFileA is called.
  do {
    names.insert(data.cFileName);
  } while (FindNextFileA(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return names;
}

TEST_F(MachineTest, FindListsMatchingNames) {
  // Mixed case and names with zero, one or two dots feed the pattern cases below.
  for (const char* name : {"a.txt", "B.TXT", "notes", "notes.db", "x.txt.bak"}) {
    PrivateMachine::WriteFile(machine_.Host(std::string("C:\\d\\") + name), "12345");
  }
  // Written straight into C:'s host folder: a host name containing a backslash cannot be spelt as
  // a drive path, and it is absent from every expected listing.
  PrivateMachine::WriteFile(machine_.c_host() + "/d/back\\slash", "skipped");
  ASSERT_TRUE(CreateDirectoryA("C:\\d\\sub", nullptr));
  using Names = std::set<std::string>;
  // A subfolder lists "." and ".." as well as its own folder "sub".
  const Names all = {".", "..", "a.txt", "B.TXT", "notes", "notes.db", "sub", "x.txt.bak"};
  struct {
    std::string pattern;
    Names names;
  } cases[] = {
      {"C:\\d\\*.*", all},
      {"C:\\d\\*", all},
      {"C:/d/*.txt", {"a.txt", "B.TXT"}},
      {"C:\\d\\?.TXT", {"a.txt", "B.TXT"}},
      {"C:\\d\\notes.*", {"notes", "notes.db"}},
      {"C:\\d\\*.bak", {"x.txt.bak"}},
      {"C:\\d\\a.txt", {"a.txt"}},
      {"E:\\*.*", {}},  // a drive root has no "." and ".."
  };
  // Forward slashes are accepted, "?.TXT" matches regardless of case, "*.*" also matches "notes",
  // which has no dot, and "notes.*" matches "notes" itself.
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(List(c.pattern, &error), c.names) << c.pattern;
    // An empty listing must come from a failed FindFirstFileA reporting ERROR_FILE_NOT_FOUND; E:
    // holds nothing here.
    if (c.names.empty()) {
      EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << c.pattern;
    }
  }
  DWORD error = 0;
  // A missing folder and an unmapped drive fail with ERROR_PATH_NOT_FOUND instead.
  EXPECT_TRUE(List("C:\\nodir\\*.*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(List("D:\\*.*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);

  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("C:\\d\\notes.db", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Size 5 is the "12345" written above.
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  // FILETIME counts 100 ns units, so the high word passes zero after 2^32 units, about 429 seconds
  // past its epoch; any real write time has it nonzero.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  // A find handle is refused by CloseHandle, is closed once by FindClose, and a second FindClose
  // fails.
  EXPECT_FALSE(CloseHandle(h));  // a find handle closes with FindClose only
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(FindClose(h));
  // A pattern that names a folder yields that folder's own entry.
  h = FindFirstFileA("C:\\d\\sub", &data);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
}

TEST_F(MachineTest, TempPathIsADrivePathWithTrailingBackslash) {
  // TMPDIR inside E:'s host folder is turned back into the drive path "E:\", 3 characters without
  // the terminator.
  setenv("TMPDIR", machine_.e_host().c_str(), 1);
  char buf[MAX_PATH];
  DWORD n = GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "E:\\");
  EXPECT_EQ(n, 3u);
  // A TMPDIR outside every drive falls back to C:\Windows\Temp\, which exists as a folder.
  setenv("TMPDIR", "/nowhere-on-a-drive", 1);
  n = GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "C:\\Windows\\Temp\\");
  EXPECT_EQ(GetFileAttributesA(buf), FILE_ATTRIBUTE_DIRECTORY);
  char small[4];
  // The 16-character fallback path does not fit in 4 bytes; the call then returns 17, the size
  // needed including the terminator.
  EXPECT_EQ(GetTempPathA(sizeof small, small), n + 1);
  unsetenv("TMPDIR");
}

TEST_F(MachineTest, DelayedMovesAndDeletionsWaitForTheNextStart) {
  PrivateMachine::WriteFile(machine_.Host("C:\\Windows\\System32\\NVMgr.dll"), "lib");
  // A tab and a '%' in the name check that the record survives the tab-separated pending-moves
  // file shown further down.
  PrivateMachine::WriteFile(machine_.Host("C:\\odd\tname%.dll"), "odd");
  PrivateMachine::WriteFile(machine_.Host("C:\\from.txt"), "from");
  ASSERT_TRUE(CreateDirectoryA("C:\\emptydir", nullptr));
  // The library is in use (without delete sharing): only a delayed deletion works.
  HANDLE in_use = CreateFileA("C:\\Windows\\System32\\NVMgr.dll", GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  // The holder does not share delete, so an immediate delete fails.
  EXPECT_FALSE(DeleteFileA("C:\\Windows\\System32\\NVMgr.dll"));
  // A null destination with the delay flag schedules a deletion, and it is accepted even while the
  // file is in use.
  ASSERT_TRUE(MoveFileExA("C:\\Windows\\System32\\NVMgr.dll", nullptr,
                          MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExA("C:\\odd\tname%.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // A missing file can still be scheduled.
  ASSERT_TRUE(MoveFileExA("C:\\missing.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExA("C:\\emptydir", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExA("C:\\from.txt", "E:\\to.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  CloseHandle(in_use);
  // Same boot: nothing happens yet.
  EXPECT_EQ(nvplat::RunPendingMoves(), 0);
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\NVMgr.dll")));
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\from.txt")));
  struct stat st;
  // The schedule lives in the machine root as pending_moves and is owner-only (0600).
  ASSERT_EQ(stat((machine_.root() + "/pending_moves").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A simulated restart carries everything out, once.
  EXPECT_EQ(nvplat::RunPendingMoves(true), 4);  // the missing file needs nothing
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\NVMgr.dll")));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\odd\tname%.dll")));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\emptydir")));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("E:\\to.txt")), "from");
  // The entries are used up: a second restart has nothing to do.
  EXPECT_EQ(nvplat::RunPendingMoves(true), 0);

  // Entries recorded under an earlier boot are due at this start.
  PrivateMachine::WriteFile(machine_.Host("C:\\old.txt"), "old");
  // A hand-written schedule holds a delete recorded under another boot's tab-separated id,
  // followed by a malformed line.
  PrivateMachine::WriteFile(machine_.root() + "/pending_moves",
                            "previous-boot\tdelete\t" + machine_.Host("C:\\old.txt") +
                                "\nbroken line\n");
  // The older entry runs even without the restart flag; the broken line is skipped and not
  // counted.
  EXPECT_EQ(nvplat::RunPendingMoves(), 1);
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\old.txt")));
}


namespace symlinks {

using nvtest::MachineTest;
using nvtest::PrivateMachine;

// The target text of the link at a host path, "" when it is not a link.
std::string LinkText(const std::string& host) {
  char buf[4096];
  // readlink does not add a terminator, so the returned length bounds the string.
  ssize_t n = readlink(host.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// A folder outside every drive with one file in it: what a link points at
// and what no call made through the link may touch.
class LinkTest : public MachineTest {
 protected:
  // dirlink holds the absolute path of the outside folder; filelink and dangling hold relative
  // text, resolved next to the link, one to C:\file.txt and one to nothing.
  void SetUp() override {
    outside_ = machine_.dir() + "/outside";
    PrivateMachine::WriteFile(outside_ + "/precious.txt", "keep");
    PrivateMachine::WriteFile(machine_.Host("C:\\file.txt"), "file");
    ASSERT_EQ(symlink(outside_.c_str(), machine_.Host("C:\\dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", machine_.Host("C:\\filelink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", machine_.Host("C:\\dangling").c_str()), 0);
  }
  // Both link targets must keep their bytes after any call made through a link.
  void ExpectOutsideIntact() {
    EXPECT_EQ(PrivateMachine::ReadFile(outside_ + "/precious.txt"), "keep");
    EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\file.txt")), "file");
  }
  std::string outside_;
};

TEST_F(LinkTest, AttributesAndListingsDescribeTheLinkItself) {
  struct Case {
    const char* path;
    DWORD attributes;
  } cases[] = {
      {"C:\\dirlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"C:\\filelink", FILE_ATTRIBUTE_REPARSE_POINT},
      {"C:\\dangling", FILE_ATTRIBUTE_REPARSE_POINT},
      {"C:\\file.txt", FILE_ATTRIBUTE_NORMAL},
  };
  // Attributes are those of the link, not its target: a folder link adds the directory bit, a file
  // link is not NORMAL, and a dangling link is still found.
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesA(c.path), c.attributes) << c.path;
  }
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("C:\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int seen = 0;
  do {
    for (const auto& c : cases) {
      // Only the four case names are checked; other entries of C: are skipped.
      if (std::string("C:\\") + data.cFileName != c.path) continue;
      ++seen;
      EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.path;
      bool link = c.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
      // For links the find data carries the symlink reparse tag in dwReserved0 and size 0, not the
      // 4 bytes of file.txt.
      EXPECT_EQ(data.dwReserved0, link ? IO_REPARSE_TAG_SYMLINK : 0u) << c.path;
      if (link) {
        EXPECT_EQ(data.nFileSizeLow, 0u) << c.path;
      }
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
  // The listing reported each of the four case names.
  EXPECT_EQ(seen, 4);
}

TEST_F(LinkTest, RemovingALinkNeverTouchesItsTarget) {
  // A file link is not a folder to RemoveDirectoryA, as with a plain file.
  EXPECT_FALSE(RemoveDirectoryA("C:\\filelink"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  // Removing a folder link removes only the link; the outside folder and its file stay.
  ASSERT_TRUE(RemoveDirectoryA("C:\\dirlink"));
  ASSERT_TRUE(DeleteFileA("C:\\filelink"));
  // DeleteFileA removes a dangling link too, though it leads nowhere.
  ASSERT_TRUE(DeleteFileA("C:\\dangling"));
  for (const char* gone : {"C:\\dirlink", "C:\\filelink", "C:\\dangling"}) {
    EXPECT_FALSE(PrivateMachine::Exists(machine_.Host(gone))) << gone;
  }
  ExpectOutsideIntact();
}

TEST_F(LinkTest, CopyFollowsALinkUnlessAskedToCopyTheLink) {
  // CopyFileA copies the bytes the link leads to.
  ASSERT_TRUE(CopyFileA("C:\\filelink", "E:\\bytes.txt", TRUE));
  // Without the symlink flag the copy is a regular file holding the target's bytes.
  EXPECT_EQ(LinkText(machine_.Host("E:\\bytes.txt")), "");
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("E:\\bytes.txt")), "file");
  // With COPY_FILE_COPY_SYMLINK the link is copied with its target text,
  // a dangling or folder link too.
  for (const char* name : {"filelink", "dangling", "dirlink"}) {
    std::string from = std::string("C:\\") + name, to = std::string("E:\\") + name;
    // The link text is copied verbatim, so the relative "file.txt" now resolves next to
    // E:\filelink.
    ASSERT_TRUE(CopyFileExA(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                            COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS))
        << name;
    EXPECT_EQ(LinkText(machine_.Host(to)), LinkText(machine_.Host(from))) << name;
    // A link already at the destination counts as existing, even a dangling one.
    EXPECT_FALSE(CopyFileExA(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                             COPY_FILE_COPY_SYMLINK | COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << name;
  }
  // Replacing an existing file with a link.
  PrivateMachine::WriteFile(machine_.Host("E:\\old.txt"), "old");
  // Without fail-if-exists, an existing regular file is replaced by the link.
  ASSERT_TRUE(CopyFileExA("C:\\filelink", "E:\\old.txt", nullptr, nullptr, nullptr,
                          COPY_FILE_COPY_SYMLINK));
  EXPECT_EQ(LinkText(machine_.Host("E:\\old.txt")), "file.txt");
  // Any non-null progress routine is refused with ERROR_INVALID_PARAMETER; the value 1 is never
  // called.
  EXPECT_FALSE(CopyFileExA("C:\\file.txt", "E:\\x.txt", reinterpret_cast<void*>(1), nullptr,
                           nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ExpectOutsideIntact();
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\file.txt")), "file");
}

TEST_F(LinkTest, MoveAcrossFileSystemsRecreatesTheLink) {
  char tmpl[] = "/dev/shm/nvlinksXXXXXX";
  struct stat shm, disk;
  if (stat("/dev/shm", &shm) != 0 || stat(machine_.c_host().c_str(), &disk) != 0 ||
      shm.st_dev == disk.st_dev || mkdtemp(tmpl) == nullptr) {
    GTEST_SKIP() << "no second file system to move to";
  }
  std::string other = tmpl;
  ASSERT_TRUE(nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, machine_.c_host()},
                                     {'R', nvplat::DriveType::kRamdisk, other}},
                                    "C:\\Windows\\System32"));
  // Both links cross from C: to the ramdisk R:; the folder behind dirlink must not be copied.
  for (const char* name : {"dirlink", "dangling"}) {
    std::string from = std::string("C:\\") + name, to = std::string("R:\\") + name;
    // The text is taken before the move because the source link is gone afterwards.
    std::string text = LinkText(machine_.Host(from));
    EXPECT_TRUE(MoveFileA(from.c_str(), to.c_str())) << name << " " << GetLastError();
    EXPECT_EQ(LinkText(other + "/" + name), text) << name;
    EXPECT_FALSE(PrivateMachine::Exists(machine_.Host(from))) << name;
    unlink((other + "/" + name).c_str());
  }
  rmdir(other.c_str());
  ExpectOutsideIntact();
}

}  // namespace symlinks

namespace modes {

using nvtest::MachineTest;
using nvtest::PrivateMachine;

// Permission bits plus setuid, setgid and sticky (mask 07777), or 0 when stat fails; stat follows
// links.
mode_t ModeOf(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Notes are private text: whatever the umask, a file the layer creates is
// its owner's only, while a copy keeps its source's mode.
TEST_F(MachineTest, NewFilesAreOwnerOnlyAndCopiesKeepTheirMode) {
  // Three umasks, from none to owner-only, show that new-file modes ignore the umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    // umask returns the previous mask, which is put back at the end of each pass.
    mode_t old = umask(mask);
    struct {
      DWORD disposition;
      DWORD flags;
      mode_t mode;
    } cases[] = {
        {CREATE_NEW, 0, 0600},
        {CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, 0600},
        {OPEN_ALWAYS, 0, 0600},
        {CREATE_NEW, FILE_ATTRIBUTE_READONLY, 0400},
    };
    int i = 0;
    for (const auto& c : cases) {
      // Names carry the mask in decimal, e.g. 022 becomes "C:\new18_0.db", so no pass reopens an
      // earlier file.
      std::string path = "C:\\new" + std::to_string(mask) + "_" + std::to_string(i++) + ".db";
      HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             c.disposition, c.flags, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
      CloseHandle(h);
      // A read-only attribute at creation drops the owner's write bit, giving 0400.
      EXPECT_EQ(ModeOf(machine_.Host(path)), c.mode) << path;
    }
    // A copy (new or replacing a file) has its source's mode.
    std::string source = machine_.Host("C:\\doc.txt");
    PrivateMachine::WriteFile(source, "document");
    // 0644 is wider than the owner-only default, so the copy must take the source's mode rather
    // than 0600.
    chmod(source.c_str(), 0644);
    std::string copy = "E:\\doc" + std::to_string(mask) + ".txt";
    ASSERT_TRUE(CopyFileA("C:\\doc.txt", copy.c_str(), TRUE));
    EXPECT_EQ(ModeOf(machine_.Host(copy)), 0644u);
    // The destination is narrowed to 0600 first, so the replacing copy has to restore the source's
    // 0644.
    chmod(machine_.Host(copy).c_str(), 0600);
    ASSERT_TRUE(CopyFileA("C:\\doc.txt", copy.c_str(), FALSE));
    EXPECT_EQ(ModeOf(machine_.Host(copy)), 0644u);
    umask(old);
  }
  // Opening an existing file changes nothing of its mode.
  std::string mine = machine_.Host("C:\\mine.txt");
  PrivateMachine::WriteFile(mine, "x");
  chmod(mine.c_str(), 0664);
  // CREATE_ALWAYS truncates this existing file but must not reset its 0664 mode to owner-only.
  HANDLE h = CreateFileA("C:\\mine.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ModeOf(mine), 0664u);
}

}  // namespace modes

}  // namespace
