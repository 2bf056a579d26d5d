// copy and move: file operations that tell the driver NVSYS what they did, so
// that the monitor carries each item's note along.
//
//   copy  copies the item (a folder with everything in it), then reports each
//         copied item as FS_COPY_OR_MOVE (kind 3: destination created from
//         source); the monitor gives each copy its source's note.
//   move  within one drive: a plain rename, which the monitor's directory
//         watch sees by itself. Across drives: copy as above, report, then
//         delete the source; the monitor has seen the deletions and the
//         reports and treats them as a move.
//
// All or nothing: when a copy fails half-way, what it created is removed
// again and nothing is reported; the source is deleted only after the whole
// copy succeeded.
//
// Symbolic links are items of their own, as cp -a and mv treat them: a link
// is copied as a link with the same target text and removed as a link; the
// walk never enters one, so nothing outside the source is copied or deleted
// and a link that loops back (ln -s . loop/self) is just one more item.
#include <cstdio>
#include <string>
#include <vector>

#include "nvsys/client.h"
#include "commands.h"
#include "monitor/driver_interface.h"
#include "paths.h"
#include "win32/base.h"
#include "win32/files.h"

namespace nvexp {
namespace {

constexpr int kMaxDepth = 128;  // a tree nested deeper than this is refused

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

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// The item and, for a folder, everything in it: parents before children.
bool ListTree(const std::string& source, const std::string& destination, int depth,
              std::vector<Item>* items) {
  DWORD attributes = GetFileAttributesA(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "nvexp: %s: %s\n", source.c_str(), LastErrorText().c_str());
    return false;
  }
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool folder = IsFolder(attributes) && !link;
  items->push_back({source, destination, folder, link && IsFolder(attributes)});
  if (!folder) return true;
  if (depth >= kMaxDepth) {
    fprintf(stderr, "nvexp: %s: folders nested too deeply\n", source.c_str());
    return false;
  }
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(Join(source, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return true;
    fprintf(stderr, "nvexp: %s: %s\n", source.c_str(), nvplat::ErrorText(error));
    return false;
  }
  bool ok = true;
  do {
    std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    ok = ListTree(Join(source, name), Join(destination, name), depth + 1, items);
  } while (ok && FindNextFileA(find, &data));
  FindClose(find);
  return ok;
}

// Removes items, children first; false at the first that cannot go.
bool RemoveItems(const std::vector<Item>& items, size_t count, bool sources) {
  for (size_t i = count; i-- > 0;) {
    const Item& item = items[i];
    const std::string& path = sources ? item.source : item.destination;
    // A folder link is removed as a folder is, which takes the link only.
    BOOL ok = item.folder || item.folder_link ? RemoveDirectoryA(path.c_str())
                                              : DeleteFileA(path.c_str());
    if (!ok) {
      fprintf(stderr, "nvexp: cannot remove %s: %s\n", path.c_str(), LastErrorText().c_str());
      return false;
    }
  }
  return true;
}

// Creates every destination; on failure removes what it created.
bool CopyItems(const std::vector<Item>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    BOOL ok = item.folder
                  ? CreateDirectoryA(item.destination.c_str(), nullptr)
                  : CopyFileExA(item.source.c_str(), item.destination.c_str(), nullptr, nullptr,
                                nullptr, COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK);
    if (!ok) {
      fprintf(stderr, "nvexp: cannot copy %s to %s: %s\n", item.source.c_str(),
              item.destination.c_str(), LastErrorText().c_str());
      RemoveItems(items, i, false);
      return false;
    }
  }
  return true;
}

// Tells the driver about every copied item; false (after a warning) when any
// report did not reach its queue.
bool ReportItems(const std::vector<Item>& items) {
  for (const Item& item : items) {
    nvsys::ReportStatus status =
        nvsys::Report(nvsys::FS_COPY_OR_MOVE, item.source, item.destination);
    if (status != nvsys::ReportStatus::kQueued) {
      fprintf(stderr, "nvexp: notes did not follow %s: %s\n", item.destination.c_str(),
              nvsys::ReportStatusText(status));
      return false;
    }
  }
  return true;
}

// Resolves SOURCE and DESTINATION as cp and mv do: an existing folder as
// destination receives the item under its own name. Fails when the
// destination exists or lies inside the source. kExitOk, kExitUsage for a
// bad command line (a path off every drive, a whole drive), or kExitFailed.
int Resolve(const std::vector<std::string>& args, const char* command, std::string* source,
            std::string* destination) {
  if (args.size() != 2) {
    fprintf(stderr, "Usage: nvexp %s SOURCE DESTINATION\n", command);
    return kExitUsage;
  }
  auto s = DrivePathArg(args[0]);
  auto d = DrivePathArg(args[1]);
  if (!s || !d) return kExitUsage;
  if (BaseName(*s).empty()) {
    fprintf(stderr, "nvexp: cannot %s a whole drive (%s)\n", command, s->c_str());
    return kExitUsage;
  }
  if (GetFileAttributesA(s->c_str()) == INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "nvexp: %s: %s\n", s->c_str(), LastErrorText().c_str());
    return kExitFailed;
  }
  if (IsFolder(GetFileAttributesA(d->c_str()))) *d = Join(*d, BaseName(*s));
  if (*d == *s || d->rfind(*s + "\\", 0) == 0) {
    fprintf(stderr, "nvexp: cannot %s %s into itself\n", command, s->c_str());
    return kExitUsage;
  }
  if (GetFileAttributesA(d->c_str()) != INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "nvexp: %s already exists\n", d->c_str());
    return kExitFailed;
  }
  *source = *s;
  *destination = *d;
  return kExitOk;
}

int CopyAndReport(const std::string& source, const std::string& destination, bool remove_source) {
  std::vector<Item> items;
  if (!ListTree(source, destination, 0, &items) || !CopyItems(items)) return kExitFailed;
  bool reported = ReportItems(items);
  if (remove_source && !RemoveItems(items, items.size(), true)) {
    fprintf(stderr, "nvexp: %s was copied to %s but not all of it could be removed\n",
            source.c_str(), destination.c_str());
    return kExitFailed;
  }
  return reported ? kExitOk : kExitNotFollowed;
}

int Copy(const std::vector<std::string>& args) {
  std::string source, destination;
  if (int refused = Resolve(args, "copy", &source, &destination)) return refused;
  return CopyAndReport(source, destination, false);
}

int Move(const std::vector<std::string>& args) {
  std::string source, destination;
  if (int refused = Resolve(args, "move", &source, &destination)) return refused;
  if (source[0] == destination[0]) {
    if (MoveFileA(source.c_str(), destination.c_str())) return kExitOk;
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) {
      fprintf(stderr, "nvexp: cannot move %s to %s: %s\n", source.c_str(), destination.c_str(),
              LastErrorText().c_str());
      return kExitFailed;
    }
  }
  return CopyAndReport(source, destination, true);
}

}  // namespace

std::vector<Command> FileCommands() {
  return {
      {"copy", "SOURCE DESTINATION",
       "Copies a file or a folder with its contents and tells the driver, so that\n"
       "each copy gets its source's note. An existing folder as DESTINATION receives\n"
       "the copy under the source's name; an existing item is never replaced.\n"
       "Symbolic links are copied as links (same target), never followed.",
       Copy},
      {"move", "SOURCE DESTINATION",
       "Moves a file or a folder. Within one drive this is a rename; across drives\n"
       "the item is copied, the driver is told, and the source is deleted, so that\n"
       "the notes move along. Symbolic links move as links; what they point at is\n"
       "neither copied nor deleted.",
       Move},
  };
}

}  // namespace nvexp
