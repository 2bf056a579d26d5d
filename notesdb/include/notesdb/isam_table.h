// IsamTable: one open record-store table with a memory buffer per field, the
// table's index names sorted, a selected index whose key values point into
// the field buffers, the store's error number of the last failure, and the
// record lock taken by Read(1).
//
// Results: 1 success; -1 failure (the ISAM error number is then in
// LastError() and in the store's current error number); otherwise the
// store's own codes pass through unchanged: -2 index not positioned, -3 no
// (further) record, -4 lock conflict after the store's retries, and 2 (exact
// match) / 3 (positioned on a greater key, or past the end) from Find. Every
// method that needs a table fails with error 1 when none is open.
//
// Field buffers: buffer i holds the current value of field i. Initial sizes
// by type code: 2, 3: 2 bytes; 4, 5: 4; 6: 8; 7: the declared length; 0, 1:
// 10; others 0. Every buffer starts zero-filled. Text buffers grow to the
// longest value written or read and never shrink while the table is open;
// FieldText pointers stay valid until the buffer grows or the table closes.
//
// Errors the wrapper records itself: 1 no open table, 5 out of memory, 8
// unknown index name, 18 unknown field name, 24 field number out of range,
// 34 buffer too small, 35 null argument to Create, 36 field not of a text
// kind, 39 index position out of range.
//
// Not thread-safe; the store is per process and callers serialise.
#pragma once

#include <cstdint>

#include "recordstore/isam.h"

class IsamTable {
 public:
  IsamTable() = default;
  ~IsamTable();  // Close()
  IsamTable(const IsamTable&) = delete;
  IsamTable& operator=(const IsamTable&) = delete;

  // Creates the table `name` (path without extension) with the null-
  // terminated field specs and index-file block size; it is left open
  // (exclusive) with its buffers ready.
  int32_t Create(const char* name, const char* const* field_specs, int32_t block_size);
  // Opens `name`; mode bit 0: shared, bit 1: read-only.
  static constexpr int32_t kShared = 1;
  static constexpr int32_t kReadOnly = 2;
  static constexpr int32_t kSharedReadOnly = kShared | kReadOnly;
  int32_t Open(const char* name, int32_t mode);
  // 1 when nothing was open or closing succeeded, else -1.
  int32_t Close();

  // Defines an index (for example "INDX_Path,U") over the null-terminated
  // key field names; it becomes the selected index.
  int32_t AddIndex(const char* spec, const char* const* key_fields);
  int32_t SelectIndex(const char* name);
  int32_t IndexCount();
  // Copies the name at sorted position i (0 ...) with its terminator.
  int32_t IndexName(int32_t i, char* buffer, int32_t length);

  int32_t FieldNumber(const char* name);
  char* FieldText(int32_t field);
  int32_t SetFieldText(int32_t field, const char* text);

  int32_t First();
  int32_t Next();
  int32_t Find();
  // lock 1: lock the record first (kept in heldLock until the next
  // positioning, Add, LockRecord or a successful Update).
  int32_t Read(int32_t lock);
  int32_t Add();
  int32_t Update();
  int32_t Delete();
  int32_t LockRecord(int32_t* lock_handle);
  int32_t UnlockRecord(int32_t lock_handle);
  int32_t Lock(int32_t type);    // 1 read, 2 write
  int32_t Unlock(int32_t type);

  int32_t LastError() const { return lastError; }
  // Records error e: sets the store's current ISAM error number and
  // lastError, and for 9 copies the B+tree layer's three numbers.
  void RecordError(int32_t error);
  const char* LastErrorText() const;

  // Copies a table through `index_name`; shared == 1 opens the source shared
  // and read-locked. block_size 0: that of the source.
  static int32_t Copy(const char* source, const char* target, const char* index_name,
                      int32_t shared, int32_t block_size);
  static int32_t Remove(const char* name);
  static int32_t InitStore(int32_t buffers, int32_t block_size);
  // Index blocks the process keeps in memory. The record store starts with a
  // pool of 16, which holds less than one lookup's path from the root of a
  // table of some thousand notes, so every lookup read most of its blocks
  // again, and a table open alone wrote its changed blocks out again and
  // again while it gathered them. Every open and create lets the pool grow
  // on demand up to this many blocks (16 MiB of 512-byte blocks, the whole
  // index of a table of 100,000 notes); a process takes memory only for the
  // blocks it reads.
  static constexpr int32_t kPoolGrowth = 32768;

  // The record store's handles and this object's copies of its state, as
  // described above. Read-only for callers.
  IsamDb* database = nullptr;
  char** fieldBuffers = nullptr;
  int32_t fieldCount = 0;
  const char* const* fieldSpecs = nullptr;
  int32_t* bufferSizes = nullptr;
  char* nameBlock = nullptr;
  char** sortedNames = nullptr;
  int32_t* sortedToField = nullptr;
  unsigned char* fieldTypes = nullptr;
  const char* databaseFileName = nullptr;
  IsamIndex* index = nullptr;
  int32_t indexCount = 0;
  const char** sortedIndexNames = nullptr;
  int32_t indexNumber = 0;
  const void** keyValues = nullptr;
  int32_t keyPartCount = 0;
  int32_t cbContext = 0;
  int32_t cbError = 0;
  int32_t cbFunction = 0;
  int32_t lastError = 0;
  int32_t heldLock = 0;
  int32_t openMode = 0;  // the mode of the last Open (0 after Create)

 private:
  void RecordStoreError();
  void ClearErrors();
  int32_t PrepareOpen();
  int32_t SetUpBuffers();
  int32_t LoadIndexNames();
  int32_t BuildNameLookup();
  int32_t ReleaseHeldLock();
  void FreeAll();
};
