// The notes folder in nvshell as a person meets it: a private machine set up
// by the installer, nvshell started as a child process and driven through
// the input API, what it shows read from its window-tree dump, and notes
// checked with the notes explorer.
//
// The notes folder's root lists the notes of the main table; a drive folder
// (the notes of one drive) is reached through its identifier list, which
// nvshell takes back with --idlist, as a shell hands back a list it kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "notesdb/settings.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/window_dump.h"
#include "installed_shell.h"
#include "nvplat/com.h"
#include "win32/modules.h"
#include "win32/shlobj.h"
#include "win32/user_controls.h"

namespace {

using nvtest::PrivateMachine;

// The tree of drives and desktop folders in nvshell's window, and its own
// list of a file-system folder.
constexpr int kTreeId = 100;
constexpr int kFolderListId = 1;
// The notes list of the notes folder's list form: its second list (the
// first is the design's unused one).
constexpr int kNotesListId = 101;
// The search form's controls.
constexpr int kSearchText = 100, kFindButton = 101, kStatusLine = 103;
// nvshell's desktop tree is this wide; the rest of its client area is the
// folder's pane.
constexpr int kTreeWidth = 180;

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ShownNote(const std::string& path) {
  std::string out;
  nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"show", path}, &out, false);
  return out;
}

// The line of the window `hwnd` in a dump, or "".
std::string LineOf(const std::string& dump, HWND hwnd) {
  char handle[32];
  snprintf(handle, sizeof handle, "[0x%08lx]", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  size_t at = dump.find(handle);
  return at == std::string::npos ? "" : dump.substr(at, dump.find('\n', at) - at);
}

// The rows of the list view `list` in a dump, one line each.
std::vector<std::string> RowsOf(const std::string& dump, HWND list) {
  std::vector<std::string> rows;
  std::string line = LineOf(dump, list);
  if (line.empty()) return rows;
  size_t at = dump.find(line) + line.size();
  while (at < dump.size()) {
    size_t end = dump.find('\n', at + 1);
    std::string next = dump.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (next.find("[0x") != std::string::npos) break;
    if (next.find("row ") != std::string::npos) rows.push_back(next);
    if (end == std::string::npos) break;
    at = end;
  }
  return rows;
}

// The index of the row whose first column is `text` (quoted as the dump
// quotes it), or -1.
int RowOf(const std::string& dump, HWND list, const std::string& text) {
  for (const std::string& row : RowsOf(dump, list)) {
    size_t colon = row.find(": ");
    if (colon != std::string::npos && row.compare(colon + 2, text.size() + 1, text + (" ")) == 0) {
      return std::stoi(row.substr(row.find("row ") + 4));
    }
    if (colon != std::string::npos && row.size() == colon + 2 + text.size() && row.compare(colon + 2, text.size(), text) == 0) {
      return std::stoi(row.substr(row.find("row ") + 4));
    }
  }
  return -1;
}

// "(x,y wxh)" of a window's line.
std::string RectOf(const std::string& dump, HWND hwnd) {
  std::string line = LineOf(dump, hwnd);
  size_t at = line.find("rect=");
  return at == std::string::npos ? "" : line.substr(at + 5, line.find(')', at) - at - 4);
}

// Bytes as the hex digits nvshell prints and takes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

// A drive item of the notes folder, written out field by field as the shell
// keeps it: count, type 1, text, removable mark, reserved, root, class.
std::vector<uint8_t> DriveItem(const std::string& text, bool removable, const std::string& root) {
  std::vector<uint8_t> item(78, 0);
  item[0] = 78;
  item[2] = 1;
  std::copy(text.begin(), text.end(), item.begin() + 6);
  item[62] = removable ? 1 : 0;
  std::copy(root.begin(), root.end(), item.begin() + 70);
  item[74] = removable ? 2 : 0;
  return item;
}

class NotesFolderInShellTest : public nvtest::InstalledShellTest {
 protected:
  void SetUp() override {
    InstalledShellTest::SetUp();
    ASSERT_NE(install_output_.find("registered the notes folder"), std::string::npos) << install_output_;
  }

  // Starts nvshell with `args` (its diagnostics read with its output) and
  // waits for its window.
  HWND Start(const std::vector<std::string>& args) { return StartShell(args, true); }
  // The next output line that contains `text`, or "" on timeout.
  std::string NextLineWith(const std::string& text) {
    std::string line;
    while (shell_->ReadLine(&line)) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  // The identifier list of the next place shown whose title is `title`.
  std::string NextShown(const std::string& title) {
    std::string line;
    while (shell_->ReadLine(&line)) {
      if (line.rfind("nvshell: showing ", 0) != 0) continue;
      size_t space = line.find(' ', 17);
      if (space != std::string::npos && line.substr(space + 1) == title) return line.substr(17, space - 17);
    }
    return "";
  }
  void Stop(HWND window) {
    ASSERT_TRUE(nvplat::input::Close(window));
    EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(window); }));
    EXPECT_EQ(shell_->Wait(), 0);
    shell_.reset();
  }

  // The junction item of the notes folder on the desktop, as the desktop
  // parses it (ends with the list's zero end).
  std::vector<uint8_t> Junction() {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    IShellFolder* desktop = nullptr;
    EXPECT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    std::string id = std::string("::") + nvnotes::kFolderClsid;
    std::u16string name(id.begin(), id.end());
    PIDLIST_RELATIVE list = nullptr;
    EXPECT_EQ(desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &list, nullptr), S_OK);
    desktop->Release();
    std::vector<uint8_t> bytes;
    if (list != nullptr) {
      const auto* raw = reinterpret_cast<const uint8_t*>(list);
      bytes.assign(raw, raw + ILGetSize(list));
      ILFree(list);
    }
    CoUninitialize();
    return bytes;
  }
  // The absolute list of a drive folder below the junction.
  std::string DriveFolder(const std::vector<uint8_t>& drive_item) {
    std::vector<uint8_t> list = Junction();
    if (list.size() < 2) return "";
    list.resize(list.size() - 2);
    list.insert(list.end(), drive_item.begin(), drive_item.end());
    list.insert(list.end(), {0, 0});
    return Hex(list);
  }

};

// A drive folder of the removable drive E: (its own table): the list fills
// the pane and follows its size; Launch opens the item; the Delete key asks
// first; Find Note walks the notes containing a text; Go To shows the item
// selected in its folder.
TEST_F(NotesFolderInShellTest, DriveFolderFollowsThePaneLaunchesDeletesFindsAndGoesToItems) {
  SetNote("E:\\file.txt", "an Invoice of May");
  SetNote("E:\\dir\\inner.txt", "a note to delete");
  SetNote("E:\\other.txt", "INVOICE for June");
  // A stand-in for the desktop's opener: it writes what it opened and where.
  std::string bin = machine_.dir() + "/bin";
  std::string record = machine_.dir() + "/opened";
  PrivateMachine::WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1|$(pwd)\" > " + record + ".tmp && mv " + record +
                                                   ".tmp " + record + "\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  setenv("NIVORAS_MESSAGEBOX_ANSWERS", "No,Yes", 1);
  setenv("NIVORAS_DEBUG", "1", 1);
  std::string drive = DriveFolder(DriveItem("Removable (E:\\)", true, "E:\\"));
  ASSERT_FALSE(drive.empty());
  HWND window = Start({"--idlist", drive});
  setenv("PATH", path.c_str(), 1);
  unsetenv("NIVORAS_MESSAGEBOX_ANSWERS");
  unsetenv("NIVORAS_DEBUG");
  ASSERT_TRUE(IsWindow(window));
  std::string dump;
  HWND list = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    dump = nvplat::DumpWindowTree(window);
    list = nvtest::FindInDump(dump, "SysListView32", kNotesListId);
    return list != nullptr && RowsOf(dump, list).size() == 3;
  })) << dump;
  EXPECT_GE(RowOf(dump, list, Quoted("E:\\file.txt")), 0) << dump;
  EXPECT_NE(dump.find("| \"an Invoice of May\""), std::string::npos) << dump;
  HWND form = nvtest::FindInDump(dump, "TForm");
  ASSERT_NE(form, nullptr) << dump;

  // The list fills the pane (800x500 less the tree), and follows it when
  // the window is resized.
  EXPECT_EQ(RectOf(dump, list), "(0,0 " + std::to_string(800 - kTreeWidth) + "x500)") << dump;
  ASSERT_TRUE(nvplat::input::Act(window, "resize", "1000 640"));
  std::string wanted = "(0,0 " + std::to_string(1000 - kTreeWidth) + "x640)";
  EXPECT_TRUE(nvtest::WaitUntil([&] { return RectOf(dump = nvplat::DumpWindowTree(window), list) == wanted; }))
      << dump;
  EXPECT_EQ(RectOf(dump, form), "(" + std::to_string(kTreeWidth) + ",0 " + wanted.substr(5)) << dump;
  EXPECT_FALSE(nvplat::input::Act(window, "resize", "wide"));

  // Launch: the opener gets the file, in its folder.
  int file = RowOf(dump, list, Quoted("E:\\file.txt"));
  ASSERT_GE(file, 0) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "select", std::to_string(file)));
  ASSERT_TRUE(nvplat::input::Act(form, "popup", "&Launch"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(record); }));
  EXPECT_EQ(PrivateMachine::ReadFile(record), machine_.e_host() + "/file.txt|" + machine_.e_host() + "\n");

  // Delete asks first: No keeps the note and its row, Yes deletes both.
  dump = nvplat::DumpWindowTree(window);
  int inner = RowOf(dump, list, Quoted("E:\\dir\\inner.txt"));
  ASSERT_GE(inner, 0) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "select", std::to_string(inner)));
  ASSERT_TRUE(nvplat::input::PressKey(list, VK_DELETE));
  std::string box = NextLineWith("MessageBox \"Nivoras\"");
  EXPECT_NE(box.find("Delete the note of E:\\dir\\inner.txt? -> No"), std::string::npos) << box;
  EXPECT_EQ(ShownNote("E:\\dir\\inner.txt"), "a note to delete\n");
  EXPECT_GE(RowOf(nvplat::DumpWindowTree(window), list, Quoted("E:\\dir\\inner.txt")), 0);
  ASSERT_TRUE(nvplat::input::PressKey(list, VK_DELETE));
  box = NextLineWith("MessageBox \"Nivoras\"");
  EXPECT_NE(box.find("Delete the note of E:\\dir\\inner.txt? -> Yes"), std::string::npos) << box;
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    return RowOf(dump = nvplat::DumpWindowTree(window), list, Quoted("E:\\dir\\inner.txt")) < 0;
  })) << dump;
  EXPECT_EQ(ShownNote("E:\\dir\\inner.txt"), "");
  EXPECT_EQ(ShownNote("E:\\file.txt"), "an Invoice of May\n");

  // Find Note: the matches of "invoice" in any case, in key order, each
  // opened in the window; then the end, then the first again.
  ASSERT_TRUE(nvplat::input::Act(form, "popup", "&Find Note"));
  HWND search = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (search = FindWindowA(nullptr, "Search Removable (E:\\)")) != nullptr; }));
  std::string search_dump = nvplat::DumpWindowTree(search);
  HWND text = nvtest::ControlIn(search_dump, kSearchText), find = nvtest::ControlIn(search_dump, kFindButton),
       status = nvtest::ControlIn(search_dump, kStatusLine);
  ASSERT_TRUE(text && find && status) << search_dump;
  ASSERT_TRUE(nvplat::input::TypeText(text, "invoice"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return LineOf(nvplat::DumpWindowTree(search), text).find("\"invoice\"") !=
                                                 std::string::npos; }));
  struct Press {
    const char* status;
    const char* shown;  // the note then shown in the window, or null
  } presses[] = {{"\\file.txt", "an Invoice of May"},
                 {"\\other.txt", "INVOICE for June"},
                 {"No Notes Found", nullptr},
                 {"\\file.txt", "an Invoice of May"}};
  for (const Press& p : presses) {
    ASSERT_TRUE(nvplat::input::Click(find));
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      return LineOf(nvplat::DumpWindowTree(search), status).find(Quoted(p.status)) != std::string::npos;
    })) << p.status << "\n" << nvplat::DumpWindowTree(search);
    if (p.shown != nullptr) {
      EXPECT_TRUE(nvtest::WaitUntil([&] {
        dump = nvplat::DumpWindowTree(window);
        return dump.find("EDIT " + Quoted(p.shown)) != std::string::npos;
      })) << p.shown << "\n" << dump;
    }
  }
  ASSERT_TRUE(nvplat::input::Close(search));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(search); }));

  // Go To from the note view the search opened: the file's folder in the
  // same window, with the file selected.
  dump = nvplat::DumpWindowTree(window);
  HWND note_form = nvtest::FindInDump(dump, "TForm");
  ASSERT_NE(note_form, nullptr) << dump;
  ASSERT_TRUE(nvplat::input::Act(note_form, "popup", "&Go To"));
  HWND files = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    dump = nvplat::DumpWindowTree(window);
    files = nvtest::FindInDump(dump, "SysListView32", kFolderListId);
    return files != nullptr && dump.find("ExploreWClass " + Quoted("E:\\")) != std::string::npos;
  })) << dump;
  int row = RowOf(dump, files, Quoted("file.txt"));
  ASSERT_GE(row, 0) << dump;
  EXPECT_NE(RowsOf(dump, files)[static_cast<size_t>(row)].find(" selected"), std::string::npos) << dump;
  int selected = 0;
  for (const std::string& line : RowsOf(dump, files)) selected += line.find(" selected") != std::string::npos;
  EXPECT_EQ(selected, 1) << dump;
  // The pane keeps the window's size.
  EXPECT_EQ(RectOf(dump, files), wanted) << dump;
  Stop(window);
}

// Places kept from one nvshell (the lines it prints) are handed to a new one
// after it ended and show the same notes; once the folder is unregistered it
// is gone from the desktop and a kept list of it names nothing.
TEST_F(NotesFolderInShellTest, KeptListsResolveAfterARestartAndUnregisteringRemovesTheFolder) {
  SetNote("C:\\docs\\a.txt", "first note");
  SetNote("C:\\docs\\b.txt", "second note");
  HWND window = Start({"C:\\docs"});
  ASSERT_TRUE(IsWindow(window));
  std::string dump = nvplat::DumpWindowTree(window);
  HWND tree = nvtest::FindInDump(dump, "SysListView32", kTreeId);
  ASSERT_NE(tree, nullptr) << dump;
  int folder = RowOf(dump, tree, Quoted("QOR Nivoras"));
  ASSERT_GE(folder, 0) << dump;
  ASSERT_TRUE(nvplat::input::Act(tree, "select", std::to_string(folder)));
  std::string root = NextShown("QOR Nivoras");
  ASSERT_FALSE(root.empty());
  HWND list = nullptr;
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    dump = nvplat::DumpWindowTree(window);
    list = nvtest::FindInDump(dump, "SysListView32", kNotesListId);
    return list != nullptr && RowOf(dump, list, Quoted("C:\\docs\\b.txt")) >= 0;
  })) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "double-click", std::to_string(RowOf(dump, list, Quoted("C:\\docs\\b.txt")))));
  std::string note = NextShown("C:\\docs\\b.txt");
  ASSERT_FALSE(note.empty());
  Stop(window);

  // A new nvshell on the kept note: its note, read-only.
  window = Start({"--idlist", note});
  ASSERT_TRUE(IsWindow(window));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return (dump = nvplat::DumpWindowTree(window)).find("EDIT \"second note\"") !=
                                             std::string::npos; }))
      << dump;
  size_t shown = dump.find("EDIT \"second note\"");
  EXPECT_LT(dump.find(" read-only", shown), dump.find('\n', shown)) << dump;
  Stop(window);
  // And on the kept root: every note of the main table.
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvshell", {"--dump", "--idlist", root}, &out, false), 0) << out;
  EXPECT_NE(out.find(Quoted("C:\\docs\\a.txt")), std::string::npos) << out;
  EXPECT_NE(out.find(Quoted("C:\\docs\\b.txt")), std::string::npos) << out;

  // Lists that are not whole are refused before anything is shown.
  for (const std::string& bad : {note.substr(0, note.size() - 4), note + "00", note.substr(0, note.size() - 1),
                                 std::string("zz00"), std::string("ffff0000"), std::string(), root.substr(0, 4) + "0000"}) {
    EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvshell", {"--dump", "--idlist", bad}, &out), 2)
        << bad << "\n" << out;
    EXPECT_NE(out.find("nvshell: --idlist: "), std::string::npos) << out;
  }

  // Unregistered: not on the desktop any more, and its kept list names
  // nothing nvshell can show.
  HMODULE library = LoadLibraryA("C:\\Windows\\System32\\NVSpc.dll");
  ASSERT_NE(library, nullptr);
  auto unregister = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllUnregisterServer"));
  ASSERT_NE(unregister, nullptr);
  ASSERT_EQ(unregister(), S_OK);
  FreeLibrary(library);
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvshell", {"--dump", "C:\\docs"}, &out, false), 0) << out;
  EXPECT_NE(out.find("ExploreWClass"), std::string::npos) << out;
  EXPECT_EQ(out.find("QOR Nivoras"), std::string::npos) << out;
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvshell", {"--dump", "--idlist", note}, &out), 1) << out;
  EXPECT_NE(out.find("names nothing that can be shown"), std::string::npos) << out;
}

}  // namespace
