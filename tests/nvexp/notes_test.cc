// nvexp's notes commands, run as the built program in a private machine.
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "recordstore/isam.h"
#include "recordstore/journal.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using nvtest::PrivateMachine;

// Passed to SetStepHook; SIGKILL cannot be caught, so nothing runs after the step named "durable".
void DieOnceDurable(const char* step) {
  if (std::string(step) == "durable") raise(SIGKILL);
}

// Adds a note to the main table straight through the store and is killed
// once the change is durable in the journal, before it reaches the files.
NVTEST_CHILD_MAIN(killed_adder) {
  IsamDb* db = isamopen("C:\\Windows\\System32\\nv", 1, 0);
  // Distinct exit codes 2, 3 and 4 tell which step failed; a kill shows instead as a signal
  // status.
  if (db == nullptr) return 2;
  IsamIndex* index = isamindex(db, "INDX_Path,U");
  if (index == nullptr) return 3;
  nvstore::jnl::SetStepHook(DieOnceDurable);
  // args[0] is the key and args[1] the note, in the order the values are given to isamaddrec.
  const void* values[] = {args.at(0).c_str(), args.at(1).c_str()};
  isamaddrec(db, index, values);
  return 4;  // not reached
}

struct Result {
  int code;
  std::string all;  // standard output and error
};

// Runs once, capturing standard output and error together.
Result NvexpMerged(const std::vector<std::string>& args, const std::string& input = "") {
  Result r;
  // Each call starts a new nvexp process, so every check reads the tables from disk.
  r.code = nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, &r.all, true, input);
  return r;
}

class NvexpNotesTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // Items exist on disk before any note is set, because set refuses a missing item (the "does
    // not exist" case below).
    Write("C:\\docs\\a.txt", "a");
    Write("C:\\docs\\b.txt", "b");
    Write("C:\\docs\\sub\\c.txt", "c");
    Write("E:\\stick\\d.txt", "d");
  }
  void Write(const std::string& path, const std::string& text) {
    // path is a drive path such as C:\docs\a.txt, mapped to its host location by machine_.Host.
    PrivateMachine::WriteFile(machine_.Host(path), text);
  }
  // Every note as export prints it, for "nothing changed" checks.
  std::string Everything() {
    // Callers compare this text whole, so any added, lost or altered note changes it.
    Result r = NvexpMerged({"export"});
    EXPECT_EQ(r.code, 0) << r.all;
    return r.all;
  }
};

TEST_F(NvexpNotesTest, SetShowRemoveRoundTripsInDriveAndHostForms) {
  Result set = NvexpMerged({"set", "C:\\docs\\a.txt", "first note"});
  ASSERT_EQ(set.code, 0) << set.all;
  // The same item by its host path; keys compare without regard to case.
  Result show = NvexpMerged({"show", machine_.Host("C:\\docs\\a.txt")});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.all, "first note\n");
  EXPECT_EQ(NvexpMerged({"show", "c:\\DOCS\\A.TXT"}).all, "first note\n");
  // Standard input, a multi-line note kept whole.
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\b.txt", "-"}, "line one\nline two\n").code, 0);
  // With --json each path gets one JSON line in argument order, with backslashes and the newline
  // escaped; the trailing newline of the note read from standard input is not kept.
  Result json = NvexpMerged({"show", "--json", "C:\\docs\\b.txt", "C:\\docs\\a.txt"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.all,
            "{\"path\": \"C:\\\\docs\\\\b.txt\", \"note\": \"line one\\nline two\"}\n"
            "{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"first note\"}\n");
  // Replacing keeps one note per item.
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "second"}).code, 0);
  EXPECT_EQ(NvexpMerged({"show", "C:\\docs\\a.txt"}).all, "second\n");
  // --edit hands the current note to $EDITOR and stores what it leaves.
  setenv("VISUAL", "sed -i 's/second/edited/'", 1);
  Result edited = NvexpMerged({"set", "--edit", "C:\\docs\\a.txt"});
  unsetenv("VISUAL");
  ASSERT_EQ(edited.code, 0) << edited.all;
  EXPECT_EQ(NvexpMerged({"show", "C:\\docs\\a.txt"}).all, "edited\n");
  EXPECT_EQ(NvexpMerged({"rm", "C:\\docs\\a.txt"}).code, 0);
  Result gone = NvexpMerged({"show", "C:\\docs\\a.txt"});
  // Exit code 1 means no note; a second rm of the same item also gives 1.
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.all.find("no note for 'C:\\docs\\a.txt'"), std::string::npos) << gone.all;
  EXPECT_EQ(NvexpMerged({"rm", "C:\\docs\\a.txt"}).code, 1);
}

TEST_F(NvexpNotesTest, RemovableDriveItemsUseTheDrivesOwnTableWithRelativeKeys) {
  ASSERT_EQ(NvexpMerged({"set", "E:\\stick\\d.txt", "on the stick"}).code, 0);
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "on the disk"}).code, 0);
  // Setting a note on E: creates the drive's own nv.db and nv.idx at the drive root.
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("E:\\nv.db")));
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("E:\\nv.idx")));
  // The drive's table holds the key without the drive, as the note page
  // writes it: the raw file bytes show "\stick\d.txt" and never "E:".
  std::string data = PrivateMachine::ReadFile(machine_.Host("E:\\nv.db"));
  EXPECT_NE(data.find("\\stick\\d.txt"), std::string::npos);
  EXPECT_EQ(data.find("E:\\stick"), std::string::npos);
  // The main table never receives the removable item's key.
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\Windows\\System32\\nv.db"))
                .find("stick"),
            std::string::npos);
  EXPECT_EQ(NvexpMerged({"show", machine_.Host("E:\\stick\\d.txt")}).all, "on the stick\n");
  Result all = NvexpMerged({"ls"});
  EXPECT_EQ(all.code, 0);
  // ls with no folder prints host paths, one key and note per line separated by a tab, covering
  // both tables.
  EXPECT_EQ(all.all, machine_.Host("C:\\docs\\a.txt") + "\ton the disk\n" +
                        machine_.Host("E:\\stick\\d.txt") + "\ton the stick\n");
}

TEST_F(NvexpNotesTest, FirstSetOnANewMachineMakesTheTableDirectory) {
  std::string system = machine_.Host("C:\\Windows\\System32");
  // With the whole system directory removed, set must create it again together with the table
  // files.
  std::filesystem::remove_all(system);
  Result set = NvexpMerged({"set", "C:\\docs\\a.txt", "first"});
  ASSERT_EQ(set.code, 0) << set.all;
  EXPECT_TRUE(PrivateMachine::Exists(system + "/nv.db"));
  EXPECT_EQ(NvexpMerged({"show", "C:\\docs\\a.txt"}).all, "first\n");
}

TEST_F(NvexpNotesTest, ListAndFindByFolder) {
  struct Note {
    const char* path;
    const char* text;
  } notes[] = {{"C:\\docs\\a.txt", "Budget 2026"},
               {"C:\\docs\\b.txt", "holiday plans"},
               {"C:\\docs\\sub\\c.txt", "old budget"},
               {"C:\\docs", "the folder itself"}};
  // C:\docs itself carries a note, so the cases can check that listing its contents leaves the
  // folder out.
  for (const auto& n : notes) ASSERT_EQ(NvexpMerged({"set", n.path, n.text}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"ls", "C:\\docs"}, 0, "C:\\docs\\a.txt\tBudget 2026\nC:\\docs\\b.txt\tholiday plans\n"},
      {{"ls", "-r", "C:\\docs"},
       0,
       "C:\\docs\\a.txt\tBudget 2026\nC:\\docs\\b.txt\tholiday plans\n"
       "C:\\docs\\sub\\c.txt\told budget\n"},
      // Without a folder, host paths, as a user types them.
      {{"find", "BUDGET"},
       0,
       machine_.Host("C:\\docs\\a.txt") + "\tBudget 2026\n" +
           machine_.Host("C:\\docs\\sub\\c.txt") + "\told budget\n"},
      {{"find", "-c", "Budget"}, 0, machine_.Host("C:\\docs\\a.txt") + "\tBudget 2026\n"},
      {{"ls"},
       0,
       machine_.Host("C:\\docs") + "\tthe folder itself\n" + machine_.Host("C:\\docs\\a.txt") +
           "\tBudget 2026\n" + machine_.Host("C:\\docs\\b.txt") + "\tholiday plans\n" +
           machine_.Host("C:\\docs\\sub\\c.txt") + "\told budget\n"},
      {{"find", "budget", "C:\\docs\\sub"}, 0, "C:\\docs\\sub\\c.txt\told budget\n"},
      {{"find", "nowhere"}, 1, ""},
  };
  // The cases show that ls of a folder lists direct children only and omits the folder's own note,
  // -r adds subfolders, find ignores case unless -c is given, and a search matching nothing exits
  // 1 with no output.
  for (const auto& c : cases) {
    Result r = NvexpMerged(c.args);
    // The first and last arguments label a failing case.
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.all, c.out) << c.args[0] << " " << c.args.back();
  }
  // A folder given as a host path lists host paths.
  Result host = NvexpMerged({"ls", machine_.Host("C:\\docs\\sub")});
  EXPECT_EQ(host.all, machine_.Host("C:\\docs\\sub\\c.txt") + "\told budget\n");
}

TEST_F(NvexpNotesTest, BadInputGivesAClearMessageAndChangesNothing) {
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "kept"}).code, 0);
  std::string before = Everything();
  // A path of 483 characters, in folders short enough for the host.
  std::string long_path = "C:\\" + std::string(200, 'n') + "\\" + std::string(200, 'n') +
                          "\\" + std::string(78, 'n');
  ASSERT_EQ(long_path.size(), 483u);
  Write(long_path, "x");
  // 40000 characters is more than the 32767-byte record limit checked at the end of this test.
  std::string huge(40000, 'h');
  // A file in the machine's directory but on no drive, for the "is not on a drive" case.
  PrivateMachine::WriteFile(machine_.dir() + "/outside.txt", "x");
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"set", "C:\\docs\\missing.txt", "x"}, 2, "does not exist"},
      {{"set", machine_.dir() + "/outside.txt", "x"}, 2, "is not on a drive of this machine"},
      {{"show", "/"}, 2, "is not on a drive of this machine"},
      {{"set", long_path, "x"}, 2, "at most 482"},
      {{"set", "C:\\docs\\b.txt", huge}, 2, "may have at most"},
      {{"set", "C:\\docs\\a.txt", "x", "y"}, 2, "give the item and the note"},
      {{"ls", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"rekey", "C:\\docs\\b.txt", "C:\\docs\\c.txt"}, 1, "no note for"},
      {{"import", machine_.dir() + "/missing.jsonl"}, 2, "cannot read"},
  };
  // Bad input exits 2 and a missing note exits 1; each message fragment must appear in the merged
  // output. The label cuts the last argument to 40 characters so the huge note does not flood the
  // log.
  for (const auto& c : cases) {
    Result r = NvexpMerged(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args.back().substr(0, 40);
    EXPECT_NE(r.all.find(c.message), std::string::npos) << r.all;
  }
  // An import whose third line is bad stores none of the good ones before it.
  Result bad = NvexpMerged({"import"}, "{\"path\": \"C:\\\\docs\\\\b.txt\", \"note\": \"new\"}\n"
                                    "\n"
                                    "{\"path\": \"C:\\\\docs\\\\b.txt\"}\n");
  // The empty second line passes and the third, lacking "note", fails the whole import; the
  // matching export shows the first line's change was not kept.
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.all.find("line 3"), std::string::npos) << bad.all;
  EXPECT_EQ(Everything(), before);

  // The record limit exactly: key, note and their two terminators.
  std::string key = "C:\\docs\\b.txt";
  // With the 13-character key the largest note is 32767 - 13 - 2 = 32752 characters; one more is
  // rejected with 2, and exactly that many is stored and shown back whole.
  std::string largest(32767 - key.size() - 2, 'L');
  EXPECT_EQ(NvexpMerged({"set", key, largest + "L"}).code, 2);
  ASSERT_EQ(NvexpMerged({"set", key, largest}).code, 0);
  EXPECT_EQ(NvexpMerged({"show", key}).all, largest + "\n");
}

TEST_F(NvexpNotesTest, UnreadableDatabaseGivesTheDatabasesMessage) {
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "kept"}).code, 0);
  // The main table's index file is overwritten with bytes of no index.
  std::string idx = machine_.Host("C:\\Windows\\System32\\nv.idx");
  // The saved bytes are written back afterwards so check can report the table sound again.
  std::string saved = PrivateMachine::ReadFile(idx);
  PrivateMachine::WriteFile(idx, "this is not a notes table at all, just some bytes.....");
  Result r = NvexpMerged({"show", "C:\\docs\\a.txt"});
  // Exit code 3 marks a database failure, and its message includes the database's own name.
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.all.find("Nivoras Database"), std::string::npos) << r.all;
  Result check = NvexpMerged({"check"});
  EXPECT_EQ(check.code, 3) << check.all;
  // check names the damaged file by its drive path, followed by the database's detail.
  EXPECT_NE(check.all.find("C:\\Windows\\System32\\nv.idx: "), std::string::npos) << check.all;
  PrivateMachine::WriteFile(idx, saved);
  Result sound = NvexpMerged({"check"});
  EXPECT_EQ(sound.code, 0) << sound.all;
  EXPECT_NE(sound.all.find("sound, 1 notes"), std::string::npos) << sound.all;
}

TEST_F(NvexpNotesTest, CheckCountsAChangeWhoseWriterWasKilledAfterCommittingIt) {
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "first"}).code, 0);
  // The child runs the killed_adder entry above with the key and note as its two arguments.
  nvtest::Child adder("killed_adder", {"C:\\docs\\b.txt", "committed"});
  // A child killed by a signal is expected as 128 plus the signal number, not any of the adder's
  // own codes.
  EXPECT_EQ(adder.Wait(), 128 + SIGKILL) << adder.RemainingOutput();
  Result check = NvexpMerged({"check"});
  EXPECT_EQ(check.code, 0) << check.all;
  // The next check finds both notes, so the change committed to the journal counts although its
  // writer died before finishing.
  EXPECT_NE(check.all.find("sound, 2 notes"), std::string::npos) << check.all;
  EXPECT_EQ(NvexpMerged({"show", "C:\\docs\\b.txt"}).all, "committed\n");
}

TEST_F(NvexpNotesTest, ExportImportRekeyBackupAndCompact) {
  ASSERT_EQ(NvexpMerged({"set", "C:\\docs\\a.txt", "tab\there \"quoted\" \\ back"}).code, 0);
  ASSERT_EQ(NvexpMerged({"set", "E:\\stick\\d.txt", "stick\nnote"}).code, 0);
  std::string exported = Everything();
  std::string file = machine_.dir() + "/notes.jsonl";
  ASSERT_EQ(NvexpMerged({"export", file}).code, 0);
  // Export to a file writes exactly what export prints, tabs, quotes, backslashes and newlines
  // included.
  EXPECT_EQ(PrivateMachine::ReadFile(file), exported);
  ASSERT_EQ(NvexpMerged({"rm", "C:\\docs\\a.txt", "E:\\stick\\d.txt"}).code, 0);
  // With both notes removed, export prints nothing.
  EXPECT_EQ(Everything(), "");
  Result imported = NvexpMerged({"import", file});
  ASSERT_EQ(imported.code, 0) << imported.all;
  // Importing the file restores both tables, the E: note into the drive's own table.
  EXPECT_EQ(Everything(), exported);

  // Re-keying within a table and across tables.
  ASSERT_EQ(NvexpMerged({"rekey", "C:\\docs\\a.txt", "C:\\docs\\b.txt"}).code, 0);
  // Re-keying from E: to C: moves the note across tables; ls then shows its newline as a space.
  ASSERT_EQ(NvexpMerged({"rekey", "E:\\stick\\d.txt", "C:\\docs\\sub\\c.txt"}).code, 0);
  EXPECT_EQ(NvexpMerged({"ls", "-r", "C:\\"}).all,
            "C:\\docs\\b.txt\ttab\there \"quoted\" \\ back\nC:\\docs\\sub\\c.txt\tstick note\n");
  // Re-keying onto a key that already has a note exits 2.
  EXPECT_EQ(NvexpMerged({"rekey", "C:\\docs\\b.txt", "C:\\docs\\sub\\c.txt"}).code, 2);

  // Backup into a folder: the copies are there and hold the notes.
  Write("C:\\backup\\keep", "");
  Result backup = NvexpMerged({"backup", "C:\\backup"});
  ASSERT_EQ(backup.code, 0) << backup.all;
  std::string copy = PrivateMachine::ReadFile(machine_.Host("C:\\backup\\nv.db"));
  EXPECT_NE(copy.find("C:\\docs\\sub\\c.txt"), std::string::npos);
  EXPECT_EQ(NvexpMerged({"backup", "C:\\nowhere"}).code, 2);

  Result compact = NvexpMerged({"compact"});
  EXPECT_EQ(compact.code, 0) << compact.all;
  EXPECT_EQ(compact.all, "compacted\n");
  // A second compact with no change in between prints the other message.
  EXPECT_EQ(NvexpMerged({"compact"}).all, "nothing changed since the last compaction\n");
  // Compaction keeps every note.
  EXPECT_NE(NvexpMerged({"show", "C:\\docs\\b.txt"}).all.find("quoted"), std::string::npos);
  EXPECT_EQ(NvexpMerged({"check"}).code, 0);
}

TEST_F(NvexpNotesTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerWriter = 25;
  std::string input[2];
  // Each writer gets its own 25 items in its own file, and both import at once as separate nvexp
  // processes.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string name = "w" + std::to_string(w) + "_" + std::to_string(i) + ".txt";
      input[w] += "{\"path\": \"C:\\\\docs\\\\" + name + "\", \"note\": \"writer " +
                  std::to_string(w) + " item " + std::to_string(i) + "\"}\n";
    }
    PrivateMachine::WriteFile(machine_.dir() + "/in" + std::to_string(w), input[w]);
  }
  std::vector<nvtest::Child> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(nvtest::Child::Program(
        nvtest::BinDir() + "/nvexp", {"import", machine_.dir() + "/in" + std::to_string(w)}));
  }
  // Both imports must exit 0, and export must then hold all 50 notes, each found by its note text.
  for (auto& w : writers) EXPECT_EQ(w.Wait(), 0) << w.RemainingOutput();
  Result all = NvexpMerged({"export"});
  ASSERT_EQ(all.code, 0);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      std::string line = "\"note\": \"writer " + std::to_string(w) + " item " +
                         std::to_string(i) + "\"}";
      EXPECT_NE(all.all.find(line), std::string::npos) << line;
    }
  }
  // check confirms the table is consistent after the concurrent writes.
  EXPECT_EQ(NvexpMerged({"check"}).code, 0);
}

}  // namespace
