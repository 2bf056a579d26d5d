// copy and move: the command line over the shared file operations
// (fileops/tree_ops.h), which tell the driver NVSYS what they did, so that
// the monitor carries each item's note along. A cross-drive move is a copy,
// the reports, then the source's removal; the monitor has seen the deletions
// and the reports and treats them as a move.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "fileops/tree_ops.h"
#include "paths.h"
#include "win32/base.h"
#include "win32/files.h"

namespace nvexp {
namespace {

std::string LastErrorText() { return nvplat::ErrorText(GetLastError()); }

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

int ExitStatus(fileops::Outcome outcome) {
  switch (outcome) {
    case fileops::Outcome::kDone: return kExitOk;
    case fileops::Outcome::kNotFollowed: return kExitNotFollowed;
    case fileops::Outcome::kFailed: break;
  }
  return kExitFailed;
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

int Copy(const std::vector<std::string>& args) {
  std::string source, destination;
  if (int refused = Resolve(args, "copy", &source, &destination)) return refused;
  return ExitStatus(fileops::CopyTree(source, destination, "nvexp"));
}

int Move(const std::vector<std::string>& args) {
  std::string source, destination;
  if (int refused = Resolve(args, "move", &source, &destination)) return refused;
  return ExitStatus(fileops::MoveTree(source, destination, "nvexp"));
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
