// The server side of NVMgr: the library's entry point, the two exported COM
// functions, the class factory, and the databases the extension reads and
// writes notes in (see shell_ext.h for the module state).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "notesdb/nvdb_exception.h"
#include "nvplat/com.h"
#include "shell_ext.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/modules.h"
#include "win32/registry.h"

#define NVMGR_EXPORT extern "C" __attribute__((visibility("default")))

namespace nvmgr {
namespace {

UINT g_object_count = 0;
HINSTANCE g_instance = nullptr;
HWND g_explorer_window = nullptr;
// Destroyed with the library's static objects, after the detach closed it.
QORNVDB g_main;
QORNVDB* g_removable[26] = {};
QORNVDB* g_current = &g_main;

// Makes the shell's windows show full paths in their title and address bar,
// which the dialog hook reads a folder's path from. A missing key is left
// missing.
void ShowFullPaths() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, nvnotes::kCabinetStateKey, 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  const DWORD one = 1;
  for (const char* value : {nvnotes::kFullPathValue, nvnotes::kFullPathAddressValue}) {
    RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  }
  RegFlushKey(key);
  RegCloseKey(key);
}

class CShellExtClassFactory final : public IClassFactory {
 public:
  CShellExtClassFactory() {
    Trace("CShellExtClassFactory::CShellExtClassFactory()\r\n");
    ObjectBorn();
    nvplat::ComLedgerBorn("CShellExtClassFactory");
  }
  CShellExtClassFactory(const CShellExtClassFactory&) = delete;
  CShellExtClassFactory& operator=(const CShellExtClassFactory&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    Trace("CShellExtClassFactory::QueryInterface()\r\n");
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    int32_t left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    Trace("CShellExtClassFactory::CreateInstance()\r\n");
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    CShellExt* ext = new (std::nothrow) CShellExt();
    if (ext == nullptr) return E_OUTOFMEMORY;
    // A count of 0 until the first QueryInterface: an unknown interface
    // leaves the object unowned, so it is released here.
    ext->AddRef();
    HRESULT hr = ext->QueryInterface(riid, object);
    ext->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~CShellExtClassFactory() {
    Trace("CShellExtClassFactory::~CShellExtClassFactory()\r\n");
    nvplat::ComLedgerEnded("CShellExtClassFactory");
    ObjectEnded();
  }
  std::atomic<int32_t> refs_{0};
};

}  // namespace

HINSTANCE ModuleInstance() { return g_instance; }
UINT* ObjectCount() { return &g_object_count; }
void ObjectBorn() { std::atomic_ref<UINT>(g_object_count).fetch_add(1); }
void ObjectEnded() { std::atomic_ref<UINT>(g_object_count).fetch_sub(1); }
HWND& ExplorerWindow() { return g_explorer_window; }

void Trace(const char* text) { OutputDebugStringA(text); }

void Tracef(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringA(text);
}

int32_t SelectDatabase(char letter) {
  const unsigned char c = static_cast<unsigned char>(letter);
  // A first character that is no drive letter (a network path "\\server")
  // belongs to the main table, as does every drive that is not removable.
  const char root[4] = {letter, ':', '\\', '\0'};
  if (!isalpha(c) || GetDriveTypeA(root) != DRIVE_REMOVABLE) {
    g_current = &g_main;
    return g_main.isOpen;
  }
  try {
    QORNVDB*& slot = g_removable[toupper(c) - 'A'];
    if (slot == nullptr) {
      // The drive's table lives in its root: "E:" names that folder.
      const char designator[3] = {letter, ':', '\0'};
      slot = new (std::nothrow) QORNVDB("NVUtils", designator);
      if (slot == nullptr) return 0;
    }
    g_current = slot;
    if (slot->isOpen == 0) slot->StartDB(nvnotes::kDefaultTable);
    return slot->isOpen;
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
    return 0;
  }
}

QORNVDB* CurrentDatabase() { return g_current; }

const char* KeyOf(const char* path) {
  return g_current->explicitDir != 0 && path[0] != '\0' ? path + 2 : path;
}

std::optional<nvnotes::StoredKeyOwner> FindNote(const char* path, std::string* stored) {
  if (g_current->SetKey(KeyOf(path)) != 2) return std::nullopt;
  const char* key = g_current->GetKey();
  if (key == nullptr) return std::nullopt;
  // A drive's own table keys without the drive: the stored item's full path
  // puts the table's "E:" back before the key.
  std::string full = g_current->explicitDir != 0 ? std::string(g_current->GetDBPath()) + key : key;
  nvnotes::StoredKeyOwner owner = nvnotes::OwnerOfStoredKey(path, full);
  if (stored != nullptr) *stored = std::move(full);
  return owner;
}

void CloseDriveDatabase() {
  if (g_current->explicitDir == 0) return;
  try {
    g_current->TerminateDB(0);
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
  }
}

}  // namespace nvmgr

using namespace nvmgr;

NVMGR_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    Trace("In DLLMain, DLL_PROCESS_ATTACH\r\n");
    DisableThreadLibraryCalls(instance);
    g_instance = instance;
    ShowFullPaths();
    try {
      g_main.StartDB(nvnotes::kDefaultTable);
    } catch (const QORNVDBException& e) {
      nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
      return FALSE;
    }
    return TRUE;
  }
  if (reason == DLL_PROCESS_DETACH) {
    Trace("In DLLMain, DLL_PROCESS_DETACH\r\n");
    // The drives' own objects are left as they are (a drive's table is
    // open only between a page's operations or after a column read).
    try {
      g_main.TerminateDB(0);
    } catch (const QORNVDBException& e) {
      Tracef("NVMgr: closing the notes table: %s\n", e.text);
    }
  }
  return TRUE;
}

NVMGR_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  Trace("In DllGetClassObject\r\n");
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ShellExtension) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) CShellExtClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  factory->AddRef();
  HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

NVMGR_EXPORT HRESULT DllCanUnloadNow() {
  return std::atomic_ref<UINT>(g_object_count).load() == 0 ? S_OK : S_FALSE;
}
