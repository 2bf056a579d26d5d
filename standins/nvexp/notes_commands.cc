// The notes commands of nvexp: show, set, rm, rekey, ls, find, backup,
// compact, check, export and import, over libnvdbx.so.
//
// Exit statuses (commands.h): 0 done; 1 a note asked for does not exist; 2
// bad usage (unknown option, a path outside the drives, a missing item, a key
// or note over the limits, a bad import line, a note refused because a case
// twin owns the key), nothing changed; 3 a database error, with the
// database's own message on stderr and, when a table is damaged, what to do;
// 4 the output could not be written.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include "commands.h"
#include "notes.h"
#include "notesdb/nvdb_exception.h"
#include "notesdb/settings.h"
#include "output.h"
#include "paths.h"
#include "table_check.h"
#include "win32/machine.h"
#include "win32/profile.h"
#include "win32/registry.h"

namespace nvexp {
namespace {

// Arguments split into options (known ones only) and the rest.
struct Args {
  std::set<std::string> flags;
  std::vector<std::string> rest;
};

std::optional<Args> SplitArgs(const char* command, const std::vector<std::string>& args,
                              std::initializer_list<const char*> known) {
  Args out;
  bool options_end = false;
  for (const auto& a : args) {
    if (!options_end && a == "--") {
      options_end = true;
    } else if (!options_end && a.size() > 1 && a[0] == '-') {
      if (std::find_if(known.begin(), known.end(), [&](const char* k) { return a == k; }) ==
          known.end()) {
        fprintf(stderr, "nvexp %s: unknown option '%s' (see nvexp %s --help)\n", command,
                a.c_str(), command);
        return std::nullopt;
      }
      out.flags.insert(a);
    } else {
      out.rest.push_back(a);
    }
  }
  return out;
}

int Usage(const char* command, const char* problem) {
  fprintf(stderr, "nvexp %s: %s (see nvexp %s --help)\n", command, problem, command);
  return kExitUsage;
}

// A failure met with the tables open, reported once they are closed (the
// damage check opens the files itself).
struct Failure {
  int status;
  std::string message;  // without "nvexp: " and newline
};

// What a database failure (an exception, or a note call's failed result)
// says, and, when a table turns out damaged, what is wrong and what to do.
// Call with every notes handle closed.
int DatabaseError(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  ExplainDamage();
  return kExitDatabase;
}

int DatabaseError(const QORNVDBException& e) { return DatabaseError(e.text); }

int Fail(const Failure& f) {
  if (f.status == kExitDatabase) return DatabaseError("nvexp: " + f.message);
  fprintf(stderr, "nvexp: %s\n", f.message.c_str());
  return f.status;
}

// A path from the command line: its drive path and how to show it again.
struct Item {
  std::string path;      // drive path
  bool host_form;        // given as a host path: shown as one
};

std::optional<Item> ItemArg(const std::string& arg) {
  auto path = DrivePathArg(arg);
  if (!path) return std::nullopt;
  return Item{*path, !IsDriveForm(arg)};
}

std::string Shown(const std::string& drive_path, bool host_form) {
  if (host_form) {
    if (auto host = nvplat::DriveToHost(drive_path)) return *host;
  }
  return drive_path;
}

bool ItemExists(const std::string& drive_path) {
  auto host = nvplat::DriveToHost(drive_path);
  struct stat st;
  return host && stat(host->c_str(), &st) == 0;
}

std::string KeyOf(const std::string& drive_path) {
  return OnRemovableDrive(drive_path) ? drive_path.substr(2) : drive_path;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether `path` lies in `folder` (directly, or anywhere below with recursive).
bool InFolder(const std::string& path, const std::string& folder, bool recursive) {
  std::string prefix = Lower(folder);
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  std::string p = Lower(path);
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return false;
  return recursive || p.find('\\', prefix.size()) == std::string::npos;
}

// The message for an item whose key's note belongs to its case twin.
std::string TwinsNote(const std::string& shown, const std::string& twin, bool host_form) {
  return "the note of '" + Shown(twin, host_form) + "' is not that of '" + shown +
         "': their names differ only in case, and note keys ignore case";
}

// A path for the plain "PATH<TAB>NOTE" lines: a tab or line break in a name
// would split the line, so control characters are written as \t, \n, \r or
// \xHH. A name on a drive never holds a '\' (such names cannot be drive
// paths), so the escapes cannot be mistaken for the name's own text.
std::string PlainPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintEntry(const std::string& shown, const std::string& note, bool json) {
  if (json) {
    printf("%s\n", JsonNoteLine(shown, note).c_str());
  } else {
    std::string one_line = note;
    for (auto& c : one_line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    printf("%s\t%s\n", PlainPath(shown).c_str(), one_line.c_str());
  }
}

// The items named on the command line; nullopt (the message is out) when
// one is not on a drive.
std::optional<std::vector<Item>> ItemArgs(const std::vector<std::string>& args) {
  std::vector<Item> items;
  for (const auto& a : args) {
    auto item = ItemArg(a);
    if (!item) return std::nullopt;
    items.push_back(*item);
  }
  return items;
}

// "no note for ..." on stderr, saying when the key's note is a case twin's
// (twin: the twin's drive path, or "").
void NoNote(const std::string& shown, const std::string& twin, bool host_form) {
  std::string why = twin.empty() ? "" : " (" + TwinsNote(shown, twin, host_form) + ")";
  fprintf(stderr, "nvexp: no note for '%s'%s\n", PlainPath(shown).c_str(), why.c_str());
}

// --- show ----------------------------------------------------------------

int Show(const std::vector<std::string>& argv) {
  auto args = SplitArgs("show", argv, {"--json"});
  if (!args) return kExitUsage;
  if (args->rest.empty()) return Usage("show", "give the items whose notes to show");
  bool json = args->flags.count("--json") > 0;
  auto items = ItemArgs(args->rest);
  if (!items) return kExitUsage;
  int status = kExitOk;
  try {
    Notes notes;
    for (const auto& item : *items) {
      Lookup found = notes.Find(item.path, Lookup::kRead);
      std::string shown = Shown(item.path, item.host_form);
      if (found.result != Lookup::kMine) {
        NoNote(shown, found.result == Lookup::kTwin ? found.stored : "", item.host_form);
        status = kExitNotFound;
        continue;
      }
      if (json) {
        PrintEntry(shown, found.note, true);
      } else if (items->size() == 1) {
        printf("%s\n", found.note.c_str());
      } else {
        PrintEntry(shown, found.note, false);
      }
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return status;
}

// --- set -----------------------------------------------------------------

std::optional<std::string> ReadAll(FILE* in) {
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
  if (ferror(in)) return std::nullopt;
  return text;
}

// Runs $EDITOR on a temporary file holding `note`; the edited text, or
// nullopt when the editor failed. The file name reaches the editor as an
// argument of the shell, never as part of the command text.
std::optional<std::string> EditWithEditor(const std::string& editor, const std::string& note) {
  char name[] = "/tmp/nvexp-note-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return std::nullopt;
  bool written = write(fd, note.data(), note.size()) == static_cast<ssize_t>(note.size());
  close(fd);
  std::optional<std::string> result;
  if (written) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string command = editor + " \"$1\"";
      execl("/bin/sh", "sh", "-c", command.c_str(), "sh", name, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
      if (FILE* f = fopen(name, "rb")) {
        result = ReadAll(f);
        fclose(f);
      }
    }
  }
  unlink(name);
  return result;
}

std::string WithoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Where set takes the note from. Nothing is read unless asked for: a script
// that forgot the text must not wipe a note with an empty standard input.
enum class NoteSource { kArgument, kStandardInput, kEditor };

int SetCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("set", argv, {"-e", "--edit"});
  if (!args) return kExitUsage;
  bool edit = args->flags.count("-e") || args->flags.count("--edit");
  if (args->rest.empty() || args->rest.size() > 2) {
    return Usage("set", "give the item and the note");
  }
  NoteSource source = NoteSource::kArgument;
  if (args->rest.size() == 1 && !edit) {
    return Usage("set", "give the note: TEXT (\"\" for an empty note), - to read it from "
                        "standard input, or --edit");
  }
  if (args->rest.size() == 2 && edit) return Usage("set", "give either the note or --edit");
  if (edit) source = NoteSource::kEditor;
  if (args->rest.size() == 2 && args->rest[1] == "-") source = NoteSource::kStandardInput;
  auto item = ItemArg(args->rest[0]);
  if (!item) return kExitUsage;
  std::string shown = Shown(item->path, item->host_form);
  if (!ItemExists(item->path)) {
    fprintf(stderr,
            "nvexp: '%s' does not exist; a note belongs to an existing file or folder\n"
            "(create it first, for example with touch or mkdir)\n",
            PlainPath(shown).c_str());
    return kExitUsage;
  }
  std::string key = KeyOf(item->path);
  if (key.size() > kMaxKeyLength) {
    fprintf(stderr, "nvexp: %s\n", LimitProblem(key, "").c_str());
    return kExitUsage;
  }
  std::string note;
  if (source == NoteSource::kArgument) {
    note = args->rest[1];
  } else if (source == NoteSource::kStandardInput) {
    auto text = ReadAll(stdin);
    if (!text) {
      fprintf(stderr, "nvexp: cannot read the note from standard input\n");
      return kExitUsage;
    }
    if (text->empty()) {
      fprintf(stderr, "nvexp: standard input is empty; nothing stored (give \"\" as the note "
                      "to store an empty one)\n");
      return kExitUsage;
    }
    note = WithoutFinalNewline(*text);
  }
  std::optional<Failure> failure;
  try {
    Notes notes;
    if (source == NoteSource::kEditor) {
      const char* editor = getenv("VISUAL");
      if (editor == nullptr || *editor == '\0') editor = getenv("EDITOR");
      if (editor == nullptr || *editor == '\0') {
        return Usage("set", "--edit needs VISUAL or EDITOR");
      }
      auto edited = EditWithEditor(editor, notes.Get(item->path).value_or(""));
      if (!edited) {
        fprintf(stderr, "nvexp: the editor failed; the note is unchanged\n");
        return kExitUsage;
      }
      note = WithoutFinalNewline(*edited);
    }
    if (note.find('\0') != std::string::npos) {
      fprintf(stderr, "nvexp: a note cannot hold a zero byte\n");
      return kExitUsage;
    }
    std::string problem = LimitProblem(key, note);
    if (!problem.empty()) {
      fprintf(stderr, "nvexp: %s\n", problem.c_str());
      return kExitUsage;
    }
    std::string twin;
    int rc = notes.Set(item->path, note, &twin);
    if (rc == 0) {
      failure = Failure{kExitUsage, "'" + shown + "' cannot have a note of its own: " +
                                        TwinsNote(shown, twin, item->host_form) +
                                        "; rename one of them"};
    } else if (rc != 1) {
      failure = Failure{kExitDatabase, "the note for '" + shown + "' could not be stored"};
    } else {
      WarnUnmirrored(item->path, note);
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return failure ? Fail(*failure) : kExitOk;
}

// --- rm ------------------------------------------------------------------

int RemoveCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("rm", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.empty()) return Usage("rm", "give the items whose notes to remove");
  auto items = ItemArgs(args->rest);
  if (!items) return kExitUsage;
  int status = kExitOk;
  std::optional<Failure> failure;
  try {
    Notes notes;
    for (const auto& item : *items) {
      std::string shown = Shown(item.path, item.host_form);
      std::string twin;
      int rc = notes.Remove(item.path, &twin);
      if (rc == 3 || rc == 0) {
        NoNote(shown, rc == 0 ? twin : "", item.host_form);
        status = std::max(status, kExitNotFound);
      } else if (rc != 1) {
        failure = Failure{kExitDatabase, "the note for '" + shown + "' could not be removed"};
        break;
      }
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return failure ? Fail(*failure) : status;
}

// --- rekey ---------------------------------------------------------------

int RekeyCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("rekey", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.size() != 2) return Usage("rekey", "give the old and the new path");
  auto from = ItemArg(args->rest[0]);
  if (!from) return kExitUsage;
  auto to = ItemArg(args->rest[1]);
  if (!to) return kExitUsage;
  std::string from_shown = Shown(from->path, from->host_form);
  std::string to_shown = Shown(to->path, to->host_form);
  std::string new_key = KeyOf(to->path);
  std::optional<Failure> failure;
  try {
    Notes notes;
    Lookup source_note = notes.Find(from->path, Lookup::kRead);
    if (source_note.result != Lookup::kMine) {
      NoNote(from_shown, source_note.result == Lookup::kTwin ? source_note.stored : "", from->host_form);
      return kExitNotFound;
    }
    const std::string& note = source_note.note;
    std::string problem = LimitProblem(new_key, note);
    if (!problem.empty()) {
      fprintf(stderr, "nvexp: %s\n", problem.c_str());
      return kExitUsage;
    }
    // Full drive paths name the table too (a removable drive's own), so
    // equal keys of one table are paths equal after folding case: a rename
    // by case only, done by hand, which takes the note along.
    bool same_key = nvnotes::SameKey(from->path, to->path);
    if (!same_key) {
      Lookup target_note = notes.Find(to->path, Lookup::kWrite);
      if (target_note.result == Lookup::kMine) {
        fprintf(stderr, "nvexp: '%s' already has a note; remove it first\n", to_shown.c_str());
        return kExitUsage;
      }
      if (target_note.result == Lookup::kTwin) {
        fprintf(stderr, "nvexp: '%s' cannot have a note of its own: %s; rename one of them\n",
                to_shown.c_str(), TwinsNote(to_shown, target_note.stored, to->host_form).c_str());
        return kExitUsage;
      }
    }
    std::string old_key, key;
    NVDBHANDLE source = notes.TableOf(from->path, &old_key);
    NVDBHANDLE target = notes.TableOf(to->path, &key);
    if (source == target) {
      if (SetKey(old_key.c_str(), source) != 2) {
        fprintf(stderr, "nvexp: no note for '%s'\n", from_shown.c_str());
        return kExitNotFound;
      }
      EditKey(key.c_str(), source);
    } else if (EditNote(key.c_str(), note.c_str(), target) != 1) {
      // Another drive's table: store the note there first, then drop the old.
      failure = Failure{kExitDatabase, "the note for '" + to_shown + "' could not be stored"};
    } else if (DelNote(old_key.c_str(), source) != 1) {
      failure = Failure{kExitDatabase, "the note was copied to '" + to_shown + "' but '" +
                                           from_shown + "' keeps it too"};
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return failure ? Fail(*failure) : kExitOk;
}

// --- ls and find ---------------------------------------------------------

struct Scope {
  std::optional<Item> folder;  // none: every table
  bool recursive = true;
};

// Calls each(entry, shown path) for the notes in scope. Paths are shown as
// host paths, as a user types them, except below a folder given as a drive
// path, which lists drive paths; a note whose drive is no longer mapped is
// shown by its drive path. (export and import keep drive paths.)
template <typename F>
void InScope(Notes& notes, const Scope& scope, F each) {
  std::vector<NVDBHANDLE> tables;
  if (scope.folder) {
    std::string key;
    tables.push_back(notes.TableOf(scope.folder->path, &key));
  } else {
    tables = notes.AllTables();
  }
  for (NVDBHANDLE table : tables) {
    notes.ForEach(table, [&](const NoteEntry& e) {
      if (scope.folder && !InFolder(e.path, scope.folder->path, scope.recursive)) return;
      each(e, Shown(e.path, !scope.folder || scope.folder->host_form));
    });
  }
}

int ListCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("ls", argv, {"--json", "-r", "--recursive"});
  if (!args) return kExitUsage;
  if (args->rest.size() > 1) return Usage("ls", "give at most one folder");
  Scope scope;
  if (!args->rest.empty()) {
    scope.folder = ItemArg(args->rest[0]);
    if (!scope.folder) return kExitUsage;
    scope.recursive = args->flags.count("-r") || args->flags.count("--recursive");
  }
  bool json = args->flags.count("--json") > 0;
  try {
    Notes notes;
    InScope(notes, scope, [&](const NoteEntry& e, const std::string& shown) {
      PrintEntry(shown, e.note, json);
    });
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

int FindCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("find", argv, {"--json", "-c", "--case-sensitive"});
  if (!args) return kExitUsage;
  if (args->rest.empty() || args->rest.size() > 2) {
    return Usage("find", "give the text to look for and at most one folder");
  }
  const std::string& text = args->rest[0];
  if (text.empty()) return Usage("find", "the text to look for is empty");
  Scope scope;
  if (args->rest.size() == 2) {
    scope.folder = ItemArg(args->rest[1]);
    if (!scope.folder) return kExitUsage;
  }
  bool json = args->flags.count("--json") > 0;
  bool exact_case = args->flags.count("-c") || args->flags.count("--case-sensitive");
  std::string wanted = exact_case ? text : Lower(text);
  int found = 0;
  try {
    Notes notes;
    InScope(notes, scope, [&](const NoteEntry& e, const std::string& shown) {
      std::string haystack = exact_case ? e.note : Lower(e.note);
      if (haystack.find(wanted) == std::string::npos) return;
      ++found;
      PrintEntry(shown, e.note, json);
    });
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return found > 0 ? kExitOk : kExitNotFound;
}

// --- backup and compact --------------------------------------------------

int BackupCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("backup", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.size() != 1) return Usage("backup", "give the folder to back up into");
  auto folder = ItemArg(args->rest[0]);
  if (!folder) return kExitUsage;
  auto host = nvplat::DriveToHost(folder->path);
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "nvexp: '%s' is not a folder\n", Shown(folder->path, folder->host_form).c_str());
    return kExitUsage;
  }
  char target[260] = {};  // the size BackupNotes works in
  if (folder->path.size() >= sizeof target) return Usage("backup", "the folder's path is too long");
  folder->path.copy(target, folder->path.size());
  try {
    Notes notes;
    Progress progress("backup", 2);
    NVDBHANDLE db = notes.Main();
    progress.Update(1);
    int rc = BackupNotes(target, db);
    progress.Update(2);
    if (rc != 1) {
      fprintf(stderr, "nvexp: the backup was copied, but its dated note could not be stored\n");
      return kExitDatabase;
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

int CompactCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("compact", argv, {});
  if (!args) return kExitUsage;
  if (!args->rest.empty()) return Usage("compact", "takes no arguments");
  try {
    NVDBHANDLE db = QORNVDBConstructor2("NVExp", nullptr);
    if (db == nullptr) {
      throw QORNVDBException(QORNVDBException::kOpeningDatabase, ERROR_NOT_ENOUGH_MEMORY,
                             "Not enough memory");
    }
    std::unique_ptr<QORNVDB, void (*)(QORNVDB*)> owner(db, QORNVDBDestructor);
    StartDB("", db);
    bool modified = GetProfileIntA(nvnotes::kProfileSection, nvnotes::kModifiedEntry, 0) != 0;
    TerminateDB(1, db);
    printf(modified ? "compacted\n" : "nothing changed since the last compaction\n");
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

// --- check ---------------------------------------------------------------

int CheckCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("check", argv, {});
  if (!args) return kExitUsage;
  if (!args->rest.empty()) return Usage("check", "takes no arguments");
  std::vector<std::string> bases = ExistingTables();
  if (bases.empty()) {
    printf("no notes table yet\n");
    return kExitOk;
  }
  Progress progress("check", static_cast<long>(bases.size()));
  bool sound = true;
  for (size_t i = 0; i < bases.size(); ++i) {
    TableCheck check = CheckTableFiles(bases[i], true);
    progress.Update(static_cast<long>(i) + 1);
    if (!check.obstacles.empty()) {
      sound = false;
      printf("%s: cannot be checked:\n", bases[i].c_str());
      for (const auto& o : check.obstacles) printf("  %s\n", o.c_str());
      continue;
    }
    if (check.problems.empty()) {
      printf("%s: sound, %d notes\n", bases[i].c_str(), check.notes);
      continue;
    }
    sound = false;
    for (const auto& p : check.problems) printf("%s\n", p.c_str());
    printf("%s", RepairAdvice(bases[i]).c_str());
  }
  return sound ? kExitOk : kExitDatabase;
}

// --- export and import ---------------------------------------------------

// The file export writes. A new file, or one that replaces a regular file,
// is made owner-only beside the file (a link is followed to it) and renamed
// over it only once complete, so that a failed export leaves no half file and
// never spoils an older one. A device, pipe or other special file is written
// straight into: replacing it would be no export at all.
class OutputFile {
 public:
  explicit OutputFile(const std::string& name) : name_(name) {
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) != nullptr) name_ = resolved;
    struct stat st;
    if (stat(name_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      file_ = fopen(name_.c_str(), "wb");
      if (file_ == nullptr) error_ = errno;
      return;
    }
    temp_ = name_ + ".XXXXXX";
    int fd = mkstemp(temp_.data());  // 0600
    if (fd < 0) {
      error_ = errno;
      return;
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      error_ = errno;
      close(fd);
      unlink(temp_.c_str());
    }
  }
  ~OutputFile() {
    if (file_ == nullptr) return;
    fclose(file_);
    if (!temp_.empty()) unlink(temp_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  FILE* file() const { return file_; }
  int error() const { return error_; }  // why file() is null
  // Makes the written file durable and gives it its name; 0, or the errno.
  int Commit() {
    int error = 0;
    if (fflush(file_) != 0 || ferror(file_) != 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && !temp_.empty() && fsync(fileno(file_)) != 0) error = errno;
    if (fclose(file_) != 0 && error == 0) error = errno;
    file_ = nullptr;
    if (temp_.empty()) return error;
    if (error == 0 && rename(temp_.c_str(), name_.c_str()) != 0) error = errno;
    if (error != 0) unlink(temp_.c_str());
    return error;
  }

 private:
  std::string name_;
  std::string temp_;  // empty when written straight into name_
  FILE* file_ = nullptr;
  int error_ = 0;
};

int ExportCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("export", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.size() > 1) return Usage("export", "give at most one output file");
  std::unique_ptr<OutputFile> file;
  FILE* out = stdout;
  std::string name = "standard output";
  if (!args->rest.empty() && args->rest[0] != "-") {
    name = args->rest[0];
    file = std::make_unique<OutputFile>(name);
    if (file->file() == nullptr) {
      fprintf(stderr, "nvexp: cannot write '%s': %s\n", name.c_str(), strerror(file->error()));
      return kExitUsage;
    }
    out = file->file();
  }
  long count = 0;
  bool write_failed = false;
  int write_error = 0;
  try {
    Notes notes;
    Progress progress("export", 0);
    for (NVDBHANDLE table : notes.AllTables()) {
      notes.ForEach(table, [&](const NoteEntry& e) {
        if (write_failed) return;
        std::string line = JsonNoteLine(e.path, e.note) + "\n";
        if (fwrite(line.data(), 1, line.size(), out) != line.size() || ferror(out) != 0) {
          write_failed = true;
          write_error = errno;
        }
        progress.Update(++count);
      });
      if (write_failed) break;
    }
  } catch (const QORNVDBException& e) {
    file.reset();
    return DatabaseError(e);
  }
  if (file && !write_failed) {
    write_error = file->Commit();
    write_failed = write_error != 0;
  }
  // Standard output's failure is reported once, when main closes it.
  if (write_failed && !file) return kExitOutput;
  if (write_failed) {
    file.reset();
    fprintf(stderr, "nvexp: cannot write '%s': %s\n", name.c_str(), strerror(write_error));
    return kExitOutput;
  }
  // The notes were read through lookups that trust what they find; a table
  // whose records fail their checks is reported, not called exported.
  if (ExplainDamage()) {
    fprintf(stderr, "nvexp: %ld notes were exported, but some may be wrong or missing\n", count);
    return kExitDatabase;
  }
  return kExitOk;
}

// One line of an import file, checked and mapped.
struct ImportEntry {
  int line;
  std::string path;  // full drive path
  std::string note;
};

// Every line of an import, checked before the first note is written, so that
// a bad file changes nothing. Paths are taken as every command takes them: a
// drive path, or a host path on a mapped drive.
std::optional<std::vector<ImportEntry>> ReadImport(const std::string& text,
                                                   const std::string& name) {
  std::vector<ImportEntry> entries;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string problem;
    auto entry = ParseJsonNote(line, &problem);
    std::optional<std::string> path;
    if (entry) {
      path = DrivePathOf(entry->path);
      if (!path) problem = "'" + entry->path + "' is not on a drive of this machine";
    }
    if (path) problem = LimitProblem(KeyOf(*path), entry->note);
    if (!problem.empty()) {
      fprintf(stderr, "nvexp: %s line %d: %s\n", name.c_str(), number, problem.c_str());
      return std::nullopt;
    }
    entries.push_back({number, *path, entry->note});
  }
  return entries;
}

int ImportCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("import", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.size() > 1) return Usage("import", "give at most one input file");
  FILE* in = stdin;
  std::string name = "standard input";
  if (!args->rest.empty() && args->rest[0] != "-") {
    name = args->rest[0];
    in = fopen(name.c_str(), "rb");
    if (in == nullptr) {
      fprintf(stderr, "nvexp: cannot read '%s'\n", name.c_str());
      return kExitUsage;
    }
  }
  auto text = ReadAll(in);
  if (in != stdin) fclose(in);
  if (!text) {
    fprintf(stderr, "nvexp: cannot read '%s'\n", name.c_str());
    return kExitUsage;
  }
  auto entries = ReadImport(*text, name);
  if (!entries) return kExitUsage;
  std::optional<Failure> failure;
  try {
    Notes notes;
    // A line for an item whose key's note another existing item owns, in the
    // table or on an earlier line, is refused before anything is written.
    std::unordered_map<std::string, std::string> earlier;  // Lower(path) -> last path
    for (const ImportEntry& e : *entries) {
      std::string& owner = earlier[Lower(e.path)];
      if (owner.empty()) {
        Lookup found = notes.Find(e.path, Lookup::kWrite);
        if (found.result != Lookup::kNone) owner = found.stored;
      }
      auto verdict = owner.empty() ? nvnotes::StoredKeyOwner::kThisItem
                                   : nvnotes::OwnerOfStoredKey(e.path, owner);
      if (verdict == nvnotes::StoredKeyOwner::kOtherItem ||
          verdict == nvnotes::StoredKeyOwner::kStoredOnly) {
        fprintf(stderr, "nvexp: %s line %d: '%s' cannot have a note of its own: %s\n",
                name.c_str(), e.line, e.path.c_str(), TwinsNote(e.path, owner, false).c_str());
        return kExitUsage;
      }
      owner = e.path;
    }
    Progress progress("import", static_cast<long>(entries->size()));
    long done = 0;
    for (const auto& e : *entries) {
      std::string twin;
      int rc = notes.Set(e.path, e.note, &twin);
      if (rc != 1) {
        std::string why = rc == 0 ? TwinsNote(e.path, twin, false) : "the database failed";
        failure = Failure{rc == 0 ? kExitUsage : kExitDatabase,
                          "the note for '" + e.path + "' could not be stored (" + why + "; " +
                              std::to_string(done) + " of " + std::to_string(entries->size()) +
                              " imported)"};
        break;
      }
      progress.Update(++done);
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return failure ? Fail(*failure) : kExitOk;
}

}  // namespace

std::vector<Command> NotesCommands() {
  return {
      {"show", "[--json] PATH...", "Shows the notes of the items (exit 1 when one has none).", Show},
      {"set", "PATH (TEXT | - | --edit)",
       "Sets the note of an existing item: the text (\"\" stores an empty note),\n"
       "standard input with - (when it is not empty), or $VISUAL/$EDITOR with\n"
       "--edit. Refused (exit 2) when another existing item whose name differs\n"
       "only in case has the note of the same key: note keys ignore case.",
       SetCommand},
      {"rm", "PATH...", "Removes the notes of the items (exit 1 when one has none).",
       RemoveCommand},
      {"rekey", "OLD NEW", "Gives the note of OLD to NEW (after a move outside the system).",
       RekeyCommand},
      {"ls", "[--json] [-r] [FOLDER]",
       "Lists the notes of the items in a folder (-r: and below), or all notes.\n"
       "Paths are host paths; below a FOLDER given as a drive path, drive paths.",
       ListCommand},
      {"find", "[--json] [-c] TEXT [FOLDER]",
       "Lists the notes that contain TEXT, without regard to case unless -c\n"
       "(exit 1 when none does). Paths are shown as ls shows them.",
       FindCommand},
      {"backup", "FOLDER", "Copies the notes table into the folder (nv.db, nv.idx).",
       BackupCommand},
      {"compact", "", "Rebuilds the notes table when notes changed since the last time.",
       CompactCommand},
      {"check", "",
       "Checks every notes table's files and reports what is wrong and how to put\n"
       "the table back (exit 3).",
       CheckCommand},
      {"export", "[FILE | -]",
       "Writes every note as JSON lines {\"path\": ..., \"note\": ...}. A path or note\n"
       "that is not UTF-8 is written with each other byte as %XX and '%' as %25,\n"
       "and named in \"escaped\": [...]. FILE is made owner-only and replaced only\n"
       "once complete. Exit 3 when a table is damaged (what was read is written).",
       ExportCommand},
      {"import", "[FILE | -]",
       "Stores the notes of JSON lines as written by export; paths are drive\n"
       "paths or paths of this machine. A bad line stores nothing.",
       ImportCommand},
  };
}

}  // namespace nvexp
