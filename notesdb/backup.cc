// QORNVDB::BackupNotes and the compaction run by TerminateDB.
//
// Compaction, in order (all under "NVBackup" and the table's own mutex, so
// no note operation of any process runs meanwhile):
//   1. decide from the object's index names: the two known indexes mean a
//      healthy table (refresh the backup pair nvbak from nv); anything else
//      means a damaged one (restore nv from nvbak);
//   2. close the object's table and open nv exclusively: this fails while
//      another process still has the table open, and the compaction is then
//      put off (result 0, MODIFIED stays set, nothing touched), because
//      rebuilding files under an open handle would cut that process off;
//   3. close it and copy the files (refresh or restore), every copy checked;
//   4. rebuild nv from nvbak through "INDX_Path,U" (records in key order,
//      both files compacted); a failed rebuild puts the pair back over nv;
//   5. reopen the object's table shared and set MODIFIED to "0".
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/named_mutex.h"
#include "notes_internal.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "table_files.h"
#include "recordstore/errors.h"
#include "recordstore/isam_verify.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/sync.h"

// The kinds of the exceptions thrown here (notesdb/nvdb_exception.h).
using Kind = QORNVDBException;

namespace {

using nvnotes::NamedMutexHold;
using nvnotes::RaiseWithDetail;

// <dir>\<name>, or <dir><name> for a drive root written with its backslash.
std::string JoinTable(const char* dir, const char* name) {
  size_t n = strlen(dir);
  bool drive_root = n >= 2 && dir[n - 2] == ':';
  return std::string(dir) + (drive_root ? "" : "\\") + name;
}

// Empty when the open table passes the store's check (slots, free space,
// every key of every index, the tree's structure in the table's own key
// order); else the first problem found.
std::string TableProblem(IsamDb* db) {
  // The check looks at the keys of the indexes that have an open handle.
  std::vector<std::string> names;
  for (const char* const* n = isamindexnames(db); n != nullptr && *n != nullptr; ++n) {
    names.emplace_back(*n);
  }
  if (names.empty()) return isamerrmsg(isamerror());
  for (const std::string& name : names) {
    if (isamindex(db, name.c_str()) == nullptr) return name + ": " + isamerrmsg(isamerror());
  }
  nvstore::DatabaseCheck check;
  if (nvstore::VerifyDatabase(db, &check) == 1) return "";
  return check.problems.empty() ? "it cannot be checked" : check.problems.front();
}

// Empty when the closed table `base` can be put back: it opens, holds the
// key index and passes the store's check.
std::string PairProblem(const std::string& base) {
  IsamDb* db = isamopen(base.c_str(), 0, 1);
  if (db == nullptr) return isamerrmsg(isamerror());
  std::string problem;
  if (isamindex(db, nvnotes::kPathIndex) == nullptr) {
    problem = std::string(nvnotes::kPathIndex) + ": " + isamerrmsg(isamerror());
  } else {
    problem = TableProblem(db);
  }
  isamclose(db);
  return problem;
}

}  // namespace

int32_t QORNVDB::BackupNotes(char* target) {
  static char empty[1] = "";
  if (target == nullptr) target = empty;
  NamedMutexHold own(dbBasePath, INFINITE);
  char copy_target[kTextSize];
  snprintf(copy_target, sizeof copy_target, "%s\\nv", target);
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, 0);
  table->Close();
  if (IsamTable::Copy(dbBasePath, copy_target, nvnotes::kPathIndex, 1, 0) != 1) {
    int32_t error = isamerror();
    backup.Release();
    own.Release();
    RaiseWithDetail(Kind::kCopyingDatabase, error, "%s: %s\nSource: %s, Target: %s", appName, isamerrmsg(error),
                    dbBasePath, copy_target);
  }
  table->Open(dbBasePath, 1);
  // The two notes below wait for "NVBackup"; the table's own mutex must not
  // be held meanwhile, or a start of another process that holds "NVBackup"
  // and waits for this mutex would never end, and neither would this call.
  own.Release();

  std::string when = nvplat::LocalTimeText();
  if (target[0] != '\0' && target[1] == ':') {
    char root[4] = {target[0], ':', '\\', '\0'};
    if (GetDriveTypeA(root) == DRIVE_REMOVABLE && toupper(static_cast<unsigned char>(target[0])) != 'A') {
      memmove(target, target + 2, strlen(target + 2) + 1);
    }
  }
  char note[kTextSize];
  char key[kTextSize + 8];
  snprintf(note, sizeof note, "Nivoras Backup - %s\n", when.c_str());
  snprintf(key, sizeof key, "%s\\nv.db", target);
  EditNote(key, note);
  snprintf(note, sizeof note, "Nivoras Backup - %s\n", when.c_str());
  snprintf(key, sizeof key, "%s\\nv.idx", target);
  return EditNote(key, note);
}

int32_t QORNVDB::Compact() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  NamedMutexHold own(dbBasePath, INFINITE);
  const std::string main = JoinTable(dbDir, nvnotes::kDefaultTable);
  const std::string spare = JoinTable(dbDir, nvnotes::kBackupTable);

  bool restore = false;
  int32_t n = table->IndexCount();
  if (n < 2) {
    restore = true;
  } else {
    char name[32];
    for (int32_t i = 0; i < n; ++i) {
      if (table->IndexName(i, name, sizeof name) != 1 ||
          (strcasecmp(name, nvnotes::kPhysicalIndex) != 0 &&
           strcasecmp(name, nvnotes::kPathIndex) != 0)) {
        restore = true;
      }
    }
  }

  auto reopen = [this] { table->Open(dbBasePath, 1); };
  table->Close();
  if (table->Open(main.c_str(), 0) != 1) {
    reopen();  // still in use elsewhere (or unreadable): put the rebuild off
    return 0;
  }
  if (table->Lock(2) == -1) {
    char text[kTextSize];
    snprintf(text, sizeof text, "%s", table->LastErrorText());
    int32_t error = table->LastError();
    reopen();
    RaiseWithDetail(Kind::kLockingDatabase, error, "%s: %s\n%s", appName, text, dbBasePath);
  }
  table->Unlock(2);
  // The pair is refreshed from the table, and the table rebuilt from the
  // pair: a damaged table copied there would leave no sound copy anywhere.
  std::string problem = restore ? "" : TableProblem(table->database);
  if (table->Close() != 1) {
    char text[kTextSize];
    snprintf(text, sizeof text, "%s", table->LastErrorText());
    int32_t error = table->LastError();
    reopen();
    RaiseWithDetail(Kind::kUnlockingDatabase, error, "%s: %s\n%s", appName, text, dbBasePath);
  }
  if (!problem.empty()) {
    reopen();
    RaiseDamaged(Kind::kCopyingDatabase, main.c_str(), problem.c_str());
  }
  if (restore) {
    // Put back only a pair that is itself sound and complete.
    problem = PairProblem(spare);
    if (!problem.empty()) {
      reopen();
      RaiseDamaged(Kind::kCopyingDatabase, spare.c_str(), problem.c_str());
    }
  } else if (!nvnotes::CopyTableFiles(main, spare)) {
    reopen();
    return 0;
  }

  // The rebuilt table is made complete and durable aside, and only then
  // takes the place of the old one; until that moment the old table stands.
  const std::string aside = nvnotes::AsideName(main);
  nvnotes::DropAside(main);
  if (IsamTable::Copy(spare.c_str(), aside.c_str(), nvnotes::kPathIndex, 1, 0) != 1) {
    int32_t error = isamerror();
    char text[kTextSize];
    snprintf(text, sizeof text, "%s", isamerrmsg(error));
    nvnotes::DropAside(main);
    reopen();
    RaiseWithDetail(Kind::kCopyingDatabase, error, "%s: %s\nSource: %s, Target: %s", appName, text, spare.c_str(),
                    main.c_str());
  }
  if (!nvnotes::ReplaceWithAside(main)) {
    DWORD error = GetLastError();
    nvnotes::FinishReplace(main);
    reopen();
    RaiseWithDetail(Kind::kCopyingDatabase, ISAM_CANNOT_RENAME, "%s: %s\nSource: %s, Target: %s", appName,
                    nvplat::ErrorText(error), aside.c_str(), main.c_str());
  }
  if (table->Open(dbBasePath, 1) != 1) ThrowTable(Kind::kOpeningDatabase, "%s", dbBasePath);
  nvnotes::SetModified("0");
  return 1;
}
