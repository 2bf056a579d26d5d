// The test server's namespace extension (CLSID_NvTestFolder): a folder
// holding "alpha" and "beta", whose items are [cb][name], with a view of
// its own (IShellView). It lists nothing
// until IPersistFolder::Initialize has given it a one-item place.
#include <atomic>
#include <cstring>
#include <string>

#include "com_server.h"
#include "nvplat/com.h"
#include "win32/commctrl.h"
#include "win32/shlobj.h"

// Defined in com_server.cc. They adjust its object count, so a live enumerator, view or folder
// keeps the server loaded.
void TestServerObjectBorn();
void TestServerObjectEnded();

namespace {

// Builds [2-byte cb][name bytes][2 zero bytes]. cb counts itself and the name but not the
// terminator, and the name has no zero of its own. "alpha" gives cb = 7 in a 9-byte block. The
// caller frees it with the task allocator.
PITEMID_CHILD MakeChild(const std::string& name) {
  size_t cb = 2 + name.size();
  auto* list = static_cast<PITEMID_CHILD>(CoTaskMemAlloc(cb + 2));
  USHORT cb16 = static_cast<USHORT>(cb);
  memcpy(list, &cb16, 2);
  memcpy(reinterpret_cast<BYTE*>(list) + 2, name.data(), name.size());
  memset(reinterpret_cast<BYTE*>(list) + cb, 0, 2);
  return list;
}

// Each EnumObjects call makes a fresh enumerator starting at "alpha". The names match the rows the
// view shows.
class Items final : public IEnumIDList {
 public:
  Items() { TestServerObjectBorn(); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IEnumIDList) {
      *object = static_cast<IEnumIDList*>(this);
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
  // Returns up to count new items, each owned by the caller. A new enumerator asked for 3 returns
  // "alpha" and "beta", sets fetched to 2 and returns S_FALSE.
  HRESULT Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override {
    static const char* const kNames[] = {"alpha", "beta"};
    ULONG n = 0;
    while (n < count && next_ < 2) items[n++] = MakeChild(kNames[next_++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // next_ may pass 2. Next then returns nothing until Reset.
  HRESULT Skip(ULONG count) override {
    next_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumIDList**) override { return E_NOTIMPL; }

 private:
  ~Items() { TestServerObjectEnded(); }
  std::atomic<ULONG> refs_{1};
  size_t next_ = 0;
};

// The folder's view: a list view "Test Folder View" in the browser's window
// over the area it is given, holding the folder's two items. UIActivate
// writes its state into the list's title ("active"/"inactive"); a double
// click on an item asks the browser to go up (SBSP_PARENT), as a view's
// "up" command would.
class View final : public IShellView {
 public:
  View() {
    TestServerObjectBorn();
    NVPLAT_COM_OBJECT_BORN("TestView");
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IOleWindow || riid == IID_IShellView) {
      *object = static_cast<IShellView*>(this);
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
  // Before CreateViewWindow, and after DestroyViewWindow, this returns a null window with E_FAIL.
  HRESULT GetWindow(HWND* window) override {
    *window = list_;
    return list_ != nullptr ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
  HRESULT EnableModeless(BOOL) override { return S_OK; }
  // Every state other than SVUIA_DEACTIVATE is written as "active". Before the window exists, the
  // call changes nothing but still returns S_OK.
  HRESULT UIActivate(UINT state) override {
    if (list_ != nullptr) {
      SetWindowTextA(list_, state == SVUIA_DEACTIVATE ? "Test Folder View inactive" : "Test Folder View active");
    }
    return S_OK;
  }
  HRESULT Refresh() override { return S_OK; }
  // The browser's window becomes the parent, and the list fills the given area: {10, 20, 110, 80}
  // gives 100 × 60 at (10, 20). The browser reference taken here is held until DestroyViewWindow.
  HRESULT CreateViewWindow(IShellView*, LPCFOLDERSETTINGS, IShellBrowser* browser, RECT* area,
                           HWND* window) override {
    if (browser == nullptr || area == nullptr || window == nullptr) return E_INVALIDARG;
    HWND parent = nullptr;
    if (FAILED(browser->GetWindow(&parent)) || parent == nullptr) return E_FAIL;
    list_ = CreateWindowExA(0, WC_LISTVIEWA, "Test Folder View", WS_CHILD | WS_VISIBLE | LVS_REPORT,
                            area->left, area->top, area->right - area->left, area->bottom - area->top,
                            parent, nullptr, nullptr, nullptr);
    if (list_ == nullptr) return E_FAIL;
    browser_ = browser;
    browser_->AddRef();
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 120;
    column.pszText = const_cast<char*>("Item");
    SendMessageA(list_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    const char* names[] = {"alpha", "beta"};
    for (int i = 0; i < 2; ++i) {
      LVITEMA item{};
      item.mask = LVIF_TEXT;
      item.iItem = i;
      item.pszText = const_cast<char*>(names[i]);
      SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    *window = list_;
    return S_OK;
  }
  // Nulling both members makes a second call do nothing, so the destructor can call it after the
  // host already has.
  HRESULT DestroyViewWindow() override {
    if (list_ != nullptr) DestroyWindow(list_);
    list_ = nullptr;
    if (browser_ != nullptr) browser_->Release();
    browser_ = nullptr;
    return S_OK;
  }
  HRESULT GetCurrentInfo(LPFOLDERSETTINGS) override { return E_NOTIMPL; }
  HRESULT AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }
  HRESULT SaveViewState() override { return S_OK; }
  HRESULT SelectItem(PCUITEMID_CHILD, UINT) override { return E_NOTIMPL; }
  HRESULT GetItemObject(UINT, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
 private:
  ~View() {
    DestroyViewWindow();
    NVPLAT_COM_OBJECT_ENDED("TestView");
    TestServerObjectEnded();
  }
  std::atomic<ULONG> refs_{1};
  HWND list_ = nullptr;
  IShellBrowser* browser_ = nullptr;
};

// Enumerating needs IPersistFolder::Initialize first. The items' display names come straight from
// the bytes MakeChild wrote.
class Folder final : public IShellFolder, public IPersistFolder {
 public:
  Folder() {
    TestServerObjectBorn();
    NVPLAT_COM_OBJECT_BORN("TestFolder");
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IShellFolder) {
      *object = static_cast<IShellFolder*>(this);
    } else if (riid == IID_IPersistFolder || riid == IID_IPersist) {
      *object = static_cast<IPersistFolder*>(this);
    } else {
      *object = nullptr;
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
  HRESULT GetClassID(CLSID* clsid) override {
    *clsid = CLSID_NvTestFolder;
    return S_OK;
  }
  // Rejects an empty list and any list for which ILGetNext reports a further item. Only then does
  // enumeration become possible.
  HRESULT Initialize(PCIDLIST_ABSOLUTE list) override {
    if (ILIsEmpty(list) || ILGetNext(list) != nullptr) return E_INVALIDARG;
    initialized_ = true;
    return S_OK;
  }
  HRESULT ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE*, ULONG*) override {
    return E_NOTIMPL;
  }
  HRESULT EnumObjects(HWND, SHCONTF, IEnumIDList** items) override {
    if (!initialized_) return E_UNEXPECTED;
    *items = new Items;
    return S_OK;
  }
  HRESULT BindToObject(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT BindToStorage(PCUIDLIST_RELATIVE, IBindCtx*, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CompareIDs(LPARAM, PCUIDLIST_RELATIVE, PCUIDLIST_RELATIVE) override { return E_NOTIMPL; }
  HRESULT CreateViewObject(HWND, REFIID riid, void** object) override {
    *object = nullptr;
    if (riid != IID_IShellView) return E_NOINTERFACE;
    *object = static_cast<IShellView*>(new View);
    return S_OK;
  }
  HRESULT GetAttributesOf(UINT, PCUITEMID_CHILD_ARRAY, SFGAOF* in_out) override {
    *in_out = 0;
    return S_OK;
  }
  HRESULT GetUIObjectOf(HWND, UINT, PCUITEMID_CHILD_ARRAY, REFIID, UINT*, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF, STRRET* name) override {
    // A cb of MAX_PATH or more is rejected, so the name (cb - 2 bytes) and its terminator fit
    // cStr. "alpha" has cb 7: 5 bytes are copied and the zero goes at index 5.
    if (ILIsEmpty(item) || item->mkid.cb >= MAX_PATH) return E_INVALIDARG;
    name->uType = STRRET_CSTR;
    memcpy(name->cStr, item->mkid.abID, item->mkid.cb - 2u);
    name->cStr[item->mkid.cb - 2] = '\0';
    return S_OK;
  }
  HRESULT SetNameOf(HWND, PCUITEMID_CHILD, LPCWSTR, SHGDNF, PITEMID_CHILD*) override {
    return E_NOTIMPL;
  }

 private:
  ~Folder() {
    NVPLAT_COM_OBJECT_ENDED("TestFolder");
    TestServerObjectEnded();
  }
  std::atomic<ULONG> refs_{1};
  bool initialized_ = false;
};

}  // namespace

// The IShellFolder base is returned as IUnknown, with one reference. com_server's factory queries
// it for the wanted interface and then releases that reference.
IUnknown* NewTestFolder() { return static_cast<IShellFolder*>(new Folder); }
