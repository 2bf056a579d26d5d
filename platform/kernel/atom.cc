// Global atom table.
//
// File "atoms" in the machine root (0600), rewritten whole through a
// temporary file and rename; every read-modify-write holds an exclusive
// flock on "atoms.lock", so two processes never lose each other's updates.
//
//   nivoras-atoms 1\n
//   <atom hex> <count> <length> <name bytes>\n      one line per atom
//
//   atom    4 hex digits, C000..FFFF
//   count   decimal reference count, >= 1
//   length  decimal byte length of the name (1..255); the name is taken by
//           length, so any byte but NUL may appear in it
//
// A file that does not parse is treated as damaged: it is reported once on
// the debug channel and read as far as it is intact.
#include "win32/atoms.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "posix/owner_only.h"
#include "win32/debug.h"
#include "win32/machine.h"

namespace {

constexpr ATOM kFirstStringAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;
constexpr const char* kHeader = "nivoras-atoms 1\n";

struct Entry {
  unsigned count = 0;
  std::string name;
};
using Table = std::map<ATOM, Entry>;

// The table's lock, held while the table is read and rewritten.
nvplat::ExclusiveFlock LockTable() { return nvplat::ExclusiveFlock(nvplat::MachinePath("atoms.lock")); }

bool ReadAll(const std::string& path, std::string* out) {
  nvplat::UniqueFd fd(nvplat::OpenNoIntr(path.c_str(), O_RDONLY));
  if (!fd.valid()) return errno == ENOENT;
  nvplat::ReadRest(fd.get(), out);  // a failed read keeps what came before it
  return true;
}

Table Load() {
  Table table;
  std::string data;
  if (!ReadAll(nvplat::MachinePath("atoms"), &data) || data.empty()) return table;
  size_t pos = strlen(kHeader);
  bool damaged = data.compare(0, pos, kHeader) != 0;
  while (!damaged && pos < data.size()) {
    unsigned atom = 0, count = 0;
    size_t length = 0;
    int used = 0;
    std::string head = data.substr(pos, 64);
    if (sscanf(head.c_str(), "%4x %u %zu %n", &atom, &count, &length, &used) != 3 || used == 0 ||
        atom < kFirstStringAtom || atom > 0xFFFF || count == 0 || length == 0 ||
        length > kMaxAtomName || pos + used + length >= data.size() ||
        data[pos + used + length] != '\n') {
      damaged = true;
      break;
    }
    table[static_cast<ATOM>(atom)] = {count, data.substr(pos + used, length)};
    pos += used + length + 1;
  }
  if (damaged) OutputDebugStringA("atom table: damaged entries ignored\n");
  return table;
}

bool Store(const Table& table) {
  std::string data = kHeader;
  char head[64];
  for (const auto& [atom, entry] : table) {
    snprintf(head, sizeof head, "%04X %u %zu ", atom, entry.count, entry.name.size());
    data += head;
    data += entry.name;
    data += '\n';
  }
  std::string path = nvplat::MachinePath("atoms");
  int err = nvplat::ReplaceFileContents(path, path + ".tmp", data, /*durable=*/false);
  if (err != 0) {
    nvplat::SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

// "#n" -> n when n is an integer atom; 0 when the name is not of that form;
// sets *bad when it has the form but is out of range.
ATOM IntegerAtom(const char* name, bool* bad) {
  *bad = false;
  if (name[0] != '#' || name[1] == '\0') return 0;
  unsigned long value = 0;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value >= kFirstStringAtom) {
      *bad = true;
      return 0;
    }
  }
  if (value == 0) *bad = true;
  return static_cast<ATOM>(value);
}

// The name of an atom argument: an integer atom given as MAKEINTATOM, or a
// string. Returns false for an unusable name (last error set).
bool ParseName(LPCSTR name, ATOM* integer, std::string* text) {
  *integer = 0;
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (IS_INTRESOURCE(name)) {
    auto value = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    if (value == 0 || value >= kFirstStringAtom) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    *integer = value;
    return true;
  }
  bool bad = false;
  *integer = IntegerAtom(name, &bad);
  if (bad) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (*integer != 0) return true;
  size_t length = strlen(name);
  if (length == 0 || length > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *text = name;
  return true;
}

const ATOM* FindByName(const Table& table, const std::string& name) {
  for (const auto& [atom, entry] : table) {
    if (entry.name.size() == name.size() && strcasecmp(entry.name.c_str(), name.c_str()) == 0) {
      return &atom;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

ATOM GlobalAddAtomA(LPCSTR name) {
  ATOM integer;
  std::string text;
  if (!ParseName(name, &integer, &text)) return 0;
  if (integer != 0) return integer;
  nvplat::ExclusiveFlock lock = LockTable();
  if (!lock.ok()) {
    nvplat::SetLastErrorFromErrno(errno);
    return 0;
  }
  Table table = Load();
  if (const ATOM* found = FindByName(table, text)) {
    ATOM atom = *found;
    ++table[atom].count;
    return Store(table) ? atom : 0;
  }
  // Lowest free number, so the table stays compact as atoms come and go.
  unsigned atom = kFirstStringAtom;
  for (const auto& entry : table) {
    if (entry.first != atom) break;
    ++atom;
  }
  if (atom > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  table[static_cast<ATOM>(atom)] = {1, text};
  return Store(table) ? static_cast<ATOM>(atom) : 0;
}

ATOM GlobalFindAtomA(LPCSTR name) {
  ATOM integer;
  std::string text;
  if (!ParseName(name, &integer, &text)) return 0;
  if (integer != 0) return integer;
  nvplat::ExclusiveFlock lock = LockTable();
  Table table = Load();
  if (const ATOM* found = FindByName(table, text)) return *found;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

UINT GlobalGetAtomNameA(ATOM atom, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  if (atom == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (atom < kFirstStringAtom) {
    name = "#" + std::to_string(atom);
  } else {
    nvplat::ExclusiveFlock lock = LockTable();
    Table table = Load();
    auto it = table.find(atom);
    if (it == table.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    name = it->second.name;
  }
  size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  if (n < name.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<UINT>(n);
}

ATOM GlobalDeleteAtom(ATOM atom) {
  if (atom != 0 && atom < kFirstStringAtom) return 0;  // integer atoms have no entry
  nvplat::ExclusiveFlock lock = LockTable();
  Table table = Load();
  auto it = table.find(atom);
  if (it == table.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return atom;
  }
  if (--it->second.count == 0) table.erase(it);
  return Store(table) ? 0 : atom;
}

}  // extern "C"
