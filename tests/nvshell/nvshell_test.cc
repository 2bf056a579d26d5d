// nvshell end to end: the built program in a private machine with the test
// handler library registered as column, property sheet, context menu, copy
// hook and info tip handler, driven through the input API and seen through
// the window-tree dump; and the platform's shell calls that reach it
// (ShellExecuteA "explore", SHChangeNotify) or stand beside it (the folder
// picker dialog).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_server.h"
#include "handler_server.h"
#include "monitor/driver_interface.h"
#include "nvplat/com.h"
#include "nvsys/testing.h"
#include "nvplat/shell.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/window_dump.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/shlobj.h"

namespace {

using nvtest::FindInDump;
using nvtest::PrivateMachine;

// The command ids of nvshell's File menu that the tests choose.
constexpr UINT kFirstHandlerCommand = 0x1000;
constexpr UINT kCmdCopy = 0x7004;
constexpr UINT kCmdPaste = 0x7005;
constexpr UINT kCmdDelete = 0x7006;
constexpr UINT kCmdRestore = 0x7008;

void SetDefault(HKEY root, const std::string& path, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class NvshellTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    std::string system = machine_.c_host() + "/Windows/System32";
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(nvtest::BinDir() + "/libnvtest_handler_server.so", system + "/NvHandlers.dll");
    // Names the list must show as they are: blanks, quotes, ';', '$()' and a
    // leading '-'.
    for (const char* name : {"a.txt", "b b; $(x).txt", "-lead", "q'uote\".txt"}) {
      PrivateMachine::WriteFile(machine_.Host(std::string("C:\\docs\\") + name), "text");
    }
    std::filesystem::create_directories(machine_.Host("C:\\docs\\keep-me"));
    std::filesystem::create_directories(machine_.Host("C:\\docs\\sub"));
  }

  // Registers `clsid` served by `library` as a handler of every kind.
  void RegisterHandler(const GUID& clsid, const std::string& library, const std::string& name) {
    std::string id = nvplat::GuidToString(clsid);
    SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + id + "\\InprocServer32", library);
    SetDefault(HKEY_CLASSES_ROOT, "Folder\\shellex\\ColumnHandlers\\" + id, name);
    SetDefault(HKEY_CLASSES_ROOT, "*\\shellex\\PropertySheetHandlers\\" + name, id);
    SetDefault(HKEY_CLASSES_ROOT, "*\\shellex\\ContextMenuHandlers\\" + name, id);
    SetDefault(HKEY_CLASSES_ROOT, "Directory\\shellex\\ContextMenuHandlers\\" + name, id);
    SetDefault(HKEY_CLASSES_ROOT, "Directory\\shellex\\CopyHookHandlers\\" + name, id);
    SetDefault(HKEY_CLASSES_ROOT, "*\\shellex\\" + nvplat::GuidToString(IID_IQueryInfo), id);
  }

  // The working handler, plus one whose library is missing and one whose
  // every call fails, registered first so that they are met first.
  void RegisterAll() {
    RegisterHandler(CLSID_NvTestFailingHandler, "C:\\Windows\\System32\\NvHandlers.dll", "Failing");
    RegisterHandler(GUID{0xC0A1E5F0, 0x01EE, 0x4E6B, {0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F, 0x0A, 0x99}},
                    "C:\\Windows\\System32\\Gone.dll", "Gone");
    RegisterHandler(CLSID_NvTestHandler, "C:\\Windows\\System32\\NvHandlers.dll", "Test");
  }

  static std::string Run(const std::vector<std::string>& args, int* status) {
    std::string output;
    *status = nvtest::RunProgram(nvtest::BinDir() + "/nvshell", args, &output, false);
    return output;
  }

  // Starts nvshell with `args` and waits for its window.
  HWND Start(const std::vector<std::string>& args) {
    shell_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvshell", args));
    std::string line;
    EXPECT_TRUE(shell_->ReadLine(&line)) << "no ready line";
    EXPECT_EQ(line.rfind("nvshell: window 0x", 0), 0u) << line;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(line.c_str() + 16, nullptr, 16)));
  }

  // Closes the window as a person does and expects a clean end.
  void Stop(HWND window) {
    ASSERT_TRUE(nvplat::input::Close(window));
    EXPECT_TRUE(shell_->WaitForLine("nvshell: closed"));
    EXPECT_EQ(shell_->Wait(), 0);
    shell_.reset();
  }

  // A visible top-level window of this process: the test is then a
  // program on the window layer.
  static HWND ShowAWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "NvshellTestCaller";
    RegisterClassA(&wc);  // again in a later test: already there
    return CreateWindowExA(0, "NvshellTestCaller", "caller", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                           nullptr, nullptr, nullptr, nullptr);
  }

  static bool DumpHas(HWND window, const std::string& text) {
    return nvplat::DumpWindowTree(window).find(text) != std::string::npos;
  }

  // Selects a row of the folder list and waits until the window shows it
  // selected: by then it has rebuilt its File menu for that item, so a
  // command chosen next finds the menu whole.
  static bool SelectRow(HWND window, HWND list, int row, const std::string& name) {
    if (!nvplat::input::Act(list, "select", std::to_string(row))) return false;
    return nvtest::WaitUntil([&] {
      std::string dump = nvplat::DumpWindowTree(window);
      size_t at = dump.find("\"" + name + "\"");
      if (at == std::string::npos) return false;
      return dump.substr(at, dump.find('\n', at) - at).find(" selected") != std::string::npos;
    });
  }

  std::optional<nvtest::Child> shell_;
};

TEST_F(NvshellTest, ListsTheFolderWithTheHandlersColumnSkippingBrokenHandlers) {
  RegisterAll();
  int status = -1;
  std::string dump = Run({"--dump", "C:\\docs"}, &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("ExploreWClass \"C:\\\\docs\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("columns: \"Name\"(200) \"Size\"(80) \"Type\"(120) \"Modified\"(120) \"Test Column\""),
            std::string::npos)
      << dump;
  // Folders first, then files by name; every cell filled.
  for (const char* row : {"\"keep-me\" | \"\" | \"File folder\"", "\"sub\" | \"\" | \"File folder\"",
                          "\"-lead\" | \"4\" | \"File\"", "\"a.txt\" | \"4\" | \"TXT File\"",
                          "\"col:a.txt\"", "\"col:b b; $(x).txt\"", "\"col:-lead\"", "\"col:q'uote\\\"."}) {
    EXPECT_NE(dump.find(row), std::string::npos) << row << "\n" << dump;
  }
  // The desktop tree: the drives, then the folders down to this one.
  EXPECT_NE(dump.find("\"Local Disk (C:)\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"  docs\""), std::string::npos) << dump;
  // Only the working handler gave a column.
  EXPECT_EQ(dump.find("Test Column", dump.find("Test Column") + 1), std::string::npos) << dump;
}

TEST_F(NvshellTest, PropertiesShowTheGeneralPageAndTheHandlersPage) {
  RegisterAll();
  int status = -1;
  std::string dump = Run({"--properties", "C:\\docs\\b b; $(x).txt", "--dump"}, &status);
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("\"b b; $(x).txt Properties\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"General\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"Test Page\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"Type: TXT File\""), std::string::npos) << dump;
  // A missing item is refused.
  Run({"--properties", "C:\\docs\\missing"}, &status);
  EXPECT_EQ(status, 1);
}

TEST_F(NvshellTest, RunsTheHandlersVerbShowsItsTipAndItsCopyHookKeepsAFolder) {
  RegisterAll();
  HWND window = Start({"--select", "C:\\docs\\a.txt"});
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  // The File menu is the selected item's context menu: the handler's entry
  // at the first id nvshell hands out (the failing handler added nothing).
  EXPECT_NE(dump.find("\"&Test Verb\"=" + std::to_string(kFirstHandlerCommand)), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kFirstHandlerCommand));
  std::string marker = machine_.Host("C:\\docs\\a.txt.verb");
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(marker); }));
  // Asked with CMF_NORMAL | CMF_EXPLORE | CMF_CANRENAME.
  EXPECT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::ReadFile(marker) == "flags=14"; }));

  // The info tip of a row comes from the info tip handler.
  HWND list = FindInDump(dump, "SysListView32", 1);
  ASSERT_NE(list, nullptr) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "hover", "3"));  // keep-me, sub, -lead, then a.txt
  EXPECT_TRUE(nvtest::WaitUntil([&] { return DumpHas(window, "tip=\"Tip: a.txt\" on 3"); }))
      << nvplat::DumpWindowTree(window);

  // The copy hook refuses to delete "keep-me": it stays.
  ASSERT_TRUE(SelectRow(window, list, 0, "keep-me")) << nvplat::DumpWindowTree(window);
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdDelete));
  // "sub" is not guarded: it goes to the drive's trash.
  ASSERT_TRUE(SelectRow(window, list, 1, "sub")) << nvplat::DumpWindowTree(window);
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdDelete));
  std::string trashed = machine_.c_host() + "/.Trash-" + std::to_string(getuid());
  EXPECT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(trashed + "/files/sub"); }));
  EXPECT_TRUE(PrivateMachine::Exists(trashed + "/info/sub.trashinfo"));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\docs\\sub")));
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\docs\\keep-me")));
  EXPECT_FALSE(PrivateMachine::Exists(trashed + "/files/keep-me"));
  Stop(window);

  // An item of the trash can be restored to where it was.
  std::string item = "C:\\.Trash-" + std::to_string(getuid()) + "\\files\\sub";
  HWND trash = Start({"--select", item});
  ASSERT_TRUE(DumpHas(trash, "\"R&estore\"=" + std::to_string(kCmdRestore))) << nvplat::DumpWindowTree(trash);
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(trash, kCmdRestore));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(machine_.Host("C:\\docs\\sub")); }));
  EXPECT_FALSE(PrivateMachine::Exists(trashed + "/files/sub"));
  EXPECT_FALSE(PrivateMachine::Exists(trashed + "/info/sub.trashinfo"));
  Stop(trash);
}

TEST_F(NvshellTest, PasteCopiesAndTellsTheDriverSoNotesFollow) {
  nvsys_test::DriverService service(machine_);
  HANDLE device = nvsys_test::OpenDriver();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(nvsys_test::Hook(device, 'C').RuleHolds());
  HWND window = Start({"--select", "C:\\docs\\b b; $(x).txt"});
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdCopy));
  // Into the selected folder "sub" (row 1).
  HWND list = FindInDump(nvplat::DumpWindowTree(window), "SysListView32", 1);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(nvplat::input::Act(list, "select", "1"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return DumpHas(window, "\"&Paste\"=" + std::to_string(kCmdPaste) + " |"); }))
      << nvplat::DumpWindowTree(window);
  ASSERT_TRUE(nvplat::input::ChooseMenuItem(window, kCmdPaste));
  std::string copy = machine_.Host("C:\\docs\\sub\\b b; $(x).txt");
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(copy); }));
  EXPECT_EQ(PrivateMachine::ReadFile(copy), "text");
  std::vector<nvsys::FileEvent> events;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    for (const auto& e : nvsys_test::DrainEvents(device)) events.push_back(e);
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].source, "C:\\docs\\b b; $(x).txt");
  EXPECT_STREQ(events[0].destination, "C:\\docs\\sub\\b b; $(x).txt");
  EXPECT_EQ(events[0].kind, static_cast<uint32_t>(nvsys::FS_COPY_OR_MOVE));
  CloseHandle(device);
  Stop(window);
}

TEST_F(NvshellTest, ANamespaceExtensionShowsItsOwnViewAndEveryObjectIsReleased) {
  std::filesystem::copy_file(nvtest::BinDir() + "/libnvtest_com_server.so",
                             machine_.c_host() + "/Windows/System32/NvTest.dll");
  std::string folder = nvplat::GuidToString(CLSID_NvTestFolder);
  SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + folder, "Test Notes");
  SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + folder + "\\InprocServer32", "C:\\Windows\\System32\\NvTest.dll");
  SetDefault(HKEY_LOCAL_MACHINE,
             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + folder,
             "Test Notes");
  RegisterAll();
  setenv("NIVORAS_DEBUG", "1", 1);
  shell_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvshell", {"C:\\docs"}, true));
  unsetenv("NIVORAS_DEBUG");
  // Debug lines come first; the ready line names the window.
  HWND window = nullptr;
  std::string line;
  while (window == nullptr && shell_->ReadLine(&line)) {
    if (line.rfind("nvshell: window 0x", 0) == 0) {
      window = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(line.c_str() + 16, nullptr, 16)));
    }
  }
  ASSERT_NE(window, nullptr);
  std::string dump = nvplat::DumpWindowTree(window);
  HWND tree = FindInDump(dump, "SysListView32", 100);
  ASSERT_NE(tree, nullptr) << dump;
  // The tree: C:, the folders down to the one shown, E:, then the extension.
  EXPECT_NE(dump.find("row 3: \"Test Notes\""), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Act(tree, "select", "3"));
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    return DumpHas(window, "ExploreWClass \"Test Notes\"") && DumpHas(window, "\"Test Folder View active\"");
  })) << nvplat::DumpWindowTree(window);
  EXPECT_TRUE(DumpHas(window, "\"alpha\""));
  // Back to a drive: the view is destroyed, the folder list is back.
  ASSERT_TRUE(nvplat::input::Act(tree, "select", "0"));
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    return DumpHas(window, "ExploreWClass \"C:\\\\\"") && !DumpHas(window, "Test Folder View");
  })) << nvplat::DumpWindowTree(window);
  ASSERT_TRUE(nvplat::input::Close(window));
  EXPECT_EQ(shell_->Wait(), 0);
  std::string output = shell_->RemainingOutput();
  for (const std::string& line : shell_->lines()) output += line + "\n";
  EXPECT_NE(output.find("nvshell: closed"), std::string::npos) << output;
  // Every object of both libraries was released before they were unloaded.
  EXPECT_EQ(output.find("COM ledger"), std::string::npos) << output;
  // The missing library and the failing handler were skipped, with a word.
  EXPECT_NE(output.find("Gone"), std::string::npos) << output;
  shell_.reset();
}

TEST_F(NvshellTest, ShowsACreatedFileWhenToldThroughSHChangeNotify) {
  HWND window = Start({"C:\\docs"});
  ASSERT_TRUE(IsWindow(window));
  EXPECT_FALSE(DumpHas(window, "\"new $(file).txt\""));
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\new $(file).txt"), "n");
  SHChangeNotify(SHCNE_CREATE, SHCNF_PATHA, "C:\\docs\\new $(file).txt", nullptr);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return DumpHas(window, "\"new $(file).txt\""); }))
      << nvplat::DumpWindowTree(window);
  // SIGTERM (as Ctrl-C) closes the window: the loop ends and handlers go.
  shell_->Kill(SIGTERM);
  EXPECT_TRUE(shell_->WaitForLine("nvshell: closed"));
  EXPECT_EQ(shell_->Wait(), 0);
}

TEST_F(NvshellTest, ExploreFromAProgramWithWindowsStartsNvshellOnTheFolder) {
  // The caller is a program on the window layer: it shows a window.
  HWND caller = ShowAWindow();
  ASSERT_NE(caller, nullptr);
  const std::string folder = "C:\\-my 'docs'; $(x)";
  PrivateMachine::WriteFile(machine_.Host(folder + "\\inside.txt"), "x");
  ASSERT_GT(reinterpret_cast<intptr_t>(ShellExecuteA(caller, "explore", folder.c_str(), nullptr, nullptr, 1)), 32);
  HWND shown = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    shown = FindWindowA(nvplat::kShellWindowClass, folder.c_str());
    return shown != nullptr && DumpHas(shown, "\"inside.txt\"");
  }));
  // A file is shown selected in its folder.
  ASSERT_GT(reinterpret_cast<intptr_t>(
                ShellExecuteA(caller, "explore", (folder + "\\inside.txt").c_str(), nullptr, nullptr, 1)),
            32);
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    for (HWND w : nvplat::FindWindows(nvplat::kShellWindowClass, folder.c_str())) {
      if (w != shown && DumpHas(w, "\"&Delete\"")) {
        nvplat::input::Close(w);
        return true;
      }
    }
    return false;
  }));
  nvplat::input::Close(shown);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return FindWindowA(nvplat::kShellWindowClass, folder.c_str()) == nullptr; }));
  DestroyWindow(caller);
}

TEST_F(NvshellTest, TheFolderPickerIsADialogAnsweredThroughTheInputApi) {
  unsetenv("NIVORAS_PICK_FOLDER");
  // A program that shows a window, asking without an owner (as the notes
  // database's BrowseDirectories does).
  HWND owner = ShowAWindow();
  ASSERT_NE(owner, nullptr);
  std::string picked = "(none)";
  char name[MAX_PATH] = "";
  std::atomic<bool> finished{false};
  std::thread picker([&] {
    BROWSEINFOA info{};
    info.lpszTitle = "Back up into";
    info.pszDisplayName = name;
    PIDLIST_ABSOLUTE list = SHBrowseForFolderA(&info);
    char path[MAX_PATH] = "";
    if (list != nullptr && SHGetPathFromIDListA(list, path)) picked = path;
    ILFree(list);
    finished = true;
  });
  HWND dialog = nullptr;
  // However the test ends, the picker is answered and its thread joined.
  struct Joiner {
    std::thread& thread;
    HWND& dialog;
    ~Joiner() {
      if (IsWindow(dialog)) PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
      thread.join();
    }
  } joiner{picker, dialog};
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (dialog = FindWindowA("#32770", "Back up into")) != nullptr; }));
  std::string dump = nvplat::DumpWindowTree(dialog);
  HWND list = FindInDump(dump, "SysListView32", 0x3741);
  ASSERT_NE(list, nullptr) << dump;
  EXPECT_NE(dump.find("row 0: \"C:\\\\\""), std::string::npos) << dump;
  // Into C:, then pick "docs" (after "..", "docs" comes before "Windows").
  ASSERT_TRUE(nvplat::input::Act(list, "double-click", "0"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return DumpHas(dialog, "row 1: \"docs\""); })) << nvplat::DumpWindowTree(dialog);
  ASSERT_TRUE(nvplat::input::Act(list, "select", "1"));
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", std::to_string(IDOK)));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return finished.load(); }));
  EXPECT_EQ(picked, "C:\\docs");
  EXPECT_STREQ(name, "docs");
  DestroyWindow(owner);
}

}  // namespace
