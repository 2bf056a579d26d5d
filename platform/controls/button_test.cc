// BUTTON and STATIC driven through the input API and by messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/user.h"

namespace {

// The host's window procedure has no fixture pointer, so it records into whatever list SetUp
// points this at. TearDown clears it, so notifications that arrive after a test are dropped.
std::vector<int>* g_clicked = nullptr;

LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Records the control ID, from the low word of wParam, for each BN_CLICKED the host receives.
  if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED && g_clicked) g_clicked->push_back(LOWORD(wp));
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class ButtonTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // The static runs the registration only once for all the tests in the process; the result is
    // still asserted in every SetUp.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = HostProc;
      wc.lpszClassName = "ButtonHost";
      return RegisterClassA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_clicked = &clicked_;
    host_ = CreateWindowExA(0, "ButtonHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                            nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    DestroyWindow(host_);
    g_clicked = nullptr;
  }
  // The ID travels in the menu argument, as for any child window, and comes back in each
  // BN_CLICKED.
  HWND Make(const char* cls, DWORD style, int id, const char* text = "b") {
    return CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 80, 20, host_,
                           reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
  }
  std::vector<int> Clicked() {
    // Pending messages are handled first, so queued input has reached the buttons before the list
    // is read. The list is then emptied, so each check sees only new clicks.
    nvplat::PumpMessages();
    auto out = clicked_;
    clicked_.clear();
    return out;
  }

  std::vector<int> clicked_;
  HWND host_ = nullptr;
};

TEST_F(ButtonTest, KindsAnswerClicksAndMessages) {
  struct Case {
    DWORD style;
    LRESULT after_click;
    LRESULT after_second_click;
    bool notifies;
  };
  // after_second_click follows the Space press. An automatic three-state box goes unchecked,
  // checked, indeterminate; an automatic radio button stays checked; a plain check box never
  // changes, because only the program sets it.
  const Case cases[] = {
      {BS_PUSHBUTTON, BST_UNCHECKED, BST_UNCHECKED, true},
      {BS_DEFPUSHBUTTON, BST_UNCHECKED, BST_UNCHECKED, true},
      {BS_CHECKBOX, BST_UNCHECKED, BST_UNCHECKED, true},  // the program decides
      {BS_AUTOCHECKBOX, BST_CHECKED, BST_UNCHECKED, true},
      {BS_AUTO3STATE, BST_CHECKED, BST_INDETERMINATE, true},
      {BS_AUTORADIOBUTTON, BST_CHECKED, BST_CHECKED, true},
      {BS_GROUPBOX, BST_UNCHECKED, BST_UNCHECKED, false},
  };
  // IDs start at 11 after the pre-increment. WS_GROUP puts each button in a group of its own, so a
  // radio button never unchecks an earlier case.
  int id = 10;
  for (const auto& c : cases) {
    HWND b = Make("BUTTON", c.style | WS_GROUP, ++id);
    ASSERT_TRUE(nvplat::input::Click(b));
    EXPECT_EQ(Clicked(), c.notifies ? std::vector<int>{id} : std::vector<int>{}) << c.style;
    EXPECT_EQ(SendMessageA(b, BM_GETCHECK, 0, 0), c.after_click) << c.style;
    ASSERT_TRUE(nvplat::input::PressKey(b, VK_SPACE));  // Space clicks too
    // A group box gets neither notification, because Clicked returns before notifying for it.
    EXPECT_EQ(Clicked().size(), c.notifies ? 1u : 0u) << c.style;
    EXPECT_EQ(SendMessageA(b, BM_GETCHECK, 0, 0), c.after_second_click) << c.style;
  }
  // The dialog manager's questions.
  EXPECT_EQ(SendMessageA(Make("BUTTON", BS_DEFPUSHBUTTON, 1), WM_GETDLGCODE, 0, 0),
            DLGC_BUTTON | DLGC_DEFPUSHBUTTON);
  EXPECT_EQ(SendMessageA(Make("BUTTON", BS_PUSHBUTTON, 2), WM_GETDLGCODE, 0, 0),
            DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON);
  EXPECT_EQ(SendMessageA(Make("BUTTON", BS_GROUPBOX, 3), WM_GETDLGCODE, 0, 0), DLGC_STATIC);
}

TEST_F(ButtonTest, CheckStatesByMessageByClickAndByAction) {
  HWND box = Make("BUTTON", BS_AUTOCHECKBOX, 7, "Remember");
  // Setting the state by message sends no BN_CLICKED, as the empty list after it shows.
  SendMessageA(box, BM_SETCHECK, BST_CHECKED, 0);
  EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(Clicked(), std::vector<int>{});  // a message is no click
  EXPECT_NE(nvplat::DumpWindowTree(box).find("\"Remember\" id=7"), std::string::npos);
  EXPECT_NE(nvplat::DumpWindowTree(box).find("auto-check-box [x]"), std::string::npos);
  // The box is checked, so "uncheck" takes one click, which toggles it and notifies ID 7.
  EXPECT_TRUE(nvplat::input::Act(box, "uncheck"));
  EXPECT_EQ(Clicked(), std::vector<int>{7});
  EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_TRUE(nvplat::input::Act(box, "uncheck"));  // already so: no click
  EXPECT_EQ(Clicked(), std::vector<int>{});
  EXPECT_TRUE(nvplat::input::Act(box, "check"));
  EXPECT_EQ(Clicked(), std::vector<int>{7});
  // BM_CLICK toggles the box from checked back to unchecked through a sent press and release.
  SendMessageA(box, BM_CLICK, 0, 0);
  EXPECT_EQ(Clicked(), std::vector<int>{7});
  EXPECT_EQ(SendMessageA(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  // A push button has no check state, so the action fails.
  EXPECT_FALSE(nvplat::input::Act(Make("BUTTON", BS_PUSHBUTTON, 8), "check"));

  // Automatic radio buttons of one group uncheck each other.
  HWND a = Make("BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, 21);
  // a and b share the group opened by a's WS_GROUP, while other opens a new group. Checking b
  // therefore unchecks a but leaves other checked.
  HWND b = Make("BUTTON", BS_AUTORADIOBUTTON, 22);
  HWND other = Make("BUTTON", BS_AUTORADIOBUTTON | WS_GROUP, 23);
  EXPECT_TRUE(nvplat::input::Act(a, "check"));
  EXPECT_TRUE(nvplat::input::Act(other, "check"));
  EXPECT_TRUE(nvplat::input::Act(b, "check"));
  // The IDs arrive in the order of the actions.
  EXPECT_EQ(Clicked(), (std::vector<int>{21, 23, 22}));
  EXPECT_EQ(SendMessageA(a, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(SendMessageA(b, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageA(other, BM_GETCHECK, 0, 0), BST_CHECKED);
  // A radio button is not unchecked by clicking it, so the action fails even though b is checked.
  EXPECT_FALSE(nvplat::input::Act(b, "uncheck"));

  // A disabled button takes no click.
  EnableWindow(box, FALSE);
  // The disabled button ignores BM_CLICK, so no click reaches the host.
  EXPECT_FALSE(nvplat::input::Click(box));
  SendMessageA(box, BM_CLICK, 0, 0);
  EXPECT_EQ(Clicked(), std::vector<int>{});
  // Nor does a handle that is no window.
  HWND bogus = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5151));
  // A handle with no window behind it makes SendMessageA return 0 and set the last error.
  EXPECT_EQ(SendMessageA(bogus, BM_GETCHECK, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(nvplat::input::Act(bogus, "check"));
}

TEST_F(ButtonTest, StaticsShowTextIconsAndBitmaps) {
  HWND label = Make("STATIC", SS_LEFT, 30, "Note:");
  HWND icon = Make("STATIC", SS_ICON, 31, "");
  HWND picture = Make("STATIC", SS_BITMAP, 32, "");
  auto h = [](uintptr_t v) { return v; };
  // STM_SETICON and STM_SETIMAGE return the previous image: 0 for the first icon, then 0x100 when
  // 0x200 replaces it.
  EXPECT_EQ(SendMessageA(icon, STM_SETICON, h(0x100), 0), 0);
  EXPECT_EQ(SendMessageA(icon, STM_SETIMAGE, IMAGE_ICON, 0x200), 0x100);
  EXPECT_EQ(SendMessageA(icon, STM_GETICON, 0, 0), 0x200);
  EXPECT_EQ(SendMessageA(picture, STM_SETIMAGE, IMAGE_BITMAP, 0x300), 0);
  EXPECT_EQ(SendMessageA(picture, STM_GETIMAGE, IMAGE_BITMAP, 0), 0x300);
  EXPECT_EQ(SendMessageA(label, WM_GETDLGCODE, 0, 0), DLGC_STATIC);
  // The dump of the host lists its children, so each static's line is searched for within it.
  std::string dump = nvplat::DumpWindowTree(host_);
  EXPECT_NE(dump.find("STATIC \"Note:\" id=30"), std::string::npos) << dump;
  EXPECT_NE(dump.find("id=31 style=0x50000003 visible rect=(0,0 80x20) icon=0x200"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("bitmap=0x300"), std::string::npos) << dump;
}

}  // namespace
