// The list view, driven as a person would through the input API, with its
// notifications in the platform's order; and from another process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/commctrl.h"
#include "win32/user.h"

namespace {

// The parent: supplies callback text by lParam and info tips, and logs
// every notification.
struct Parent {
  // Indexed by an item's lParam: the text callback answers with names[lParam], and the Size column
  // with that name's length, so "echo" shows as "4 B".
  std::vector<std::string> names;
  // One entry per logged notification, in the order the list sent them; Do clears it before each
  // action so a test sees only that action's entries.
  std::vector<std::string> log;
  // When false, a tip request is still logged but pszText is left as the list passed it, so the
  // list has no tip to show.
  bool tips = true;
  // When true, each image request also sets state image 2 on that item and asks the list to redraw
  // it, re-entering the list from inside its own request.
  bool mark_on_image_request = false;
  // Counts LVIF_IMAGE requests, so a test can tell whether a paint asked the parent again.
  int image_requests = 0;
};
// ParentProc reaches the test's Parent only through this pointer; while it is null, WM_NOTIFY goes
// to DefWindowProcA unanswered and unlogged.
Parent* g_parent = nullptr;

// Short names for the notifications the log records; any other code gives "", which ParentProc
// takes as "ignore".
std::string Code(UINT code) {
  switch (code) {
    case LVN_ITEMCHANGING: return "changing";
    case LVN_ITEMCHANGED: return "changed";
    case NM_CLICK: return "click";
    case NM_DBLCLK: return "dblclk";
    case NM_RCLICK: return "rclick";
    case LVN_ITEMACTIVATE: return "activate";
    case LVN_KEYDOWN: return "keydown";
    case LVN_COLUMNCLICK: return "column";
    default: return "";
  }
}

// Display-info and info-tip requests are answered first and return 0; other notifications are
// logged only when Code names them, each in its own line format.
LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_NOTIFY || g_parent == nullptr) return DefWindowProcA(hwnd, msg, wp, lp);
  auto* header = reinterpret_cast<NMHDR*>(lp);
  Parent& p = *g_parent;
  if (header->code == LVN_GETDISPINFOA) {
    auto* info = reinterpret_cast<NMLVDISPINFOA*>(lp);
    auto n = static_cast<size_t>(info->item.lParam);
    if (info->item.mask & LVIF_TEXT) {
      // An lParam past the end of names gives "?" instead of reading outside the vector.
      std::string text = n < p.names.size() ? p.names[n] : "?";
      // Sub item 1 reports the byte length of the name, whatever the name is: "charlie" gives "7
      // B".
      if (info->item.iSubItem == 1) text = std::to_string(text.size()) + " B";
      // snprintf stops at cchTextMax, truncating and terminating a name longer than the list's
      // buffer.
      snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "%s", text.c_str());
    }
    if (info->item.mask & LVIF_IMAGE) {
      ++p.image_requests;
      info->item.iImage = 0;
      // The nested LVM_SETITEMSTATE and LVM_REDRAWITEMS go to the list while it is still waiting
      // for this answer; ARedrawAskedWhileAnsweringAnImageRequestEnds checks that this does not
      // cause endless repainting.
      if (p.mark_on_image_request) {
        // As the dialog hook marks a file that has a note: a state image,
        // then a redraw of that item alone, from inside the request.
        LVITEMA state{};
        state.state = INDEXTOSTATEIMAGEMASK(2);
        state.stateMask = LVIS_STATEIMAGEMASK;
        SendMessageA(header->hwndFrom, LVM_SETITEMSTATE, static_cast<WPARAM>(info->item.iItem),
                     reinterpret_cast<LPARAM>(&state));
        SendMessageA(header->hwndFrom, LVM_REDRAWITEMS, static_cast<WPARAM>(info->item.iItem),
                     info->item.iItem);
      }
    }
    return 0;
  }
  if (header->code == LVN_GETINFOTIPA) {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(lp);
    // Logged before the tips check, so a test sees the request even when the parent then supplies
    // no text.
    p.log.push_back("tip " + std::to_string(tip->iItem));
    if (p.tips)
      snprintf(tip->pszText, static_cast<size_t>(tip->cchTextMax), "note of %s",
               p.names[static_cast<size_t>(tip->lParam)].c_str());
    return 0;
  }
  if (header->code == LVN_GETINFOTIPW) {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(lp);
    // A fixed UTF-16 answer with one non-ASCII letter; sizeof text counts the terminating zero, so
    // memcpy copies it too.
    const char16_t text[] = u"w\u00e9 tip";
    memcpy(tip->pszText, text, sizeof text);
    return 0;
  }
  std::string name = Code(header->code);
  if (name.empty()) return 0;
  if (header->code == LVN_ITEMCHANGING || header->code == LVN_ITEMCHANGED) {
    auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
    // Returning 0 lets the change go ahead; only the LVN_ITEMCHANGED that follows is logged, so
    // each change appears once.
    if (header->code == LVN_ITEMCHANGING) return 0;  // the changes are logged once done
    char buf[64];
    // States are printed in hex with LVIS_FOCUSED as 1 and LVIS_SELECTED as 2: "changed 1 0->3"
    // means item 1 gained both focus and selection.
    snprintf(buf, sizeof buf, "changed %d %x->%x", change->iItem, change->uOldState,
             change->uNewState);
    p.log.push_back(buf);
  } else if (header->code == LVN_KEYDOWN) {
    // The virtual key is printed in decimal, so VK_DOWN logs as "keydown 40".
    p.log.push_back("keydown " + std::to_string(reinterpret_cast<NMLVKEYDOWN*>(lp)->wVKey));
  } else if (header->code == LVN_COLUMNCLICK) {
    p.log.push_back("column " + std::to_string(reinterpret_cast<NMLISTVIEW*>(lp)->iSubItem));
  } else {
    // click, dblclk, rclick and activate all carry an NMITEMACTIVATE, whose iItem names the item.
    p.log.push_back(name + " " + std::to_string(reinterpret_cast<NMITEMACTIVATE*>(lp)->iItem));
  }
  return 0;
}

// The class is registered once per process; later calls reuse the stored result, so creating a
// second list does not register it again.
void RegisterParent() {
  static bool done = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = ParentProc;
    wc.lpszClassName = "ListParent";
    return RegisterClassA(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

// A report list of callback items "alpha".."echo" (lParam = name index)
// with two columns, in a 300x200 client area.
HWND MakeList(HWND* parent, Parent& p, DWORD style = LVS_REPORT) {
  RegisterParent();
  *parent = CreateWindowExA(0, "ListParent", "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400,
                            300, nullptr, nullptr, nullptr, nullptr);
  // The child id 42 is what the dump shows as id=42.
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 300, 200,
                              *parent, reinterpret_cast<HMENU>(42), nullptr, nullptr);
  if (list == nullptr) return nullptr;
  const char* headings[] = {"Name", "Size"};
  // Column 0 "Name" is 100 pixels wide and column 1 "Size" 60, so rows end at x = 160; the
  // hit-test and item-rect expectations depend on these widths.
  for (int c = 0; c < 2; ++c) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = const_cast<char*>(headings[c]);
    column.cx = c == 0 ? 100 : 60;
    column.iSubItem = c;
    SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c),
                 reinterpret_cast<LPARAM>(&column));
  }
  // Item n is inserted at position n with lParam n, so until a sort or deletion the position and
  // the names index agree.
  for (size_t n = 0; n < p.names.size(); ++n) {
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = static_cast<int>(n);
    // Callback text: the list asks ParentProc for it through LVN_GETDISPINFOA each time it is
    // needed.
    item.pszText = LPSTR_TEXTCALLBACKA;
    item.lParam = static_cast<LPARAM>(n);
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    LVITEMA size{};
    size.iSubItem = 1;
    size.pszText = LPSTR_TEXTCALLBACKA;
    // LVM_SETITEMTEXTA takes the item index in wParam and the sub item in iSubItem, making the
    // Size column a callback as well.
    SendMessageA(list, LVM_SETITEMTEXTA, n, reinterpret_cast<LPARAM>(&size));
  }
  return list;
}

std::string ItemText(HWND list, int i, int subitem = 0) {
  // Preset so a call that writes nothing leaves "untouched", which the tests can compare against.
  char buf[64] = "untouched";
  LVITEMA item{};
  item.iSubItem = subitem;
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  return buf;
}

std::vector<int> Selected(HWND list) {
  std::vector<int> out;
  // Starting from -1 searches from the first item; each index found is passed back as the new
  // start until -1 ends the loop, giving the selected indices in ascending order.
  for (int i = -1; (i = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(i),
                                                      LVNI_SELECTED))) >= 0;) {
    out.push_back(i);
  }
  return out;
}

class ListViewTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // Names out of alphabetical order, so the sort test has items to move; item i has lParam i.
    p_.names = {"delta", "alpha", "echo", "charlie", "bravo"};
    g_parent = &p_;
    list_ = MakeList(&parent_, p_);
    ASSERT_NE(list_, nullptr);
    // Processes the messages that creation queued before any test looks at the list.
    nvplat::PumpMessages();
  }
  void TearDown() override {
    // Destroying the parent also destroys the list; g_parent is cleared only afterwards, so
    // notifications sent during destruction still reach p_.
    DestroyWindow(parent_);
    g_parent = nullptr;
  }
  // Runs an input action and the messages it made; returns the log it left.
  std::vector<std::string> Do(const std::string& action, const std::string& argument) {
    // Cleared first, so the returned log holds only what this action caused.
    p_.log.clear();
    // EXPECT rather than ASSERT, so the log is still returned when Act reports failure.
    EXPECT_TRUE(nvplat::input::Act(list_, action, argument)) << action << " " << argument;
    nvplat::PumpMessages();
    return p_.log;
  }

  // g_parent points here from SetUp to TearDown.
  Parent p_;
  HWND parent_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ListViewTest, CallbackItemsAreAskedFromTheParentAndShownInTheDump) {
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 5);
  EXPECT_EQ(ItemText(list_, 2), "echo");
  // Sub item 1 of item 2 comes from the name's length: "echo" has 4 bytes.
  EXPECT_EQ(ItemText(list_, 2, 1), "4 B");
  std::string dump = nvplat::DumpWindowTree(list_);
  EXPECT_NE(dump.find("SysListView32 \"\" id=42"), std::string::npos) << dump;
  EXPECT_NE(dump.find("view=report items=5"), std::string::npos) << dump;
  EXPECT_NE(dump.find("columns: \"Name\"(100) \"Size\"(60)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("row 1: \"alpha\" | \"5 B\""), std::string::npos) << dump;
  // A name with a backslash and a line break stays on its row.
  LVITEMA odd{};
  // In C++ this is five characters: a, backslash, b, line break, c.
  odd.pszText = const_cast<char*>("a\\b\nc");
  ASSERT_TRUE(SendMessageA(list_, LVM_SETITEMTEXTA, 3, reinterpret_cast<LPARAM>(&odd)));
  EXPECT_EQ(ItemText(list_, 3), "a\\b\nc");
  dump = nvplat::DumpWindowTree(list_);
  // The dump escapes the backslash and the line break, keeping the row on one line; Size stays "7
  // B" because sub item 1 is still a callback for lParam 3, "charlie".
  EXPECT_NE(dump.find("row 3: \"a\\\\b\\nc\" | \"7 B\"\n"), std::string::npos) << dump;
  // The W form: the parent answers in UTF-16, the list keeps UTF-8.
  EXPECT_EQ(SendMessageA(list_, LVM_SETUNICODEFORMAT, TRUE, 0), FALSE);
  SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  Do("hover", "0");
  // The UTF-16 "é" from ParentProc is expected back in the dump as its two UTF-8 bytes.
  EXPECT_NE(nvplat::DumpWindowTree(list_).find("tip=\"w\xc3\xa9 tip\" on 0"), std::string::npos);
}

TEST_F(ListViewTest, StateImagesAndInfoTipOnHover) {
  HIMAGELIST states = ImageList_Create(16, 16, ILC_COLOR32, 2, 2);
  ASSERT_NE(states, nullptr);
  // LVM_SETIMAGELIST returns the list it replaced; none was set, hence 0.
  EXPECT_EQ(SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_STATE, reinterpret_cast<LPARAM>(states)),
            0);
  LVITEMA state{};
  // INDEXTOSTATEIMAGEMASK(2) is 2 << 12, the 0x2000 read back below.
  state.state = INDEXTOSTATEIMAGEMASK(2);
  state.stateMask = LVIS_STATEIMAGEMASK;
  EXPECT_TRUE(SendMessageA(list_, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&state)));
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMSTATE, 3, LVIS_STATEIMAGEMASK), 0x2000);
  EXPECT_NE(nvplat::DumpWindowTree(list_).find("row 3: \"charlie\" | \"7 B\" state-image=2"),
            std::string::npos);

  // No info tips until the extended style asks for them.
  EXPECT_EQ(Do("hover", "2"), std::vector<std::string>{});
  EXPECT_EQ(SendMessageA(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0);
  SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  EXPECT_EQ(SendMessageA(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0),
            static_cast<LRESULT>(LVS_EX_INFOTIP));
  // Item 2 has lParam 2, so the tip reads "note of echo".
  EXPECT_EQ(Do("hover", "2"), std::vector<std::string>{"tip 2"});
  std::string dump = nvplat::DumpWindowTree(list_);
  EXPECT_NE(dump.find("tip=\"note of echo\" on 2"), std::string::npos) << dump;
  HWND tip = FindWindowA(TOOLTIPS_CLASSA, nullptr);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(IsWindowVisible(tip));
  char shown[32] = "";
  GetWindowTextA(tip, shown, sizeof shown);
  EXPECT_STREQ(shown, "note of echo");
  EXPECT_NE(nvplat::DumpWindowTree(tip).find("shown \"note of echo\" tools=1"), std::string::npos);
  // The pointer moves off the items: the tip goes.
  nvplat::input::Hover(list_, 250, 150);
  nvplat::PumpMessages();
  EXPECT_FALSE(IsWindowVisible(tip));
  EXPECT_EQ(nvplat::DumpWindowTree(list_).find("tip="), std::string::npos);
  // A parent that has no tip shows none.
  p_.tips = false;
  // The request is still made and logged, but with no text supplied the tip window stays hidden.
  EXPECT_EQ(Do("hover", "1"), std::vector<std::string>{"tip 1"});
  EXPECT_FALSE(IsWindowVisible(tip));
  ImageList_Destroy(states);
}

TEST_F(ListViewTest, ClicksAndKeysSelectWithTheNotificationsInOrder) {
  using Log = std::vector<std::string>;
  struct Case {
    const char* action;
    const char* argument;
    Log log;
    std::vector<int> selected;
  };
  // Each case runs on the state the one before it left, so reordering them changes every expected
  // log; the shift-click, for example, extends from item 3 to 4.
  const Case cases[] = {
      {"select", "1", {"changed 1 0->3", "click 1"}, {1}},
      {"select", "3 ctrl", {"changed 1 3->2", "changed 3 0->3", "click 3"}, {1, 3}},
      {"select",
       "4 shift",
       {"changed 1 2->0", "changed 4 0->2", "changed 3 3->2", "changed 4 2->3", "click 4"},
       {3, 4}},
      {"deselect", "3", {"changed 4 3->2", "changed 3 2->1", "click 3"}, {4}},
      {"double-click",
       "0",
       {"changed 4 2->0", "changed 3 1->0", "changed 0 0->3", "click 0", "dblclk 0", "activate 0"},
       {0}},
      // The old selection goes first, then the old focus, as the focus moves.
      {"right-click", "2", {"changed 0 3->1", "changed 0 1->0", "changed 2 0->3", "rclick 2"}, {2}},
      {"column-click", "1", {"column 1"}, {2}},
  };
  // Each case checks both the notification order and the resulting selection.
  for (const auto& c : cases) {
    EXPECT_EQ(Do(c.action, c.argument), c.log) << c.action << " " << c.argument;
    EXPECT_EQ(Selected(list_), c.selected) << c.action << " " << c.argument;
  }
  EXPECT_EQ(GetFocus(), list_);
  EXPECT_NE(nvplat::DumpWindowTree(list_).find("row 2: \"echo\" | \"4 B\" selected focused"),
            std::string::npos);

  // Keys: LVN_KEYDOWN first, then the list view moves the selection.
  p_.log.clear();
  nvplat::input::PressKey(list_, VK_DOWN);
  nvplat::PumpMessages();
  // Item 2, focused and selected, loses its selection and then its focus before item 3 gains both.
  EXPECT_EQ(p_.log, (Log{"keydown 40", "changed 2 3->1", "changed 2 1->0", "changed 3 0->3"}));
  nvplat::input::PressKey(list_, VK_HOME);
  nvplat::PumpMessages();
  EXPECT_EQ(Selected(list_), std::vector<int>{0});
  // Typing the start of a name selects the next item that has it.
  nvplat::input::TypeText(list_, "b");
  nvplat::PumpMessages();
  EXPECT_EQ(Selected(list_), std::vector<int>{4});
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 4);
}

// Compares b against a, so larger names sort first: for a = 1 ("alpha") and b = 0 ("delta") the
// result is positive and alpha goes after delta. The third argument is the names vector that
// LVM_SORTITEMS gets in wParam.
int CALLBACK ByNameDescending(LPARAM a, LPARAM b, LPARAM names) {
  auto& list = *reinterpret_cast<std::vector<std::string>*>(names);
  return list[static_cast<size_t>(b)].compare(list[static_cast<size_t>(a)]);
}

TEST_F(ListViewTest, SortsWithTheCompareCallbackAndHitTestsByGeometry) {
  // The selected and focused state is expected to move with the item, ending at position 0 after
  // the sort.
  Do("select", "2");  // "echo", selected and focused, moves with its item
  EXPECT_TRUE(SendMessageA(list_, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&p_.names),
                           reinterpret_cast<LPARAM>(ByNameDescending)));
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(ItemText(list_, i));
  EXPECT_EQ(order, (std::vector<std::string>{"echo", "delta", "charlie", "bravo", "alpha"}));
  EXPECT_EQ(Selected(list_), std::vector<int>{0});
  // With no compare callback the sort fails.
  EXPECT_EQ(SendMessageA(list_, LVM_SORTITEMS, 0, 0), FALSE);

  // Rows of 16 below a 20-pixel header; columns 100 and 60 wide.
  struct Point {
    int x, y, item, subitem;
    UINT flags;
  };
  // Row k spans y = 20 + 16k to 20 + 16k + 15: (120, 37) is row 1 in column 1; y = 103 would be
  // row 5, past the last item; x = 170 is right of the columns; y = 10 falls in the header.
  const Point points[] = {
      {5, 25, 0, 0, LVHT_ONITEMICON},
      {50, 25, 0, 0, LVHT_ONITEMLABEL},
      {120, 37, 1, 1, LVHT_ONITEMLABEL},
      {50, 20 + 16 * 4 + 3, 4, 0, LVHT_ONITEMLABEL},
      {50, 20 + 16 * 5 + 3, -1, 0, LVHT_NOWHERE},
      {170, 25, -1, 0, LVHT_NOWHERE},
      {50, 10, -1, 0, LVHT_NOWHERE},
  };
  for (const auto& pt : points) {
    LVHITTESTINFO info{};
    info.pt = POINT{pt.x, pt.y};
    // The return value and info.iItem both hold the item, or -1 when no item is hit.
    EXPECT_EQ(SendMessageA(list_, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&info)), pt.item)
        << pt.x << "," << pt.y;
    EXPECT_EQ(info.iItem, pt.item);
    EXPECT_EQ(info.iSubItem, pt.subitem) << pt.x << "," << pt.y;
    EXPECT_EQ(info.flags, pt.flags) << pt.x << "," << pt.y;
  }
  RECT r{};
  // LVIR_BOUNDS in left selects the whole row: item 2 starts at 20 + 2 * 16 = 52 and ends at x =
  // 100 + 60.
  r.left = LVIR_BOUNDS;
  EXPECT_TRUE(SendMessageA(list_, LVM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.top, 20 + 32);
  EXPECT_EQ(r.right, 160);
}

TEST_F(ListViewTest, FindsDeletesAndHoldsVirtualItems) {
  struct Find {
    int start;
    UINT flags;
    const char* text;
    LPARAM lparam;
    LRESULT found;
  };
  // delta alpha echo charlie bravo, lParam = position
  const Find finds[] = {
      {-1, LVFI_STRING, "ECHO", 0, 2},
      {-1, LVFI_PARTIAL, "ch", 0, 3},
      {3, LVFI_PARTIAL, "ch", 0, -1},
      {3, LVFI_PARTIAL | LVFI_WRAP, "ch", 0, 3},
      {-1, LVFI_STRING, "ech", 0, -1},
      {-1, LVFI_PARAM, nullptr, 4, 4},
      {0, LVFI_PARAM | LVFI_WRAP, nullptr, 0, 0},
      {7, LVFI_STRING, "echo", 0, -1},
  };
  for (const auto& f : finds) {
    LVFINDINFOA info{};
    info.flags = f.flags;
    info.psz = f.text;
    info.lParam = f.lparam;
    EXPECT_EQ(SendMessageA(list_, LVM_FINDITEMA, static_cast<WPARAM>(f.start),
                           reinterpret_cast<LPARAM>(&info)),
              f.found)
        << f.start << " " << (f.text ? f.text : "param");
  }
  // Focuses item 3, "charlie"; deleting item 1 shifts it to index 2 and the focus follows it.
  Do("select", "3");
  EXPECT_TRUE(SendMessageA(list_, LVM_DELETEITEM, 1, 0));
  EXPECT_EQ(ItemText(list_, 1), "echo");
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 2);
  EXPECT_TRUE(SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 0);
  // Deleting every item leaves nothing focused.
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), -1);

  // A virtual list: the count is set, every text is asked.
  HWND owner_data = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | LVS_REPORT | LVS_OWNERDATA, 0,
                                    0, 100, 100, parent_, nullptr, nullptr, nullptr);
  EXPECT_TRUE(SendMessageA(owner_data, LVM_SETITEMCOUNT, 3, 0));
  EXPECT_EQ(SendMessageA(owner_data, LVM_GETITEMCOUNT, 0, 0), 3);
  LVITEMA param{};
  param.mask = LVIF_PARAM;
  param.iItem = 2;
  param.lParam = 1;
  EXPECT_TRUE(SendMessageA(owner_data, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&param)));
  // The parent answers with names[1] because the request carries the lParam set on item 2.
  EXPECT_EQ(ItemText(owner_data, 2), "alpha");
}

TEST_F(ListViewTest, ItemsOutOfRangeFailAndWriteNothing) {
  char buf[16] = "untouched";
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  item.lParam = 77;
  RECT rect{1, 2, 3, 4};
  LVCOLUMNA column{};
  column.mask = LVCF_WIDTH;
  column.cx = 55;
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wparam;
    int item;
    LRESULT failure;
  };
  // Each message names an item or column past the five items and two columns, or a negative one,
  // and is expected to return its failure value.
  const Case cases[] = {
      {"text of item 5", LVM_GETITEMTEXTA, 5, 0, 0},
      {"text of item -1", LVM_GETITEMTEXTA, static_cast<WPARAM>(-1), 0, 0},
      {"get item 5", LVM_GETITEMA, 0, 5, FALSE},
      {"get item -2", LVM_GETITEMA, 0, -2, FALSE},
      {"set item 9", LVM_SETITEMA, 0, 9, FALSE},
      {"state of item 5", LVM_SETITEMSTATE, 5, 0, FALSE},
      {"delete item 5", LVM_DELETEITEM, 5, 0, FALSE},
      {"rect of item 5", LVM_GETITEMRECT, 5, 0, FALSE},
      {"ensure visible 7", LVM_ENSUREVISIBLE, 7, 0, FALSE},
      {"redraw 6..8", LVM_REDRAWITEMS, 6, 0, FALSE},
      {"next after 5", LVM_GETNEXTITEM, 5, 0, -1},
      {"column 2", LVM_GETCOLUMNA, 2, 0, FALSE},
      {"width of column 3", LVM_SETCOLUMNWIDTH, 3, 0, FALSE},
  };
  for (const auto& c : cases) {
    item.iItem = c.item;
    LPARAM lparam = reinterpret_cast<LPARAM>(&item);
    // Messages that take another structure, or a plain number, get it here so that it too can be
    // checked for writes.
    if (c.msg == LVM_GETITEMRECT) lparam = reinterpret_cast<LPARAM>(&rect);
    if (c.msg == LVM_GETCOLUMNA) lparam = reinterpret_cast<LPARAM>(&column);
    // A redraw range 6 to 8 lies entirely past the last item, 4.
    if (c.msg == LVM_REDRAWITEMS) lparam = 8;
    if (c.msg == LVM_SETCOLUMNWIDTH) lparam = 10;
    EXPECT_EQ(SendMessageA(list_, c.msg, c.wparam, lparam), c.failure) << c.what;
    // A failing call must write nothing: the buffer and item.lParam keep their preset values.
    EXPECT_STREQ(buf, "untouched") << c.what;
    EXPECT_EQ(item.lParam, 77) << c.what;
  }
  EXPECT_EQ(rect.left, 1);
  EXPECT_EQ(rect.bottom, 4);
  EXPECT_EQ(column.cx, 55);
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 5);
  // Act also reports failure for an item past the end, a non-numeric argument and a missing
  // column.
  EXPECT_FALSE(nvplat::input::Act(list_, "select", "5"));
  EXPECT_FALSE(nvplat::input::Act(list_, "select", "x"));
  EXPECT_FALSE(nvplat::input::Act(list_, "column-click", "2"));

  // Handles that are not windows, or image lists that are not lists.
  HWND bogus = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7777));
  // A handle that is no window returns 0 and sets ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(SendMessageA(bogus, LVM_GETITEMTEXTA, 0, reinterpret_cast<LPARAM>(&item)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(nvplat::input::Act(bogus, "select", "0"));
  auto not_a_list = reinterpret_cast<HIMAGELIST>(static_cast<uintptr_t>(0x1234));
  // A handle that is no image list makes each call fail with its own failure value.
  EXPECT_EQ(ImageList_ReplaceIcon(not_a_list, -1, reinterpret_cast<HICON>(8)), -1);
  EXPECT_EQ(ImageList_GetImageCount(not_a_list), 0);
  EXPECT_FALSE(ImageList_Destroy(not_a_list));
}

TEST_F(ListViewTest, ImageListsKeepHandlesInOrder) {
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 2);
  auto icon = [](uintptr_t v) { return reinterpret_cast<HICON>(v); };
  // Index -1 appends and returns the new index; an existing index is replaced in place; index 3
  // past a count of three, or a null icon, returns -1 and leaves the count as it was.
  EXPECT_EQ(ImageList_ReplaceIcon(images, -1, icon(0x10)), 0);
  EXPECT_EQ(ImageList_ReplaceIcon(images, -1, icon(0x20)), 1);
  EXPECT_EQ(ImageList_Add(images, reinterpret_cast<HBITMAP>(0x30), nullptr), 2);
  EXPECT_EQ(ImageList_ReplaceIcon(images, 1, icon(0x40)), 1);
  EXPECT_EQ(ImageList_ReplaceIcon(images, 3, icon(0x50)), -1);
  EXPECT_EQ(ImageList_ReplaceIcon(images, -1, nullptr), -1);
  EXPECT_EQ(ImageList_GetImageCount(images), 3);
  // Removing index 0 shifts the rest down, so index 2 no longer exists and the second removal
  // fails.
  EXPECT_TRUE(ImageList_Remove(images, 0));
  EXPECT_FALSE(ImageList_Remove(images, 2));
  EXPECT_EQ(ImageList_GetImageCount(images), 2);
  int cx = 0, cy = 0;
  EXPECT_TRUE(ImageList_GetIconSize(images, &cx, &cy));
  EXPECT_EQ(cx, 16);
  SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
  EXPECT_EQ(SendMessageA(list_, LVM_GETIMAGELIST, LVSIL_SMALL, 0),
            reinterpret_cast<LRESULT>(images));
  EXPECT_TRUE(ImageList_Destroy(images));
  // A second destroy fails, and a destroyed list then counts as having no images.
  EXPECT_FALSE(ImageList_Destroy(images));
  EXPECT_EQ(ImageList_GetImageCount(images), 0);
  // Zero width is refused with a null list.
  EXPECT_EQ(ImageList_Create(0, 16, 0, 1, 1), nullptr);
}

// Each row names its picture's own handle (from the list the view draws
// with), so a front end can ask the program for it; a row whose image index
// is outside the list names none.
TEST_F(ListViewTest, EachRowNamesThePictureOfItsImage) {
  // The small list holds an icon at 0 and a bitmap at 1; the large list holds a single icon.
  HIMAGELIST small = ImageList_Create(16, 16, ILC_COLOR32, 2, 2);
  HIMAGELIST large = ImageList_Create(32, 32, ILC_COLOR32, 2, 2);
  ASSERT_EQ(ImageList_ReplaceIcon(small, -1, reinterpret_cast<HICON>(0xb10010)), 0);
  ASSERT_EQ(ImageList_Add(small, reinterpret_cast<HBITMAP>(0xb10020), nullptr), 1);
  ASSERT_EQ(ImageList_ReplaceIcon(large, -1, reinterpret_cast<HICON>(0xb10030)), 0);
  SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(small));
  SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(large));
  // Row 2 gets image 5, past the small list's two images, so its dump line names no icon.
  for (auto [row, image] : {std::pair{0, 0}, {1, 1}, {2, 5}}) {
    LVITEMA item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    item.iImage = image;
    ASSERT_TRUE(SendMessageA(list_, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  }
  std::string dump = nvplat::DumpWindowTree(list_);
  EXPECT_NE(dump.find("row 0: \"delta\" | \"5 B\" image=0 icon=0xb10010"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\" image=1 icon=0xb10020"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\" image=5\n"), std::string::npos) << dump;
  // The icon view draws with the large list.
  SetWindowLongA(list_, GWL_STYLE, (GetWindowLongA(list_, GWL_STYLE) & ~LVS_TYPEMASK) | LVS_ICON);
  dump = nvplat::DumpWindowTree(list_);
  EXPECT_NE(dump.find("image=0 icon=0xb10030"), std::string::npos) << dump;
  ImageList_Destroy(small);
  ImageList_Destroy(large);
}

TEST_F(ListViewTest, ARedrawAskedWhileAnsweringAnImageRequestEnds) {
  // Items whose image the parent supplies; the parent marks each one it is
  // asked about and redraws it, as the file dialog's hook does.
  p_.mark_on_image_request = true;
  for (int i = 0; i < 5; ++i) {
    LVITEMA item{};
    item.mask = LVIF_IMAGE;
    item.iItem = i;
    // I_IMAGECALLBACK makes the list ask ParentProc for the image whenever it draws the item.
    item.iImage = I_IMAGECALLBACK;
    ASSERT_TRUE(SendMessageA(list_, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // Painting asks for each image; each answer marks its item and asks for a redraw of it from
  // inside the request.
  nvplat::PumpMessages();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(SendMessageA(list_, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_STATEIMAGEMASK),
              0x2000)
        << i;
  }
  int asked = p_.image_requests;
  // At least one request per item; repaints can add more.
  EXPECT_GE(asked, 5);
  nvplat::PumpMessages();
  // A second pump asks nothing more, so the redraws requested from inside the answers did not
  // queue another paint.
  EXPECT_EQ(p_.image_requests, asked);  // nothing left to paint
  // An explicit redraw of item 1 alone costs exactly one more request.
  EXPECT_TRUE(SendMessageA(list_, LVM_REDRAWITEMS, 1, 1));
  nvplat::PumpMessages();
  EXPECT_EQ(p_.image_requests, asked + 1);
}

// --- Another process ---------------------------------------------------------

// args: none. Shows a list view of three items in a window and prints
// "ready <list>"; prints each notification as it comes.
NVTEST_CHILD_MAIN(list_view_window) {
  // Static, because ParentProc reaches it through g_parent for as long as the message loop runs.
  static Parent p;
  p.names = {"one", "two", "three"};
  g_parent = &p;
  HWND parent = nullptr;
  HWND list = MakeList(&parent, p);
  // Exit code 2 reports that the list could not be made.
  if (list == nullptr) return 2;
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  // The handle is printed in hex, the form the test reads back after "ready ".
  printf("ready %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(list)));
  fflush(stdout);
  size_t said = 0;
  MSG msg;
  // After each dispatched message, every log entry not yet printed goes out in order; said counts
  // those already printed, so each one appears once.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    for (; said < p.log.size(); ++said) printf("%s\n", p.log[said].c_str());
    // Flushed after each message, so the other process can read the lines as they come.
    fflush(stdout);
  }
  return 0;
}

// Waits until the dump of a window of another process shows `text`.
bool DumpShows(HWND hwnd, const std::string& text) {
  // The other process handles input in its own time, so the dump is polled every 5 ms for up to 10
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (nvplat::DumpWindowTree(hwnd).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ListViewTest, AnotherProcessDrivesTheListView) {
  nvtest::Child child("list_view_window");
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  // rfind with position 0 succeeds only when the line starts with "ready ".
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  auto list =
      reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(line.substr(6), nullptr, 16)));
  EXPECT_TRUE(IsWindow(list));
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 3);

  ASSERT_TRUE(nvplat::input::Act(list, "select", "1"));
  ASSERT_TRUE(child.WaitForLine("click 1"));
  // The child's lines start with its ready line, then the notifications in the order it printed
  // them.
  EXPECT_EQ(child.lines(), (std::vector<std::string>{line, "changed 1 0->3", "click 1"}));
  EXPECT_TRUE(DumpShows(list, "row 1: \"two\" | \"3 B\" selected focused"));
  EXPECT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);

  ASSERT_TRUE(nvplat::input::Act(list, "hover", "2"));
  ASSERT_TRUE(child.WaitForLine("tip 2"));
  EXPECT_TRUE(DumpShows(list, "tip=\"note of three\" on 2"));
  HWND tip = FindWindowA(TOOLTIPS_CLASSA, nullptr);
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(DumpShows(tip, "shown \"note of three\""));

  // The child's list has three items, so item 3 is out of range.
  EXPECT_FALSE(nvplat::input::Act(list, "select", "3"));
  // From item 1, VK_UP moves focus and selection to item 0, which the child reports as "changed 0
  // 0->3".
  ASSERT_TRUE(nvplat::input::PressKey(list, VK_UP));
  ASSERT_TRUE(child.WaitForLine("changed 0 0->3"));

  // Messages that carry addresses would make the list view use addresses
  // of this process: refused, and the other process goes on.
  char buf[32] = "untouched";
  LVITEMA item{};
  item.pszText = buf;
  item.cchTextMax = sizeof buf;
  for (UINT msg : {LVM_GETITEMTEXTA, LVM_SETITEMTEXTA, LVM_SORTITEMS, LVM_INSERTITEMA}) {
    SetLastError(0);
    // Each send is refused with 0 and ERROR_ACCESS_DENIED, and each post fails, since the pointers
    // in these messages belong to this process.
    EXPECT_EQ(SendMessageA(list, msg, 0, reinterpret_cast<LPARAM>(&item)), 0) << msg;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << msg;
    EXPECT_FALSE(PostMessageA(list, msg, 0, reinterpret_cast<LPARAM>(&item))) << msg;
  }
  EXPECT_STREQ(buf, "untouched");
  EXPECT_TRUE(IsWindow(list));
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 3);
  // Item 0 keeps the selection from VK_UP, so the refused messages changed nothing.
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED),
            static_cast<LRESULT>(LVIS_SELECTED));
  child.Kill();
}

}  // namespace

namespace {

// The rows a page of a front end asks for: "scroll N" brings row N to the
// top (LVM_SCROLL underneath, which other processes may send too), clamped
// so that the last row stays at the bottom.
TEST_F(ListViewTest, ScrollBringsARowToTheTopAndStopsAtTheEnd) {
  // SetUp's list is replaced by one of 40 items; g_parent still points to p_, whose names the new
  // list asks for.
  DestroyWindow(parent_);
  p_.names.clear();
  for (int i = 0; i < 40; ++i) p_.names.push_back("item" + std::to_string(i));
  list_ = MakeList(&parent_, p_);
  ASSERT_NE(list_, nullptr);
  // (200 - 20) / 16 is 11 whole rows, so the highest top index is 40 - 11 = 29.
  const int shown = (200 - 20) / 16;  // the list's height, less the header, in rows
  struct Case {
    const char* argument;
    int top;
  };
  // "39" and "1000" are both clamped to top 29, so the last row stays at the bottom.
  const Case cases[] = {{"25", 25}, {"3", 3}, {"0", 0}, {"39", 40 - shown}, {"1000", 40 - shown}};
  for (const Case& c : cases) {
    Do("scroll", c.argument);
    EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), c.top) << c.argument;
    std::string dump = nvplat::DumpWindowTree(list_);
    std::string first = "row " + std::to_string(c.top) + ": \"item" + std::to_string(c.top) + "\"";
    EXPECT_NE(dump.find(first), std::string::npos) << c.argument << "\n" << dump;
    // The test expects the dump to list only the rows in view: for top 25, row 36 must be absent.
    EXPECT_EQ(dump.find("row " + std::to_string(c.top + shown) + ":"), std::string::npos) << dump;
  }
  EXPECT_FALSE(nvplat::input::Act(list_, "scroll", "x"));
  // Upwards by pixels, in whole rows; never above the first.
  EXPECT_TRUE(SendMessageA(list_, LVM_SCROLL, 0, -5 * 16));
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 40 - shown - 5);
  // A scroll far past the first row stops at top 0.
  EXPECT_TRUE(SendMessageA(list_, LVM_SCROLL, 0, -1000 * 16));
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 0);
}

}  // namespace
