// Copying and moving with reports to the driver (contract in
// fileops/tree_ops.h).
#include "fileops/tree_ops.h"

#include <cstdio>
#include <string>
#include <vector>

#include "monitor/driver_interface.h"
#include "nvsys/client.h"
#include "win32/base.h"
#include "win32/files.h"

namespace fileops {
namespace {

// Depth counts from the given item, which is depth 0. ListTree refuses a folder at this depth
// before listing its entries.
constexpr int kMaxDepth = 128;  // a tree nested deeper than this is refused

// Item holds one path pair to copy or remove. folder and folder_link are never both true, because
// a reparse point is never walked into.
struct Item {
  std::string source;
  std::string destination;
  bool folder;       // a real folder, walked into
  bool folder_link;  // a symbolic link that leads to a folder
};

std::string LastErrorText() { return nvplat::ErrorText(GetLastError()); }

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Adds a separator only when dir lacks one: "C:\" and "a" give "C:\a", while "C:\x" and "a" give
// "C:\x\a".
std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// The item and, for a folder, everything in it: parents before children.
bool ListTree(const std::string& source, const std::string& destination, int depth,
              const char* program, std::vector<Item>* items) {
  DWORD attributes = GetFileAttributesA(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "%s: %s: %s\n", program, source.c_str(), LastErrorText().c_str());
    return false;
  }
  // Any reparse point counts as a link here.
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool folder = IsFolder(attributes) && !link;
  // Each item is added before its contents. CopyItems relies on this parents-before-children
  // order, and RemoveItems relies on its reverse.
  items->push_back({source, destination, folder, link && IsFolder(attributes)});
  if (!folder) return true;
  if (depth >= kMaxDepth) {
    fprintf(stderr, "%s: %s: folders nested too deeply\n", program, source.c_str());
    return false;
  }
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(Join(source, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return true;
    fprintf(stderr, "%s: %s: %s\n", program, source.c_str(), nvplat::ErrorText(error));
    return false;
  }
  bool ok = true;
  do {
    std::string name = data.cFileName;
    // A continue in a do-while goes to the loop's condition, so "." and ".." move on to the next
    // entry with ok unchanged.
    if (name == "." || name == "..") continue;
    ok = ListTree(Join(source, name), Join(destination, name), depth + 1, program, items);
  } while (ok && FindNextFileA(find, &data));
  FindClose(find);
  return ok;
}

// Removes items, children first; false at the first that cannot go.
bool RemoveItems(const std::vector<Item>& items, size_t count, bool sources, const char* program) {
  // Walks the first count items backwards, so a folder's contents go before the folder itself. The
  // sources flag picks which side of each item is removed.
  for (size_t i = count; i-- > 0;) {
    const Item& item = items[i];
    const std::string& path = sources ? item.source : item.destination;
    // A folder link is removed as a folder is, which takes the link only.
    BOOL ok = item.folder || item.folder_link ? RemoveDirectoryA(path.c_str())
                                              : DeleteFileA(path.c_str());
    if (!ok) {
      fprintf(stderr, "%s: cannot remove %s: %s\n", program, path.c_str(),
              LastErrorText().c_str());
      return false;
    }
  }
  return true;
}

// Creates every destination; on failure removes what it created.
bool CopyItems(const std::vector<Item>& items, const char* program) {
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    // Folders are created empty and filled by the items listed after them. Files and links of
    // either kind go through CopyFileExA. COPY_FILE_COPY_SYMLINK copies a link as a link, and
    // COPY_FILE_FAIL_IF_EXISTS refuses a destination that already exists.
    BOOL ok = item.folder
                  ? CreateDirectoryA(item.destination.c_str(), nullptr)
                  : CopyFileExA(item.source.c_str(), item.destination.c_str(), nullptr, nullptr,
                                nullptr, COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK);
    if (!ok) {
      fprintf(stderr, "%s: cannot copy %s to %s: %s\n", program, item.source.c_str(),
              item.destination.c_str(), LastErrorText().c_str());
      // Removes only items 0 to i - 1, the ones this call created, children first. The copy
      // answers false whatever that removal gives.
      RemoveItems(items, i, false, program);
      return false;
    }
  }
  return true;
}

// Tells the driver about every copied item; false (after a warning) when any
// report did not reach its queue.
bool ReportItems(const std::vector<Item>& items, const char* program) {
  for (const Item& item : items) {
    nvsys::ReportStatus status =
        nvsys::Report(nvsys::FS_COPY_OR_MOVE, item.source, item.destination);
    // Any status other than kQueued ends the loop, so the items after it go unreported.
    if (status != nvsys::ReportStatus::kQueued) {
      fprintf(stderr, "%s: notes did not follow %s: %s\n", program, item.destination.c_str(),
              nvsys::ReportStatusText(status));
      return false;
    }
  }
  return true;
}

Outcome CopyAndReport(const std::string& source, const std::string& destination,
                      bool remove_source, const char* program) {
  std::vector<Item> items;
  // A listing failure leaves the disk unchanged, because nothing is created until the whole tree
  // is listed.
  if (!ListTree(source, destination, 0, program, &items) || !CopyItems(items, program)) {
    return Outcome::kFailed;
  }
  // Reports go out before any removal, and their result only chooses between kDone and
  // kNotFollowed. A failed removal answers kFailed even though the copy and the reports stand.
  bool reported = ReportItems(items, program);
  if (remove_source && !RemoveItems(items, items.size(), true, program)) {
    fprintf(stderr, "%s: %s was copied to %s but not all of it could be removed\n", program,
            source.c_str(), destination.c_str());
    return Outcome::kFailed;
  }
  return reported ? Outcome::kDone : Outcome::kNotFollowed;
}

}  // namespace

Outcome CopyTree(const std::string& source, const std::string& destination, const char* program) {
  return CopyAndReport(source, destination, false, program);
}

Outcome MoveTree(const std::string& source, const std::string& destination, const char* program) {
  // The first characters of full drive paths are their drive letters. On a match a rename is tried
  // first. ERROR_NOT_SAME_DEVICE falls through to the copy, and any other error fails.
  if (source[0] == destination[0]) {
    if (MoveFileA(source.c_str(), destination.c_str())) return Outcome::kDone;
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) {
      fprintf(stderr, "%s: cannot move %s to %s: %s\n", program, source.c_str(),
              destination.c_str(), LastErrorText().c_str());
      return Outcome::kFailed;
    }
  }
  return CopyAndReport(source, destination, true, program);
}

}  // namespace fileops
