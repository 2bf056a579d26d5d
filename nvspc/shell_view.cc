#include "shell_view.h"

#include <string>
#include <vector>

#include "databases.h"
#include "enum_idlist.h"
#include "item_commands.h"
#include "item_ids.h"
#include "list_view_form.h"
#include "note_view_form.h"
#include "shell_folder.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/machine.h"

namespace nvspc {
namespace {

void Trace(const char* what) { OutputDebugStringA(what); }

int ImageOf(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kImageMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kImageFolder : kImageFile;
}

}  // namespace

TShellViewImpl::TShellViewImpl(int32_t kind, TShellFolderImpl* folder) : kind_(kind), folder_(folder) {
  Trace("TShellViewImpl.Create");
  folder_->AddRef();
}

// The forms hold the view, so they are gone (DestroyViewWindow) before it.
TShellViewImpl::~TShellViewImpl() {
  if (enumerator_ != nullptr) enumerator_->Release();
  if (browser_ != nullptr) browser_->Release();
  folder_->Release();
}

void* TShellViewImpl::Interface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IShellView || riid == IID_IOleWindow) {
    return static_cast<IShellView*>(this);
  }
  return nullptr;
}

HRESULT TShellViewImpl::GetWindow(HWND* window) {
  Trace("TShellViewImpl.GetWindow");
  if (window == nullptr) return E_POINTER;
  *window = list_form_ ? list_form_->Handle() : note_form_ ? note_form_->Handle() : nullptr;
  return S_OK;
}

HRESULT TShellViewImpl::ContextSensitiveHelp(BOOL) { return S_OK; }
HRESULT TShellViewImpl::EnableModeless(BOOL) { return E_NOTIMPL; }

HRESULT TShellViewImpl::UIActivate(UINT state) {
  Trace("TShellViewImpl.GetWindow");
  bool* mark = list_form_ ? &list_form_->focus_mark : note_form_ ? &note_form_->focus_mark : nullptr;
  if (mark == nullptr) return S_OK;
  if (state == SVUIA_DEACTIVATE || state == SVUIA_ACTIVATE_NOFOCUS) *mark = false;
  if (state == SVUIA_ACTIVATE_FOCUS) *mark = true;
  return S_OK;
}

HRESULT TShellViewImpl::Refresh() {
  Trace("TShellViewImpl.Refresh");
  if (kind_ == kNoteFolder) return E_NOTIMPL;
  if (list_form_ == nullptr || list_form_->List() == nullptr) return S_OK;
  if (enumerator_ == nullptr) enumerator_ = new TEnumIDListImpl(kind_, folder_->Root());
  list_form_->SetEnumerator(enumerator_);
  if (kind_ == kRootFolder) {
    RefreshRoot();
  } else {
    RefreshDrive();
  }
  return S_OK;
}

void TShellViewImpl::RefreshRoot() {
  forms::TListView* list = list_form_->List();
  enumerator_->Reset();
  list->Clear();
  PITEMID_CHILD item = nullptr;
  while (enumerator_->Next(1, &item, nullptr) == S_OK) {
    std::optional<Item> read = ReadItem(item);
    bool removable = read && read->type == kDriveItemType && read->drive_class == kRemovableDriveClass;
    list->AddItem(read ? read->text : "", removable ? kImageRemovable : kImageLocal);
    ILFree(item);
  }
}

void TShellViewImpl::RefreshDrive() {
  forms::TListView* list = list_form_->List();
  NVDBHANDLE db = enumerator_->Database();
  list->Clear();
  enumerator_->Reset();
  const std::string& root = folder_->Root();
  bool removable = !root.empty() && GetDriveTypeA(root.c_str()) == DRIVE_REMOVABLE;
  PITEMID_CHILD item = nullptr;
  while (enumerator_->Next(1, &item, nullptr) == S_OK) {
    std::string caption = TShellFolderImpl::DisplayText(item);
    ILFree(item);
    int row = list->AddItem(caption, ImageOf(caption));
    std::string note;
    if (SafeNoteOf(db, removable ? KeyOf(caption, root) : caption, &note)) {
      list->SetSubItem(row, 1, note);
    }
  }
  SafeInit(db);
}

HRESULT TShellViewImpl::CreateViewWindow(IShellView*, LPCFOLDERSETTINGS settings,
                                         IShellBrowser* browser, RECT*, HWND* window) {
  Trace("TShellViewImpl.CreateViewWindow");
  if (window == nullptr || browser == nullptr) return E_INVALIDARG;
  *window = nullptr;
  if (list_form_ != nullptr || note_form_ != nullptr) return E_UNEXPECTED;
  if (settings != nullptr) settings_ = *settings;
  browser->AddRef();
  if (browser_ != nullptr) browser_->Release();
  browser_ = browser;
  browser_->GetWindow(&browser_window_);
  try {
    if (kind_ == kNoteFolder) {
      note_form_ = new TfrmQMNVNoteView(folder_, this, browser_);
      if (!note_form_->Create(browser_window_)) {
        delete note_form_;
        note_form_ = nullptr;
        return E_UNEXPECTED;
      }
      *window = note_form_->Handle();
      note_form_->Show();
    } else {
      list_form_ = new TfrmQMNVListView(folder_, this, browser_);
      if (!list_form_->Create(browser_window_, kind_)) {
        delete list_form_;
        list_form_ = nullptr;
        return E_UNEXPECTED;
      }
      *window = list_form_->Handle();
      list_form_->Show();  // runs Refresh
    }
  } catch (...) {
    return E_UNEXPECTED;
  }
  return *window != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT TShellViewImpl::DestroyViewWindow() {
  Trace("TShellViewImpl.DestroyViewWindow");
  UIActivate(SVUIA_DEACTIVATE);
  // The forms hold this view; free them after this call has done its part.
  TfrmQMNVListView* list = list_form_;
  TfrmQMNVNoteView* note = note_form_;
  list_form_ = nullptr;
  note_form_ = nullptr;
  AddRef();
  delete list;
  delete note;
  Release();
  return S_OK;
}

HRESULT TShellViewImpl::GetCurrentInfo(LPFOLDERSETTINGS settings) {
  if (settings == nullptr) return E_POINTER;
  *settings = settings_;
  return S_OK;
}

HRESULT TShellViewImpl::TranslateAccelerator(MSG* message) {
  if (message == nullptr || message->message != WM_KEYUP || message->wParam != VK_DELETE) {
    return E_NOTIMPL;
  }
  if (kind_ == kDriveFolder) return DeleteListed() ? S_OK : E_NOTIMPL;
  if (kind_ == kNoteFolder) return DeleteShown() ? S_OK : E_NOTIMPL;
  return E_NOTIMPL;
}

bool TShellViewImpl::DeleteListed() {
  if (list_form_ == nullptr || !list_form_->focus_mark || enumerator_ == nullptr) return false;
  forms::TListView* list = list_form_->List();
  std::vector<int> rows;
  for (int row = list->Selection(); row >= 0; row = list->NextSelected(row)) rows.push_back(row);
  if (rows.empty()) return false;
  if (!ConfirmDelete(list_form_->Handle(), list->Caption(rows[0]), rows.size())) return true;
  const std::string& root = folder_->Root();
  for (int row : rows) SafeDelete(enumerator_->Database(), KeyOf(list->Caption(row), root));
  // Last row first, so the earlier indexes stay valid.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) list->DeleteItem(*row);
  return true;
}

bool TShellViewImpl::DeleteShown() {
  if (note_form_ == nullptr || note_form_->focus_mark) return false;
  const std::string& name = folder_->Name();
  if (!ConfirmDelete(note_form_->Handle(), name, 1)) return true;
  NVDBHANDLE db = AcquireDatabase(folder_->Root());
  SafeDelete(db, KeyOf(name, folder_->Root()));
  ReleaseDatabase(db);
  return true;
}

HRESULT TShellViewImpl::AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) { return E_NOTIMPL; }
HRESULT TShellViewImpl::SaveViewState() { return S_OK; }
HRESULT TShellViewImpl::SelectItem(PCUITEMID_CHILD, UINT) { return E_NOTIMPL; }
HRESULT TShellViewImpl::GetItemObject(UINT, REFIID, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOTIMPL;
}

}  // namespace nvspc
