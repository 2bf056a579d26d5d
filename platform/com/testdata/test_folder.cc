// The test server's namespace extension (CLSID_NvTestFolder): a folder
// holding "alpha" and "beta", whose items are [cb][name]. It lists nothing
// until IPersistFolder::Initialize has given it a one-item place.
#include <atomic>
#include <cstring>
#include <string>

#include "com_server.h"
#include "nvplat/com.h"
#include "win32/shlobj.h"

void TestServerObjectBorn();
void TestServerObjectEnded();

namespace {

PITEMID_CHILD MakeChild(const std::string& name) {
  size_t cb = 2 + name.size();
  auto* list = static_cast<PITEMID_CHILD>(CoTaskMemAlloc(cb + 2));
  USHORT cb16 = static_cast<USHORT>(cb);
  memcpy(list, &cb16, 2);
  memcpy(reinterpret_cast<BYTE*>(list) + 2, name.data(), name.size());
  memset(reinterpret_cast<BYTE*>(list) + cb, 0, 2);
  return list;
}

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
  HRESULT Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override {
    static const char* const kNames[] = {"alpha", "beta"};
    ULONG n = 0;
    while (n < count && next_ < 2) items[n++] = MakeChild(kNames[next_++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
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
  HRESULT CreateViewObject(HWND, REFIID, void** object) override {
    *object = nullptr;
    return E_NOTIMPL;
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

IUnknown* NewTestFolder() { return static_cast<IShellFolder*>(new Folder); }
