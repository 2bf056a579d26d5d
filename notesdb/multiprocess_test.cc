// Several real processes on one notes table: storing, renaming and deleting
// at once, a record lock held by another process, and a process killed in
// the middle of its changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "test_util.h"
#include "recordstore/isam.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/msgbox.h"
#include "win32/profile.h"

namespace {

using Notes = std::map<std::string, std::string>;

// Gives each worker its own directory of keys. Renamed moves a key into a subdirectory and changes
// its case.
std::string Key(const std::string& who, int i) {
  return "C:\\work\\" + who + "\\file " + std::to_string(i) + ".txt";
}
std::string Renamed(const std::string& who, int i) {
  return "C:\\work\\" + who + "\\Renamed\\FILE " + std::to_string(i) + ".TXT";
}
std::string NoteText(const std::string& who, int i, int version) {
  // The padding runs from 0 to 699 dots so the notes differ in length; for i = 14 it is 742 % 700
  // = 42 dots.
  return who + " note " + std::to_string(i) + " v" + std::to_string(version) +
         std::string((i * 53) % 700, '.');
}

// What one worker leaves behind: for every i, added; every third renamed;
// every fifth (not renamed) deleted; every other one rewritten.
Notes Expected(const std::string& who, int count) {
  Notes notes;
  for (int i = 0; i < count; ++i) {
    // The skip and the rename test follow the worker's order, in which renaming comes first. So i
    // = 15 is renamed and kept, while i = 5 and i = 10 are deleted.
    if (i % 5 == 0 && i % 3 != 0) continue;
    std::string key = i % 3 == 0 ? Renamed(who, i) : Key(who, i);
    // Even indexes end at version 2, because the worker rewrites them after the rename.
    notes[key] = NoteText(who, i, i % 2 == 0 ? 2 : 1);
  }
  return notes;
}

Notes ReadAll(QORNVDB& db) {
  Notes notes;
  // Walks every note in key order and stops at the first result other than 1.
  for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) notes[db.GetKey()] = db.GetNote();
  return notes;
}

// Takes a name and a count as arguments, and each exit code marks the step that failed. A found
// key from SetKey is expected to return 2.
NVTEST_CHILD_MAIN(worker) {
  const std::string who = args.at(0);
  const int count = std::stoi(args.at(1));
  try {
    QORNVDB db(("NV" + who).c_str(), nullptr);
    db.StartDB("");
    std::cout << "started" << std::endl;
    for (int i = 0; i < count; ++i) {
      if (db.EditNote(Key(who, i).c_str(), NoteText(who, i, 1).c_str()) != 1) return 10;
      if (i % 3 == 0) {
        if (db.SetKey(Key(who, i).c_str()) != 2) return 11;
        db.EditKey(Renamed(who, i).c_str());
      } else if (i % 5 == 0) {
        if (db.DelNote(Key(who, i).c_str()) != 1) {
          std::cout << "delete failed: " << db.table->LastErrorText() << std::endl;
          return 12;
        }
      }
      // Mirrors Expected: an even note is rewritten unless the step above deleted it.
      if (i % 2 == 0 && !(i % 5 == 0 && i % 3 != 0)) {
        std::string key = i % 3 == 0 ? Renamed(who, i) : Key(who, i);
        if (db.EditNote(key.c_str(), NoteText(who, i, 2).c_str()) != 1) return 13;
      }
      // Everyone also writes the one shared note.
      if (db.EditNote("C:\\work\\shared.txt", who.c_str()) != 1) return 14;
    }
    db.TerminateDB(0);
  } catch (const QORNVDBException& e) {
    std::cout << "exception " << e.text << std::endl;
    return 20;
  }
  return 0;
}

// Opens the table file in shared mode, finds the record by path and locks it through LockRecord.
// It prints "locked" and keeps the lock until the parent sends a line on stdin.
NVTEST_CHILD_MAIN(hold_record_lock) {
  IsamTable t;
  if (t.Open(args.at(0).c_str(), 1) != 1) return 10;
  if (t.SetFieldText(t.FieldNumber("Path"), args.at(1).c_str()) != 1 || t.Find() != 2) return 11;
  int lock = 0;
  if (t.LockRecord(&lock) != 1) return 12;
  std::cout << "locked" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return t.UnlockRecord(lock) == 1 ? 0 : 13;
}

// Runs until it is killed. Each "done i" line is printed only after note i and any rename of it
// have returned, and every fourth note, where i % 4 is 1, is renamed.
NVTEST_CHILD_MAIN(add_until_killed) {
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  for (int i = 0;; ++i) {
    std::string key = Key("victim", i);
    if (db.EditNote(key.c_str(), NoteText("victim", i, 1).c_str()) != 1) return 10;
    if (i % 4 == 1) {
      db.SetKey(key.c_str());
      db.EditKey(Renamed("victim", i).c_str());
    }
    std::cout << "done " << i << std::endl;
  }
}

NVTEST_CHILD_MAIN(delete_note) {
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  int rc = db.DelNote(args.at(0).c_str());
  db.TerminateDB(0);
  return rc == 1 ? 0 : 1;
}

NVTEST_CHILD_MAIN(first_start) {
  std::string line;
  std::getline(std::cin, line);  // all children start together
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  int rc = db.EditNote(args.at(0).c_str(), "mine");
  db.TerminateDB(0);
  return rc == 1 ? 0 : 1;
}

// Child: what a compaction leaves in win.ini, written by another process.
NVTEST_CHILD_MAIN(clear_modified) {
  // Exits 0 only if win.ini was written.
  return WriteProfileStringA(nvnotes::kProfileSection, nvnotes::kModifiedEntry, "0") ? 0 : 1;
}

class MultiProcessTest : public nvtest::MachineTest {};

// Changes while MODIFIED already reads "1" leave win.ini alone (one stat
// each); when another process resets it to "0", the next change here sets
// it again.
TEST_F(MultiProcessTest, TheModifiedFlagFollowsAResetByAnotherProcess) {
  // Every message box is answered with IDOK, so no box blocks the test.
  nvplat::SetMessageBoxResponder([](const nvplat::MessageBoxRequest&) { return IDOK; });
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  ASSERT_EQ(db.EditNote("C:\\a.txt", "one"), 1);
  ASSERT_EQ(db.EditNote("C:\\a.txt", "two"), 1);
  ASSERT_EQ(nvnotes_test::Modified(), "1");
  const std::string ini = *nvplat::ProfileFilePath(nullptr);
  // Waits until the newest of the ini file's mtime and ctime is more than 110 ms old, or 3.1 s old
  // when both have zero nanoseconds.
  auto settled = [&] {  // old enough for this process to trust its parse
    return nvtest::WaitUntil([&] {
      struct stat st;
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
      if (stat(ini.c_str(), &st) != 0) return false;
      bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
      return ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) >
             (coarse ? 3100000000 : 110000000);
    });
  };
  ASSERT_TRUE(settled());
  ASSERT_EQ(nvnotes_test::Modified(), "1");
  struct stat before;
  ASSERT_EQ(stat(ini.c_str(), &before), 0);
  uint64_t calls = nvplat::ProfileSystemCalls();
  ASSERT_EQ(db.EditNote("C:\\a.txt", "three"), 1);
  ASSERT_EQ(db.DelNote("C:\\a.txt"), 1);
  // Two changes cost two profile system calls, and an unchanged inode shows the file was not
  // rewritten.
  EXPECT_EQ(nvplat::ProfileSystemCalls() - calls, 2u);
  struct stat after;
  ASSERT_EQ(stat(ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  nvtest::Child other("clear_modified");
  ASSERT_EQ(other.Wait(), 0);
  // An added note leaves the flag at "0". Changing that note's text again sets it to "1".
  ASSERT_EQ(db.EditNote("C:\\b.txt", "new"), 1);  // adding leaves it alone
  EXPECT_EQ(nvnotes_test::Modified(), "0");
  ASSERT_EQ(db.EditNote("C:\\b.txt", "changed"), 1);
  EXPECT_EQ(nvnotes_test::Modified(), "1");
  db.TerminateDB(0);
  nvplat::SetMessageBoxResponder(nullptr);
}

TEST_F(MultiProcessTest, StartsOnAMissingTableCreateItOnce) {
  std::vector<nvtest::Child> children;
  // Every child blocks on stdin until "go" reaches them all, so their starts overlap.
  for (int i = 0; i < 4; ++i) children.emplace_back("first_start", std::vector<std::string>{Key("s", i)});
  for (auto& child : children) child.WriteLine("go");
  for (auto& child : children) EXPECT_EQ(child.Wait(), 0) << child.RemainingOutput();
  QORNVDB db("NVMgr", nullptr);
  db.StartDB("");
  Notes found = ReadAll(db);
  EXPECT_EQ(found.size(), 4u);  // a second create would have wiped earlier notes
  for (int i = 0; i < 4; ++i) EXPECT_EQ(found[Key("s", i)], "mine");
  db.TerminateDB(0);
}

TEST_F(MultiProcessTest, ARecordRemovedElsewhereAfterTheLookupIsNeverConfusedWithItsNeighbour) {
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  for (const char* key : {"C:\\a", "C:\\b", "C:\\c", "C:\\d"}) ASSERT_EQ(db.EditNote(key, key), 1);
  // Rename: the looked-up note disappears before the rename.
  ASSERT_EQ(db.SetKey("C:\\b"), 2);
  // The note is deleted by another process after SetKey found it, so the rename that follows must
  // throw and must not touch "C:\c".
  ASSERT_EQ(nvtest::Child("delete_note", {"C:\\b"}).Wait(), 0);
  QORNVDBException e = nvnotes_test::ExpectThrows([&] { db.EditKey("C:\\x"); });
  EXPECT_EQ(e.kind, 164);
  EXPECT_EQ(e.error, 4);
  // Delete of the current record: the same.
  ASSERT_EQ(db.SetKey("C:\\c"), 2);
  ASSERT_EQ(nvtest::Child("delete_note", {"C:\\c"}).Wait(), 0);
  EXPECT_EQ(nvnotes_test::ExpectThrows([&] { db.DelNote(); }).kind, 166);
  // Only the two untouched notes remain, and the table must still check as sound with 2 records.
  EXPECT_EQ(ReadAll(db), (Notes{{"C:\\a", "C:\\a"}, {"C:\\d", "C:\\d"}}));
  nvnotes_test::ExpectSoundTable(db, 2);
  db.TerminateDB(0);
}

TEST_F(MultiProcessTest, FourWritersAtOnceLoseNothing) {
  constexpr int kCount = 40;
  const std::vector<std::string> workers = {"a", "b", "c", "d"};
  {
    // Create the table first so that every worker opens the same files.
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    db.TerminateDB(0);
  }
  std::vector<nvtest::Child> children;
  // The workers run at the same time on disjoint keys, apart from the one shared note.
  for (const std::string& who : workers) children.emplace_back("worker", std::vector<std::string>{who, std::to_string(kCount)});
  for (auto& child : children) {
    EXPECT_EQ(child.Wait(), 0) << child.RemainingOutput();
  }
  Notes expected;
  for (const std::string& who : workers) {
    Notes part = Expected(who, kCount);
    expected.insert(part.begin(), part.end());
  }
  QORNVDB db("NVMgr", nullptr);
  db.StartDB("");
  Notes found = ReadAll(db);
  ASSERT_EQ(found.count("C:\\work\\shared.txt"), 1u);
  // The shared note must end up holding exactly one worker's name.
  EXPECT_EQ(std::set<std::string>(workers.begin(), workers.end()).count(found["C:\\work\\shared.txt"]), 1u);
  found.erase("C:\\work\\shared.txt");
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected);
  // The count includes the shared note on top of the workers' notes.
  nvnotes_test::ExpectSoundTable(db, static_cast<int>(expected.size()) + 1);
  db.TerminateDB(0);
}

TEST_F(MultiProcessTest, ARecordLockedElsewhereFailsRenameAndDeleteWithTheirKinds) {
  std::vector<std::string> boxes;
  // Every box text is collected, so the count below shows that only the last failure raised a box.
  nvplat::SetMessageBoxResponder([&](const nvplat::MessageBoxRequest& box) {
    boxes.push_back(box.text);
    return IDOK;
  });
  QORNVDB db("NVMon", nullptr);
  db.StartDB("");
  ASSERT_EQ(db.EditNote("C:\\locked.txt", "held"), 1);
  ASSERT_EQ(db.SetKey("C:\\locked.txt"), 2);
  nvtest::Child holder("hold_record_lock", {db.dbBasePath, "C:\\locked.txt"});
  ASSERT_TRUE(holder.WaitForLine("locked"));
  // The retries are restored to their earlier values once the holder has released the lock.
  isamlockretry(3, 5, 100);  // the store's retries, shortened for the test
  QORNVDBException e = nvnotes_test::ExpectThrows([&] { db.EditKey("C:\\moved.txt"); });
  EXPECT_EQ(e.kind, 156);
  EXPECT_EQ(e.error, 26);
  EXPECT_EQ(nvnotes_test::ExpectThrows([&] { db.DelNote(); }).kind, 156);
  // Even reading a record another process holds locked is refused.
  EXPECT_EQ(db.DelNote("C:\\locked.txt"), -1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Error Getting Record from the Nivoras Database:\nError 26\n", 0), 0u)
      << boxes[0];
  holder.WriteLine("release");
  EXPECT_EQ(holder.Wait(), 0);
  isamlockretry(25, 50, 10000);
  ASSERT_EQ(db.SetKey("C:\\locked.txt"), 2);
  EXPECT_STREQ(db.GetNote(), "held");
  db.EditKey("C:\\moved.txt");
  // The old key now gets 3, not the 2 returned for a found key.
  EXPECT_EQ(db.SetKey("C:\\locked.txt"), 3);
  EXPECT_EQ(db.DelNote("C:\\moved.txt"), 1);
  db.TerminateDB(0);
  nvplat::SetMessageBoxResponder(nullptr);
}

TEST_F(MultiProcessTest, AProcessKilledMidChangeLeavesAUsableTable) {
  {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    db.TerminateDB(0);
  }
  nvtest::Child victim("add_until_killed");
  std::string line;
  int done = -1;
  // Reads until the victim reports at least 40 finished notes, then kills it with signal 9.
  while (done < 40 && victim.ReadLine(&line)) {
    if (line.rfind("done ", 0) == 0) done = std::stoi(line.substr(5));
  }
  victim.Kill(9);
  victim.Wait();
  ASSERT_GE(done, 40);
  // The victim ran on while its lines were read: the last one it printed
  // bounds what it finished.
  std::istringstream rest(victim.RemainingOutput());
  while (std::getline(rest, line)) {
    if (line.rfind("done ", 0) == 0) done = std::max(done, std::stoi(line.substr(5)));
  }
  QORNVDB db("NVMgr", nullptr);
  db.StartDB("");  // the dead process's "NVBackup" is taken over
  Notes found = ReadAll(db);
  // Every note the victim reported as done must be there under its final key, with version 1 text.
  for (int i = 0; i <= done; ++i) {
    std::string key = i % 4 == 1 ? Renamed("victim", i) : Key("victim", i);
    ASSERT_EQ(found.count(key), 1u) << key;
    EXPECT_EQ(found[key], NoteText("victim", i, 1));
  }
  // Allows at most one note beyond those reported done, for the change in progress when the kill
  // arrived.
  EXPECT_LE(found.size(), static_cast<size_t>(done + 2));
  nvnotes_test::ExpectSoundTable(db, static_cast<int>(found.size()));
  // The table takes changes again.
  EXPECT_EQ(db.EditNote("C:\\after.txt", "after"), 1);
  EXPECT_EQ(db.SetKey("C:\\after.txt"), 2);
  db.TerminateDB(0);
}

}  // namespace
