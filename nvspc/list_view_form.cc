/*
 * Builds the notes view's list form and runs its commands. The design holds a hidden placeholder
 * list and a four-entry popup menu; Create adds the real list, whose columns, multi-selection and
 * menu depend on the folder kind. The form keeps a reference on the browser and the view from
 * construction to destruction. Open matches the selected row's caption against the enumerator's
 * display texts and browses into that item, Go To and Launch take the caption as the item's path,
 * and Find Note opens a separate search form.
 */
#include "list_view_form.h"

#include "enum_idlist.h"
#include "find_form.h"
#include "item_commands.h"
#include "library.h"
#include "shell_folder.h"
#include "win32/resources.h"

namespace nvspc {
namespace {

// Icon resources of the list's images, in image order.
constexpr WORD kImageResources[] = {201, 202, 203, 204, 205};

forms::FormDesign ListDesign() {
  forms::FormDesign d;
  d.name = "frmQMNVListView";
  d.caption = "NoteList";
  d.client_width = 364;
  d.client_height = 247;
  d.border = forms::TBorderStyle::bsNone;
  d.font = {"MS Sans Serif", -11};
  // A disabled, invisible placeholder; the list the user sees is added in Create.
  forms::ControlDesign unused{"LvwNivoras", forms::ControlKind::kListView};
  unused.enabled = false;
  unused.visible = false;
  d.controls.push_back(unused);
  d.popup_menu = {{"mnuContextGoTo", "&Go To"},
                  {"mnuContextLaunch", "&Launch"},
                  {"mnuContextView", "&View Note"},
                  {"mnuContextFindNote", "&Find Note"}};
  return d;
}

}  // namespace

TfrmQMNVListView::TfrmQMNVListView(TShellFolderImpl* folder, IShellView* view,
                                   IShellBrowser* browser)
    : TForm(ListDesign()), browser_(browser), view_(view), folder_(folder) {
  browser_->AddRef();
  view_->AddRef();
  for (WORD id : kImageResources) images_.AddIcon(LibraryModule(), MAKEINTRESOURCEA(id));
}

TfrmQMNVListView::~TfrmQMNVListView() {
  browser_->Release();
  view_->Release();
}

bool TfrmQMNVListView::Create(HWND parent, int32_t kind) {
  // Build must make the form's window before any control is added to it.
  if (!Build(parent)) return false;
  forms::ControlDesign design{kind == kRootFolder ? "lvwRoot" : "lvwNotes",
                              forms::ControlKind::kListView};
  design.width = Design().client_width;
  design.height = Design().client_height;
  design.uses_popup_menu = true;
  // The list follows the form when the browser gives the view another size.
  design.anchors = {true, true, true, true};
  auto list = std::make_unique<forms::TListView>(design);
  // Root lists allow one selected row; every other kind allows several.
  list->multi_select = kind != kRootFolder;
  list->on_dbl_click = [this] { Open(); };
  list_ = static_cast<forms::TListView*>(Add(std::move(list)));
  if (list_ == nullptr) return false;
  if (kind == kRootFolder) {
    list_->AddColumn("Drives");
  } else {
    list_->AddColumn("File Name & Location");
    list_->AddColumn("Nivora Brief");
  }
  list_->SetImages(images_);
  // Only a notes list has a context menu.
  PopupMenu()->auto_popup = kind == kDriveFolder;
  PopupMenu()->Find("mnuContextGoTo")->on_click = [this] { GoToSelected(); };
  PopupMenu()->Find("mnuContextLaunch")->on_click = [this] { LaunchSelected(); };
  PopupMenu()->Find("mnuContextView")->on_click = [this] { Open(); };
  PopupMenu()->Find("mnuContextFindNote")->on_click = [this] { FindNote(); };
  // Each time the form is shown, the shell view is refreshed.
  on_show = [this] { view_->Refresh(); };
  return true;
}

std::string TfrmQMNVListView::SelectedCaption() const {
  // Empty when nothing is selected or before Create has made the list.
  int item = list_ ? list_->Selection() : -1;
  return item < 0 ? "" : list_->Caption(item);
}

void TfrmQMNVListView::Open() {
  int selected = list_ ? list_->Selection() : -1;
  if (selected < 0 || enumerator_ == nullptr) return;
  const std::string caption = list_->Caption(selected);
  IShellBrowser* browser = browser_;
  // The enumeration restarts at its first item, so every item is compared. Each item Next returns
  // is freed, matched or not.
  enumerator_->Reset();
  PITEMID_CHILD item = nullptr;
  while (enumerator_->Next(1, &item, nullptr) == S_OK) {
    bool match = TShellFolderImpl::DisplayText(item) == caption;
    if (match) {
      // The browser may replace this view (and free this form) at once.
      browser->AddRef();
      browser->BrowseObject(item, SBSP_RELATIVE);
      browser->Release();
      ILFree(item);
      return;
    }
    ILFree(item);
  }
}

void TfrmQMNVListView::GoToSelected() {
  std::string path = SelectedCaption();
  if (path.empty()) return;
  // The browser is copied to a local and kept with its own reference for the call, as in Open.
  IShellBrowser* browser = browser_;
  browser->AddRef();
  GoTo(Handle(), browser, path);
  browser->Release();
}

void TfrmQMNVListView::LaunchSelected() {
  std::string path = SelectedCaption();
  if (!path.empty()) Launch(Handle(), path);
}

void TfrmQMNVListView::FindNote() {
  // After Show the search form is not deleted here and outlives this view; DllCanUnloadNow counts
  // living forms. It is deleted only when its Create fails.
  auto* find = new TfrmFind;
  if (!find->Create()) {
    delete find;
    return;
  }
  find->SetBrowser(browser_);
  find->SetFolder(folder_);
  find->Initialize();
  find->Show();
}

}  // namespace nvspc
