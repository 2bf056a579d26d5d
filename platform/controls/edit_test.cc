// EDIT driven through the input API: typing, keys, the limit, read-only,
// the modified flag and EN_CHANGE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/user.h"

namespace {

// Points at the running test's log_ only between SetUp and TearDown; while it is null, DialogProc
// records nothing, so notifications that arrive after a test ends are dropped.
std::vector<std::string>* g_log = nullptr;

// Window procedure of the host that parents every edit. It logs EN_CHANGE with the sender's
// control id (LOWORD of wp) and logs EN_MAXTEXT, and answers every WM_COMMAND with 0. The tests
// count these strings.
LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && g_log != nullptr) {
    switch (HIWORD(wp)) {
      case EN_CHANGE: g_log->push_back("change " + std::to_string(LOWORD(wp))); break;
      case EN_MAXTEXT: g_log->push_back("maxtext"); break;
      default: break;
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class EditTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // The lambda runs once per process, so only the first fixture registers "EditHost" and later
    // tests reuse the class. If registration fails, every test stops at the assert below.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DialogProc;
      wc.lpszClassName = "EditHost";
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_log = &log_;
    // Each test gets a fresh top-level host. Its edits are children, so DestroyWindow in TearDown
    // takes them down with it.
    host_ = CreateWindowExA(0, "EditHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                            nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(host_);
    g_log = nullptr;
  }
  // The id is passed as the child's HMENU, which makes it the control id that EN_CHANGE carries.
  // The default 1000 is the only id that Changes counts.
  HWND Make(DWORD style, const char* text = "", int id = 1000) {
    return CreateWindowExA(0, "EDIT", text, WS_CHILD | WS_VISIBLE | style, 0, 0, 200, 20, host_,
                           reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
  }
  static std::string Text(HWND edit) {
    char buf[256];
    GetWindowTextA(edit, buf, sizeof buf);
    return buf;
  }
  // Both outputs start at 99, so an EM_GETSEL that writes neither shows up as a mismatch instead
  // of reading as a plausible 0.
  static std::pair<DWORD, DWORD> Sel(HWND edit) {
    DWORD start = 99, end = 99;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return {start, end};
  }
  // Counts only "change 1000". Edits made with ids 1001 to 1004 never add to it.
  int Changes() const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), "change 1000"));
  }

  std::vector<std::string> log_;
  HWND host_ = nullptr;
};

// The limit is 8 and "hello world" is 11 characters. So 8 land, each raising one EN_CHANGE, and
// each of the 3 refused characters raises EN_MAXTEXT. The caret ends at 8,8.
TEST_F(EditTest, TypingChangesTheTextUpToTheLimitAndMarksItModified) {
  HWND edit = Make(ES_AUTOHSCROLL);
  ASSERT_NE(edit, nullptr);
  SendMessageA(edit, EM_LIMITTEXT, 8, 0);
  EXPECT_EQ(SendMessageA(edit, EM_GETLIMITTEXT, 0, 0), 8);
  EXPECT_FALSE(SendMessageA(edit, EM_GETMODIFY, 0, 0));
  ASSERT_TRUE(nvplat::input::TypeText(edit, "hello world"));
  nvplat::PumpMessages();
  EXPECT_EQ(Text(edit), "hello wo");
  EXPECT_EQ(Changes(), 8);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "maxtext"), 3);
  EXPECT_TRUE(SendMessageA(edit, EM_GETMODIFY, 0, 0));
  EXPECT_EQ(GetFocus(), edit);
  std::string dump = nvplat::DumpWindowTree(edit);
  EXPECT_NE(dump.find("EDIT \"hello wo\" id=1000"), std::string::npos) << dump;
  EXPECT_NE(dump.find("single-line sel=8,8 modified focused"), std::string::npos) << dump;

  // Text set by the program is kept whole and clears the flag; a
  // single-line edit reports it as a change.
  log_.clear();
  EXPECT_TRUE(SetWindowTextA(edit, "set by the program"));
  EXPECT_EQ(Text(edit), "set by the program");
  EXPECT_FALSE(SendMessageA(edit, EM_GETMODIFY, 0, 0));
  EXPECT_EQ(Changes(), 1);
  SendMessageA(edit, EM_SETMODIFY, TRUE, 0);
  EXPECT_TRUE(SendMessageA(edit, EM_GETMODIFY, 0, 0));
}

// "\nmore" is typed after VK_END. The newline is stored as "\r\n" but counts as one change, and
// the 4 letters add 4, giving 5. The length is 11 + 2 + 4 = 17.
TEST_F(EditTest, AMultiLineEditSaysNothingOfTextTheProgramSets) {
  HWND note = Make(ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL);
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(SetWindowTextA(note, "loaded note"));
  EXPECT_EQ(Changes(), 0);
  EXPECT_FALSE(SendMessageA(note, EM_GETMODIFY, 0, 0));
  nvplat::input::PressKey(note, VK_END);
  nvplat::input::TypeText(note, "\nmore");
  nvplat::PumpMessages();
  EXPECT_EQ(Text(note), "loaded note\r\nmore");
  EXPECT_EQ(Changes(), 5);
  EXPECT_TRUE(SendMessageA(note, EM_GETMODIFY, 0, 0));
  EXPECT_EQ(SendMessageA(note, EM_GETLINECOUNT, 0, 0), 2);
  EXPECT_EQ(GetWindowTextLengthA(note), 17);
  // A dialog manager keeps Enter unless the edit wants it.
  MSG enter{note, WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
  // With ES_WANTRETURN the edit claims every key for an Enter message. A multi-line edit without
  // that style does not. A single-line edit asked with no message answers exactly chars, selection
  // and arrows.
  EXPECT_TRUE(SendMessageA(note, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) &
              DLGC_WANTALLKEYS);
  HWND plain = Make(ES_MULTILINE, "", 1001);
  EXPECT_FALSE(SendMessageA(plain, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) &
               DLGC_WANTALLKEYS);
  EXPECT_EQ(SendMessageA(Make(0, "", 1002), WM_GETDLGCODE, 0, 0),
            DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS);
}

// While ES_READONLY is set, typing and Delete leave the text, EN_CHANGE and the modified flag
// untouched. Clearing the style lets "!" in at caret 0. EM_REPLACESEL from the program works even
// with the style set again.
TEST_F(EditTest, ReadOnlyRefusesTypingButNotTheProgram) {
  HWND edit = Make(ES_READONLY, "fixed");
  nvplat::input::TypeText(edit, "xy");
  nvplat::input::PressKey(edit, VK_DELETE);
  nvplat::PumpMessages();
  EXPECT_EQ(Text(edit), "fixed");
  EXPECT_EQ(Changes(), 0);
  EXPECT_FALSE(SendMessageA(edit, EM_GETMODIFY, 0, 0));
  EXPECT_NE(nvplat::DumpWindowTree(edit).find("read-only"), std::string::npos);
  EXPECT_TRUE(SendMessageA(edit, EM_SETREADONLY, FALSE, 0));
  EXPECT_FALSE(GetWindowLongA(edit, GWL_STYLE) & ES_READONLY);
  nvplat::input::TypeText(edit, "!");
  nvplat::PumpMessages();
  EXPECT_EQ(Text(edit), "!fixed");
  EXPECT_TRUE(SendMessageA(edit, EM_SETREADONLY, TRUE, 0));
  SendMessageA(edit, EM_SETSEL, 0, -1);
  SendMessageA(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("by code"));
  EXPECT_EQ(Text(edit), "by code");
}

TEST_F(EditTest, KeysAndSelectionEditAsAPersonExpects) {
  struct Case {
    const char* text;
    int sel_start, sel_end;
    std::vector<UINT> keys;
    const char* typed;
    const char* result;
    std::pair<DWORD, DWORD> sel;
  };
  // Each row gives the text, the starting selection, the keys and typed text, then the expected
  // text and selection. For example, VK_RIGHT on selection 1..3 collapses to 3, and "-" then lands
  // there, leaving the caret at 4.
  const Case cases[] = {
      {"abcdef", 2, 2, {VK_DELETE}, "", "abdef", {2, 2}},
      {"abcdef", 2, 2, {VK_BACK}, "", "acdef", {1, 1}},
      {"abcdef", 1, 4, {VK_BACK}, "", "aef", {1, 1}},
      {"abcdef", 1, 4, {}, "X", "aXef", {2, 2}},
      {"abcdef", 3, 3, {VK_HOME}, "<", "<abcdef", {1, 1}},
      {"abcdef", 3, 3, {VK_END}, ">", "abcdef>", {7, 7}},
      {"abcdef", 3, 3, {VK_LEFT, VK_LEFT}, "-", "a-bcdef", {2, 2}},
      {"abcdef", 1, 3, {VK_RIGHT}, "-", "abc-def", {4, 4}},
      {"abcdef", 0, -1, {}, "z", "z", {1, 1}},
      // A character of several bytes goes as one.
      {"a\xc3\xa9z", 3, 3, {VK_BACK}, "", "az", {1, 1}},
      {"a\xc3\xa9z", 1, 1, {VK_DELETE}, "", "az", {1, 1}},
      {"a\xc3\xa9z", 0, 0, {VK_RIGHT, VK_RIGHT}, "-", "a\xc3\xa9-z", {4, 4}},
  };
  for (const auto& c : cases) {
    HWND edit = Make(0, c.text, 1003);
    // A sel_end of -1 with start 0 selects the whole text, so the "z" case replaces all six
    // letters.
    SendMessageA(edit, EM_SETSEL, static_cast<WPARAM>(c.sel_start), c.sel_end);
    for (UINT key : c.keys) nvplat::input::PressKey(edit, key);
    if (*c.typed) nvplat::input::TypeText(edit, c.typed);
    nvplat::PumpMessages();
    EXPECT_EQ(Text(edit), c.result) << c.text << " " << c.typed;
    EXPECT_EQ(Sel(edit), c.sel) << c.text << " " << c.typed;
    DestroyWindow(edit);
  }
  HWND lines = Make(ES_MULTILINE, "one\r\ntwo\r\nthree", 1004);
  // VK_DOWN keeps column 1 and moves to offset 11 in "three" (5 + 5 + 1). Typing "|" puts the
  // caret at 12, which is column 2. Two VK_UPs then reach offset 7, then offset 2, where "^" is
  // inserted.
  SendMessageA(lines, EM_SETSEL, 6, 6);  // after "t" of "two"
  nvplat::input::PressKey(lines, VK_DOWN);
  nvplat::input::TypeText(lines, "|");
  nvplat::input::PressKey(lines, VK_UP);
  nvplat::input::PressKey(lines, VK_UP);
  nvplat::input::TypeText(lines, "^");
  nvplat::PumpMessages();
  EXPECT_EQ(Text(lines), "on^e\r\ntwo\r\nt|hree");
}

}  // namespace
