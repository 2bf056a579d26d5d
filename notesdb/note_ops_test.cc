// The note operations on one table in one process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/note_unit.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "test_util.h"
#include "recordstore/io.h"
#include "recordstore/isam.h"
#include "support/machine_fixture.h"
#include "win32/msgbox.h"

namespace {

using nvnotes_test::ExpectThrows;
using nvnotes_test::Modified;

// Each test runs against a started "NVMgr" database; every message box raised meanwhile is
// recorded as "caption|text" and answered with IDOK, so a test can check exactly what was shown,
// or that nothing was.
class NoteOpsTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    nvplat::SetMessageBoxResponder([this](const nvplat::MessageBoxRequest& box) {
      boxes_.push_back(box.caption + "|" + box.text);
      return IDOK;
    });
    db_.StartDB("");
  }
  void TearDown() override {
    // The responder is cleared only after TerminateDB, so a box raised while the database closes
    // is still collected and not shown.
    db_.TerminateDB(0);
    nvplat::SetMessageBoxResponder(nullptr);
  }
  // Walks the table with FindFirstKey and FindNextKey until a result other than 1 (for example -3
  // on an empty table), collecting "key=note" for each record in the order the table yields them.
  std::vector<std::string> Enumerate() {
    std::vector<std::string> seen;
    for (int rc = db_.FindFirstKey(); rc == 1; rc = db_.FindNextKey()) {
      seen.push_back(std::string(db_.GetKey()) + "=" + db_.GetNote());
    }
    return seen;
  }
  QORNVDB db_{"NVMgr", nullptr};
  std::vector<std::string> boxes_;
};

TEST_F(NoteOpsTest, AddReplaceAndTheModifiedFlag) {
  EXPECT_EQ(db_.FindFirstKey(), -3);  // empty table
  EXPECT_EQ(db_.EditNote("C:\\DOCS\\A.TXT", "first"), 1);
  EXPECT_EQ(Modified(), "");  // adding leaves it alone
  // The lookup ignores case, while GetKey returns the key as it was first stored.
  EXPECT_EQ(db_.SetKey("c:\\docs\\a.txt"), 2);
  EXPECT_STREQ(db_.GetKey(), "C:\\DOCS\\A.TXT");
  EXPECT_EQ(db_.GetNoteLength(), 5);
  // Replacing goes through Update and SetModified("1"); the add just above left the flag empty.
  EXPECT_EQ(db_.EditNote("c:\\docs\\a.txt", "second, longer"), 1);
  EXPECT_EQ(Modified(), "1");
  EXPECT_EQ(Enumerate(), std::vector<std::string>{"C:\\DOCS\\A.TXT=second, longer"});
  EXPECT_EQ(db_.EditNote("C:\\DOCS\\A.TXT", ""), 1);  // an empty note is a note
  EXPECT_EQ(db_.SetKey("C:\\Docs\\A.txt"), 2);
  EXPECT_EQ(db_.GetNoteLength(), 0);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(NoteOpsTest, LookupsPastTheEndAndInBetween) {
  for (const char* key : {"C:\\b", "C:\\d", "C:\\f"}) ASSERT_EQ(db_.EditNote(key, key), 1);
  struct Case {
    const char* key;
    int result;
  } cases[] = {{"C:\\a", 3}, {"C:\\b", 2}, {"C:\\c", 3}, {"C:\\F", 2}, {"C:\\z", 3},
               {"C:\\b\\x", 3}, {"C:", 3}};
  // Result 3 covers a key before the first record, one between two, one past the last, one that
  // extends a stored key and a bare prefix; a case difference alone still finds the record (2).
  for (const Case& c : cases) EXPECT_EQ(db_.SetKey(c.key), c.result) << c.key;
  EXPECT_EQ(db_.SetKey("C:\\zz"), 3);
  // After a miss, EditNote takes the add path and stores the new key.
  EXPECT_EQ(db_.EditNote("C:\\zz", "after all"), 1);
  EXPECT_EQ(Enumerate(),
            (std::vector<std::string>{"C:\\b=C:\\b", "C:\\d=C:\\d", "C:\\f=C:\\f",
                                      "C:\\zz=after all"}));
  // The buffer forms copy the current record's fields into caller storage, and GetNote also
  // returns the field's own text.
  char key[300], note[300];
  ASSERT_EQ(db_.SetKey("C:\\D"), 2);
  db_.GetKey(key);
  EXPECT_STREQ(db_.GetNote(note), "C:\\d");
  EXPECT_STREQ(key, "C:\\d");
  EXPECT_STREQ(note, "C:\\d");
}

TEST_F(NoteOpsTest, DeleteByKeyAndCurrent) {
  for (const char* key : {"C:\\1", "C:\\2", "C:\\3"}) ASSERT_EQ(db_.EditNote(key, "n"), 1);
  // A missing key returns SetKey's 3 before any lock or delete, so the flag stays empty.
  EXPECT_EQ(db_.DelNote("C:\\missing"), 3);
  EXPECT_EQ(Modified(), "");
  EXPECT_EQ(db_.DelNote("c:\\2"), 1);
  EXPECT_EQ(Modified(), "1");
  // Resets the flag so the check below proves that the current-record DelNote sets it again.
  WriteProfileStringA("Nivoras", "MODIFIED", "0");
  ASSERT_EQ(db_.SetKey("C:\\3"), 2);
  // Deletes the record SetKey loaded; LockLoadedRecord first checks that it still carries the
  // loaded key.
  db_.DelNote();
  EXPECT_EQ(Modified(), "1");
  EXPECT_EQ(Enumerate(), std::vector<std::string>{"C:\\1=n"});
  EXPECT_EQ(db_.SetKey("C:\\3"), 3);
}

TEST_F(NoteOpsTest, RenameKeepsTheNoteAndRefusesAnExistingKey) {
  ASSERT_EQ(db_.EditNote("C:\\old.txt", "moving"), 1);
  ASSERT_EQ(db_.EditNote("C:\\taken.txt", "stays"), 1);
  ASSERT_EQ(db_.SetKey("C:\\old.txt"), 2);
  db_.EditKey("C:\\New Name.txt");
  EXPECT_EQ(db_.SetKey("C:\\old.txt"), 3);
  ASSERT_EQ(db_.SetKey("c:\\new name.TXT"), 2);
  EXPECT_STREQ(db_.GetKey(), "C:\\New Name.txt");
  EXPECT_STREQ(db_.GetNote(), "moving");

  // The rename onto an existing key fails in Update; ChangedUnderLock then releases the record
  // lock and keeps the store's error number before EditKey throws, which the final DelNote relies
  // on.
  QORNVDBException e = ExpectThrows([&] { db_.EditKey("C:\\TAKEN.txt"); });
  EXPECT_EQ(e.kind, 164);
  EXPECT_EQ(e.error, 9);
  EXPECT_EQ(std::string(e.text).rfind("Error Modifying Record in the Nivoras Database:\nError 9\n"
                                      "NVMgr: Error from cbt level\nC:\\Windows\\System32\\nv",
                                      0),
            0u)
      << e.text;
  EXPECT_EQ(Enumerate(),
            (std::vector<std::string>{"C:\\New Name.txt=moving", "C:\\taken.txt=stays"}));
  // The failed rename left no record lock behind: the record can be deleted.
  EXPECT_EQ(db_.DelNote("C:\\New Name.txt"), 1);
}

int g_flushes = 0;
bool g_fail_flush = false;
SysIoTable g_real_io;
// Counts every flush and, while g_fail_flush is set, fails it with -1 instead of forwarding to the
// saved real flush.
int CountFlush(int32_t h) {
  ++g_flushes;
  return g_fail_flush ? -1 : g_real_io.sysflush(h);
}

TEST_F(NoteOpsTest, AUnitOfRenamesIsStoredWithOneFlushOrNotAtAll) {
  const int notes = 50;
  auto key = [](const char* dir, int i) { return std::string(dir) + "\\f" + std::to_string(i); };
  for (int i = 0; i < notes; ++i) ASSERT_EQ(db_.EditNote(key("C:\\a", i).c_str(), "n"), 1);
  // The real I/O table is saved before sysflush is swapped, so CountFlush can forward to it and
  // the test can restore it afterwards.
  g_real_io = sysio;
  sysio.sysflush = CountFlush;
  auto rename_all = [&](const char* from, const char* to) {
    for (int i = 0; i < notes; ++i) {
      ASSERT_EQ(db_.SetKey(key(from, i).c_str()), 2) << i;
      db_.EditKey(key(to, i).c_str());
    }
  };
  {
    nvnotes::NoteUnit unit(&db_);
    ASSERT_TRUE(unit.active());
    g_flushes = 0;
    rename_all("C:\\a", "C:\\b");
    // None of the 50 renames inside the open unit reaches the disk by itself.
    EXPECT_EQ(g_flushes, 0);
    ASSERT_EQ(db_.SetKey(key("C:\\b", 7).c_str()), 2);  // seen inside the unit
    EXPECT_TRUE(unit.End());
    EXPECT_GE(g_flushes, 1);
    EXPECT_LE(g_flushes, 4);  // the unit's record, perhaps a checkpoint
  }
  EXPECT_EQ(db_.SetKey(key("C:\\a", 7).c_str()), 3);
  EXPECT_EQ(db_.SetKey(key("C:\\b", 7).c_str()), 2);

  // A unit that cannot be made durable leaves nothing behind, and the table
  // works on afterwards.
  {
    nvnotes::NoteUnit unit(&db_);
    rename_all("C:\\b", "C:\\c");
    g_fail_flush = true;
    // A unit whose flush fails reports false from End; the checks after the scope find none of its
    // renames stored.
    EXPECT_FALSE(unit.End());
    g_fail_flush = false;
  }
  sysio = g_real_io;
  EXPECT_EQ(db_.SetKey(key("C:\\c", 7).c_str()), 3);
  EXPECT_EQ(Enumerate().size(), static_cast<size_t>(notes));
  // The same renames succeed afterwards, so the failed unit left no locks or half-written state
  // behind.
  rename_all("C:\\b", "C:\\c");
  EXPECT_EQ(db_.SetKey(key("C:\\c", notes - 1).c_str()), 2);

  // A change that throws inside a unit does not cost the changes before it.
  {
    nvnotes::NoteUnit unit(&db_);
    ASSERT_EQ(db_.SetKey(key("C:\\c", 0).c_str()), 2);
    db_.EditKey("C:\\moved");
    ASSERT_EQ(db_.SetKey(key("C:\\c", 1).c_str()), 2);
    // Only this third rename throws; the checks after the scope show the two earlier changes in
    // the unit were kept.
    EXPECT_EQ(ExpectThrows([&] { db_.EditKey(key("C:\\c", 2).c_str()); }).kind, 164);
  }
  EXPECT_EQ(db_.SetKey("C:\\moved"), 2);
  EXPECT_EQ(db_.SetKey(key("C:\\c", 1).c_str()), 2);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(NoteOpsTest, NotesOfManySizesUpToTheRecordLimit) {
  const std::string key = "C:\\sizes\\note.txt";
  // Path and Remark with their terminators share one record of at most
  // 32767 bytes.
  const int largest = 32767 - static_cast<int>(key.size() + 1) - 1;
  // Sizes sit around small and power-of-two boundaries, and the note shrinks to 3 between the two
  // largest, so one record is rewritten both larger and smaller.
  std::vector<int> sizes = {0, 1, 9, 10, 11, 511, 512, 513, 4095, 8192, 20000, largest, 3, largest};
  for (int size : sizes) {
    std::string note(size, static_cast<char>('a' + size % 26));
    ASSERT_EQ(db_.EditNote(key.c_str(), note.c_str()), 1) << size;
    ASSERT_EQ(db_.SetKey(key.c_str()), 2);
    EXPECT_EQ(db_.GetNoteLength(), size);
    EXPECT_EQ(std::string(db_.GetNote()), note) << size;
  }
  std::string too_big(largest + 1, 'x');
  // One byte over the limit fails as a replace and as an add alike; the stored note keeps its size
  // and no box appears.
  EXPECT_EQ(db_.EditNote(key.c_str(), too_big.c_str()), -1);
  EXPECT_EQ(db_.EditNote("C:\\sizes\\othe.txt", too_big.c_str()), -1);
  ASSERT_EQ(db_.SetKey(key.c_str()), 2);
  EXPECT_EQ(db_.GetNoteLength(), largest);
  EXPECT_EQ(db_.SetKey("C:\\sizes\\othe.txt"), 3);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(NoteOpsTest, KeysUpToTheIndexLimit) {
  // 3 prefix characters plus 479 give the 482 the assertion below checks.
  std::string longest = "C:\\" + std::string(479, 'k');  // 482 characters
  ASSERT_EQ(longest.size(), 482u);
  EXPECT_EQ(db_.EditNote(longest.c_str(), "fits"), 1);
  EXPECT_EQ(db_.SetKey(longest.c_str()), 2);
  std::string too_long = longest + "k";
  EXPECT_EQ(db_.EditNote(too_long.c_str(), "does not fit"), -1);
  EXPECT_EQ(Enumerate(), std::vector<std::string>{longest + "=fits"});
}

TEST_F(NoteOpsTest, LookupFailuresAreShownOnceAndReturnMinusOne) {
  // Each lookup fails inside SetKey; FindForChange shows it in one box and returns -1, the readers
  // yield null, 0 or an empty string, and the rest throw their own kinds.
  QORNVDB closed("NVUtils", nullptr);  // never started: no table
  EXPECT_EQ(closed.EditNote("C:\\a", "x"), -1);
  EXPECT_EQ(closed.DelNote("C:\\a"), -1);
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0],
            "QOR Nivoras|Error Setting Search Field for the Nivoras Database:\nError 1\n"
            "NVUtils: Invalid database handle\nPath: C:\\a");
  EXPECT_EQ(closed.GetKey(), nullptr);
  EXPECT_EQ(closed.GetNote(), nullptr);
  EXPECT_EQ(closed.GetNoteLength(), 0);
  char out[8] = "junk";
  closed.GetKey(out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ExpectThrows([&] { closed.FindFirstKey(); }).kind, 148);
  EXPECT_EQ(ExpectThrows([&] { closed.FindNextKey(); }).kind, 152);
  EXPECT_EQ(ExpectThrows([&] { closed.SetNote(); }).kind, 168);
  EXPECT_EQ(ExpectThrows([&] { closed.DelNote(); }).kind, 156);
  EXPECT_EQ(ExpectThrows([&] { closed.SetKey("C:\\a"); }).kind, 124);
}

}  // namespace
