// QORNVDB note operations: lookup, read, store, rename, delete, enumerate.
//
// Every operation holds "NVBackup". EditNote and DelNote(key) take it before
// they look the key up with SetKey (which takes it again, recursively) and
// keep it through the write, so no other process's note operation comes in
// between. Only when the mutex could not be had (the platform refused the
// name) is there a gap: then, before they write, they check that the record
// under the cursor is still the one for their key, and look it up again when
// it is not, so that a note removed or moved by another process in that gap
// never makes them change a neighbour.
//
// Once a change of a note is stored, the item's comment attribute follows it
// (notesdb/comment_mirror.h); that step never fails the change.
#include <strings.h>

#include <cstring>
#include <string>

#include "notesdb/comment_mirror.h"
#include "notesdb/isam_table.h"
#include "notesdb/named_mutex.h"
#include "notes_internal.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "recordstore/errors.h"

// The kinds of the exceptions thrown here (notesdb/nvdb_exception.h).
using Kind = QORNVDBException;

namespace {

using nvnotes::NamedMutexHold;

// How LockLoadedRecord ended.
enum class LoadedRecord { kLocked, kNotLocked, kGone };

// Locks the record under the cursor and checks that it is still the one
// whose key was loaded (`loaded_key`, field `path`): another process may
// have deleted it, and the cursor then stands on a neighbour, which must
// never be changed in its place. kLocked: *lock is held. Otherwise nothing
// is held and the table's error number says why (ISAM_CANNOT_LOCK when the
// lock was refused, ISAM_NO_CURRENT_RECORD when the record is gone).
LoadedRecord LockLoadedRecord(IsamTable* table, int32_t path, const std::string& loaded_key,
                              int32_t* lock) {
  int32_t rc = table->LockRecord(lock);
  if (rc == -4) table->RecordError(ISAM_CANNOT_LOCK);
  if (rc != 1) return LoadedRecord::kNotLocked;
  rc = table->Read(0);
  const char* stored = table->FieldText(path);
  if (rc != 1 || stored == nullptr || strcasecmp(stored, loaded_key.c_str()) != 0) {
    table->UnlockRecord(*lock);
    table->RecordError(ISAM_NO_CURRENT_RECORD);
    return LoadedRecord::kGone;
  }
  return LoadedRecord::kLocked;
}

// After the change of a record locked by LockLoadedRecord returned `rc`:
// false, with the lock released and the change's error number kept, when
// the change failed (a failed change must not keep the record locked).
bool ChangedUnderLock(IsamTable* table, int32_t rc, int32_t lock) {
  if (rc != -1) return true;
  int32_t error = table->LastError();
  table->UnlockRecord(lock);
  table->RecordError(error);
  return false;
}

// Holds the table's read lock across the store calls of one lookup, so that
// the search and the read of the record take it, and check the table for
// other processes' changes, once between them instead of once each. When
// the lock cannot be had the calls take their own as usual (and report
// what stops them).
class ReadHold {
 public:
  explicit ReadHold(IsamTable* table) : table_(table), held_(table->Lock(1) == 1) {}
  ~ReadHold() {
    if (held_) table_->Unlock(1);
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  IsamTable* table_;
  bool held_;
};

}  // namespace

int32_t QORNVDB::SetKey(const char* key) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  ReadHold read(table);
  int32_t path = table->FieldNumber(nvnotes::kPathField);
  if (table->SetFieldText(path, key) != 1) ThrowTable(Kind::kSettingSearchField, "Path: %s", key ? key : "");
  int32_t rc = table->Find();
  if (rc == -1) ThrowTable(Kind::kSearching, "Path: %s", key);
  if (rc != 2) return 3;
  if (table->Read(0) == -1) ThrowTable(Kind::kGettingRecord, "%s", dbBasePath);
  const char* stored = table->FieldText(path);
  return stored != nullptr && strncasecmp(stored, key, 4) == 0 ? 2 : 3;
}

// With "NVBackup" held: positions on key's record and loads it (2), or
// leaves key in "Path" when there is none (3); -1 when the search fails.
int32_t QORNVDB::LocateCurrent(const char* key, int field) {
  if (table->SetFieldText(field, key) != 1) return -1;
  int32_t rc = table->Find();
  if (rc != 2) return rc == -1 ? -1 : 3;
  if (table->Read(0) != 1) return -1;
  return 2;
}

void QORNVDB::GetKey(char* out) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  const char* text = table->FieldText(table->FieldNumber(nvnotes::kPathField));
  if (out != nullptr) strcpy(out, text ? text : "");
}

char* QORNVDB::GetKey() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  return table->FieldText(table->FieldNumber(nvnotes::kPathField));
}

int32_t QORNVDB::SetNote() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  int32_t rc = table->Read(0);
  if (rc == -1) ThrowTable(Kind::kGettingRecord, "%s", dbBasePath);
  return rc;
}

char* QORNVDB::GetNote(char* out) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  char* text = table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
  if (out != nullptr) strcpy(out, text ? text : "");
  return text;
}

char* QORNVDB::GetNote() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  return table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
}

int32_t QORNVDB::GetNoteLength() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  const char* text = table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
  return text ? static_cast<int32_t>(strlen(text)) : 0;
}

bool QORNVDB::FindForChange(const char* key, bool backup_held, int32_t* r) {
  try {
    *r = SetKey(key);
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, nvnotes::kMessageCaption);
    return false;
  }
  if (*r != 2 || backup_held) return true;
  int32_t path = table->FieldNumber(nvnotes::kPathField);
  int32_t read = table->Read(0);
  const char* stored = table->FieldText(path);
  if (read != 1 || stored == nullptr || strcasecmp(stored, key) != 0) {
    *r = LocateCurrent(key, path);
    if (*r == -1) return false;
  }
  return true;
}

int32_t QORNVDB::EditNote(const char* key, const char* note) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  int32_t r;
  if (!FindForChange(key, backup.owned(), &r)) return -1;
  int32_t remark = table->FieldNumber(nvnotes::kRemarkField);
  bool replaced = r == 2;
  const char* before = replaced ? table->FieldText(remark) : nullptr;
  std::string previous = before ? before : "";
  if (replaced) {
    table->SetFieldText(remark, note);
    r = table->Update();
    nvnotes::SetModified("1");
  } else {
    table->SetFieldText(remark, note);
    r = table->Add();
  }
  if (r == 1) nvnotes::NoteStored(this, key, note ? note : "", replaced ? &previous : nullptr);
  return r;
}

void QORNVDB::EditKey(const char* new_key) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  int32_t path = table->FieldNumber(nvnotes::kPathField);
  const char* current = table->FieldText(path);
  std::string old_key = current ? current : "";
  const char* text = table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
  std::string note = text ? text : "";
  if (table->SetFieldText(path, new_key) != 1) ThrowTable(Kind::kSettingSearchField, "Path: %s", new_key ? new_key : "");
  int32_t lock = 0;
  switch (LockLoadedRecord(table, path, old_key, &lock)) {
    case LoadedRecord::kNotLocked: ThrowTable(Kind::kLockingRecord, "%s", dbBasePath);
    case LoadedRecord::kGone: ThrowTable(Kind::kModifyingRecord, "%s", dbBasePath);
    case LoadedRecord::kLocked: break;
  }
  table->SetFieldText(path, new_key);
  if (!ChangedUnderLock(table, table->Update(), lock)) {
    ThrowTable(Kind::kModifyingRecord, "%s", dbBasePath);
  }
  nvnotes::NoteRekeyed(this, old_key, new_key, note);
  if (table->UnlockRecord(lock) == -1) ThrowTable(Kind::kUnlockingRecord, "%s", dbBasePath);
}

int32_t QORNVDB::DelNote(const char* key) {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  int32_t r;
  if (!FindForChange(key, backup.owned(), &r)) return -1;
  if (r != 2) return r;
  int32_t lock = 0;
  int32_t rc = table->LockRecord(&lock);
  if (rc != 1) {
    // Refused (another process holds it past the store's retries) or
    // failed: delete nothing without the lock.
    if (rc == -4) table->RecordError(ISAM_CANNOT_LOCK);
    return -1;
  }
  const char* stored = table->FieldText(table->FieldNumber(nvnotes::kPathField));
  const char* text = table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
  std::string stored_key = stored ? stored : "";
  std::string note = text ? text : "";
  r = table->Delete();
  table->UnlockRecord(lock);
  nvnotes::SetModified("1");
  if (r == 1) nvnotes::NoteRemoved(this, stored_key.c_str(), note);
  return r;
}

void QORNVDB::DelNote() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  int32_t path = table->FieldNumber(nvnotes::kPathField);
  const char* current = table->FieldText(path);
  std::string loaded_key = current ? current : "";
  int32_t lock = 0;
  switch (LockLoadedRecord(table, path, loaded_key, &lock)) {
    case LoadedRecord::kNotLocked: ThrowTable(Kind::kLockingRecord, "%s", dbBasePath);
    case LoadedRecord::kGone: ThrowTable(Kind::kDeletingRecord, "%s", dbBasePath);
    case LoadedRecord::kLocked: break;
  }
  const char* text = table->FieldText(table->FieldNumber(nvnotes::kRemarkField));
  std::string note = text ? text : "";
  if (!ChangedUnderLock(table, table->Delete(), lock)) {
    ThrowTable(Kind::kDeletingRecord, "%s", dbBasePath);
  }
  nvnotes::NoteRemoved(this, loaded_key.c_str(), note);
  if (table->UnlockRecord(lock) == -1) ThrowTable(Kind::kUnlockingRecord, "%s", dbBasePath);
  nvnotes::SetModified("1");
}

int32_t QORNVDB::FindFirstKey() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  ReadHold read(table);
  if (table->First() == -1) ThrowTable(Kind::kFindingFirstRecord, "%s", dbBasePath);
  int32_t rc = table->Read(0);
  if (rc == -1) ThrowTable(Kind::kGettingRecord, "%s", dbBasePath);
  return rc;
}

int32_t QORNVDB::FindNextKey() {
  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  ReadHold read(table);
  if (table->Next() == -1) ThrowTable(Kind::kFindingNextRecord, "%s", dbBasePath);
  int32_t rc = table->Read(0);
  if (rc == -1) ThrowTable(Kind::kGettingRecord, "%s", dbBasePath);
  return rc;
}
