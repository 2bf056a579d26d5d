// The desktop folder, file-system folders, their enumerators, data objects
// and icons (contracts in win32/shlobj.h).
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "idlist_internal.h"
#include "nvplat/com.h"
#include "nvplat/machine.h"
#include "nvplat/shell.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/resources.h"

namespace {

using nvplat::Item;
using nvplat::ItemKind;

// Registry key below HKEY_LOCAL_MACHINE whose subkey names are the class ids of desktop namespace
// extensions.
constexpr char kNamespaceKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";

void Trace(const std::string& text) { OutputDebugStringA(("shell: " + text).c_str()); }

// The counting every object here shares.
template <typename Self, typename... Interfaces>
class Object : public Interfaces... {
 public:
  // The count is atomic, so references may be taken and dropped from several threads.
  ULONG AddRef() override { return ++refs_; }
  // Deletes through Self*, so the derived destructor runs; FsFolder and Desktop keep theirs
  // private and befriend this template for that. Every object starts with one reference, which
  // belongs to its creator.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

 protected:
  // Answers IUnknown and the interfaces given by their ids, in order.
  HRESULT Answer(REFIID riid, void** object,
                 std::initializer_list<std::pair<const IID*, void*>> offered) {
    // IUnknown matches the first entry offered, so every IUnknown query on one object returns the
    // same pointer.
    if (object == nullptr) return E_POINTER;
    for (const auto& [iid, pointer] : offered) {
      if (riid == *iid || riid == IID_IUnknown) {
        *object = pointer;
        AddRef();
        return S_OK;
      }
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// `folder` must not be empty. "C:\" + "a" gives "C:\a", and "C:\a" + "b" gives "C:\a\b"; an empty
// name adds a trailing backslash.
std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// 'C' gives "C:\".
std::string DriveRoot(char letter) { return std::string(1, letter) + ":\\"; }

// The drive path a (relative) list of file-system items names below
// `folder`, or nullopt when an item is not a file-system item of ours.
std::optional<std::string> PathBelow(std::string folder, PCUIDLIST_RELATIVE list) {
  // An empty list returns `folder` unchanged, and the first drive or extension item ends the walk
  // with nullopt.
  for (PCUIDLIST_RELATIVE item = list; !ILIsEmpty(item); item = ILGetNext(item)) {
    std::optional<Item> decoded = nvplat::DecodeItem(item);
    if (!decoded || (decoded->kind != ItemKind::kFolder && decoded->kind != ItemKind::kFile)) {
      return std::nullopt;
    }
    folder = JoinPath(folder, decoded->name);
  }
  return folder;
}

// The drive path of an absolute list, or nullopt (desktop, extension,
// malformed).
std::optional<std::string> PathOf(PCIDLIST_ABSOLUTE list) {
  // An empty list has cb 0 and fails to decode, so the desktop has no path. [drive C][folder
  // docs][file a.txt] gives "C:\docs\a.txt".
  std::optional<Item> first = nvplat::DecodeItem(list);
  if (!first || first->kind != ItemKind::kDrive) return std::nullopt;
  return PathBelow(DriveRoot(first->letter), ILGetNext(list));
}

// ---------------------------------------------------------------------------

class EnumIDList final : public Object<EnumIDList, IEnumIDList> {
 public:
  // Items are shared_ptrs, so clones share the same item blocks and the blocks are freed with the
  // last enumerator.
  explicit EnumIDList(std::vector<std::shared_ptr<ITEMIDLIST>> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {{&IID_IEnumIDList, static_cast<IEnumIDList*>(this)}});
  }
  // Every item handed out is a fresh clone that the caller frees. With 3 items, Next(5) fetches 3
  // and returns S_FALSE; a failed clone also ends the batch early with S_FALSE.
  HRESULT Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override {
    if (items == nullptr || (count > 1 && fetched == nullptr)) return E_INVALIDARG;
    ULONG n = 0;
    while (n < count && next_ < items_.size()) {
      items[n] = ILClone(items_[next_].get());
      if (items[n] == nullptr) break;
      ++n;
      ++next_;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // Skipping clamps at the end. S_OK means items remain, so skipping exactly the last 3 of 3
  // returns S_FALSE.
  HRESULT Skip(ULONG count) override {
    next_ = std::min(items_.size(), next_ + count);
    return next_ < items_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  // The clone starts at the same position and shares the items.
  HRESULT Clone(IEnumIDList** copy) override {
    if (copy == nullptr) return E_INVALIDARG;
    auto* clone = new EnumIDList(items_);
    clone->next_ = next_;
    *copy = clone;
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<ITEMIDLIST>> items_;
  size_t next_ = 0;
};

// Blocks are freed with ILFree when the last owner lets go. A null item stays a null entry, which
// Desktop::EnumObjects checks for.
std::shared_ptr<ITEMIDLIST> Hold(PITEMID_CHILD item) {
  return std::shared_ptr<ITEMIDLIST>(item, [](ITEMIDLIST* p) { ILFree(p); });
}

// ---------------------------------------------------------------------------

// A data object carrying drive paths as CF_HDROP.
class DropData final : public Object<DropData, IDataObject> {
 public:
  explicit DropData(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {{&IID_IDataObject, static_cast<IDataObject*>(this)}});
  }
  // Every call builds a fresh global block that the caller owns; with pUnkForRelease null,
  // ReleaseStgMedium frees it. For "C:\a" and "C:\b" the names take 5 + 5 + 1 = 11 bytes after the
  // header.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    HRESULT hr = QueryGetData(format);
    if (FAILED(hr)) return hr;
    size_t size = sizeof(DROPFILES) + 1;
    for (const std::string& path : paths_) size += path.size() + 1;
    // GHND zeroes the block, so DROPFILES fields not set here stay zero.
    HGLOBAL block = GlobalAlloc(GHND, size);
    if (block == nullptr) return E_OUTOFMEMORY;
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = FALSE;
    char* names = reinterpret_cast<char*>(header + 1);
    for (const std::string& path : paths_) {
      memcpy(names, path.c_str(), path.size() + 1);
      names += path.size() + 1;
    }
    *names = '\0';
    GlobalUnlock(block);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  // Only CF_HDROP in a global block is offered.
  HRESULT QueryGetData(FORMATETC* format) override {
    if (format == nullptr) return E_INVALIDARG;
    if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
    if ((format->tymed & TYMED_HGLOBAL) == 0) return DV_E_TYMED;
    return S_OK;
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out != nullptr) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC** formats) override {
    if (formats != nullptr) *formats = nullptr;
    return E_NOTIMPL;
  }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  std::vector<std::string> paths_;
};

// The icons of our items: the system's own, by kind (file 0, folder 1,
// drive 2), since items carry no icons of their own here.
class ItemIcon final : public Object<ItemIcon, IExtractIconA> {
 public:
  explicit ItemIcon(int index) : index_(index) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object, {{&IID_IExtractIconA, static_cast<IExtractIconA*>(this)}});
  }
  // GIL_NOTFILENAME marks "shell" as no real file, and GIL_PERCLASS lets every item of the kind
  // share the icon. snprintf cuts the name to `size`.
  HRESULT GetIconLocation(UINT, LPSTR icon_file, UINT size, int* index, UINT* flags) override {
    if (icon_file == nullptr || size == 0 || index == nullptr || flags == nullptr) {
      return E_INVALIDARG;
    }
    snprintf(icon_file, size, "%s", "shell");
    *index = index_;
    *flags = GIL_NOTFILENAME | GIL_PERCLASS;
    return S_OK;
  }
  // Index 0 (files) gets the application icon and every other index gets the logo icon; the large
  // and small sizes receive the same handle.
  HRESULT Extract(LPCSTR, UINT index, HICON* large, HICON* small, UINT) override {
    LPCSTR which = index == 0 ? IDI_APPLICATION : IDI_WINLOGO;
    HICON icon = LoadIconA(nullptr, which);
    if (large != nullptr) *large = icon;
    if (small != nullptr) *small = icon;
    return icon != nullptr ? S_OK : S_FALSE;
  }

 private:
  int index_;
};

// The objects GetUIObjectOf hands out for items of the desktop or of a
// file-system folder: their CF_HDROP data, or (one item) its icon.
HRESULT UIObject(REFIID riid, std::vector<std::string> paths, int icon, void** object) {
  IUnknown* made;
  // A data object is made for any number of items, an icon only for exactly one item.
  if (riid == IID_IDataObject) {
    made = static_cast<IDataObject*>(new DropData(std::move(paths)));
  } else if (riid == IID_IExtractIconA && paths.size() == 1) {
    made = static_cast<IExtractIconA*>(new ItemIcon(icon));
  } else {
    return E_NOINTERFACE;
  }
  // The query takes the caller's reference, and Release drops the creation one. When the query
  // fails, that Release destroys the object.
  HRESULT hr = made->QueryInterface(riid, object);
  made->Release();
  return hr;
}

// ---------------------------------------------------------------------------

HRESULT CompareNames(const std::string& a, const std::string& b) {
  // Compares without regard to case first, then byte by byte, so names differing only in case
  // still have a fixed order: "a" vs "A" gives 1. The sign goes into the low 16 bits, with -1
  // stored as 0xFFFF.
  int c = strcasecmp(a.c_str(), b.c_str());
  if (c == 0) c = a.compare(b);
  return MAKE_HRESULT(0, 0, static_cast<uint16_t>(static_cast<int16_t>(c < 0 ? -1 : c > 0)));
}

// A folder of a drive: the drive's root or a folder below it.
class FsFolder final : public Object<FsFolder, IShellFolder, IPersistFolder> {
 public:
  // Takes ownership of `self`, which the destructor frees.
  FsFolder(std::string path, PIDLIST_ABSOLUTE self) : path_(std::move(path)), self_(self) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object,
                  {{&IID_IShellFolder, static_cast<IShellFolder*>(this)},
                   {&IID_IPersistFolder, static_cast<IPersistFolder*>(this)},
                   {&IID_IPersist, static_cast<IPersist*>(this)}});
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_NULL;
    return S_OK;
  }
  // Accepts only a drive item followed by file-system items, and replaces the held list with a
  // clone.
  HRESULT Initialize(PCIDLIST_ABSOLUTE list) override {
    std::optional<std::string> path = PathOf(list);
    if (!path) return E_INVALIDARG;
    ILFree(self_);
    self_ = ILClone(list);
    path_ = *path;
    return S_OK;
  }

  // Parses relative to path_, splitting at backslashes and skipping empty parts. Each part must
  // exist on the host, so only existing items parse: from "C:\", "docs\a.txt" stats C:\docs and
  // then C:\docs\a.txt, giving a two-item list.
  HRESULT ParseDisplayName(HWND, IBindCtx*, LPWSTR name, ULONG* eaten, PIDLIST_RELATIVE* list,
                           ULONG* attributes) override {
    if (name == nullptr || list == nullptr) return E_INVALIDARG;
    *list = nullptr;
    std::string text = nvplat::Narrow(name);
    PIDLIST_RELATIVE result = nullptr;
    std::string path = path_;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\\', start);
      if (end == std::string::npos) end = text.size();
      std::string part = text.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      if (!nvplat::ValidItemName(part)) {
        ILFree(result);
        return E_INVALIDARG;
      }
      path = JoinPath(path, part);
      std::optional<Item> item = Stat(path, part);
      if (!item) {
        ILFree(result);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      }
      PITEMID_CHILD child = nvplat::MakeItem(*item);
      // On the first part `result` is null, so ILCombine returns a clone of `child`.
      PIDLIST_RELATIVE longer = ILCombine(result, child);
      ILFree(child);
      ILFree(result);
      result = longer;
      if (result == nullptr) return E_OUTOFMEMORY;
    }
    // A name made only of backslashes names nothing.
    if (result == nullptr) return E_INVALIDARG;  // nothing named
    // The whole input counts as eaten, measured in UTF-16 units.
    if (eaten != nullptr) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
    if (attributes != nullptr) {
      PCUITEMID_CHILD last = ILFindLastID(result);
      *attributes &= AttributesOf(*nvplat::DecodeItem(last), JoinPath(path_, ""), path);
    }
    *list = result;
    return S_OK;
  }

  // Lists the host directory that path_ maps to. Names starting with a dot are left out unless
  // SHCONTF_INCLUDEHIDDEN is set. fstatat follows links, so a link to a directory counts as a
  // folder, and an entry that cannot be stat'ed counts as a file.
  HRESULT EnumObjects(HWND, SHCONTF flags, IEnumIDList** items) override {
    if (items == nullptr) return E_INVALIDARG;
    *items = nullptr;
    std::optional<std::string> host = nvplat::DriveToHost(path_);
    DIR* dir = host ? opendir(host->c_str()) : nullptr;
    if (dir == nullptr) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::vector<std::pair<std::string, bool>> found;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // A name holding a backslash cannot be written as a drive path.
      if (!nvplat::ValidItemName(name)) continue;
      if (name[0] == '.' && !(flags & SHCONTF_INCLUDEHIDDEN)) continue;
      struct stat st;
      bool folder = fstatat(dirfd(dir), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      if (folder ? !(flags & SHCONTF_FOLDERS) : !(flags & SHCONTF_NONFOLDERS)) continue;
      found.emplace_back(name, folder);
    }
    closedir(dir);
    // The sort orders by name byte by byte; this is not CompareIDs' order.
    std::sort(found.begin(), found.end());
    std::vector<std::shared_ptr<ITEMIDLIST>> list;
    for (const auto& [name, folder] : found) {
      Item item{folder ? ItemKind::kFolder : ItemKind::kFile, 0, name, {}};
      PITEMID_CHILD child = nvplat::MakeItem(item);
      // Items already made are freed with `list` when this returns.
      if (child == nullptr) return E_OUTOFMEMORY;
      list.push_back(Hold(child));
    }
    *items = new EnumIDList(std::move(list));
    return S_OK;
  }

  // The list may hold several items, each a folder or file, and must end at a host directory (stat
  // follows links). The new folder's own list is self_ followed by `list`.
  HRESULT BindToObject(PCUIDLIST_RELATIVE list, IBindCtx*, REFIID riid, void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (ILIsEmpty(list)) return E_INVALIDARG;
    std::optional<std::string> path = PathBelow(path_, list);
    if (!path) return E_INVALIDARG;
    std::optional<std::string> host = nvplat::DriveToHost(*path);
    struct stat st;
    if (!host || stat(host->c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (!S_ISDIR(st.st_mode)) return E_INVALIDARG;  // a file is no folder
    PIDLIST_ABSOLUTE self = ILCombine(self_, list);
    if (self == nullptr) return E_OUTOFMEMORY;
    auto* folder = new FsFolder(*path, self);
    HRESULT hr = folder->QueryInterface(riid, object);
    folder->Release();
    return hr;
  }
  HRESULT BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
  }

  // Folders before files, then by name without regard to case; deeper
  // items compare item by item.
  HRESULT CompareIDs(LPARAM, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) override {
    // Only items of equal kind compare by name; a folder sorts before a file.
    while (!ILIsEmpty(a) && !ILIsEmpty(b)) {
      std::optional<Item> x = nvplat::DecodeItem(a), y = nvplat::DecodeItem(b);
      if (!x || !y) return E_INVALIDARG;
      if (x->kind != y->kind) {
        return MAKE_HRESULT(0, 0, static_cast<uint16_t>(x->kind == ItemKind::kFolder ? -1 : 1));
      }
      HRESULT c = CompareNames(x->name, y->name);
      if (HRESULT_CODE(c) != 0) return c;
      a = ILGetNext(a);
      b = ILGetNext(b);
    }
    // When one list ends first, it sorts first: [docs] comes before [docs][a].
    int c = ILIsEmpty(a) == ILIsEmpty(b) ? 0 : ILIsEmpty(a) ? -1 : 1;
    return MAKE_HRESULT(0, 0, static_cast<uint16_t>(c));
  }

  HRESULT CreateViewObject(HWND, REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;  // views come with the shell host
  }

  // Starts from the caller's mask and ANDs in each item's attributes, so the result holds only the
  // requested bits shared by every item.
  HRESULT GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* in_out) override {
    if (in_out == nullptr || (count > 0 && items == nullptr)) return E_INVALIDARG;
    SFGAOF all = *in_out;
    for (UINT i = 0; i < count; ++i) {
      std::optional<Item> item = nvplat::DecodeItem(items[i]);
      if (!item || (item->kind != ItemKind::kFolder && item->kind != ItemKind::kFile)) {
        return E_INVALIDARG;
      }
      all &= AttributesOf(*item, path_, JoinPath(path_, item->name));
    }
    *in_out = all;
    return S_OK;
  }

  // The icon index comes from the first item: 1 for a folder, 0 for a file.
  HRESULT GetUIObjectOf(HWND, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid, UINT*,
                        void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (count == 0 || items == nullptr) return E_INVALIDARG;
    std::vector<std::string> paths;
    std::optional<Item> first;
    for (UINT i = 0; i < count; ++i) {
      std::optional<Item> item = nvplat::DecodeItem(items[i]);
      if (!item || (item->kind != ItemKind::kFolder && item->kind != ItemKind::kFile)) {
        return E_INVALIDARG;
      }
      if (!first) first = item;
      paths.push_back(JoinPath(path_, item->name));
    }
    return UIObject(riid, std::move(paths), first->kind == ItemKind::kFolder ? 1 : 0, object);
  }

  // FORPARSING without INFOLDER gives the full drive path ("C:\docs\a.txt"); any other flags give
  // the last item's name ("a.txt"). PathBelow has already decoded every item, so `last` is
  // present. An empty list yields path_ from PathBelow but is still rejected.
  HRESULT GetDisplayNameOf(PCUITEMID_CHILD list, SHGDNF flags, STRRET* name) override {
    if (name == nullptr) return E_INVALIDARG;
    std::optional<std::string> path = PathBelow(path_, list);
    if (!path || ILIsEmpty(list)) return E_INVALIDARG;
    bool full = (flags & SHGDN_FORPARSING) && !(flags & SHGDN_INFOLDER);
    std::optional<Item> last = nvplat::DecodeItem(ILFindLastID(list));
    return nvplat::SetStrRet(name, full ? *path : last->name);
  }

  // Renames one direct child through drive paths. The new item keeps the old kind without stat'ing
  // the renamed entry.
  HRESULT SetNameOf(HWND, PCUITEMID_CHILD item, LPCWSTR name, SHGDNF,
                    PITEMID_CHILD* new_item) override {
    if (new_item != nullptr) *new_item = nullptr;
    std::optional<Item> old = nvplat::DecodeItem(item);
    std::string new_name = nvplat::Narrow(name);
    if (!old || (old->kind != ItemKind::kFolder && old->kind != ItemKind::kFile) ||
        !nvplat::ValidItemName(new_name) || !ILIsEmpty(ILGetNext(item))) {
      return E_INVALIDARG;
    }
    std::string from = JoinPath(path_, old->name), to = JoinPath(path_, new_name);
    if (!MoveFileA(from.c_str(), to.c_str())) {
      DWORD error = GetLastError();
      Trace("cannot rename " + from + " to " + new_name + " (error " + std::to_string(error) + ")");
      return HRESULT_FROM_WIN32(error);
    }
    if (new_item != nullptr) {
      Item renamed = *old;
      renamed.name = new_name;
      *new_item = nvplat::MakeItem(renamed);
      if (*new_item == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  // Private, so only Release deletes a folder.
  ~FsFolder() { ILFree(self_); }
  friend class Object<FsFolder, IShellFolder, IPersistFolder>;

  // The item for `path` (a drive path) named `name`, from the host.
  static std::optional<Item> Stat(const std::string& path, const std::string& name) {
    // lstat comes first, so a dangling link still yields an item (a file); a link that resolves to
    // a directory is a folder.
    std::optional<std::string> host = nvplat::DriveToHost(path);
    struct stat st;
    if (!host || lstat(host->c_str(), &st) != 0) return std::nullopt;
    bool folder = S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(host->c_str(), &st) == 0 &&
                                          S_ISDIR(st.st_mode));
    return Item{folder ? ItemKind::kFolder : ItemKind::kFile, 0, name, {}};
  }

  // Every item starts from the base set. A link adds SFGAO_LINK, a failed W_OK check adds
  // SFGAO_READONLY, and a leading dot adds SFGAO_HIDDEN. A writable ".cfg" file gets the base set
  // plus SFGAO_HIDDEN and SFGAO_STREAM.
  static SFGAOF AttributesOf(const Item& item, const std::string&, const std::string& path) {
    SFGAOF a = SFGAO_FILESYSTEM | SFGAO_CANCOPY | SFGAO_CANMOVE | SFGAO_CANLINK |
               SFGAO_CANRENAME | SFGAO_CANDELETE | SFGAO_HASPROPSHEET;
    std::optional<std::string> host = nvplat::DriveToHost(path);
    struct stat st;
    if (host && lstat(host->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) a |= SFGAO_LINK;
    if (host && access(host->c_str(), W_OK) != 0) a |= SFGAO_READONLY;
    if (item.name[0] == '.') a |= SFGAO_HIDDEN;
    if (item.kind == ItemKind::kFolder) {
      // Each folder's attributes open and scan its directory through HasSubfolder.
      a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | HasSubfolder(host);
    } else {
      a |= SFGAO_STREAM;
    }
    return a;
  }

  // Stops at the first subdirectory found. fstatat follows links, and hidden names count.
  static SFGAOF HasSubfolder(const std::optional<std::string>& host) {
    DIR* dir = host ? opendir(host->c_str()) : nullptr;
    if (dir == nullptr) return 0;
    SFGAOF found = 0;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      struct stat st;
      if (nvplat::ValidItemName(name) && fstatat(dirfd(dir), name.c_str(), &st, 0) == 0 &&
          S_ISDIR(st.st_mode)) {
        found = SFGAO_HASSUBFOLDER;
        break;
      }
    }
    closedir(dir);
    return found;
  }

  std::string path_;        // drive path of this folder
  PIDLIST_ABSOLUTE self_;   // its absolute list (owned)
};

// ---------------------------------------------------------------------------

// The namespace extensions registered on the desktop, in key order.
std::vector<GUID> RegisteredExtensions() {
  // Subkeys whose names are not class ids are traced and skipped; the rest keep registry
  // enumeration order.
  std::vector<GUID> found;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNamespaceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return found;
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    std::optional<GUID> clsid = nvplat::GuidFromString(name);
    if (clsid) {
      found.push_back(*clsid);
    } else {
      Trace(std::string("desktop namespace key is no class id: ") + name);
    }
  }
  RegCloseKey(key);
  return found;
}

// The default value of HKCR\CLSID\{clsid}: an extension's name.
std::string ClassName(REFCLSID clsid) {
  // Falls back to the class id string when the key does not open, or when the default value is
  // missing, not REG_SZ, or empty.
  std::string path = "CLSID\\" + nvplat::GuidToString(clsid);
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return nvplat::GuidToString(clsid);
  }
  char value[MAX_PATH] = "";
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  value[std::min<size_t>(size, sizeof value - 1)] = '\0';
  return rc == ERROR_SUCCESS && type == REG_SZ && value[0] ? value : nvplat::GuidToString(clsid);
}

// A removable drive D gives "Removable Disk (D:)". An unknown letter or a type not listed gives
// "Local Disk".
std::string DriveName(char letter) {
  std::optional<nvplat::Drive> drive = nvplat::FindDrive(letter);
  const char* kind = "Local Disk";
  if (drive && drive->type == nvplat::DriveType::kRemovable) kind = "Removable Disk";
  if (drive && drive->type == nvplat::DriveType::kRemote) kind = "Network Drive";
  if (drive && drive->type == nvplat::DriveType::kCdrom) kind = "CD Drive";
  if (drive && drive->type == nvplat::DriveType::kRamdisk) kind = "RAM Disk";
  return std::string(kind) + " (" + letter + ":)";
}

class Desktop final : public Object<Desktop, IShellFolder, IPersistFolder> {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return Answer(riid, object,
                  {{&IID_IShellFolder, static_cast<IShellFolder*>(this)},
                   {&IID_IPersistFolder, static_cast<IPersistFolder*>(this)},
                   {&IID_IPersist, static_cast<IPersist*>(this)}});
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = CLSID_ShellDesktop;
    return S_OK;
  }
  // The desktop is the root, so only an empty (or null) list is its place.
  HRESULT Initialize(PCIDLIST_ABSOLUTE list) override {
    return ILIsEmpty(list) ? S_OK : E_INVALIDARG;
  }

  // "C:\docs\a.txt" (a drive path) or "::{clsid}" (an extension).
  HRESULT ParseDisplayName(HWND owner, IBindCtx* bind, LPWSTR name, ULONG* eaten,
                           PIDLIST_RELATIVE* list, ULONG* attributes) override {
    if (name == nullptr || list == nullptr) return E_INVALIDARG;
    *list = nullptr;
    std::string text = nvplat::Narrow(name);
    // rfind at position 0 is a prefix test. The class id is not checked against the registered
    // extensions.
    if (text.rfind("::", 0) == 0) {
      std::optional<GUID> clsid = nvplat::GuidFromString(text.substr(2));
      if (!clsid) return E_INVALIDARG;
      *list = nvplat::MakeItem(Item{ItemKind::kExtension, 0, "", *clsid});
      if (attributes != nullptr) *attributes &= SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
      return *list ? S_OK : E_OUTOFMEMORY;
    }
    // Only a full drive path: the desktop has no current folder.
    if (text.size() < 2 || text[1] != ':') return E_INVALIDARG;
    std::optional<std::string> path = nvplat::NormalizeDrivePath(text);
    // The normalized path must still start with a letter and colon and must map to a host path.
    if (!path || path->size() < 3 || (*path)[1] != ':' || !nvplat::DriveToHost(*path)) {
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    char letter = (*path)[0];
    PITEMID_CHILD drive = nvplat::MakeItem(Item{ItemKind::kDrive, letter, "", {}});
    if (drive == nullptr) return E_OUTOFMEMORY;
    // "C:\" has three characters, so nothing follows the drive.
    if (path->size() == 3) {  // the drive itself
      *list = drive;
      if (eaten != nullptr) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
      if (attributes != nullptr) *attributes &= DriveAttributes(letter);
      return S_OK;
    }
    // A temporary root folder parses the rest ("docs\a.txt") and ANDs its attributes into the
    // caller's mask; `eaten` is set here for the whole input.
    FsFolder* root = new FsFolder(DriveRoot(letter), ILClone(drive));
    std::u16string rest = nvplat::Widen(path->substr(3));
    PIDLIST_RELATIVE below = nullptr;
    HRESULT hr = root->ParseDisplayName(owner, bind, rest.data(), nullptr, &below, attributes);
    root->Release();
    if (SUCCEEDED(hr)) {
      *list = ILCombine(drive, below);
      ILFree(below);
      if (*list == nullptr) hr = E_OUTOFMEMORY;
      if (eaten != nullptr) *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
    }
    ILFree(drive);
    return hr;
  }

  // The drives, then the registered extensions.
  HRESULT EnumObjects(HWND, SHCONTF flags, IEnumIDList** items) override {
    if (items == nullptr) return E_INVALIDARG;
    std::vector<std::shared_ptr<ITEMIDLIST>> list;
    // Drives and extensions are all folders, so without SHCONTF_FOLDERS the enumerator is empty.
    if (flags & SHCONTF_FOLDERS) {
      for (const nvplat::Drive& drive : nvplat::Drives()) {
        list.push_back(Hold(nvplat::MakeItem(Item{ItemKind::kDrive, drive.letter, "", {}})));
      }
      for (const GUID& clsid : RegisteredExtensions()) {
        list.push_back(Hold(nvplat::MakeItem(Item{ItemKind::kExtension, 0, "", clsid})));
      }
    }
    // Any failed MakeItem fails the whole call; `list` frees the items that were made.
    for (const auto& item : list) {
      if (item == nullptr) return E_OUTOFMEMORY;
    }
    *items = new EnumIDList(std::move(list));
    return S_OK;
  }

  HRESULT BindToObject(PCUIDLIST_RELATIVE list, IBindCtx* bind, REFIID riid,
                       void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    std::optional<Item> first = nvplat::DecodeItem(list);
    if (!first) return E_INVALIDARG;
    // The first item becomes the bound folder's own one-item list. For a drive, ownership passes
    // to FsFolder and head is cleared; an extension is only lent it during Initialize.
    PITEMID_CHILD head = ILCloneFirst(list);
    if (head == nullptr) return E_OUTOFMEMORY;
    PCUIDLIST_RELATIVE rest = ILGetNext(list);
    IShellFolder* folder = nullptr;
    HRESULT hr;
    if (first->kind == ItemKind::kDrive) {
      if (!nvplat::FindDrive(first->letter)) {
        ILFree(head);
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
      }
      folder = new FsFolder(DriveRoot(first->letter), head);
      head = nullptr;
      hr = S_OK;
    } else if (first->kind == ItemKind::kExtension) {
      hr = OpenExtension(first->clsid, head, &folder);
    } else {
      hr = E_INVALIDARG;
    }
    ILFree(head);
    if (FAILED(hr)) return hr;
    // A one-item list returns the folder itself; a longer list has that folder bind the rest.
    hr = rest == nullptr ? folder->QueryInterface(riid, object)
                         : folder->BindToObject(rest, bind, riid, object);
    folder->Release();
    return hr;
  }
  HRESULT BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
  }

  // Drives by letter, then extensions by class id; below a drive, its
  // folder compares; below an extension, the extension does.
  HRESULT CompareIDs(LPARAM param, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) override {
    // Drives sort before extensions, drives by letter and extensions by the raw GUID bytes. With
    // equal first items, a list that ends sorts first. Otherwise the first item's folder compares
    // the remainders, which costs one bind (and for an extension one creation) per call.
    std::optional<Item> x = nvplat::DecodeItem(a), y = nvplat::DecodeItem(b);
    if (!x || !y) return E_INVALIDARG;
    auto order = [](const Item& i) { return i.kind == ItemKind::kDrive ? 0 : 1; };
    int c = order(*x) - order(*y);
    if (c == 0 && x->kind == ItemKind::kDrive) c = x->letter - y->letter;
    if (c == 0 && x->kind == ItemKind::kExtension) c = memcmp(&x->clsid, &y->clsid, sizeof(GUID));
    if (c != 0) return MAKE_HRESULT(0, 0, static_cast<uint16_t>(c < 0 ? -1 : 1));
    PCUIDLIST_RELATIVE ra = ILGetNext(a), rb = ILGetNext(b);
    if (ra == nullptr || rb == nullptr) {
      return MAKE_HRESULT(0, 0, static_cast<uint16_t>(ra == rb ? 0 : ra == nullptr ? -1 : 1));
    }
    PITEMID_CHILD head = ILCloneFirst(a);
    IShellFolder* folder = nullptr;
    HRESULT hr = BindToObject(head, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
    ILFree(head);
    if (FAILED(hr)) return hr;
    hr = folder->CompareIDs(param, ra, rb);
    folder->Release();
    return hr;
  }

  HRESULT CreateViewObject(HWND, REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
  }

  // Only drives and extensions have attributes here; any other kind contributes 0.
  HRESULT GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* in_out) override {
    if (in_out == nullptr || (count > 0 && items == nullptr)) return E_INVALIDARG;
    SFGAOF all = *in_out;
    for (UINT i = 0; i < count; ++i) {
      std::optional<Item> item = nvplat::DecodeItem(items[i]);
      if (!item) return E_INVALIDARG;
      all &= item->kind == ItemKind::kDrive      ? DriveAttributes(item->letter)
             : item->kind == ItemKind::kExtension ? SFGAO_FOLDER | SFGAO_HASSUBFOLDER
                                                  : 0;
    }
    *in_out = all;
    return S_OK;
  }

  HRESULT GetUIObjectOf(HWND, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid, UINT*,
                        void** object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (count == 0 || items == nullptr) return E_INVALIDARG;
    std::vector<std::string> paths;
    for (UINT i = 0; i < count; ++i) {
      std::optional<Item> item = nvplat::DecodeItem(items[i]);
      if (!item) return E_INVALIDARG;
      // Only drives are served, each as its root path with the drive icon index 2.
      if (item->kind != ItemKind::kDrive) return E_NOINTERFACE;  // extensions answer for themselves
      paths.push_back(DriveRoot(item->letter));
    }
    return UIObject(riid, std::move(paths), 2, object);
  }

  // An empty list is "Desktop". A longer list is passed to the first item's folder with the rest.
  // A lone drive gives "C:\" for parsing or a name such as "Local Disk (C:)"; a lone extension
  // gives "::{…}" for parsing or its class name.
  HRESULT GetDisplayNameOf(PCUITEMID_CHILD list, SHGDNF flags, STRRET* name) override {
    if (name == nullptr) return E_INVALIDARG;
    if (ILIsEmpty(list)) return nvplat::SetStrRet(name, "Desktop");
    std::optional<Item> first = nvplat::DecodeItem(list);
    if (!first) return E_INVALIDARG;
    PCUIDLIST_RELATIVE rest = ILGetNext(list);
    if (rest != nullptr) {
      PITEMID_CHILD head = ILCloneFirst(list);
      IShellFolder* folder = nullptr;
      HRESULT hr =
          BindToObject(head, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
      ILFree(head);
      if (FAILED(hr)) return hr;
      hr = folder->GetDisplayNameOf(rest, flags, name);
      folder->Release();
      return hr;
    }
    bool parsing = (flags & SHGDN_FORPARSING) != 0;
    if (first->kind == ItemKind::kDrive) {
      return nvplat::SetStrRet(name, parsing ? DriveRoot(first->letter) : DriveName(first->letter));
    }
    if (first->kind == ItemKind::kExtension) {
      return nvplat::SetStrRet(
          name, parsing ? "::" + nvplat::GuidToString(first->clsid) : ClassName(first->clsid));
    }
    return E_INVALIDARG;
  }

  HRESULT SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF, PITEMID_CHILD* new_item) override {
    if (new_item != nullptr) *new_item = nullptr;
    return E_NOTIMPL;  // drives and extensions keep their names
  }

 private:
  friend class Object<Desktop, IShellFolder, IPersistFolder>;
  ~Desktop() = default;

  // An unknown letter still gets the base set; only a removable drive adds SFGAO_REMOVABLE.
  static SFGAOF DriveAttributes(char letter) {
    std::optional<nvplat::Drive> drive = nvplat::FindDrive(letter);
    SFGAOF a = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER |
               SFGAO_HASPROPSHEET | SFGAO_CANLINK;
    if (drive && drive->type == nvplat::DriveType::kRemovable) a |= SFGAO_REMOVABLE;
    return a;
  }

  // Creates the extension `clsid` and gives it its place (`self`, the
  // one-item list of its desktop item).
  static HRESULT OpenExtension(REFCLSID clsid, PCIDLIST_ABSOLUTE self, IShellFolder** folder) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellFolder,
                                  reinterpret_cast<void**>(folder));
    if (FAILED(hr)) {
      Trace("namespace extension " + nvplat::GuidToString(clsid) + " cannot be created");
      return hr;
    }
    // IPersistFolder is optional; an extension without it is used without being told its place.
    IPersistFolder* persist = nullptr;
    if (SUCCEEDED((*folder)->QueryInterface(IID_IPersistFolder,
                                            reinterpret_cast<void**>(&persist)))) {
      hr = persist->Initialize(self);
      persist->Release();
      if (FAILED(hr)) {
        Trace("namespace extension " + nvplat::GuidToString(clsid) + " refused its place");
        (*folder)->Release();
        *folder = nullptr;
        return hr;
      }
    }
    return S_OK;
  }
};

}  // namespace

extern "C" {

// Each call makes a new desktop object, and its one reference belongs to the caller.
HRESULT SHGetDesktopFolder(IShellFolder** desktop) {
  if (desktop == nullptr) return E_INVALIDARG;
  *desktop = new Desktop;
  return S_OK;
}

HRESULT SHBindToParent(PCIDLIST_ABSOLUTE list, REFIID riid, void** parent,
                       PCUITEMID_CHILD* last) {
  // `last` points into the caller's list, not a copy, so it stays valid only as long as that list.
  // A one-item list has the desktop as its parent.
  if (parent == nullptr) return E_INVALIDARG;
  *parent = nullptr;
  if (ILIsEmpty(list)) return E_INVALIDARG;
  PCUITEMID_CHILD child = ILFindLastID(list);
  IShellFolder* desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  HRESULT hr;
  if (child == list) {
    hr = desktop->QueryInterface(riid, parent);
  } else {
    PIDLIST_ABSOLUTE folder = ILClone(list);
    if (folder == nullptr) {
      desktop->Release();
      return E_OUTOFMEMORY;
    }
    // The copy loses its last item, so BindToObject receives the parent's list.
    ILRemoveLastID(folder);
    hr = desktop->BindToObject(folder, nullptr, riid, parent);
    ILFree(folder);
  }
  desktop->Release();
  if (SUCCEEDED(hr) && last != nullptr) *last = child;
  return hr;
}

// Accepts what the desktop parses: a full drive path or "::{clsid}". The caller frees the result
// with ILFree.
PIDLIST_ABSOLUTE ILCreateFromPathA(LPCSTR path) {
  if (path == nullptr) return nullptr;
  IShellFolder* desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  std::u16string wide = nvplat::Widen(path);
  PIDLIST_RELATIVE list = nullptr;
  HRESULT hr = desktop->ParseDisplayName(nullptr, nullptr, wide.data(), nullptr, &list, nullptr);
  desktop->Release();
  return SUCCEEDED(hr) ? list : nullptr;
}

// `path` must hold MAX_PATH bytes. It is emptied first, so failure leaves "". Fails for the
// desktop, extension items and paths of MAX_PATH bytes or more.
BOOL SHGetPathFromIDListA(PCIDLIST_ABSOLUTE list, LPSTR path) {
  if (path == nullptr) return FALSE;
  path[0] = '\0';
  std::optional<std::string> drive_path = PathOf(list);
  if (!drive_path || drive_path->size() >= MAX_PATH) return FALSE;
  memcpy(path, drive_path->c_str(), drive_path->size() + 1);
  return TRUE;
}

}  // extern "C"
