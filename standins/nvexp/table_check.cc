#include "table_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <set>

#include "notes.h"
#include "notesdb/settings.h"
#include "recordstore/btree_verify.h"
#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "win32/machine.h"

namespace nvexp {

namespace {

// Whether the name is there, as a file or as a link (even a dangling one).
bool HostFileExists(const std::string& drive_path) {
  auto host = nvplat::DriveToHost(drive_path);
  struct stat st;
  return host && lstat(host->c_str(), &st) == 0;
}

std::string FolderOf(const std::string& base) {
  return base.substr(0, base.find_last_of('\\') + 1);
}

// What keeps the files of table `base` from being read although their
// contents may be sound, each with what to do; empty when nothing does. The
// store refuses a file that is a symbolic link ("File not found"), which
// would otherwise read as damage.
std::vector<std::string> FileObstacles(const std::string& base) {
  std::vector<std::string> found;
  for (const char* extension : {".db", ".idx", ".jnl"}) {
    const std::string file = base + extension;
    auto host = nvplat::DriveToHost(file);
    struct stat st;
    if (!host || lstat(host->c_str(), &st) != 0) {
      if (errno == ENOENT && std::string(extension) == ".db") {
        found.push_back(file + " is missing: put the table's nv.db back (with its nv.idx) " +
                        "from a copy made with 'nvexp backup'");
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      ssize_t n = readlink(host->c_str(), target, sizeof target - 1);
      found.push_back(file + " is a symbolic link" +
                      (n > 0 ? " (to " + std::string(target, static_cast<size_t>(n)) + ")" : "") +
                      ", which the notes never read or write: put the file itself in its " +
                      "folder (LocalPath in the registry moves the whole table)");
    } else if (access(host->c_str(), R_OK) != 0) {
      found.push_back(file + " cannot be read: " + strerror(errno) +
                      "; give its owner read and write permission back (chmod u+rw)");
    }
  }
  return found;
}

// Problems in the order found, each once: the index walk and the data walk
// can meet one fault from both sides.
class Problems {
 public:
  explicit Problems(std::vector<std::string>* out) : out_(out) {}
  void Add(const std::string& text) {
    if (seen_.insert(text).second) out_->push_back(text);
  }

 private:
  std::vector<std::string>* out_;
  std::set<std::string> seen_;
};

}  // namespace

std::vector<std::string> ExistingTables() {
  std::vector<std::string> dirs{MainTableDirectory()};
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    std::string drive = std::string(1, static_cast<char>('A' + i)) + ":";
    if ((drives & (1u << i)) != 0 && OnRemovableDrive(drive)) dirs.push_back(drive);
  }
  std::vector<std::string> bases;
  for (std::string dir : dirs) {
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    if (HostFileExists(dir + "nv.db") || HostFileExists(dir + "nv.idx")) {
      bases.push_back(dir + nvnotes::kDefaultTable);
    }
  }
  return bases;
}

TableCheck CheckTableFiles(const std::string& base, bool complete_pending) {
  TableCheck result;
  Problems problems(&result.problems);
  result.obstacles = FileObstacles(base);
  if (!result.obstacles.empty()) return result;
  std::string idx = base + ".idx";
  if (!HostFileExists(idx)) {
    problems.Add(idx + " is missing: without it the notes in " + base + ".db cannot be found");
    return result;
  }
  if (complete_pending) {
    if (IsamDb* db = isamopen(base.c_str(), 1, 0)) isamclose(db);
  }
  // The index file alone, when the table cannot use it: what is wrong with
  // it. (Walked alone, its keys are compared byte by byte, not in the
  // table's order; so only when the table cannot walk it.)
  auto check_index_file = [&] {
    nvstore::IndexCheck index;
    if (nvstore::VerifyIndexFile(idx.c_str(), nullptr, &index) != 1) {
      problems.Add(idx + ": " + index.problem);
    }
  };
  IsamDb* db = isamopen(base.c_str(), 1, 1);
  if (db == nullptr && (isamerror() == ISAM_CANNOT_LOCK || isamerror() == ISAM_DATABASE_IN_USE)) {
    // Kept from us, not damaged: whoever holds it may let go.
    result.obstacles.push_back(base + ".db cannot be opened now: " + isamerrmsg(isamerror()) +
                               " (another program holds the table; try again, or stop it)");
    return result;
  }
  if (db == nullptr) {
    std::string why = isamerrmsg(isamerror());
    check_index_file();
    problems.Add(base + ".db: cannot be opened: " + why);
    return result;
  }
  if (isamindex(db, nvnotes::kPathIndex) == nullptr) {
    check_index_file();
    problems.Add(idx + ": the key index " + nvnotes::kPathIndex + " is missing");
  }
  // The tree is walked through the open table, so its keys are compared as
  // the table orders them (without regard to case), and the data file is
  // walked whatever the index holds.
  nvstore::DatabaseCheck check;
  if (nvstore::VerifyDatabase(db, &check) != 1) {
    for (const auto& p : check.problems) problems.Add(base + ".db: " + p);
    if (check.problems.empty()) problems.Add(base + ".db: cannot be checked");
  }
  result.notes = check.records;
  isamclose(db);
  return result;
}

std::string RepairAdvice(const std::string& base) {
  std::string folder = FolderOf(base);
  std::string host = nvplat::DriveToHost(folder).value_or(folder);
  if (!host.empty() && host.back() != '/') host += '/';
  std::string stop =
      "  stop every program that uses the notes (nvmon --stop; close the notes explorer), then\n";
  bool main_table = !OnRemovableDrive(base);
  bool backup_pair = main_table && HostFileExists(folder + nvnotes::kBackupTable + ".db") &&
                     HostFileExists(folder + nvnotes::kBackupTable + ".idx");
  std::string advice = "What to do: 'nvexp check' lists every problem. To put the table back,\n" + stop;
  if (backup_pair) {
    advice += "  in " + host + " copy nvbak.db over nv.db and nvbak.idx over nv.idx (the pair\n"
              "  the last compaction kept) and delete nv.jnl; notes changed since are lost.\n";
  } else {
    advice += "  in " + host + " put back nv.db and nv.idx from a copy of this table (made with\n"
              "  'nvexp backup'" + (main_table ? "; no nvbak.db/nvbak.idx pair is there yet" : "") +
              ") and delete nv.jnl.\n";
  }
  return advice;
}

bool ExplainDamage() {
  bool damaged = false;
  for (const auto& base : ExistingTables()) {
    TableCheck check = CheckTableFiles(base, false);
    if (!check.obstacles.empty()) {
      damaged = true;
      fprintf(stderr, "nvexp: the notes table %s cannot be read:\n", base.c_str());
      for (const auto& o : check.obstacles) fprintf(stderr, "  %s\n", o.c_str());
      continue;
    }
    if (check.problems.empty()) continue;
    damaged = true;
    constexpr size_t kShown = 5;
    fprintf(stderr, "nvexp: the notes table %s is damaged:\n", base.c_str());
    for (size_t i = 0; i < std::min(kShown, check.problems.size()); ++i) {
      fprintf(stderr, "  %s\n", check.problems[i].c_str());
    }
    if (check.problems.size() > kShown) {
      fprintf(stderr, "  ... and %zu more\n", check.problems.size() - kShown);
    }
    fputs(RepairAdvice(base).c_str(), stderr);
  }
  return damaged;
}

}  // namespace nvexp
