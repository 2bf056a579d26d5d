#include "shell_folder.h"

#include <cstring>

#include "context_menu.h"
#include "enum_idlist.h"
#include "extract_icon.h"
#include "item_ids.h"
#include "shell_view.h"
#include "win32/debug.h"
#include "win32/msgbox.h"

namespace nvspc {

// {6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}
const CLSID CLSID_NotesFolder = {0x6F3A9D21, 0x4C8E, 0x4B17,
                                 {0xA5, 0xD2, 0x9E, 0x0C, 0x7B, 0x3F, 0x1A, 0x64}};

namespace {

void Trace(const char* what) { OutputDebugStringA(what); }

// A success code carrying a signed 16-bit order.
HRESULT Order(int order) {
  return MAKE_HRESULT(0, 0, static_cast<uint16_t>(static_cast<int16_t>(order)));
}

}  // namespace

TShellFolderImpl::TShellFolderImpl() = default;

TShellFolderImpl::~TShellFolderImpl() {
  if (last_enumerator_ != nullptr) last_enumerator_->Release();
}

void* TShellFolderImpl::Interface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IShellFolder) return static_cast<IShellFolder*>(this);
  if (riid == IID_IPersistFolder || riid == IID_IPersist) return static_cast<IPersistFolder*>(this);
  return nullptr;
}

HRESULT TShellFolderImpl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_NotesFolder;
  return S_OK;
}

HRESULT TShellFolderImpl::Initialize(PCIDLIST_ABSOLUTE list) {
  Trace("TShellFolderImpl.IPersistFolder_Initialize");
  if (list == nullptr || list->mkid.cb == 0) return E_INVALIDARG;
  IShellFolder* desktop = nullptr;
  if (SUCCEEDED(SHGetDesktopFolder(&desktop))) {
    STRRET name{};
    if (SUCCEEDED(desktop->GetDisplayNameOf(list, SHGDN_FORPARSING, &name))) {
      char text[MAX_PATH] = "";
      StrRetToBufA(&name, list, text, sizeof text);
      name_ = text;
    }
    desktop->Release();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  absolute_.assign(bytes, bytes + list->mkid.cb);
  return S_OK;
}

HRESULT TShellFolderImpl::ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE* list,
                                           ULONG*) {
  if (list != nullptr) *list = nullptr;
  return E_NOTIMPL;
}

HRESULT TShellFolderImpl::EnumObjects(HWND, SHCONTF flags, IEnumIDList** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  Trace("TShellFolderImpl.EnumObjects");
  if (kind_ > kDriveFolder || !(flags & SHCONTF_FOLDERS)) return E_NOTIMPL;
  auto* made = new TEnumIDListImpl(kind_, root_);
  made->AddRef();
  if (last_enumerator_ != nullptr) last_enumerator_->Release();
  last_enumerator_ = made;
  *items = made;
  return S_OK;
}

HRESULT TShellFolderImpl::BindToObject(PCUIDLIST_RELATIVE list, IBindCtx*, REFIID riid,
                                       void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Trace("TShellFolderImpl.BindToObject");
  std::optional<ListInfo> info = WalkList(list);
  if (!info) return E_INVALIDARG;
  std::optional<Item> last = ReadItem(info->last);
  auto* folder = new TShellFolderImpl;
  folder->absolute_ = absolute_;
  folder->name_ = last->text;
  folder->kind_ = last->type;
  folder->root_ = last->root;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  folder->relative_.assign(bytes, bytes + info->bytes);
  HRESULT hr = folder->QueryInterface(riid, object);
  folder->Release();
  return hr;
}

HRESULT TShellFolderImpl::BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOTIMPL;
}

HRESULT TShellFolderImpl::CompareIDs(LPARAM param, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) {
  Trace("TShellFolderImpl.CompareIDs");
  std::optional<ListInfo> la = WalkList(a), lb = WalkList(b);
  if (!la || !lb) return E_INVALIDARG;
  if ((param & 0xFFFF) != 0) return E_NOTIMPL;
  Item x = *ReadItem(la->last), y = *ReadItem(lb->last);
  if (x.type != y.type) return Order(x.type < y.type ? -1 : 1);
  int c = strcmp(x.text.c_str(), y.text.c_str());
  return Order(c < 0 ? -1 : c > 0 ? 1 : 0);
}

HRESULT TShellFolderImpl::CreateViewObject(HWND, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Trace("TShellFolderImpl.CreateViewObject");
  if (riid != IID_IShellView) return E_NOINTERFACE;
  try {
    auto* view = new TShellViewImpl(kind_, this);
    HRESULT hr = view->QueryInterface(riid, object);
    view->Release();
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT TShellFolderImpl::GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* in_out) {
  Trace("TShellFolderImpl.GetAttributesOf");
  if (count == 0 || items == nullptr || in_out == nullptr) return E_INVALIDARG;
  std::optional<Item> item = ReadItem(items[0]);
  if (!item) return E_INVALIDARG;
  if (item->type == kDriveItemType) *in_out = SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
  if (item->type == kNoteItemType) *in_out = SFGAO_FOLDER | 0x00100000;  // not enumerated
  return S_OK;
}

HRESULT TShellFolderImpl::GetUIObjectOf(HWND, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid,
                                        UINT*, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Trace("TShellFolderImpl.GetUIObjectOf");
  if (riid == IID_IExtractIconA) {
    auto* icon = new TExtractIconImpl(name_, root_, kind_);
    HRESULT hr = icon->QueryInterface(riid, object);
    icon->Release();
    return hr;
  }
  if (riid == IID_IContextMenu) {
    if (count == 0 || items == nullptr) return E_INVALIDARG;
    std::optional<Item> item = ReadItem(items[0]);
    if (!item) return E_INVALIDARG;
    auto* menu = new TContextMenuImpl(item->text);
    HRESULT hr = menu->QueryInterface(riid, object);
    menu->Release();
    return hr;
  }
  return E_NOINTERFACE;
}

std::string TShellFolderImpl::DisplayText(PCUITEMID_CHILD item) {
  std::optional<Item> read = ReadItem(item);
  return read ? read->text : "";
}

HRESULT TShellFolderImpl::GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF, STRRET* name) {
  Trace("TShellFolderImpl.GetDisplayName");
  if (name == nullptr) return E_INVALIDARG;
  std::optional<Item> read = ReadItem(item);
  if (!read) return E_INVALIDARG;
  name->uType = STRRET_CSTR;
  // Both texts end inside their fields, which are shorter than cStr.
  snprintf(name->cStr, sizeof name->cStr, "%s", read->text.c_str());
  return S_OK;
}

HRESULT TShellFolderImpl::SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF, PITEMID_CHILD* new_item) {
  if (new_item != nullptr) *new_item = nullptr;
  MessageBoxA(nullptr, "TShellFolderImpl.SetNameOf", "", MB_OK);
  return E_NOTIMPL;
}

}  // namespace nvspc
