// BackupNotes and the compaction run by TerminateDB(1).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "test_util.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/msgbox.h"
#include "win32/profile.h"

namespace {

using nvnotes_test::ExpectThrows;
using nvnotes_test::Modified;
using nvtest::PrivateMachine;
using Notes = std::map<std::string, std::string>;

// Every note BackupNotes gives the two copied files starts with this text. The size check below
// takes its length without the terminating NUL, so 17 characters, plus 24 more characters and a
// final newline, for 42 in all.
constexpr char kBackupPrefix[] = "Nivoras Backup - ";

// Every (key, note) of a table, read with a table wrapper of its own.
Notes ReadTable(const std::string& name) {
  Notes notes;
  IsamTable t;
  // EXPECT rather than ASSERT: a table that fails to open still returns, as an empty map, which
  // then fails the comparison with the stored notes.
  EXPECT_EQ(t.Open(name.c_str(), 1), 1) << name << ": " << t.LastErrorText();
  EXPECT_EQ(t.SelectIndex("INDX_Path,U"), 1);
  // The scan runs in key order on the unique path index and stops at the first return other than
  // 1. An empty table gives an empty map, and field 0 (the key) and field 1 (the note) go straight
  // into it.
  for (int rc = t.First(); rc == 1; rc = t.Next()) {
    EXPECT_EQ(t.Read(0), 1);
    notes[t.FieldText(0)] = t.FieldText(1);
  }
  return notes;
}

// Lists the table's index names in the order IndexCount and IndexName give them. The compaction
// tests use it to check that only the two expected indexes remain.
std::vector<std::string> IndexNames(const std::string& name) {
  IsamTable t;
  EXPECT_EQ(t.Open(name.c_str(), 1), 1);
  std::vector<std::string> names;
  char buffer[64];
  for (int i = 0; i < t.IndexCount(); ++i) {
    t.IndexName(i, buffer, sizeof buffer);
    names.push_back(buffer);
  }
  return names;
}

// Gives -1 when stat fails, so a missing file compares smaller than any real file.
off_t Size(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 ? st.st_size : -1;
}

// Child program that opens the default table, reports "open" on stdout, then waits for one line on
// stdin before closing. While it waits, another process holds the table open.
NVTEST_CHILD_MAIN(hold_open) {
  QORNVDB db("NVMgr", nullptr);
  db.StartDB("");
  std::cout << "open" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  db.TerminateDB(0);
  return 0;
}

class BackupTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // Records every message box text and answers IDOK, so no test blocks on a box and each can
    // check that none appeared.
    nvplat::SetMessageBoxResponder([this](const nvplat::MessageBoxRequest& box) {
      boxes_.push_back(box.text);
      return IDOK;
    });
  }
  // Clears the responder, so a later test never calls into a destroyed fixture's vector.
  void TearDown() override { nvplat::SetMessageBoxResponder(nullptr); }
  // Stores notes for `count` keys; returns what was stored.
  Notes Fill(QORNVDB& db, int count, const std::string& prefix) {
    Notes stored;
    for (int i = 0; i < count; ++i) {
      std::string key = "C:\\data\\" + prefix + std::to_string(i) + ".txt";
      // Lengths vary from 20 to 319 so records differ in size. For example, i = 9 gives 20 + 333 %
      // 300 = 53 copies of 'j'.
      std::string note = std::string(20 + (i * 37) % 300, static_cast<char>('a' + i % 26));
      EXPECT_EQ(db.EditNote(key.c_str(), note.c_str()), 1);
      stored[key] = note;
    }
    return stored;
  }
  nvnotes_test::QuickRetries retries_;
  std::vector<std::string> boxes_;
};

TEST_F(BackupTest, IntoAnEmptyDirectoryCopiesEveryNoteAndDatesBothCopies) {
  PrivateMachine::WriteFile(machine_.Host("C:\\Backups\\.keep"), "");
  QORNVDB db("VOD", nullptr);
  db.StartDB("");
  Notes stored = Fill(db, 40, "n");
  char target[260] = "C:\\Backups";
  EXPECT_EQ(db.BackupNotes(target), 1);
  // On a fixed drive the target buffer is handed back as it was given. On a removable drive it is
  // rewritten, as the test below shows.
  EXPECT_STREQ(target, "C:\\Backups");  // fixed drive: unchanged
  EXPECT_EQ(ReadTable("C:\\Backups\\nv"), stored);
  for (const char* key : {"C:\\Backups\\nv.db", "C:\\Backups\\nv.idx"}) {
    // SetKey returns 2 for a key it finds and 3 for one it does not. Both copied files must have a
    // note.
    ASSERT_EQ(db.SetKey(key), 2) << key;
    std::string note = db.GetNote();
    EXPECT_EQ(note.rfind(kBackupPrefix, 0), 0u) << note;
    EXPECT_EQ(note.size(), sizeof kBackupPrefix - 1 + 24 + 1) << note;
    EXPECT_EQ(note.back(), '\n');
  }
  EXPECT_TRUE(boxes_.empty());
  db.TerminateDB(0);
}

TEST_F(BackupTest, IntoAMissingDirectoryThrows136AndLeavesTheTableClosedUntilInitDB) {
  QORNVDB db("VOD", nullptr);
  db.StartDB("");
  Notes stored = Fill(db, 5, "m");
  // Neither directory level exists, so the copy has nowhere to go.
  char target[260] = "C:\\nowhere\\deeper";
  QORNVDBException e = ExpectThrows([&] { db.BackupNotes(target); });
  EXPECT_EQ(e.kind, 136);
  EXPECT_EQ(std::string(e.text).rfind("Error Copying Nivoras Database:\nError ", 0), 0u);
  EXPECT_NE(std::string(e.text).find("\nSource: C:\\Windows\\System32\\nv, Target: "
                                     "C:\\nowhere\\deeper\\nv"),
            std::string::npos)
      << e.text;
  // After the failed copy the object still reports open, but lookups throw kind 124 until InitDB
  // reopens the table.
  EXPECT_EQ(db.isOpen, 1);
  EXPECT_EQ(ExpectThrows([&] { db.SetKey("C:\\data\\m1.txt"); }).kind, 124);
  EXPECT_EQ(db.InitDB(), 1);
  EXPECT_EQ(db.SetKey("C:\\data\\m1.txt"), 2);
  db.TerminateDB(0);
  // The failed backup leaves the source table's notes untouched.
  EXPECT_EQ(ReadTable("C:\\Windows\\System32\\nv"), stored);
}

TEST_F(BackupTest, OntoARemovableDriveKeysTheNotesWithoutTheDrive) {
  PrivateMachine::WriteFile(machine_.Host("E:\\stick\\.keep"), "");
  QORNVDB db("VOD", nullptr);
  db.StartDB("");
  Notes stored = Fill(db, 3, "r");
  char target[260] = "E:\\stick";
  EXPECT_EQ(db.BackupNotes(target), 1);
  // The drive letter is stripped from the target, and the copies' notes are keyed without it. That
  // is why the key with "E:" is not found (3).
  EXPECT_STREQ(target, "\\stick");
  EXPECT_EQ(ReadTable("E:\\stick\\nv"), stored);
  EXPECT_EQ(db.SetKey("\\stick\\nv.db"), 2);
  EXPECT_EQ(db.SetKey("\\stick\\nv.idx"), 2);
  EXPECT_EQ(db.SetKey("E:\\stick\\nv.db"), 3);
  db.TerminateDB(0);
}

TEST_F(BackupTest, CompactionRebuildsAHealthyTableAndRefreshesThePair) {
  const std::string dir = "C:\\Windows\\System32\\";
  auto db = std::make_unique<QORNVDB>("NVDBx", nullptr);
  db->StartDB("");
  Notes stored = Fill(*db, 120, "c");
  // Of the 60 even keys, the 30 that are multiples of 4 are deleted and the other 30 are
  // shortened. That leaves 90 notes and freed space in the data file for the rebuild to reclaim.
  for (int i = 0; i < 120; i += 2) {
    std::string key = "C:\\data\\c" + std::to_string(i) + ".txt";
    if (i % 4 == 0) {
      ASSERT_EQ(db->DelNote(key.c_str()), 1) << db->table->LastErrorText() << " cb " << db->table->cbError << "/" << db->table->cbContext << "/" << db->table->cbFunction;
      stored.erase(key);
    } else {
      ASSERT_EQ(db->EditNote(key.c_str(), "short"), 1);
      stored[key] = "short";
    }
  }
  EXPECT_EQ(Modified(), "1");
  off_t before = Size(machine_.Host(dir + "nv.db"));
  // Another process still has the table open: the rebuild is put off and
  // nothing changes.
  {
    nvtest::Child other("hold_open");
    ASSERT_TRUE(other.WaitForLine("open"));
    // While the child holds the table, TerminateDB(1) puts the rebuild off. The table stays open,
    // the flag stays "1", and no backup pair appears.
    db->TerminateDB(1);
    EXPECT_EQ(db->isOpen, 1);
    EXPECT_EQ(Modified(), "1");
    EXPECT_FALSE(PrivateMachine::Exists(machine_.Host(dir + "nvbak.db")));
    other.WriteLine("close");
    EXPECT_EQ(other.Wait(), 0);
  }
  // With the child gone, the rebuild runs. The table closes, the MODIFIED flag drops to "0", and
  // the backup pair is written.
  db->TerminateDB(1);
  EXPECT_EQ(db->isOpen, 0);
  EXPECT_EQ(Modified(), "0");
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
  // The object stands on the rebuilt table again, and it is sound.
  ASSERT_NE(db->table->database, nullptr);
  nvnotes_test::ExpectSoundTable(*db, static_cast<int>(stored.size()));
  EXPECT_EQ(db->SetKey("C:\\data\\c1.txt"), 2);
  db.reset();
  // Compared only after reset, once this object has let go of the file. Rebuilding drops the space
  // of the deleted and shortened notes.
  EXPECT_LT(Size(machine_.Host(dir + "nv.db")), before);
  EXPECT_EQ(ReadTable(dir + "nv"), stored);
  EXPECT_EQ(ReadTable(dir + "nvbak"), stored);
  EXPECT_EQ(IndexNames(dir + "nv"), (std::vector<std::string>{"INDX_Path,U", "Physical Index"}));
  // Without the flag set, terminating with compact just closes.
  QORNVDB again("NVDBx", nullptr);
  again.StartDB("");
  ASSERT_EQ(again.EditNote("C:\\data\\new.txt", "new"), 1);
  again.TerminateDB(1);
  EXPECT_EQ(again.isOpen, 0);
  EXPECT_EQ(again.table->database, nullptr);
  // The pair still holds the first object's notes, without the note "again" added.
  EXPECT_EQ(ReadTable(dir + "nvbak"), stored);  // not refreshed
}

TEST_F(BackupTest, CompactionPutsThePairBackOverADamagedTable) {
  const std::string dir = "C:\\Windows\\System32\\";
  Notes stored;
  {
    QORNVDB db("NVDBx", nullptr);
    db.StartDB("");
    stored = Fill(db, 50, "d");
    // Sets the flag directly, so this TerminateDB(1) compacts and makes the backup pair.
    WriteProfileStringA("Nivoras", "MODIFIED", "1");
    db.TerminateDB(1);  // healthy: makes the pair
    ASSERT_EQ(Modified(), "0");
  }
  {
    // Damage: an index nobody defined.
    IsamTable t;
    // Opened with mode 0 so an index can be added. The stray index is the damage the next
    // compaction must undo.
    ASSERT_EQ(t.Open((dir + "nv").c_str(), 0), 1);
    const char* const fields[] = {"Remark", nullptr};
    ASSERT_EQ(t.AddIndex("INDX_Stray", fields), 1);
  }
  {
    QORNVDB db("NVDBx", nullptr);
    db.StartDB("");
    ASSERT_EQ(db.EditNote("C:\\data\\d1.txt", "changed after the backup"), 1);
    EXPECT_EQ(Modified(), "1");
    db.TerminateDB(1);
    EXPECT_EQ(db.isOpen, 0);
    EXPECT_EQ(Modified(), "0");
  }
  EXPECT_EQ(IndexNames(dir + "nv"), (std::vector<std::string>{"INDX_Path,U", "Physical Index"}));
  // The damaged table was replaced by the pair. The edit to d1 made after the backup is gone, and
  // so is the stray index.
  EXPECT_EQ(ReadTable(dir + "nv"), stored);  // the pair's notes
}

// A table whose records fail the store's check is neither copied over the
// backup pair nor rebuilt: the compaction refuses with advice, and both
// pairs stay as they were.
TEST_F(BackupTest, CompactionRefusesADamagedTableAndKeepsThePair) {
  const std::string dir = "C:\\Windows\\System32\\";
  Notes stored;
  {
    QORNVDB db("NVDBx", nullptr);
    db.StartDB("");
    stored = Fill(db, 40, "e");
    WriteProfileStringA("Nivoras", "MODIFIED", "1");
    db.TerminateDB(1);  // makes the pair
    ASSERT_EQ(Modified(), "0");
  }
  // Flip bytes inside the last record's key: its slot stays well formed,
  // but its key no longer matches the one in the index.
  std::string data = PrivateMachine::ReadFile(machine_.Host(dir + "nv.db"));
  // rfind picks the last stored key with this prefix. Offset 8 is the first character after
  // "C:\data\", that is the 'e', which becomes 'X'.
  size_t at = data.rfind("C:\\data\\e");
  ASSERT_NE(at, std::string::npos);
  data[at + 8] = 'X';
  PrivateMachine::WriteFile(machine_.Host(dir + "nv.db"), data);
  const std::string damaged = data;
  const std::string pair_db = PrivateMachine::ReadFile(machine_.Host(dir + "nvbak.db"));
  QORNVDB db("NVDBx", nullptr);
  db.StartDB("");
  // Raises the flag so TerminateDB(1) attempts a compaction, which the damaged record must stop.
  WriteProfileStringA("Nivoras", "MODIFIED", "1");
  QORNVDBException e = ExpectThrows([&] { db.TerminateDB(1); });
  EXPECT_EQ(e.kind, 136);
  EXPECT_NE(std::string(e.text).find("is damaged and was not compacted.\nRun nvexp check; "),
            std::string::npos)
      << e.text;
  // After the refusal nothing changed: the table is still open, the flag is still "1", and both
  // data files match byte for byte.
  EXPECT_EQ(db.isOpen, 1);
  EXPECT_EQ(Modified(), "1");
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host(dir + "nvbak.db")), pair_db);
  EXPECT_EQ(ReadTable(dir + "nvbak"), stored);
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host(dir + "nv.db")), damaged);
}

}  // namespace
