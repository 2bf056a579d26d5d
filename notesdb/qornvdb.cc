// QORNVDB: construction, StartDB, InitDB, TerminateDB and the destructor.
#include "notesdb/qornvdb.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "notesdb/isam_table.h"
#include "notesdb/named_mutex.h"
#include "notes_internal.h"
#include "notesdb/settings.h"
#include "table_files.h"
#include "recordstore/btree.h"
#include "recordstore/errors.h"
#include "win32/files.h"
#include "nvplat/machine_writable.h"
#include "win32/machine.h"
#include "win32/profile.h"
#include "win32/registry.h"

// The kinds of the exceptions thrown here (notesdb/nvdb_exception.h).
using Kind = QORNVDBException;

namespace nvnotes {
namespace {

int32_t g_open_default_tables = 0;  // tables "nv" opened without a directory

void DefaultRetrySleep(DWORD ms) { Sleep(ms); }
RetrySleepFn g_retry_sleep = DefaultRetrySleep;

// The open of a table, its index selection and the creation of its key
// index are tried once more after this pause.
constexpr DWORD kRetryPauseMs = 10000;
// StartDB waits at most this long for the table's own mutex.
constexpr DWORD kTableMutexWaitMs = 15000;

void CopyText(char* out, const char* in) {
  snprintf(out, QORNVDB::kTextSize, "%s", in ? in : "");
}

// Writes "status" under the Status key; throws kind 204 on failure.
void WriteStatus(const char* app_name, int32_t table_error, DWORD value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kStatusKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    RaiseWithDetail(Kind::kOpeningRegistryKey, table_error, "%s: %s\n%s", app_name,
                    nvplat::ErrorText(static_cast<DWORD>(rc)), kStatusKeyText);
  }
  RegSetValueExA(key, kStatusValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
  RegFlushKey(key);
  RegCloseKey(key);
}

// StartDB's step 3: the table's directory from the Configuration key into
// db_dir (kTextSize bytes), the system directory written back as LocalPath
// when the value is missing. read_only: the key is only read, and a missing
// key or value gives the system directory without writing it. Throws 204.
void ReadLocalPath(const char* app_name, int32_t table_error, bool read_only, char* db_dir) {
  HKEY key = nullptr;
  LONG rc = read_only ? RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &key)
                      : RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, nullptr,
                                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                        nullptr);
  char value[QORNVDB::kTextSize] = {};
  DWORD size = sizeof value;
  DWORD type = 0;
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExA(key, kLocalPathValue, nullptr, &type, reinterpret_cast<BYTE*>(value),
                          &size);
  } else if (!(read_only && rc == ERROR_FILE_NOT_FOUND)) {
    RaiseWithDetail(Kind::kOpeningRegistryKey, table_error, "%s: %s\n%s", app_name,
                    nvplat::ErrorText(static_cast<DWORD>(rc)), kConfigurationKeyText);
  }
  if (rc == ERROR_FILE_NOT_FOUND) {
    char system_dir[QORNVDB::kTextSize] = {};
    GetSystemDirectoryA(system_dir, sizeof system_dir);
    CopyText(db_dir, system_dir);
    if (key != nullptr) {
      if (!read_only) {
        RegSetValueExA(key, kLocalPathValue, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(system_dir), sizeof system_dir);
        RegFlushKey(key);
      }
      RegCloseKey(key);
    }
  } else if (rc != ERROR_SUCCESS) {
    RegCloseKey(key);
    RaiseWithDetail(Kind::kOpeningRegistryKey, table_error, "%s: %s\n%s", app_name,
                    nvplat::ErrorText(static_cast<DWORD>(rc)), kConfigurationPathText);
  } else {
    RegCloseKey(key);
    value[sizeof value - 1] = '\0';  // a value stored without terminator
    CopyText(db_dir, value);
  }
}

// The record store refuses a table file that is a symbolic link, and would
// report it as a file not found (after StartDB's pause and second try); said
// here at once, in words that name the link. Throws kind 116.
void RefuseLinkedFiles(const char* app_name, const char* base) {
  for (const char* extension : {".db", ".idx", ".jnl"}) {
    char file[QORNVDB::kTextSize + 8];
    snprintf(file, sizeof file, "%s%s", base, extension);
    DWORD attributes = GetFileAttributesA(file);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      RaiseWithDetail(Kind::kOpeningDatabase, ISAM_FILE_NOT_FOUND,
                      "%s: %s is a symbolic link, which the notes never read or write through;"
                      " put the file itself there\n%s",
                      app_name, file, base);
    }
  }
}

}  // namespace

RetrySleepFn SetRetrySleep(RetrySleepFn sleep) {
  RetrySleepFn previous = g_retry_sleep;
  g_retry_sleep = sleep ? sleep : DefaultRetrySleep;
  return previous;
}

void RetryPause() { g_retry_sleep(kRetryPauseMs); }

int32_t OpenDefaultTables() { return g_open_default_tables; }

[[noreturn]] void RaiseWithDetail(int32_t kind, int32_t error, const char* format, ...) {
  char detail[Kind::kDetailSize];
  va_list args;
  va_start(args, format);
  vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  throw QORNVDBException(kind, error, detail);
}

bool MeansDamage(int32_t isam_error, int32_t cb_error) {
  if (isam_error == ISAM_INDEX_CORRUPT) return true;
  return isam_error == ISAM_CB_ERROR &&
         (cb_error == CBE_PARITY || cb_error == CBE_BAD_CONTROL || cb_error == CBE_CORRUPT);
}

void SetModified(const char* value) { WriteProfileStringA(kProfileSection, kModifiedEntry, value); }

}  // namespace nvnotes

using nvnotes::RaiseWithDetail;

QORNVDB::QORNVDB() { table = new IsamTable(); }

QORNVDB::QORNVDB(const char* app_name, const char* db_dir) : QORNVDB() {
  nvnotes::CopyText(appName, app_name);
  if (db_dir != nullptr) {
    nvnotes::CopyText(dbDir, db_dir);
    explicitDir = 1;
  }
}

QORNVDB::QORNVDB(const char* app_name, const char* db_dir, int32_t delete_on_destroy)
    : QORNVDB(app_name, db_dir) {
  deleteOnDestroy = delete_on_destroy;
}

QORNVDB::~QORNVDB() {
  table->Close();
  if (deleteOnDestroy && dbBasePath[0] != '\0') IsamTable::Remove(dbBasePath);
  delete table;
  table = nullptr;
  isOpen = 0;
  delete[] dbName;
  dbName = nullptr;
}

char* QORNVDB::GetDBPath() { return dbDir; }

void QORNVDB::ThrowTable(int32_t kind, const char* tail_format, const char* value) {
  char tail[kTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(tail, sizeof tail, tail_format, value);
#pragma GCC diagnostic pop
  const char* advice = nvnotes::MeansDamage(table->LastError(), table->cbError)
                           ? nvnotes::kDamageAdvice : "";
  RaiseWithDetail(kind, table->LastError(), "%s: %s\n%s%s%s", appName, table->LastErrorText(),
                  tail, advice[0] ? "\n" : "", advice);
}

void QORNVDB::RaiseDamaged(int32_t kind, const char* base, const char* problem) {
  // The advice comes before the problem, which is cut first when the
  // detail runs out of room.
  RaiseWithDetail(kind, ISAM_INDEX_CORRUPT, "%s: %s is damaged and was not compacted.\n%s\n%s",
                  appName, base, nvnotes::kDamageAdvice, problem);
}

void QORNVDB::StartDB(const char* name) {
  using namespace nvnotes;
  if (isOpen == 1) return;

  const char* chosen = (name == nullptr || name[0] == '\0') ? kDefaultTable : name;
  delete[] dbName;
  dbName = new char[strlen(chosen) + 1];
  memcpy(dbName, chosen, strlen(chosen) + 1);

  // A machine root this process may not write (mounted read-only, or its
  // write permission taken away) still lets it read the notes: nothing is
  // written on the way (no LocalPath written back, no "status") and the table
  // is opened shared and read-only, so a change is refused by the store
  // ("Cannot modify a read only file") rather than half made.
  const bool read_only = !nvplat::MachineWritable();
  if (!explicitDir) ReadLocalPath(appName, table->LastError(), read_only, dbDir);

  DWORD attributes = GetFileAttributesA(dbDir);
  if (attributes == INVALID_FILE_ATTRIBUTES) RaiseWithDetail(Kind::kInvalidPath, -1, "%s", dbDir);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    RaiseWithDetail(Kind::kInvalidPath, static_cast<int32_t>(attributes), "%s", dbDir);
  }

  size_t dir_length = strlen(dbDir);
  bool drive_root = dir_length >= 2 && dbDir[dir_length - 2] == ':';
  char data_file[kTextSize + 8];
  int written = snprintf(dbBasePath, sizeof dbBasePath, drive_root ? "%s%s" : "%s\\%s", dbDir,
                         dbName);
  if (written < 0 || static_cast<size_t>(written) >= sizeof dbBasePath) {
    // The table name does not fit the record store's path limit.
    dbBasePath[0] = '\0';
    RaiseWithDetail(Kind::kInvalidPath, -1, "%s", dbDir);
  }
  snprintf(data_file, sizeof data_file, "%s.db", dbBasePath);
  RefuseLinkedFiles(appName, dbBasePath);

  NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
  // A creation or compaction killed while it put new files in place left
  // them aside; finish or drop that before anything reads the table.
  FinishInterruptedReplace(dbBasePath);
  if (!explicitDir) {
    std::string spare = std::string(dbDir) + (drive_root ? "" : "\\") + kBackupTable;
    FinishInterruptedReplace(spare.c_str());
  }
  // Checked under "NVBackup": two processes starting on a missing table at
  // once must not both create it (the second create would wipe the first
  // one's table and the notes already stored in it).
  if (GetFileAttributesA(data_file) == INVALID_FILE_ATTRIBUTES) {
    // Nothing can be created where nothing may be written; no retry helps.
    if (read_only) {
      RaiseWithDetail(Kind::kOpeningDatabase, ISAM_FILE_NOT_FOUND, "%s: %s\n%s", appName,
                      nvplat::ErrorText(ERROR_WRITE_PROTECT), dbBasePath);
    }
    CreateTable();
  }

  NamedMutexHold own(dbBasePath, kTableMutexWaitMs);
  const int32_t mode = read_only ? IsamTable::kSharedReadOnly : IsamTable::kShared;
  if (table->Open(dbBasePath, mode) != 1) {
    RetryPause();
    if (table->Open(dbBasePath, mode) != 1) ThrowTable(Kind::kOpeningDatabase, "%s", dbBasePath);
  }
  if (table->SelectIndex(kPathIndex) != 1) {
    RetryPause();
    if (table->SelectIndex(kPathIndex) != 1) ThrowNoKeyIndex();
  }
  if (!explicitDir) {
    if (g_open_default_tables == 0 && !read_only) WriteStatus(appName, table->LastError(), 1);
    if (strcasecmp(dbName, kDefaultTable) == 0) ++g_open_default_tables;
  }
  isOpen = 1;
}

// The table is built complete under its aside name and only then renamed
// into place (table_files.h): a process killed meanwhile leaves no table,
// or the aside files, which the next start drops before it creates the
// table again. A table with some of its files never sees an opener.
void QORNVDB::CreateTable() {
  using namespace nvnotes;
  NamedMutexHold own(dbBasePath, INFINITE);
  const std::string aside = AsideName(dbBasePath);
  DropAside(dbBasePath);
  static const char* const kFields[] = {kPathField, kRemarkField, nullptr};
  int32_t rc = table->Create(aside.c_str(), kFields, kIndexBlockSize);
  if (explicitDir) {
    SetFileAttributesA((aside + ".db").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesA((aside + ".idx").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  if (rc != 1) {
    DropAside(dbBasePath);
    ThrowTable(Kind::kCreatingDatabase, "%s", dbBasePath);
  }
  static const char* const kKey[] = {kPathField, nullptr};
  if (table->AddIndex(kPathIndex, kKey) != 1) {
    RetryPause();
    if (table->AddIndex(kPathIndex, kKey) != 1) {
      char tail[kTextSize + 16];
      snprintf(tail, sizeof tail, "%s: %s", dbBasePath, kPathIndex);
      int32_t error = table->LastError();
      char text[kTextSize];
      snprintf(text, sizeof text, "%s", table->LastErrorText());
      table->Close();
      DropAside(dbBasePath);
      RaiseWithDetail(Kind::kCreatingIndex, error, "%s: %s\n%s", appName, text, tail);
    }
  }
  if (table->Close() != 1) {
    DropAside(dbBasePath);
    ThrowTable(Kind::kCreatingDatabase, "%s", dbBasePath);
  }
  if (!ReplaceWithAside(dbBasePath)) {
    DWORD error = GetLastError();
    FinishReplace(dbBasePath);
    RaiseWithDetail(Kind::kCreatingDatabase, ISAM_CANNOT_RENAME, "%s: %s\n%s", appName, nvplat::ErrorText(error),
                    dbBasePath);
  }
}

void QORNVDB::FinishInterruptedReplace(const char* base) {
  if (nvnotes::FinishReplace(base)) return;
  DWORD error = GetLastError();
  RaiseWithDetail(Kind::kOpeningDatabase, ISAM_CANNOT_RENAME, "%s: %s\n%s: %s", appName, nvplat::ErrorText(error),
                  base, "new files left aside by a process that stopped could not be put in place");
}

// The key index cannot be selected. The store's own text ("Unknown index
// name") does not tell a person that the index file is gone, nor what to do.
void QORNVDB::ThrowNoKeyIndex() {
  char index_file[kTextSize + 8];
  snprintf(index_file, sizeof index_file, "%s.idx", dbBasePath);
  if (table->LastError() != ISAM_UNKNOWN_INDEX) ThrowTable(Kind::kSelectingIndex, "%s: INDX_Path,U", dbBasePath);
  std::string what = GetFileAttributesA(index_file) == INVALID_FILE_ATTRIBUTES
                         ? std::string("The index file ") + dbName + ".idx is missing."
                         : std::string("The table has lost its key index.");
  RaiseWithDetail(Kind::kSelectingIndex, table->LastError(), "%s: %s\n%s: INDX_Path,U\n%s %s", appName,
                  table->LastErrorText(), dbBasePath, what.c_str(), nvnotes::kDamageAdvice);
}

int32_t QORNVDB::InitDB() {
  using namespace nvnotes;
  {
    NamedMutexHold backup(NamedMutexHold::BackupTag{}, INFINITE);
    NamedMutexHold own(dbBasePath, INFINITE);
    const int32_t mode = table->openMode;  // read-only stays read-only
    table->Close();
    if (table->Open(dbBasePath, mode) == 1) return 1;
  }
  ThrowTable(Kind::kOpeningDatabase, "%s", dbBasePath);
}

void QORNVDB::TerminateDB(int32_t compact) {
  using namespace nvnotes;
  if (isOpen == 0) return;
  const bool read_only = (table->openMode & IsamTable::kReadOnly) != 0;
  int32_t result;
  if (!read_only && !explicitDir && compact != 0 && GetProfileIntA(kProfileSection, kModifiedEntry, 0) != 0) {
    result = Compact();
  } else {
    result = table->Close();
  }
  if (result != 1) return;
  isOpen = 0;
  if (explicitDir) return;
  if (g_open_default_tables == 1 && !read_only) WriteStatus(appName, table->LastError(), 0);
  if (dbName != nullptr && strcasecmp(dbName, kDefaultTable) == 0) --g_open_default_tables;
}

DWORD GetNotesLocation() { return 0; }
