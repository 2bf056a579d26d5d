// Folders on drives as the file dialog and the folder window list them
// (see dialogs_internal.h).
#include <cctype>

#include "dialogs_internal.h"
#include "win32/files.h"

namespace nvplat::dialogs {

// Adds a backslash only when the folder lacks a trailing one. For example, "C:\" with "a" gives
// "C:\a", and "C:\x" with "a" gives "C:\x\a". An empty folder gives "\a".
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

// Returns the folder without its last component. A drive root is its own parent: "C:\x\y" gives
// "C:\x", while both "C:\x" and "C:\" give "C:\".
std::string ParentFolder(const std::string& folder) {
  size_t slash = folder.find_last_of('\\');
  // A last backslash at index 2 or earlier, or none at all, means only the drive is left, so the
  // first two characters are rebuilt as a root.
  if (slash == std::string::npos || slash <= 2) return folder.substr(0, 2) + "\\";
  return folder.substr(0, slash);
}

// Paths not starting with a drive letter, colon and backslash come back unchanged. Otherwise empty
// and "." parts are dropped, and ".." removes the previous part but never climbs above the root.
// For example, "C:\a\.\b\..\c\" becomes "C:\a\c".
std::string NormalPath(const std::string& path) {
  if (!IsDrivePath(path)) return path;
  std::string out = path.substr(0, 3);
  std::vector<std::string> parts;
  // The loop runs while start <= size so the part after the last backslash is read. When start
  // equals size that part is empty and skipped.
  for (size_t start = 3; start <= path.size();) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "\\") + parts[i];
  return out;
}

bool IsDrivePath(const std::string& path) {
  return path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\';
}

// Gives false both when the path does not exist and when it names a file.
bool IsFolderPath(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Appends the system's text for the error after a blank line. When no text is found, only the
// first sentence is returned.
std::string NotAccessibleText(const std::string& folder, DWORD error) {
  char reason[512] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason,
                           sizeof reason, nullptr);
  std::string text = folder + " is not accessible.";
  if (n == 0) return text;
  std::string why(reason, n);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return text + "\n\n" + why;
}

// Directories come first in the order the system lists them, then the files that keep_file
// accepts. A null keep_file keeps every file. out is cleared even when listing fails.
bool ListFolder(const std::string& folder, std::vector<FolderEntry>* out,
                const std::function<bool(const std::string&)>& keep_file) {
  out->clear();
  std::vector<FolderEntry> files;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(JoinPath(folder, "*").c_str(), &data);
  // No match for "*" counts as success with an empty list. Any other failure returns false.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty folder
  do {
    std::string name = data.cFileName;
    // "." and "..", and the hidden names of the drive's host.
    if (name.empty() || name[0] == '.') continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out->push_back({name, true, 0});
    } else if (!keep_file || keep_file(name)) {
      // The two 32-bit halves are joined into one 64-bit byte count.
      files.push_back({name, false, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
  out->insert(out->end(), files.begin(), files.end());
  return true;
}

}  // namespace nvplat::dialogs
