// Folder listings: FindFirstFileA / FindNextFileA / FindClose.
//
// FindFirstFileA reads the whole folder at once (a snapshot: later changes to
// the folder do not show) and hands the matches out one by one: "." and ".."
// first (except in a drive root, which has neither on the platform), then
// the other names in byte order. Names are matched against the last
// component of the pattern without regard to case: '*' stands for any run of
// characters, '?' for one; "*.*" and "*" match every name, and a pattern
// ending in ".*" also matches names without a dot ("notes.*" finds "notes").
// Names that contain a '\' or do not fit cFileName are left out. A symbolic
// link is listed as the link itself (files_ops.cc, AttributesOf).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files_internal.h"
#include "win32/machine.h"

namespace nvplat {
namespace {

class FindObject : public KernelObject {
 public:
  BOOL OnClose() override {
    if (closing_by_find_close) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);  // find handles close with FindClose
    return FALSE;
  }
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
  bool closing_by_find_close = false;
};

bool Matches(const char* pattern, const char* name) {
  // Iterative wildcard match with backtracking on the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '?' ||
        (*pattern != '*' && *pattern &&
         tolower((unsigned char)*pattern) == tolower((unsigned char)*name))) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

bool NameMatches(const std::string& pattern, const std::string& name) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (Matches(pattern.c_str(), name.c_str())) return true;
  return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
         name.find('.') == std::string::npos && Matches(pattern.c_str(), (name + ".").c_str());
}

FILETIME ToFileTime(const struct timespec& ts) {
  // 100-nanosecond intervals since 1601-01-01.
  constexpr uint64_t kEpochDifference = 11644473600ull;
  uint64_t ticks = (uint64_t(ts.tv_sec) + kEpochDifference) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
  return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

bool FillEntry(const std::string& dir_host, const std::string& name, bool hidden_allowed,
               WIN32_FIND_DATAA* data) {
  if (name.find('\\') != std::string::npos || name.size() >= sizeof data->cFileName) return false;
  std::string path = dir_host == "/" ? "/" + name : dir_host + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  memset(data, 0, sizeof *data);
  data->dwFileAttributes = AttributesOf(
      path, st, hidden_allowed && name.size() > 1 && name[0] == '.' && name != "..");
  // A link is listed as itself: its own times, no size, and its tag.
  if (S_ISLNK(st.st_mode)) data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  data->ftCreationTime = ToFileTime(st.st_mtim);  // the host keeps no creation time
  data->ftLastAccessTime = ToFileTime(st.st_atim);
  data->ftLastWriteTime = ToFileTime(st.st_mtim);
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    data->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data->nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
  }
  memcpy(data->cFileName, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace
}  // namespace nvplat

using nvplat::FindObject;

extern "C" {

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr || pattern[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string text = pattern;
  size_t cut = text.find_last_of("\\/");
  std::string dir, name_pattern;
  if (cut == std::string::npos) {
    if (text.size() >= 2 && text[1] == ':') {  // "C:*.*"
      dir = text.substr(0, 2);
      name_pattern = text.substr(2);
    } else {
      dir.assign(1, '.');  // not = ".": GCC 12 raises a false -Wrestrict here under ASan
      name_pattern = text;
    }
  } else {
    dir = text.substr(0, cut + 1);
    name_pattern = text.substr(cut + 1);
  }
  if (name_pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto dir_host = nvplat::HostPathArg(dir.c_str());
  if (!dir_host) return INVALID_HANDLE_VALUE;
  DIR* listing = opendir(dir_host->c_str());
  if (listing == nullptr) {
    int err = errno;
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                 : nvplat::ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  bool drive_root = false;
  for (const nvplat::Drive& d : nvplat::Drives()) drive_root = drive_root || d.host_dir == *dir_host;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (drive_root && (name == "." || name == "..")) continue;
    if (nvplat::NameMatches(name_pattern, name)) names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    bool a_dots = a == "." || a == "..", b_dots = b == "." || b == "..";
    if (a_dots != b_dots) return a_dots;
    return a < b;
  });
  auto object = std::make_shared<FindObject>();
  for (const auto& name : names) {
    WIN32_FIND_DATAA entry;
    if (nvplat::FillEntry(*dir_host, name, true, &entry)) object->entries.push_back(entry);
  }
  if (object->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = object->entries[0];
  object->next = 1;
  HANDLE handle = nvplat::InsertHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  auto object = nvplat::LookupHandleAs<FindObject>(find);
  if (!object) return FALSE;
  if (object->next >= object->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = object->entries[object->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  auto object = nvplat::LookupHandleAs<FindObject>(find);
  if (!object) return FALSE;
  object->closing_by_find_close = true;
  return CloseHandle(find);
}

}  // extern "C"
