// Forms built from their designs: the components in the window tree, the
// form events, popup menus, and a form that frees itself when closed.
#include "forms/form.h"

#include <gtest/gtest.h>

#include "forms/button.h"
#include "forms/check_box.h"
#include "forms/label.h"
#include "forms/list_view.h"
#include "forms/rich_edit.h"
#include "nvplat/user.h"
#include "support/machine_fixture.h"
#include "win32/user_controls.h"

namespace forms {
namespace {

class FormTest : public nvtest::MachineTest {
 protected:
  // Each test resets the popup chooser, so a chooser set by one test cannot pick for the next.
  void TearDown() override { nvplat::SetPopupMenuChooser(nullptr); }
  // Posted messages, such as WM_RBUTTONUP and the popup action's command, run only when the queue
  // is pumped here.
  static void Pump() { nvplat::PumpMessages(); }
};

// A dialog form whose panel fills it and holds a rich edit filling the panel, plus a button, a
// check box and an auto-sized label of design width 0; the popup menu has one runnable item, one
// hidden and one disabled.
FormDesign Sample() {
  FormDesign d;
  d.name = "frmSample";
  d.caption = "Sample";
  d.client_width = 300;
  d.client_height = 200;
  d.border = TBorderStyle::bsDialog;
  ControlDesign panel{"Panel1", ControlKind::kPanel};
  panel.align = TAlign::alClient;
  panel.bevel_outer = TBevel::bvLowered;
  ControlDesign text{"RichEdit1", ControlKind::kRichEdit, "a long\r\nnote"};
  text.parent = "Panel1";
  text.align = TAlign::alClient;
  text.read_only = true;
  text.vertical_scroll = true;
  ControlDesign go{"btnGo", ControlKind::kButton, "&Go", 10, 10, 75, 25};
  ControlDesign box{"ckbBox", ControlKind::kCheckBox, "Tick", 10, 40, 100, 17};
  ControlDesign status{"lblStatus", ControlKind::kLabel, "", 10, 70, 0, 13};
  status.auto_size = true;
  // The panel comes before the rich edit that names it as parent, because Add looks the parent up
  // among the controls already made.
  d.controls = {panel, text, go, box, status};
  MenuItemDesign hidden{"mnuHidden", "Hidden"};
  hidden.visible = false;
  MenuItemDesign off{"mnuOff", "&Off"};
  off.enabled = false;
  // Captions keep their & marks, and the popup action matches these exact strings.
  d.popup_menu = {{"mnuFirst", "&First"}, hidden, off};
  return d;
}

TEST_F(FormTest, ComponentsOfTheDesignAreWindowsOfTheTree) {
  TForm form(Sample());
  bool created = false;
  // Set before Build, which calls on_create at its end.
  form.on_create = [&] { created = true; };
  ASSERT_TRUE(form.Build(nullptr));
  EXPECT_TRUE(created);
  std::string dump = nvplat::DumpWindowTree(form.Handle());
  EXPECT_NE(dump.find("TForm \"Sample\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("TPanel"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"&Go\""), std::string::npos) << dump;
  // The rich edit fills the panel, which fills the form; it is read-only.
  auto* text = form.Get<TRichEdit>("RichEdit1");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->ReadOnly());
  EXPECT_TRUE(GetWindowLongA(text->Handle(), GWL_STYLE) & WS_VSCROLL);
  RECT area{};
  GetClientRect(GetParent(text->Handle()), &area);
  RECT own{};
  GetWindowRect(text->Handle(), &own);
  // Client alignment makes the rich edit exactly as wide as the client area of the panel that
  // holds it.
  EXPECT_EQ(own.right - own.left, area.right);
  EXPECT_EQ(text->Text(), "a long\r\nnote");
  EXPECT_EQ(form.Find("nothing"), nullptr);
}

TEST_F(FormTest, EventsReachTheirHandlers) {
  TForm form(Sample());
  ASSERT_TRUE(form.Build(nullptr));
  int shown = 0, clicked = 0;
  std::string label;
  // Set after Build but before Show, so the WM_SHOWWINDOW caused by Show reaches it once.
  form.on_show = [&] { ++shown; };
  auto* go = form.Get<TButton>("btnGo");
  auto* status = form.Get<TLabel>("lblStatus");
  go->on_click = [&] {
    ++clicked;
    status->SetCaption("pressed");
  };
  form.Show();
  Pump();
  EXPECT_EQ(shown, 1);
  // The click reaches the form as WM_COMMAND with BN_CLICKED, and the form passes it to the
  // button's Command.
  ASSERT_TRUE(nvplat::input::Click(go->Handle()));
  Pump();
  EXPECT_EQ(clicked, 1);
  EXPECT_EQ(status->Text(), "pressed");
  RECT r{};
  GetWindowRect(status->Handle(), &r);
  // The label's design width is 0, so a positive width shows it was sized to its text.
  EXPECT_GT(r.right - r.left, 0);  // sized to its text
  auto* box = form.Get<TCheckBox>("ckbBox");
  EXPECT_FALSE(box->Checked());
  ASSERT_TRUE(nvplat::input::Click(box->Handle()));
  Pump();
  // The check box ticks itself when clicked; no handler is involved.
  EXPECT_TRUE(box->Checked());
}

TEST_F(FormTest, PopupMenuShowsVisibleItemsAndRunsTheChosenOne) {
  TForm form(Sample());
  ASSERT_TRUE(form.Build(nullptr));
  int first = 0, off = 0;
  form.PopupMenu()->Find("mnuFirst")->on_click = [&] { ++first; };
  form.PopupMenu()->Find("mnuOff")->on_click = [&] { ++off; };
  std::string shown;
  // The chooser records the menu it receives and picks its first item, which runs mnuFirst.
  nvplat::SetPopupMenuChooser([&](HMENU menu, HWND) -> UINT {
    shown = nvplat::DumpMenu(menu);
    return GetMenuItemID(menu, 0);
  });
  // A right-button release on the form opens its popup menu through WM_RBUTTONUP.
  PostMessageA(form.Handle(), WM_RBUTTONUP, 0, 0);
  Pump();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(shown.find("Hidden"), std::string::npos) << shown;
  EXPECT_NE(shown.find("&Off"), std::string::npos) << shown;
  // A disabled item does not run, even when chosen.
  nvplat::SetPopupMenuChooser([](HMENU menu, HWND) -> UINT { return GetMenuItemID(menu, 1); });
  PostMessageA(form.Handle(), WM_RBUTTONUP, 0, 0);
  Pump();
  EXPECT_EQ(off, 0);
  // Picked from outside (the input API's "popup" action, by caption): the
  // visible, enabled item runs; a hidden or disabled one, or an unknown
  // caption, does not.
  int hidden = 0;
  form.PopupMenu()->Find("mnuHidden")->on_click = [&] { ++hidden; };
  // Act reports true only when a command was posted; the command runs at the next Pump, which is
  // why first reaches 2 only after it.
  EXPECT_TRUE(nvplat::input::Act(form.Handle(), "popup", "&First"));
  EXPECT_FALSE(nvplat::input::Act(form.Handle(), "popup", "Hidden"));
  EXPECT_FALSE(nvplat::input::Act(form.Handle(), "popup", "&Off"));
  // The caption must match with its & mark, so "First" finds no item.
  EXPECT_FALSE(nvplat::input::Act(form.Handle(), "popup", "First"));
  Pump();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(off, 0);
  // With auto_popup off, neither the right-click nor the action opens or runs anything, and this
  // chooser fails the test if it is ever called.
  form.PopupMenu()->auto_popup = false;
  nvplat::SetPopupMenuChooser([&](HMENU, HWND) -> UINT {
    ADD_FAILURE() << "no menu without auto popup";
    return 0;
  });
  PostMessageA(form.Handle(), WM_RBUTTONUP, 0, 0);
  // Nor is an item of a menu that does not open on its own picked.
  EXPECT_FALSE(nvplat::input::Act(form.Handle(), "popup", "&First"));
  Pump();
  EXPECT_EQ(first, 2);
}

TEST_F(FormTest, ListViewItemsSelectionAndDoubleClick) {
  FormDesign d = Sample();
  // No designed controls, so the list view is added after Build through Add, with no parent and
  // therefore on the form itself.
  d.controls.clear();
  TForm form(d);
  ASSERT_TRUE(form.Build(nullptr));
  ControlDesign design{"lvw", ControlKind::kListView, "", 0, 0, 300, 200};
  auto made = std::make_unique<TListView>(design);
  made->multi_select = true;
  int opened = 0;
  made->on_dbl_click = [&] { ++opened; };
  auto* list = static_cast<TListView*>(form.Add(std::move(made)));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->AddColumn("Name"), 0);
  EXPECT_EQ(list->AddColumn("Text"), 1);
  for (int i = 0; i < 3; ++i) {
    int row = list->AddItem("item " + std::to_string(i), i, 100 + i);
    list->SetSubItem(row, 1, std::string(2000, 'x'));
  }
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Caption(2), "item 2");
  // Data(1) returns 101, the last argument given to AddItem for row 1.
  EXPECT_EQ(list->Data(1), 101);
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "select", "0"));
  // Row 2 joins the selection while row 0 stays selected, so two rows are selected.
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "select", "2 ctrl"));
  Pump();
  EXPECT_EQ(list->SelectedCount(), 2);
  // Selection gives the first selected row, and NextSelected the next selected row after the given
  // one.
  EXPECT_EQ(list->Selection(), 0);
  EXPECT_EQ(list->NextSelected(0), 2);
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "double-click", "1"));
  Pump();
  EXPECT_EQ(opened, 1);
  list->DeleteItem(0);
  // Deleting row 0 moves the later rows up by one.
  EXPECT_EQ(list->Caption(0), "item 1");
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

// The rectangle of a window relative to its parent's client area.
RECT Placed(HWND hwnd) {
  RECT own{}, parent{};
  // Measured against the parent's window rectangle, which matches its client area for the
  // borderless form and the panel used below.
  GetWindowRect(hwnd, &own);
  GetWindowRect(GetParent(hwnd), &parent);
  return RECT{own.left - parent.left, own.top - parent.top, own.right - parent.left, own.bottom - parent.top};
}

TEST_F(FormTest, AnchoredAndAlignedComponentsFollowTheFormsSize) {
  FormDesign d;
  d.name = "frmLayout";
  d.client_width = 300;
  d.client_height = 200;
  // A bsNone form has no caption or border, so resizing its window to 400 by 250 makes its client
  // area 400 by 250.
  d.border = TBorderStyle::bsNone;
  ControlDesign list{"lvwAll", ControlKind::kListView, "", 0, 0, 300, 200};
  // Anchor flags are in the order left, top, right, bottom, as the cases below bear out.
  list.anchors = {true, true, true, true};
  ControlDesign corner{"btnCorner", ControlKind::kButton, "&OK", 210, 160, 80, 30};
  corner.anchors = {false, false, true, true};
  ControlDesign wide{"txtWide", ControlKind::kEdit, "", 10, 10, 200, 20};
  wide.anchors = {true, true, true, false};
  ControlDesign fixed{"lblFixed", ControlKind::kLabel, "x", 10, 40, 50, 13};
  ControlDesign panel{"Panel1", ControlKind::kPanel};
  panel.align = TAlign::alClient;
  ControlDesign inner{"btnInner", ControlKind::kButton, "&In", 5, 5, 40, 20};
  inner.parent = "Panel1";
  inner.anchors = {false, true, true, false};
  // The panel is laid out to fill the 300 by 200 form when it is added, before btnInner, so
  // btnInner's right gap is 300 - (5 + 40) = 255; at width 400 its left becomes 400 - 255 - 40 =
  // 105.
  d.controls = {list, corner, wide, fixed, panel, inner};
  TForm form(d);
  ASSERT_TRUE(form.Build(nullptr));
  // A table of (component, its rectangle) after the form grew by 100x50.
  ASSERT_TRUE(MoveWindow(form.Handle(), 0, 0, 400, 250, TRUE));
  struct Case {
    const char* name;
    RECT expected;
  } cases[] = {
      {"lvwAll", {0, 0, 400, 250}},       // all four sides: stretches both ways
      {"btnCorner", {310, 210, 390, 240}},  // right and bottom only: moves
      {"txtWide", {10, 10, 310, 30}},     // left and right: wider, same height
      {"lblFixed", {10, 40, 60, 53}},      // left and top: stays
      {"Panel1", {0, 0, 400, 250}},        // client aligned: fills
      {"btnInner", {105, 5, 145, 25}},     // within the panel, moves with its right edge
  };
  for (const Case& c : cases) {
    TControl* control = form.Find(c.name);
    ASSERT_NE(control, nullptr) << c.name;
    RECT r = Placed(control->Handle());
    EXPECT_EQ(r.left, c.expected.left) << c.name;
    EXPECT_EQ(r.top, c.expected.top) << c.name;
    EXPECT_EQ(r.right, c.expected.right) << c.name;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.name;
  }
  // Smaller than the design: a stretched component never gets a negative size.
  ASSERT_TRUE(MoveWindow(form.Handle(), 0, 0, 5, 5, TRUE));
  RECT r = Placed(form.Find("txtWide")->Handle());
  EXPECT_EQ(r.right - r.left, 0);
  r = Placed(form.Find("lvwAll")->Handle());
  EXPECT_EQ(r.right - r.left, 5);
  EXPECT_EQ(r.bottom - r.top, 5);
}

TEST_F(FormTest, AFormThatFreesItselfOnCloseIsGoneAfterwards) {
  // Alive counts TForm objects, so comparing with this value shows whether the freed form is
  // really gone.
  long before = TForm::Alive();
  // Made with new because caFree makes the form delete itself; the test never deletes it.
  auto* form = new TForm(Sample());
  bool destroyed = false;
  form->on_close = [](TCloseAction& action) { action = TCloseAction::caFree; };
  form->on_destroy = [&] { destroyed = true; };
  ASSERT_TRUE(form->Build(nullptr));
  HWND hwnd = form->Handle();
  EXPECT_EQ(TForm::Alive(), before + 1);
  // on_close answers caFree, so the window is destroyed, on_destroy runs, and WM_NCDESTROY deletes
  // the form; after pumping, the window is gone and Alive is back to its earlier value.
  ASSERT_TRUE(nvplat::input::Close(hwnd));
  Pump();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(TForm::Alive(), before);
}

}  // namespace
}  // namespace forms
