/*
 * Implements an in-process COM server: TComServer keeps one TComObjectFactory per class id, hands
 * out a class factory object for a requested class, writes or removes each class's registry
 * entries, and says whether the module may unload. Live objects and server locks are counted in
 * two process-wide counters, and unloading is allowed only while their sum is zero. The registry
 * helpers create, write and delete keys under a root, deleting subkeys before their parent.
 */
#include "forms/com_server.h"

#include <vector>

#include "nvplat/com.h"
#include "nvplat/modules.h"
#include "win32/debug.h"
#include "win32/base.h"

namespace forms {
namespace {

// Objects alive, raised and lowered through ComServerObjectBorn and ComServerObjectEnded.
std::atomic<long> g_objects{0};
// Net count of LockServer calls: each lock adds one and each unlock takes one away.
std::atomic<long> g_locks{0};

class ClassFactory final : public TComObject<IClassFactory> {
 public:
  explicit ClassFactory(const TComObjectFactory* factory) : factory_(factory) {}
  // *object is cleared before any check, so a caller never sees a stale pointer on failure;
  // aggregation is refused and creation is left to the owning factory.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return factory_->CreateInstance(riid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }

 private:
  // Answers only IUnknown and IClassFactory; any other interface id gives nullptr.
  void* Interface(REFIID riid) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
    return nullptr;
  }
  // Not owned: points into the server's factory list.
  const TComObjectFactory* factory_;
};

}  // namespace

void ComServerObjectBorn() { ++g_objects; }
void ComServerObjectEnded() { --g_objects; }
// Locks count as well as objects, so a held lock keeps the module loaded with no live objects; two
// objects and one lock give 3.
long ComServerObjects() { return g_objects + g_locks; }

TComObjectFactory::TComObjectFactory(REFCLSID clsid, std::string class_name,
                                     std::string description, ComCreator create)
    : clsid_(clsid),
      class_name_(std::move(class_name)),
      description_(std::move(description)),
      create_(std::move(create)) {}

HRESULT TComObjectFactory::UpdateRegistry(bool do_register, const std::string& server,
                                          const std::string& library) {
  // Unregistering deletes the class and ProgID trees and ignores the library path.
  return do_register ? RegisterStandard(server, library) : UnregisterStandard(server);
}

HRESULT TComObjectFactory::RegisterStandard(const std::string& server, const std::string& library) {
  const std::string key = "CLSID\\" + nvplat::GuidToString(clsid_);
  // The ProgID is the server name, a dot and the class name, so server "Notes" and class
  // "Document" give "Notes.Document"; with no class name only the CLSID tree is written.
  const std::string prog_id = class_name_.empty() ? "" : server + "." + class_name_;
  // Each step runs only if the previous one succeeded, so the first failing code is the one
  // reported; the default value is the description, or the class name when the description is
  // empty.
  LONG rc = SetRegistryText(HKEY_CLASSES_ROOT, key, nullptr,
                            description_.empty() ? class_name_ : description_);
  if (rc == ERROR_SUCCESS) rc = SetRegistryText(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr, library);
  if (rc == ERROR_SUCCESS) {
    rc = SetRegistryText(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel",
                         kApartmentThreading);
  }
  // The ProgID entries point both ways: the class's ProgID subkey names the ProgID, and the
  // ProgID's Clsid subkey names the class id back.
  if (rc == ERROR_SUCCESS && !prog_id.empty()) {
    rc = SetRegistryText(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr, prog_id);
    if (rc == ERROR_SUCCESS) {
      rc = SetRegistryText(HKEY_CLASSES_ROOT, prog_id, nullptr,
                           description_.empty() ? class_name_ : description_);
    }
    if (rc == ERROR_SUCCESS) {
      rc = SetRegistryText(HKEY_CLASSES_ROOT, prog_id + "\\Clsid", nullptr,
                           nvplat::GuidToString(clsid_));
    }
  }
  return rc == ERROR_SUCCESS ? S_OK : RegistryFailure(rc, "registering " + key);
}

HRESULT TComObjectFactory::UnregisterStandard(const std::string& server) {
  const std::string key = "CLSID\\" + nvplat::GuidToString(clsid_);
  // A missing key counts as success in DeleteRegistryTree, so unregistering twice does not fail.
  LONG rc = DeleteRegistryTree(HKEY_CLASSES_ROOT, key);
  if (rc == ERROR_SUCCESS && !class_name_.empty()) {
    rc = DeleteRegistryTree(HKEY_CLASSES_ROOT, server + "." + class_name_);
  }
  return rc == ERROR_SUCCESS ? S_OK : RegistryFailure(rc, "unregistering " + key);
}

void TComServer::Add(std::unique_ptr<TComObjectFactory> factory) {
  factories_.push_back(std::move(factory));
}

HRESULT TComServer::GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const auto& factory : factories_) {
    if (factory->ClassId() != clsid) continue;
    // The reference held through made is dropped after the query; the caller keeps the object only
    // through the pointer the query filled.
    auto* made = new ClassFactory(factory.get());
    HRESULT hr = made->QueryInterface(riid, object);
    made->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT TComServer::CanUnloadNow() const { return ComServerObjects() == 0 ? S_OK : S_FALSE; }

HRESULT TComServer::RegisterServer() {
  // Resolved once, so every class is registered against the same module path; an unresolvable path
  // stops with E_UNEXPECTED before any key is written.
  const std::string library = LibraryFile();
  if (library.empty()) return E_UNEXPECTED;
  for (const auto& factory : factories_) {
    // Stops at the first failing class, leaving the classes before it registered.
    HRESULT hr = factory->UpdateRegistry(true, name_, library);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT TComServer::UnregisterServer() {
  HRESULT result = S_OK;
  for (const auto& factory : factories_) {
    HRESULT hr = factory->UpdateRegistry(false, name_, LibraryFile());
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;  // remove what can be removed
  }
  return result;
}

std::string TComServer::LibraryFile() {
  // The address of this function lies in the module that holds the server, so the path is that
  // module's file and not the host process's executable.
  HMODULE module = nvplat::ModuleFromAddress(reinterpret_cast<const void*>(&TComServer::LibraryFile));
  char file[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(module, file, sizeof file);
  // Zero means failure, and a length that reaches the buffer's end is rejected as possibly cut
  // short.
  if (length == 0 || length >= sizeof file - 1) return "";
  return std::string(file, length);
}

// Creates the key if missing and writes the text as REG_SZ; a null name sets the key's default
// value, and the size counts the terminating null.
LONG SetRegistryText(HKEY root, const std::string& key, const char* name, const std::string& text) {
  HKEY handle;
  LONG rc = RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
  RegCloseKey(handle);
  return rc;
}

LONG SetRegistryBinary(HKEY root, const std::string& key, const char* name, const void* data,
                       DWORD size) {
  HKEY handle;
  LONG rc = RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(handle, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
  RegCloseKey(handle);
  return rc;
}

// Deletes a key and everything under it depth-first; a key that is already gone counts as success
// at both the open and the final delete.
LONG DeleteRegistryTree(HKEY root, const std::string& key) {
  HKEY handle;
  LONG rc = RegOpenKeyExA(root, key.c_str(), 0, KEY_ALL_ACCESS, &handle);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  // The registry refuses to delete a key with subkeys: children first.
  std::vector<std::string> children;
  // Names are gathered until enumeration fails, which ends the loop, and the handle is closed
  // before any child is deleted.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(handle, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name, size);
  }
  RegCloseKey(handle);
  for (const std::string& child : children) {
    rc = DeleteRegistryTree(root, key + "\\" + child);
    if (rc != ERROR_SUCCESS) return rc;
  }
  rc = RegDeleteKeyA(root, key.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Writes "what: system message" to the debugger output and returns the Win32 error as an HRESULT,
// so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT RegistryFailure(LONG error, const std::string& what) {
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  OutputDebugStringA((what + ": " + text).c_str());
  return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

}  // namespace forms
