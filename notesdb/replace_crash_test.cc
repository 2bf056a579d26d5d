// A process killed while it creates the notes table or compacts it must
// leave a table the next program opens: on creation an empty, sound table
// (or none, made again by the next start); on compaction every note of the
// table as it was, sound, and a backup pair that is either the one from
// before or a sound copy of the table. Real child processes are killed at
// every step of the I/O table's writes (countdown), at every step of putting
// new files in place, and at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/qornvdb.h"
#include "table_files.h"
#include "test_util.h"
#include "recordstore/io.h"
#include "recordstore/isam_verify.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/profile.h"

namespace {

using Notes = std::map<std::string, std::string>;
using nvtest::PrivateMachine;

const std::string kDir = "C:\\Windows\\System32\\";

// --- the child: dies at the Nth write-side I/O call or the Kth replace step

long g_io_left = -1;    // calls until death; -1: never
long g_steps_left = -1;
long g_io_calls = 0;
long g_steps = 0;
SysIoTable g_real;

void Tick() {
  ++g_io_calls;
  if (g_io_left > 0 && --g_io_left == 0) kill(getpid(), SIGKILL);
}

int WriteAt(int32_t h, int32_t off, int32_t n, const void* buf) {
  Tick();
  return g_real.syswriteat(h, off, n, buf);
}
int WriteBlk(int32_t h, int32_t b, int32_t size, const void* buf) {
  Tick();
  return g_real.syswriteblk(h, b, size, buf);
}
int Flush(int32_t h) {
  Tick();
  return g_real.sysflush(h);
}
int32_t Create(const char* path) {
  Tick();
  return g_real.syscreate(path);
}
int Delete(const char* path) {
  Tick();
  return g_real.sysdelete(path);
}

void StepKill(const char*) {
  ++g_steps;
  if (g_steps_left > 0 && --g_steps_left == 0) kill(getpid(), SIGKILL);
}

// args: "io" N | "step" K | "none"
void ArmKill(const std::vector<std::string>& args) {
  g_real = sysio;
  sysio.syswriteat = WriteAt;
  sysio.syswriteblk = WriteBlk;
  sysio.sysflush = Flush;
  sysio.syscreate = Create;
  sysio.sysdelete = Delete;
  nvnotes::SetReplaceStepHook(StepKill);
  if (args.size() == 2 && args[0] == "io") g_io_left = std::stol(args[1]);
  if (args.size() == 2 && args[0] == "step") g_steps_left = std::stol(args[1]);
}

NVTEST_CHILD_MAIN(compactor) {
  try {
    QORNVDB db("NVExp", nullptr);
    db.StartDB("");
    ArmKill(args);
    std::cout << "go" << std::endl;
    db.TerminateDB(1);
    std::cout << "done " << g_io_calls << " " << g_steps << std::endl;
    return db.isOpen == 0 ? 0 : 3;
  } catch (const QORNVDBException& e) {
    std::cout << "exception " << e.text << std::endl;
    return 20;
  }
}

NVTEST_CHILD_MAIN(creator) {
  try {
    // Starting the store puts the I/O table back to its defaults.
    if (IsamTable::InitStore(16, 512) != 1) return 30;
    ArmKill(args);
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    std::cout << "done " << g_io_calls << " " << g_steps << std::endl;
    db.TerminateDB(0);
    return 0;
  } catch (const QORNVDBException& e) {
    std::cout << "exception " << e.text << std::endl;
    return 20;
  }
}

// --- the parent

// Every note of a closed table, read on its own; the table must pass the
// store's check. Empty when the table cannot be opened (a failure is added).
Notes SoundTableNotes(const std::string& base) {
  Notes notes;
  IsamTable t;
  if (t.Open(base.c_str(), 2) != 1) {
    ADD_FAILURE() << base << ": " << t.LastErrorText();
    return notes;
  }
  if (t.SelectIndex("INDX_Path,U") != 1) {
    ADD_FAILURE() << base << ": no key index";
    return notes;
  }
  nvstore::DatabaseCheck check;
  EXPECT_EQ(nvstore::VerifyDatabase(t.database, &check), 1) << base;
  for (const std::string& p : check.problems) ADD_FAILURE() << base << ": " << p;
  for (int rc = t.First(); rc == 1; rc = t.Next()) {
    EXPECT_EQ(t.Read(0), 1);
    notes[t.FieldText(0)] = t.FieldText(1);
  }
  return notes;
}

class ReplaceCrashTest : public nvtest::MachineTest {
 protected:
  std::string Host(const std::string& name) { return machine_.Host(kDir + name); }

  // Removes every file of nv, nvbak and their aside tables.
  void Clear() {
    for (const char* base : {"nv", "nvbak", "nv_new", "nvbak_new"}) {
      for (const char* ext : {".db", ".idx", ".jnl"}) {
        std::filesystem::remove(Host(std::string(base) + ext));
      }
    }
  }
  void Snapshot() {
    for (const char* name : {"nv.db", "nv.idx", "nvbak.db", "nvbak.idx"}) {
      std::filesystem::copy_file(Host(name), snapshot_ + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  void Restore() {
    Clear();
    for (const char* name : {"nv.db", "nv.idx", "nvbak.db", "nvbak.idx"}) {
      std::filesystem::copy_file(snapshot_ + "/" + name, Host(name));
    }
    WriteProfileStringA("Nivoras", "MODIFIED", "1");
  }

  // A table whose backup pair holds `old_` and which itself holds `now_`,
  // with enough deleted and rewritten notes that a compaction moves data.
  void MakeTables(int count) {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    for (int i = 0; i < count; ++i) {
      std::string key = "c:\\data\\f" + std::to_string(i) + ".txt";
      std::string note = std::string(30 + (i * 41) % 200, static_cast<char>('a' + i % 26));
      ASSERT_EQ(db.EditNote(key.c_str(), note.c_str()), 1);
      old_[key] = note;
    }
    WriteProfileStringA("Nivoras", "MODIFIED", "1");
    db.TerminateDB(1);  // makes the pair
    ASSERT_EQ(db.isOpen, 0);
    db.StartDB("");
    now_ = old_;
    for (int i = 0; i < count; i += 3) {
      std::string key = "c:\\data\\f" + std::to_string(i) + ".txt";
      if (i % 2 == 0) {
        ASSERT_EQ(db.DelNote(key.c_str()), 1);
        now_.erase(key);
      } else {
        ASSERT_EQ(db.EditNote(key.c_str(), "changed"), 1);
        now_[key] = "changed";
      }
    }
    db.TerminateDB(0);
    ASSERT_EQ(SoundTableNotes(kDir + "nvbak"), old_);
    Snapshot();
  }

  // After a killed compaction: the next start sees every note, the table
  // is sound, nothing is left aside, and the pair is the old one or a sound
  // copy of the table. False once the test failed.
  bool ExpectIntactAfterCompaction(const std::string& when) {
    SCOPED_TRACE(when);
    try {
      QORNVDB db("NVMgr", nullptr);
      db.StartDB("");
      Notes listed;
      for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) {
        listed[db.GetKey()] = db.GetNote();
      }
      EXPECT_EQ(listed, now_);
      nvnotes_test::ExpectSoundTable(db, static_cast<int>(now_.size()));
      db.TerminateDB(0);
    } catch (const QORNVDBException& e) {
      ADD_FAILURE() << e.text;
    }
    for (const char* name : {"nv_new.db", "nv_new.idx", "nvbak_new.db", "nvbak_new.idx"}) {
      EXPECT_FALSE(PrivateMachine::Exists(Host(name))) << name;
    }
    Notes pair = SoundTableNotes(kDir + "nvbak");
    EXPECT_TRUE(pair == old_ || pair == now_) << "backup pair of " << pair.size() << " notes";
    return !::testing::Test::HasFailure();
  }

  // Runs a compactor with `args` to its end; its counts of I/O calls and
  // replace steps.
  std::pair<long, long> CountCompaction() {
    Restore();
    nvtest::Child child("compactor", {"none"});
    std::string line;
    EXPECT_TRUE(child.WaitForLine("go"));
    EXPECT_TRUE(child.ReadLine(&line)) << child.RemainingOutput();
    EXPECT_EQ(child.Wait(), 0) << line;
    long io = 0, steps = 0;
    sscanf(line.c_str(), "done %ld %ld", &io, &steps);
    return {io, steps};
  }

  Notes old_, now_;
  std::string snapshot_ = machine_.Host("C:\\snapshot");
  nvnotes_test::QuickRetries retries_;
};

TEST_F(ReplaceCrashTest, CompactionKilledAtAnyWriteOrRenameLosesNothing) {
  std::filesystem::create_directories(snapshot_);
  MakeTables(300);
  auto [io_calls, steps] = CountCompaction();
  ASSERT_TRUE(ExpectIntactAfterCompaction("a compaction run to its end"));
  ASSERT_GT(io_calls, 0);
  EXPECT_EQ(steps, 8);  // four for the pair, four for the table
  // Every write-side call while the calls are few, else spread over them.
  long stride = std::max(1L, io_calls / 80);
  for (long n = 1; n <= io_calls; n += stride) {
    Restore();
    nvtest::Child child("compactor", {"io", std::to_string(n)});
    EXPECT_EQ(child.Wait(), 128 + 9) << "call " << n << ": " << child.RemainingOutput();
    if (!ExpectIntactAfterCompaction("killed at write-side call " + std::to_string(n))) return;
  }
  for (long k = 1; k <= steps; ++k) {
    Restore();
    nvtest::Child child("compactor", {"step", std::to_string(k)});
    EXPECT_EQ(child.Wait(), 128 + 9) << "step " << k << ": " << child.RemainingOutput();
    if (!ExpectIntactAfterCompaction("killed after replace step " + std::to_string(k))) return;
  }
}

TEST_F(ReplaceCrashTest, CompactionKilledAtRandomMomentsLosesNothing) {
  std::filesystem::create_directories(snapshot_);
  MakeTables(600);
  auto start = std::chrono::steady_clock::now();
  CountCompaction();
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(ExpectIntactAfterCompaction("a compaction run to its end"));
  std::mt19937 random(std::random_device{}());
  for (int round = 1; round <= 25; ++round) {
    Restore();
    nvtest::Child child("compactor", {"none"});
    ASSERT_TRUE(child.WaitForLine("go"));
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(random() % static_cast<unsigned long>(took + 1));
    while (std::chrono::steady_clock::now() < until) {
    }
    child.Kill(9);
    child.Wait();
    if (!ExpectIntactAfterCompaction("SIGKILL round " + std::to_string(round))) return;
  }
}

// The first start of a machine creates the table. Killed at any write of
// that, the next start still opens a sound table (made again when needed),
// at once and without a retry pause.
TEST_F(ReplaceCrashTest, CreationKilledAtAnyWriteOrRenameLeavesATableTheNextStartOpens) {
  long io_calls = 0, steps = 0;
  {
    nvtest::Child child("creator", {"none"});
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line)) << child.RemainingOutput();
    ASSERT_EQ(child.Wait(), 0) << line;
    sscanf(line.c_str(), "done %ld %ld", &io_calls, &steps);
  }
  ASSERT_GT(io_calls, 0);
  auto check = [&](const std::string& when) -> bool {
    SCOPED_TRACE(when);
    nvnotes_test::Pauses().clear();
    try {
      QORNVDB db("NVMgr", nullptr);
      db.StartDB("");
      EXPECT_EQ(db.FindFirstKey(), -3);
      EXPECT_EQ(db.EditNote("c:\\a.txt", "a"), 1);
      nvnotes_test::ExpectSoundTable(db, 1);
      db.TerminateDB(0);
    } catch (const QORNVDBException& e) {
      ADD_FAILURE() << e.text;
    }
    EXPECT_TRUE(nvnotes_test::Pauses().empty());
    EXPECT_FALSE(PrivateMachine::Exists(Host("nv_new.db")));
    EXPECT_FALSE(PrivateMachine::Exists(Host("nv_new.idx")));
    return !::testing::Test::HasFailure();
  };
  for (long n = 1; n <= io_calls; ++n) {
    Clear();
    nvtest::Child child("creator", {"io", std::to_string(n)});
    EXPECT_EQ(child.Wait(), 128 + 9) << "call " << n << ": " << child.RemainingOutput();
    if (!check("killed at write-side call " + std::to_string(n))) return;
  }
  for (long k = 1; k <= steps; ++k) {
    Clear();
    nvtest::Child child("creator", {"step", std::to_string(k)});
    EXPECT_EQ(child.Wait(), 128 + 9) << "step " << k << ": " << child.RemainingOutput();
    if (!check("killed after replace step " + std::to_string(k))) return;
  }
}

}  // namespace
