// A shell-handler library for the shell host's tests (see handler_server.h).
// Built as a debug build, so it tells the reference-count ledger about its
// objects; DllCanUnloadNow keeps it loaded while any lives.
#include "handler_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "nvplat/com.h"
#include "nvplat/dialogs.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/modules.h"
#include "win32/shlobj.h"
#include "win32/winnls.h"

namespace {

// Counts live handlers and factories. Unlike com_server.cc, there is no lock count here.
std::atomic<long> g_objects{0};
// Set at process attach. AddPages uses it so that "TESTPAGE" is looked up in this library.
HINSTANCE g_instance = nullptr;

// Registered under "TESTPAGE" in DllMain. The id of its single STATIC must equal kPathStatic.
constexpr char kPageTemplate[] = R"({
  "style": 1350565952, "rect": [0, 0, 215, 120],
  "items": [{"class": "STATIC", "id": 2001, "text": "", "style": 1342177280,
             "rect": [10, 10, 195, 12]}]})";
constexpr UINT kPathStatic = 2001;
// The verb takes the id first + 0. QueryContextMenu reports kVerbOffset + 1 = 1 id used, and an
// integer verb in InvokeCommand is compared with this offset, not with the absolute id.
constexpr UINT kVerbOffset = 0;

// With -1, n includes the terminator: "ab" gives n = 3. n <= 1 means the text is empty or the
// conversion failed, and both give "". pop_back removes the terminator.
std::string Narrow(const WCHAR* text) {
  if (text == nullptr) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

// UTF-16 copy of `text` from the task allocator.
LPWSTR TaskWide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(static_cast<size_t>(n) * sizeof(WCHAR)));
  if (out != nullptr) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, n);
  return out;
}

// size is in WCHARs. If the conversion returns 0, the first unit is zeroed so the field holds an
// empty string.
void CopyWide(const std::string& text, WCHAR* out, int size) {
  if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, size) == 0) out[0] = 0;
}

// Splits only at backslashes: "C:\d\keep.txt" gives "keep.txt", and a path without a backslash is
// returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Handler;
INT_PTR CALLBACK PageProc(HWND page, UINT msg, WPARAM, LPARAM lparam);
UINT CALLBACK PageCallback(HWND, UINT msg, PROPSHEETPAGEA* page);

// One object serves every interface. failing_ makes most methods fail. path_ is filled by
// IShellExtInit::Initialize or IPersistFile::Load and read by InvokeCommand, the property page and
// the info tip.
class Handler final : public IShellExtInit,
                      public IShellPropSheetExt,
                      public IContextMenu,
                      public IColumnProvider,
                      public ICopyHookA,
                      public IQueryInfo,
                      public IPersistFile {
 public:
  explicit Handler(bool failing) : failing_(failing) {
    ++g_objects;
    NVPLAT_COM_OBJECT_BORN(failing ? "FailingHandler" : "TestHandler");
  }

  // *object is set to null first, so an unknown interface leaves null. IUnknown maps to the
  // IShellExtInit base, and IPersist maps to IPersistFile.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IShellExtInit) {
      *object = static_cast<IShellExtInit*>(this);
    } else if (riid == IID_IShellPropSheetExt) {
      *object = static_cast<IShellPropSheetExt*>(this);
    } else if (riid == IID_IContextMenu) {
      *object = static_cast<IContextMenu*>(this);
    } else if (riid == IID_IColumnProvider) {
      *object = static_cast<IColumnProvider*>(this);
    } else if (riid == IID_ICopyHookA) {
      *object = static_cast<ICopyHookA*>(this);
    } else if (riid == IID_IQueryInfo) {
      *object = static_cast<IQueryInfo*>(this);
    } else if (riid == IID_IPersistFile || riid == IID_IPersist) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IShellExtInit: the first file of the selection.
  HRESULT Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) override {
    if (failing_) return E_FAIL;
    if (data == nullptr) return E_INVALIDARG;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    HRESULT hr = data->GetData(&format, &medium);
    if (FAILED(hr)) return hr;
    auto drop = static_cast<HDROP>(medium.hGlobal);
    char path[MAX_PATH];
    if (DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) == 0 ||
        DragQueryFileA(drop, 0, path, sizeof path) == 0) {
      ReleaseStgMedium(&medium);
      return E_INVALIDARG;
    }
    path_ = path;
    ReleaseStgMedium(&medium);
    return S_OK;
  }

  // IShellPropSheetExt
  HRESULT AddPages(LPFNSVADDPROPSHEETPAGE add, LPARAM param) override {
    if (failing_) return E_FAIL;
    PROPSHEETPAGEA page{};
    page.dwSize = sizeof page;
    page.dwFlags = PSP_USETITLE | PSP_USECALLBACK;
    page.hInstance = g_instance;
    page.pszTemplate = "TESTPAGE";
    page.pszTitle = "Test Page";
    page.pfnDlgProc = PageProc;
    page.pfnCallback = PageCallback;
    // The page holds a reference to this object (PSPCB_ADDREF/RELEASE).
    page.lParam = reinterpret_cast<LPARAM>(this);
    HPROPSHEETPAGE handle = CreatePropertySheetPageA(&page);
    if (handle == nullptr) return E_OUTOFMEMORY;
    if (!add(handle, param)) DestroyPropertySheetPage(handle);
    return S_OK;
  }
  HRESULT ReplacePage(UINT, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }

  // IContextMenu
  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) override {
    if (failing_) return E_FAIL;
    flags_ = flags;
    if ((flags & CMF_DEFAULTONLY) || first + kVerbOffset > last) return MAKE_HRESULT(0, 0, 0);
    InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING, first + kVerbOffset, "&Test Verb");
    return MAKE_HRESULT(0, 0, kVerbOffset + 1);
  }
  // An integer verb matches only offset 0, and a string verb matches only "testverb". An empty
  // path_ also gives E_INVALIDARG. With flags_ = 16, the file "<path>.verb" holds "flags=10".
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    if (failing_) return E_FAIL;
    if (info == nullptr) return E_INVALIDARG;
    bool ours = IS_INTRESOURCE(info->lpVerb)
                    ? reinterpret_cast<uintptr_t>(info->lpVerb) == kVerbOffset
                    : strcmp(info->lpVerb, "testverb") == 0;
    if (!ours || path_.empty()) return E_INVALIDARG;
    std::string marker = path_ + ".verb";
    HANDLE file = CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    char text[32];
    int n = snprintf(text, sizeof text, "flags=%x", flags_);
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
    return S_OK;
  }
  // GCS_VALIDATEA returns S_OK before the text check, and any other unknown type gives
  // E_INVALIDARG. snprintf cuts the text to size and always terminates it.
  HRESULT GetCommandString(UINT_PTR command, UINT type, UINT*, CHAR* name, UINT size) override {
    if (failing_) return E_UNEXPECTED;
    if (command != kVerbOffset || name == nullptr || size == 0) return E_INVALIDARG;
    const char* text = type == GCS_VERBA       ? "testverb"
                       : type == GCS_HELPTEXTA ? "Writes a marker file beside the item"
                                               : nullptr;
    if (type == GCS_VALIDATEA) return S_OK;
    if (text == nullptr) return E_INVALIDARG;
    snprintf(name, size, "%s", text);
    return S_OK;
  }

  // IColumnProvider
  HRESULT Initialize(LPCSHCOLUMNINIT init) override {
    if (failing_) return E_FAIL;
    return init == nullptr ? E_INVALIDARG : S_OK;
  }
  // Only index 0 exists, and S_FALSE for higher indexes ends the host's enumeration. The column is
  // identified by the handler's class id with pid 1, the same pair GetItemData checks.
  HRESULT GetColumnInfo(DWORD index, SHCOLUMNINFO* info) override {
    if (failing_) return E_FAIL;
    if (info == nullptr) return E_INVALIDARG;
    if (index > 0) return S_FALSE;
    *info = SHCOLUMNINFO{};
    info->scid.fmtid = CLSID_NvTestHandler;
    info->scid.pid = 1;
    info->vt = VT_BSTR;
    info->fmt = LVCFMT_LEFT_COLUMN;
    info->cChars = 20;
    info->csFlags = SHCOLSTATE_TYPE_STR | SHCOLSTATE_ONBYDEFAULT;
    CopyWide("Test Column", info->wszTitle, MAX_COLUMN_NAME_LEN);
    CopyWide("The test handler's column", info->wszDescription, MAX_COLUMN_DESC_LEN);
    return S_OK;
  }
  HRESULT GetItemData(LPCSHCOLUMNID column, LPCSHCOLUMNDATA data, VARIANT* value) override {
    if (failing_) return E_FAIL;
    if (column == nullptr || data == nullptr || value == nullptr) return E_INVALIDARG;
    if (!(column->fmtid == CLSID_NvTestHandler) || column->pid != 1) return S_FALSE;
    // "C:\d\a.txt" gives "col:a.txt".
    std::string text = "col:" + BaseName(Narrow(data->wszFile));
    LPWSTR wide = TaskWide(text);
    value->vt = VT_BSTR;
    // The caller's VARIANT owns the BSTR. The task-memory copy is only an intermediate and is
    // freed right away.
    value->bstrVal = SysAllocString(wide);
    CoTaskMemFree(wide);
    return S_OK;
  }

  // ICopyHookA
  UINT CopyCallback(HWND, UINT operation, UINT, LPCSTR source, DWORD, LPCSTR, DWORD) override {
    if (failing_ || source == nullptr) return IDYES;
    bool guarded = BaseName(source).find("keep") != std::string::npos;
    return guarded && (operation == FO_DELETE || operation == FO_RENAME) ? IDNO : IDYES;
  }

  // IQueryInfo
  HRESULT GetInfoTip(DWORD, LPWSTR* tip) override {
    if (tip == nullptr) return E_POINTER;
    *tip = nullptr;
    if (failing_) return E_FAIL;
    *tip = TaskWide("Tip: " + BaseName(path_));
    return *tip != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetInfoFlags(DWORD* flags) override {
    if (flags == nullptr) return E_POINTER;
    *flags = 0;
    return S_OK;
  }

  // IPersistFile: the info tip's item.
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = failing_ ? CLSID_NvTestFailingHandler : CLSID_NvTestHandler;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  // Stores the name as UTF-8 for the info tip. The mode argument is not used.
  HRESULT Load(LPCOLESTR file_name, DWORD) override {
    if (failing_) return E_FAIL;
    path_ = Narrow(file_name);
    return S_OK;
  }
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

  // Lets PageProc read the path without being a member.
  const std::string& path() const { return path_; }

 private:
  ~Handler() {
    NVPLAT_COM_OBJECT_ENDED(failing_ ? "FailingHandler" : "TestHandler");
    --g_objects;
  }
  bool failing_;
  // The flags of the most recent QueryContextMenu call, or 0 if it was never called.
  UINT flags_ = 0;
  std::string path_;
  std::atomic<ULONG> refs_{1};
};

// On WM_INITDIALOG, lparam points to the page description, whose lParam is the Handler set in
// AddPages. The handler is still alive because PageCallback added a reference.
INT_PTR CALLBACK PageProc(HWND page, UINT msg, WPARAM, LPARAM lparam) {
  if (msg == WM_INITDIALOG) {
    auto* description = reinterpret_cast<PROPSHEETPAGEA*>(lparam);
    auto* handler = reinterpret_cast<Handler*>(description->lParam);
    SetDlgItemTextA(page, kPathStatic, handler->path().c_str());
    return TRUE;
  }
  return FALSE;
}

// PSPCB_ADDREF and PSPCB_RELEASE tie one handler reference to the page's lifetime. 1 is returned
// for every message, which lets creation go ahead.
UINT CALLBACK PageCallback(HWND, UINT msg, PROPSHEETPAGEA* page) {
  auto* handler = reinterpret_cast<Handler*>(page->lParam);
  if (msg == PSPCB_ADDREF) handler->AddRef();
  if (msg == PSPCB_RELEASE) handler->Release();
  return 1;
}

class Factory final : public IClassFactory {
 public:
  // failing_ is chosen by class id in DllGetClassObject and passed to every handler this factory
  // makes.
  explicit Factory(bool failing) : failing_(failing) { ++g_objects; }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The count goes 1 → 2 → 1 on success, leaving the caller the only reference. On failure the new
  // handler is destroyed.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* made = new Handler(failing_);
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  // Locks are ignored, so only live objects keep this library loaded.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~Factory() { --g_objects; }
  bool failing_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" {

// The template is registered at attach, before any AddPages call can ask for "TESTPAGE".
__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    nvplat::RegisterDialogTemplate(instance, "TESTPAGE", kPageTemplate);
    OutputDebugStringA("handler_server: attached");
  }
  return TRUE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                 void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Only the two handler classes are served. The failing one gets a factory built with failing
  // true.
  if (clsid != CLSID_NvTestHandler && clsid != CLSID_NvTestFailingHandler) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  auto* factory = new Factory(clsid == CLSID_NvTestFailingHandler);
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

// Nothing in this library reports a lock, so only live handlers and factories count.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
