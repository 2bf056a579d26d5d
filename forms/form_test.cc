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
  void TearDown() override { nvplat::SetPopupMenuChooser(nullptr); }
  static void Pump() { nvplat::PumpMessages(); }
};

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
  d.controls = {panel, text, go, box, status};
  MenuItemDesign hidden{"mnuHidden", "Hidden"};
  hidden.visible = false;
  MenuItemDesign off{"mnuOff", "&Off"};
  off.enabled = false;
  d.popup_menu = {{"mnuFirst", "&First"}, hidden, off};
  return d;
}

TEST_F(FormTest, ComponentsOfTheDesignAreWindowsOfTheTree) {
  TForm form(Sample());
  bool created = false;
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
  EXPECT_EQ(own.right - own.left, area.right);
  EXPECT_EQ(text->Text(), "a long\r\nnote");
  EXPECT_EQ(form.Find("nothing"), nullptr);
}

TEST_F(FormTest, EventsReachTheirHandlers) {
  TForm form(Sample());
  ASSERT_TRUE(form.Build(nullptr));
  int shown = 0, clicked = 0;
  std::string label;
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
  ASSERT_TRUE(nvplat::input::Click(go->Handle()));
  Pump();
  EXPECT_EQ(clicked, 1);
  EXPECT_EQ(status->Text(), "pressed");
  RECT r{};
  GetWindowRect(status->Handle(), &r);
  EXPECT_GT(r.right - r.left, 0);  // sized to its text
  auto* box = form.Get<TCheckBox>("ckbBox");
  EXPECT_FALSE(box->Checked());
  ASSERT_TRUE(nvplat::input::Click(box->Handle()));
  Pump();
  EXPECT_TRUE(box->Checked());
}

TEST_F(FormTest, PopupMenuShowsVisibleItemsAndRunsTheChosenOne) {
  TForm form(Sample());
  ASSERT_TRUE(form.Build(nullptr));
  int first = 0, off = 0;
  form.PopupMenu()->Find("mnuFirst")->on_click = [&] { ++first; };
  form.PopupMenu()->Find("mnuOff")->on_click = [&] { ++off; };
  std::string shown;
  nvplat::SetPopupMenuChooser([&](HMENU menu, HWND) -> UINT {
    shown = nvplat::DumpMenu(menu);
    return GetMenuItemID(menu, 0);
  });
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
  form.PopupMenu()->auto_popup = false;
  nvplat::SetPopupMenuChooser([&](HMENU, HWND) -> UINT {
    ADD_FAILURE() << "no menu without auto popup";
    return 0;
  });
  PostMessageA(form.Handle(), WM_RBUTTONUP, 0, 0);
  Pump();
}

TEST_F(FormTest, ListViewItemsSelectionAndDoubleClick) {
  FormDesign d = Sample();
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
  EXPECT_EQ(list->Data(1), 101);
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "select", "0"));
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "select", "2 ctrl"));
  Pump();
  EXPECT_EQ(list->SelectedCount(), 2);
  EXPECT_EQ(list->Selection(), 0);
  EXPECT_EQ(list->NextSelected(0), 2);
  ASSERT_TRUE(nvplat::input::Act(list->Handle(), "double-click", "1"));
  Pump();
  EXPECT_EQ(opened, 1);
  list->DeleteItem(0);
  EXPECT_EQ(list->Caption(0), "item 1");
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

TEST_F(FormTest, AFormThatFreesItselfOnCloseIsGoneAfterwards) {
  long before = TForm::Alive();
  auto* form = new TForm(Sample());
  bool destroyed = false;
  form->on_close = [](TCloseAction& action) { action = TCloseAction::caFree; };
  form->on_destroy = [&] { destroyed = true; };
  ASSERT_TRUE(form->Build(nullptr));
  HWND hwnd = form->Handle();
  EXPECT_EQ(TForm::Alive(), before + 1);
  ASSERT_TRUE(nvplat::input::Close(hwnd));
  Pump();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(TForm::Alive(), before);
}

}  // namespace
}  // namespace forms
