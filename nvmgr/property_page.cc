// The "Nivoras" property page: shows the selected item's path and note,
// stores an edited note on OK or Apply and tells a running notes explorer
// which item's note changed.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "notesdb/nvdb_exception.h"
#include "shell_ext.h"
#include "win32/atoms.h"
#include "win32/msgbox.h"
#include "win32/profile.h"
#include "win32/shlobj.h"
#include "win32/user_controls.h"

namespace nvmgr {
namespace {

CShellExt* ExtensionOf(HWND page) {
  auto* description = reinterpret_cast<PROPSHEETPAGEA*>(GetWindowLongPtrA(page, DWLP_USER));
  return description != nullptr ? reinterpret_cast<CShellExt*>(description->lParam) : nullptr;
}

// The page holds the object from its creation to its destruction, whether
// or not its dialog was ever shown (a page the user never opens gets no
// WM_DESTROY, and a reference given back only there would keep the object
// and the library alive for good).
UINT CALLBACK PageCallback(HWND, UINT message, PROPSHEETPAGEA* page) {
  auto* ext = reinterpret_cast<CShellExt*>(page->lParam);
  if (message == PSPCB_ADDREF) ext->AddRef();
  if (message == PSPCB_RELEASE) ext->Release();
  return 1;
}

void LoadNote(HWND page, CShellExt* ext) {
  // A note longer than what a person may type is shown whole: the program's
  // text is not cut to the typing limit.
  if (SelectDatabase(ext->item_path()[0]) == 0) return;
  QORNVDB* db = CurrentDatabase();
  try {
    // A case twin's note (its name differs only in case) is not shown: the
    // field stays empty, and a store is refused.
    std::optional<nvnotes::StoredKeyOwner> owner = FindNote(ext->item_path());
    if (owner && ShownFor(*owner)) {
      db->SetNote();
      SetDlgItemTextA(page, kNoteControl, db->GetNote());
    }
  } catch (const QORNVDBException&) {
    CloseDriveDatabase();  // shown by the page's procedure; the medium stays free
    throw;
  }
  CloseDriveDatabase();
}

// Tells the notes explorer, if one runs, that the item's note changed.
void NotifyExplorer(const char* path) {
  HWND window = ExplorerWindow();
  if (window == nullptr || !IsWindow(window)) return;
  ATOM atom = GlobalAddAtomA(path);
  if (atom == 0) return;  // a name the atom table does not take
  SendMessageA(window, kNoteChangedMessage, 0, atom);
  GlobalDeleteAtom(atom);
}

// Stores `text` as the note of `path` in the current database: 1 stored,
// -1 not stored. A key whose note belongs to another item whose name differs
// only in case is left alone: 0, and *twin names that item. A note left under
// an old spelling of the item's name (renamed by case only) gets the name's
// present spelling first. Throws what FindNote and EditKey throw.
int32_t StoreIn(const char* path, const char* text, std::string* twin) {
  std::string stored;
  std::optional<nvnotes::StoredKeyOwner> owner = FindNote(path, &stored);
  if (owner == nvnotes::StoredKeyOwner::kOtherItem || owner == nvnotes::StoredKeyOwner::kStoredOnly) {
    *twin = stored;
    return 0;
  }
  if (owner == nvnotes::StoredKeyOwner::kRenamedItem) CurrentDatabase()->EditKey(KeyOf(path));
  return CurrentDatabase()->EditNote(KeyOf(path), text) == 1 ? 1 : -1;
}

// Stores the field's text as the item's note. False when it was not stored
// (the reason already shown); the sheet then stays open with the text.
bool StoreNote(HWND page, CShellExt* ext) {
  HWND edit = GetDlgItem(page, kNoteControl);
  if (SendMessageA(edit, EM_GETMODIFY, 0, 0) == 0) return true;
  LRESULT length = SendMessageA(edit, WM_GETTEXTLENGTH, 0, 0);
  std::unique_ptr<char, decltype(&free)> text(
      static_cast<char*>(calloc(static_cast<size_t>(length) + 2, 1)), &free);
  if (text == nullptr) return true;
  SendMessageA(edit, WM_GETTEXT, static_cast<WPARAM>(length) + 1, reinterpret_cast<LPARAM>(text.get()));
  if (SelectDatabase(ext->item_path()[0]) == 0) return false;  // the reason was shown
  std::string twin;
  int32_t result;
  try {
    result = StoreIn(ext->item_path(), text.get(), &twin);
  } catch (const QORNVDBException& e) {
    // Shown here rather than by the page's procedure, so that the sheet
    // stays open with the text.
    CloseDriveDatabase();
    nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
    return false;
  }
  CloseDriveDatabase();
  if (result == 0) {
    std::string message = std::string("The note of ") + ext->item_path() + " was not stored: " + twin +
                          " has a note, and names that differ only in case cannot both have one."
                          " It is still on the page.";
    MessageBoxA(nullptr, message.c_str(), nvnotes::kMessageCaption, MB_OK);
  } else if (result < 0) {
    std::string message = std::string("The note of ") + ext->item_path() +
                          " could not be stored. It is still on the page.";
    MessageBoxA(nullptr, message.c_str(), nvnotes::kMessageCaption, MB_OK);
  } else {
    NotifyExplorer(ext->item_path());
  }
  return result == 1;
}

INT_PTR CALLBACK PageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  try {
    switch (message) {
      case WM_INITDIALOG: {
        SetWindowLongPtrA(page, DWLP_USER, lparam);
        CShellExt* ext = ExtensionOf(page);
        DWORD window = 0;
        if (GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &window,
                                     sizeof window, nullptr)) {
          ExplorerWindow() = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
        }
        SetDlgItemTextA(page, kPathControl, ext->item_path());
        LoadNote(page, ext);
        return TRUE;
      }
      case WM_COMMAND:
        if (HIWORD(wparam) == EN_CHANGE && LOWORD(wparam) == kNoteControl) {
          CShellExt* ext = ExtensionOf(page);
          HWND sheet = ext != nullptr && ext->sheet_window() != nullptr ? ext->sheet_window()
                                                                        : GetParent(page);
          SendMessageA(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
        }
        return TRUE;
      case WM_NOTIFY: {
        auto* notify = reinterpret_cast<NMHDR*>(lparam);
        CShellExt* ext = ExtensionOf(page);
        if (ext == nullptr) return TRUE;
        if (notify->code == PSN_SETACTIVE) ext->set_sheet_window(notify->hwndFrom);
        if (notify->code == PSN_APPLY && !StoreNote(page, ext)) {
          SetWindowLongPtrA(page, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
        }
        return TRUE;
      }
      case WM_DESTROY: return TRUE;
      default: return FALSE;
    }
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
    return TRUE;
  }
}

}  // namespace

bool CShellExt::ReadSelectedItem() {
  if (data_ == nullptr) return false;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(data_->GetData(&format, &medium))) return false;
  bool one = false;
  auto drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
  if (drop != nullptr && DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
    // A path cut to the field would name another item, whose note the page
    // would then show and overwrite: such an item gets no page.
    UINT length = DragQueryFileA(drop, 0, nullptr, 0);
    if (length > 0 && length < kItemPathSize) {
      one = DragQueryFileA(drop, 0, item_path_, kItemPathSize) == length;
    } else {
      Tracef("CShellExt: no page for a path of %u characters\r\n", length);
    }
  }
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);
  return one;
}

HRESULT CShellExt::AddPages(LPFNSVADDPROPSHEETPAGE add, LPARAM param) {
  Trace("CShellExt::AddPages()\r\n");
  // Only for exactly one item: without one the page would store a note
  // under no item's name.
  if (add == nullptr || !ReadSelectedItem()) return S_OK;
  PROPSHEETPAGEA description{};
  description.dwSize = sizeof description;
  description.dwFlags = PSP_USEREFPARENT | PSP_USETITLE | PSP_USEHICON | PSP_USECALLBACK;
  description.hInstance = ModuleInstance();
  description.pszTemplate = MAKEINTRESOURCEA(kPageTemplate);
  description.hIcon = LoadIconA(ModuleInstance(), MAKEINTRESOURCEA(kPageIcon));
  description.pszTitle = "Nivoras";
  description.pfnDlgProc = PageProc;
  description.lParam = reinterpret_cast<LPARAM>(this);
  description.pfnCallback = PageCallback;
  description.pcRefParent = ObjectCount();
  HPROPSHEETPAGE page = CreatePropertySheetPageA(&description);
  if (page == nullptr) return S_OK;
  page_ = page;
  if (!add(page, param)) {
    DestroyPropertySheetPage(page);
    page_ = nullptr;
  }
  return S_OK;
}

HRESULT CShellExt::ReplacePage(UINT, LPFNSVADDPROPSHEETPAGE, LPARAM) {
  Trace("CShellExt::ReplacePage()\r\n");
  return E_FAIL;
}

}  // namespace nvmgr
