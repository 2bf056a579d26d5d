// Internal structures of the database layer, shared by isam*.cc and the
// database verifier. Not part of the store's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recordstore/btree.h"
#include "recordstore/errors.h"
#include "recordstore/io.h"
#include "recordstore/isam.h"

// Key families: byte 0 of every key of the index file.
constexpr uint8_t kFamilyDirectory = 0x00;  // index definition; item = index number
constexpr uint8_t kFamilyPosition = 0xFE;   // free slot by position; item = size
constexpr uint8_t kFamilySize = 0xFF;       // free slot by size; item = position
constexpr int kMaxIndexNumber = 253;
constexpr char kPhysicalIndexName[] = "Physical Index";

struct IsamIndex {
  IsamIndex* next = nullptr;
  int number = 0;           // 0 = "Physical Index"
  std::string name;
  CbTree* tree = nullptr;   // own cursor; none for the "Physical Index"
  IsamDb* db = nullptr;
  std::vector<int> fields;  // field number of each key part
  bool unique = false;
  std::vector<int> starts;  // partial string part: first character (0 = whole)
  std::vector<int> lens;    // partial string part: at most this many (0 = whole)
  int state = CB_BEFORE_FIRST;
};

struct IsamRecordLock {
  int handle;
  int32_t position;
};

struct IsamDb {
  std::string data_path;
  int32_t file = -1;
  int nfields = 0;
  std::vector<std::string> names;          // field declarations as declared
  std::vector<const char*> name_list;      // the same, null-terminated
  int32_t first_slot = 0;                  // 4 + T
  std::vector<uint8_t> types;              // type code per field
  std::vector<int> binlens;                // declared length of binary fields (1 otherwise)
  int min_remainder = 2;                   // m = min(S, 32)
  bool read_only = false;
  bool shared = false;
  int lock_bits = 0;                       // 1, 2 internal read/write; 4, 8 caller's
  std::string index_path;
  CbTree* dir = nullptr;                   // index definitions; carries the database lock
  CbTree* space = nullptr;                 // free-space map; also used for key updates
  int nindexes = 0;
  IsamIndex* indexes = nullptr;
  int first_lock_handle = 1;
  int32_t first_lock_pos = 0;              // position locked under handle 1 (0 = none)
  std::vector<IsamRecordLock> locks;       // further record locks
  int32_t temp_lock = 0;                   // temporary lock of one operation (0 = none)
  int32_t phys_pos = 0;                    // "Physical Index" current position (0 = none)
  // Scratch kept between calls.
  std::vector<std::string> spec_scratch;
  std::vector<const char*> spec_list;
};

namespace nvstore::isam {

// Lock bits of IsamDb::lock_bits.
constexpr int kInternalRead = 1;
constexpr int kInternalWrite = 2;
constexpr int kCallerRead = 4;
constexpr int kCallerWrite = 8;

// Process-wide state.
struct LockRetry {
  int attempts = 25;
  int sleep_ms = 50;
  int budget_ms = 10000;
};
LockRetry& Retry();
std::vector<IsamDb*>& OpenDatabases();
void SetCurrent(IsamDb* db);
IsamDb* Current();
bool ValidDb(IsamDb* db);          // in the list; sets 1 otherwise
bool ValidIndex(IsamDb* db, IsamIndex* index);  // sets 2 otherwise
std::vector<uint8_t>& KeyBuffer();  // capacity = pool block size

// The one case-insensitive comparison: ASCII letters folded to lower case,
// bytes compared as unsigned; bytes 0x80 and above compare as they are.
int FoldCompare(const char* a, const char* b);
// Bounded form: strings end at their zero byte or at the given length.
int FoldCompareN(const uint8_t* a, int na, const uint8_t* b, int nb);
// The comparison function installed on every tree handle of an index file.
int CompareKeys(const void* key_a, int length_a, const void* key_b, int length_b);
void ForgetCompareCache();

// Field declaration parsing.
struct FieldSpec {
  uint8_t type;
  int binlen;   // binary fields: declared length
  int counted;  // contribution to the minimum record size
};
FieldSpec ParseFieldSpec(const std::string& spec);
// Fills types, binlens, min_remainder, name_list from db->names.
void DeriveFieldInfo(IsamDb* db);

// A record split into its fields: pointer and length of each value (strings
// include their zero byte). Values point into `storage` or the given bytes.
struct ParsedRecord {
  std::vector<const uint8_t*> value;
  std::vector<int> length;
  std::vector<uint8_t> storage;
};
// Splits stored record bytes (bounded; missing or cut fields read as empty
// strings or zero bytes). Returns the number of bytes the fields take, or -1
// when they run past the n bytes (the record is cut short or its length
// prefix is damaged: records written by the store hold all their fields).
int ParseRecord(IsamDb* db, const uint8_t* bytes, int n, ParsedRecord* out);
// Record data length D of caller values; -1 (ISAM_NULL_ARGUMENT) when a value
// is missing.
int64_t ValuesLength(IsamDb* db, const void* const* values);

// Key of a record for an index into `key`; false (ISAM_KEY_TOO_LONG) when
// longer than the key buffer size.
bool BuildRecordKey(IsamIndex* index, const ParsedRecord& rec, std::vector<uint8_t>* key);
// Whether `key` is exactly the key BuildRecordKey makes of the record for
// this index (no allocation).
bool RecordHasKey(IsamIndex* index, const ParsedRecord& rec, const uint8_t* key, int len);
// Key from caller values, one per key part, stopping at the first null.
bool BuildValuesKey(IsamIndex* index, const void* const* values, std::vector<uint8_t>* key);

// Data file helpers.
int ReadLength(IsamDb* db, int32_t pos, int16_t* length);  // 1 / -1 (ISAM_FILE_IO)
// Reads the record at pos (L >= 0) into bytes; 1 / -1 (ISAM_FILE_IO, or
// ISAM_INDEX_CORRUPT when the slot does not hold a record).
int ReadRecordBytes(IsamDb* db, int32_t pos, std::vector<uint8_t>* bytes);
int TakeSlot(IsamDb* db, int32_t data_length, int32_t* pos, int16_t* prefix);
int WriteRecord(IsamDb* db, int32_t pos, int16_t prefix, const ParsedRecord& rec);
int FreeSlot(IsamDb* db, int32_t pos, int32_t size);

// The table's journal (isam_record.cc). Every change of a record runs as one
// transaction: TxnBegin after the write lock is taken, TxnEnd (the commit)
// before it is released. Bulk mode brackets the building of an exclusive
// table (copy, index definition, rebuild), whose writes go straight to the
// files. All do nothing for a database without its index side.
void TxnBegin(IsamDb* db);
int TxnEnd(IsamDb* db, int result);
void BulkBegin(IsamDb* db);
int BulkEnd(IsamDb* db, int result);
bool Journaled(IsamDb* db);

// The internal read lock around the B+tree calls of one operation, taken
// unless the database holds a lock already (isam_record.cc): the index
// file's state is then checked once for all of them. -1 with
// ISAM_CANNOT_LOCK when it cannot be had.
int BeginReadLock(IsamDb* db, bool* took);
void EndReadLock(IsamDb* db, bool took);

// Locks.
bool Covered(IsamDb* db, int32_t pos);
int LockPrefix(IsamDb* db, int32_t pos);    // syslock with the record retry parameters
int UnlockPrefix(IsamDb* db, int32_t pos);
int TakeTempLock(IsamDb* db, int32_t pos, bool* taken);  // ISAM_CANNOT_LOCK on failure
int ReleaseTempLock(IsamDb* db, bool taken);             // ISAM_CANNOT_UNLOCK on failure
int TakeDbLock(IsamDb* db, int bit);                     // 1 / -1 / -4 (ISAM_CANNOT_LOCK)
int ReleaseDbLock(IsamDb* db, int bit);                  // 1 / -1 (ISAM_CANNOT_UNLOCK)

// Index side.
// Creates a table's index file holding the one definition every table has,
// the "Physical Index", and closes it: 1; 0 when the file could not be
// created (ISAM_BLOCK_TOO_BIG for a block size above the pool's, else
// ISAM_CB_ERROR); -1 (ISAM_CB_ERROR) when the definition could not be
// stored (the file is left behind).
int NewIndexFile(const std::string& path, int block_size);
// 1 / -1 (ISAM_INDEX_CORRUPT, ISAM_CB_ERROR, ISAM_CANNOT_LOCK on lock failure).
int OpenIndexSide(IsamDb* db);
int CloseIndexSide(IsamDb* db);  // 1 / -1 (ISAM_CB_ERROR)
IsamIndex* MakePhysicalIndex(IsamDb* db);
int ParseIndexDefinition(IsamDb* db, IsamIndex* index, const uint8_t* key, int n);
// Position of the current record of an index (cursor checked); 1 with *pos,
// or -2 / -3 (no error), or -1.
int CurrentPosition(IsamDb* db, IsamIndex* index, int32_t* pos);
int CheckCursor(IsamIndex* index, int32_t* item);
int PhysicalWalk(IsamDb* db, IsamIndex* index, bool from_start);
void PhysicalAdvanceIfCurrent(IsamDb* db, int32_t pos);
// Inserts the record's keys into every index with a tree; undoes on failure.
int InsertKeys(IsamDb* db, const ParsedRecord& rec, int32_t pos);
int DeleteKeys(IsamDb* db, const ParsedRecord& rec, int32_t pos);

// Adds one record without touching locks (for add and copy).
int AddRecordData(IsamDb* db, const ParsedRecord& rec, int32_t* pos);
int64_t RecordDataLength(const ParsedRecord& rec);
// Record from caller values.
bool RecordFromValues(IsamDb* db, const void* const* values, ParsedRecord* out);

// Big-endian helpers for the free-space keys.
void PutBe(uint8_t* p, uint32_t v, int n);
uint32_t GetBe(const uint8_t* p, int n);

}  // namespace nvstore::isam
