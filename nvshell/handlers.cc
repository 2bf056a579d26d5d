// Creating and initialising the registered extension handlers (contract in
// handlers.h).
#include "handlers.h"

#include "nvplat/com.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/winnls.h"

namespace nvshell {

std::string Narrow(const WCHAR* text) {
  // A null pointer gives an empty string instead of a conversion call.
  if (text == nullptr) return "";
  // The size query counts the terminating NUL, so n <= 1 means empty input or a failed conversion;
  // for "ab" n is 3, and pop_back drops the NUL to leave "ab".
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::u16string Wide(const std::string& text) {
  // Same two-pass conversion as Narrow, the other way; the first call's count includes the NUL
  // that pop_back removes.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return u"";
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  out.pop_back();
  return out;
}

void Trace(const std::string& text) { OutputDebugStringA(("nvshell: " + text).c_str()); }

// Only in-process servers are created; on failure the HRESULT is traced as eight hex digits and
// null is returned, so callers skip that handler.
void* CreateHandler(const nvplat::ShellHandler& handler, REFIID riid) {
  void* object = nullptr;
  HRESULT hr = CoCreateInstance(handler.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, &object);
  if (FAILED(hr) || object == nullptr) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    Trace("handler " + nvplat::GuidToString(handler.clsid) + " (" + handler.key +
          ") skipped: " + code);
    return nullptr;
  }
  return object;
}

IDataObject* DataObjectFor(const std::string& item) {
  // Converts the path to an item id list, binds to its parent folder and asks that folder for a
  // data object on the single last item; the list is freed on every path after it is created.
  PIDLIST_ABSOLUTE list = ILCreateFromPathA(item.c_str());
  if (list == nullptr) return nullptr;
  IShellFolder* parent = nullptr;
  PCUITEMID_CHILD last = nullptr;
  IDataObject* data = nullptr;
  if (SUCCEEDED(SHBindToParent(list, IID_IShellFolder, reinterpret_cast<void**>(&parent), &last))) {
    if (FAILED(parent->GetUIObjectOf(nullptr, 1, &last, IID_IDataObject, nullptr,
                                     reinterpret_cast<void**>(&data)))) {
      data = nullptr;
    }
    parent->Release();
  }
  ILFree(list);
  return data;
}

// Each handler is initialised with the item's folder and data object and then asked for riid; the
// IShellExtInit reference is released either way, so the vector holds only riid references, which
// the caller gives back through ReleaseAll.
std::vector<IUnknown*> InitializedHandlers(nvplat::HandlerKind kind, const std::string& item,
                                           REFIID riid) {
  std::vector<IUnknown*> out;
  std::vector<nvplat::ShellHandler> handlers = nvplat::ShellHandlers(kind, item);
  if (handlers.empty()) return out;
  IDataObject* data = DataObjectFor(item);
  if (data == nullptr) return out;
  // The folder is the text before the last backslash; "C:\\a.txt" gives "C:", which gets a
  // backslash so it names the drive root.
  std::string folder = item.substr(0, item.find_last_of('\\'));
  if (folder.size() == 2) folder += '\\';
  PIDLIST_ABSOLUTE folder_list = ILCreateFromPathA(folder.c_str());
  for (const nvplat::ShellHandler& handler : handlers) {
    auto* init = static_cast<IShellExtInit*>(CreateHandler(handler, IID_IShellExtInit));
    if (init == nullptr) continue;
    HRESULT hr = init->Initialize(folder_list, data, nullptr);
    void* wanted = nullptr;
    if (SUCCEEDED(hr)) hr = init->QueryInterface(riid, &wanted);
    init->Release();
    if (FAILED(hr) || wanted == nullptr) {
      Trace("handler " + nvplat::GuidToString(handler.clsid) + " refused " + item);
      continue;
    }
    out.push_back(static_cast<IUnknown*>(wanted));
  }
  ILFree(folder_list);
  data->Release();
  return out;
}

void ReleaseAll(std::vector<IUnknown*>* objects) {
  for (IUnknown* object : *objects) object->Release();
  objects->clear();
}

// Only real directories reach the hooks; a missing file, a plain file or a reparse point gets
// IDYES at once.
UINT AskCopyHooks(HWND owner, UINT operation, const std::string& source,
                  const std::string& destination) {
  DWORD attributes = GetFileAttributesA(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return IDYES;
  }
  DWORD destination_attributes =
      destination.empty() ? 0 : GetFileAttributesA(destination.c_str());
  // An empty or unreadable destination is reported to the hooks with attributes 0.
  if (destination_attributes == INVALID_FILE_ATTRIBUTES) destination_attributes = 0;
  for (const nvplat::ShellHandler& handler :
       nvplat::ShellHandlers(nvplat::HandlerKind::kCopyHook, source)) {
    auto* hook = static_cast<ICopyHookA*>(CreateHandler(handler, IID_ICopyHookA));
    if (hook == nullptr) continue;
    UINT answer = hook->CopyCallback(owner, operation, 0, source.c_str(), attributes,
                                     destination.empty() ? nullptr : destination.c_str(),
                                     destination_attributes);
    hook->Release();
    // The first hook answering IDNO or IDCANCEL decides the result, and the hooks after it are not
    // asked.
    if (answer == IDNO || answer == IDCANCEL) {
      Trace("copy hook " + nvplat::GuidToString(handler.clsid) + " refused " + source);
      return answer;
    }
  }
  return IDYES;
}

}  // namespace nvshell
