// Databases: the data file, database handles, creating, opening, closing,
// removing, field inquiries and the record and database locks.
//
// Data file (<name>.db), little-endian:
//
//   offset  size  content
//   0       int16 T: total length of the field declaration strings (with their zeros)
//   2       int16 N: number of fields
//   4       T     the N declaration strings, each zero-terminated
//   4 + T   ...   slots up to the end of the file
//
// A slot is an int16 length L and |L| bytes. L >= 0: a record (field values
// in field order, then slack that is ignored). L < 0: a free slot of -L
// bytes, listed twice in the free-space map of the index file. Slots never
// overlap and leave no gaps, so the file is walked from 4 + T by |L| + 2;
// no slot exceeds 32767 bytes.
//
// Locks in the data file (shared databases only; byte-range locks that
// conflict between processes):
//   bytes 0 ... 3          held while the header is read at open
//   2-byte length prefix   a record lock, the temporary lock of one operation,
//                          or the "Physical Index" current record
// Within a process a position is locked once; "covered" means some lock of
// this process already holds it, and a lock is released only when nothing
// else covers its position.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "isam_internal.h"
#include "recordstore/journal.h"
#include "win32/machine.h"

using namespace nvstore::isam;

namespace nvstore::isam {
namespace {

// Every database this process has open: ValidDb checks membership, FindOpen searches it by data
// path, and isamexit closes it from the back.
std::vector<IsamDb*> g_databases;
// The database the latest call worked on; cleared when that database closes.
IsamDb* g_current = nullptr;
LockRetry g_retry;
// Grown to at least the pool's block size at each open and released by isamexit.
std::vector<uint8_t> g_key_buffer;
// Keeps isamexit from being registered with atexit more than once when the layer is started and
// stopped again.
bool g_exit_registered = false;

void ExitAtProcessEnd() { isamexit(); }

// A non-zero pool block size means the layer is already started; otherwise it starts with 16
// blocks of 512 bytes.
bool EnsureInit() {
  if (cbbufsize() != 0) return true;
  return isaminit(16, 512) == 1;
}

// Full paths of the data and index files of a database name.
bool BuildPaths(const char* name, std::string* data, std::string* index) {
  // A null or empty name fails, and so does a full path that does not fit MAX_PATH, since the call
  // then returns the size it would need.
  if (name == nullptr || *name == '\0') return false;
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(name, sizeof full, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return false;
  std::string base(full, n);
  // The extension is cut only when no separator follows the last dot: "C:\notes\nv.x" gives
  // "C:\notes\nv.db", while "C:\my.dir\nv" keeps the whole path and gives "C:\my.dir\nv.db".
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.find_first_of("/\\:", dot) == std::string::npos) {
    base.resize(dot);
  }
  *data = base + ".db";
  *index = base + ".idx";
  return true;
}

// Exact string comparison of full data paths as BuildPaths makes them.
IsamDb* FindOpen(const std::string& data_path) {
  for (IsamDb* db : g_databases) {
    if (db->data_path == data_path) return db;
  }
  return nullptr;
}

// BuildPaths for a database this process does not have open; false with
// ISAM_BAD_FILE_NAME or ISAM_DATABASE_IN_USE otherwise.
bool PathsOfClosed(const char* name, std::string* data, std::string* index) {
  if (!BuildPaths(name, data, index)) {
    isamseterror(ISAM_BAD_FILE_NAME);
    return false;
  }
  if (FindOpen(*data) != nullptr) {
    isamseterror(ISAM_DATABASE_IN_USE);
    return false;
  }
  return true;
}

// Frees the handle and its chain of index handles only; files, locks and the index side must be
// closed before.
void FreeDb(IsamDb* db) {
  for (IsamIndex* ix = db->indexes; ix != nullptr;) {
    IsamIndex* next = ix->next;
    delete ix;
    ix = next;
  }
  delete db;
}

// Reads and checks the header; fills names and the derived field info.
int ReadHeader(IsamDb* db) {
  // T and N are signed int16; a zero or negative value rejects the header.
  uint8_t head[4];
  if (sysio.sysreadat(db->file, 0, 4, head) != 1) return -1;
  int16_t t, n;
  memcpy(&t, head, 2);
  memcpy(&n, head + 2, 2);
  if (t <= 0 || n <= 0) return -1;
  std::vector<char> specs(static_cast<size_t>(t));
  if (sysio.sysreadat(db->file, 4, t, specs.data()) != 1) return -1;
  // Exactly N zero-terminated strings filling T bytes.
  std::vector<std::string> names;
  size_t at = 0;
  // Splits the T bytes at each zero; a last string without its zero fails, and the count must
  // equal N. With T = 13 and N = 2, "Path\0Count,L\0" gives two names and a first slot at 17.
  while (at < specs.size()) {
    const void* zero = memchr(specs.data() + at, 0, specs.size() - at);
    if (zero == nullptr) return -1;
    size_t len = static_cast<const char*>(zero) - (specs.data() + at);
    names.emplace_back(specs.data() + at, len);
    at += len + 1;
  }
  if (names.size() != static_cast<size_t>(n)) return -1;
  db->names = std::move(names);
  db->nfields = n;
  db->first_slot = 4 + t;
  DeriveFieldInfo(db);
  return 1;
}

}  // namespace

// Accessors that give the other parts of the layer the state kept private to this file.
LockRetry& Retry() { return g_retry; }
std::vector<IsamDb*>& OpenDatabases() { return g_databases; }
void SetCurrent(IsamDb* db) { g_current = db; }
IsamDb* Current() { return g_current; }
std::vector<uint8_t>& KeyBuffer() { return g_key_buffer; }

// The handle is found by membership in the open list, never dereferenced first, so a closed and
// freed handle is rejected with ISAM_BAD_DATABASE.
bool ValidDb(IsamDb* db) {
  if (db != nullptr) {
    for (IsamDb* open : g_databases) {
      if (open == db) return true;
    }
  }
  isamseterror(ISAM_BAD_DATABASE);
  return false;
}

// Searches db's chain, so db must already have passed ValidDb.
bool ValidIndex(IsamDb* db, IsamIndex* index) {
  if (index != nullptr) {
    for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
      if (ix == index) return true;
    }
  }
  isamseterror(ISAM_BAD_INDEX);
  return false;
}

// No comma means a case-insensitive string. Only the letter after the comma counts: "Count,L" is
// Int32 with 4 counted bytes; "Blob,B:300" is binary of 300 bytes, the digits capped at
// kIsamMaxRecord while read and a missing or zero length taken as 1. An unknown letter is a string
// that counts 0 bytes.
FieldSpec ParseFieldSpec(const std::string& spec) {
  FieldSpec f{kIsamString, 1, 1};
  size_t comma = spec.find(',');
  if (comma == std::string::npos) return f;
  char letter = comma + 1 < spec.size() ? spec[comma + 1] : '\0';
  switch (letter) {
    case 'S': case 's': f = {kIsamString, 1, 1}; break;
    case 'C': case 'c': f = {kIsamCString, 1, 1}; break;
    case 'I': case 'i': f = {kIsamInt16, 1, 2}; break;
    case 'U': case 'u': f = {kIsamUInt16, 1, 2}; break;
    case 'L': case 'l': f = {kIsamInt32, 1, 4}; break;
    case 'F': case 'f': f = {kIsamFloat, 1, 4}; break;
    case 'D': case 'd': f = {kIsamDouble, 1, 8}; break;
    case 'B': case 'b': {
      size_t at = comma + 2;
      if (at < spec.size() && spec[at] == ':') ++at;
      long n = 0;
      while (at < spec.size() && spec[at] >= '0' && spec[at] <= '9') {
        n = n * 10 + (spec[at] - '0');
        if (n > kIsamMaxRecord) n = kIsamMaxRecord;
        ++at;
      }
      if (n == 0) n = 1;
      f = {kIsamBinary, static_cast<int>(n), static_cast<int>(n)};
      break;
    }
    default: f = {kIsamString, 1, 0}; break;
  }
  return f;
}

// Rebuilds types, binary lengths and the pointer list from names; must run whenever names changes,
// because name_list points into those strings.
void DeriveFieldInfo(IsamDb* db) {
  db->types.clear();
  db->binlens.clear();
  int64_t s = 2;
  for (const std::string& name : db->names) {
    FieldSpec f = ParseFieldSpec(name);
    db->types.push_back(f.type);
    db->binlens.push_back(f.binlen);
    s += f.counted;
  }
  // 2 plus the counted bytes of every field, capped at 32: fields "Path" and "Count,L" give 2 + 1
  // + 4 = 7.
  db->min_remainder = static_cast<int>(s < 32 ? s : 32);
  db->name_list.clear();
  for (const std::string& name : db->names) db->name_list.push_back(name.c_str());
  db->name_list.push_back(nullptr);
}

// Position 0 means no lock: slots start at 4 + T, past the header, so no length prefix sits at 0.
bool Covered(IsamDb* db, int32_t pos) {
  if (pos == 0) return false;
  if (db->phys_pos == pos || db->temp_lock == pos || db->first_lock_pos == pos) return true;
  for (const IsamRecordLock& l : db->locks) {
    if (l.position == pos) return true;
  }
  return false;
}

// Locks the slot's 2-byte length prefix with the current retry parameters; a lock still held after
// the budget gives -1.
int LockPrefix(IsamDb* db, int32_t pos) {
  return sysio.syslock(db->file, pos, 2, g_retry.attempts, g_retry.sleep_ms, g_retry.budget_ms);
}

int UnlockPrefix(IsamDb* db, int32_t pos) { return sysio.sysunlock(db->file, pos, 2); }

// An exclusive database, or a position some lock of this process already covers, succeeds without
// a new system lock; *taken stays false so ReleaseTempLock does nothing. One temporary lock is
// held at a time.
int TakeTempLock(IsamDb* db, int32_t pos, bool* taken) {
  *taken = false;
  if (!db->shared || Covered(db, pos)) return 1;
  if (LockPrefix(db, pos) != 1) {
    isamseterror(ISAM_CANNOT_LOCK);
    return -1;
  }
  db->temp_lock = pos;
  *taken = true;
  return 1;
}

// temp_lock is cleared before Covered is asked, so the temporary lock does not cover itself; the
// system lock goes only when no other lock of this process holds the position.
int ReleaseTempLock(IsamDb* db, bool taken) {
  if (!taken) return 1;
  int32_t pos = db->temp_lock;
  db->temp_lock = 0;
  if (pos == 0 || Covered(db, pos)) return 1;
  if (UnlockPrefix(db, pos) != 1) {
    isamseterror(ISAM_CANNOT_UNLOCK);
    return -1;
  }
  return 1;
}

// Internal and caller bits of one kind share one cb lock: the first bit of the kind takes it,
// later bits are only recorded. CB_LOCKED is passed through so callers can return it; other
// failures give -1. Without a directory tree the bit is recorded alone.
int TakeDbLock(IsamDb* db, int bit) {
  if (!db->shared) return 1;
  int klass = (bit & (kInternalRead | kCallerRead)) ? (kInternalRead | kCallerRead)
                                                    : (kInternalWrite | kCallerWrite);
  int type = klass == (kInternalRead | kCallerRead) ? CB_READ_LOCK : CB_WRITE_LOCK;
  if ((db->lock_bits & klass) == 0 && db->dir != nullptr) {
    int r = cblock(db->dir, type);
    if (r != 1) {
      isamseterror(ISAM_CANNOT_LOCK);
      return r == CB_LOCKED ? CB_LOCKED : -1;
    }
  }
  db->lock_bits |= bit;
  return 1;
}

// Clearing a bit that is not held succeeds; the cb lock is released only when the last bit of its
// kind is cleared.
int ReleaseDbLock(IsamDb* db, int bit) {
  if (!db->shared) return 1;
  int klass = (bit & (kInternalRead | kCallerRead)) ? (kInternalRead | kCallerRead)
                                                    : (kInternalWrite | kCallerWrite);
  int type = klass == (kInternalRead | kCallerRead) ? CB_READ_LOCK : CB_WRITE_LOCK;
  if ((db->lock_bits & bit) == 0) return 1;
  db->lock_bits &= ~bit;
  if ((db->lock_bits & klass) == 0 && db->dir != nullptr) {
    if (cbunlock(db->dir, type) != 1) {
      isamseterror(ISAM_CANNOT_UNLOCK);
      return -1;
    }
  }
  return 1;
}

}  // namespace nvstore::isam

// Layer ----------------------------------------------------------------------

int isaminit(int buffers, int block_size) {
  if (cbbufsize() != 0) {
    isamseterror(ISAM_ALREADY_INITIALISED);
    return -1;
  }
  // Registered before the pool exists, so isamexit runs at process end even if this start fails.
  if (!g_exit_registered) {
    g_exit_registered = true;
    atexit(ExitAtProcessEnd);
  }
  if (cbinit(buffers, block_size) != 1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  isamseterror(ISAM_NO_ERROR);
  return 1;
}

// isamclose removes each handle from the list, so the loop ends; the first failure is kept while
// every database and the pool are still closed.
int isamexit() {
  int result = 1;
  int first_error = ISAM_NO_ERROR;
  while (!g_databases.empty()) {
    if (isamclose(g_databases.back()) != 1 && result == 1) {
      result = -1;
      first_error = isamerror();
    }
  }
  if (cbbufsize() != 0 && cbexit() != 1 && result == 1) {
    result = -1;
    first_error = ISAM_CB_ERROR;
  }
  // Swapping with an empty vector frees the key buffer's memory, not just its contents.
  std::vector<uint8_t>().swap(g_key_buffer);
  g_current = nullptr;
  ForgetCompareCache();
  isamseterror(first_error);
  return result;
}

// Databases ------------------------------------------------------------------

IsamDb* isamcreate(const char* name, int block_size, const char* const* specs) {
  isamseterror(ISAM_NO_ERROR);
  if (!EnsureInit()) return nullptr;
  std::string data, index;
  if (!PathsOfClosed(name, &data, &index)) return nullptr;
  if (specs == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return nullptr;
  }
  // The header holds T and N as int16: refuse what it cannot describe, and a
  // table without fields (its records would be empty slots that cannot be
  // told from free ones).
  std::string block;
  int count = 0;
  for (const char* const* s = specs; *s != nullptr; ++s) {
    block.append(*s, strlen(*s) + 1);
    ++count;
  }
  // T is stored as int16 and the slots start at 4 + T, so the declarations may take at most 32763
  // bytes.
  if (count == 0 || block.size() > 32767 - 4) {
    isamseterror(ISAM_OUT_OF_RANGE);
    return nullptr;
  }
  // The create slot refuses an existing file, so an old data file is deleted first.
  sysio.sysdelete(data.c_str());
  int32_t h = sysio.syscreate(data.c_str());
  if (h == -1) {
    isamseterror(ISAM_FILE_IO);
    return nullptr;
  }
  int16_t head[2] = {static_cast<int16_t>(block.size()), static_cast<int16_t>(count)};
  bool ok = sysio.syswriteat(h, 4, static_cast<int32_t>(block.size()), block.data()) == 1 &&
            sysio.syswriteat(h, 0, 4, head) == 1;
  // Flush and close run even after a failed write, so the handle is always closed; any failure
  // removes the half-made file.
  ok = sysio.sysflush(h) == 1 && ok;
  ok = sysio.sysclose(h) == 0 && ok;
  if (!ok) {
    isamseterror(ISAM_FILE_IO);
    sysio.sysdelete(data.c_str());
    return nullptr;
  }
  // Only a -1 result deletes the index file; every failure removes the data file.
  int made = NewIndexFile(index, block_size);
  if (made != 1) {
    if (made == -1) sysio.sysdelete(index.c_str());
    sysio.sysdelete(data.c_str());
    return nullptr;
  }
  // The new database is returned opened exclusively and writable.
  return isamopen(name, 0, 0);
}

IsamDb* isamopen(const char* name, int shared, int read_only) {
  isamseterror(ISAM_NO_ERROR);
  if (!EnsureInit()) return nullptr;
  std::string data, index;
  if (!PathsOfClosed(name, &data, &index)) return nullptr;
  // The key buffer grows to the pool's block size here; an allocation failure ends the open before
  // anything is opened.
  if (g_key_buffer.size() < static_cast<size_t>(cbbufsize())) {
    try {
      g_key_buffer.assign(static_cast<size_t>(cbbufsize()), 0);
    } catch (const std::bad_alloc&) {
      isamseterror(ISAM_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  IsamDb* db = new (std::nothrow) IsamDb;
  if (db == nullptr) {
    isamseterror(ISAM_OUT_OF_MEMORY);
    return nullptr;
  }
  db->data_path = data;
  db->index_path = index;
  db->shared = shared != 0;
  db->read_only = read_only != 0;
  // A read-only opener still opens the file for writing where the system
  // allows: the table's journal may hold a change it must write in place
  // before the table can be read (the index side does the same).
  db->file = sysio.sysopen(data.c_str(), 1, shared ? 1 : 0);
  // Only a read-only caller falls back to a read-only handle; a writable open that fails ends
  // here.
  if (db->file == -1 && read_only) db->file = sysio.sysopen(data.c_str(), 0, shared ? 1 : 0);
  if (db->file == -1) {
    delete db;
    isamseterror(ISAM_FILE_NOT_FOUND);
    return nullptr;
  }
  // A shared open holds bytes 0 to 3 while it reads the header and releases them right after,
  // whatever the read gave.
  bool header_locked =
      !db->shared || sysio.syslock(db->file, 0, 4, g_retry.attempts, g_retry.sleep_ms,
                                   g_retry.budget_ms) == 1;
  if (!header_locked) {
    sysio.sysclose(db->file);
    delete db;
    isamseterror(ISAM_CANNOT_LOCK);
    return nullptr;
  }
  int header = ReadHeader(db);
  if (db->shared) sysio.sysunlock(db->file, 0, 4);
  if (header != 1) {
    sysio.sysclose(db->file);
    delete db;
    isamseterror(ISAM_FILE_IO);
    return nullptr;
  }
  // A shared database starts without bits and takes its cb locks on demand.
  db->lock_bits = db->shared ? 0 : (kInternalRead | kInternalWrite);
  // The handle is listed and made current before the index side opens; the lock-failure path below
  // undoes both.
  g_databases.push_back(db);
  SetCurrent(db);
  if (OpenIndexSide(db) != 1) {
    // A lock conflict on the index side fails the whole open; any other failure leaves the
    // database usable with the "Physical Index" alone.
    if (cbgeterror() == CBE_LOCK) {
      CloseIndexSide(db);
      g_databases.pop_back();
      sysio.sysclose(db->file);
      FreeDb(db);
      if (g_current == db) g_current = nullptr;
      ForgetCompareCache();
      isamseterror(ISAM_CANNOT_LOCK);
      return nullptr;
    }
    // Missing or damaged index file: records stay reachable in file order.
    CloseIndexSide(db);
    MakePhysicalIndex(db);
  }
  isamseterror(ISAM_NO_ERROR);
  return db;
}

int isamclose(IsamDb* db) {
  if (!ValidDb(db)) return -1;
  isamseterror(ISAM_NO_ERROR);
  SetCurrent(db);
  int error = ISAM_NO_ERROR;
  // Keeps the first error only, so every later step still runs.
  auto fail = [&error](int e) {
    if (error == ISAM_NO_ERROR) error = e;
  };
  if (db->dir != nullptr && cbflush(db->dir) != 1) fail(ISAM_CB_ERROR);
  if (db->space != nullptr && cbflush(db->space) != 1) fail(ISAM_CB_ERROR);
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree != nullptr && cbflush(ix->tree) != 1) fail(ISAM_CB_ERROR);
  }
  // A journaled table's data file is flushed by the checkpoint that the
  // closing of its index side makes.
  if (!db->read_only && !Journaled(db) && sysio.sysflush(db->file) != 1) fail(ISAM_FILE_IO);
  if (CloseIndexSide(db) != 1) fail(ISAM_CB_ERROR);
  // One position may be held by several kinds of lock, but the system lock was taken once, so each
  // position is unlocked once.
  if (db->shared) {
    std::vector<int32_t> held;
    if (db->phys_pos != 0) held.push_back(db->phys_pos);
    if (db->first_lock_pos != 0) held.push_back(db->first_lock_pos);
    for (const IsamRecordLock& l : db->locks) held.push_back(l.position);
    if (db->temp_lock != 0) held.push_back(db->temp_lock);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (int32_t pos : held) {
      if (UnlockPrefix(db, pos) != 1) fail(ISAM_CANNOT_UNLOCK);
    }
  }
  db->phys_pos = 0;
  db->first_lock_pos = 0;
  db->locks.clear();
  // The close slot gives 0 on success.
  if (sysio.sysclose(db->file) != 0) fail(ISAM_FILE_IO);
  auto& list = g_databases;
  // Removed from the list before it is freed, so ValidDb rejects the stale pointer afterwards.
  list.erase(std::remove(list.begin(), list.end(), db), list.end());
  if (g_current == db) g_current = nullptr;
  ForgetCompareCache();
  FreeDb(db);
  isamseterror(error);
  return error == ISAM_NO_ERROR ? 1 : -1;
}

int isamremove(const char* name) {
  isamseterror(ISAM_NO_ERROR);
  std::string data, index;
  if (!PathsOfClosed(name, &data, &index)) return -1;
  // Both deletes run even when the first fails; the journal is deleted whatever its result.
  int a = sysio.sysdelete(data.c_str());
  int b = sysio.sysdelete(index.c_str());
  nvstore::jnl::DeleteJournal(index.c_str());
  if (a != 1 || b != 1) {
    isamseterror(ISAM_FILE_NOT_FOUND);
    return -1;
  }
  return 1;
}

// Field inquiries ------------------------------------------------------------

int isamfieldcount(IsamDb* db) {
  if (!ValidDb(db)) return -1;
  return db->nfields;
}

const char* const* isamfieldnames(IsamDb* db) {
  if (!ValidDb(db)) return nullptr;
  return db->name_list.data();
}

int isamfieldtype(IsamDb* db, int field) {
  if (!ValidDb(db)) return -1;
  if (field < 0 || field >= db->nfields) {
    isamseterror(ISAM_FIELD_NUMBER);
    return -1;
  }
  return db->types[field];
}

int isamfieldlen(IsamDb* db, int field) {
  if (!ValidDb(db)) return -1;
  if (field < 0 || field >= db->nfields) {
    isamseterror(ISAM_FIELD_NUMBER);
    return -1;
  }
  return db->types[field] == kIsamBinary ? db->binlens[field] : 0;
}

const char* isamdbname(IsamDb* db) {
  if (!ValidDb(db)) return nullptr;
  return db->data_path.c_str();
}

// Record locks -----------------------------------------------------------------

int isamlockrec(IsamDb* db, IsamIndex* index, int* lock) {
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  // An exclusive database succeeds before *lock is read, so *lock stays untouched there and may
  // even be null.
  if (!db->shared) return 1;
  if (lock == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  SetCurrent(db);
  if (index->state != CB_ON_ENTRY) {
    isamseterror(ISAM_NO_CURRENT_RECORD);
    return -1;
  }
  int32_t pos = 0;
  int r = CurrentPosition(db, index, &pos);
  // -1 means CurrentPosition already set the error; any other non-1 result means no record to
  // lock.
  if (r == -1) return -1;
  if (r != 1) {
    isamseterror(ISAM_NO_CURRENT_RECORD);
    return -1;
  }
  bool took = false;
  // A position already covered by this process gets no second system lock; took stays false and a
  // failure below then unlocks nothing.
  if (!Covered(db, pos)) {
    if (LockPrefix(db, pos) != 1) {
      // A conflict returns CB_LOCKED with the cb error set, leaving the ISAM error number as it
      // was.
      nvstore::SetCbError(CBE_LOCK, -1);
      return CB_LOCKED;
    }
    took = true;
  }
  auto release = [&]() {
    if (took) UnlockPrefix(db, pos);
  };
  // The first lock uses the reserved handle; later locks get numbered handles in the list.
  if (db->first_lock_pos == 0) {
    db->first_lock_pos = pos;
    *lock = db->first_lock_handle;
    return 1;
  }
  // The next handle is one above the highest in use and at least 2: if first_lock_handle is 1 and
  // the list holds 2 and 5, the next is 6. Once INT32_MAX is reached, the lowest free handle from
  // 2 to 255 is reused.
  int highest = db->first_lock_handle;
  for (const IsamRecordLock& l : db->locks) highest = std::max(highest, l.handle);
  int handle = 0;
  if (highest < INT32_MAX) {
    handle = std::max(highest + 1, 2);
  } else {
    for (int h = 2; h <= 255 && handle == 0; ++h) {
      bool used = false;
      for (const IsamRecordLock& l : db->locks) used = used || l.handle == h;
      if (!used) handle = h;
    }
    if (handle == 0) {
      release();
      isamseterror(ISAM_TOO_MANY_LOCKS);
      return -1;
    }
  }
  try {
    db->locks.push_back({handle, pos});
  } catch (const std::bad_alloc&) {
    release();
    isamseterror(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  *lock = handle;
  return 1;
}

int isamunlockrec(IsamDb* db, int lock) {
  if (!ValidDb(db)) return -1;
  if (!db->shared) return 1;
  int32_t pos = 0;
  // The reserved handle counts only while its lock is held; otherwise the list is searched.
  if (lock == db->first_lock_handle && db->first_lock_pos != 0) {
    pos = db->first_lock_pos;
    db->first_lock_pos = 0;
  } else {
    auto it = std::find_if(db->locks.begin(), db->locks.end(),
                           [lock](const IsamRecordLock& l) { return l.handle == lock; });
    if (it == db->locks.end()) {
      isamseterror(ISAM_NO_MATCHING_LOCK);
      return -1;
    }
    pos = it->position;
    db->locks.erase(it);
  }
  // When another lock of this process still covers the position, e.g. a second lock on the same
  // record, the system lock stays.
  if (!Covered(db, pos) && UnlockPrefix(db, pos) != 1) {
    isamseterror(ISAM_CANNOT_UNLOCK);
    return -1;
  }
  return 1;
}

int isamlock(IsamDb* db, int type) {
  if (!ValidDb(db)) return -1;
  if (!db->shared) return 1;
  int bit = type == 1 ? kCallerRead : type == 2 ? kCallerWrite : 0;
  if (bit == 0) {
    isamseterror(ISAM_CANNOT_LOCK);
    return -1;
  }
  // The caller cannot nest: a second lock of the same type fails with ISAM_ALREADY_LOCKED.
  if (db->lock_bits & bit) {
    isamseterror(ISAM_ALREADY_LOCKED);
    return -1;
  }
  SetCurrent(db);
  return TakeDbLock(db, bit);
}

int isamunlock(IsamDb* db, int type) {
  if (!ValidDb(db)) return -1;
  if (!db->shared) return 1;
  int bit = type == 1 ? kCallerRead : type == 2 ? kCallerWrite : 0;
  if (bit == 0) {
    isamseterror(ISAM_CANNOT_UNLOCK);
    return -1;
  }
  SetCurrent(db);
  return ReleaseDbLock(db, bit);
}

void isamlockretry(int attempts, int sleep_ms, int budget_ms) {
  // Stored as given; record locks and the header lock at open read them at each attempt.
  g_retry.attempts = attempts;
  g_retry.sleep_ms = sleep_ms;
  g_retry.budget_ms = budget_ms;
}
