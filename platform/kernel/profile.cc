// Profiles over INI text files.
//
//   ; comment                  kept as it is
//   [Nivoras]                  section header (blanks around the name dropped)
//   MODIFIED=1                 key=value (blanks around both dropped on read)
//   [NVEXP]
//   IPC=2A0000002A             a 4-byte structure: 8 hex digits + checksum 2A
//
// Lines end in '\n'; a file whose first line ends in "\r\n" keeps that ending
// on every line it is rewritten with. Keys before the first header belong to
// no section and are never read. Where a section or key appears twice, the
// first one counts (and is the one changed).
//
// Writes take the exclusive lock "profile.lock" in the machine root (one lock
// for every profile file; profile writes are rare and short), re-read the
// file, and rewrite it through ReplaceFileDurably only when the text changes.
//
// Each process keeps the last parse of every profile file it read, with the
// file's stamp (device, inode, size, modification and change times). A read
// or write first stats the file: when the stamp matches a trusted parse, it
// works on that parse without opening the file, and a write whose result
// would be the text the file already holds ends there, without the lock. A
// parse is trusted only when the version it came from was already settled
// when it was read (older than kSettledNs, or kCoarseSettledNs on a file
// system whose times carry no fraction of a second): files are replaced by
// rename, and a newer version could reuse the freed inode and carry the same
// size and (coarse) timestamps only if it was written within the same
// instant as the old one.
// Any other change by any process (or by hand) gives another stamp, and the
// file is read again.
#include "win32/profile.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kernel/registry_file.h"
#include "win32/machine.h"

namespace nvplat {

std::optional<std::string> ProfileFilePath(LPCSTR file) {
  if (file == nullptr || file[0] == '\0') return MachinePath("win.ini");
  std::string name(file);
  bool has_drive = name.size() >= 2 && name[1] == ':';
  bool rooted = name[0] == '\\' || name[0] == '/';
  if (has_drive || rooted) {
    auto normal = NormalizeDrivePath(name);
    if (!normal) return std::nullopt;
    return DriveToHost(*normal);
  }
  // Relative: below the machine root, never above it.
  std::string rel;
  size_t start = 0;
  while (start <= name.size()) {
    size_t sep = name.find_first_of("\\/", start);
    std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel += (rel.empty() ? "" : "/") + part;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (rel.empty()) return std::nullopt;
  return MachinePath(rel);
}

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Profile {
  std::vector<std::string> lines;
  bool crlf = false;

  void Load(const std::string& text) {
    lines.clear();
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      bool had_cr = !line.empty() && line.back() == '\r';
      if (had_cr) line.pop_back();
      if (first) crlf = had_cr && eol != std::string::npos;
      first = false;
      lines.push_back(line);
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
  }
  std::string Text() const {
    std::string out;
    for (const std::string& line : lines) out += line + (crlf ? "\r\n" : "\n");
    return out;
  }

  // A header line's section name.
  static bool Header(const std::string& line, std::string* name) {
    std::string t = Trim(line);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
  }
  // A key line's key and value (value with one pair of quotes removed).
  static bool KeyLine(const std::string& line, std::string* key, std::string* value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    if (value->size() >= 2 && (value->front() == '"' || value->front() == '\'') &&
        value->back() == value->front()) {
      *value = value->substr(1, value->size() - 2);
    }
    return true;
  }

  // [begin, end) lines of the first section so named; begin is its header.
  bool FindSection(const std::string& section, size_t* begin, size_t* end) const {
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (Header(lines[i], &name) && SameName(name, section)) {
        *begin = i;
        size_t j = i + 1;
        while (j < lines.size() && !Header(lines[j], &name)) ++j;
        *end = j;
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> SectionNames() const {
    std::vector<std::string> out;
    std::string name;
    for (const std::string& line : lines) {
      if (Header(line, &name)) out.push_back(name);
    }
    return out;
  }
};

// System calls made by this file (see ProfileSystemCalls). The file helpers'
// calls are counted by their fixed shapes for a small file.
std::atomic<uint64_t> g_system_calls{0};
constexpr uint64_t kCallsStat = 1;
constexpr uint64_t kCallsRead = 5;     // open, fstat, read, read (end), close
constexpr uint64_t kCallsLock = 3;     // open, lock, close
constexpr uint64_t kCallsReplace = 8;  // open, write, fsync, close, rename, open, fsync, close

void Count(uint64_t calls) { g_system_calls.fetch_add(calls, std::memory_order_relaxed); }

// A version no older than this when it was read is not trusted by its stamp:
// far above the kernel's timestamp granularity (a clock tick), and on file
// systems that keep whole seconds (or two) above theirs.
constexpr int64_t kSettledNs = 100'000'000;
constexpr int64_t kCoarseSettledNs = 3'000'000'000;

struct CachedProfile {
  FileStamp stamp;
  bool trusted = false;
  std::string text;
  Profile profile;
};

std::mutex& CacheLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, CachedProfile>& Cache() {
  static auto* cache = new std::map<std::string, CachedProfile>;
  return *cache;
}

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Whether a version with this stamp, read at `now`, is identified by it.
bool Settled(const FileStamp& stamp, const timespec& now) {
  if (!stamp.exists) return true;
  int64_t newest = std::max(Nanos(stamp.mtime), Nanos(stamp.ctime));
  bool coarse = stamp.mtime.tv_nsec == 0 && stamp.ctime.tv_nsec == 0;
  return Nanos(now) - newest >= (coarse ? kCoarseSettledNs : kSettledNs);
}

// The current stamp of path; false when it cannot be had (the caller reads).
bool StatStamp(const std::string& path, FileStamp* stamp) {
  struct stat st;
  Count(kCallsStat);
  *stamp = FileStamp{};
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  StampFrom(st, stamp);
  return true;
}

// Runs use on the current parse of a profile file (a missing file is an
// empty profile), from the cache when the file's stamp vouches for it.
DWORD WithProfile(LPCSTR file,
                  const std::function<void(const Profile&, const std::string& path,
                                           const std::string& text)>& use) {
  auto host = ProfileFilePath(file);
  if (!host) return ERROR_PATH_NOT_FOUND;
  const std::string& path = *host;
  FileStamp now_stamp;
  bool have_stamp = StatStamp(path, &now_stamp);
  std::lock_guard<std::mutex> lock(CacheLock());
  auto it = Cache().find(path);
  if (have_stamp && it != Cache().end() && it->second.trusted && it->second.stamp == now_stamp) {
    use(it->second.profile, path, it->second.text);
    return ERROR_SUCCESS;
  }
  CachedProfile fresh;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Count(kCallsRead);
  DWORD e = ReadFileWithStamp(path, &fresh.text, &fresh.stamp);
  if (e != ERROR_SUCCESS) {
    if (it != Cache().end()) Cache().erase(it);
    return e;
  }
  fresh.profile.Load(fresh.text);
  fresh.trusted = Settled(fresh.stamp, now);
  CachedProfile& entry = Cache()[path];
  entry = std::move(fresh);
  use(entry.profile, path, entry.text);
  return ERROR_SUCCESS;
}

// Reads a profile file; a missing file is an empty profile.
DWORD LoadProfile(LPCSTR file, Profile* profile, std::string* path, std::string* text) {
  return WithProfile(file, [&](const Profile& p, const std::string& host, const std::string& t) {
    *profile = p;
    *path = host;
    *text = t;
  });
}

// Reads a profile file from the file itself (under the profile lock).
DWORD ReadProfile(LPCSTR file, Profile* profile, std::string* path, std::string* text) {
  auto host = ProfileFilePath(file);
  if (!host) return ERROR_PATH_NOT_FOUND;
  *path = *host;
  FileStamp stamp;
  Count(kCallsRead);
  DWORD e = ReadFileWithStamp(*path, text, &stamp);
  if (e != ERROR_SUCCESS) return e;
  profile->Load(*text);
  return ERROR_SUCCESS;
}

bool LookUp(LPCSTR section, LPCSTR key, LPCSTR file, std::string* value) {
  bool found = false;
  DWORD e = WithProfile(file, [&](const Profile& profile, const std::string&, const std::string&) {
    size_t begin, end;
    if (!profile.FindSection(section, &begin, &end)) return;
    std::string k;
    for (size_t i = begin + 1; i < end && !found; ++i) {
      found = Profile::KeyLine(profile.lines[i], &k, value) && SameName(k, key);
    }
  });
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return false;
  }
  if (found) return true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// Copies a list of names, each with its terminator, plus a final zero.
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
  if (size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  std::string all;
  for (const std::string& n : names) all += n + '\0';
  if (all.size() + 1 <= size) {
    memcpy(buffer, all.data(), all.size());
    buffer[all.size()] = '\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(all.size());
  }
  memcpy(buffer, all.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  SetLastError(ERROR_MORE_DATA);
  return size - 2;
}

DWORD CopyText(const std::string& text, LPSTR buffer, DWORD size) {
  if (size == 0) return 0;
  size_t n = std::min<size_t>(text.size(), size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  if (n < text.size()) SetLastError(ERROR_MORE_DATA);
  return static_cast<DWORD>(n);
}

bool HasLineBreak(const char* s) { return s != nullptr && strpbrk(s, "\r\n") != nullptr; }

// Runs change on the file's lines under the profile lock; writes when the
// text changes.
BOOL Modify(LPCSTR file, const std::function<void(Profile&)>& change) {
  // The file as it stands (its stamp checked) already reads as the change
  // would leave it: the write is done, without the lock.
  bool unchanged = false;
  DWORD e = WithProfile(file, [&](const Profile& current, const std::string&,
                                  const std::string& text) {
    Profile changed = current;
    change(changed);
    unchanged = changed.Text() == text;
  });
  if (e == ERROR_SUCCESS && unchanged) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  ExclusiveFileLock lock;
  Count(kCallsLock);
  e = lock.Acquire(MachinePath("profile.lock"));
  Profile profile;
  std::string path, text;
  if (e == ERROR_SUCCESS) e = ReadProfile(file, &profile, &path, &text);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  change(profile);
  std::string updated = profile.Text();
  if (updated != text) {
    Count(kCallsReplace);
    e = ReplaceFileDurably(path, updated);
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteEntry(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  if (section == nullptr || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      strchr(section, ']') != nullptr ||
      (key != nullptr && (key[0] == '\0' || strchr(key, '=') != nullptr ||
                          Trim(key).empty() || Trim(key)[0] == '[' || Trim(key)[0] == ';'))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string sec = Trim(section);
  return Modify(file, [&](Profile& p) {
    size_t begin, end;
    bool found = p.FindSection(sec, &begin, &end);
    if (key == nullptr) {  // remove the section
      if (found) p.lines.erase(p.lines.begin() + static_cast<long>(begin), p.lines.begin() + static_cast<long>(end));
      return;
    }
    std::string k = Trim(key);
    if (!found) {
      if (value == nullptr) return;
      p.lines.push_back("[" + sec + "]");
      p.lines.push_back(k + "=" + value);
      return;
    }
    std::string line_key, line_value;
    for (size_t i = begin + 1; i < end; ++i) {
      if (!Profile::KeyLine(p.lines[i], &line_key, &line_value) || !SameName(line_key, k)) continue;
      if (value == nullptr) {
        p.lines.erase(p.lines.begin() + static_cast<long>(i));
      } else if (Trim(p.lines[i].substr(p.lines[i].find('=') + 1)) != Trim(value)) {
        p.lines[i] = line_key + "=" + value;
      }
      return;
    }
    if (value == nullptr) return;
    size_t at = end;  // after the section's last non-blank line
    while (at > begin + 1 && Trim(p.lines[at - 1]).empty()) --at;
    p.lines.insert(p.lines.begin() + static_cast<long>(at), k + "=" + value);
  });
}

UINT ParseInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + static_cast<uint32_t>(text[i++] - '0');
  return negative ? 0u - n : n;
}

}  // namespace

uint64_t ProfileSystemCalls() { return g_system_calls.load(std::memory_order_relaxed); }

}  // namespace nvplat

extern "C" {

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT default_value, LPCSTR file) {
  std::string value;
  if (section == nullptr || key == nullptr || !nvplat::LookUp(section, key, file, &value)) {
    return static_cast<UINT>(default_value);
  }
  return nvplat::ParseInt(value);
}

UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT default_value) {
  return GetPrivateProfileIntA(section, key, default_value, nullptr);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer,
                               DWORD size, LPCSTR file) {
  if (buffer == nullptr || size == 0) return 0;
  if (section == nullptr || key == nullptr) {
    nvplat::Profile profile;
    std::string path, text;
    DWORD e = nvplat::LoadProfile(file, &profile, &path, &text);
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return nvplat::CopyList({}, buffer, size);
    }
    if (section == nullptr) return nvplat::CopyList(profile.SectionNames(), buffer, size);
    std::vector<std::string> keys;
    size_t begin, end;
    if (profile.FindSection(section, &begin, &end)) {
      std::string k, v;
      for (size_t i = begin + 1; i < end; ++i) {
        if (nvplat::Profile::KeyLine(profile.lines[i], &k, &v)) keys.push_back(k);
      }
    }
    return nvplat::CopyList(keys, buffer, size);
  }
  std::string value;
  if (!nvplat::LookUp(section, key, file, &value)) {
    DWORD error = GetLastError();
    std::string fallback = default_value == nullptr ? "" : default_value;
    size_t last = fallback.find_last_not_of(' ');
    fallback.resize(last == std::string::npos ? 0 : last + 1);
    DWORD n = nvplat::CopyText(fallback, buffer, size);
    SetLastError(error);
    return n;
  }
  SetLastError(ERROR_SUCCESS);
  return nvplat::CopyText(value, buffer, size);
}

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size) {
  return GetPrivateProfileStringA(section, key, default_value, buffer, size, nullptr);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
  return nvplat::WriteEntry(section, key, value, file);
}

BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value) {
  return nvplat::WriteEntry(section, key, value, nullptr);
}

BOOL GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file) {
  if (section == nullptr || key == nullptr || (data == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  if (!nvplat::LookUp(section, key, file, &text)) return FALSE;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() != 2 * static_cast<size_t>(size) + 2) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  BYTE sum = 0;
  for (UINT i = 0; i < size; ++i) sum = static_cast<BYTE>(sum + bytes[i]);
  if (sum != bytes[size]) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (size != 0) memcpy(data, bytes.data(), size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file) {
  if (data == nullptr) return nvplat::WriteEntry(section, key, nullptr, file);
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  BYTE sum = 0;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  for (UINT i = 0; i <= size; ++i) {
    BYTE b = i < size ? bytes[i] : sum;
    sum = static_cast<BYTE>(sum + b);
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return nvplat::WriteEntry(section, key, text.c_str(), file);
}

}  // extern "C"
