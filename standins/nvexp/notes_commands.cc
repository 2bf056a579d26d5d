// The notes commands of nvexp: show, set, rm, rekey, ls, find, backup,
// compact, check, export and import, over libnvdbx.so.
//
// Exit statuses: 0 done; 1 a note asked for does not exist; 2 bad usage
// (unknown option, a path outside the drives, a missing item, a key or note
// over the limits, a bad import line), nothing changed; 3 a database error,
// with the database's own message on stderr.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "commands.h"
#include "notes.h"
#include "notesdb/nvdb_exception.h"
#include "notesdb/settings.h"
#include "output.h"
#include "paths.h"
#include "recordstore/btree_verify.h"
#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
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

int DatabaseError(const QORNVDBException& e) {
  fprintf(stderr, "%s\n", e.text);
  return kExitDatabase;
}

// A path from the command line: its drive path and how to show it again.
struct Item {
  std::string path;      // drive path
  bool host_form;        // given as a host path: shown as one
};

std::optional<Item> ItemArg(const std::string& arg) {
  auto path = DrivePathArg(arg);
  if (!path) return std::nullopt;
  bool drive_form = arg.size() >= 2 && arg[1] == ':' && std::isalpha(static_cast<unsigned char>(arg[0]));
  return Item{*path, !drive_form};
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

void PrintEntry(const std::string& shown, const std::string& note, bool json) {
  if (json) {
    printf("{\"path\": %s, \"note\": %s}\n", JsonString(shown).c_str(), JsonString(note).c_str());
  } else {
    std::string one_line = note;
    for (auto& c : one_line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    printf("%s\t%s\n", shown.c_str(), one_line.c_str());
  }
}

// --- show ----------------------------------------------------------------

int Show(const std::vector<std::string>& argv) {
  auto args = SplitArgs("show", argv, {"--json"});
  if (!args) return kExitUsage;
  if (args->rest.empty()) return Usage("show", "give the items whose notes to show");
  bool json = args->flags.count("--json") > 0;
  std::vector<Item> items;
  for (const auto& a : args->rest) {
    auto item = ItemArg(a);
    if (!item) return kExitUsage;
    items.push_back(*item);
  }
  int status = kExitOk;
  try {
    Notes notes;
    for (const auto& item : items) {
      auto note = notes.Get(item.path);
      std::string shown = Shown(item.path, item.host_form);
      if (!note) {
        fprintf(stderr, "nvexp: no note for '%s'\n", shown.c_str());
        status = kExitNotFound;
        continue;
      }
      if (json) {
        PrintEntry(shown, *note, true);
      } else if (items.size() == 1) {
        printf("%s\n", note->c_str());
      } else {
        PrintEntry(shown, *note, false);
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

int SetCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("set", argv, {"-e", "--edit"});
  if (!args) return kExitUsage;
  if (args->rest.empty() || args->rest.size() > 2) {
    return Usage("set", "give the item and the note");
  }
  auto item = ItemArg(args->rest[0]);
  if (!item) return kExitUsage;
  std::string shown = Shown(item->path, item->host_form);
  if (!ItemExists(item->path)) {
    fprintf(stderr, "nvexp: '%s' does not exist\n", shown.c_str());
    return kExitUsage;
  }
  std::string key = KeyOf(item->path);
  if (key.size() > kMaxKeyLength) {
    fprintf(stderr, "nvexp: %s\n", LimitProblem(key, "").c_str());
    return kExitUsage;
  }
  bool edit = args->flags.count("-e") || args->flags.count("--edit");
  std::string note;
  try {
    Notes notes;
    if (args->rest.size() == 2 && args->rest[1] != "-") {
      if (edit) return Usage("set", "give either the note or --edit");
      note = args->rest[1];
    } else if (args->rest.size() == 1 && (edit || isatty(STDIN_FILENO))) {
      const char* editor = getenv("VISUAL");
      if (editor == nullptr || *editor == '\0') editor = getenv("EDITOR");
      if (editor == nullptr || *editor == '\0') {
        return Usage("set", "no note given and neither VISUAL nor EDITOR is set");
      }
      auto edited = EditWithEditor(editor, notes.Get(item->path).value_or(""));
      if (!edited) {
        fprintf(stderr, "nvexp: the editor failed; the note is unchanged\n");
        return kExitUsage;
      }
      note = WithoutFinalNewline(*edited);
    } else {
      auto text = ReadAll(stdin);
      if (!text) {
        fprintf(stderr, "nvexp: cannot read the note from standard input\n");
        return kExitUsage;
      }
      note = WithoutFinalNewline(*text);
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
    if (notes.Set(item->path, note) != 1) {
      fprintf(stderr, "nvexp: the note for '%s' could not be stored\n", shown.c_str());
      return kExitDatabase;
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

// --- rm ------------------------------------------------------------------

int RemoveCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("rm", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.empty()) return Usage("rm", "give the items whose notes to remove");
  std::vector<Item> items;
  for (const auto& a : args->rest) {
    auto item = ItemArg(a);
    if (!item) return kExitUsage;
    items.push_back(*item);
  }
  int status = kExitOk;
  try {
    Notes notes;
    for (const auto& item : items) {
      std::string shown = Shown(item.path, item.host_form);
      int rc = notes.Remove(item.path);
      if (rc == 3) {
        fprintf(stderr, "nvexp: no note for '%s'\n", shown.c_str());
        status = std::max(status, kExitNotFound);
      } else if (rc != 1) {
        fprintf(stderr, "nvexp: the note for '%s' could not be removed\n", shown.c_str());
        status = kExitDatabase;
      }
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return status;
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
  try {
    Notes notes;
    auto note = notes.Get(from->path);
    if (!note) {
      fprintf(stderr, "nvexp: no note for '%s'\n", from_shown.c_str());
      return kExitNotFound;
    }
    std::string problem = LimitProblem(new_key, *note);
    if (!problem.empty()) {
      fprintf(stderr, "nvexp: %s\n", problem.c_str());
      return kExitUsage;
    }
    bool same_item = Lower(KeyOf(from->path)) == Lower(new_key) &&
                     OnRemovableDrive(from->path) == OnRemovableDrive(to->path) &&
                     (!OnRemovableDrive(from->path) ||
                      std::toupper(from->path[0]) == std::toupper(to->path[0]));
    if (!same_item && notes.Get(to->path)) {
      fprintf(stderr, "nvexp: '%s' already has a note; remove it first\n", to_shown.c_str());
      return kExitUsage;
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
    } else {
      // Another drive's table: store the note there first, then drop the old.
      if (EditNote(key.c_str(), note->c_str(), target) != 1) {
        fprintf(stderr, "nvexp: the note for '%s' could not be stored\n", to_shown.c_str());
        return kExitDatabase;
      }
      if (DelNote(old_key.c_str(), source) != 1) {
        fprintf(stderr, "nvexp: the note was copied to '%s' but '%s' keeps it too\n",
                to_shown.c_str(), from_shown.c_str());
        return kExitDatabase;
      }
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

// --- ls and find ---------------------------------------------------------

struct Scope {
  std::optional<Item> folder;  // none: every table
  bool recursive = true;
};

// Calls each(entry, shown path) for the notes in scope.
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
      each(e, Shown(e.path, scope.folder && scope.folder->host_form));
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
    if (db == nullptr) throw QORNVDBException(116, 8, "Not enough memory");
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

// Checks one table's files (base: drive path without extension); prints
// what is wrong; true when sound.
bool CheckTable(const std::string& base, Progress& progress, long step) {
  bool sound = true;
  // A writable open first completes a change whose writer was killed after
  // committing it to the table's journal, as every user of the table would;
  // the raw files are then checked as the table really stands.
  if (IsamDb* db = isamopen(base.c_str(), 1, 0)) isamclose(db);
  std::string idx = base + ".idx";
  nvstore::IndexCheck index;
  if (nvstore::VerifyIndexFile(idx.c_str(), nullptr, &index) != 1) {
    printf("%s: %s\n", idx.c_str(), index.problem.c_str());
    sound = false;
  }
  progress.Update(step + 1);
  if (sound) {
    IsamDb* db = isamopen(base.c_str(), 1, 1);
    if (db == nullptr) {
      printf("%s.db: cannot be opened: %s\n", base.c_str(), isamerrmsg(isamerror()));
      sound = false;
    } else {
      isamindex(db, nvnotes::kPathIndex);
      nvstore::DatabaseCheck check;
      if (nvstore::VerifyDatabase(db, &check) != 1) {
        for (const auto& p : check.problems) printf("%s.db: %s\n", base.c_str(), p.c_str());
        if (check.problems.empty()) printf("%s.db: cannot be checked\n", base.c_str());
        sound = false;
      } else {
        printf("%s: sound, %d notes\n", base.c_str(), check.records);
      }
      isamclose(db);
    }
  }
  progress.Update(step + 2);
  return sound;
}

int CheckCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("check", argv, {});
  if (!args) return kExitUsage;
  if (!args->rest.empty()) return Usage("check", "takes no arguments");
  std::vector<std::string> bases;
  std::vector<std::string> dirs{MainTableDirectory()};
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    std::string drive = std::string(1, static_cast<char>('A' + i)) + ":";
    if ((drives & (1u << i)) != 0 && OnRemovableDrive(drive)) dirs.push_back(drive);
  }
  for (std::string dir : dirs) {
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    auto host = nvplat::DriveToHost(dir + "nv.db");
    if (host && access(host->c_str(), F_OK) == 0) bases.push_back(dir + "nv");
  }
  if (bases.empty()) {
    printf("no notes table yet\n");
    return kExitOk;
  }
  Progress progress("check", static_cast<long>(bases.size()) * 2);
  bool sound = true;
  for (size_t i = 0; i < bases.size(); ++i) {
    sound = CheckTable(bases[i], progress, static_cast<long>(i) * 2) && sound;
  }
  return sound ? kExitOk : kExitDatabase;
}

// --- export and import ---------------------------------------------------

int ExportCommand(const std::vector<std::string>& argv) {
  auto args = SplitArgs("export", argv, {});
  if (!args) return kExitUsage;
  if (args->rest.size() > 1) return Usage("export", "give at most one output file");
  FILE* out = stdout;
  std::string temp;
  if (!args->rest.empty() && args->rest[0] != "-") {
    temp = args->rest[0] + ".part";
    out = fopen(temp.c_str(), "wb");
    if (out == nullptr) {
      fprintf(stderr, "nvexp: cannot write '%s'\n", args->rest[0].c_str());
      return kExitUsage;
    }
  }
  long count = 0;
  try {
    Notes notes;
    Progress progress("export", 0);
    for (NVDBHANDLE table : notes.AllTables()) {
      notes.ForEach(table, [&](const NoteEntry& e) {
        fprintf(out, "{\"path\": %s, \"note\": %s}\n", JsonString(e.path).c_str(),
                JsonString(e.note).c_str());
        progress.Update(++count);
      });
    }
  } catch (const QORNVDBException& e) {
    if (out != stdout) {
      fclose(out);
      unlink(temp.c_str());
    }
    return DatabaseError(e);
  }
  if (out != stdout) {
    bool ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(temp.c_str(), args->rest[0].c_str()) != 0) {
      unlink(temp.c_str());
      fprintf(stderr, "nvexp: cannot write '%s'\n", args->rest[0].c_str());
      return kExitDatabase;
    }
  } else if (fflush(stdout) != 0) {
    return kExitDatabase;
  }
  return kExitOk;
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
  // Every line is checked before the first note is written, so a bad file
  // changes nothing.
  std::vector<JsonNote> entries;
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto entry = ParseJsonNote(line);
    std::optional<std::string> path;
    if (entry) path = nvplat::NormalizeDrivePath(entry->path);
    if (!entry || !path || !nvplat::DriveToHost(*path)) {
      fprintf(stderr, "nvexp: %s line %d: %s\n", name.c_str(), number,
              entry ? "the path is not on a drive of this machine"
                    : "not a {\"path\": ..., \"note\": ...} line");
      return kExitUsage;
    }
    std::string problem = LimitProblem(KeyOf(*path), entry->note);
    if (!problem.empty()) {
      fprintf(stderr, "nvexp: %s line %d: %s\n", name.c_str(), number, problem.c_str());
      return kExitUsage;
    }
    entries.push_back({*path, entry->note});
  }
  try {
    Notes notes;
    Progress progress("import", static_cast<long>(entries.size()));
    long done = 0;
    for (const auto& e : entries) {
      if (notes.Set(e.path, e.note) != 1) {
        fprintf(stderr, "nvexp: the note for '%s' could not be stored (%ld of %zu imported)\n",
                e.path.c_str(), done, entries.size());
        return kExitDatabase;
      }
      progress.Update(++done);
    }
  } catch (const QORNVDBException& e) {
    return DatabaseError(e);
  }
  return kExitOk;
}

}  // namespace

std::vector<Command> NotesCommands() {
  return {
      {"show", "[--json] PATH...", "Shows the notes of the items (exit 1 when one has none).", Show},
      {"set", "PATH [TEXT | - | --edit]",
       "Sets the note of an existing item: the text, standard input (-, or when\n"
       "input is not a terminal), or $VISUAL/$EDITOR on a terminal.",
       SetCommand},
      {"rm", "PATH...", "Removes the notes of the items (exit 1 when one has none).",
       RemoveCommand},
      {"rekey", "OLD NEW", "Gives the note of OLD to NEW (after a move outside the system).",
       RekeyCommand},
      {"ls", "[--json] [-r] [FOLDER]",
       "Lists the notes of the items in a folder (-r: and below), or all notes.", ListCommand},
      {"find", "[--json] [-c] TEXT [FOLDER]",
       "Lists the notes that contain TEXT, without regard to case unless -c\n"
       "(exit 1 when none does).",
       FindCommand},
      {"backup", "FOLDER", "Copies the notes table into the folder (nv.db, nv.idx).",
       BackupCommand},
      {"compact", "", "Rebuilds the notes table when notes changed since the last time.",
       CompactCommand},
      {"check", "", "Checks every notes table's files and reports what is wrong (exit 3).",
       CheckCommand},
      {"export", "[FILE | -]", "Writes every note as JSON lines {\"path\", \"note\"}.",
       ExportCommand},
      {"import", "[FILE | -]",
       "Stores the notes of JSON lines as written by export; a bad line stores nothing.",
       ImportCommand},
  };
}

}  // namespace nvexp
