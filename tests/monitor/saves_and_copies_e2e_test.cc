// Notes that survive what people and their tools really do, with the built
// monitor running: editors' saves (sed -i, a Python os.replace save, vim
// with and without a kept backup, removal and a new file, cp --backup) and
// moves that the file system makes as a copy and a removal (mv and
// rsync --remove-source-files to a drive on another file system: F:, a
// removable drive in /dev/shm).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "monitor_harness.h"
#include "nvplat/machine.h"
#include "nvplat/modes.h"

namespace {

using namespace nvmon_test;
using nvtest::PrivateMachine;

// The folder in shared memory that plays a drive on another file system.
std::string MakeShmFolder() {
  std::string pattern = "/dev/shm/nvtest-f.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

class SavesAndCopiesTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    InstallDriver(machine_);
    f_host_ = MakeShmFolder();
    ASSERT_FALSE(f_host_.empty());
    ASSERT_TRUE(nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, machine_.c_host()},
                                       {'E', nvplat::DriveType::kRemovable, machine_.e_host()},
                                       {'F', nvplat::DriveType::kRemovable, f_host_}},
                                      "C:\\Windows\\System32"));
  }
  void TearDown() override {
    RemoveDriverService();
    std::error_code ignored;
    std::filesystem::remove_all(f_host_, ignored);
  }
  std::string C(const std::string& rel) { return machine_.c_host() + "/" + rel; }
  std::string F(const std::string& rel) { return f_host_ + "/" + rel; }
  void Start() {
    monitor_ = std::make_unique<MonitorProcess>();
    ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
    std::string out;
    // Every watch live, F:'s too.
    ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--wait"}, &out), 0) << out;
  }
  int Stop() {
    std::string out;
    EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out), 0) << out;
    return monitor_->Wait();
  }
  // Lets the monitor handle every change made so far (nvexp settles first).
  void Settle() {
    std::string out;
    EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"ls"}, &out), 0) << out;
  }
  // Waits until the monitor has read the noted items again after a change
  // (a new line "Noted items recorded: N" after the ones seen so far).
  int Recorded(size_t n) { return monitor_->CountTrace("Noted items recorded: " + std::to_string(n)); }
  bool WaitRecordedAgain(size_t n, int seen) {
    return nvtest::WaitUntil([&] { return Recorded(n) > seen; }, 20s);
  }
  std::string f_host_;
  std::unique_ptr<MonitorProcess> monitor_;
};

// Each save leaves the note on the file the user sees and none on a backup or
// temporary name; a plain rename in between still moves it. The whole table
// runs kRounds times in a row on one monitor.
TEST_F(SavesAndCopiesTest, EditorsSavesKeepTheNoteOnTheSavedFile) {
  struct Save {
    const char* name;
    const char* command;  // run in C:\ed
    const char* removal;  // the removal the save ends with, waited for; or null
  };
  const std::string vim = "vim -u NONE -N -n -i NONE -es -c 'set backupcopy=no backupdir=. "
                          "backupskip=";
  const std::string vim_kept = vim + " backup' -c 's/$/v/' -c 'wq' f.txt </dev/null";
  const std::string vim_gone = vim + " nobackup writebackup' -c 's/$/w/' -c 'wq' f.txt </dev/null";
  const Save saves[] = {
      {"sed -i", "sed -i s/a/b/ f.txt", nullptr},
      {"Python os.replace", "python3 -c \"import os; open('f.txt.tmp', 'w').write('p'); "
                            "os.replace('f.txt.tmp', 'f.txt')\"",
       nullptr},
      {"vim keeping its backup", vim_kept.c_str(), nullptr},
      {"vim removing its backup", vim_gone.c_str(), "FS_DELETE: C:\\ed\\f.txt~"},
      {"removed and written again", "rm f.txt && echo new > f.txt", "FS_DELETE: C:\\ed\\f.txt"},
      {"cp --backup", "echo other > o.tmp && cp --backup=simple o.tmp f.txt && rm o.tmp",
       "FS_DELETE: C:\\ed\\o.tmp"},
  };
  constexpr int kRounds = 3;
  PrivateMachine::WriteFile(C("ed/f.txt"), "a\n");
  Start();
  SetNote("C:\\ed\\f.txt", "N");
  for (int round = 0; round < kRounds; ++round) {
    for (const Save& save : saves) {
      SCOPED_TRACE(std::string(save.name) + ", round " + std::to_string(round));
      int removals = save.removal ? monitor_->CountTrace(save.removal) : 0;
      ASSERT_EQ(Shell("cd " + C("ed") + " && " + save.command), 0);
      Settle();
      if (save.removal) {
        EXPECT_TRUE(nvtest::WaitUntil(
            [&] { return monitor_->CountTrace(save.removal) > removals; }, 20s));
      }
      EXPECT_EQ(ReadNotes(), (Notes{{"C:\\ed\\f.txt", "N"}}));
      // A backup left behind goes, as a person would remove it.
      Shell("rm -f " + C("ed/f.txt~"));
    }
    // A plain rename in the folder still moves the note, and back.
    Shell("mv " + C("ed/f.txt") + " " + C("ed/g.txt"));
    Settle();
    EXPECT_TRUE(WaitForNote("C:\\ed\\g.txt", "N"));
    EXPECT_FALSE(NoteOf("C:\\ed\\f.txt").has_value());
    Shell("mv " + C("ed/g.txt") + " " + C("ed/f.txt"));
    Settle();
    EXPECT_TRUE(WaitForNote("C:\\ed\\f.txt", "N"));
  }
  EXPECT_EQ(Stop(), 1);
}

// mv and rsync --remove-source-files to a drive on another file system copy
// and remove: the note goes to the copy, under the key of F:'s own table, for
// files and folders, and back to C: the same way.
TEST_F(SavesAndCopiesTest, MovesToAnotherFileSystemKeepTheNote) {
  PrivateMachine::WriteFile(C("docs/a.txt"), "a");
  PrivateMachine::WriteFile(C("proj/x.txt"), "x");
  PrivateMachine::WriteFile(C("r.txt"), "r");
  PrivateMachine::WriteFile(C("rs/y.txt"), "y");
  Start();
  SetNote("C:\\docs\\a.txt", "A");
  SetNote("C:\\proj", "P");
  SetNote("C:\\proj\\x.txt", "X");
  SetNote("C:\\r.txt", "R");
  SetNote("C:\\rs", "RS");
  SetNote("C:\\rs\\y.txt", "Y");
  // The monitor knows the size and time of every noted item before it goes.
  ASSERT_TRUE(WaitRecordedAgain(6, 0));

  Shell("mv " + C("docs/a.txt") + " " + F(""));
  EXPECT_TRUE(WaitForNote("\\a.txt", "A", 'F'));
  Shell("mv " + C("proj") + " " + F(""));
  EXPECT_TRUE(WaitForNote("\\proj", "P", 'F'));
  EXPECT_TRUE(WaitForNote("\\proj\\x.txt", "X", 'F'));
  Shell("rsync -a --remove-source-files " + C("r.txt") + " " + F(""));
  EXPECT_TRUE(WaitForNote("\\r.txt", "R", 'F'));
  // rsync leaves the folders: the folder's note stays on the one left.
  Shell("rsync -a --remove-source-files " + C("rs") + " " + F(""));
  EXPECT_TRUE(WaitForNote("\\rs\\y.txt", "Y", 'F'));
  EXPECT_EQ(ReadNotes(), (Notes{{"C:\\rs", "RS"}}));
  EXPECT_EQ(ReadNotes('F').size(), 5u);

  // Back to C: from F:'s own table, once the monitor has read F:'s notes
  // (one more note makes a count not seen before).
  PrivateMachine::WriteFile(C("marker"), "m");
  SetNote("C:\\marker", "M");
  ASSERT_TRUE(WaitRecordedAgain(7, 0));
  Shell("mkdir -p " + C("back") + " && mv " + F("a.txt") + " " + C("back/"));
  EXPECT_TRUE(WaitForNote("C:\\back\\a.txt", "A"));
  EXPECT_TRUE(WaitForNoNote("\\a.txt", 'F'));
  EXPECT_EQ(Stop(), 1);
  EXPECT_EQ(ReadNotes('F'), (Notes{{"\\proj", "P"}, {"\\proj\\x.txt", "X"}, {"\\r.txt", "R"},
                                   {"\\rs\\y.txt", "Y"}}));
}

}  // namespace
