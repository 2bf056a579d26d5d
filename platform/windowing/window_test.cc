// Windows inside one process: creation and destruction sequences, window
// data, subclassing, enumeration, focus, hooks and the tree dump.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/user.h"

namespace {

// Each message LoggingProc handles adds one line here; tests compare whole sequences, so SetUp and
// single cases clear it before the calls they check.
std::vector<std::string> g_log;
// Filled by Make only; handles created by a direct CreateWindowExA call, or not yet returned by
// it, print as "?" through Name.
std::map<HWND, std::string> g_names;
// LoggingProc's answer to WM_CREATE; the creation test sets -1 to refuse the window and 5 to show
// that other values are accepted.
LRESULT g_create_result = 0;
LRESULT g_nccreate_result = -2;  // -2: let DefWindowProcA answer

std::string Name(HWND hwnd) {
  auto it = g_names.find(hwnd);
  return it == g_names.end() ? "?" : it->second;
}

// Class procedure of LogClass: it logs creation, destruction and focus messages, answers WM_USER
// with wp times 10 so the subclass tests can trace arithmetic, and passes the rest to
// DefWindowProcA.
LRESULT CALLBACK LoggingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_NCCREATE:
      g_log.push_back("nccreate");
      // A value set by a test is returned as it is (FALSE refuses the window); with -2 the break
      // hands the message to DefWindowProcA.
      if (g_nccreate_result != -2) return g_nccreate_result;
      break;
    case WM_CREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
      // lpszName may be null; the empty string keeps the line as "create ".
      g_log.push_back(std::string("create ") + (cs->lpszName ? cs->lpszName : ""));
      return g_create_result;
    }
    case WM_DESTROY:
      g_log.push_back("destroy " + Name(hwnd));
      return 0;
    case WM_NCDESTROY:
      g_log.push_back("ncdestroy " + Name(hwnd));
      return 0;
    case WM_SETFOCUS:
      // For WM_SETFOCUS wp is the window that lost focus, for WM_KILLFOCUS the one that gains it;
      // a null or unnamed handle prints "?".
      g_log.push_back("setfocus " + Name(hwnd) + " from " + Name(reinterpret_cast<HWND>(wp)));
      return 0;
    case WM_KILLFOCUS:
      g_log.push_back("killfocus " + Name(hwnd) + " to " + Name(reinterpret_cast<HWND>(wp)));
      return 0;
    case WM_USER:
      // Example: wp 3 gives 30, the base that SubclassingChainsAndUnwinds builds its 1070 on.
      return static_cast<LRESULT>(wp) * 10;
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class WindowTest : public nvtest::MachineTest {
 protected:
  // The globals outlive each test, so all four are reset; the class is unregistered before
  // registering so one left behind cannot make RegisterClassA fail.
  void SetUp() override {
    g_log.clear();
    g_names.clear();
    g_create_result = 0;
    g_nccreate_result = -2;
    WNDCLASSA wc{};
    wc.lpfnWndProc = LoggingProc;
    wc.lpszClassName = "LogClass";
    // Two LONG_PTR slots of extra bytes: indexes 0 and sizeof(LONG_PTR) are usable, and 2 *
    // sizeof(LONG_PTR) is the first one past them.
    wc.cbWndExtra = 2 * sizeof(LONG_PTR);
    UnregisterClassA("LogClass", nullptr);
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  void TearDown() override {
    // IsWindow skips handles already gone, including children that went with a parent destroyed
    // earlier in this loop.
    for (auto& [hwnd, name] : g_names) {
      if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    UnregisterClassA("LogClass", nullptr);
  }
  HWND Make(const std::string& name, HWND parent = nullptr, int id = 0,
            DWORD style = WS_OVERLAPPEDWINDOW) {
    // A parent overrides the style argument: children are always visible child windows, so their
    // visibility follows the parent's.
    if (parent) style = WS_CHILD | WS_VISIBLE;
    HWND hwnd = CreateWindowExA(0, "LogClass", name.c_str(), style, 0, 0, 100, 50, parent,
                                reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                                nullptr);
    if (hwnd) g_names[hwnd] = name;
    return hwnd;
  }
};

TEST_F(WindowTest, ClassesRegisterOnceAndCannotGoWhileWindowsExist) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = LoggingProc;
  wc.lpszClassName = "logclass";  // names compare without regard to case
  EXPECT_EQ(RegisterClassA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  HWND w = Make("w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(UnregisterClassA("LogClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  char name[32];
  // 8 is the length of "LogClass" without its terminator; the name keeps the case it was
  // registered with, not the lowercase tried above.
  EXPECT_EQ(GetClassNameA(w, name, sizeof name), 8);
  EXPECT_STREQ(name, "LogClass");
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "x", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  DestroyWindow(w);
  // With its last window gone the class can be unregistered once; the second attempt finds no
  // class.
  EXPECT_TRUE(UnregisterClassA("LogClass", nullptr));
  EXPECT_FALSE(UnregisterClassA("LogClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowTest, CreationAnswerDecidesWhetherTheWindowExists) {
  // A -1 from WM_CREATE still brings WM_DESTROY and WM_NCDESTROY, while FALSE from WM_NCCREATE
  // skips WM_CREATE and WM_DESTROY; names are "?" since these windows bypass Make.
  struct Case {
    LRESULT nccreate;
    LRESULT create;
    bool created;
    std::vector<std::string> log;
  } cases[] = {
      {-2, 0, true, {"nccreate", "create c"}},
      {-2, -1, false, {"nccreate", "create c", "destroy ?", "ncdestroy ?"}},
      {FALSE, 0, false, {"nccreate", "ncdestroy ?"}},
      {-2, 5, true, {"nccreate", "create c"}},  // only -1 refuses
  };
  for (const auto& c : cases) {
    g_log.clear();
    g_nccreate_result = c.nccreate;
    g_create_result = c.create;
    HWND hwnd = CreateWindowExA(0, "LogClass", "c", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    EXPECT_EQ(hwnd != nullptr, c.created) << c.create;
    EXPECT_EQ(g_log, c.log) << c.create;
    if (hwnd) {
      EXPECT_TRUE(IsWindow(hwnd));
      DestroyWindow(hwnd);
    }
    // hwnd is null when creation was refused, and IsWindow is expected false for it as for a
    // destroyed window.
    EXPECT_FALSE(IsWindow(hwnd));
  }
}

TEST_F(WindowTest, DestroyReachesChildrenDepthFirstAndInnermostEndsFirst) {
  HWND p = Make("p");
  HWND c1 = Make("c1", p, 1);
  HWND g1 = Make("g1", c1, 11);
  HWND c2 = Make("c2", p, 2);
  ASSERT_TRUE(p && c1 && g1 && c2);
  g_log.clear();
  ASSERT_TRUE(DestroyWindow(p));
  std::vector<std::string> destroys, ncdestroys;
  for (const auto& line : g_log) {
    // rfind(prefix, 0) == 0 tests for a prefix; "ncdestroy " lines never start with "destroy ",
    // and substr drops the 8 or 10 prefix characters.
    if (line.rfind("destroy ", 0) == 0) destroys.push_back(line.substr(8));
    if (line.rfind("ncdestroy ", 0) == 0) ncdestroys.push_back(line.substr(10));
  }
  // WM_DESTROY goes parent first, depth first in creation order: c1's child g1 comes before c1's
  // sibling c2.
  EXPECT_EQ(destroys, (std::vector<std::string>{"p", "c1", "g1", "c2"}));
  ASSERT_EQ(ncdestroys.size(), 4u);
  // Only relative order is checked for WM_NCDESTROY: each child's comes before its parent's, and
  // sibling order is left open.
  auto pos = [&](const std::string& n) {
    return std::find(ncdestroys.begin(), ncdestroys.end(), n) - ncdestroys.begin();
  };
  EXPECT_LT(pos("g1"), pos("c1"));
  EXPECT_LT(pos("c1"), pos("p"));
  EXPECT_LT(pos("c2"), pos("p"));
  for (HWND h : {p, c1, g1, c2}) EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(DestroyWindow(p));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, WindowDataAndTree) {
  HWND p = Make("parent");
  HWND a = Make("a", p, 101);
  HWND b = Make("b", p, 102);
  HWND a1 = Make("a1", a, 201);
  EXPECT_EQ(GetParent(a), p);
  EXPECT_EQ(GetParent(a1), a);
  EXPECT_EQ(GetParent(p), nullptr);
  EXPECT_TRUE(IsChild(p, a1));
  EXPECT_FALSE(IsChild(b, a1));
  EXPECT_EQ(GetDlgItem(p, 102), b);
  EXPECT_EQ(GetDlgCtrlID(a1), 201);

  struct Case {
    int index;
    LONG_PTR value;
  } cases[] = {{GWL_ID, 555}, {GWL_USERDATA, static_cast<LONG_PTR>(0x123456789abLL)},
               {GWL_STYLE, static_cast<LONG_PTR>(WS_CHILD | WS_VISIBLE | WS_BORDER)},
               {0, 77}, {static_cast<int>(sizeof(LONG_PTR)), -5}};
  // SetWindowLongA must return the value it replaced and the new one must read back; indexes 0 and
  // sizeof(LONG_PTR) are the class's extra bytes.
  for (const auto& c : cases) {
    LONG_PTR before = GetWindowLongA(a, c.index);
    EXPECT_EQ(SetWindowLongA(a, c.index, c.value), before) << c.index;
    EXPECT_EQ(GetWindowLongA(a, c.index), c.value) << c.index;
  }
  // Setting GWL_ID to 555 moves a: GetDlgItem now finds it under 555 instead of 101.
  EXPECT_EQ(GetDlgItem(p, 555), a);
  // Past the extra bytes.
  EXPECT_EQ(SetWindowLongA(a, 2 * sizeof(LONG_PTR), 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

  char text[64];
  EXPECT_TRUE(SetWindowTextA(a1, "new text"));
  EXPECT_EQ(GetWindowTextA(a1, text, sizeof text), 8);
  EXPECT_STREQ(text, "new text");
  // A 4-byte buffer holds three characters and the terminator, so 3 is returned although the text
  // is 8 long.
  EXPECT_EQ(GetWindowTextA(a1, text, 4), 3);  // cut to the buffer
  EXPECT_STREQ(text, "new");
  EXPECT_EQ(GetWindowTextLengthA(a1), 8);

  std::vector<HWND> seen;
  EnumChildWindows(
      p,
      [](HWND h, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  // Enumeration is depth first: a's child a1 comes before a's sibling b.
  EXPECT_EQ(seen, (std::vector<HWND>{a, a1, b}));
  seen.clear();
  EnumChildWindows(
      p,
      [](HWND h, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return FALSE;  // stop at the first
      },
      reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen, (std::vector<HWND>{a}));

  RECT r;
  MoveWindow(p, 100, 200, 300, 400, TRUE);
  MoveWindow(a, 10, 20, 30, 40, TRUE);
  ASSERT_TRUE(GetWindowRect(a, &r));
  // In screen terms the child at (10, 20) inside the parent at (100, 200) gives 110, 220, and
  // width 30, height 40 give 140, 260.
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
            (std::vector<LONG>{110, 220, 140, 260}));
  ASSERT_TRUE(GetClientRect(a, &r));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
            (std::vector<LONG>{0, 0, 30, 40}));

  // ShowWindow answers the previous visibility: p was made without WS_VISIBLE, so the first call
  // gives false and the second true.
  EXPECT_FALSE(ShowWindow(p, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(a1));
  EXPECT_TRUE(ShowWindow(p, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(a1));  // hidden with its parent
}

// Subclassing: each procedure keeps the one it replaced and passes on
// through CallWindowProcA; the chain unwinds in reverse.
WNDPROC g_prev_a = nullptr;
WNDPROC g_prev_b = nullptr;
// On WM_USER SubA adds one to wp going down and 1000 to the answer coming back; other messages
// reach the procedure it replaced unchanged.
LRESULT CALLBACK SubA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER) {
    g_log.push_back("A");
    return CallWindowProcA(g_prev_a, hwnd, msg, wp + 1, lp) + 1000;
  }
  return CallWindowProcA(g_prev_a, hwnd, msg, wp, lp);
}
// SubB doubles wp before passing it on, except 99, which it answers with -1 itself.
LRESULT CALLBACK SubB(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER) {
    g_log.push_back("B");
    if (wp == 99) return -1;  // swallowed here
    return CallWindowProcA(g_prev_b, hwnd, msg, wp * 2, lp);
  }
  return CallWindowProcA(g_prev_b, hwnd, msg, wp, lp);
}

TEST_F(WindowTest, SubclassingChainsAndUnwinds) {
  HWND w = Make("w");
  EXPECT_EQ(SendMessageA(w, WM_USER, 3, 0), 30);
  // The GWL_WNDPROC call returns the replaced procedure, kept in a global because the subclass
  // procedures have no other place to find it.
  g_prev_a = reinterpret_cast<WNDPROC>(SetWindowLongA(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(SubA)));
  EXPECT_EQ(g_prev_a, &LoggingProc);
  g_prev_b = reinterpret_cast<WNDPROC>(SetWindowLongA(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(SubB)));
  EXPECT_EQ(g_prev_b, &SubA);
  g_log.clear();
  // B doubles, A adds one and then 1000 to the answer: (3*2+1)*10 + 1000.
  EXPECT_EQ(SendMessageA(w, WM_USER, 3, 0), 1070);
  // B runs first because it was installed last.
  EXPECT_EQ(g_log, (std::vector<std::string>{"B", "A"}));
  g_log.clear();
  EXPECT_EQ(SendMessageA(w, WM_USER, 99, 0), -1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"B"}));
  // Other messages pass through the whole chain to the class procedure.
  char text[8];
  SetWindowTextA(w, "abc");
  // WM_SETTEXT and WM_GETTEXT pass through both subclasses down to DefWindowProcA.
  EXPECT_EQ(GetWindowTextA(w, text, sizeof text), 3);
  // Unwind.
  EXPECT_EQ(reinterpret_cast<WNDPROC>(SetWindowLongA(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(g_prev_b))), &SubB);
  // Unwinding in reverse hands back SubB, then SubA, leaving LoggingProc alone, so 3 gives 30
  // again.
  EXPECT_EQ(reinterpret_cast<WNDPROC>(SetWindowLongA(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(g_prev_a))), &SubA);
  EXPECT_EQ(SendMessageA(w, WM_USER, 3, 0), 30);
}

TEST_F(WindowTest, FocusMovesWithMessagesToBothWindows) {
  HWND p = Make("p");
  HWND a = Make("a", p, 1);
  HWND b = Make("b", p, 2);
  g_log.clear();
  // No window had focus, so nullptr comes back; the next call returns a, the window that loses
  // focus.
  EXPECT_EQ(SetFocus(a), nullptr);
  EXPECT_EQ(GetFocus(), a);
  EXPECT_EQ(SetFocus(b), a);
  // a's first setfocus names nobody ("?"); then a's killfocus names b before b's setfocus names a.
  EXPECT_EQ(g_log, (std::vector<std::string>{"setfocus a from ?", "killfocus a to b",
                                             "setfocus b from a"}));
  DestroyWindow(b);
  // Destroying the focused window leaves no window with focus.
  EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(WindowTest, CbtHooksSeeCreationAndDestructionAndMayRefuse) {
  std::vector<std::string> seen;
  bool refuse_create = false;
  bool refuse_destroy = false;
  // The hook refers to locals by reference and is removed before they go; a nonzero answer refuses
  // the creation or destruction.
  int id = nvplat::AddCbtHook([&](int code, WPARAM wp, LPARAM lp) -> LRESULT {
    if (code == HCBT_CREATEWND) {
      auto* cbt = reinterpret_cast<CBT_CREATEWNDA*>(lp);
      seen.push_back(std::string("create ") + cbt->lpcs->lpszClass + " " + cbt->lpcs->lpszName);
      // The width set here replaces the 100 Make asks for, which is why the client rect is 77
      // wide.
      cbt->lpcs->cx = 77;  // a hook may change the size
      return refuse_create ? 1 : 0;
    }
    if (code == HCBT_DESTROYWND) {
      seen.push_back("destroy " + Name(reinterpret_cast<HWND>(wp)));
      return refuse_destroy ? 1 : 0;
    }
    return 0;
  });
  HWND w = Make("hooked");
  ASSERT_NE(w, nullptr);
  RECT r;
  GetClientRect(w, &r);
  EXPECT_EQ(r.right, 77);
  refuse_create = true;
  g_log.clear();
  EXPECT_EQ(Make("refused"), nullptr);
  // A hook refusal is expected before WM_NCCREATE, so LoggingProc logs nothing.
  EXPECT_TRUE(g_log.empty());  // refused before the window saw anything
  refuse_destroy = true;
  // The refused destruction keeps the window, and the hook sees both attempts: "destroy hooked"
  // appears twice.
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_TRUE(IsWindow(w));
  refuse_destroy = false;
  EXPECT_TRUE(DestroyWindow(w));
  nvplat::RemoveCbtHook(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"create LogClass hooked", "create LogClass refused",
                                            "destroy hooked", "destroy hooked"}));
}

TEST_F(WindowTest, DumpShowsTheTreeAsAPersonWouldSeeIt) {
  // The quotes in the title show the dump's escaping: each one appears as backslash and quote
  // inside the quoted name.
  HWND p = Make("Main \"window\"");
  HWND a = Make("first", p, 7);
  Make("inner", a, 8);
  Make("second", p, 9);
  // The system menu adds a line below its window, which makes five lines for four windows.
  HMENU sys = GetSystemMenu(p, FALSE);
  ASSERT_NE(sys, nullptr);
  std::string dump = nvplat::DumpWindowTree(p);
  // One line per window, children indented below their parent in order.
  std::vector<std::string> lines;
  size_t start = 0;
  // Only text ending in a newline becomes a line; anything after the last newline is ignored.
  for (size_t nl; (nl = dump.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(dump.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 5u) << dump;
  EXPECT_NE(lines[0].find("LogClass \"Main \\\"window\\\"\" id=0"), std::string::npos) << dump;
  EXPECT_NE(lines[1].find("sysmenu: \"&Restore\"=61728 grayed | \"&Move\""), std::string::npos)
      << dump;
  // Children begin with "[0x" after two spaces per level: two for first, four for its child inner.
  EXPECT_EQ(lines[2].rfind("  [0x", 0), 0u) << dump;
  EXPECT_NE(lines[2].find("\"first\" id=7"), std::string::npos) << dump;
  EXPECT_EQ(lines[3].rfind("    [0x", 0), 0u) << dump;
  // 0x50000000 is WS_CHILD | WS_VISIBLE, the style Make gives every child.
  EXPECT_NE(lines[3].find("\"inner\" id=8 style=0x50000000 visible"), std::string::npos) << dump;
  EXPECT_NE(lines[4].find("\"second\" id=9"), std::string::npos) << dump;
}

}  // namespace
