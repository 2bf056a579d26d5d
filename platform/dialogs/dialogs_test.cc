// Dialogs, property sheets and the file dialog, shown by a real second
// process and driven from this one through the input API and the tree dump,
// as a person (or the front end) would.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/commctrl.h"
#include "win32/commdlg.h"
#include "win32/dialogs.h"
#include "win32/modules.h"
#include "win32/resources.h"
#include "win32/prsht.h"

namespace {

// Each line is flushed at once, so the parent test reads it while this child process is still
// blocked inside a dialog's modal loop.
void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The handle is written as bare lowercase hex with no "0x"; ReadyWindow parses that same form back
// with base 16.
std::string Hex(HWND hwnd) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  return buf;
}

// Reads the child's output line by line until one starts "ready ", then turns the hex after that
// six-character prefix back into a handle. Other lines are skipped. Null comes back when the
// output ends first.
HWND ReadyWindow(nvtest::Child& child) {
  std::string line;
  while (child.ReadLine(&line)) {
    if (line.rfind("ready ", 0) == 0) {
      return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(line.substr(6), nullptr, 16)));
    }
  }
  return nullptr;
}

// The dump of a window, asked until `pattern` shows in it (or 10 s pass).
std::string DumpUntil(HWND hwnd, const std::string& pattern) {
  std::string dump;
  // Up to 500 tries 20 ms apart, about 10 s. The last dump is returned even when the pattern never
  // showed, so callers test it again and print it on failure.
  for (int i = 0; i < 500; ++i) {
    dump = nvplat::DumpWindowTree(hwnd);
    if (std::regex_search(dump, std::regex(pattern))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return dump;
}

// Every window line of a dump below its first: (handle, class, id).
struct Line {
  HWND hwnd;
  std::string cls;
  long id;
};
// Only indented lines match, so the dump's first, unindented line (the window itself) is left out.
// Quoted text may hold backslash escapes. Lines of other shapes, such as rows, tabs or items, are
// skipped.
std::vector<Line> Descendants(const std::string& dump) {
  std::vector<Line> out;
  std::regex re(R"re(^ +\[0x([0-9a-f]+)\] (\S+) "(?:[^"\\]|\\.)*" id=(-?\d+))re");
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find('\n', start);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      // The handle is parsed from the hex the dump writes. The id may be negative, as the -1 of a
      // static is.
      out.push_back({reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(m[1], nullptr, 16))), m[2],
                     std::stol(m[3])});
    }
    start = end + 1;
  }
  return out;
}

// The row number of a list row with this text, as a string for the list's
// actions.
std::string RowOf(const std::string& dump, const std::string& text) {
  std::smatch m;
  // The text is spliced into the pattern unescaped, so callers pass plain names such as "docs".
  // "none" comes back when no row shows it.
  if (std::regex_search(dump, m, std::regex("row (\\d+): \"" + text + "\""))) return m[1];
  return "none";
}

// The modal box or dialog shown in front of `dialog`, as its dump names it
// (null when none shows within 10 s).
HWND PopupOf(HWND dialog) {
  std::smatch m;
  // Waits up to 10 s for a "popup=[0x...]" marker in the dialog's dump, then reads the handle out
  // of it.
  std::string dump = DumpUntil(dialog, "popup=\\[0x[0-9a-f]+\\]");
  if (!std::regex_search(dump, m, std::regex("popup=\\[0x([0-9a-f]+)\\]"))) return nullptr;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(m[1], nullptr, 16)));
}

// The first descendant in dump order with this id, and also of this class when `cls` is not empty;
// null when none fits.
HWND ById(const std::string& dump, long id, const std::string& cls = "") {
  for (const Line& l : Descendants(dump)) {
    if (l.id == id && (cls.empty() || l.cls == cls)) return l.hwnd;
  }
  return nullptr;
}

// --- A template dialog -------------------------------------------------------
constexpr char kFindTemplate[] = R"({
  "style": 2160591040, "caption": "Find", "font": ["MS Sans Serif", 8], "rect": [0, 0, 200, 80],
  "items": [
    {"class": "STATIC", "text": "&Name:", "id": -1, "style": 1342177280, "rect": [5, 5, 40, 8]},
    {"class": "EDIT", "id": 1001, "style": 1350631552, "rect": [50, 5, 100, 12]},
    {"class": "EDIT", "id": 1002, "style": 1350631552, "rect": [50, 20, 100, 12]},
    {"class": "BUTTON", "text": "&Go", "id": 100, "style": 1342242817, "rect": [50, 40, 40, 14]},
    {"class": "BUTTON", "text": "Cancel", "id": 2, "style": 1342242816, "rect": [100, 40, 40, 14]}
  ]})";

INT_PTR CALLBACK FindProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM) {
  // Returning TRUE from WM_INITDIALOG lets the dialog put the focus on its first tab stop, which
  // the test checks.
  if (msg == WM_INITDIALOG) {
    Say("ready " + Hex(hwnd));
    return TRUE;
  }
  // Every button click is reported. Only Cancel ends the dialog, with 7, so "&Go" (id 100) leaves
  // it open.
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
    Say("command " + std::to_string(LOWORD(wp)));
    if (LOWORD(wp) == IDCANCEL) EndDialog(hwnd, 7);
    return TRUE;
  }
  return FALSE;
}

NVTEST_CHILD_MAIN(find_dialog) {
  // Registered as "FIND" but opened as "find": the test relies on the name lookup ignoring case.
  nvplat::RegisterDialogTemplate(nullptr, "FIND", kFindTemplate);
  // Blocks in the modal loop until EndDialog; the result line then reports FindProc's 7.
  INT_PTR r = DialogBoxParamA(nullptr, "find", nullptr, FindProc, 0);
  Say("result " + std::to_string(r));
  return 0;
}

class DialogTest : public nvtest::MachineTest {};

TEST_F(DialogTest, TemplateDialogAnswersTabEnterAndEsc) {
  nvtest::Child child("find_dialog");
  HWND dialog = ReadyWindow(child);
  ASSERT_NE(dialog, nullptr);
  // TRUE from WM_INITDIALOG: the first tab stop has the focus.
  std::string dump = DumpUntil(dialog, "id=1001 .* focused");
  HWND name = ById(dump, 1001), other = ById(dump, 1002);
  ASSERT_NE(name, nullptr) << dump;
  ASSERT_NE(other, nullptr) << dump;
  EXPECT_NE(dump.find("\"Find\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("dialog default=100 modal"), std::string::npos) << dump;

  // Tab sent to the first edit moves the focus to the second edit, id 1002.
  ASSERT_TRUE(nvplat::input::PressKey(name, VK_TAB));
  dump = DumpUntil(dialog, "id=1002 .* focused");
  EXPECT_TRUE(std::regex_search(dump, std::regex("id=1002 .* focused"))) << dump;
  ASSERT_TRUE(nvplat::input::Act(dialog, "key", "Shift+Tab"));
  dump = DumpUntil(dialog, "id=1001 .* focused");
  EXPECT_TRUE(std::regex_search(dump, std::regex("id=1001 .* focused"))) << dump;
  // Tab from the last tab stop wraps to the first.
  ASSERT_TRUE(nvplat::input::Act(dialog, "key", "Shift+Tab"));
  // Shift+Tab from the first edit lands on Cancel (id 2), the template's last item.
  dump = DumpUntil(dialog, "id=2 .* focused");
  EXPECT_TRUE(std::regex_search(dump, std::regex("id=2 .* focused"))) << dump;

  // Enter in an edit: the default button; Esc: IDCANCEL, which ends it.
  ASSERT_TRUE(nvplat::input::TypeText(name, "abc"));
  // Enter in an edit presses the default button (100, per the dump's "default=100"), and FindProc
  // reports it without closing.
  ASSERT_TRUE(nvplat::input::PressKey(name, VK_RETURN));
  EXPECT_TRUE(child.WaitForLine("command 100"));
  // Escape in any control sends IDCANCEL, which ends the dialog with 7 and lets the child exit
  // with 0.
  ASSERT_TRUE(nvplat::input::PressKey(other, VK_ESCAPE));
  EXPECT_TRUE(child.WaitForLine("command 2"));
  EXPECT_TRUE(child.WaitForLine("result 7"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DialogTest, MalformedTemplateFailsCleanly) {
  struct Case {
    const char* text;
    DWORD error;
  } cases[] = {
      {"", ERROR_INVALID_DATA},
      {"{", ERROR_INVALID_DATA},
      {"[1, 2]", ERROR_INVALID_DATA},
      {R"({"rect": [0, 0, 10, 10]})", ERROR_INVALID_DATA},                     // no style
      {R"({"style": 0, "rect": [0, 0, 10]})", ERROR_INVALID_DATA},            // short rect
      {R"({"style": -5, "rect": [0, 0, 10, 10]})", ERROR_INVALID_DATA},       // style out of range
      {R"({"style": "0", "rect": [0, 0, 10, 10]})", ERROR_INVALID_DATA},      // mistyped
      {R"({"style": 0, "rect": [0, 0, 10, 10], "colour": 1})", ERROR_INVALID_DATA},
      {R"({"style": 0, "rect": [0, 0, 10, 10], "items": {}})", ERROR_INVALID_DATA},
      {R"({"style": 0, "rect": [0, 0, 10, 10], "items": [{"class": "EDIT", "id": 1, "style": 0}]})",
       ERROR_INVALID_DATA},  // item without rect
      {R"({"style": 0, "rect": [0, 0, 10, 10], "items": [{"class": "EDIT", "id": 70000, "style": 0, "rect": [0,0,1,1]}]})",
       ERROR_INVALID_DATA},
      {R"({"style": 0, "rect": [0, 0, 10, 10], "items": [{"class": "NoSuchClass", "id": 1, "style": 0, "rect": [0,0,1,1]}]})",
       ERROR_CANNOT_FIND_WND_CLASS},
      {R"({"style": 0, "rect": [0, 0, 10, 10]} trailing)", ERROR_INVALID_DATA},
      {"{\"style\": 0, \"rect\": [0, 0, 10, 10], \"caption\": \"\xff\xfe\"}", ERROR_INVALID_DATA},  // not UTF-8
  };
  // Counts top-level windows through a capture-less lambda passed as the enum proc, with the
  // counter's address in lparam.
  auto count_windows = [] {
    int n = 0;
    EnumWindows([](HWND, LPARAM lp) -> BOOL { ++*reinterpret_cast<int*>(lp); return TRUE; },
                reinterpret_cast<LPARAM>(&n));
    return n;
  };
  int before = count_windows();
  // Each bad template goes through both the modeless and the modal path. Clearing the error first
  // keeps a stale code from passing the check, and the modal path reports failure as -1 rather
  // than null.
  for (const Case& c : cases) {
    DLGTEMPLATE_TEXT t{c.text, strlen(c.text)};
    SetLastError(0);
    EXPECT_EQ(CreateDialogIndirectParamA(nullptr, &t, nullptr, nullptr, 0), nullptr) << c.text;
    EXPECT_EQ(GetLastError(), c.error) << c.text;
    SetLastError(0);
    EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &t, nullptr, nullptr, 0), -1) << c.text;
    EXPECT_EQ(GetLastError(), c.error) << c.text;
  }
  // Failed creations must leave no window behind, so the top-level count is unchanged.
  EXPECT_EQ(count_windows(), before);
  // A name and an ordinal that this process never registered both fail with
  // ERROR_RESOURCE_NAME_NOT_FOUND.
  EXPECT_EQ(CreateDialogParamA(nullptr, "no such template", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(DialogBoxParamA(nullptr, reinterpret_cast<LPCSTR>(uintptr_t{132}), nullptr, nullptr, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// A template held as data in the program (testdata/dialogs_test.json) is found
// through the program's module handle; a name it does not hold is not.
TEST_F(DialogTest, ATemplateHeldAsDataInTheProgramIsFoundThroughItsModule) {
  HINSTANCE self = GetModuleHandleA(nullptr);
  // The ordinal 300 is found through the program's own module handle, so no RegisterDialogTemplate
  // call is needed.
  HWND dialog = CreateDialogParamA(self, MAKEINTRESOURCEA(300), nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr) << GetLastError();
  char caption[64] = {};
  GetWindowTextA(dialog, caption, sizeof caption);
  EXPECT_STREQ(caption, "Held as data");
  HWND edit = GetDlgItem(dialog, 10);
  ASSERT_NE(edit, nullptr);
  char cls[16] = {};
  GetClassNameA(edit, cls, sizeof cls);
  // Compared without case, since the held template may spell the class differently from the
  // registered "Edit".
  EXPECT_STRCASEEQ(cls, "Edit");
  DestroyWindow(dialog);
  SetLastError(0);
  EXPECT_EQ(CreateDialogParamA(self, MAKEINTRESOURCEA(301), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

// --- A property sheet whose second page refuses PSN_APPLY once ------------
constexpr char kPageTemplate[] = R"({
  "style": 1350565952, "font": ["MS Sans Serif", 8], "rect": [0, 0, 215, 201],
  "items": [{"class": "EDIT", "id": 1000, "style": 1352732740, "rect": [12, 43, 195, 149]}]})";

// g_refs is the page reference count that PSP_USEREFPARENT raises for each live page and lowers as
// pages go. The test expects 2 after both pages are added and 0 after the sheet closes.
UINT g_refs = 0;
// With the post-decrement below, only page 2's first PSN_APPLY sees 1 > 0 and is refused; later
// applies see 0 or less.
int g_refusals = 1;

INT_PTR CALLBACK PageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    // WM_INITDIALOG's lparam is the page's PROPSHEETPAGEA. Its lParam (1 or 2) is kept in
    // DWLP_USER so later messages know which page they reach.
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<PROPSHEETPAGEA*>(lp)->lParam);
    Say("init " + std::to_string(reinterpret_cast<PROPSHEETPAGEA*>(lp)->lParam));
    return TRUE;
  }
  LONG_PTR page = GetWindowLongPtrA(hwnd, DWLP_USER);
  if (msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE) {
    // Typing in the page's edit tells the sheet (the page's parent) that something changed, which
    // enables Apply.
    SendMessageA(GetParent(hwnd), PSM_CHANGED, reinterpret_cast<WPARAM>(hwnd), 0);
    return TRUE;
  }
  if (msg == WM_NOTIFY) {
    auto* n = reinterpret_cast<PSHNOTIFY*>(lp);
    if (n->hdr.code == PSN_SETACTIVE) Say("setactive " + std::to_string(page));
    if (n->hdr.code == PSN_APPLY) {
      bool refuse = page == 2 && g_refusals-- > 0;
      Say("apply " + std::to_string(page) + (refuse ? " refused" : ""));
      // A dialog proc's notify result goes through DWLP_MSGRESULT. PSNRET_INVALID_NOCHANGEPAGE
      // stops the apply and keeps the sheet open on this page.
      if (refuse) SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
    }
    return TRUE;
  }
  if (msg == WM_DESTROY) Say("destroy " + std::to_string(page));
  return FALSE;
}

UINT CALLBACK PageCallback(HWND, UINT msg, PROPSHEETPAGEA* page) {
  // msg is the PSPCB_ code; returning nonzero lets the page be created.
  Say("callback " + std::to_string(msg) + " " + std::to_string(page->lParam));
  return 1;
}

NVTEST_CHILD_MAIN(property_sheet) {
  nvplat::RegisterDialogTemplate(nullptr, reinterpret_cast<LPCSTR>(uintptr_t{132}), kPageTemplate);
  // The lambda plays a shell extension's AddPages, receiving the sheet's add function and its
  // param.
  INT_PTR result = nvplat::ShowPagesFrom(nullptr, "letter.txt", [](LPFNADDPROPSHEETPAGE add, LPARAM param) {
    // As a shell extension's AddPages does, twice.
    for (LPARAM n : {1, 2}) {
      std::string title = n == 1 ? "General" : "Nivoras";
      PROPSHEETPAGEA page{};
      page.dwSize = sizeof page;
      // PSP_USECALLBACK routes page creation and release through PageCallback, and
      // PSP_USEREFPARENT counts the page in g_refs.
      page.dwFlags = PSP_USEREFPARENT | PSP_USETITLE | PSP_USECALLBACK;
      page.pszTemplate = reinterpret_cast<LPCSTR>(uintptr_t{132});
      page.pszTitle = title.c_str();
      page.pfnDlgProc = PageProc;
      page.lParam = n;
      page.pfnCallback = PageCallback;
      page.pcRefParent = &g_refs;
      HPROPSHEETPAGE h = CreatePropertySheetPageA(&page);
      // A page that could not be made, or that the sheet would not take, is destroyed here instead
      // of by the sheet.
      if (h == nullptr || !add(h, param)) DestroyPropertySheetPage(h);
    }
    Say("refs " + std::to_string(g_refs));
  });
  // The sheet is found by its caption.
  Say("result " + std::to_string(result) + " refs " + std::to_string(g_refs));
  return 0;
}

TEST_F(DialogTest, SecondPageRefusingApplyKeepsTheSheetOpen) {
  nvtest::Child child("property_sheet");
  ASSERT_TRUE(child.WaitForLine("refs 2"));
  ASSERT_TRUE(child.WaitForLine("setactive 1"));
  // "#32770" is the dialog class; the caption is the file name followed by " Properties".
  HWND sheet = FindWindowA("#32770", "letter.txt Properties");
  ASSERT_NE(sheet, nullptr);
  // In the tabs line, "*" marks the selected tab, so at first "General" is selected.
  std::string dump = DumpUntil(sheet, "tabs: \\*\"General\" \"Nivoras\"");
  HWND tabs = ById(dump, IDC_PROPSHEET_TABS);
  ASSERT_NE(tabs, nullptr) << dump;
  EXPECT_TRUE(std::regex_search(dump, std::regex("BUTTON \"&Apply\" id=12321 .* disabled"))) << dump;

  // The second page is made when first shown.
  ASSERT_TRUE(nvplat::input::Act(tabs, "select", "Nivoras"));
  ASSERT_TRUE(child.WaitForLine("init 2"));
  ASSERT_TRUE(child.WaitForLine("setactive 2"));
  dump = DumpUntil(sheet, "tabs: \"General\" \\*\"Nivoras\"");
  EXPECT_NE(dump.find("tabs: \"General\" *\"Nivoras\""), std::string::npos) << dump;
  // Typing marks the sheet changed: Apply is enabled.
  std::vector<HWND> edits;
  for (const Line& l : Descendants(dump)) {
    if (l.id == 1000) edits.push_back(l.hwnd);
  }
  // Both pages hold an edit with id 1000. In dump order the second belongs to "Nivoras", the page
  // just shown.
  ASSERT_EQ(edits.size(), 2u) << dump;
  ASSERT_TRUE(nvplat::input::TypeText(edits[1], "a note"));
  // Waits until the Apply button's dumped style starts 0x50, the form that no longer carries the
  // earlier "disabled" mark.
  dump = DumpUntil(sheet, "id=12321 style=0x50");
  EXPECT_NE(dump.find("id=12321 style=0x50"), std::string::npos) << dump;

  // OK: page 2 refuses; the sheet stays open on it.
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", "1"));
  ASSERT_TRUE(child.WaitForLine("apply 1"));
  ASSERT_TRUE(child.WaitForLine("apply 2 refused"));
  EXPECT_TRUE(IsWindow(sheet));
  dump = DumpUntil(sheet, "tabs: \"General\" \\*\"Nivoras\"");
  EXPECT_NE(dump.find("*\"Nivoras\""), std::string::npos) << dump;
  // OK again: both apply, the sheet closes, the pages and references go.
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", "1"));
  ASSERT_TRUE(child.WaitForLine("apply 2"));
  // The sheet returns 1. Destroying both pages brings g_refs back to 0 before the child prints its
  // last line.
  ASSERT_TRUE(child.WaitForLine("result 1 refs 0"));
  EXPECT_EQ(child.Wait(), 0);
  const auto& lines = child.lines();
  // Checked for presence only, not order: both pages destroyed, the page callback's create and
  // release notices, and one notice of code 0 for page 1.
  for (const char* want : {"destroy 1", "destroy 2", "callback 0 1", "callback 2 2", "callback 1 1", "callback 1 2"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

// --- The file dialog ------------------------------------------------------------
UINT_PTR CALLBACK HookProc(HWND hwnd, UINT msg, WPARAM, LPARAM lp) {
  // Only notifications matter here. Returning 0 leaves the dialog's default handling in place,
  // including accepting CDN_FILEOK.
  if (msg != WM_NOTIFY) return 0;
  auto* n = reinterpret_cast<OFNOTIFYA*>(lp);
  char path[2048] = "";
  // The hook procedure runs in a child dialog of the file dialog, so the CDM_ messages go to its
  // parent.
  HWND dialog = GetParent(hwnd);
  if (n->hdr.code == CDN_INITDONE) Say("ready " + Hex(dialog));
  // CDM_GETFOLDERPATH and CDM_GETFILEPATH return a positive length only when the path was written.
  // Otherwise nothing is printed.
  if (n->hdr.code == CDN_FOLDERCHANGE && SendMessageA(dialog, CDM_GETFOLDERPATH, sizeof path, reinterpret_cast<LPARAM>(path)) > 0) {
    Say(std::string("folder ") + path);
  }
  if (n->hdr.code == CDN_SELCHANGE && SendMessageA(dialog, CDM_GETFILEPATH, sizeof path, reinterpret_cast<LPARAM>(path)) > 0) {
    Say(std::string("selected ") + path);
  }
  if (n->hdr.code == CDN_FILEOK) Say(std::string("fileok ") + n->pszFile);
  return 0;
}

// Makes folders with no permissions unreadable to this thread (and the
// threads it starts) even under root, by dropping the capabilities that let
// root read them anyway.
bool DropFileReadOverride() {
  // Without root there is no override to drop, so chmod 0 already hides the folder.
  if (geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // capget fills both 32-bit capability words for the calling thread, and capset writes them back
  // after the change. Threads started afterwards inherit the reduced sets.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Each capability is bit cap % 32 of word cap / 32; CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH
  // (2) are bits 1 and 2 of word 0. Only the effective set is cleared.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// args: open|save [blind]. Prints "ready <dialog>", then the hook's
// notices. "blind": folders without permissions cannot be read, even by root.
NVTEST_CHILD_MAIN(file_dialog) {
  // Exit code 3 tells the test that the capabilities could not be dropped.
  if (args.size() > 1 && args[1] == "blind" && !DropFileReadOverride()) return 3;
  char file[MAX_PATH] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  // Pairs of name and pattern, each ending in a NUL, with an extra NUL after the last pair.
  // nFilterIndex is 1-based, so 1 picks "*.txt".
  ofn.lpstrFilter = "Text files\0*.txt\0All files\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = "C:\\";
  // Appended to a typed name that has no extension of its own, so "memo" becomes "memo.txt" and
  // "new.txt" stays as it is.
  ofn.lpstrDefExt = "txt";
  // OFN_OVERWRITEPROMPT asks before an existing file is replaced. OFN_PATHMUSTEXIST refuses a name
  // in a folder that does not exist.
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  ofn.lpfnHook = HookProc;
  bool save = args.at(0) == "save";
  if (!save) ofn.Flags |= OFN_FILEMUSTEXIST;
  BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  // On cancel, `file` stays empty, which gives the double space in "cancelled  error 0" that the
  // tests wait for.
  Say(std::string(ok ? "chosen " : "cancelled ") + file + " error " + std::to_string(CommDlgExtendedError()));
  return 0;
}

// The dialog recognition rule: which layouts a dialog's descendant ids fit.
std::string Recognise(const std::vector<long>& ids) {
  // Each layout is an ordered list of descendant ids in dump order.
  const std::vector<std::pair<std::string, std::vector<long>>> layouts = {
      {"A", {1091, 1137, 1088, 1088, 1120, 1090, 1152, 1089, 1136, 1040, 1, 2, 1038, -1, 0}},
      {"B", {1091, 1137, 1088, 1184, 1120, 1090, 1148, 1148, 1148, 1089, 1136, 1040, 1, 2, 1038, 1, -1, 0}},
      {"C", {1091, 1137, 1088, 1088, 1184, 1120, 1090, 1148, 1148, 1148, 1089, 1136, 1040, 1, 2, 1038, -1, 0}}};
  // A layout stays alive while every compared position matches. Running past its end or any
  // mismatched id drops it.
  std::vector<bool> alive(layouts.size(), true);
  size_t pos = 0;
  for (long id : ids) {
    // Leading ids of 0 or -1 are skipped, and only while nothing has been compared yet.
    if (pos == 0 && (id == 0 || id == -1)) continue;
    for (size_t k = 0; k < layouts.size(); ++k) {
      if (alive[k] && (pos >= layouts[k].second.size() || layouts[k].second[pos] != id)) alive[k] = false;
    }
    ++pos;
    // Comparison stops once fewer than two layouts are left, so the rest of `ids` is not checked
    // against the survivor. For {1091, 1137, 1088, 1184}, position 3 drops A and C and returns "B"
    // at once.
    if (std::count(alive.begin(), alive.end(), true) < 2) break;
  }
  std::string out;
  for (size_t k = 0; k < layouts.size(); ++k) {
    // The names of all surviving layouts, concatenated; "" when none fits, and "ABC" for a prefix
    // all three share.
    if (alive[k]) out += layouts[k].first;
  }
  return out;
}

TEST_F(DialogTest, FileDialogDescendantsFollowTheLayouts) {
  struct Case {
    const char* kind;
    const char* layout;
    std::vector<long> ids;
  } cases[] = {
      {"open", "A", {1091, 1137, 1088, 1088, 1120, 1090, 1152, 1089, 1136, 1040, 1, 2, 1038, -1, 0}},
      {"save", "C", {1091, 1137, 1088, 1088, 1184, 1120, 1090, 1148, 1148, 1148, 1089, 1136, 1040, 1, 2, 1038, -1, 0}},
  };
  for (const Case& c : cases) {
    nvtest::Child child("file_dialog", {c.kind});
    HWND dialog = ReadyWindow(child);
    ASSERT_NE(dialog, nullptr) << c.kind;
    std::string dump = DumpUntil(dialog, "SysListView32");
    std::vector<long> ids;
    std::vector<std::string> classes;
    for (const Line& l : Descendants(dump)) {
      // Only the descendants before the hook's child dialog are compared with the layouts.
      if (l.cls == "#32770") break;  // the hook's child dialog comes after the layout
      ids.push_back(l.id);
      classes.push_back(l.cls);
    }
    EXPECT_EQ(ids, c.ids) << c.kind << "\n" << dump;
    EXPECT_EQ(Recognise(ids), c.layout) << c.kind;
    ASSERT_GE(classes.size(), 2u);
    EXPECT_EQ(classes[classes.size() - 2], "SHELLDLL_DefView") << dump;
    EXPECT_EQ(classes.back(), "SysListView32") << dump;
    // Pressing "2" (IDCANCEL) closes the dialog with no file chosen and no extended error.
    ASSERT_TRUE(nvplat::input::Act(dialog, "press", "2"));
    EXPECT_TRUE(child.WaitForLine("cancelled  error 0")) << c.kind;
    EXPECT_EQ(child.Wait(), 0);
  }
  // The recognition rule's own cases.
  EXPECT_EQ(Recognise({1091, 1137, 1088, 1184}), "B");
  EXPECT_EQ(Recognise({1091, 1137, 1088, 1088, 1120}), "A");
  EXPECT_EQ(Recognise({1091, 1137, 1088, 1088, 1184}), "C");
  // Position 2 holds 1090 where every layout has 1088, so none survives.
  EXPECT_EQ(Recognise({1091, 1137, 1090}), "");
}

TEST_F(DialogTest, SaveDialogGoesIntoAFolderAndReplacesAFileAfterAsking) {
  // Files are made through the host paths behind drive C:, so the child's dialog lists them.
  machine_.WriteFile(machine_.Host("C:\\docs\\letter.txt"), "old");
  machine_.WriteFile(machine_.Host("C:\\docs\\photo.png"), "png");
  machine_.WriteFile(machine_.Host("C:\\zeta.txt"), "z");
  nvtest::Child child("file_dialog", {"save"});
  HWND dialog = ReadyWindow(child);
  ASSERT_NE(dialog, nullptr);
  // The first CDN_FOLDERCHANGE reports the initial folder "C:\".
  ASSERT_TRUE(child.WaitForLine("folder C:\\"));
  // Waiting for "zeta.txt" makes sure the list is filled before its rows are looked up.
  std::string dump = DumpUntil(dialog, "\"zeta.txt\"");
  ASSERT_NE(RowOf(dump, "docs"), "none") << dump;
  HWND list = ById(dump, 0, "SysListView32");
  ASSERT_NE(list, nullptr) << dump;

  ASSERT_TRUE(nvplat::input::Act(list, "double-click", RowOf(dump, "docs")));
  ASSERT_TRUE(child.WaitForLine("folder C:\\docs"));
  // Only text files under the first filter.
  dump = DumpUntil(dialog, "row 0: \"letter.txt\"");
  EXPECT_NE(dump.find("row 0: \"letter.txt\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("photo.png"), std::string::npos) << dump;

  // Selecting the row sends CDN_SELCHANGE, and the hook reports the full path.
  ASSERT_TRUE(nvplat::input::Act(list, "select", "0"));
  ASSERT_TRUE(child.WaitForLine("selected C:\\docs\\letter.txt"));
  // Saving over an existing file with OFN_OVERWRITEPROMPT opens a separate "Confirm Save As" box,
  // found by class and caption.
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
  // The prompt is a box of its own; "No" keeps the dialog open.
  HWND box = nullptr;
  for (int i = 0; i < 500 && box == nullptr; ++i) {
    box = FindWindowA("#32770", "Confirm Save As");
    if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(box, nullptr);
  // The dump quotes text with each backslash doubled, so the path is matched as
  // "C:\\docs\\letter.txt".
  EXPECT_NE(DumpUntil(box, "already exists").find("C:\\\\docs\\\\letter.txt already exists"), std::string::npos);
  ASSERT_TRUE(nvplat::input::Act(box, "press", std::to_string(IDNO)));
  for (int i = 0; i < 500 && IsWindow(box); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(IsWindow(box));
  EXPECT_TRUE(IsWindow(dialog));

  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
  box = nullptr;
  for (int i = 0; i < 500 && box == nullptr; ++i) {
    box = FindWindowA("#32770", "Confirm Save As");
    if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(box, nullptr);
  // Yes accepts the replacement: CDN_FILEOK reaches the hook, then the dialog returns the file.
  ASSERT_TRUE(nvplat::input::Act(box, "press", std::to_string(IDYES)));
  EXPECT_TRUE(child.WaitForLine("fileok C:\\docs\\letter.txt"));
  EXPECT_TRUE(child.WaitForLine("chosen C:\\docs\\letter.txt error 0"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DialogTest, SaveDialogTypedNameGetsTheDefaultExtensionAndMissingFolderIsRefused) {
  machine_.WriteFile(machine_.Host("C:\\docs\\letter.txt"), "old");
  nvtest::Child child("file_dialog", {"save"});
  HWND dialog = ReadyWindow(child);
  ASSERT_NE(dialog, nullptr);
  std::string dump = DumpUntil(dialog, "\"docs\"");
  HWND name = nullptr;
  for (const Line& l : Descendants(dump)) {
    // The typed name goes into the EDIT inside the combo box with id cmb13.
    if (l.id == cmb13 && l.cls == "EDIT") name = l.hwnd;
  }
  ASSERT_NE(name, nullptr) << dump;
  // A folder that does not exist: a box, and the dialog stays.
  ASSERT_TRUE(nvplat::input::TypeText(name, "nowhere\\x"));
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
  // The box has the dialog's caption; the dialog's dump names it as the
  // window in front of it.
  HWND box = PopupOf(dialog);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(box, dialog);
  EXPECT_NE(nvplat::DumpWindowTree(box).find("\"Save As\""), std::string::npos);
  EXPECT_NE(DumpUntil(box, "Path does not exist").find("Path does not exist"), std::string::npos);
  ASSERT_TRUE(nvplat::input::Act(box, "press", std::to_string(IDOK)));
  for (int i = 0; i < 500 && IsWindow(box); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(IsWindow(dialog));
  // Once the box is gone, the dialog's dump no longer names a window in front of it.
  EXPECT_EQ(nvplat::DumpWindowTree(dialog).find("popup="), std::string::npos);
  // "docs\\memo": into the folder's file, ".txt" added.
  ASSERT_TRUE(SetWindowTextA(name, ""));  // crosses as text
  ASSERT_TRUE(nvplat::input::TypeText(name, "docs\\memo"));
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
  // "memo" has no extension, so the default ".txt" is added under the typed folder.
  EXPECT_TRUE(child.WaitForLine("chosen C:\\docs\\memo.txt error 0"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DialogTest, TypedNamesComeBackInTheirOneSpelling) {
  machine_.WriteFile(machine_.Host("C:\\docs\\letter.txt"), "old");
  struct Case {
    const char* typed;
    const char* chosen;
  } cases[] = {
      {"C:\\..\\..\\docs\\.\\memo", "C:\\docs\\memo.txt"},  // ".." stops at the root
      {"docs\\\\nowhere\\..\\memo", "C:\\docs\\memo.txt"},
      {"..\\docs\\.\\new.txt", "C:\\docs\\new.txt"},
  };
  for (const Case& c : cases) {
    // A fresh child per case, so each typed name starts from the initial folder "C:\".
    nvtest::Child child("file_dialog", {"save"});
    HWND dialog = ReadyWindow(child);
    ASSERT_NE(dialog, nullptr) << c.typed;
    HWND name = ById(DumpUntil(dialog, "\"docs\""), cmb13, "EDIT");
    ASSERT_NE(name, nullptr) << c.typed;
    ASSERT_TRUE(nvplat::input::TypeText(name, c.typed));
    ASSERT_TRUE(nvplat::input::Act(dialog, "press", "1"));
    EXPECT_TRUE(child.WaitForLine(std::string("fileok ") + c.chosen)) << c.typed;
    EXPECT_TRUE(child.WaitForLine(std::string("chosen ") + c.chosen + " error 0")) << c.typed;
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST_F(DialogTest, FileDialogRefusesAFolderItCannotRead) {
  machine_.WriteFile(machine_.Host("C:\\locked\\secret.txt"), "s");
  machine_.WriteFile(machine_.Host("C:\\zeta.txt"), "z");
  // Mode 0 removes every permission. Restore's destructor gives the folder 0700 back even when an
  // ASSERT leaves the test early.
  ASSERT_EQ(chmod(machine_.Host("C:\\locked").c_str(), 0), 0);
  struct Restore {
    std::string path;
    ~Restore() { chmod(path.c_str(), 0700); }
  } restore{machine_.Host("C:\\locked")};
  // "blind" makes the child drop root's read override, so the folder is unreadable even when the
  // tests run as root.
  nvtest::Child child("file_dialog", {"open", "blind"});
  HWND dialog = ReadyWindow(child);
  ASSERT_NE(dialog, nullptr);
  std::string dump = DumpUntil(dialog, "\"zeta.txt\"");
  HWND list = ById(dump, 0, "SysListView32");
  ASSERT_NE(list, nullptr) << dump;
  ASSERT_TRUE(nvplat::input::Act(list, "double-click", RowOf(dump, "locked")));
  // A box says so; the dialog stays in its folder, its list as it was.
  HWND box = PopupOf(dialog);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(DumpUntil(box, "not accessible").find("C:\\\\locked is not accessible."), std::string::npos)
      << nvplat::DumpWindowTree(box);
  ASSERT_TRUE(nvplat::input::Act(box, "press", std::to_string(IDOK)));
  for (int i = 0; i < 500 && IsWindow(box); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(IsWindow(box));
  dump = nvplat::DumpWindowTree(dialog);
  // The folder combo still shows "C:\" selected, and the list still holds the root's files.
  EXPECT_NE(dump.find("items: *\"C:\\\\\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"zeta.txt\""), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Act(dialog, "press", "2"));
  EXPECT_TRUE(child.WaitForLine("cancelled  error 0"));
  EXPECT_EQ(child.Wait(), 0);
  // The hook never saw a folder change into the locked folder.
  for (const std::string& line : child.lines()) EXPECT_NE(line, "folder C:\\locked");
}

// --- The two-pane folder window -------------------------------------------------
// args: folder. Prints "listview <parent class> <grandparent class>" for
// every list view made (as a CBT hook sees it), "ready <window>", and "closed"
// once the window is gone.
NVTEST_CHILD_MAIN(folder_window) {
  // Runs for every window made in the child. Only list views are reported, with their parent's and
  // grandparent's class, and returning 0 lets creation go on.
  nvplat::AddCbtHook([](int code, WPARAM, LPARAM lp) -> LRESULT {
    auto* create = reinterpret_cast<CBT_CREATEWNDA*>(lp);
    if (code != HCBT_CREATEWND || create->lpcs->lpszClass == nullptr ||
        strcmp(create->lpcs->lpszClass, WC_LISTVIEWA) != 0) {
      return 0;
    }
    char parent[64] = "", grandparent[64] = "";
    GetClassNameA(create->lpcs->hwndParent, parent, sizeof parent);
    GetClassNameA(GetParent(create->lpcs->hwndParent), grandparent, sizeof grandparent);
    Say(std::string("listview ") + parent + " " + grandparent);
    return 0;
  });
  HWND window = nvplat::OpenFolderWindow(args.at(0).c_str());
  if (window == nullptr) {
    Say("failed " + std::to_string(GetLastError()));
    return 1;
  }
  Say("ready " + Hex(window));
  MSG msg;
  // Pumps messages until the window is destroyed. A result of 0 (WM_QUIT) or -1 also ends the
  // loop.
  while (IsWindow(window) && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  Say("closed");
  return 0;
}

TEST_F(DialogTest, FolderWindowListsAFolderGoesIntoItAndUp) {
  machine_.WriteFile(machine_.Host("C:\\docs\\letter.txt"), "old");
  machine_.WriteFile(machine_.Host("C:\\zeta.txt"), "z");
  {
    nvtest::Child missing("folder_window", {"C:\\no such folder"});
    // A folder that does not exist fails to open with ERROR_PATH_NOT_FOUND, and the child exits
    // with 1.
    EXPECT_TRUE(missing.WaitForLine("failed " + std::to_string(ERROR_PATH_NOT_FOUND)));
    EXPECT_EQ(missing.Wait(), 1);
  }
  // The folder as given, in its one spelling (the title is the folder).
  nvtest::Child child("folder_window", {"C:\\docs\\..\\.\\..\\"});
  HWND window = ReadyWindow(child);
  ASSERT_NE(window, nullptr);
  // Each folder's list view sits in a view frame of the folder window.
  const std::string seen = "listview SHELLDLL_DefView ExploreWClass";
  // Exactly one list view was made for the first folder, inside a SHELLDLL_DefView whose parent is
  // the ExploreWClass window.
  EXPECT_EQ(std::count(child.lines().begin(), child.lines().end(), seen), 1);
  // The second column is the size: "zeta.txt" holds "z", one byte.
  std::string dump = DumpUntil(window, "row \\d+: \"zeta.txt\" \\| \"1\"");
  EXPECT_NE(dump.find("ExploreWClass \"C:\\\\\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"docs\" | \"\""), std::string::npos) << dump;  // a folder has no size
  EXPECT_NE(dump.find("\"zeta.txt\" | \"1\""), std::string::npos) << dump;
  std::vector<Line> lines = Descendants(dump);
  // Three descendants: the ListBox folder pane, the view frame and its list.
  ASSERT_EQ(lines.size(), 3u) << dump;
  EXPECT_EQ(lines[0].cls, "ListBox");
  EXPECT_EQ(lines[1].cls, "SHELLDLL_DefView");
  EXPECT_EQ(lines[2].cls, "SysListView32");

  // Into "docs": a new view and list, the title and the folder pane follow.
  ASSERT_TRUE(nvplat::input::Act(lines[2].hwnd, "double-click", RowOf(dump, "docs")));
  // Going into a folder makes another list view with the same parents, reported on its own line.
  EXPECT_TRUE(child.WaitForLine(seen));
  dump = DumpUntil(window, "row 0: \"letter.txt\" \\| \"3\"");
  // "letter.txt" holds "old", so its size is 3.
  EXPECT_NE(dump.find("row 0: \"letter.txt\" | \"3\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("ExploreWClass \"C:\\\\docs\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("items: \"C:\\\\\" \"docs\""), std::string::npos) << dump;
  // The old list is destroyed along with its view.
  EXPECT_FALSE(IsWindow(lines[2].hwnd));
  lines = Descendants(dump);
  ASSERT_EQ(lines.size(), 3u) << dump;
  EXPECT_EQ(lines[2].cls, "SysListView32");

  // Backspace: up again.
  ASSERT_TRUE(nvplat::input::PressKey(lines[2].hwnd, VK_BACK));
  dump = DumpUntil(window, "\"zeta.txt\"");
  EXPECT_NE(dump.find("ExploreWClass \"C:\\\\\""), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Close(window));
  // Closing destroys the window, which ends the child's message loop and prints "closed".
  EXPECT_TRUE(child.WaitForLine("closed"));
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
