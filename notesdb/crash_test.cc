// A process killed (SIGKILL) at a random moment while it renames notes must
// leave a table that is sound: every note listed once, under its old or its
// new key, found again by a lookup of the key it is listed under, with its
// own text, and the store's own verifier satisfied.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "notesdb/qornvdb.h"
#include "test_util.h"
#include "recordstore/isam_verify.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

constexpr int kNotes = 160;

// Renaming short -> long makes the record grow (it moves to another slot);
// long -> short rewrites it where it is. The two names sort far apart, so
// the old and the new key usually live in different leaves of the index.
std::string Short(int i) { return "C:\\crash\\n" + std::to_string(i); }
std::string Long(int i) {
  return "C:\\crash\\a much longer folder name to move the record\\note number " +
         std::to_string(i) + ".txt";
}
std::string Text(int i) { return "note " + std::to_string(i) + std::string(40 + i % 50, '~'); }

// Renames every note to its other name, over and over, one line per rename.
NVTEST_CHILD_MAIN(renamer) {
  try {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    for (long n = 0;; ++n) {
      int i = static_cast<int>(n % kNotes);
      if (db.SetKey(Short(i).c_str()) == 2) {
        db.EditKey(Long(i).c_str());
      } else if (db.SetKey(Long(i).c_str()) == 2) {
        db.EditKey(Short(i).c_str());
      } else {
        std::cout << "missing " << i << std::endl;
        return 10;
      }
      std::cout << "r" << std::endl;
    }
  } catch (const QORNVDBException& e) {
    std::cout << "exception " << e.text << std::endl;
    return 20;
  }
}

class CrashTest : public nvtest::MachineTest {};

// Returns false once the test has failed (this table or an earlier one).
bool CheckTable(int round) {
  SCOPED_TRACE("after kill " + std::to_string(round));
  try {
    QORNVDB db("NVMgr", nullptr);
    db.StartDB("");  // takes over the dead process's "NVBackup"
    std::map<std::string, std::string> listed;
    int entries = 0;
    for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) {
      ++entries;
      listed[db.GetKey()] = db.GetNote();
    }
    EXPECT_EQ(entries, static_cast<int>(listed.size())) << "a key listed twice";
    for (int i = 0; i < kNotes; ++i) {
      int under = static_cast<int>(listed.count(Short(i)) + listed.count(Long(i)));
      EXPECT_EQ(under, 1) << "note " << i;
    }
    for (const auto& [key, note] : listed) {
      EXPECT_EQ(db.SetKey(key.c_str()), 2) << "listed but not found: " << key;
      EXPECT_EQ(db.GetNote(), note) << key;
      bool known = false;
      for (int i = 0; i < kNotes && !known; ++i) {
        if (key == Short(i) || key == Long(i)) {
          known = true;
          EXPECT_EQ(note, Text(i)) << key;
        }
      }
      EXPECT_TRUE(known) << key;
    }
    nvnotes_test::ExpectSoundTable(db, kNotes);
    db.TerminateDB(0);
  } catch (const QORNVDBException& e) {
    ADD_FAILURE() << "notes table: " << e.text;
  }
  return !::testing::Test::HasFailure();
}

// Every change of the store is committed through the table's journal (one
// record, one flush, then written in place), and whoever takes the table's
// lock after a writer died replays what it committed; so no kill can leave
// a key listed but not found, a slot running past the end of the data file,
// or a tree torn between two of its blocks.
//
// Each round starts a renamer, lets it make a random number of renames, waits
// a random fraction of a rename more and kills it; then the table is checked
// and the next renamer goes on from where the dead one stopped.
TEST_F(CrashTest, KilledInTheMiddleOfRenamesLeavesASoundTable) {
  {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    for (int i = 0; i < kNotes; ++i) ASSERT_EQ(db.EditNote(Short(i).c_str(), Text(i).c_str()), 1);
    db.TerminateDB(0);
  }
  std::mt19937 random(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++round;
    nvtest::Child renamer("renamer");
    int wanted = static_cast<int>(random() % 60) + 1;
    std::string line;
    int done = 0;
    while (done < wanted && renamer.ReadLine(&line)) {
      ASSERT_EQ(line, "r") << renamer.RemainingOutput();
      ++done;
    }
    ASSERT_EQ(done, wanted);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
    while (std::chrono::steady_clock::now() < until) {
    }
    renamer.Kill(9);
    renamer.Wait();
    if (!CheckTable(round)) break;
  }
  std::cout << round << " kills" << std::endl;
}

}  // namespace
