// The shell extension handlers registered for an item (contract in
// nvplat/shell.h).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nvplat/com.h"
#include "nvplat/shell.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

// Registry key below HKEY_LOCAL_MACHINE whose value names are class ids; Approved looks only for a
// value named after the class id string.
constexpr char kApprovedKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Reads the unnamed (default) value of root\path. Returns nullopt when the key does not open, the
// query fails (a value too large for the buffer fails too), or the value is not REG_SZ or
// REG_EXPAND_SZ.
std::optional<std::string> DefaultValue(HKEY root, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char value[512];
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Terminating at the returned size works whether or not the stored data holds its own NUL. For
  // "txtfile" stored with its NUL, size is 8 and value[8] is cleared; the std::string stops at the
  // first NUL, giving 7 characters.
  value[std::min<size_t>(size, sizeof value - 1)] = '\0';
  return std::string(value);
}

// True only when the Approved key opens and holds a value named by the class id string; the
// value's type and data are not read. A missing key gives false for every class id.
bool Approved(const GUID& clsid) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::string name = nvplat::GuidToString(clsid);
  bool found = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// The handler named by `key` (below HKCR): its name, or its default value,
// is the class id.
void AddHandler(const std::string& key, const std::string& name,
                std::vector<nvplat::ShellHandler>& out) {
  // The subkey name is tried first, so a key named after a class id is used directly; a key with
  // any other name falls back to its default value.
  std::optional<GUID> clsid = nvplat::GuidFromString(name);
  if (!clsid) {
    std::optional<std::string> value = DefaultValue(HKEY_CLASSES_ROOT, key);
    if (value) clsid = nvplat::GuidFromString(*value);
  }
  if (!clsid) {
    OutputDebugStringA(("shell: handler key names no class id: " + key).c_str());
    return;
  }
  // Duplicates are dropped by class id. The first key that names a class wins, so a handler listed
  // under both "*" and the extension's class keeps the "*" key.
  for (const nvplat::ShellHandler& h : out) {
    if (IsEqualGUID(h.clsid, *clsid)) return;
  }
  out.push_back({*clsid, key, Approved(*clsid)});
}

// Every handler listed below HKCR\<cls>\shellex\<list>.
void AddListed(const std::string& cls, const char* list, std::vector<nvplat::ShellHandler>& out) {
  // For cls "txtfile" and list "ContextMenuHandlers" this opens
  // HKCR\txtfile\shellex\ContextMenuHandlers.
  std::string path = cls + "\\shellex\\" + list;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  std::vector<std::string> names;
  // Enumeration stops at the first failing index, which includes running out of subkeys and a name
  // longer than the buffer. Names are gathered before the key is closed, and AddHandler then opens
  // each subkey itself.
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  for (const std::string& name : names) AddHandler(path + "\\" + name, name, out);
}

// The class key of a file's extension (".txt" → its default value, or the
// extension's own key when it has none); nullopt without an extension.
std::optional<std::string> ExtensionClass(const std::string& item, std::string* extension) {
  // The dot must follow the last backslash and must not be the final character: "a.txt" gives
  // ".txt", while "C:\x.d\file" and "a." give nullopt.
  size_t slash = item.find_last_of('\\');
  size_t dot = item.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot + 1 == item.size()) {
    return std::nullopt;
  }
  *extension = item.substr(dot);
  std::optional<std::string> cls = DefaultValue(HKEY_CLASSES_ROOT, *extension);
  // A missing or empty default value on ".txt" makes ".txt" itself the class key.
  return cls && !cls->empty() ? *cls : *extension;
}

}  // namespace

namespace nvplat {

std::vector<ShellHandler> ShellHandlers(HandlerKind kind, const std::string& item) {
  std::vector<ShellHandler> out;
  // "C:" and "C:\" (two or three characters with a colon second) count as drives and are treated
  // as folders without asking the file system.
  bool drive = item.size() <= 3 && item.size() >= 2 && item[1] == ':';
  DWORD attributes = drive ? FILE_ATTRIBUTE_DIRECTORY : GetFileAttributesA(item.c_str());
  // A path that does not exist yields INVALID_FILE_ATTRIBUTES and is handled as a file, so "*" and
  // its extension class still apply.
  bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  std::vector<std::string> classes;
  std::string extension;
  // Folders and drives get no extension class, and `extension` stays empty for them.
  std::optional<std::string> ext_class = folder ? std::nullopt : ExtensionClass(item, &extension);
  if (drive) {
    classes = {"Drive", "Folder"};
  } else if (folder) {
    classes = {"Directory", "Folder"};
  } else {
    // "*" goes first, so with de-duplication its handlers take precedence over those of the
    // extension's class.
    classes = {"*"};
    if (ext_class) classes.push_back(*ext_class);
  }
  switch (kind) {
    case HandlerKind::kPropertySheet:
      for (const std::string& c : classes) AddListed(c, "PropertySheetHandlers", out);
      break;
    case HandlerKind::kContextMenu:
      for (const std::string& c : classes) AddListed(c, "ContextMenuHandlers", out);
      break;
    case HandlerKind::kColumn:
      // Columns belong to the folder listed, not to its items.
      for (const std::string& c : classes) {
        if (c != "*") AddListed(c, "ColumnHandlers", out);
      }
      break;
    case HandlerKind::kCopyHook:
      // Copy hooks always come from the Directory class, whatever item is named.
      AddListed("Directory", "CopyHookHandlers", out);
      break;
    case HandlerKind::kInfoTip: {
      // Info-tip handlers are the default value of shellex\{IID_IQueryInfo}. For "a.txt" whose
      // extension class is "txtfile", the keys are tried in this order: ".txt\shellex\{…}",
      // "txtfile\shellex\{…}", then "*\shellex\{…}".
      std::string tip = "\\shellex\\" + GuidToString(IID_IQueryInfo);
      std::vector<std::string> keys;
      if (!extension.empty()) keys.push_back(extension + tip);
      if (ext_class && *ext_class != extension) keys.push_back(*ext_class + tip);
      for (const std::string& c : classes) {
        if (!ext_class || c != *ext_class) keys.push_back(c + tip);
      }
      for (const std::string& key : keys) {
        // A key without a default value is skipped. The value is passed as the name, so a value
        // that is not a class id makes AddHandler read the same default again, fail, and trace it.
        std::optional<std::string> value = DefaultValue(HKEY_CLASSES_ROOT, key);
        if (value) AddHandler(key, *value, out);
      }
      break;
    }
  }
  return out;
}

}  // namespace nvplat
