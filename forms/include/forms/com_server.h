// COM server support for an in-process server library: reference-counted
// objects that keep the server loaded while they live, class factories for
// the server's T...Impl classes, and the four exports' work
// (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer).
//
// Standard registration of a factory, below HKEY_CLASSES_ROOT:
//   CLSID\{id}                    default: the description (or class name)
//   CLSID\{id}\InprocServer32     default: the library's file; ThreadingModel
//   CLSID\{id}\ProgID             default: server.ClassName (with a prog id)
//   server.ClassName\Clsid        default: {id}            (with a prog id)
// Unregistration deletes those keys again. A failing registry call stops
// the registration and its error code comes back as an HRESULT, with the
// system's message text on the debug output.
//
// All calls come on the thread that uses the server's objects; the counts
// are atomic so that DllCanUnloadNow may be asked from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/objbase.h"
#include "win32/registry.h"

namespace forms {

// Objects and locks of the server now; DllCanUnloadNow is S_OK at zero.
void ComServerObjectBorn();
void ComServerObjectEnded();
long ComServerObjects();

// IUnknown for a class implementing the interfaces I...: the count starts
// at 1 (the creator's reference) and the object deletes itself at 0.
// Derived classes answer QueryInterface through Interface().
template <typename... I>
class TComObject : public I... {
 public:
  TComObject() { ComServerObjectBorn(); }
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = Interface(riid);
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~TComObject() { ComServerObjectEnded(); }
  // The interface pointer for riid (IUnknown included), or null.
  virtual void* Interface(REFIID riid) = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

// Makes a new object of a class and answers QueryInterface on it.
using ComCreator = std::function<HRESULT(REFIID riid, void** object)>;

// Threading models a factory registers.
inline constexpr char kApartmentThreading[] = "Apartment";

class TComObjectFactory {
 public:
  // `class_name` empty: the class gets no program id.
  TComObjectFactory(REFCLSID clsid, std::string class_name, std::string description,
                    ComCreator create);
  virtual ~TComObjectFactory() = default;

  REFCLSID ClassId() const { return clsid_; }
  const std::string& ClassName() const { return class_name_; }
  const std::string& Description() const { return description_; }
  HRESULT CreateInstance(REFIID riid, void** object) const { return create_(riid, object); }

  // The registry entries of the class, made (true) or removed (false).
  // `server` is the server's name, `library` its file. Overrides add their
  // own entries around the standard ones.
  virtual HRESULT UpdateRegistry(bool do_register, const std::string& server,
                                 const std::string& library);

 protected:
  HRESULT RegisterStandard(const std::string& server, const std::string& library);
  HRESULT UnregisterStandard(const std::string& server);

 private:
  CLSID clsid_;
  std::string class_name_;
  std::string description_;
  ComCreator create_;
};

// The server: its name (the prefix of its program ids) and its factories.
class TComServer {
 public:
  explicit TComServer(std::string name) : name_(std::move(name)) {}
  void Add(std::unique_ptr<TComObjectFactory> factory);

  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);
  HRESULT CanUnloadNow() const;
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // The file of the library this support is linked into, as the registry
  // names it (a drive path when it lies on a mapped drive).
  static std::string LibraryFile();

 private:
  std::string name_;
  std::vector<std::unique_ptr<TComObjectFactory>> factories_;
};

// Registry helpers for registrations: create the key when missing and set
// a value (null name: the default value). ERROR_SUCCESS or the error.
LONG SetRegistryText(HKEY root, const std::string& key, const char* name, const std::string& text);
LONG SetRegistryBinary(HKEY root, const std::string& key, const char* name, const void* data,
                       DWORD size);
// Deletes a key and every key below it; ERROR_SUCCESS also when missing.
LONG DeleteRegistryTree(HKEY root, const std::string& key);
// An HRESULT for a registry error, with its message on the debug output.
HRESULT RegistryFailure(LONG error, const std::string& what);

}  // namespace forms
