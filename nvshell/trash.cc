// The freedesktop.org trash on each drive (contract in trash.h).
#include "trash.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "nvplat/machine.h"
#include "win32/files.h"

namespace nvshell {
namespace {

// Builds the trash folder from the item's first three characters, its drive root, and the user's
// id: "E:\docs\a.txt" with uid 1000 gives "E:\.Trash-1000". The item must therefore begin with a
// root such as "E:\".
std::string TrashFolder(const std::string& item) {
  return item.substr(0, 3) + ".Trash-" + std::to_string(getuid());
}

// Text after the last backslash. With none, find_last_of gives npos, which plus one wraps to 0, so
// the whole path comes back; a path ending in a backslash, such as "E:\", gives "".
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

std::string ErrorOf(DWORD error) { return nvplat::ErrorText(error); }

// Keeps letters, digits and "/-_.~" and writes every other byte as "%" with two upper-case hex
// digits, so a space becomes "%20" while "/" stays and the host path's separators remain readable.
std::string PercentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two more characters that are both hex digits; "a%4" or "a%zz" fails the whole
    // decode rather than passing the "%" through.
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  // A decoded "%00" would cut the path short once it is handed on as a C string, so such text is
  // refused.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// One WriteFile call; true only when the call succeeds and reports every byte written.
bool WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

}  // namespace

std::string MoveToTrash(const std::string& item) {
  std::optional<std::string> host = nvplat::DriveToHost(item);
  std::string name = BaseName(item);
  // Refuses a path the platform cannot map to the host and a path with no name after its last
  // backslash, such as a drive root.
  if (!host || name.empty()) return "not an item of a drive";
  std::string trash = TrashFolder(item);
  // The trailing backslash in the prefix keeps a sibling such as "E:\.Trash-1000x" from counting
  // as inside the trash.
  if (item == trash || item.rfind(trash + "\\", 0) == 0) return "already in the trash";
  // Parent first, so each folder's parent already exists; a folder that exists already is not an
  // error.
  for (const std::string& folder : {trash, trash + "\\files", trash + "\\info"}) {
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return "cannot make " + folder + ": " + ErrorOf(GetLastError());
    }
  }
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string info_text =
      "[Trash Info]\nPath=" + PercentEncode(*host) + "\nDeletionDate=" + date + "\n";
  // Tries "a.txt", then "a.txt.2", "a.txt.3" and so on up to "a.txt.9999".
  for (int n = 1; n < 10000; ++n) {
    std::string trashed = n == 1 ? name : name + "." + std::to_string(n);
    std::string info = trash + "\\info\\" + trashed + ".trashinfo";
    // CREATE_NEW fails when the info file already exists, so making it claims the name; a taken
    // name moves on to the next number.
    HANDLE file = CreateFileA(info.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      return "cannot write " + info + ": " + ErrorOf(GetLastError());
    }
    bool written = WriteAll(file, info_text);
    CloseHandle(file);
    std::string destination = trash + "\\files\\" + trashed;
    // The item moves only into a free name: a leftover file in files with no info file beside it
    // also blocks that name.
    if (written && GetFileAttributesA(destination.c_str()) == INVALID_FILE_ATTRIBUTES &&
        MoveFileA(item.c_str(), destination.c_str())) {
      return "";
    }
    // Kept before DeleteFileA can change the last error.
    DWORD error = GetLastError();
    // No info file is left behind for an item that did not move.
    DeleteFileA(info.c_str());
    // A destination that is taken tries the next number; any other failure ends with the move's
    // error or the write failure.
    if (written && GetFileAttributesA(destination.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    return written ? ErrorOf(error) : "cannot write " + info;
  }
  return "too many items of that name in the trash";
}

bool IsInTrash(const std::string& item) {
  if (item.size() < 4) return false;
  // Only direct children of the files folder count: "E:\.Trash-1000\files\a.txt" is in, while
  // "...\files\dir\b.txt" and "...\files\" itself are not.
  std::string files = TrashFolder(item) + "\\files\\";
  return item.size() > files.size() && item.rfind(files, 0) == 0 &&
         item.find('\\', files.size()) == std::string::npos;
}

std::string RestoreFromTrash(const std::string& item, std::string* restored_to) {
  if (!IsInTrash(item)) return "not in the trash";
  std::string info = TrashFolder(item) + "\\info\\" + BaseName(item) + ".trashinfo";
  HANDLE file = CreateFileA(info.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "no trash information for it";
  char buffer[8192];
  DWORD got = 0;
  // One read of at most 8191 bytes; anything beyond that in the info file is not seen.
  BOOL ok = ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr);
  CloseHandle(file);
  if (!ok) return "cannot read " + info;
  std::string text(buffer, got);
  size_t at = text.find("\nPath=");
  if (text.rfind("[Trash Info]", 0) != 0 || at == std::string::npos) return "damaged " + info;
  // end is npos when Path is the last line and has no newline; substr then takes the rest of the
  // text.
  size_t end = text.find('\n', at + 6);
  std::optional<std::string> host = PercentDecode(text.substr(at + 6, end - (at + 6)));
  std::optional<std::string> place = host ? nvplat::HostToDrive(*host) : std::nullopt;
  if (!place) return "its place is on no drive";
  if (GetFileAttributesA(place->c_str()) != INVALID_FILE_ATTRIBUTES) {
    return *place + " already exists";
  }
  if (!MoveFileA(item.c_str(), place->c_str())) return ErrorOf(GetLastError());
  // The info file is removed only after the move succeeded, and restored_to, which must not be
  // null, is written only then.
  DeleteFileA(info.c_str());
  *restored_to = *place;
  return "";
}

}  // namespace nvshell
