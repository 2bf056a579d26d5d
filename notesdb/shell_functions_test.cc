// The free functions: the headless folder picker and Explore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <string>

#include "notesdb/qornvdb.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"

namespace {

using nvtest::PrivateMachine;

// Runs the picker in a child, whose standard input is a pipe (no
// terminal), and prints what it answered between brackets.
NVTEST_CHILD_MAIN(pick_folder) {
  char output[260];
  memset(output, 'x', sizeof output);
  BrowseDirectories(output, "Backup to");
  std::cout << "[" << output << "]" << std::endl;
  return 0;
}

class ShellFunctionsTest : public nvtest::MachineTest {};

TEST_F(ShellFunctionsTest, PickerAnswersFromItsSettingOrCancels) {
  PrivateMachine::WriteFile(machine_.Host("C:\\Backups\\keep"), "");
  PrivateMachine::WriteFile(machine_.Host("C:\\afile"), "x");
  struct Case {
    const char* setting;  // null: unset
    const char* answer;
  } cases[] = {
      {"C:\\Backups", "[C:\\Backups]"},
      {"c:/Backups/", "[C:\\Backups]"},  // normalised
      {"C:\\missing", "[]"},
      {"C:\\afile", "[]"},
      {"", "[]"},
      {nullptr, "[]"},
  };
  for (const Case& c : cases) {
    if (c.setting) {
      setenv("NIVORAS_PICK_FOLDER", c.setting, 1);
    } else {
      unsetenv("NIVORAS_PICK_FOLDER");
    }
    nvtest::Child child("pick_folder");
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(line, c.answer) << (c.setting ? c.setting : "(unset)");
  }
  unsetenv("NIVORAS_PICK_FOLDER");
  EXPECT_EQ(GetNotesLocation(), 0u);
}

TEST_F(ShellFunctionsTest, ExploreStartsTheOpenerWithTheHostPathAndNoShell) {
  // A stand-in opener on PATH records its arguments, one per line.
  std::string bin = machine_.dir() + "/bin";
  std::string record = machine_.dir() + "/opened";
  PrivateMachine::WriteFile(bin + "/xdg-open",
                            "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + record +
                                ".tmp && mv " + record + ".tmp " + record + "\n");
  chmod((bin + "/xdg-open").c_str(), 0700);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  // A name with a blank, quotes and a semicolon reaches the opener as one
  // argument, unchanged.
  PrivateMachine::WriteFile(machine_.Host("C:\\My Docs\\a 'b'; c.txt"), "x");
  Explore("C:\\My Docs\\a 'b'; c.txt", "open");
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(record); }));
  EXPECT_EQ(PrivateMachine::ReadFile(record), machine_.Host("C:\\My Docs\\a 'b'; c.txt") + "\n");

  // No opener, an unknown verb, a path off every drive: reported, nothing run.
  std::vector<std::string> traces;
  int id = nvplat::AddDebugCapture([&](const std::string& text) { traces.push_back(text); });
  unlink(record.c_str());
  Explore("C:\\My Docs", "print");
  Explore("Q:\\nowhere", "open");
  setenv("PATH", machine_.dir().c_str(), 1);
  Explore("C:\\My Docs", "open");
  nvplat::RemoveDebugCapture(id);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_NE(traces[0].find("verb not supported: print"), std::string::npos);
  EXPECT_NE(traces[1].find("not on a drive: Q:\\nowhere"), std::string::npos);
  EXPECT_NE(traces[2].find("xdg-open is not installed"), std::string::npos);
  EXPECT_FALSE(PrivateMachine::Exists(record));
}

}  // namespace
