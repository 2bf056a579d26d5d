// QORNVDB: the notes database. One object stands for one notes table, a
// record-store database <dbDir>\<dbName>.db / .idx of records (Path, Remark)
// with the unique key index "INDX_Path,U" (keys compare without regard to
// case and keep the case of the write that added them).
//
// Every deliverable that touches notes links this class and exports it,
// with the three free functions at the end.
//
// Cross-process rules:
//   - every note operation holds the named mutex "NVBackup" for its whole
//     run, so note operations of all processes run one after the other;
//   - StartDB and InitDB take "NVBackup" first and the mutex named after
//     the table's base path second; BackupNotes takes the base-path mutex
//     first and only tries "NVBackup";
//   - no mutex handle survives a call.
//
// Failures are thrown as QORNVDBException (nvdb_exception.h), except where a
// method says otherwise (EditNote, DelNote(key)). After a throw every mutex
// the method took is released.
//
// The methods of one object must not run on two threads at once. The
// per-module count of open default tables ("nv") and the registry value
// "status" are kept per process and per deliverable.
//
// Pointers handed out (GetKey(), GetNote(), GetDBPath()) point into the
// object and stay valid until the next operation on it that reads a record
// or writes that field, or until the table closes.
#pragma once

#include <cstdint>

#include "notesdb/nvdb_exception.h"
#include "win32/base.h"

class IsamTable;

class NV_NOTESDB_EXPORT QORNVDB {
 public:
  static constexpr int kTextSize = MAX_PATH;

  QORNVDB();
  // appName names the owner in every error detail; a non-null dbDir is the
  // explicit directory of the table (a removable drive's root, for example).
  QORNVDB(const char* app_name, const char* db_dir);
  // deleteOnDestroy non-zero: the destructor deletes both table files.
  QORNVDB(const char* app_name, const char* db_dir, int32_t delete_on_destroy);
  // Closes the table, deletes its files when asked; leaves "status" and the
  // module count alone.
  ~QORNVDB();
  QORNVDB(const QORNVDB&) = delete;
  QORNVDB& operator=(const QORNVDB&) = delete;

  // Opens (creating when missing) the table `name` ("" or null: "nv") in
  // dbDir, or in the registry's "LocalPath" (written with the system
  // directory when missing). Does nothing on an open object. Throws kinds
  // 204, 112, 104, 108, 116, 120.
  void StartDB(const char* name);
  // Closes and reopens the table (drops cursors, sees others' changes).
  // Returns 1; throws kind 116.
  int32_t InitDB();
  // Closes the table. With compact != 0 on a default-location table whose
  // win.ini [Nivoras] MODIFIED is set, rebuilds it instead (see Compact).
  // Throws kind 204 on a registry failure and the compaction's kinds.
  void TerminateDB(int32_t compact);
  // The table's directory, valid as long as the object.
  char* GetDBPath();

  // Note operations. All take "NVBackup".
  // 2: found (record loaded), 3: not found. Throws 124, 128, 168.
  int32_t SetKey(const char* key);
  // Copies the current key (with terminator) into out; "" with no table.
  void GetKey(char* out);
  // The current key's buffer, or null with no table.
  char* GetKey();
  // Reloads the current record: 1, or the store's -2 / -3. Throws 168.
  int32_t SetNote();
  // Copies the current note into out (sized GetNoteLength() + 1) and
  // returns the note's buffer.
  char* GetNote(char* out);
  char* GetNote();
  int32_t GetNoteLength();
  // Stores a note for key, adding or replacing it (a replace sets
  // MODIFIED=1). 1 stored, -1 failed. Never throws: a failed lookup is shown
  // in a message box; a failed write is returned.
  int32_t EditNote(const char* key, const char* note);
  // Gives the current record (found by SetKey) a new key. Throws 124, 156
  // (also when another process holds the record lock past the store's lock
  // retries), 164 (also a duplicate key, or a record that another process
  // removed since the lookup), 160.
  void EditKey(const char* new_key);
  // Deletes the note of key: 1 deleted, 3 not found, -1 failed (lookup
  // failures shown in a message box; a refused record lock gives -1 and
  // deletes nothing). Sets MODIFIED=1.
  int32_t DelNote(const char* key);
  // Deletes the current record. Throws 156, 166, 160.
  void DelNote();
  // Enumeration in key order: 1 record loaded, -3 none / no more.
  // Throws 148 / 152, 168.
  int32_t FindFirstKey();
  int32_t FindNextKey();

  // Copies the table to <target>\nv.db / nv.idx and stores a dated note
  // for both copies. On a removable drive other than A: the caller's text is
  // shortened by its drive letter and colon. 1 when everything succeeded,
  // else the failing note's result; throws kind 136 when the copy fails
  // (the table then stays closed until InitDB).
  int32_t BackupNotes(char* target);

  // Members, in order. Read by the deliverables; changed only by the class.
  int32_t isOpen = 0;
  IsamTable* table = nullptr;
  char* dbName = nullptr;
  int32_t deleteOnDestroy = 0;
  char appName[kTextSize] = {};
  char dbDir[kTextSize] = {};
  char dbBasePath[kTextSize] = {};
  int32_t explicitDir = 0;

 private:
  int32_t Compact();
  void CreateTable();
  // Completes or drops new files of `base` left aside by a killed process;
  // throws kind 116 when they can be neither.
  void FinishInterruptedReplace(const char* base);
  [[noreturn]] void ThrowNoKeyIndex();
  // Throws `kind` with the table's last error; the detail ends in the
  // advice for a damaged table when that error means damage.
  [[noreturn]] void ThrowTable(int32_t kind, const char* format_tail, const char* value);
  // Throws `kind` for the table `base` that failed the store's check.
  [[noreturn]] void RaiseDamaged(int32_t kind, const char* base, const char* problem);
  int32_t LocateCurrent(const char* key, int field);
  // The search EditNote and DelNote start with: SetKey's answer in *r, and,
  // when it found the key while "NVBackup" is not held (`backup_held`), the
  // record read again and located anew (LocateCurrent's answer) if another
  // process changed what it holds. False (the caller answers -1) when SetKey
  // threw (its error shown) or the new search failed.
  bool FindForChange(const char* key, bool backup_held, int32_t* r);
};

// Location flags of the notes: always 0.
NV_NOTESDB_EXPORT DWORD GetNotesLocation();

// Asks for a folder. On a terminal (standard input and error both terminals)
// it prints the title and reads a drive path from standard input; otherwise
// it answers the folder in the environment variable NIVORAS_PICK_FOLDER.
// The folder must exist; it is written, normalised, into output (at least
// 260 bytes). A cancel (empty answer, no setting, or a folder that does not
// exist) leaves output as the empty text.
NV_NOTESDB_EXPORT void BrowseDirectories(char* output, const char* title);

// Carries out verb ("open", "explore", or null) on a file or folder given as
// a drive path: xdg-open on the host path, started without a shell and not
// waited for. A missing xdg-open, a path outside the drives or an unknown
// verb is reported on the debug channel and nothing happens.
NV_NOTESDB_EXPORT void Explore(const char* file, const char* verb);

namespace nvnotes {

// The 10-second waits before StartDB's second open, index selection and
// index creation go through this function (default: Sleep). Tests install a
// quick one; returns the previous one.
using RetrySleepFn = void (*)(DWORD milliseconds);
RetrySleepFn SetRetrySleep(RetrySleepFn sleep);

// The module's count of open default tables named "nv" (per process).
int32_t OpenDefaultTables();

}  // namespace nvnotes
