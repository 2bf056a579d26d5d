// Menus: building by position and by command, the window's system menu copy,
// choosing items, and the shortcut-menu stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/user.h"

namespace {

// The owner's messages in arrival order, as short strings; each test's SetUp clears it.
std::vector<std::string> g_commands;

// Every message then goes to DefWindowProcA. That is how the SC_CLOSE case in
// ChoosingAnItemDeliversItsCommand reaches WM_CLOSE and destroys the window.
LRESULT CALLBACK MenuOwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SYSCOMMAND) g_commands.push_back("sys " + std::to_string(wp));
  if (msg == WM_COMMAND) g_commands.push_back("cmd " + std::to_string(LOWORD(wp)));
  if (msg == WM_CLOSE) g_commands.push_back("close");
  if (msg == WM_INITMENUPOPUP) g_commands.push_back("init");
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// SetUp registers the owner class before every test.
class MenuTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    g_commands.clear();
    WNDCLASSA wc{};
    wc.lpfnWndProc = MenuOwnerProc;
    wc.lpszClassName = "MenuOwner";
    RegisterClassA(&wc);
  }
  HWND Make(DWORD style, HWND parent = nullptr) {
    return CreateWindowExA(0, "MenuOwner", "owner", style, 0, 0, 10, 10, parent, nullptr, nullptr,
                           nullptr);
  }
  // Each item is written as "text=id" with " grayed" appended when grayed, and each separator as
  // "-". A popup item shows id (UINT)-1 since GetMenuItemID gives that for submenus.
  static std::vector<std::string> Items(HMENU menu) {
    std::vector<std::string> out;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      char text[64];
      GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
      UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
      std::string item = (state & MF_SEPARATOR) ? "-" : std::string(text) + "=" + std::to_string(GetMenuItemID(menu, i));
      if (state & MF_GRAYED) item += " grayed";
      out.push_back(item);
    }
    return out;
  }
  // Dispatches posted messages such as TrackPopupMenu's WM_COMMAND, so the owner's record is
  // complete before it is compared.
  void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
};

// Trace, starting from [Sub]: "First" at 0 gives [First, Sub]; "Before first" at 0 gives [Before
// first, First, Sub]. The separator before command 100 lands between them. Position 99 clamps to
// the end, and command 300 is found inside sub, so "In sub" lands there before "Deep".
TEST_F(MenuTest, ItemsGoWherePositionOrCommandSays) {
  HMENU menu = CreateMenu();
  HMENU sub = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuA(sub, MF_STRING, 300, "Deep"));
  ASSERT_TRUE(AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "Sub"));
  struct Step {
    UINT position;
    UINT flags;
    UINT_PTR id;
    const char* text;
  } steps[] = {
      {0, MF_BYPOSITION | MF_STRING, 100, "First"},
      {0, MF_BYPOSITION | MF_STRING | MF_GRAYED, 101, "Before first"},
      {100, MF_BYCOMMAND | MF_SEPARATOR, 0, nullptr},        // before the item with id 100
      {99, MF_BYPOSITION | MF_STRING, 102, "Past the end"},  // appends
      {300, MF_BYCOMMAND | MF_STRING, 103, "In sub"},        // found in the submenu
  };
  for (const auto& s : steps) ASSERT_TRUE(InsertMenuA(menu, s.position, s.flags, s.id, s.text));
  EXPECT_EQ(Items(menu), (std::vector<std::string>{"Before first=101 grayed", "-", "First=100",
                                                   "Sub=" + std::to_string(static_cast<UINT>(-1)),
                                                   "Past the end=102"}));
  EXPECT_EQ(Items(sub), (std::vector<std::string>{"In sub=103", "Deep=300"}));
  EXPECT_EQ(GetSubMenu(menu, 3), sub);
  // No item has command 4711, so there is no place to insert before.
  EXPECT_FALSE(InsertMenuA(menu, 4711, MF_BYCOMMAND, 1, "nowhere"));
  EXPECT_EQ(GetMenuItemID(menu, 9), static_cast<UINT>(-1));
  char text[6];
  // A null buffer asks for the length: "Past the end" has 12 characters.
  EXPECT_EQ(GetMenuStringA(menu, 102, nullptr, 0, MF_BYCOMMAND), 12);
  EXPECT_EQ(GetMenuStringA(menu, 102, text, sizeof text, MF_BYCOMMAND), 5);
  EXPECT_STREQ(text, "Past ");
  // Found by command in the submenu; "Deep" is 4 characters, which fits in the 6-byte buffer.
  EXPECT_EQ(GetMenuStringA(menu, 300, text, sizeof text, MF_BYCOMMAND), 4);  // in the submenu
  EXPECT_EQ(EnableMenuItem(menu, 101, MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(EnableMenuItem(menu, 4711, MF_ENABLED), -1);
  // Position 3 is the "Sub" item; DeleteMenu destroys its submenu with it.
  EXPECT_TRUE(DeleteMenu(menu, 3, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub));  // deleted with its item
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  // The error comes from the lookup of the destroyed handle.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

TEST_F(MenuTest, SystemMenuIsTheWindowsOwnCopy) {
  HWND w = Make(WS_OVERLAPPEDWINDOW);
  HMENU sys = GetSystemMenu(w, FALSE);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(GetSystemMenu(w, FALSE), sys);  // the same copy each time
  std::vector<std::string> standard = Items(sys);
  ASSERT_EQ(standard.size(), 7u);
  // 61728 is SC_RESTORE and 61536 is SC_CLOSE; the tab in the close text survives GetMenuStringA.
  EXPECT_EQ(standard.front(), "&Restore=61728 grayed");
  EXPECT_EQ(standard.back(), "&Close\tAlt+F4=61536");

  // A program extends it: a text item at position 0, a separator at 2.
  MENUITEMINFOA item{};
  item.cbSize = sizeof item;
  // MIIM_SUBMENU is set but hSubMenu stays null, so the item does not become a popup.
  item.fMask = MIIM_TYPE | MIIM_ID | MIIM_STATE | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_DATA;
  item.fType = MFT_STRING;
  item.fState = 0;
  item.wID = 1026;
  item.dwTypeData = const_cast<char*>("Backup Notes");
  ASSERT_TRUE(InsertMenuItemA(sys, 0, TRUE, &item));
  ASSERT_TRUE(InsertMenuA(sys, 2, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr));
  std::vector<std::string> items = Items(sys);
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 4),
            (std::vector<std::string>{"Backup Notes=1026", "&Restore=61728 grayed", "-", "&Move=61456"}));
  // Any cbSize other than sizeof(MENUITEMINFOA) is refused, whatever the other fields hold.
  item.cbSize = 12;  // a description of the wrong size is refused
  EXPECT_FALSE(InsertMenuItemA(sys, 0, TRUE, &item));

  // Other windows have their own copy, untouched.
  HWND other = Make(WS_OVERLAPPEDWINDOW);
  // The first window's additions did not reach the second window's copy.
  EXPECT_EQ(Items(GetSystemMenu(other, FALSE)), standard);
  // Revert drops the copy; the next one is the standard menu again.
  EXPECT_EQ(GetSystemMenu(w, TRUE), nullptr);
  EXPECT_FALSE(IsMenu(sys));
  EXPECT_EQ(Items(GetSystemMenu(w, FALSE)), standard);
  // No system menu for windows without one, nor for child windows.
  HWND plain = Make(WS_OVERLAPPED | WS_CAPTION);
  EXPECT_EQ(GetSystemMenu(plain, FALSE), nullptr);
  EXPECT_EQ(GetSystemMenu(Make(WS_CHILD | WS_SYSMENU, w), FALSE), nullptr);

  // The test expects the system menu copy to be destroyed with its window.
  HMENU other_copy = GetSystemMenu(other, FALSE);
  DestroyWindow(other);
  EXPECT_FALSE(IsMenu(other_copy));  // goes with its window
  DestroyWindow(w);
  DestroyWindow(plain);
}

// Of the six cases, only 1026 in the system menu and 40 in the bar succeed. 999 is in neither
// menu, SC_RESTORE and 41 are grayed, and 1026 is not in the bar.
TEST_F(MenuTest, ChoosingAnItemDeliversItsCommand) {
  HWND w = Make(WS_OVERLAPPEDWINDOW);
  HMENU sys = GetSystemMenu(w, FALSE);
  InsertMenuA(sys, 0, MF_BYPOSITION | MF_STRING, 1026, "Backup Notes");
  HMENU bar = CreateMenu();
  AppendMenuA(bar, MF_STRING, 40, "Open");
  AppendMenuA(bar, MF_STRING | MF_GRAYED, 41, "Disabled");
  SetMenu(w, bar);
  struct Case {
    bool system;
    UINT id;
    bool chosen;
  } cases[] = {{true, 1026, true}, {true, 999, false}, {true, SC_RESTORE, false},
               {false, 40, true},  {false, 41, false}, {false, 1026, false}};
  for (const auto& c : cases) {
    bool chosen = c.system ? nvplat::input::ChooseSystemMenuItem(w, c.id)
                           : nvplat::input::ChooseMenuItem(w, c.id);
    EXPECT_EQ(chosen, c.chosen) << c.id;
  }
  Pump();
  EXPECT_EQ(g_commands, (std::vector<std::string>{"sys 1026", "cmd 40"}));
  // The close item ends the window through WM_CLOSE.
  g_commands.clear();
  // The expected record shows WM_SYSCOMMAND with SC_CLOSE and then WM_CLOSE, and afterward both
  // the window and its bar are gone.
  EXPECT_TRUE(nvplat::input::ChooseSystemMenuItem(w, SC_CLOSE));
  Pump();
  EXPECT_EQ(g_commands, (std::vector<std::string>{"sys 61536", "close"}));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsMenu(bar));
}

// The chooser lambda captures the loop's current case by reference and is replaced on each pass,
// so every TrackPopupMenu call sees the pick of its own case.
TEST_F(MenuTest, ShortcutMenuStandInTakesThePersonsChoice) {
  HWND w = Make(WS_OVERLAPPEDWINDOW);
  HMENU popup = CreatePopupMenu();
  AppendMenuA(popup, MF_STRING, 7, "Seven");
  AppendMenuA(popup, MF_STRING | MF_GRAYED, 8, "Eight");
  struct Case {
    UINT pick;
    UINT flags;
    BOOL result;
    std::vector<std::string> commands;
  } cases[] = {
      {7, TPM_RETURNCMD, 7, {"init"}},
      {7, 0, TRUE, {"init", "cmd 7"}},
      {8, TPM_RETURNCMD, 0, {"init"}},   // grayed: nothing chosen
      {0, 0, FALSE, {"init"}},           // dismissed
      {99, TPM_RETURNCMD, 0, {"init"}},  // not in the menu
  };
  for (const auto& c : cases) {
    g_commands.clear();
    nvplat::SetPopupMenuChooser([&](HMENU menu, HWND owner) {
      EXPECT_EQ(menu, popup);
      EXPECT_EQ(owner, w);
      return c.pick;
    });
    EXPECT_EQ(TrackPopupMenu(popup, c.flags, 0, 0, 0, w, nullptr), c.result) << c.pick;
    Pump();
    EXPECT_EQ(g_commands, c.commands) << c.pick;
  }
  // With the chooser cleared, nothing picks an item, and the test expects 0.
  nvplat::SetPopupMenuChooser(nullptr);
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, w, nullptr), 0);
  DestroyMenu(popup);
  DestroyWindow(w);
}

}  // namespace
