// The dialog hook end to end, as a person meets it: nvmon and nvdlg run on a
// private machine; the editor nvpad saves and opens files through the
// common file dialogs, with the note window beside them; test children open
// a second dialog and a two-pane folder window. Everything acts through the
// input API and reads what a person would see from the window-tree dump.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "monitor_harness.h"
#include "notesdb/settings.h"
#include "nvutils/nvutils.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/commdlg.h"
#include "win32/modules.h"
#include "win32/registry.h"
#include "win32/user.h"

namespace {

using namespace std::chrono_literals;
using nvtest::PrivateMachine;

constexpr UINT kPadOpen = 101;    // nvpad's File menu
constexpr UINT kPadSaveAs = 103;

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string Hex(HWND hwnd) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

// The window handle a child announced in a line "<prefix>0x...".
HWND AnnouncedWindow(nvtest::Child& child, const std::string& prefix) {
  std::string line;
  while (child.ReadLine(&line)) {
    size_t at = line.find(prefix);
    if (at != std::string::npos) {
      return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(line.substr(at + prefix.size()), nullptr, 16)));
    }
  }
  return nullptr;
}

// The dump of a window, asked until `pattern` shows in it (or 10 s pass).
std::string DumpUntil(HWND hwnd, const std::string& pattern) {
  std::string dump;
  for (int i = 0; i < 500; ++i) {
    dump = nvplat::DumpWindowTree(hwnd);
    if (std::regex_search(dump, std::regex(pattern))) break;
    std::this_thread::sleep_for(20ms);
  }
  return dump;
}

// The first window of the dump (below its top line) of that class and id.
HWND Descendant(const std::string& dump, const std::string& cls, long id) {
  std::regex re(R"re(^ +\[0x([0-9a-f]+)\] (\S+) "(?:[^"\\]|\\.)*" id=(-?\d+))re");
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, re) && m[2] == cls && std::stol(m[3]) == id) {
      return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(m[1], nullptr, 16)));
    }
  }
  return nullptr;
}

std::string RowOf(const std::string& dump, const std::string& text) {
  std::smatch m;
  if (std::regex_search(dump, m, std::regex("row (\\d+): \"" + text + "\""))) return m[1];
  return "none";
}

// The line of the dump that shows the row with this text.
std::string RowLine(const std::string& dump, const std::string& text) {
  std::smatch m;
  if (std::regex_search(dump, m, std::regex("row \\d+: \"" + text + "\"[^\n]*"))) return m[0];
  return "";
}

HWND WaitForWindow(const char* cls, const char* title) {
  HWND found = nullptr;
  nvtest::WaitUntil([&] { return (found = FindWindowA(cls, title)) != nullptr; }, 10s);
  return found;
}

std::string FileSpec() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return "<no key>";
  }
  char buffer[600] = {};
  DWORD size = sizeof buffer - 1;
  if (RegQueryValueExA(key, nvnotes::kFileSpecValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
      ERROR_SUCCESS) {
    strcpy(buffer, "<no value>");
  }
  RegCloseKey(key);
  return buffer;
}

// What `nvexp show` prints for an item.
std::string Shown(const std::string& path) {
  std::string out;
  nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"show", path}, &out);
  return out;
}

// Whether the output of a child (stdout and debug lines) so far or within
// a few seconds holds `text`.
bool SaidSoon(nvtest::Child& child, const std::string& text, std::chrono::milliseconds timeout = 10s) {
  auto said = [&] {
    for (const auto& l : child.lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (!said()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !child.ReadLine(&line, left)) return said();
  }
  return true;
}

// A window in its own process, announced as "ready 0x<window>": a file
// dialog opened from within a first one ("two_dialogs"), or a two-pane
// folder window ("folder_window FOLDER").
UINT_PTR CALLBACK OpensASecondDialog(HWND hook, UINT msg, WPARAM, LPARAM lparam) {
  constexpr UINT kOpenSecond = WM_APP + 1;
  if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == CDN_INITDONE) {
    PostMessageA(hook, kOpenSecond, 0, 0);
  } else if (msg == kOpenSecond) {
    Say("first " + Hex(GetParent(hook)));
    // Once the second dialog runs, this process tells how many note
    // windows it has and whose they are.
    SetTimer(hook, 1, 300, nullptr);
    char file[MAX_PATH] = {};
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrTitle = "Second";
    GetSaveFileNameA(&ofn);
    Say("second closed");
  } else if (msg == WM_TIMER) {
    KillTimer(hook, 1);
    struct Count {
      int notes = 0;
      HWND owner = nullptr;
    } count;
    EnumWindows(
        [](HWND hwnd, LPARAM data) {
          char cls[64] = {};
          GetClassNameA(hwnd, cls, sizeof cls);
          if (strcmp(cls, nvutils::kNoteWindowClass) == 0) {
            auto* c = reinterpret_cast<Count*>(data);
            ++c->notes;
            c->owner = reinterpret_cast<HWND>(GetWindowLongA(hwnd, GWL_HWNDPARENT));
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    Say("note windows " + std::to_string(count.notes) + " beside " + Hex(count.owner));
  }
  return 0;
}

NVTEST_CHILD_MAIN(two_dialogs) {
  char file[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrTitle = "First";
  ofn.Flags = OFN_ENABLEHOOK | OFN_EXPLORER;
  ofn.lpfnHook = OpensASecondDialog;
  GetSaveFileNameA(&ofn);
  return 0;
}

NVTEST_CHILD_MAIN(folder_window) {
  HWND window = nvplat::OpenFolderWindow(args.at(0).c_str());
  if (window == nullptr) return 1;
  Say("ready 0x" + Hex(window));
  MSG msg;
  while (IsWindow(window) && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

// Creates a window, then says whether the hook library came with it.
NVTEST_CHILD_MAIN(probe) {
  HWND window = CreateWindowExA(0, "STATIC", "probe", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  bool loaded = GetModuleHandleA(nvutils::kBuildLibraryName) != nullptr;
  Say(window != nullptr && loaded ? "library loaded" : "library not loaded");
  return 0;
}

class DialogHookTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    nvmon_test::InstallDriver(machine_);
    PrivateMachine::WriteFile(machine_.Host("C:\\docs\\.keep"), "");
    monitor_.emplace();
    ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
    hook_host_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvdlg", {}, true));
    ASSERT_TRUE(SaidSoon(*hook_host_, "is installed")) << "nvdlg did not install the hook";
  }
  void TearDown() override {
    if (pad_) pad_->Kill();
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
  }

  // nvpad, its window and its edit control.
  HWND StartPad() {
    // With its trace lines, where every message box it shows is written.
    setenv("NIVORAS_DEBUG", "1", 1);
    pad_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvpad", {}, true));
    unsetenv("NIVORAS_DEBUG");
    HWND pad = AnnouncedWindow(*pad_, "nvpad: window 0x");
    pad_edit_ = Descendant(DumpUntil(pad, "EDIT"), "EDIT", 1);
    return pad;
  }
  // Chooses Open or Save As in nvpad; the dialog and the note window beside it.
  HWND OpenDialog(HWND pad, UINT command, const char* title, HWND* note_field) {
    EXPECT_TRUE(nvplat::input::ChooseMenuItem(pad, command));
    HWND dialog = WaitForWindow("#32770", title);
    HWND note = WaitForWindow(nvutils::kNoteWindowClass, nvutils::kNoteWindowTitle);
    *note_field = note == nullptr ? nullptr : Descendant(DumpUntil(note, "EDIT"), "EDIT", 0);
    return dialog;
  }
  // Types the file name into a Save As dialog's name box, over the name
  // the dialog proposes.
  void TypeName(HWND dialog, const std::string& name) {
    HWND box = Descendant(DumpUntil(dialog, "ComboBoxEx32"), "EDIT", 1148);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(nvplat::input::PressKey(box, VK_END));
    ASSERT_TRUE(nvplat::input::TypeText(box, std::string(MAX_PATH, '\b') + name));
    // The dump writes a backslash doubled.
    std::string shown = std::regex_replace(name, std::regex(R"(\\)"), R"(\\)");
    DumpUntil(dialog, "EDIT \"" + std::regex_replace(shown, std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                          "\" id=1148");
  }
  // Saves the pad's text through Save As with a note typed in the note
  // window; waits until the dialog is gone.
  void SaveAs(HWND pad, const std::string& name, const std::string& note, const char* button = "1") {
    HWND field = nullptr;
    HWND dialog = OpenDialog(pad, kPadSaveAs, "Save As", &field);
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(field, nullptr) << "no note window beside the dialog";
    if (!note.empty()) {
      ASSERT_TRUE(nvplat::input::TypeText(field, note));
      DumpUntil(field, "modified");
    }
    TypeName(dialog, name);
    ASSERT_TRUE(nvplat::input::Act(dialog, "press", button));
    // An unusable table takes the notes database its lock retries (about
    // 10 s) to give up.
    ASSERT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(dialog); }, 30s)) << nvplat::DumpWindowTree(dialog);
  }

  std::optional<nvmon_test::MonitorProcess> monitor_;
  std::optional<nvtest::Child> hook_host_;
  std::optional<nvtest::Child> pad_;
  HWND pad_edit_ = nullptr;
};

TEST_F(DialogHookTest, SaveAsStoresTheTypedNoteWithTheNewFile) {
  HWND pad = StartPad();
  ASSERT_NE(pad_edit_, nullptr);
  ASSERT_TRUE(nvplat::input::TypeText(pad_edit_, "Dear bank,"));
  DumpUntil(pad_edit_, "modified");
  SaveAs(pad, "letter.txt", "draft for the bank");
  EXPECT_TRUE(nvtest::WaitUntil(
      [&] { return PrivateMachine::ReadFile(machine_.Host("C:\\letter.txt")) == "Dear bank,"; }, 10s));
  EXPECT_NE(DumpUntil(pad, "letter.txt - nvpad").find("\"letter.txt - nvpad\""), std::string::npos);
  EXPECT_NE(Shown("C:\\letter.txt").find("draft for the bank"), std::string::npos) << Shown("C:\\letter.txt");
  // The monitor took the path the dialog left when the file appeared, and the
  // note stayed with the file.
  EXPECT_TRUE(monitor_->WaitForTrace("SaveAs contains C:\\letter.txt"));
  EXPECT_TRUE(nvtest::WaitUntil([] { return FileSpec().empty(); }, 10s)) << FileSpec();
  EXPECT_EQ(nvmon_test::NoteOf("C:\\letter.txt").value_or("<none>"), "draft for the bank");

  // Cancel stores nothing and leaves nothing for the monitor.
  SaveAs(pad, "cancelled.txt", "never stored", "2");
  EXPECT_FALSE(nvmon_test::NoteOf("C:\\cancelled.txt").has_value());
  EXPECT_EQ(FileSpec(), "");
  // Saving without typing a note stores none either.
  SaveAs(pad, "plain.txt", "");
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(machine_.Host("C:\\plain.txt")); }, 10s));
  EXPECT_FALSE(nvmon_test::NoteOf("C:\\plain.txt").has_value());
}

TEST_F(DialogHookTest, OpenMarksFilesWithNotesAndShowsTheirNotes) {
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\a.txt"), "a");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\b.txt"), "b");
  // A.txt is another file, whose name differs from a.txt only in case: the
  // note of a.txt is not its note.
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\A.txt"), "A");
  nvmon_test::SetNote("C:\\docs\\a.txt", "alpha note");
  HWND pad = StartPad();
  HWND field = nullptr;
  HWND dialog = OpenDialog(pad, kPadOpen, "Open", &field);
  ASSERT_NE(dialog, nullptr);
  ASSERT_NE(field, nullptr);
  // In an Open dialog the note field only shows notes.
  EXPECT_NE(nvplat::DumpWindowTree(field).find("read-only"), std::string::npos) << nvplat::DumpWindowTree(field);
  // Into C:\docs by its name.
  HWND name = Descendant(nvplat::DumpWindowTree(dialog), "EDIT", 1152);
  ASSERT_TRUE(nvplat::input::TypeText(name, "docs"));
  DumpUntil(dialog, "\"docs\" id=1152");
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
  std::string dump = DumpUntil(dialog, "row \\d+: \"a.txt\" state-image=2");
  EXPECT_NE(RowLine(dump, "a.txt").find("state-image=2"), std::string::npos) << dump;
  EXPECT_EQ(RowLine(dump, "b.txt").find("state-image"), std::string::npos) << dump;
  EXPECT_EQ(RowLine(dump, "A.txt").find("state-image"), std::string::npos) << dump;

  HWND list = Descendant(dump, "SysListView32", 0);
  ASSERT_NE(list, nullptr) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "hover", RowOf(dump, "a.txt")));
  dump = DumpUntil(dialog, "tip=\"alpha note\"");
  EXPECT_NE(dump.find("tip=\"alpha note\" on " + RowOf(dump, "a.txt")), std::string::npos) << dump;

  ASSERT_TRUE(nvplat::input::Act(list, "hover", RowOf(dump, "A.txt")));
  std::this_thread::sleep_for(200ms);  // no tip can be waited for; give it a chance to show
  dump = nvplat::DumpWindowTree(dialog);
  EXPECT_EQ(dump.find("tip="), std::string::npos) << dump;

  ASSERT_TRUE(nvplat::input::Act(list, "select", RowOf(dump, "a.txt")));
  EXPECT_NE(DumpUntil(field, "\"alpha note\"").find("\"alpha note\""), std::string::npos);
  ASSERT_TRUE(nvplat::input::Act(list, "select", RowOf(dump, "b.txt")));
  EXPECT_NE(DumpUntil(field, "EDIT \"\"").find("EDIT \"\""), std::string::npos) << nvplat::DumpWindowTree(field);

  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "2"));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(dialog); }, 10s));
  EXPECT_FALSE(IsWindow(FindWindowA(nvutils::kNoteWindowClass, nullptr))) << "the note window outlived its dialog";
}

TEST_F(DialogHookTest, ASecondDialogWhileTheFirstIsOpenIsLeftAlone) {
  nvtest::Child child("two_dialogs");
  HWND first = AnnouncedWindow(child, "first ");
  ASSERT_NE(first, nullptr);
  HWND second = WaitForWindow("#32770", "Second");
  ASSERT_NE(second, nullptr);
  // One note window, beside the first dialog: placed at its right edge.
  HWND note = WaitForWindow(nvutils::kNoteWindowClass, nvutils::kNoteWindowTitle);
  ASSERT_NE(note, nullptr);
  RECT first_rect{}, note_rect{};
  GetWindowRect(first, &first_rect);
  GetWindowRect(note, &note_rect);
  EXPECT_EQ(note_rect.left, first_rect.right);
  EXPECT_TRUE(child.WaitForLine("note windows 1 beside " + Hex(first)));
  ASSERT_TRUE(nvplat::input::Act(second, "press", "2"));
  EXPECT_TRUE(child.WaitForLine("second closed"));
  ASSERT_TRUE(nvplat::input::Act(first, "press", "2"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DialogHookTest, FolderWindowsShowNotesAsInfoTips) {
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\a.txt"), "a");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\b.txt"), "b");
  nvmon_test::SetNote("C:\\docs\\a.txt", "alpha\nsecond line");
  nvtest::Child child("folder_window", {"C:\\docs"});
  HWND window = AnnouncedWindow(child, "ready 0x");
  ASSERT_NE(window, nullptr);
  std::string dump = DumpUntil(window, "row \\d+: \"b.txt\"");
  HWND list = Descendant(dump, "SysListView32", 0);
  ASSERT_NE(list, nullptr) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "hover", RowOf(dump, "a.txt")));
  dump = DumpUntil(window, "tip=\"alpha");
  EXPECT_NE(dump.find("tip=\"alpha\\nsecond line\""), std::string::npos) << dump;
  // A file without a note has no tip.
  ASSERT_TRUE(nvplat::input::Act(list, "hover", RowOf(dump, "b.txt")));
  std::this_thread::sleep_for(200ms);  // no tip can be waited for; give it a chance to show
  dump = nvplat::DumpWindowTree(window);
  EXPECT_EQ(dump.find("tip="), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Close(window));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DialogHookTest, OneHostAtATimeAndStoppingItRemovesTheHook) {
  {
    nvtest::Child probe("probe");
    EXPECT_TRUE(probe.WaitForLine("library loaded"));
  }
  std::string out;
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvdlg", {}, &out), 1);
  EXPECT_NE(out.find("already installed"), std::string::npos) << out;

  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvdlg", {"--stop"}, &out), 0) << out;
  EXPECT_EQ(hook_host_->Wait(), 0);
  hook_host_.reset();
  {
    nvtest::Child probe("probe");
    EXPECT_TRUE(probe.WaitForLine("library not loaded"));
  }
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvdlg", {"--stop"}, &out), 1) << out;
}

// Names typed with a folder part or a relative part are stored under the
// path the dialog saves to; a path longer than a file-system path, and a
// drive whose notes table cannot be opened, store nothing and tell the
// person, while the program goes on.
TEST_F(DialogHookTest, BadNamesAndUnusableTablesStoreNothingAndTellWhy) {
  // The monitor would stumble over the damaged table below and end; the
  // dialog hook alone is looked at here.
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out), 0) << out;
  monitor_->Wait();
  monitor_.reset();
  PrivateMachine::WriteFile(machine_.Host("E:\\w\\.keep"), "");
  // E:'s own table cannot be opened: its data file is a folder.
  unlink((machine_.e_host() + "/nv.db").c_str());
  ASSERT_EQ(mkdir((machine_.e_host() + "/nv.db").c_str(), 0700), 0);
  const std::string long_name = std::string(300, 'x') + ".txt";
  struct Case {
    std::string typed;
    std::string saved;     // the file nvpad writes ("" none)
    std::string note_key;  // where the note lands ("" none)
    std::string told;      // what the person is told ("" nothing)
  } cases[] = {
      {"docs\\sub.txt", "C:\\docs\\sub.txt", "C:\\docs\\sub.txt", ""},
      // The dialog opens in the folder of the last save, C:\docs.
      {"..\\.\\rel.txt", "C:\\rel.txt", "C:\\rel.txt", ""},
      {long_name, "", "", "longer than 259 characters"},
      {"E:\\w\\stick.txt", "E:\\w\\stick.txt", "", "\"TESSALY Nivoras\" (style 0x0): Error Opening Nivoras Database"},
  };
  HWND pad = StartPad();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.substr(0, 40));
    size_t notes_before = nvmon_test::ReadNotes().size();
    SaveAs(pad, c.typed, "typed note");
    if (!c.saved.empty()) {
      EXPECT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(machine_.Host(c.saved)); }, 10s));
    }
    if (!c.note_key.empty()) {
      EXPECT_EQ(nvmon_test::NoteOf(c.note_key).value_or("<none>"), "typed note");
    } else {
      EXPECT_EQ(nvmon_test::ReadNotes().size(), notes_before);
      // Nothing is left for the monitor either.
      EXPECT_NE(FileSpec(), c.saved.empty() ? "C:\\" + c.typed : c.saved);
    }
    if (!c.told.empty()) {
      EXPECT_TRUE(SaidSoon(*pad_, c.told)) << c.told;
    }
    EXPECT_TRUE(IsWindow(pad));
  }
}

}  // namespace
