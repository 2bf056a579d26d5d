// The shell extensions as a person meets them: a private machine set up by
// the installer (NVMgr.dll and NVSpc.dll installed and registered), the built
// nvshell started as a child process and driven through the input API, seen
// through its window-tree dump, and notes checked with the notes explorer.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "monitor_harness.h"
#include "monitor_observer.h"
#include "notesdb/settings.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/window_dump.h"
#include "installed_shell.h"
#include "win32/msgbox.h"
#include "win32/profile.h"
#include "win32/user.h"

namespace {

using nvtest::PrivateMachine;

// Command ids of nvshell's File menu: the first one it hands to a handler's
// context menu entries, and its own commands.
constexpr UINT kFirstHandlerCommand = 0x1000;
constexpr UINT kCmdRename = 0x7007;
constexpr UINT kCmdProperties = 0x7009;
// The note edit of the "Nivoras" page.
constexpr int kNoteEdit = 1000;
// The tree of drives and desktop folders in nvshell's window.
constexpr int kTreeId = 100;

std::string ShownNote(const std::string& path) {
  std::string out;
  nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"show", path}, &out, false);
  return out;
}

bool DumpHas(HWND window, const std::string& text) {
  return nvplat::DumpWindowTree(window).find(text) != std::string::npos;
}

// The row index of the first row whose text starts with `text` in the list
// view `list` of a dump ("row N: "text"..."), or -1.
int RowOf(const std::string& dump, HWND list, const std::string& text) {
  char handle[32];
  snprintf(handle, sizeof handle, "[0x%08lx]", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list)));
  size_t at = dump.find(handle);
  if (at == std::string::npos) return -1;
  std::istringstream lines(dump.substr(at));
  std::string line;
  std::getline(lines, line);  // the list's own line
  while (std::getline(lines, line)) {
    if (line.find("[0x") != std::string::npos) break;  // the next window
    size_t row = line.find("row ");
    if (row == std::string::npos) continue;
    size_t colon = line.find(": ", row);
    if (colon != std::string::npos && line.compare(colon + 2, text.size(), text) == 0) {
      return std::stoi(line.substr(row + 4, colon - row - 4));
    }
  }
  return -1;
}

class ExtensionsTest : public nvtest::InstalledShellTest {
 protected:
  void SetUp() override {
    InstalledShellTest::SetUp();
    ASSERT_NE(install_output_.find("registered the notes folder"), std::string::npos) << install_output_;
  }
  void TearDown() override {
    InstalledShellTest::TearDown();
    if (hook_host_) {
      std::string out;
      nvtest::RunProgram(nvtest::BinDir() + "/nvdlg", {"--stop"}, &out);
      hook_host_->Wait();
    }
    if (monitor_) {
      std::string out;
      nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out);
      monitor_->Wait();
    }
    monitor_.reset();
    nvmon_test::RemoveDriverService();
  }

  // Starts nvshell with `args` and waits for its window.
  HWND Start(const std::vector<std::string>& args) { return StartShell(args); }
  // Closes the window as a person does and expects a clean end.
  void Stop(HWND window) {
    ASSERT_TRUE(nvplat::input::Close(window));
    EXPECT_TRUE(shell_->WaitForLine("nvshell: closed"));
    EXPECT_EQ(shell_->Wait(), 0);
    shell_.reset();
  }

  std::unique_ptr<nvmon_test::MonitorProcess> monitor_;
  std::optional<nvtest::Child> hook_host_;
};

// --- NVMgr: the column, the page, the menu entry ------------------------------

TEST_F(ExtensionsTest, TheColumnShowsEachNoteAndThePageStoresATypedNote) {
  SetNote("C:\\docs\\a.txt", "first note");
  SetNote("C:\\docs\\b b; $(x).txt", "second\nnote");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\plain.txt"), "no note");
  int status = -1;
  std::string dump;
  status = nvtest::RunProgram(nvtest::BinDir() + "/nvshell", {"--dump", "C:\\docs"}, &dump, false);
  ASSERT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("\"Modified\"(120) \"Nivoras Brief\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"a.txt\" |"), std::string::npos) << dump;
  EXPECT_NE(dump.find("| \"first note\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("| \"second\\nnote\""), std::string::npos) << dump;

  // Properties of the file without a note: the "Nivoras" tab, a typed note,
  // OK.
  HWND window = Start({"--select", "C:\\docs\\plain.txt"});
  ASSERT_TRUE(IsWindow(window));
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdProperties));
  HWND sheet = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (sheet = FindWindowA("#32770", "plain.txt Properties")) != nullptr; }));
  std::string sheet_dump;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    sheet_dump = nvplat::DumpWindowTree(sheet);
    return sheet_dump.find("\"Nivoras\"") != std::string::npos;
  })) << sheet_dump;
  HWND tabs = nvtest::FindInDump(sheet_dump, "SysTabControl32");
  ASSERT_NE(tabs, nullptr) << sheet_dump;
  ASSERT_TRUE(nvplat::input::Act(tabs, "select", "1"));
  HWND note = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    sheet_dump = nvplat::DumpWindowTree(sheet);
    note = nvtest::ControlIn(sheet_dump, kNoteEdit);
    size_t line = sheet_dump.find(" id=" + std::to_string(kNoteEdit) + " ");
    return note != nullptr && sheet_dump.find(" visible ", line) < sheet_dump.find('\n', line);
  })) << sheet_dump;
  ASSERT_TRUE(nvplat::input::TypeText(note, "typed in the shell"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return DumpHas(sheet, "\"typed in the shell\""); }))
      << nvplat::DumpWindowTree(sheet);
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(sheet); }));
  EXPECT_EQ(ShownNote("C:\\docs\\plain.txt"), "typed in the shell\n");
  // The window's column shows it after a refresh.
  ASSERT_TRUE(nvplat::input::PressKey(nvtest::FindInDump(nvplat::DumpWindowTree(window), "SysListView32", 1), VK_F5));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return DumpHas(window, "| \"typed in the shell\""); }))
      << nvplat::DumpWindowTree(window);

  // The context menu (nvshell's File menu) carries the entry; choosing it
  // starts the notes explorer, which opens its window.
  std::string window_dump = nvplat::DumpWindowTree(window);
  EXPECT_NE(window_dump.find("\"&Nivoras\"=" + std::to_string(kFirstHandlerCommand)), std::string::npos)
      << window_dump;
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kFirstHandlerCommand));
  HWND explorer = nullptr;
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    DWORD published = 0;
    if (!GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &published, sizeof published,
                                  nullptr)) {
      return false;
    }
    explorer = reinterpret_cast<HWND>(static_cast<uintptr_t>(published));
    return IsWindow(explorer) == TRUE;
  }));
  if (explorer != nullptr) {
    EXPECT_TRUE(DumpHas(explorer, "Notes Explorer"));
    ASSERT_TRUE(nvplat::input::Close(explorer));
    EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(explorer); }));
  }
  Stop(window);
}

TEST_F(ExtensionsTest, ARenameInTheShellKeepsTheNoteUnderTheNewName) {
  SetNote("C:\\docs\\old name.txt", "kept across the rename");
  monitor_ = std::make_unique<nvmon_test::MonitorProcess>();
  ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
  HWND window = Start({"--select", "C:\\docs\\old name.txt"});
  ASSERT_TRUE(IsWindow(window));
  ASSERT_TRUE(DumpHas(window, "| \"kept across the rename\"")) << nvplat::DumpWindowTree(window);
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdRename));
  HWND box = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (box = FindWindowA("#32770", "Rename")) != nullptr; }));
  HWND edit = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (edit = nvtest::ControlIn(nvplat::DumpWindowTree(box), 4002)); }));
  // The box holds the old name: remove it, type the new one.
  for (size_t i = 0; i < std::string("old name.txt").size(); ++i) ASSERT_TRUE(nvplat::input::PressKey(edit, VK_BACK));
  ASSERT_TRUE(nvplat::input::TypeText(edit, "new name.txt"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return DumpHas(box, "\"new name.txt\""); })) << nvplat::DumpWindowTree(box);
  ASSERT_TRUE(nvplat::input::Act(box, "press", std::to_string(IDOK)));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(machine_.Host("C:\\docs\\new name.txt")); }));
  EXPECT_TRUE(nvtest::WaitUntil([] { return ShownNote("C:\\docs\\new name.txt") == "kept across the rename\n"; }));
  EXPECT_EQ(ShownNote("C:\\docs\\old name.txt"), "");
  // The window's column shows the note on the row of the new name (a refresh
  // after the monitor moved the note).
  HWND list = nvtest::FindInDump(nvplat::DumpWindowTree(window), "SysListView32", 1);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    nvplat::input::PressKey(list, VK_F5);
    std::string dump = nvplat::DumpWindowTree(window);
    size_t row = dump.find("\"new name.txt\" |");
    return row != std::string::npos && dump.find("| \"kept across the rename\"", row) < dump.find('\n', row);
  })) << nvplat::DumpWindowTree(window);
  EXPECT_FALSE(DumpHas(window, "\"old name.txt\""));
  Stop(window);
}

// --- NVSpc: the notes folder on the desktop -----------------------------------

TEST_F(ExtensionsTest, TheNotesFolderIsOnTheDesktopListsTheNotesAndOpensANote) {
  SetNote("C:\\docs\\a.txt", "first note");
  SetNote("C:\\docs\\b.txt", "second note");
  HWND window = Start({"C:\\docs"});
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  HWND tree = nvtest::FindInDump(dump, "SysListView32", kTreeId);
  ASSERT_NE(tree, nullptr) << dump;
  int row = RowOf(dump, tree, "\"QOR Nivoras\"");
  ASSERT_GE(row, 0) << dump;
  ASSERT_TRUE(nvplat::input::Act(tree, "select", std::to_string(row)));
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    dump = nvplat::DumpWindowTree(window);
    return dump.find("ExploreWClass \"QOR Nivoras\"") != std::string::npos &&
           dump.find("\"C:\\\\docs\\\\b.txt\"") != std::string::npos;
  })) << dump;
  EXPECT_NE(dump.find("\"C:\\\\docs\\\\a.txt\""), std::string::npos) << dump;
  // The notes list is the view's list view (not the tree): open the second
  // note.
  HWND notes = nullptr;
  std::istringstream lines(dump);
  std::string line;
  while (notes == nullptr && std::getline(lines, line)) {
    HWND list = nvtest::FindInDump(line, "SysListView32");
    if (list != nullptr && list != tree && RowOf(dump, list, "\"C:\\\\docs\\\\b.txt\"") >= 0) notes = list;
  }
  ASSERT_NE(notes, nullptr) << dump;
  int b = RowOf(dump, notes, "\"C:\\\\docs\\\\b.txt\"");
  ASSERT_TRUE(nvplat::input::Act(notes, "double-click", std::to_string(b)));
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    dump = nvplat::DumpWindowTree(window);
    return dump.find("\"second note\"") != std::string::npos;
  })) << dump;
  // The note view shows the note read-only.
  size_t shown = dump.find("EDIT \"second note\"");
  ASSERT_NE(shown, std::string::npos) << dump;
  EXPECT_LT(dump.find(" read-only", shown), dump.find('\n', shown)) << dump;
  Stop(window);
}

// --- NVUtils: the window hook in nvshell ---------------------------------------

TEST_F(ExtensionsTest, WithTheHookInstalledTheShellShowsNotesAsInfoTips) {
  SetNote("C:\\docs\\a.txt", "alpha note\nsecond line");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\b.txt"), "b");
  monitor_ = std::make_unique<nvmon_test::MonitorProcess>();
  ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
  hook_host_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvdlg", {}, true));
  // nvdlg tells on its diagnostics that the hook is installed.
  std::string line;
  bool installed = false;
  while (!installed && hook_host_->ReadLine(&line, std::chrono::seconds(10))) {
    installed = line.find("is installed") != std::string::npos;
  }
  ASSERT_TRUE(installed) << "nvdlg did not install the hook: " << line;
  HWND window = Start({"C:\\docs"});
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  HWND list = nvtest::FindInDump(dump, "SysListView32", 1);
  ASSERT_NE(list, nullptr) << dump;
  int a = RowOf(dump, list, "\"a.txt\"");
  ASSERT_GE(a, 0) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "hover", std::to_string(a)));
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    return DumpHas(window, "tip=\"alpha note\\nsecond line\" on " + std::to_string(a));
  })) << nvplat::DumpWindowTree(window);
  Stop(window);
}

}  // namespace
