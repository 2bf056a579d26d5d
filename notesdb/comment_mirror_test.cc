// The note mirrored into the item's user.xdg.comment by every change of the
// notes layer, and only where it may be.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "notesdb/comment_mirror.h"
#include "notesdb/note_unit.h"
#include "notesdb/qornvdb.h"
#include "nvplat/debug.h"
#include "support/machine_fixture.h"
#include "win32/msgbox.h"

namespace {

// The attribute MirrorNote writes. The tests read it back from the host file.
constexpr char kAttr[] = "user.xdg.comment";

// The attribute of a host path, read without following a link; "<none>"
// when it has none.
std::string Comment(const std::string& host) {
  // Large enough for the 30000-byte note of the size-limit test.
  char buffer[70000];
  ssize_t n = lgetxattr(host.c_str(), kAttr, buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

void SetComment(const std::string& host, const std::string& value) {
  ASSERT_EQ(lsetxattr(host.c_str(), kAttr, value.data(), value.size(), 0), 0) << host;
}

class CommentMirrorTest : public nvtest::MachineTest {
 protected:
  // Skips when the host folder cannot keep user attributes, since every check here reads them. A
  // test that skips never starts the table, which is why TearDown closes only an open one.
  void SetUp() override {
    nvplat::SetMessageBoxResponder([](const nvplat::MessageBoxRequest&) { return IDOK; });
    probe_ = machine_.c_host() + "/probe";
    machine_.WriteFile(probe_, "");
    if (lsetxattr(probe_.c_str(), kAttr, "x", 1, 0) != 0) {
      GTEST_SKIP() << "the test folder's file system keeps no user attributes (errno " << errno
                   << ")";
    }
    db_.StartDB("");
  }
  void TearDown() override {
    if (db_.isOpen) db_.TerminateDB(0);
    nvplat::SetMessageBoxResponder(nullptr);
  }
  std::string Host(const std::string& drive_path) { return machine_.Host(drive_path); }
  std::string Make(const std::string& drive_path) {
    std::string host = Host(drive_path);
    machine_.WriteFile(host, "content");
    return host;
  }

  std::string probe_;
  QORNVDB db_{"NVExp", nullptr};
};

TEST_F(CommentMirrorTest, FollowsEveryChangeOfTheNote) {
  std::string a = Make("C:\\docs\\a.txt");
  std::string b = Make("C:\\docs\\b.txt");
  ASSERT_EQ(db_.EditNote("C:\\docs\\a.txt", "first"), 1);
  EXPECT_EQ(Comment(a), "first");
  ASSERT_EQ(db_.EditNote("C:\\docs\\a.txt", "second"), 1);
  EXPECT_EQ(Comment(a), "second");

  // Given to another item by hand: the old item's comment goes, the new one
  // gets it.
  ASSERT_EQ(db_.SetKey("C:\\docs\\a.txt"), 2);
  // EditKey moves the current record found by SetKey. The comment leaves a and follows the note to
  // b.
  db_.EditKey("C:\\docs\\b.txt");
  EXPECT_EQ(Comment(a), "<none>");
  EXPECT_EQ(Comment(b), "second");

  ASSERT_EQ(db_.DelNote("C:\\docs\\b.txt"), 1);
  EXPECT_EQ(Comment(b), "<none>");

  // The current-record delete too.
  ASSERT_EQ(db_.EditNote("C:\\docs\\a.txt", "third"), 1);
  ASSERT_EQ(db_.SetKey("C:\\docs\\a.txt"), 2);
  // The form without a key deletes the record SetKey made current.
  db_.DelNote();
  EXPECT_EQ(Comment(a), "<none>");
}

TEST_F(CommentMirrorTest, AnotherProgramsCommentStaysWhenTheNoteGoes) {
  std::string a = Make("C:\\a.txt");
  ASSERT_EQ(db_.EditNote("C:\\a.txt", "mine"), 1);
  // The comment is overwritten after mirroring. Deleting the note must leave a comment that is no
  // longer the note's text.
  SetComment(a, "set by the file manager");
  ASSERT_EQ(db_.DelNote("C:\\a.txt"), 1);
  EXPECT_EQ(Comment(a), "set by the file manager");
}

TEST_F(CommentMirrorTest, OffWritesNothingButStillRemovesWhatItWrote) {
  std::string a = Make("C:\\a.txt");
  ASSERT_EQ(db_.EditNote("C:\\a.txt", "mirrored"), 1);
  // With mirroring off, a new note is not written, but deleting a note still removes the comment
  // it had written.
  ASSERT_TRUE(nvnotes::SetCommentMirror(false));
  EXPECT_FALSE(nvnotes::CommentMirrorOn());
  std::string b = Make("C:\\b.txt");
  ASSERT_EQ(db_.EditNote("C:\\b.txt", "not mirrored"), 1);
  EXPECT_EQ(Comment(b), "<none>");
  ASSERT_EQ(db_.DelNote("C:\\a.txt"), 1);
  EXPECT_EQ(Comment(a), "<none>");
  // Turned back on so the setting is left at its default value.
  ASSERT_TRUE(nvnotes::SetCommentMirror(true));
  EXPECT_TRUE(nvnotes::CommentMirrorOn());
}

TEST_F(CommentMirrorTest, NeverThroughALinkNorOntoAnotherUsersItem) {
  std::string target = Make("C:\\target.txt");
  std::string link = Host("C:\\link.txt");
  // Writing through the link would reach the target, so the target must stay without a comment
  // while the note itself is still stored.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(db_.EditNote("C:\\link.txt", "note of the link"), 1);
  EXPECT_EQ(Comment(target), "<none>");
  ASSERT_EQ(db_.SetKey("C:\\link.txt"), 2);  // the note itself is stored
  EXPECT_STREQ(db_.GetNote(), "note of the link");

  if (geteuid() != 0) return;  // only root can give a file to another user
  std::string theirs = Make("C:\\theirs.txt");
  // 65534 is only some other owner than the one running the test.
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(db_.EditNote("C:\\theirs.txt", "not for them"), 1);
  EXPECT_EQ(Comment(theirs), "<none>");
}

TEST_F(CommentMirrorTest, OnlyTablesWhoseKeysNameItems) {
  std::string a = Make("C:\\a.txt");
  QORNVDB parked("NVMon", nullptr);
  // A table other than the default never maps its keys to items, so nothing is mirrored.
  parked.StartDB("nvtmp");
  ASSERT_EQ(parked.EditNote("C:\\a.txt", "parked"), 1);
  parked.TerminateDB(0);
  EXPECT_EQ(Comment(a), "<none>");

  // A removable drive's own table keys drop the drive; the item is found on
  // the drive all the same.
  std::string e = machine_.e_host() + "/docs/e.txt";
  machine_.WriteFile(e, "x");
  // A table at the root of E:, keyed without the drive. ItemPathOfKey puts "E:" back in front to
  // find the item.
  QORNVDB drive("NVExp", "E:");
  drive.StartDB("nv");
  ASSERT_EQ(drive.EditNote("\\docs\\e.txt", "on the stick"), 1);
  drive.TerminateDB(0);
  EXPECT_EQ(Comment(e), "on the stick");
}

TEST_F(CommentMirrorTest, AUnitMirrorsOnlyOnceItIsCommitted) {
  std::string a = Make("C:\\a.txt");
  {
    // Inside a unit the comment change is held, and it is applied only after End commits.
    nvnotes::NoteUnit unit(&db_);
    ASSERT_TRUE(unit.active());
    ASSERT_EQ(db_.EditNote("C:\\a.txt", "in a unit"), 1);
    EXPECT_EQ(Comment(a), "<none>");
    ASSERT_TRUE(unit.End());
  }
  EXPECT_EQ(Comment(a), "in a unit");
}

TEST_F(CommentMirrorTest, ANoteOverTheLimitIsNotMirroredAndTheOldCommentGoes) {
  std::string big(30000, 'n');
  // The test needs a comment write that fails. A file system that accepts 30000 bytes cannot show
  // that, so the test skips there.
  if (lsetxattr(probe_.c_str(), kAttr, big.data(), big.size(), 0) == 0) {
    GTEST_SKIP() << "this file system takes a comment of " << big.size() << " bytes";
  }
  std::vector<std::string> lines;
  int capture = nvplat::AddDebugCapture([&](const std::string& text) { lines.push_back(text); });
  std::string a = Make("C:\\a.txt");
  ASSERT_EQ(db_.EditNote("C:\\a.txt", "short"), 1);
  ASSERT_EQ(Comment(a), "short");
  ASSERT_EQ(db_.EditNote("C:\\a.txt", big.c_str()), 1);  // the note itself is stored
  nvplat::RemoveDebugCapture(capture);
  // The failed write removed the previous comment "short", so no outdated text remains on the
  // item.
  EXPECT_EQ(Comment(a), "<none>");
  ASSERT_EQ(db_.SetKey("C:\\a.txt"), 2);
  EXPECT_EQ(db_.GetNoteLength(), static_cast<int32_t>(big.size()));
  bool said = false;
  for (const auto& line : lines) said |= line.find("not mirrored") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
