// The monitor end to end: the built nvmon runs as its own process on a
// private machine (C: fixed, E: removable) with the driver nvsys, and the
// tests change files with mv, cp, rm, mkdir and with nvexp, then wait until
// the notes are where their items went.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "monitor_harness.h"
#include "win32/eventlog.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

using namespace nvmon_test;
using nvtest::PrivateMachine;

class MonitorTest : public nvtest::MachineTest {
 protected:
  void SetUp() override { InstallDriver(machine_); }
  void TearDown() override { RemoveDriverService(); }
  std::string C(const std::string& rel) { return machine_.c_host() + "/" + rel; }
  std::string E(const std::string& rel) { return machine_.e_host() + "/" + rel; }
  void Start() {
    monitor_ = std::make_unique<MonitorProcess>();
    ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
  }
  // Stops the monitor with `nvmon --stop`; its exit code.
  int Stop() {
    std::string out;
    EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out), 0) << out;
    return monitor_->Wait();
  }
  void KilledBurstBody(bool every_note_kept);
  void KilledBurstSteps(bool every_note_kept);
  std::unique_ptr<MonitorProcess> monitor_;
};

TEST_F(MonitorTest, RenamesCarryNotesOfFilesFoldersAndEverythingInside) {
  PrivateMachine::WriteFile(C("docs/a.txt"), "a");
  PrivateMachine::WriteFile(C("docs/sub/b.txt"), "b");
  PrivateMachine::WriteFile(C("top.txt"), "t");
  Start();
  SetNote("C:\\top.txt", "top note");
  SetNote("C:\\docs", "folder note");
  SetNote("C:\\docs\\a.txt", "note a");
  SetNote("C:\\docs\\sub\\b.txt", "note b");

  Shell("mv " + C("top.txt") + " " + C("renamed.txt"));
  EXPECT_TRUE(WaitForNote("C:\\renamed.txt", "top note"));
  EXPECT_TRUE(monitor_->WaitForTrace("FS_RENAME_LOCAL_FILE: C:\\top.txt -> C:\\renamed.txt"));

  Shell("mv " + C("docs") + " " + C("papers"));
  EXPECT_TRUE(WaitForNote("C:\\papers", "folder note"));
  EXPECT_TRUE(monitor_->WaitForTrace("FS_RENAME_LOCAL_DIR: C:\\docs -> C:\\papers"));
  EXPECT_EQ(ReadNotes(), (Notes{{"C:\\renamed.txt", "top note"},
                                {"C:\\papers", "folder note"},
                                {"C:\\papers\\a.txt", "note a"},
                                {"C:\\papers\\sub\\b.txt", "note b"}}));
  EXPECT_EQ(Stop(), 1);
}

// A folder's contents change again before the monitor has handled the
// folder's own rename (it waits half a second first): a subfolder is renamed
// inside it, another moved out of it, and a second folder is renamed twice
// in a row. Each note must end under its item's last path, none under a
// path of the way there.
TEST_F(MonitorTest, FolderChangedAgainBeforeItsRenameIsHandledKeepsEveryNoteWithItsItem) {
  PrivateMachine::WriteFile(C("a/sub/y.txt"), "y");
  PrivateMachine::WriteFile(C("a/out/z.txt"), "z");
  PrivateMachine::WriteFile(C("p/f.txt"), "f");
  Shell("mkdir -p " + C("elsewhere"));
  Start();
  SetNote("C:\\a", "A");
  SetNote("C:\\a\\sub", "SUB");
  SetNote("C:\\a\\sub\\y.txt", "Y");
  SetNote("C:\\a\\out", "OUT");
  SetNote("C:\\a\\out\\z.txt", "Z");
  SetNote("C:\\p", "P");
  SetNote("C:\\p\\f.txt", "F");

  ASSERT_EQ(Shell("mv " + C("a") + " " + C("b") + " && mv " + C("b/sub") + " " + C("b/sub2") +
                  " && mv " + C("b/out") + " " + C("elsewhere/out") + " && mv " + C("p") + " " +
                  C("q") + " && mv " + C("q") + " " + C("r")),
            0);
  EXPECT_TRUE(WaitForNote("C:\\r", "P"));
  EXPECT_TRUE(WaitForNote("C:\\elsewhere\\out", "OUT"));
  EXPECT_EQ(ReadNotes(), (Notes{{"C:\\b", "A"},
                                {"C:\\b\\sub2", "SUB"},
                                {"C:\\b\\sub2\\y.txt", "Y"},
                                {"C:\\elsewhere\\out", "OUT"},
                                {"C:\\elsewhere\\out\\z.txt", "Z"},
                                {"C:\\r", "P"},
                                {"C:\\r\\f.txt", "F"}}));
  EXPECT_EQ(Stop(), 1);
}

TEST_F(MonitorTest, FileMovedOntoAPathWithANoteTakesThatPathAndTheMonitorGoesOn) {
  PrivateMachine::WriteFile(C("draft.txt"), "new");
  PrivateMachine::WriteFile(C("final.txt"), "old");
  Start();
  SetNote("C:\\draft.txt", "draft note");
  SetNote("C:\\final.txt", "final note");
  Shell("mv " + C("draft.txt") + " " + C("final.txt"));
  EXPECT_TRUE(WaitForNote("C:\\final.txt", "draft note"));
  EXPECT_TRUE(WaitForNoNote("C:\\draft.txt"));
  // Still running and following.
  Shell("mv " + C("final.txt") + " " + C("done.txt"));
  EXPECT_TRUE(WaitForNote("C:\\done.txt", "draft note"));
  EXPECT_EQ(ReadNotes(), (Notes{{"C:\\done.txt", "draft note"}}));
  EXPECT_EQ(Stop(), 1);
}

TEST_F(MonitorTest, DeletedFilesNoteIsParkedAndGivenBackWhenThePathAppearsAgain) {
  PrivateMachine::WriteFile(C("x.txt"), "x");
  Start();
  SetNote("C:\\x.txt", "keep me");
  Shell("rm " + C("x.txt"));
  EXPECT_TRUE(monitor_->WaitForTrace("FS_DELETE: C:\\x.txt"));
  EXPECT_TRUE(WaitForNoNote("C:\\x.txt"));
  Shell("echo again > " + C("x.txt"));
  EXPECT_TRUE(monitor_->WaitForTrace("Found in dbtmp: C:\\x.txt"));
  EXPECT_TRUE(WaitForNote("C:\\x.txt", "keep me"));
  EXPECT_EQ(Stop(), 1);
}

TEST_F(MonitorTest, CopiesGetTheNoteAndMovesCrossToTheRemovableDriveAndBack) {
  PrivateMachine::WriteFile(C("a.txt"), "a");
  PrivateMachine::WriteFile(C("cp.txt"), "c");
  Start();
  SetNote("C:\\a.txt", "travels");
  SetNote("C:\\cp.txt", "copied");

  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"copy", "C:\\cp.txt", "C:\\cp2.txt"},
                               &out), 0) << out;
  EXPECT_TRUE(WaitForNote("C:\\cp2.txt", "copied"));
  EXPECT_EQ(NoteOf("C:\\cp.txt"), "copied");

  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"move", "C:\\a.txt", "E:\\"}, &out),
            0) << out;
  // On the removable drive the note is kept in the drive's own table, under
  // the key without the drive letter.
  EXPECT_TRUE(WaitForNote("\\a.txt", "travels", 'E'));
  EXPECT_TRUE(WaitForNoNote("C:\\a.txt"));
  EXPECT_FALSE(NoteOf("E:\\a.txt").has_value());

  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"move", "E:\\a.txt", "C:\\"}, &out),
            0) << out;
  EXPECT_TRUE(WaitForNote("C:\\a.txt", "travels"));
  EXPECT_TRUE(WaitForNoNote("\\a.txt", 'E'));

  // A plain rename on the removable drive stays in its table.
  PrivateMachine::WriteFile(E("r.txt"), "r");
  SetNote("\\r.txt", "on E", 'E');
  Shell("mv " + E("r.txt") + " " + E("s.txt"));
  EXPECT_TRUE(WaitForNote("\\s.txt", "on E", 'E'));
  EXPECT_EQ(Stop(), 1);
}

TEST_F(MonitorTest, SaveDialogNoteFollowsTheFileTheApplicationCreates) {
  // The folder is there before the dialog: any addition takes the value.
  Shell("mkdir -p " + C("docs"));
  Start();
  SetNote("C:\\docs\\letter", "typed while saving");
  // What the dialog hook leaves behind when OK is pressed with a note.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char spec[] = "C:\\docs\\letter";
  RegSetValueExA(key, nvnotes::kFileSpecValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(spec),
                 sizeof spec);
  RegCloseKey(key);
  Shell("echo hi > " + C("docs/letter.doc"));
  EXPECT_TRUE(WaitForNote("C:\\docs\\letter.doc", "typed while saving"));
  EXPECT_FALSE(NoteOf("C:\\docs\\letter").has_value());
  EXPECT_EQ(Stop(), 1);
}

TEST_F(MonitorTest, SecondMonitorEndsAtOnceAndWmCloseStopsTheFirst) {
  Start();
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {}, &out), 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  HWND window = FindWindowA("nvmonClass", "Nivoras Monitor");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--wait"}, &out), 0) << out;
  EXPECT_TRUE(DriverServiceExists());
  // The driver answers each hook with the byte 1 and a count of 1.
  EXPECT_EQ(monitor_->CountTrace("HOOK \x01  result = 1"), 2);  // C: and E:

  ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(monitor_->Wait(), 1);
  // The stop sequence removed the driver service and unhooked the drives.
  EXPECT_FALSE(DriverServiceExists());
  EXPECT_EQ(monitor_->CountTrace("UNHOOK \x01  "), 2);  // C: and E:
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out), 1);
}

TEST_F(MonitorTest, StopPromptAnsweredNoKeepsItRunningAndYesStopsIt) {
  setenv("NIVORAS_MESSAGEBOX_ANSWERS", "No,Yes", 1);
  Start();
  unsetenv("NIVORAS_MESSAGEBOX_ANSWERS");
  HWND window = FindWindowA("nvmonClass", "Nivoras Monitor");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0x202));  // not a stop request
  ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0x201));
  EXPECT_TRUE(monitor_->WaitForTrace("Do you want to stop the Nivoras Monitor now? -> No (listed answer)"));
  EXPECT_EQ(monitor_->CountTrace("Do you want to stop the Nivoras Monitor now? -> Yes (listed answer)"), 0);
  // The timer still ticks: a deletion still ages into FS_DELETE.
  PrivateMachine::WriteFile(C("tick.txt"), "t");
  SetNote("C:\\tick.txt", "n");
  Shell("rm " + C("tick.txt"));
  EXPECT_TRUE(WaitForNoNote("C:\\tick.txt"));

  ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0x201));
  EXPECT_EQ(monitor_->Wait(), 1);
  EXPECT_EQ(monitor_->CountTrace("Do you want to stop the Nivoras Monitor now? -> Yes (listed answer)"), 1);
}

// Kills the monitor while it handles a burst of renames, checks the table,
// restarts the monitor and checks that it follows the next burst. With
// every_note_kept, also requires that no note was lost by the kill.
void MonitorTest::KilledBurstBody(bool every_note_kept) {
  try {
    KilledBurstSteps(every_note_kept);
  } catch (const QORNVDBException& error) {
    ADD_FAILURE() << "notes table: " << error.text;
  }
}

void MonitorTest::KilledBurstSteps(bool every_note_kept) {
  constexpr int kFiles = 150;
  std::string make = "mkdir -p " + C("burst") + " && cd " + C("burst") +
                     " && for i in $(seq 1 " + std::to_string(kFiles) + "); do : > f$i; done";
  Shell(make);
  Start();
  for (int i = 1; i <= kFiles; ++i) {
    SetNote("C:\\burst\\f" + std::to_string(i), "note " + std::to_string(i));
  }
  std::string burst = "cd " + C("burst") + " && for i in $(seq 1 " + std::to_string(kFiles) +
                      "); do mv f$i g$i; done";
  Shell(burst);
  // Killed while the burst is being handled: inside the first key changes,
  // or (the default) while the first renames wait for their half second.
  ASSERT_TRUE(monitor_->WaitForTrace(
      every_note_kept ? "FS_RENAME_LOCAL_FILE: C:\\burst\\f1 -> C:\\burst\\g1"
                      : "LOCAL_FILE: C:\\burst\\g1 - ACTION: 5"));
  monitor_->Kill();
  monitor_->Wait();

  // Every note is there at most once, under its old or its new name, with
  // its own text.
  Notes notes = ReadNotes();
  if (every_note_kept) {
    EXPECT_EQ(notes.size(), static_cast<size_t>(kFiles));
  }
  EXPECT_GE(notes.size(), static_cast<size_t>(kFiles - 1));
  for (int i = 1; i <= kFiles; ++i) {
    std::string n = std::to_string(i);
    bool old_key = notes.count("C:\\burst\\f" + n) == 1;
    bool new_key = notes.count("C:\\burst\\g" + n) == 1;
    EXPECT_FALSE(old_key && new_key) << i;
    if (old_key || new_key) {
      EXPECT_EQ(notes[old_key ? "C:\\burst\\f" + n : "C:\\burst\\g" + n], "note " + n);
    }
  }

  // Every note can be found under the key it is listed with.
  for (const auto& [key, text] : notes) EXPECT_EQ(NoteOf(key), text) << key;

  // A new monitor starts on the driver the killed one left running and
  // follows the next burst.
  Start();
  Shell("cd " + C("burst") + " && for i in $(seq 1 " + std::to_string(kFiles) +
        "); do if [ -e g$i ]; then mv g$i h$i; else mv f$i h$i; fi; done");
  for (int i = 1; i <= kFiles; ++i) {
    std::string n = std::to_string(i);
    std::string from = notes.count("C:\\burst\\g" + n) ? "C:\\burst\\h" + n : "";
    if (!from.empty()) {
      EXPECT_TRUE(WaitForNote(from, "note " + n)) << i;
    }
  }
  EXPECT_EQ(ReadNotes().size(), notes.size());
  EXPECT_EQ(Stop(), 1);
}

// A notes command right after a rename sees the rename done (the monitor
// settles first), and a note it stores is not replaced a moment later when the
// monitor gets to the rename.
TEST_F(MonitorTest, NotesCommandsRightAfterARenameSeeItDoneAndKeepWhatTheySet) {
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i) {
    PrivateMachine::WriteFile(C("a" + std::to_string(i) + ".txt"), "x");
  }
  Start();
  for (int i = 0; i < kRuns; ++i) {
    SetNote("C:\\a" + std::to_string(i) + ".txt", "old " + std::to_string(i));
  }
  std::string nvexp = nvtest::BinDir() + "/nvexp";
  Notes want;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    std::string a = C("a" + n + ".txt"), b = C("b" + n + ".txt"), c = C("c" + n + ".txt");
    std::string out;
    EXPECT_EQ(nvtest::RunProgram("/bin/sh", {"-c", "mv " + a + " " + b + " && exec " + nvexp +
                                                       " show " + b}, &out),
              0) << out;
    EXPECT_NE(out.find("old " + n), std::string::npos) << out;
    EXPECT_EQ(nvtest::RunProgram("/bin/sh", {"-c", "mv " + b + " " + c + " && exec " + nvexp +
                                                       " set " + c + " 'new " + n + "'"}, &out),
              0) << out;
    want["C:\\c" + n + ".txt"] = "new " + n;
  }
  // The monitor has handled the last rename: nothing is left to replace a note.
  EXPECT_TRUE(monitor_->WaitForTrace("FS_RENAME_LOCAL_FILE: C:\\b" + std::to_string(kRuns - 1) +
                                     ".txt -> C:\\c" + std::to_string(kRuns - 1) + ".txt"));
  std::string out;
  EXPECT_EQ(nvtest::RunProgram(nvexp, {"ls"}, &out), 0) << out;
  EXPECT_EQ(ReadNotes(), want);
  EXPECT_EQ(Stop(), 1);
}

// `nvmon --wait` returns only once every watch is live, also in a tree that
// takes the watches a moment to walk: a rename made at once is followed.
TEST_F(MonitorTest, WaitReturnsOnlyOnceEveryWatchIsLive) {
  constexpr int kTop = 60, kSub = 50;  // 3,000 folders
  for (int i = 0; i < kTop; ++i) {
    for (int j = 0; j < kSub; ++j) {
      std::filesystem::create_directories(
          C("tree/d" + std::to_string(i) + "/s" + std::to_string(j)));
    }
  }
  // Noted files spread over the tree, renamed once per run.
  std::vector<std::string> folders;
  for (int i = 0; i < kTop; i += 6) {
    folders.push_back("tree\\d" + std::to_string(i) + "\\s" + std::to_string(i % kSub));
  }
  auto host = [&](const std::string& folder, int run) {
    std::string rel = folder + "\\f" + std::to_string(run) + ".txt";
    for (char& ch : rel) {
      if (ch == '\\') ch = '/';
    }
    return C(rel);
  };
  for (const auto& folder : folders) {
    PrivateMachine::WriteFile(host(folder, 0), "f");
    SetNote("C:\\" + folder + "\\f0.txt", "note of " + folder);
  }
  std::string nvmon = nvtest::BinDir() + "/nvmon";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    monitor_ = std::make_unique<MonitorProcess>();
    std::string out;
    ASSERT_EQ(nvtest::RunProgram(nvmon, {"--wait"}, &out), 0) << out;
    std::string renames = "true";
    for (const auto& folder : folders) {
      renames += " && mv " + host(folder, run) + " " + host(folder, run + 1);
    }
    Shell(renames);
    for (const auto& folder : folders) {
      EXPECT_TRUE(WaitForNote("C:\\" + folder + "\\f" + std::to_string(run + 1) + ".txt",
                              "note of " + folder, 0, 10s))
          << folder;
    }
    EXPECT_EQ(Stop(), 1);
  }
}

// Names with a backslash have no drive path. A rename to such a name is the
// removal of the old name; one from such a name is the addition of the new
// one; neither is half a rename that pairs with the next one.
TEST_F(MonitorTest, RenamesToAndFromNamesWithABackslashAreARemovalAndAnAddition) {
  PrivateMachine::WriteFile(C("a.txt"), "a");
  PrivateMachine::WriteFile(C("c\\d.txt"), "c");
  Start();
  SetNote("C:\\a.txt", "note a");
  Shell("mv " + C("a.txt") + " '" + C("a\\b.txt") + "' && mv '" + C("c\\d.txt") + "' " +
        C("c.txt"));
  EXPECT_TRUE(monitor_->WaitForTrace("FS_ADD: C:\\c.txt"));
  // a.txt left: its note is parked, and c.txt gets none.
  EXPECT_TRUE(monitor_->WaitForTrace("FS_DELETE: C:\\a.txt"));
  EXPECT_TRUE(WaitForNoNote("C:\\a.txt"));
  EXPECT_FALSE(NoteOf("C:\\c.txt").has_value());
  EXPECT_EQ(monitor_->CountTrace("FS_RENAME_LOCAL_FILE: C:\\a.txt -> C:\\c.txt"), 0);
  EXPECT_EQ(Stop(), 1);
}

// With its machine root deleted the monitor would answer from a machine that
// is gone and make a new, empty one: it says so and stops, and so does the
// driver, leaving no new root behind.
TEST_F(MonitorTest, MonitorAndDriverStopWhenTheMachineRootIsDeleted) {
  Start();
  std::string run_file = machine_.root() + "/services/NVSYS.run";
  pid_t driver = static_cast<pid_t>(atol(PrivateMachine::ReadFile(run_file).c_str()));
  ASSERT_GT(driver, 0);
  Shell("rm -rf " + machine_.root());
  EXPECT_TRUE(monitor_->WaitForTrace("The machine root " + machine_.root() +
                                     " is gone; the monitor stops", 10s));
  EXPECT_EQ(monitor_->Wait(), 1);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return kill(driver, 0) != 0 && errno == ESRCH; }, 10s));
  struct stat st;
  EXPECT_NE(stat(machine_.root().c_str(), &st), 0) << "a new machine root was made";
}

// A monitor killed while the first renames of a burst wait for their half
// second leaves a table where every note is found under the key it is listed
// with (each change is journalled), and the next monitor carries on.
TEST_F(MonitorTest, MonitorKilledDuringABurstLeavesAConsistentTableAndCarriesOnAfterRestart) {
  KilledBurstBody(false);
}

// The same, killed inside the key changes, also requiring that no note is lost.
TEST_F(MonitorTest, KillDuringAKeyChangeLosesNoNote) { KilledBurstBody(true); }

}  // namespace
