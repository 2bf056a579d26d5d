// The registry calls over the registry file (format: registry_store.cc).
//
// Each process keeps the parsed tree and the stamp (inode, size, times, and
// the write counter from the first line) of the file it came from. Every call
// first compares that stamp with the file's (one open and a short read), and
// re-reads the file only when it changed (or was written in the last two
// seconds, when only a byte comparison can tell). A change runs under the machine-wide
// lock "registry.lock": re-check the file, apply the change to a copy of the
// tree, and write the copy only when its text differs from the current one.
//
// Open keys are remembered by hive and path, not by node: a key deleted by
// another process is noticed at the next call through a handle to it.
#include "win32/registry.h"

#include <sys/time.h>

#include <ctime>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/registry_file.h"
#include "registry_store.h"
#include "win32/debug.h"
#include "win32/machine.h"

namespace nvplat {

std::string RegistryFilePath() { return MachinePath("registry"); }

namespace {

using reg::Key;
using reg::Tree;
using reg::Value;

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr uintptr_t kFirstHandle = 0x1000;

struct OpenKey {
  int hive = reg::kMachine;
  std::vector<std::string> path;
  REGSAM access = 0;
};

struct RegistryState {
  std::mutex mu;
  std::string file;        // host path the cached tree came from
  bool loaded = false;
  FileStamp stamp;
  unsigned long long head_generation = 0;
  bool corrupt = false;
  FileStamp reported;      // the damaged version already reported
  Tree tree;
  std::string canonical;   // Serialize(tree)
  std::string raw;         // the file's text as last read
  std::map<uintptr_t, OpenKey> handles;
  uintptr_t next_handle = kFirstHandle;
};

RegistryState& State() {
  static RegistryState* state = new RegistryState;
  return *state;
}

// Predefined roots, also in their sign-extended form.
bool PredefinedRoot(HKEY key, OpenKey* out) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  uintptr_t high = v >> 32;
  if (high != 0 && high != 0xFFFFFFFFu) return false;
  switch (v & 0xFFFFFFFFu) {
    case 0x80000000u: *out = {reg::kMachine, {"SOFTWARE", "Classes"}, KEY_ALL_ACCESS}; return true;
    case 0x80000001u: *out = {reg::kUser, {}, KEY_ALL_ACCESS}; return true;
    case 0x80000002u: *out = {reg::kMachine, {}, KEY_ALL_ACCESS}; return true;
    default: return false;
  }
}

// File times advance in steps of a few milliseconds: a file changed in place
// (by hand, keeping its size) within the same step as the version we hold
// would keep its stamp. Such a recent file is compared byte for byte.
bool RecentlyModified(const FileStamp& stamp) {
  if (!stamp.exists) return false;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - stamp.mtime.tv_sec < 2;
}

// REQUIRES: s.mu held. Brings the cached tree up to date with the file.
LONG Refresh(RegistryState& s) {
  std::string file = RegistryFilePath();
  if (file != s.file) {
    s.loaded = false;
    s.file = file;
  }
  std::string head;
  FileStamp stamp;
  DWORD e = ReadFileHead(file, 128, &head, &stamp);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  unsigned long long generation = 0;
  reg::ParseGeneration(head, &generation);
  bool same_stamp = s.loaded && stamp == s.stamp && generation == s.head_generation;
  if (same_stamp && !RecentlyModified(stamp)) return s.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
  std::string text;
  e = ReadFileWithStamp(file, &text, &stamp);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  if (same_stamp && stamp == s.stamp && text == s.raw) {
    return s.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
  }
  s.raw = text;
  s.loaded = true;
  s.stamp = stamp;
  s.head_generation = 0;
  reg::ParseGeneration(text, &s.head_generation);
  Tree tree;
  std::string why;
  if (!stamp.exists) {
    for (int h = 0; h < reg::kHiveCount; ++h) tree.hives[h].name = reg::HiveName(h);
  } else if (!reg::Parse(text, &tree, &why)) {
    s.corrupt = true;
    if (!(s.reported == stamp)) {
      s.reported = stamp;
      std::string line = "registry: the file " + file + " is damaged (" + why +
                         "); it is left as it is and registry calls fail until it is repaired";
      OutputDebugStringA(line.c_str());
    }
    return ERROR_REGISTRY_CORRUPT;
  }
  s.corrupt = false;
  s.tree = std::move(tree);
  s.canonical = reg::Serialize(s.tree);
  return ERROR_SUCCESS;
}

// Splits a subkey path; a trailing '\' is dropped.
LONG SplitPath(LPCSTR sub_key, std::vector<std::string>* parts) {
  parts->clear();
  if (sub_key == nullptr) return ERROR_SUCCESS;
  std::string path(sub_key);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) {
    return sub_key[0] == '\0' ? ERROR_SUCCESS : static_cast<LONG>(ERROR_BAD_PATHNAME);
  }
  size_t start = 0;
  while (true) {
    size_t sep = path.find('\\', start);
    std::string part = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return ERROR_SUCCESS;
}

// The open key behind a handle (a predefined root or an opened key).
// REQUIRES: s.mu held.
LONG HandleKey(RegistryState& s, HKEY key, OpenKey* out, bool* is_root) {
  *is_root = PredefinedRoot(key, out);
  if (*is_root) return ERROR_SUCCESS;
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

Key* Find(Tree& tree, int hive, const std::vector<std::string>& path) {
  Key* key = &tree.hives[hive];
  for (const std::string& part : path) {
    key = key->Child(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

// Creates what is missing along path; *created tells whether the last key
// was new.
Key* Ensure(Tree& tree, int hive, const std::vector<std::string>& path, bool* created) {
  Key* key = &tree.hives[hive];
  *created = false;
  for (const std::string& part : path) {
    Key* child = key->Child(part);
    *created = child == nullptr;
    if (child == nullptr) {
      auto made = std::make_unique<Key>(part);
      child = made.get();
      key->subkeys.emplace(reg::Fold(part), std::move(made));
    }
    key = child;
  }
  return key;
}

// The key a handle stands for in tree: null with *error set when it is gone.
// For a predefined root whose key is missing (HKEY_CLASSES_ROOT before
// SOFTWARE\Classes exists), create_root makes it.
Key* KeyOf(Tree& tree, const OpenKey& open, bool is_root, bool create_root, LONG* error) {
  Key* key = Find(tree, open.hive, open.path);
  if (key == nullptr && is_root) {
    if (create_root) {
      bool created;
      return Ensure(tree, open.hive, open.path, &created);
    }
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (key == nullptr) *error = ERROR_KEY_DELETED;
  return key;
}

// Runs change on a copy of the current tree under the machine-wide lock and
// writes the result when its text differs. REQUIRES: s.mu held.
LONG Mutate(RegistryState& s, const std::function<LONG(Tree&)>& change) {
  ExclusiveFileLock lock;
  DWORD e = lock.Acquire(MachinePath("registry.lock"));
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  LONG r = Refresh(s);
  if (r != ERROR_SUCCESS) return r;
  Tree copy(s.tree);
  r = change(copy);
  if (r != ERROR_SUCCESS) return r;
  std::string text = reg::Serialize(copy);
  if (text == s.canonical) return ERROR_SUCCESS;  // nothing changed: leave the file alone
  copy.generation = s.tree.generation + 1;
  text = reg::Serialize(copy);
  e = ReplaceFileDurably(s.file, text);
  if (e != ERROR_SUCCESS) return static_cast<LONG>(e);
  std::string head;
  FileStamp stamp;
  if (ReadFileHead(s.file, 0, &head, &stamp) == ERROR_SUCCESS) {
    s.stamp = stamp;
    s.head_generation = copy.generation;
  } else {
    s.loaded = false;  // re-read next time
  }
  s.tree = std::move(copy);
  s.raw = text;
  s.canonical = std::move(text);
  return ERROR_SUCCESS;
}

HKEY NewHandle(RegistryState& s, OpenKey open) {
  uintptr_t value = s.next_handle;
  s.next_handle += 4;
  s.handles.emplace(value, std::move(open));
  return reinterpret_cast<HKEY>(value);
}

REGSAM Granted(REGSAM desired) {
  return (desired & MAXIMUM_ALLOWED) != 0 ? KEY_ALL_ACCESS : desired;
}

bool ValueNameOk(LPCSTR name) { return name == nullptr || strlen(name) <= kMaxValueName; }

// Copies a name into a caller's buffer counted in bytes with terminator.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
  if (name.size() + 1 > *size) return ERROR_MORE_DATA;
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Answers type/data/size for a value as RegQueryValueExA does.
LONG CopyData(const Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (type != nullptr) *type = v.type;
  if (size == nullptr) return ERROR_SUCCESS;
  DWORD available = *size;
  *size = static_cast<DWORD>(v.data.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (v.data.size() > available) return ERROR_MORE_DATA;
  if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
  return ERROR_SUCCESS;
}

void NowFileTime(FILETIME* out) {
  if (out == nullptr) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  // 100 ns units since 1601-01-01.
  uint64_t t = (static_cast<uint64_t>(tv.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(tv.tv_usec) * 10;
  out->dwLowDateTime = static_cast<DWORD>(t);
  out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

LONG OpenOrCreate(HKEY key, LPCSTR sub_key, REGSAM desired, bool create, PHKEY result,
                  LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard(s.mu);
  OpenKey base;
  bool is_root;
  LONG r = HandleKey(s, key, &base, &is_root);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::string> parts;
  r = SplitPath(sub_key, &parts);
  if (r != ERROR_SUCCESS) return r;
  OpenKey target = base;
  target.path.insert(target.path.end(), parts.begin(), parts.end());
  target.access = Granted(desired);
  r = Refresh(s);
  if (r != ERROR_SUCCESS) return r;
  if (!create) {
    if (KeyOf(s.tree, base, is_root, false, &r) == nullptr) return r;
    if (Find(s.tree, target.hive, target.path) == nullptr) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(s, target);
    return ERROR_SUCCESS;
  }
  bool created = false;
  r = Mutate(s, [&](Tree& tree) -> LONG {
    LONG error = ERROR_SUCCESS;
    if (KeyOf(tree, base, is_root, true, &error) == nullptr) return error;
    if (Find(tree, target.hive, target.path) != nullptr) return ERROR_SUCCESS;
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    Ensure(tree, target.hive, target.path, &created);
    return ERROR_SUCCESS;
  });
  if (r != ERROR_SUCCESS) return r;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(s, target);
  return ERROR_SUCCESS;
}

// The key a handle names, when the handle was opened with every right in
// `needed`. REQUIRES: s.mu held.
LONG HandleWithAccess(RegistryState& s, HKEY key, REGSAM needed, OpenKey* open, bool* is_root) {
  LONG r = HandleKey(s, key, open, is_root);
  if (r != ERROR_SUCCESS) return r;
  return (open->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The registry's state, locked for the object's life, and the key a handle
// names; `error` tells whether the handle is open with every right needed.
struct LockedHandle {
  LockedHandle(HKEY key, REGSAM needed)
      : error(HandleWithAccess(s, key, needed, &open, &is_root)) {}
  RegistryState& s = State();
  std::lock_guard<std::mutex> guard{s.mu};
  OpenKey open;
  bool is_root = false;
  LONG error;
};

// Runs a read-only look at the key behind a handle. REQUIRES nothing.
LONG WithKey(HKEY key, REGSAM needed, const std::function<LONG(Key&)>& look) {
  LockedHandle h(key, needed);
  if (h.error != ERROR_SUCCESS) return h.error;
  LONG r = Refresh(h.s);
  if (r != ERROR_SUCCESS) return r;
  Key* k = KeyOf(h.s.tree, h.open, h.is_root, false, &r);
  if (k == nullptr) {
    // A predefined root whose key does not exist yet is simply empty.
    if (h.is_root) {
      Key empty;
      return look(empty);
    }
    return r;
  }
  return look(*k);
}

// Changes the key behind a handle. REQUIRES nothing.
LONG ChangeKey(HKEY key, REGSAM needed, const std::function<LONG(Tree&, Key&)>& change) {
  LockedHandle h(key, needed);
  if (h.error != ERROR_SUCCESS) return h.error;
  return Mutate(h.s, [&](Tree& tree) -> LONG {
    LONG error = ERROR_SUCCESS;
    Key* k = KeyOf(tree, h.open, h.is_root, true, &error);
    if (k == nullptr) return error;
    return change(tree, *k);
  });
}

}  // namespace
}  // namespace nvplat

using nvplat::reg::Key;
using nvplat::reg::Tree;
using nvplat::reg::Value;

extern "C" {

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM desired,
                     LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  return nvplat::OpenOrCreate(key, sub_key, desired, true, result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  return nvplat::OpenOrCreate(key, sub_key, KEY_ALL_ACCESS, true, result, nullptr);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
  return nvplat::OpenOrCreate(key, sub_key, desired, false, result, nullptr);
}

LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  return nvplat::OpenOrCreate(key, sub_key, KEY_ALL_ACCESS, false, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  nvplat::OpenKey root;
  if (nvplat::PredefinedRoot(key, &root)) return ERROR_SUCCESS;
  nvplat::RegistryState& s = nvplat::State();
  std::lock_guard<std::mutex> guard(s.mu);
  return s.handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                                 : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

LONG RegFlushKey(HKEY key) {
  // Every change was made durable before its call returned.
  return nvplat::WithKey(key, 0, [](Key&) -> LONG { return ERROR_SUCCESS; });
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (!nvplat::ValueNameOk(value_name)) return ERROR_INVALID_PARAMETER;
  std::string name = value_name == nullptr ? "" : value_name;
  return nvplat::WithKey(key, KEY_QUERY_VALUE, [&](Key& k) -> LONG {
    Value* v = k.FindValue(name);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    return nvplat::CopyData(*v, type, data, size);
  });
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!nvplat::ValueNameOk(value_name)) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::string name = value_name == nullptr ? "" : value_name;
  std::string bytes = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
  return nvplat::ChangeKey(key, KEY_SET_VALUE, [&](Tree&, Key& k) -> LONG {
    if (Value* v = k.FindValue(name)) {
      v->type = type;
      v->data = bytes;
    } else {
      k.values.push_back(Value{name, type, bytes});
    }
    return ERROR_SUCCESS;
  });
}

LONG RegSetValueA(HKEY key, LPCSTR sub_key, DWORD type, LPCSTR data, DWORD) {
  if (type != REG_SZ || data == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY target = key;
  bool opened = sub_key != nullptr && sub_key[0] != '\0';
  if (opened) {
    LONG r = RegCreateKeyExA(key, sub_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &target, nullptr);
    if (r != ERROR_SUCCESS) return r;
  }
  LONG r = RegSetValueExA(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                          static_cast<DWORD>(strlen(data) + 1));
  if (opened) RegCloseKey(target);
  return r;
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) {
  if (!nvplat::ValueNameOk(value_name)) return ERROR_INVALID_PARAMETER;
  std::string folded = nvplat::reg::Fold(value_name == nullptr ? "" : value_name);
  return nvplat::ChangeKey(key, KEY_SET_VALUE, [&](Tree&, Key& k) -> LONG {
    for (auto it = k.values.begin(); it != k.values.end(); ++it) {
      if (nvplat::reg::Fold(it->name) == folded) {
        k.values.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  LONG r = nvplat::SplitPath(sub_key, &parts);
  if (r != ERROR_SUCCESS) return r;
  nvplat::RegistryState& s = nvplat::State();
  std::lock_guard<std::mutex> guard(s.mu);
  nvplat::OpenKey open;
  bool is_root;
  r = nvplat::HandleKey(s, key, &open, &is_root);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::string> path = open.path;
  path.insert(path.end(), parts.begin(), parts.end());
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a hive root stays
  if (is_root && parts.empty()) return ERROR_ACCESS_DENIED;
  return nvplat::Mutate(s, [&](Tree& tree) -> LONG {
    LONG error = ERROR_SUCCESS;
    if (nvplat::KeyOf(tree, open, is_root, false, &error) == nullptr) {
      return is_root ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : error;
    }
    std::vector<std::string> parent_path(path.begin(), path.end() - 1);
    Key* parent = nvplat::Find(tree, open.hive, parent_path);
    Key* target = parent == nullptr ? nullptr : parent->Child(path.back());
    if (target == nullptr) return ERROR_FILE_NOT_FOUND;
    if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(nvplat::reg::Fold(path.back()));
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPSTR class_name,
                   LPDWORD class_size, FILETIME* last_write) {
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  return nvplat::WithKey(key, KEY_ENUMERATE_SUB_KEYS, [&](Key& k) -> LONG {
    if (index >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k.subkeys.begin();
    std::advance(it, index);
    LONG r = nvplat::CopyName(it->second->name, name, name_size);
    if (r != ERROR_SUCCESS) return r;
    if (class_name != nullptr && class_size != nullptr && *class_size > 0) {
      class_name[0] = '\0';
      *class_size = 0;
    }
    nvplat::NowFileTime(last_write);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_size, LPDWORD,
                   LPDWORD type, LPBYTE data, LPDWORD size) {
  if (value_name == nullptr || value_name_size == nullptr) return ERROR_INVALID_PARAMETER;
  return nvplat::WithKey(key, KEY_QUERY_VALUE, [&](Key& k) -> LONG {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k.values[index];
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    bool data_fits = data == nullptr || size == nullptr || v.data.size() <= *size;
    if (v.name.size() + 1 > *value_name_size || !data_fits) {
      if (size != nullptr) *size = static_cast<DWORD>(v.data.size());
      return ERROR_MORE_DATA;
    }
    nvplat::CopyName(v.name, value_name, value_name_size);
    return nvplat::CopyData(v, type, data, size);
  });
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD, LPDWORD sub_keys,
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                      LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write) {
  return nvplat::WithKey(key, KEY_QUERY_VALUE, [&](Key& k) -> LONG {
    DWORD longest_key = 0, longest_name = 0, longest_data = 0;
    for (const auto& [folded, child] : k.subkeys) {
      longest_key = std::max<DWORD>(longest_key, static_cast<DWORD>(child->name.size()));
    }
    for (const Value& v : k.values) {
      longest_name = std::max<DWORD>(longest_name, static_cast<DWORD>(v.name.size()));
      longest_data = std::max<DWORD>(longest_data, static_cast<DWORD>(v.data.size()));
    }
    if (class_name != nullptr && class_size != nullptr && *class_size > 0) class_name[0] = '\0';
    if (class_size != nullptr) *class_size = 0;
    if (sub_keys != nullptr) *sub_keys = static_cast<DWORD>(k.subkeys.size());
    if (max_sub_key_len != nullptr) *max_sub_key_len = longest_key;
    if (max_class_len != nullptr) *max_class_len = 0;
    if (values != nullptr) *values = static_cast<DWORD>(k.values.size());
    if (max_value_name_len != nullptr) *max_value_name_len = longest_name;
    if (max_value_len != nullptr) *max_value_len = longest_data;
    if (security_descriptor_size != nullptr) *security_descriptor_size = 0;
    nvplat::NowFileTime(last_write);
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
