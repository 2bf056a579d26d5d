// A COM server library for the runtime's tests (see com_server.h). It logs
// "com_server: attached" as a debug line when it is loaded, and tells the
// ledger about its objects (it is built as a debug build).
#include "com_server.h"

#include <atomic>

#include "nvplat/com.h"
#include "win32/debug.h"
#include "win32/modules.h"

// Defined in test_folder.cc. It returns a new folder holding one reference, which the caller owns.
IUnknown* NewTestFolder();  // test_folder.cc

namespace {

// Counts live factories, counted TestObjects and the folder's objects (through
// TestServerObjectBorn/Ended). DllCanUnloadNow needs it to be zero.
std::atomic<long> g_objects{0};
// The net count of LockServer calls: TRUE adds 1 and FALSE subtracts 1. An unmatched FALSE takes
// it below zero, which also keeps DllCanUnloadNow at S_FALSE.
std::atomic<long> g_locks{0};

class TestObject final : public IPersist {
 public:
  // Objects of the leaky class are built with counted false, so they skip g_objects. They are
  // still reported to the ledger, under a different name.
  TestObject(REFCLSID clsid, bool counted) : clsid_(clsid), counted_(counted) {
    if (counted_) ++g_objects;
    NVPLAT_COM_OBJECT_BORN(counted_ ? "TestObject" : "LeakyObject");
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPersist) {
      *object = static_cast<IPersist*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Deletion happens only here, when the count reaches 0. The destructor is private, so no other
  // code can delete the object.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
  }

 private:
  ~TestObject() {
    NVPLAT_COM_OBJECT_ENDED(counted_ ? "TestObject" : "LeakyObject");
    if (counted_) --g_objects;
  }
  CLSID clsid_;
  bool counted_;
  std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
 public:
  explicit Factory(REFCLSID clsid) : clsid_(clsid) { ++g_objects; }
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
  // On success the count goes 1 (new) → 2 (QueryInterface) → 1 (Release), leaving the caller's
  // single reference. If QueryInterface fails, the Release drops the count to 0 and the object is
  // destroyed.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The failing class returns before anything is built, so nothing is left to count or release.
    if (clsid_ == CLSID_NvTestFailingFactory) return E_OUTOFMEMORY;
    // The folder class gets a folder. Every other class gets a TestObject that is counted unless
    // it is the leaky class.
    IUnknown* made = clsid_ == CLSID_NvTestFolder
                         ? NewTestFolder()
                         : new TestObject(clsid_, clsid_ != CLSID_NvTestLeaky);
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  ~Factory() { --g_objects; }
  CLSID clsid_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// The folder's objects keep the server loaded too.
void TestServerObjectBorn() { ++g_objects; }
void TestServerObjectEnded() { --g_objects; }

extern "C" {

// Logs only on process attach, and returns TRUE for every reason.
__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) OutputDebugStringA("com_server: attached");
  return TRUE;
}

// Accepts four class ids. CLSID_NvTestNotServed and any other id get CLASS_E_CLASSNOTAVAILABLE. A
// factory counts in g_objects while it lives, and it follows the same create, QueryInterface,
// Release pattern as CreateInstance.
__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                 void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_NvTestObject && clsid != CLSID_NvTestFailingFactory &&
      clsid != CLSID_NvTestLeaky && clsid != CLSID_NvTestFolder) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  auto* factory = new Factory(clsid);
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

// Returns S_FALSE while any counted object, factory or server lock remains.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

}  // extern "C"
