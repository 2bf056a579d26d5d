// The library's start and its exports: the five class factories (only the
// notes folder's is used by the shell; the others register the classes the
// folder makes itself) and the registration that puts the folder on the
// desktop.
#include <memory>

#include "databases.h"
#include "enum_idlist.h"
#include "extract_icon.h"
#include "forms/com_server.h"
#include "forms/form.h"
#include "library.h"
#include "notesdb/settings.h"
#include "nvplat/com.h"
#include "nvplat/modules.h"
#include "shell_folder.h"
#include "win32/debug.h"

namespace nvspc {
namespace {

// The server's name: the prefix of its program ids.
constexpr char kServerName[] = "nvspc";
constexpr DWORD kFolderAttributesSize = sizeof nvnotes::kShellFolderAttributes;
// The position of "MAINICON" among the library's icon groups.
constexpr char kMainIconIndex[] = ",3";

// A class the folder makes itself: the factory only registers it.
HRESULT NotCreatable(REFIID, void** object) {
  if (object != nullptr) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The notes folder's factory: the standard entries plus those that place
// the folder on the desktop.
class TNamespaceExtensionFactory final : public forms::TComObjectFactory {
 public:
  TNamespaceExtensionFactory()
      : TComObjectFactory(CLSID_NotesFolder, "", nvnotes::kFolderDescription, [](REFIID riid, void** object) {
          auto* folder = new TShellFolderImpl;
          HRESULT hr = folder->QueryInterface(riid, object);
          folder->Release();
          return hr;
        }) {
    OutputDebugStringA("TNamespaceExtensionFactory.Create");
  }

  HRESULT UpdateRegistry(bool do_register, const std::string& server,
                         const std::string& library) override {
    const std::string id = nvnotes::kFolderClsid;
    const std::string clsid_key = std::string("CLSID\\") + id;
    const std::string namespace_key = nvnotes::kNamespaceKey + id;
    if (!do_register) {
      HRESULT hr = UnregisterStandard(server);
      if (FAILED(hr)) return hr;
      LONG rc = forms::DeleteRegistryTree(HKEY_LOCAL_MACHINE, namespace_key);
      if (rc != ERROR_SUCCESS) return forms::RegistryFailure(rc, "unregistering " + namespace_key);
      HKEY approved;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kApprovedKey, 0, KEY_ALL_ACCESS, &approved) ==
          ERROR_SUCCESS) {
        rc = RegDeleteValueA(approved, id.c_str());
        RegCloseKey(approved);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
          return forms::RegistryFailure(rc, "unregistering the approved entry");
        }
      }
      return S_OK;
    }
    HRESULT hr = RegisterStandard(server, library);
    if (FAILED(hr)) return hr;
    const std::string description = nvnotes::kFolderDescription;
    struct Step {
      HKEY root;
      std::string key;
      const char* name;
      std::string text;
    };
    const Step steps[] = {
        {HKEY_CLASSES_ROOT, clsid_key + "\\InprocServer32", nullptr, library},
        {HKEY_LOCAL_MACHINE, nvnotes::kApprovedKey, id.c_str(), description},
        {HKEY_CLASSES_ROOT, clsid_key + "\\InprocServer32", nvnotes::kThreadingModelValue,
         nvnotes::kApartment},
        {HKEY_LOCAL_MACHINE, namespace_key, nullptr, description},
    };
    for (const Step& step : steps) {
      LONG rc = forms::SetRegistryText(step.root, step.key, step.name, step.text);
      if (rc != ERROR_SUCCESS) return forms::RegistryFailure(rc, "registering " + step.key);
    }
    LONG rc = forms::SetRegistryBinary(HKEY_CLASSES_ROOT, clsid_key + "\\ShellFolder",
                                       nvnotes::kShellFolderAttributesValue,
                                       nvnotes::kShellFolderAttributes, kFolderAttributesSize);
    if (rc == ERROR_SUCCESS) {
      rc = forms::SetRegistryText(HKEY_CLASSES_ROOT, clsid_key + "\\DefaultIcon", nullptr,
                                  library + kMainIconIndex);
    }
    return rc == ERROR_SUCCESS ? S_OK : forms::RegistryFailure(rc, "registering " + clsid_key);
  }
};

forms::TComServer& Server() {
  static forms::TComServer* server = [] {
    auto* made = new forms::TComServer(kServerName);
    made->Add(std::make_unique<TNamespaceExtensionFactory>());
    const struct {
      const char* clsid;
      const char* name;
    } others[] = {{nvnotes::kEnumIdListClsid, "TEnumIDListImpl"},
                  {nvnotes::kExtractIconClsid, "TExtractIconImpl"},
                  {nvnotes::kViewClsid, "TShellViewImpl"},
                  {nvnotes::kContextMenuClsid, "ContextMenuImpl"}};
    for (const auto& other : others) {
      std::optional<GUID> clsid = nvplat::GuidFromString(other.clsid);
      if (clsid) made->Add(std::make_unique<forms::TComObjectFactory>(*clsid, other.name, "", NotCreatable));
    }
    return made;
  }();
  return *server;
}

// The factories exist from the library's start, as the trace line says.
const bool g_started = (Server(), true);

}  // namespace

HINSTANCE LibraryModule() {
  return nvplat::ModuleFromAddress(reinterpret_cast<const void*>(&LibraryModule));
}

}  // namespace nvspc

#define NVSPC_EXPORT extern "C" __attribute__((visibility("default")))

NVSPC_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return nvspc::Server().GetClassObject(clsid, riid, object);
}

// The library stays while an object, a lock or a form of it lives (a search
// form outlives the view that opened it).
NVSPC_EXPORT HRESULT DllCanUnloadNow() {
  return nvspc::Server().CanUnloadNow() == S_OK && forms::TForm::Alive() == 0 ? S_OK : S_FALSE;
}

NVSPC_EXPORT HRESULT DllRegisterServer() { return nvspc::Server().RegisterServer(); }
NVSPC_EXPORT HRESULT DllUnregisterServer() { return nvspc::Server().UnregisterServer(); }
