// nvexp xattr: the notes mirrored into the items' comment attribute
// (user.xdg.comment), where file managers show them and desktop search
// finds them. The notes table stays the source of truth; this command only
// turns the mirror on or off and brings the attributes in line with it.
//
//   status   whether notes are mirrored
//   export   turns the mirror on and writes every note's attribute
//   import   a comment found on an item without a note becomes its note
//   off      turns the mirror off and removes the attributes it wrote
//
// Exit statuses as every command's (commands.h).
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "notes.h"
#include "notesdb/comment_mirror.h"
#include "notesdb/nvdb_exception.h"
#include "nvplat/item_comment.h"
#include "win32/machine.h"

namespace nvexp {
namespace {

using nvplat::CommentResult;

int XattrUsage(const char* problem) {
  fprintf(stderr, "nvexp xattr: %s (see nvexp xattr --help)\n", problem);
  return kExitUsage;
}

// The host path of a drive path, for messages.
std::string HostOf(const std::string& drive_path) {
  auto host = nvplat::DriveToHost(drive_path);
  return host ? *host : drive_path;
}

bool SetMirror(bool on) {
  if (nvnotes::SetCommentMirror(on)) return true;
  fprintf(stderr, "nvexp: the setting could not be written to the registry\n");
  return false;
}

int Status() {
  printf("notes are %smirrored into %s\n", nvnotes::CommentMirrorOn() ? "" : "not ",
         nvplat::kItemCommentAttribute);
  return kExitOk;
}

// Every note of every table, as (drive path, note).
template <typename F>
void EachNote(Notes& notes, F each) {
  for (NVDBHANDLE table : notes.AllTables()) {
    notes.ForEach(table, [&](const NoteEntry& entry) { each(entry.path, entry.note); });
  }
}

int Export() {
  if (!SetMirror(true)) return kExitDatabase;
  std::map<CommentResult, int> counts;
  try {
    Notes notes;
    EachNote(notes, [&](const std::string& path, const std::string& note) {
      CommentResult r = nvnotes::MirrorNote(path, note, nullptr);
      ++counts[r];
      if (r == CommentResult::kTooLong || r == CommentResult::kFailed) {
        fprintf(stderr, "nvexp: %s: not mirrored: %s\n", HostOf(path).c_str(),
                nvplat::CommentResultText(r));
      }
    });
  } catch (const QORNVDBException& e) {
    fprintf(stderr, "%s\n", e.text);
    return kExitDatabase;
  }
  printf("%d mirrored; %d too long; %d on file systems without user attributes; %d items "
         "missing; %d links or other users' items left alone; %d failed\n",
         counts[CommentResult::kDone], counts[CommentResult::kTooLong],
         counts[CommentResult::kUnsupported], counts[CommentResult::kNoItem],
         counts[CommentResult::kNotEligible], counts[CommentResult::kFailed]);
  return kExitOk;
}

int Off() {
  if (!SetMirror(false)) return kExitDatabase;
  int removed_or_absent = 0;
  try {
    Notes notes;
    EachNote(notes, [&](const std::string& path, const std::string& note) {
      if (nvplat::RemoveItemComment(path, note) == CommentResult::kDone) ++removed_or_absent;
    });
  } catch (const QORNVDBException& e) {
    fprintf(stderr, "%s\n", e.text);
    return kExitDatabase;
  }
  printf("notes are no longer mirrored into %s; %d notes' items checked and cleared\n",
         nvplat::kItemCommentAttribute, removed_or_absent);
  return kExitOk;
}

// The items of a walk: host paths of files and folders, links not followed,
// the machine root left out (its files are the system's own).
std::vector<std::string>* g_walked = nullptr;
std::string g_machine_root;

int Visit(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D && g_machine_root == path) return FTW_SKIP_SUBTREE;
  if ((type == FTW_F && S_ISREG(st->st_mode)) || type == FTW_D) g_walked->push_back(path);
  return FTW_CONTINUE;
}

int Import(const std::vector<std::string>& folders) {
  std::vector<std::string> roots;
  if (folders.empty()) {
    for (const auto& drive : nvplat::Drives()) {
      if (drive.type != nvplat::DriveType::kCdrom) roots.push_back(drive.host_dir);
    }
  }
  for (const auto& folder : folders) {
    auto drive_path = nvplat::HostToDrive(folder);
    if (!drive_path && folder.size() >= 2 && folder[1] == ':') drive_path = folder;
    auto host = drive_path ? nvplat::DriveToHost(*drive_path) : std::nullopt;
    struct stat st;
    if (!host || stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "nvexp xattr: '%s' is not a folder on a mapped drive\n", folder.c_str());
      return kExitUsage;
    }
    roots.push_back(*host);
  }
  std::vector<std::string> items;
  g_walked = &items;
  g_machine_root = nvplat::MachineRoot();
  for (const auto& root : roots) nftw(root.c_str(), Visit, 32, FTW_PHYS | FTW_ACTIONRETVAL);
  g_walked = nullptr;
  int imported = 0;
  int status = kExitOk;
  try {
    Notes notes;
    for (const auto& host : items) {
      auto path = nvplat::HostToDrive(host);  // a name with '\' has none
      if (!path) continue;
      std::string comment;
      if (nvplat::ReadItemComment(*path, &comment) != CommentResult::kDone || comment.empty()) {
        continue;
      }
      if (notes.Find(*path, Lookup::kWrite).result != Lookup::kNone) continue;
      std::string key = OnRemovableDrive(*path) ? path->substr(2) : *path;
      std::string problem = comment.find('\0') != std::string::npos
                                ? std::string("the comment holds a zero byte")
                                : LimitProblem(key, comment);
      if (!problem.empty()) {
        fprintf(stderr, "nvexp: %s: not imported: %s\n", host.c_str(), problem.c_str());
        continue;
      }
      std::string twin;
      if (notes.Set(*path, comment, &twin) == 1) {
        ++imported;
      } else {
        fprintf(stderr, "nvexp: %s: the note could not be stored\n", host.c_str());
        status = kExitDatabase;
      }
    }
  } catch (const QORNVDBException& e) {
    fprintf(stderr, "%s\n", e.text);
    return kExitDatabase;
  }
  printf("%d comments imported as notes\n", imported);
  return status;
}

int XattrCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "status") {
    if (args.size() > 1) return XattrUsage("status takes no arguments");
    return Status();
  }
  if (args[0] == "export" || args[0] == "off") {
    if (args.size() > 1) return XattrUsage((args[0] + " takes no arguments").c_str());
    return args[0] == "export" ? Export() : Off();
  }
  if (args[0] == "import") {
    return Import(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return XattrUsage(("unknown action '" + args[0] + "'").c_str());
}

}  // namespace

void WarnUnmirrored(const std::string& drive_path, const std::string& note) {
  // Writing again costs nothing when the notes layer has done it (the
  // attribute already holds the note) and says why when it could not.
  CommentResult r = nvnotes::MirrorNote(drive_path, note, nullptr);
  if (r == CommentResult::kTooLong || r == CommentResult::kFailed) {
    fprintf(stderr, "nvexp: the note is stored, but not mirrored into %s of '%s': %s\n",
            nvplat::kItemCommentAttribute, HostOf(drive_path).c_str(),
            nvplat::CommentResultText(r));
  }
}

std::vector<Command> CommentCommands() {
  return {
      {"xattr", "[status | export | import [FOLDER...] | off]",
       "The notes mirrored into each item's user.xdg.comment attribute, which file\n"
       "managers show as its comment (on unless turned off). status: whether\n"
       "they are. export: turns the mirror on and writes every note's attribute.\n"
       "import: a comment found on a file or folder without a note (below the\n"
       "FOLDERs, or on every drive) becomes its note. off: turns the mirror off\n"
       "and removes the attributes that still hold their note's text. Links and\n"
       "other users' items are never written; a note over the file system's\n"
       "limit for the attribute is not mirrored, with a message.",
       XattrCommand},
  };
}

}  // namespace nvexp
