// NVMgr as a person meets it in nvshell: a private machine set up by the
// installer, nvshell started as a child and driven through the input API
// (the File menu's Properties, the sheet's "Nivoras" tab, typing, OK), the
// Nivoras Brief column read from nvshell's window, notes checked with nvexp,
// and a running notes explorer window that prints what it is told.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "notesdb/settings.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/window_dump.h"
#include "installed_shell.h"
#include "win32/msgbox.h"
#include "win32/user.h"

namespace {

using nvtest::PrivateMachine;

// nvshell's File menu command that opens the selected item's property sheet.
constexpr UINT kPropertiesCommand = 0x7009;
// The page's note field.
constexpr int kNoteField = 1000;

std::string NoteShown(const std::string& path) {
  std::string out;
  nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"show", path}, &out, false);
  return out;
}

// The dump line of the list row whose first cell is `name`, or "".
std::string RowLine(const std::string& dump, const std::string& name) {
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("row ") != std::string::npos && line.find(": \"" + name + "\" |") != std::string::npos) {
      return line;
    }
  }
  return "";
}

// The index of the tab titled `title` in a "tabs: ..." line of a dump, or -1.
int TabIndex(const std::string& dump, const std::string& title) {
  size_t at = dump.find("tabs:");
  if (at == std::string::npos) return -1;
  std::string line = dump.substr(at, dump.find('\n', at) - at);
  int index = 0;
  for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q)) {
    size_t end = line.find('"', q + 1);
    if (end == std::string::npos) break;
    if (line.compare(q + 1, end - q - 1, title) == 0) return index;
    ++index;
    q = end + 1;
  }
  return -1;
}

class NvmgrInShellTest : public nvtest::InstalledShellTest {
 protected:
  void TearDown() override {
    InstalledShellTest::TearDown();
    if (explorer_) {
      explorer_->Kill(SIGKILL);
      explorer_->Wait();
    }
  }

  // nvshell on `item`'s folder with `item` selected; its window once shown.
  // With `debug`, its trace lines and message boxes come on its output too.
  HWND OpenShellOn(const std::string& item, bool debug = false) {
    if (debug) setenv("NIVORAS_DEBUG", "1", 1);
    HWND window = StartShell({"--select", item}, debug);
    if (debug) unsetenv("NIVORAS_DEBUG");
    return window;
  }
  // The first line of nvshell's output holding `text`, read as it comes.
  bool ShellSays(const std::string& text, std::string* said) {
    std::string line;
    while (shell_->ReadLine(&line, std::chrono::seconds(10))) {
      if (line.find(text) != std::string::npos) {
        *said = line;
        return true;
      }
    }
    return false;
  }
  void CloseShell(HWND window) {
    ASSERT_TRUE(nvplat::input::Close(window));
    EXPECT_TRUE(shell_->WaitForLine("nvshell: closed"));
    EXPECT_EQ(shell_->Wait(), 0);
    shell_.reset();
  }

  // Properties of the selected item, the "Nivoras" tab chosen; the sheet
  // and the page's note field, once it shows.
  HWND OpenNivorasPage(HWND window, const std::string& name, HWND* note) {
    *note = nullptr;
    if (!nvplat::input::ChooseMenuItem(window, kPropertiesCommand)) return nullptr;
    HWND sheet = nullptr;
    if (!nvtest::WaitUntil([&] { return (sheet = FindWindowA("#32770", (name + " Properties").c_str())) != nullptr; })) {
      ADD_FAILURE() << "no property sheet for " << name;
      return nullptr;
    }
    std::string dump;
    int tab = -1;
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      dump = nvplat::DumpWindowTree(sheet);
      return (tab = TabIndex(dump, "Nivoras")) >= 0;
    })) << dump;
    HWND tabs = nvtest::FindInDump(dump, "SysTabControl32");
    if (tab < 0 || tabs == nullptr || !nvplat::input::Act(tabs, "select", std::to_string(tab))) return nullptr;
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      dump = nvplat::DumpWindowTree(sheet);
      *note = nvtest::ControlIn(dump, kNoteField);
      size_t line = dump.find(" id=" + std::to_string(kNoteField) + " ");
      return *note != nullptr && dump.find(" visible", line) < dump.find('\n', line);
    })) << dump;
    page_dump_ = dump;
    return sheet;
  }
  // Types `text` at the end of the note field and waits until it shows.
  void TypeAtEnd(HWND sheet, HWND note, const std::string& text, const std::string& whole) {
    ASSERT_TRUE(nvplat::input::PressKey(note, VK_END));
    ASSERT_TRUE(nvplat::input::TypeText(note, text));
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      return nvplat::DumpWindowTree(sheet).find("\"" + whole + "\" id=1000") != std::string::npos;
    })) << nvplat::DumpWindowTree(sheet);
  }
  // The list's rows after a refresh (F5), once `ready` holds for the dump.
  std::string RefreshedUntil(HWND window, const std::function<bool(const std::string&)>& ready) {
    HWND list = nvtest::FindInDump(nvplat::DumpWindowTree(window), "SysListView32", 1);
    std::string dump;
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return dump;
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      nvplat::input::PressKey(list, VK_F5);
      dump = nvplat::DumpWindowTree(window);
      return ready(dump);
    })) << dump;
    return dump;
  }

  std::optional<nvtest::Child> explorer_;
  std::string page_dump_;
};

TEST_F(NvmgrInShellTest, NoteTypedOnThePageIsStoredShownAndToldToTheRunningExplorer) {
  SetNote("C:\\docs\\a.txt", "old note");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\b.txt"), "no note");
  explorer_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvexp", {"--window"}));
  std::string line;
  ASSERT_TRUE(explorer_->ReadLine(&line));
  ASSERT_EQ(line.rfind("nvexp: window 0x", 0), 0u) << line;

  HWND window = OpenShellOn("C:\\docs\\a.txt");
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  EXPECT_NE(dump.find("\"Nivoras Brief\""), std::string::npos) << dump;
  EXPECT_NE(RowLine(dump, "a.txt").find("| \"old note\""), std::string::npos) << dump;

  HWND note = nullptr;
  HWND sheet = OpenNivorasPage(window, "a.txt", &note);
  ASSERT_NE(sheet, nullptr);
  ASSERT_NE(note, nullptr);
  EXPECT_NE(page_dump_.find("\"C:\\\\docs\\\\a.txt\" id=1001"), std::string::npos) << page_dump_;
  EXPECT_NE(page_dump_.find("\"old note\" id=1000"), std::string::npos) << page_dump_;
  TypeAtEnd(sheet, note, ", typed in the shell", "old note, typed in the shell");
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(sheet); }));

  // The running explorer was told, the note is stored, the column shows it.
  ASSERT_TRUE(explorer_->ReadLine(&line));
  EXPECT_EQ(line, "changed: C:\\docs\\a.txt: old note, typed in the shell");
  EXPECT_EQ(NoteShown("C:\\docs\\a.txt"), "old note, typed in the shell\n");
  dump = RefreshedUntil(window, [](const std::string& d) {
    return RowLine(d, "a.txt").find("| \"old note, typed in the shell\"") != std::string::npos;
  });
  EXPECT_NE(RowLine(dump, "b.txt"), "") << dump;
  EXPECT_EQ(RowLine(dump, "b.txt").find("typed in the shell"), std::string::npos) << dump;
  CloseShell(window);
  explorer_->Kill(SIGINT);
  EXPECT_EQ(explorer_->Wait(), 0);
  explorer_.reset();
}

TEST_F(NvmgrInShellTest, ItemOnTheRemovableDriveKeepsItsNoteInTheDrivesOwnTable) {
  SetNote("C:\\stick\\b.txt", "the fixed drive's own b.txt");
  PrivateMachine::WriteFile(machine_.Host("E:\\stick\\b.txt"), "on the stick");
  HWND window = OpenShellOn("E:\\stick\\b.txt");
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  ASSERT_NE(RowLine(dump, "b.txt"), "") << dump;
  EXPECT_EQ(RowLine(dump, "b.txt").find("fixed drive"), std::string::npos) << dump;

  HWND note = nullptr;
  HWND sheet = OpenNivorasPage(window, "b.txt", &note);
  ASSERT_NE(sheet, nullptr);
  ASSERT_NE(note, nullptr);
  EXPECT_NE(page_dump_.find("\"\" id=1000"), std::string::npos) << page_dump_;
  TypeAtEnd(sheet, note, "travels with the stick", "travels with the stick");
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(sheet); }));

  // In E:'s own table under the key without the drive; the main table
  // holds nothing of it, and C:'s item of the same drive-relative path keeps
  // its own note.
  EXPECT_EQ(NoteShown("E:\\stick\\b.txt"), "travels with the stick\n");
  std::string stick = PrivateMachine::ReadFile(machine_.e_host() + "/nv.db");
  EXPECT_NE(stick.find("\\stick\\b.txt"), std::string::npos);
  EXPECT_EQ(stick.find("E:\\stick\\b.txt"), std::string::npos);
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\Windows\\System32\\nv.db")).find("travels with the stick"),
            std::string::npos);
  EXPECT_EQ(NoteShown("C:\\stick\\b.txt"), "the fixed drive's own b.txt\n");
  RefreshedUntil(window, [](const std::string& d) {
    return RowLine(d, "b.txt").find("| \"travels with the stick\"") != std::string::npos;
  });
  CloseShell(window);
}

// Two items whose names differ only in case share one note key: the column
// shows the note on its own item's row only, and the other item's page shows
// an empty field and refuses to store over it, saying why.
TEST_F(NvmgrInShellTest, CaseTwinsKeepTheirNotesApartInTheColumnAndOnThePage) {
  SetNote("C:\\docs\\Case.txt", "upper note");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\case.txt"), "twin without a note");
  HWND window = OpenShellOn("C:\\docs\\case.txt", true);
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  ASSERT_NE(RowLine(dump, "Case.txt"), "") << dump;
  ASSERT_NE(RowLine(dump, "case.txt"), "") << dump;
  EXPECT_NE(RowLine(dump, "Case.txt").find("| \"upper note\""), std::string::npos) << dump;
  EXPECT_EQ(RowLine(dump, "case.txt").find("upper note"), std::string::npos) << dump;

  HWND note = nullptr;
  HWND sheet = OpenNivorasPage(window, "case.txt", &note);
  ASSERT_NE(sheet, nullptr);
  ASSERT_NE(note, nullptr);
  EXPECT_NE(page_dump_.find("\"\" id=1000"), std::string::npos) << page_dump_;
  TypeAtEnd(sheet, note, "lower note", "lower note");
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  std::string said;
  ASSERT_TRUE(ShellSays("MessageBox \"QOR Nivoras\"", &said));
  EXPECT_NE(said.find("The note of C:\\docs\\case.txt was not stored: C:\\docs\\Case.txt has a note"),
            std::string::npos)
      << said;
  // The sheet stays with the text; Cancel closes it, and nothing changed.
  EXPECT_TRUE(IsWindow(sheet));
  EXPECT_NE(nvplat::DumpWindowTree(sheet).find("\"lower note\" id=1000"), std::string::npos);
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDCANCEL)));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(sheet); }));
  EXPECT_EQ(NoteShown("C:\\docs\\Case.txt"), "upper note\n");
  EXPECT_EQ(NoteShown("C:\\docs\\case.txt"), "");
  CloseShell(window);
}

}  // namespace
