// Owner-only files and folders, and whole-file replacement.
#include "posix/owner_only.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/machine_fixture.h"

namespace nvplat {
namespace {

// Creates all paths under the machine fixture's folder, with the umask cleared and then restored.
class OwnerOnlyTest : public nvtest::MachineTest {
 protected:
  // What the helpers make must not depend on the umask.
  void SetUp() override { old_umask_ = umask(0); }
  void TearDown() override { umask(old_umask_); }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    // A failed lstat yields 07777, which no helper creates, so an expectation on a missing path
    // fails rather than passes.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }
  static std::string Contents(const std::string& path) {
    UniqueFd fd(OpenNoIntr(path.c_str(), O_RDONLY));
    std::string out;
    if (fd.valid()) ReadRest(fd.get(), &out);
    return out;
  }

  std::string dir_ = machine_.c_host();
  mode_t old_umask_ = 0;
};

TEST_F(OwnerOnlyTest, FilesAndFoldersAreMadeOwnerOnly) {
  UniqueFd fd(OpenOwnerFile(dir_ + "/f", O_RDWR));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(ModeOf(dir_ + "/f"), kOwnerFileMode);
  // OpenOwnerFile must add close-on-exec through OpenNoIntr.
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // Only "/a/b/c" is named; the intermediate folders must be created owner-only as well.
  MakeOwnerDirs(dir_ + "/a/b/c");
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_EQ(ModeOf(dir_ + sub), kOwnerDirMode) << sub;
  }
}

TEST_F(OwnerOnlyTest, EnsureOwnerDirTightensOrRefuses) {
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0777), 0);
  // close(open(...)) creates a plain file, which EnsureOwnerDir must refuse.
  ASSERT_EQ(close(open((dir_ + "/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(symlink((dir_ + "/open").c_str(), (dir_ + "/link").c_str()), 0);
  struct Case {
    const char* name;
    int error;
  };
  // A missing folder is created, the 0777 one is tightened, and both the plain file and the link
  // to a folder get EACCES.
  const Case cases[] = {{"missing", 0}, {"open", 0}, {"file", EACCES}, {"link", EACCES}};
  for (const Case& c : cases) {
    std::string path = dir_ + "/" + c.name;
    EXPECT_EQ(EnsureOwnerDir(path), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(ModeOf(path), kOwnerDirMode) << c.name;
    }
  }
  EXPECT_EQ(ModeOf(dir_ + "/open"), kOwnerDirMode) << "not changed through the link";
}

// The second pass replaces an existing file, and durable mode also runs through the folder fsync.
TEST_F(OwnerOnlyTest, ReplaceFileContentsSwapsTheWholeFileOrLeavesIt) {
  std::string path = dir_ + "/table";
  for (bool durable : {false, true}) {
    std::string text = durable ? "durable\n" : "quick\n";
    ASSERT_EQ(ReplaceFileContents(path, path + ".tmp", text, durable), 0);
    EXPECT_EQ(Contents(path), text);
    EXPECT_EQ(ModeOf(path), kOwnerFileMode);
    // After success the temporary file is gone because it was renamed over path.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  }
  // A folder in the way of the rename: the old contents stay, nothing is left.
  std::string blocked = dir_ + "/blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), kOwnerDirMode), 0);
  // The folder gets a child so that the rename of a file onto it fails, and the temporary file
  // must then be unlinked.
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), kOwnerDirMode), 0);
  EXPECT_NE(ReplaceFileContents(blocked, path + ".tmp", "lost", false), 0);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  // No folder for the temporary file: ENOENT.
  EXPECT_EQ(ReplaceFileContents(dir_ + "/no/file", dir_ + "/no/file.tmp", "x", true), ENOENT);
}

TEST_F(OwnerOnlyTest, ExclusiveFlockHoldsForItsLife) {
  std::string path = dir_ + "/lock";
  // A second open creates a second open file description, so a flock taken on it conflicts with
  // the held lock even inside this process.
  auto taken_elsewhere = [&] {
    UniqueFd other(OpenNoIntr(path.c_str(), O_RDWR));
    return other.valid() && flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  {
    ExclusiveFlock lock(path);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(ModeOf(path), kOwnerFileMode);
    EXPECT_TRUE(taken_elsewhere());
  }
  // The lock ends with the object's descriptor.
  EXPECT_FALSE(taken_elsewhere());
  // O_CREAT creates no folders, so a missing folder leaves the lock unheld.
  ExclusiveFlock nowhere(dir_ + "/no/lock");
  EXPECT_FALSE(nowhere.ok());
}

}  // namespace
}  // namespace nvplat
