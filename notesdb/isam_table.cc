/*
 * Wraps the record store's database handle as a table object whose fields are read and written
 * through per-field buffers. Create or Open first runs PrepareOpen, which sets up the store once
 * and closes any table already open. SetUpBuffers then allocates one buffer per field, loads the
 * index names sorted ignoring case and selects a default index. keyValues points into
 * fieldBuffers, so Find searches with whatever SetFieldText last put in the key fields, and every
 * buffer move must redirect those pointers. Each failure passes through RecordError, which sets
 * both lastError and the store's global error; a record lock taken by Read(1) waits in heldLock
 * until a positioning call, Add, Update, Delete or Close.
 */
#include "notesdb/isam_table.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "recordstore/btree.h"
#include "recordstore/errors.h"

namespace {

// Starting buffer size for a field type code. Type 7 takes its declared length; an unknown type
// gets 0, and SetUpBuffers still allocates one byte for it.
int32_t InitialBufferSize(int type, int32_t declared) {
  switch (type) {
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
      return 4;
    case 6:
      return 8;
    case 7:
      return declared;
    case 0:
    case 1:
      return 10;
    default:
      return 0;
  }
}

// Bisection over names sorted ignoring case; the first of several equal
// names wins. -1 when absent.
int32_t SearchName(const char* const* names, int32_t count, const char* name) {
  int32_t lo = 0, hi = count - 1;
  while (lo <= hi) {
    // Written as lo + (hi - lo) / 2 so that the sum of two large indexes cannot overflow.
    int32_t mid = lo + (hi - lo) / 2;
    int c = strcasecmp(names[mid], name);
    if (c == 0) {
      while (mid > 0 && strcasecmp(names[mid - 1], name) == 0) --mid;
      return mid;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// std::sort must order names with the same strcasecmp rule that SearchName bisects by, or a search
// can miss a name that is present.
bool LessIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) < 0; }

// The store's diagnostic output goes to standard output; -1 reports a failed
// stream.
int WriteStoreOutput(const char* text) {
  // A null text prints nothing. The return is 1 on success.
  std::cout << (text ? text : "");
  std::cout.flush();
  return std::cout.fail() ? -1 : 1;
}

}  // namespace

IsamTable::~IsamTable() { Close(); }

// The store's error is overwritten here as well, so static callers and scratch objects can still
// leave a code behind. For ISAM_CB_ERROR the lower layer's context, error and function are
// captured at the same moment.
void IsamTable::RecordError(int32_t error) {
  isamseterror(error);
  lastError = error;
  if (error == ISAM_CB_ERROR) {
    cbContext = cbgetcontext();
    cbError = cbgeterror();
    cbFunction = cbgetfunction();
  }
}

void IsamTable::RecordStoreError() { RecordError(isamerror()); }

void IsamTable::ClearErrors() { cbContext = cbError = cbFunction = lastError = 0; }

// The scratch object exists only to run RecordStoreError, and its lastError dies with it. The code
// survives in the store's global error, which is where PrepareOpen reads it back.
int32_t IsamTable::InitStore(int32_t buffers, int32_t block_size) {
  if (isaminit(buffers, block_size) != 1) {
    IsamTable scratch;
    scratch.RecordStoreError();
    return -1;
  }
  // From here on, store diagnostics are sent to standard output through WriteStoreOutput.
  cbsetoutput(WriteStoreOutput);
  return 1;
}

int32_t IsamTable::PrepareOpen() {
  ClearErrors();
  // A zero buffer size means the store has never been set up in this process, so the first open
  // sets it up with 16 buffers of 512 bytes.
  if (cbbufsize() == 0 && InitStore(16, 512) != 1) {
    lastError = isamerror();
    return -1;
  }
  cbbufgrowth(kPoolGrowth);
  // Close frees everything even when it fails. A failed Close therefore leaves the object empty,
  // with Close's error recorded.
  if (Close() != 1) return -1;
  ClearErrors();
  return 1;
}

int32_t IsamTable::Create(const char* name, const char* const* field_specs, int32_t block_size) {
  if (PrepareOpen() != 1) return -1;
  openMode = 0;
  // This check comes after PrepareOpen, so a null name or spec list still closes any table this
  // object had open.
  if (name == nullptr || field_specs == nullptr) {
    RecordError(ISAM_NULL_ARGUMENT);
    return -1;
  }
  database = isamcreate(name, block_size, field_specs);
  if (database == nullptr) {
    RecordStoreError();
    return -1;
  }
  return SetUpBuffers();
}

int32_t IsamTable::Open(const char* name, int32_t mode) {
  if (PrepareOpen() != 1) return -1;
  openMode = mode;
  // Only the kShared bit is passed on as the sharing argument, and the kReadOnly bit becomes a
  // bool.
  database = isamopen(name, mode & kShared, (mode & kReadOnly) != 0);
  if (database == nullptr) {
    RecordStoreError();
    return -1;
  }
  return SetUpBuffers();
}

int32_t IsamTable::SetUpBuffers() {
  // A zero error means the code is already recorded, by LoadIndexNames or SelectIndex. The code is
  // saved around isamclose and FreeAll and then put back, so the cause of the failure is what the
  // caller sees.
  auto fail = [this](int32_t error) {
    if (error != 0) RecordError(error);
    int32_t keep = lastError;
    isamclose(database);
    FreeAll();
    lastError = keep;
    isamseterror(keep);
    return -1;
  };
  fieldCount = isamfieldcount(database);
  databaseFileName = isamdbname(database);
  fieldSpecs = isamfieldnames(database);
  if (fieldCount < 0) return fail(isamerror());
  // Each array has one extra slot beyond fieldCount, and fieldBuffers ends with a null pointer set
  // below.
  fieldBuffers = static_cast<char**>(calloc(fieldCount + 1, sizeof(char*)));
  bufferSizes = static_cast<int32_t*>(calloc(fieldCount + 1, sizeof(int32_t)));
  fieldTypes = static_cast<unsigned char*>(calloc(fieldCount + 1, 1));
  // This runs before the allocation check; fail then frees whichever of the three arrays calloc
  // did return.
  if (LoadIndexNames() != 1) return fail(0);
  if (!fieldBuffers || !bufferSizes || !fieldTypes) return fail(ISAM_OUT_OF_MEMORY);
  for (int32_t i = 0; i < fieldCount; ++i) {
    fieldTypes[i] = static_cast<unsigned char>(isamfieldtype(database, i));
    // Only type 7 asks the store for a declared length. For example, a type 7 field of declared
    // length 4 gets 4 bytes, and a type 0 field gets 10.
    int32_t size = InitialBufferSize(fieldTypes[i], fieldTypes[i] == 7 ? isamfieldlen(database, i) : 0);
    // A zero-size buffer still gets one byte so that every pointer is real.
    fieldBuffers[i] = static_cast<char*>(calloc(std::max(size, 1), 1));
    if (fieldBuffers[i] == nullptr) return fail(ISAM_OUT_OF_MEMORY);
    bufferSizes[i] = size;
  }
  fieldBuffers[fieldCount] = nullptr;
  const char* first = indexCount > 0 ? sortedIndexNames[0] : nullptr;
  // The default index is the first sorted name, except that "Physical Index" is passed over when
  // another index exists. Sorted as {"Physical Index", "Zeta"}, "Zeta" is chosen; with "Physical
  // Index" alone, it is used.
  if (indexCount >= 2 && strcasecmp(first, "Physical Index") == 0) first = sortedIndexNames[1];
  if (first == nullptr) return fail(ISAM_UNKNOWN_INDEX);
  if (SelectIndex(first) != 1) return fail(0);
  return 1;
}

// Only the pointer array is copied and sorted; the name strings stay where isamindexnames left
// them. FreeAll frees this array but not the strings.
int32_t IsamTable::LoadIndexNames() {
  free(sortedIndexNames);
  sortedIndexNames = nullptr;
  indexCount = 0;
  const char* const* names = isamindexnames(database);
  if (names == nullptr) {
    RecordStoreError();
    return -1;
  }
  int32_t n = 0;
  while (names[n] != nullptr) ++n;
  // With n + 1 zeroed slots the sorted copy stays null-terminated like the store's list.
  sortedIndexNames = static_cast<const char**>(calloc(n + 1, sizeof(char*)));
  if (sortedIndexNames == nullptr) {
    RecordError(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  std::copy(names, names + n, sortedIndexNames);
  std::sort(sortedIndexNames, sortedIndexNames + n, LessIgnoringCase);
  indexCount = n;
  // The selected index keeps its handle; its position may have moved.
  if (index != nullptr) indexNumber = -1;
  return 1;
}

// Looks up the name ignoring case, fetches the index handle and builds keyValues with one pointer
// per key part, each aimed at that key field's buffer. The new values replace the old selection
// only at the end, so any failure leaves the previous index and keyValues in place.
int32_t IsamTable::SelectIndex(const char* name) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  int32_t hit = name ? SearchName(sortedIndexNames, indexCount, name) : -1;
  if (hit < 0) {
    RecordError(ISAM_UNKNOWN_INDEX);
    return -1;
  }
  // Asking again for the index that is already selected keeps its handle and keyValues untouched.
  // After LoadIndexNames, indexNumber is -1, so this shortcut cannot fire.
  if (index != nullptr && indexNumber == hit) return 1;
  IsamIndex* handle = isamindex(database, sortedIndexNames[hit]);
  if (handle == nullptr) {
    RecordStoreError();
    return -1;
  }
  int32_t n = isamkeycount(database, handle);
  if (n < 0) {
    RecordStoreError();
    return -1;
  }
  const void** values = static_cast<const void**>(calloc(n + 1, sizeof(void*)));
  if (values == nullptr) {
    RecordError(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  for (int32_t k = 0; k < n; ++k) {
    int32_t field = isamkeyfield(database, handle, k);
    // A key field outside the field range would point past fieldBuffers, so it is refused before
    // it is used.
    if (field < 0 || field >= fieldCount) {
      free(values);
      RecordStoreError();
      return -1;
    }
    values[k] = fieldBuffers[field];
  }
  free(keyValues);
  keyValues = values;
  index = handle;
  indexNumber = hit;
  keyPartCount = n;
  return 1;
}

int32_t IsamTable::AddIndex(const char* spec, const char* const* key_fields) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (isamaddindex(database, spec, key_fields) != 1) {
    RecordStoreError();
    return -1;
  }
  // Adding an index can shift every sorted position, so the names are reloaded before the new
  // index is selected by its spec.
  if (LoadIndexNames() != 1) return -1;
  return SelectIndex(spec);
}

int32_t IsamTable::IndexCount() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  return indexCount;
}

// i counts in the sorted order. The buffer must hold the name and its terminator; "INDX_Path,U"
// has 11 characters and so needs 12 bytes.
int32_t IsamTable::IndexName(int32_t i, char* buffer, int32_t length) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (i < 0 || i >= indexCount) {
    RecordError(ISAM_INDEX_NUMBER);
    return -1;
  }
  size_t need = strlen(sortedIndexNames[i]) + 1;
  if (buffer == nullptr || length < 0 || static_cast<size_t>(length) < need) {
    RecordError(ISAM_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(buffer, sortedIndexNames[i], need);
  return 1;
}

// Built lazily on the first FieldNumber. It copies every spec into one block and cuts each copy at
// its last comma, so "Count,L" is looked up as "Count" and "Flags,B:4" as "Flags". It then sorts
// pointers to the copies.
int32_t IsamTable::BuildNameLookup() {
  size_t total = 0;
  for (int32_t i = 0; i < fieldCount; ++i) total += strlen(fieldSpecs[i]) + 1;
  // The extra byte keeps the request above zero when the table has no fields.
  nameBlock = static_cast<char*>(malloc(total + 1));
  sortedNames = static_cast<char**>(calloc(fieldCount + 1, sizeof(char*)));
  sortedToField = static_cast<int32_t*>(calloc(fieldCount + 1, sizeof(int32_t)));
  if (!nameBlock || !sortedNames || !sortedToField) {
    free(nameBlock);
    free(sortedNames);
    free(sortedToField);
    nameBlock = nullptr;
    sortedNames = nullptr;
    sortedToField = nullptr;
    RecordError(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  char* p = nameBlock;
  std::vector<char*> copies(fieldCount);
  for (int32_t i = 0; i < fieldCount; ++i) {
    size_t len = strlen(fieldSpecs[i]);
    memcpy(p, fieldSpecs[i], len + 1);
    if (char* comma = strrchr(p, ',')) *comma = '\0';
    copies[i] = p;
    sortedNames[i] = p;
    p += len + 1;
  }
  std::sort(sortedNames, sortedNames + fieldCount, LessIgnoringCase);
  for (int32_t s = 0; s < fieldCount; ++s) {
    for (int32_t i = 0; i < fieldCount; ++i) {
      // Matching is by pointer and not by text, so each sorted slot maps back to exactly one field
      // even when two names are equal ignoring case.
      if (copies[i] == sortedNames[s]) sortedToField[s] = i;
    }
  }
  return 1;
}

int32_t IsamTable::FieldNumber(const char* name) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (nameBlock == nullptr && BuildNameLookup() != 1) return -1;
  int32_t hit = name ? SearchName(sortedNames, fieldCount, name) : -1;
  if (hit < 0) {
    RecordError(ISAM_UNKNOWN_FIELD);
    return -1;
  }
  return sortedToField[hit];
}

// Returns the live buffer, which stays valid only until SetFieldText or Read grows it, or until
// the table closes.
char* IsamTable::FieldText(int32_t field) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return nullptr;
  }
  if (field < 0 || field >= fieldCount) {
    RecordError(ISAM_FIELD_NUMBER);
    return nullptr;
  }
  return fieldBuffers[field];
}

int32_t IsamTable::SetFieldText(int32_t field, const char* text) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (field < 0 || field >= fieldCount) {
    RecordError(ISAM_FIELD_NUMBER);
    return -1;
  }
  int type = fieldTypes[field];
  // Only type codes 0, 1 and 7 take text.
  if (type != 0 && type != 1 && type != 7) {
    RecordError(ISAM_TYPE_MISMATCH);
    return -1;
  }
  if (text == nullptr) {
    RecordError(ISAM_NULL_ARGUMENT);
    return -1;
  }
  // A type 7 field copies exactly its declared length, so text must hold at least that many bytes.
  // Other text fields copy strlen + 1, including the terminator.
  int32_t length = type == 7 ? isamfieldlen(database, field) : static_cast<int32_t>(strlen(text) + 1);
  // A buffer only grows, and only to the exact length needed. A 10-byte buffer that is given a
  // 112-character path becomes 113 bytes, and it keeps that size for shorter text later.
  if (bufferSizes[field] < length) {
    char* old = fieldBuffers[field];
    char* grown = static_cast<char*>(realloc(old, length));
    if (grown == nullptr) {
      RecordError(ISAM_OUT_OF_MEMORY);
      return -1;
    }
    fieldBuffers[field] = grown;
    // realloc may move the buffer, and any key value still pointing at the old address is
    // redirected so that Find reads the new one.
    for (int32_t k = 0; k < keyPartCount; ++k) {
      if (keyValues[k] == old) keyValues[k] = grown;
    }
    bufferSizes[field] = length;
  }
  memcpy(fieldBuffers[field], text, length);
  return 1;
}

// Returns 1 when no lock is held. On an unlock failure, heldLock stays set and the caller's
// operation is not attempted.
int32_t IsamTable::ReleaseHeldLock() {
  if (database != nullptr && heldLock != 0) {
    if (isamunlockrec(database, heldLock) == -1) {
      RecordStoreError();
      return -1;
    }
    heldLock = 0;
  }
  return 1;
}

int32_t IsamTable::First() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  // Only -1 is recorded as an error. Other codes from the store pass through unchanged, and
  // lastError is left as it was.
  int32_t rc = isamfirst(database, index);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Next() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  int32_t rc = isamnext(database, index);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Find() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  // The search key is whatever the key fields' buffers hold right now, through keyValues.
  int32_t rc = isamfind(database, index, keyValues);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Read(int32_t lock) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  // Only the first locking Read takes a lock; while heldLock is set, later Reads use the lock
  // already held. A -4 from the store is returned without recording an error.
  if (lock == 1 && heldLock == 0) {
    int32_t handle = 0;
    int32_t rc = isamlockrec(database, index, &handle);
    if (rc == -4) return -4;
    if (rc == -1) {
      RecordStoreError();
      return -1;
    }
    heldLock = handle;
  }
  // The store may move a text buffer while growing it: key values that
  // pointed at the old buffer must follow, or the next Find would read
  // freed memory.
  char* before[8];
  // Up to 8 field pointers are saved on the stack, and more than that on the heap.
  char** saved = fieldCount <= 8 ? before : static_cast<char**>(malloc(fieldCount * sizeof(char*)));
  if (saved != nullptr) std::copy(fieldBuffers, fieldBuffers + fieldCount, saved);
  int32_t rc = isamreadrec(database, index, reinterpret_cast<void**>(fieldBuffers), bufferSizes);
  if (saved != nullptr) {
    for (int32_t i = 0; i < fieldCount; ++i) {
      if (saved[i] == fieldBuffers[i]) continue;
      for (int32_t k = 0; k < keyPartCount; ++k) {
        if (keyValues[k] == saved[i]) keyValues[k] = fieldBuffers[i];
      }
    }
    if (saved != before) free(saved);
  }
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Add() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  // Writes the current buffers as a new record, after any held lock has been released.
  int32_t rc = isamaddrec(database, index, reinterpret_cast<const void* const*>(fieldBuffers));
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Update() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  // The held lock is released only after the change succeeds. If the change fails, the record
  // stays locked.
  int32_t rc = isammodrec(database, index, reinterpret_cast<const void* const*>(fieldBuffers));
  if (rc == -1) {
    RecordStoreError();
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  return rc;
}

int32_t IsamTable::Delete() {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (isamdelrec(database, index) == -1) {
    RecordStoreError();
    return -1;
  }
  // The record is gone; its lock would otherwise keep the freed slot's
  // prefix locked against every other process until this table closes.
  if (heldLock != 0) {
    // The store's error is saved around the unlock and the unlock's result is ignored, so the
    // unlock cannot change what a successful delete reports.
    int32_t keep = isamerror();
    isamunlockrec(database, heldLock);
    isamseterror(keep);
    heldLock = 0;
  }
  return 1;
}

int32_t IsamTable::LockRecord(int32_t* lock_handle) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  if (ReleaseHeldLock() != 1) return -1;
  // The handle is the caller's to release through UnlockRecord; it is separate from heldLock,
  // which is released first.
  int32_t rc = isamlockrec(database, index, lock_handle);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::UnlockRecord(int32_t lock_handle) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  int32_t rc = isamunlockrec(database, lock_handle);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Lock(int32_t type) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  int32_t rc = isamlock(database, type);
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Unlock(int32_t type) {
  if (database == nullptr) {
    RecordError(ISAM_BAD_DATABASE);
    return -1;
  }
  int32_t rc = isamunlock(database, type);
  if (rc == -1) RecordStoreError();
  return rc;
}

const char* IsamTable::LastErrorText() const { return isamerrmsg(lastError); }

// Frees the buffers and arrays and resets every member, but does not close the store's database,
// so callers run isamclose first. Field specs and index name strings are not freed.
void IsamTable::FreeAll() {
  if (fieldBuffers != nullptr) {
    for (int32_t i = 0; i < fieldCount; ++i) free(fieldBuffers[i]);
  }
  free(fieldBuffers);
  free(bufferSizes);
  free(nameBlock);
  free(sortedNames);
  free(sortedToField);
  free(fieldTypes);
  free(sortedIndexNames);
  free(keyValues);
  database = nullptr;
  fieldBuffers = nullptr;
  fieldCount = 0;
  fieldSpecs = nullptr;
  bufferSizes = nullptr;
  nameBlock = nullptr;
  sortedNames = nullptr;
  sortedToField = nullptr;
  fieldTypes = nullptr;
  databaseFileName = nullptr;
  index = nullptr;
  indexCount = 0;
  sortedIndexNames = nullptr;
  indexNumber = 0;
  keyValues = nullptr;
  keyPartCount = 0;
  heldLock = 0;
}

int32_t IsamTable::Close() {
  // With no table open this returns 1 and leaves the recorded error untouched.
  if (database == nullptr) return 1;
  int32_t rc = isamclose(database);
  FreeAll();
  if (rc == -1) RecordStoreError();
  return rc;
}

int32_t IsamTable::Copy(const char* source, const char* target, const char* index_name,
                        int32_t shared, int32_t block_size) {
  // shared set to 1 selects the store's shared copy. Either way, a failure's code is left in the
  // store's global error through a scratch object.
  int32_t rc = shared == 1 ? isamcopyshared(source, target, index_name, block_size)
                           : isamcopy(source, target, index_name, block_size);
  if (rc != 1) {
    IsamTable scratch;
    scratch.RecordStoreError();
  }
  return rc;
}

int32_t IsamTable::Remove(const char* name) {
  // Like Copy, this needs no open table; a failure leaves its code only in the store's global
  // error.
  int32_t rc = isamremove(name);
  if (rc != 1) {
    IsamTable scratch;
    scratch.RecordStoreError();
  }
  return rc;
}
