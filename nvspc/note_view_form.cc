/*
 * Shows one note read-only in a rich edit that fills a lowered panel; the popup's Edit Note entry
 * is disabled and hidden. Go To and Launch use the folder's Name as the item path. Each show
 * reloads the text from the database for the folder's Root, and each activation reports the view
 * active to the browser.
 */
#include "note_view_form.h"

#include "databases.h"
#include "item_commands.h"
#include "item_ids.h"
#include "shell_folder.h"

namespace nvspc {
namespace {

forms::FormDesign NoteDesign() {
  forms::FormDesign d;
  d.name = "frmQMNVNoteView";
  d.client_width = 429;
  d.client_height = 258;
  d.border = forms::TBorderStyle::bsNone;
  d.font = {"MS Sans Serif", -10};
  forms::ControlDesign panel{"Panel1", forms::ControlKind::kPanel};
  panel.align = forms::TAlign::alClient;
  panel.bevel_outer = forms::TBevel::bvLowered;
  forms::ControlDesign text{"RichEdit1", forms::ControlKind::kRichEdit};
  text.parent = "Panel1";
  text.align = forms::TAlign::alClient;
  text.read_only = true;
  text.vertical_scroll = true;
  text.want_returns = false;
  text.uses_popup_menu = true;
  d.controls = {panel, text};
  forms::MenuItemDesign edit{"mnuContextEditNote", "Edit Note"};
  edit.enabled = false;
  edit.visible = false;
  d.popup_menu = {{"mnuContextGoTo", "&Go To"}, {"mnuContextLaunch", "&Launch"}, edit};
  return d;
}

}  // namespace

TfrmQMNVNoteView::TfrmQMNVNoteView(TShellFolderImpl* folder, IShellView* view,
                                   IShellBrowser* browser)
    : TForm(NoteDesign()), browser_(browser), view_(view), folder_(folder) {
  browser_->AddRef();
  view_->AddRef();
}

TfrmQMNVNoteView::~TfrmQMNVNoteView() {
  browser_->Release();
  view_->Release();
}

bool TfrmQMNVNoteView::Create(HWND parent) {
  // The form's handlers are set before Build, while Text and the popup menu exist only after it.
  on_show = [this] { FormShow(); };
  on_activate = [this] { FormActivate(); };
  on_click = [this] { focus_mark = true; };
  if (!Build(parent)) return false;
  Text()->on_enter = [this] { focus_mark = true; };
  PopupMenu()->Find("mnuContextGoTo")->on_click = [this] {
    IShellBrowser* browser = browser_;
    browser->AddRef();
    GoTo(Handle(), browser, folder_->Name());
    browser->Release();
  };
  PopupMenu()->Find("mnuContextLaunch")->on_click = [this] { Launch(Handle(), folder_->Name()); };
  return true;
}

void TfrmQMNVNoteView::FormShow() {
  // Cleared on each show; a click or the edit gaining focus sets it again.
  focus_mark = false;
  NVDBHANDLE db = AcquireDatabase(folder_->Root());
  if (db == nullptr) return;
  SafeInit(db);
  std::string note;
  // For Root "E:\" and Name "E:\b.txt" the key is "\b.txt"; with an empty Root it is the Name
  // itself. A failed lookup leaves the text unchanged, and the database is released either way.
  if (SafeNoteOf(db, KeyOf(folder_->Name(), folder_->Root()), &note)) Text()->SetText(note);
  ReleaseDatabase(db);
}

void TfrmQMNVNoteView::FormActivate() {
  browser_->OnViewWindowActive(view_);
  Text()->SetFocus();
}

}  // namespace nvspc
