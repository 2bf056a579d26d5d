// Records: slots of the data file, the free-space map, and reading, adding,
// changing and deleting records.
//
// Free-space map (in the index file, two entries per free slot):
//
//   key                                        item            duplicates
//   0xFF, size as 2 bytes (most significant 1st)  slot position   allowed
//   0xFE, position as 4 bytes (msb first)         slot size       unique
//
// Size entries sort last in the tree, so the tree's last entry is the
// largest free slot; position entries give each free slot's neighbours.
// Only the largest free slot is ever examined when a slot is taken: taken
// whole when less than m bytes (the smallest useful remainder) would remain,
// else split, the record taking the front. A freed slot merges with a free
// neighbour that touches it, as long as the merged slot stays within 32767
// bytes. Before the map's word is trusted, the data file is checked to hold
// that free slot: a damaged index file must not make the store overwrite a
// live record.
//
// Records are written through a 512-byte staging buffer (length prefix and
// values appended; the buffer goes out when the next value does not fit;
// values of 512 bytes or more are written directly).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "isam_internal.h"
#include "recordstore/journal.h"

namespace nvstore::isam {
namespace {

constexpr int kStaging = 512;

std::vector<uint8_t> SizeKey(int32_t size) {
  std::vector<uint8_t> k(3);
  k[0] = kFamilySize;
  PutBe(k.data() + 1, static_cast<uint32_t>(size), 2);
  return k;
}

std::vector<uint8_t> PositionKey(int32_t pos) {
  std::vector<uint8_t> k(5);
  k[0] = kFamilyPosition;
  PutBe(k.data() + 1, static_cast<uint32_t>(pos), 4);
  return k;
}

int CbFail() {
  isamseterror(ISAM_CB_ERROR);
  return -1;
}

int IoFail() {
  isamseterror(ISAM_FILE_IO);
  return -1;
}

int CorruptFail() {
  isamseterror(ISAM_INDEX_CORRUPT);
  return -1;
}

int WriteLength(IsamDb* db, int32_t pos, int32_t value) {
  int16_t v = static_cast<int16_t>(value);
  return jnl::WriteAt(db->file, pos, 2, &v) == 1 ? 1 : IoFail();
}

// True when the data file holds a free slot of `size` bytes at `pos`.
bool HoldsFreeSlot(IsamDb* db, int32_t pos, int32_t size) {
  int16_t l;
  if (pos < db->first_slot || jnl::ReadAt(db->file, pos, 2, &l) != 1) return false;
  return -static_cast<int32_t>(l) == size;
}

// Reads the position entry at the cursor of the free-space handle.
bool PositionEntryAtCursor(IsamDb* db, int32_t* pos, int32_t* size) {
  int32_t item;
  if (cbcurr(db->space, &item) != 1) return false;
  int len = 0;
  if (cbkeylen(db->space, &len) != 1 || len != 5) return false;
  uint8_t k[5];
  if (cbkey(db->space, k, 5) != 1 || k[0] != kFamilyPosition) return false;
  *pos = static_cast<int32_t>(GetBe(k + 1, 4));
  *size = item;
  return true;
}

int ChangeEntries(IsamDb* db, int32_t old_pos, int32_t old_size, int32_t new_pos,
                  int32_t new_size) {
  std::vector<uint8_t> os = SizeKey(old_size), ns = SizeKey(new_size);
  std::vector<uint8_t> op = PositionKey(old_pos), np = PositionKey(new_pos);
  if (cbmodify(db->space, os.data(), 3, old_pos, ns.data(), 3, new_pos, 1) != 1) return CbFail();
  if (cbmodify(db->space, op.data(), 5, old_size, np.data(), 5, new_size, 0) != 1) {
    return CbFail();
  }
  return 1;
}

int DeleteEntries(IsamDb* db, int32_t pos, int32_t size) {
  std::vector<uint8_t> s = SizeKey(size), p = PositionKey(pos);
  if (cbdelete(db->space, s.data(), 3, pos) != 1) return CbFail();
  if (cbdelete(db->space, p.data(), 5, size) != 1) return CbFail();
  return 1;
}

// Takes the internal write lock unless the caller holds the write lock, and
// starts the change's transaction. A data file that lost bytes since the
// last commit (cut short outside the store) is refused with
// ISAM_INDEX_CORRUPT: a new record would be appended inside the record that
// was cut.
int BeginChange(IsamDb* db, bool* took) {
  *took = false;
  if (db->shared && !(db->lock_bits & kCallerWrite)) {
    if (TakeDbLock(db, kInternalWrite) != 1) return -1;
    *took = true;
  }
  if (db->dir != nullptr && nvstore::CbDataCutShort(db->dir)) {
    if (*took) ReleaseDbLock(db, kInternalWrite);
    *took = false;
    return CorruptFail();
  }
  TxnBegin(db);
  return 1;
}

// Commits the change (with a journal), else flushes the data file, and
// releases the internal write lock; keeps the first failure's error number.
int EndChange(IsamDb* db, bool took, int result) {
  int committed = TxnEnd(db, 1);
  if (committed != 1) {
    // Nothing of the change reached the files.
    if (result == 1) isamseterror(ISAM_CB_ERROR);
    result = -1;
  }
  if (!took) return result;
  int saved = isamerror();
  bool flushed = Journaled(db) || sysio.sysflush(db->file) == 1;
  int released = ReleaseDbLock(db, kInternalWrite);
  if (result != 1) {
    isamseterror(saved);
    return result;
  }
  if (!flushed) return IoFail();
  return released;
}

// Takes the internal read lock around a cursor lookup when the database
// holds no lock at all.
int BeginRead(IsamDb* db, bool* took) {
  *took = false;
  if (!db->shared || (db->lock_bits & (kInternalRead | kInternalWrite | kCallerRead |
                                       kCallerWrite))) {
    return 1;
  }
  if (TakeDbLock(db, kInternalRead) != 1) return -1;
  *took = true;
  return 1;
}

void EndRead(IsamDb* db, bool took) {
  if (took) {
    int saved = isamerror();
    ReleaseDbLock(db, kInternalRead);
    isamseterror(saved);
  }
}

// Reads the current record of an index: position, temporary lock, bytes.
// 1, -2 / -3 (cursor state), or -1.
int ReadCurrent(IsamDb* db, IsamIndex* index, int32_t* pos, std::vector<uint8_t>* bytes) {
  if (index->state != CB_ON_ENTRY) return index->state;
  int r = CurrentPosition(db, index, pos);
  if (r != 1) return r;
  bool taken;
  if (TakeTempLock(db, *pos, &taken) != 1) return -1;
  r = ReadRecordBytes(db, *pos, bytes);
  int u = ReleaseTempLock(db, taken);
  if (r != 1) return -1;
  return u;
}

// Byte offsets of each field inside stored bytes (bounded); -1 when the
// field starts beyond them.
std::vector<int> FieldOffsets(IsamDb* db, const uint8_t* bytes, int n) {
  std::vector<int> off(db->nfields, -1);
  int at = 0;
  for (int f = 0; f < db->nfields && at < n; ++f) {
    off[f] = at;
    uint8_t t = db->types[f];
    if (t == kIsamString || t == kIsamCString) {
      const void* z = memchr(bytes + at, 0, n - at);
      at = z ? static_cast<int>(static_cast<const uint8_t*>(z) - bytes) + 1 : n;
    } else {
      int size = t == kIsamBinary ? db->binlens[f]
                 : (t == kIsamInt16 || t == kIsamUInt16) ? 2
                 : (t == kIsamDouble) ? 8 : 4;
      at += size;
    }
  }
  return off;
}

// Replaces the entry (from, from_pos) by (to, to_pos). Keys that compare
// equal but differ in their bytes (a changed letter case) are deleted and
// inserted, so that the stored key always carries the record's own bytes.
int ReplaceKey(IsamDb* db, const std::vector<uint8_t>& from, int32_t from_pos,
               const std::vector<uint8_t>& to, int32_t to_pos, bool unique) {
  int nf = static_cast<int>(from.size()), nt = static_cast<int>(to.size());
  if (from_pos == to_pos && from != to && CompareKeys(from.data(), nf, to.data(), nt) == 0) {
    if (cbdelete(db->space, from.data(), nf, from_pos) != 1) return -1;
    if (cbinsert(db->space, to.data(), nt, to_pos, unique ? 0 : 1) != 1) {
      nvstore::CbNumbers saved = nvstore::SaveCbNumbers();
      cbinsert(db->space, from.data(), nf, from_pos, 1);
      nvstore::RestoreCbNumbers(saved);
      return -1;
    }
    return 1;
  }
  return cbmodify(db->space, from.data(), nf, from_pos, to.data(), nt, to_pos, unique ? 0 : 1);
}

// A record read through an index must be the one the index names: its
// fields all inside its slot and, for a tree index, its own key equal to the
// entry's key (the cursor's copy, which is always the entry's own bytes).
// Damage to either file then gives ISAM_INDEX_CORRUPT instead of another
// record's data or a field cut short read as something else. No I/O, no
// allocation.
int CheckReadRecord(IsamIndex* index, const ParsedRecord& rec, int used) {
  if (used < 0) return CorruptFail();
  if (index->tree != nullptr) {
    const nvstore::CbCursor& c = nvstore::CbCursorOf(index->tree);
    if (c.state != CB_ON_ENTRY || !RecordHasKey(index, rec, c.key, c.key_length)) {
      return CorruptFail();
    }
  }
  return 1;
}

// Whether the index file names a slot at `at`: a free slot listed in the
// map with its size, or a record that an index names at that position
// (`unindexed` answers for a record when the table has no tree index).
bool SlotNamedAt(IsamDb* db, int32_t at, bool unindexed) {
  // A probe: whatever it meets is an answer, not a failure of the change.
  int error = isamerror();
  nvstore::CbNumbers cb = nvstore::SaveCbNumbers();
  bool named = false;
  int16_t l;
  int32_t item = 0;
  IsamIndex* ix = db->indexes;
  while (ix != nullptr && ix->tree == nullptr) ix = ix->next;
  if (jnl::ReadAt(db->file, at, 2, &l) != 1 || l == INT16_MIN) {
    named = false;
  } else if (l < 0) {
    std::vector<uint8_t> key = PositionKey(at);
    named = cbfinditem(db->space, key.data(), 5, &item) == CB_EXACT && item == -l;
  } else if (ix == nullptr) {
    named = unindexed;
  } else {
    std::vector<uint8_t> bytes, key;
    ParsedRecord rec;
    item = at;
    named = ReadRecordBytes(db, at, &bytes) == 1 &&
            ParseRecord(db, bytes.data(), static_cast<int>(bytes.size()), &rec) >= 0 &&
            BuildRecordKey(ix, rec, &key) &&
            cbfinditem(db->space, key.data(), static_cast<int>(key.size()), &item) == CB_EXACT;
  }
  nvstore::RestoreCbNumbers(cb);
  isamseterror(error);
  return named;
}

// Before a change rewrites or frees the slot at `pos` (length prefix l)
// holding `rec`: the record holds all its fields, every tree index names it
// under its own key, and a slot longer than its record by more than the
// store ever leaves (a damaged length prefix may cover the records after
// it) contains no listed free slot, begins no named slot just after its
// fields (where the next slot began before the damage), and ends where
// another slot begins. Otherwise the change would overwrite or free other
// records: 12, before anything is written.
int CheckChangedRecord(IsamDb* db, int32_t pos, int32_t l, const ParsedRecord& rec, int used) {
  if (used < 0) return CorruptFail();
  if (db->space == nullptr) return 1;
  std::vector<uint8_t> key;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree == nullptr) continue;
    if (!BuildRecordKey(ix, rec, &key)) return -1;
    int32_t item = pos;
    int r = cbfinditem(db->space, key.data(), static_cast<int>(key.size()), &item);
    if (r == -1) return CbFail();
    if (r != CB_EXACT) return CorruptFail();
  }
  const int32_t slack = std::max(db->min_remainder, 3);
  if (l - used < slack) return 1;
  int32_t size = 0;
  if (jnl::FileSize(db->file, &size) != 1) return IoFail();
  int64_t end = static_cast<int64_t>(pos) + 2 + l;
  if (end > size) return CorruptFail();
  std::vector<uint8_t> first = PositionKey(pos + 1);
  int32_t item = 0, q = 0, zq = 0;
  int r = cbfind(db->space, first.data(), 5, &item);
  if (r == -1) return CbFail();
  if (r != CB_EOF && PositionEntryAtCursor(db, &q, &zq) && q < end) return CorruptFail();
  // A sound slot is longer than its fields by less than `slack`, so the
  // slot after it began within that many bytes of the fields' end.
  int32_t fields_end = pos + 2 + used;
  for (int32_t at = fields_end; at < fields_end + slack && at < end; ++at) {
    if (SlotNamedAt(db, at, false)) return CorruptFail();
  }
  if (end < size && !SlotNamedAt(db, static_cast<int32_t>(end), true)) return CorruptFail();
  return 1;
}

}  // namespace

void PutBe(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint32_t GetBe(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

int ValueSize(IsamDb* db, int field) {
  switch (db->types[field]) {
    case kIsamInt16:
    case kIsamUInt16: return 2;
    case kIsamInt32:
    case kIsamFloat: return 4;
    case kIsamDouble: return 8;
    case kIsamBinary: return db->binlens[field];
    default: return -1;  // strings
  }
}

int ParseRecord(IsamDb* db, const uint8_t* bytes, int n, ParsedRecord* out) {
  out->value.assign(db->nfields, nullptr);
  out->length.assign(db->nfields, 0);
  out->storage.clear();
  static std::vector<int> start;  // reused between calls, like the caller's buffers
  start.assign(static_cast<size_t>(db->nfields), 0);
  int at = 0;
  bool whole = true;
  for (int f = 0; f < db->nfields; ++f) {
    start[f] = static_cast<int>(out->storage.size());
    int size = ValueSize(db, f);
    if (size < 0) {
      // A string ends at its zero byte; a string cut off by the end of the
      // stored bytes ends there, and a missing one is empty.
      int len = 0;
      while (at + len < n && bytes[at + len] != 0) ++len;
      out->storage.insert(out->storage.end(), bytes + at, bytes + at + len);
      out->storage.push_back(0);
      out->length[f] = len + 1;
      whole = whole && at + len < n;
      at = std::min(n, at + len + 1);
    } else {
      int have = std::max(0, std::min(size, n - at));
      out->storage.insert(out->storage.end(), bytes + at, bytes + at + have);
      out->storage.insert(out->storage.end(), static_cast<size_t>(size - have), 0);
      out->length[f] = size;
      whole = whole && have == size;
      at += have;
    }
  }
  for (int f = 0; f < db->nfields; ++f) out->value[f] = out->storage.data() + start[f];
  return whole ? at : -1;
}

bool RecordFromValues(IsamDb* db, const void* const* values, ParsedRecord* out) {
  out->value.assign(db->nfields, nullptr);
  out->length.assign(db->nfields, 0);
  out->storage.clear();
  for (int f = 0; f < db->nfields; ++f) {
    if (values[f] == nullptr) {
      isamseterror(ISAM_NULL_ARGUMENT);
      return false;
    }
    int size = ValueSize(db, f);
    out->value[f] = static_cast<const uint8_t*>(values[f]);
    out->length[f] = size < 0 ? static_cast<int>(std::min<size_t>(
                                    strlen(static_cast<const char*>(values[f])) + 1, 1u << 30))
                              : size;
  }
  return true;
}

int64_t RecordDataLength(const ParsedRecord& rec) {
  int64_t d = 0;
  for (int len : rec.length) d += len;
  return d;
}

int64_t ValuesLength(IsamDb* db, const void* const* values) {
  ParsedRecord rec;
  if (!RecordFromValues(db, values, &rec)) return -1;
  return RecordDataLength(rec);
}

int ReadLength(IsamDb* db, int32_t pos, int16_t* length) {
  if (pos < db->first_slot || jnl::ReadAt(db->file, pos, 2, length) != 1) return IoFail();
  return 1;
}

// Most records are short: one read of the length prefix and what follows
// usually brings the whole record. A slot that ends within that many bytes
// of the end of the file makes the read come up short; it is read in two.
constexpr int32_t kReadAhead = 512;

int ReadRecordBytes(IsamDb* db, int32_t pos, std::vector<uint8_t>* bytes) {
  if (pos < db->first_slot) return CorruptFail();
  uint8_t ahead[kReadAhead];
  int16_t l;
  bool have_ahead = jnl::ReadAt(db->file, pos, kReadAhead, ahead) == 1;
  if (have_ahead) {
    memcpy(&l, ahead, 2);
  } else if (ReadLength(db, pos, &l) != 1) {
    return -1;
  }
  if (l < 0) return CorruptFail();  // an index names a free slot
  try {
    bytes->resize(static_cast<size_t>(l));
  } catch (const std::bad_alloc&) {
    isamseterror(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  int32_t from = 0;
  if (have_ahead) {
    from = std::min<int32_t>(l, kReadAhead - 2);
    if (from > 0) memcpy(bytes->data(), ahead + 2, static_cast<size_t>(from));
  }
  if (l > from && jnl::ReadAt(db->file, pos + 2 + from, l - from, bytes->data() + from) != 1) {
    return IoFail();
  }
  return 1;
}

int TakeSlot(IsamDb* db, int32_t d, int32_t* pos, int16_t* prefix) {
  if (db->space != nullptr) {
    int32_t item = 0;
    int r = cbtail(db->space, &item);
    if (r == -1) return CbFail();
    int len = 0;
    uint8_t k[3];
    if (r == 1 && cbkeylen(db->space, &len) == 1 && len == 3 && cbkey(db->space, k, 3) == 1 &&
        k[0] == kFamilySize) {
      int32_t f = static_cast<int32_t>(GetBe(k + 1, 2));
      int32_t p = item;
      if (f >= d) {
        if (!HoldsFreeSlot(db, p, f)) return CorruptFail();
        // A remainder must hold at least one byte: a zero-length free slot
        // would read back as an empty record.
        int32_t whole_below = std::max(db->min_remainder, 3);
        if (f - d < whole_below) {
          if (DeleteEntries(db, p, f) != 1) return -1;
          *prefix = static_cast<int16_t>(f);
        } else {
          int32_t rest = f - d - 2;
          int32_t rest_pos = p + d + 2;
          if (WriteLength(db, rest_pos, -rest) != 1) return -1;
          if (ChangeEntries(db, p, f, rest_pos, rest) != 1) return -1;
          *prefix = static_cast<int16_t>(d);
        }
        *pos = p;
        return 1;
      }
    }
  }
  int32_t size = 0;
  if (jnl::FileSize(db->file, &size) != 1 || size < db->first_slot) return IoFail();
  if (static_cast<int64_t>(size) + 2 + d > INT32_MAX) return IoFail();
  if (WriteLength(db, size, d) != 1) return -1;
  *pos = size;
  *prefix = static_cast<int16_t>(d);
  return 1;
}

int WriteRecord(IsamDb* db, int32_t pos, int16_t prefix, const ParsedRecord& rec) {
  bool taken;
  if (TakeTempLock(db, pos, &taken) != 1) return -1;
  uint8_t staging[kStaging];
  int used = 0;
  int32_t at = pos;  // file offset of staging[0]
  bool ok = true;
  auto flush = [&]() {
    if (used > 0 && ok) ok = jnl::WriteAt(db->file, at, used, staging) == 1;
    at += used;
    used = 0;
  };
  memcpy(staging, &prefix, 2);
  used = 2;
  for (size_t f = 0; f < rec.value.size() && ok; ++f) {
    int len = rec.length[f];
    if (len >= kStaging) {
      flush();
      if (ok) ok = jnl::WriteAt(db->file, at, len, rec.value[f]) == 1;
      at += len;
      continue;
    }
    if (used + len > kStaging) flush();
    memcpy(staging + used, rec.value[f], static_cast<size_t>(len));
    used += len;
  }
  flush();
  int u = ReleaseTempLock(db, taken);
  if (!ok) return IoFail();
  return u;
}

int FreeSlot(IsamDb* db, int32_t p, int32_t z) {
  if (db->space == nullptr) return CbFail();
  std::vector<uint8_t> key = PositionKey(p);
  int32_t item = 0;
  int r = cbfind(db->space, key.data(), 5, &item);
  if (r == CB_FAIL) return CbFail();
  if (r == CB_EXACT) return CorruptFail();  // already listed as free
  int32_t q = 0, zq = 0, o = 0, zo = 0;
  bool after = false, before = false;
  if (r == CB_GREATER) after = PositionEntryAtCursor(db, &q, &zq);
  int b = cbprev(db->space, &item);
  if (b == CB_FAIL) return CbFail();
  if (b == CB_OK) before = PositionEntryAtCursor(db, &o, &zo);
  bool adj_before = before && static_cast<int64_t>(o) + zo + 2 == p;
  bool adj_after = after && static_cast<int64_t>(p) + z + 2 == q;
  if (adj_before && !HoldsFreeSlot(db, o, zo)) return CorruptFail();
  if (adj_after && !HoldsFreeSlot(db, q, zq)) return CorruptFail();
  if (adj_before && adj_after && zo + z + zq <= 32763) {
    int32_t size = zo + z + zq + 4;
    if (ChangeEntries(db, o, zo, o, size) != 1 || DeleteEntries(db, q, zq) != 1) return -1;
    return WriteLength(db, o, -size);
  }
  if (adj_before && zo + z <= 32765) {
    int32_t size = zo + z + 2;
    if (ChangeEntries(db, o, zo, o, size) != 1) return -1;
    return WriteLength(db, o, -size);
  }
  if (adj_after && z + zq <= 32765) {
    int32_t size = z + zq + 2;
    if (ChangeEntries(db, q, zq, p, size) != 1) return -1;
    return WriteLength(db, p, -size);
  }
  if (WriteLength(db, p, -z) != 1) return -1;
  std::vector<uint8_t> sk = SizeKey(z);
  if (cbinsert(db->space, sk.data(), 3, p, 1) != 1) return CbFail();
  if (cbinsert(db->space, key.data(), 5, z, 0) != 1) {
    nvstore::CbNumbers saved = nvstore::SaveCbNumbers();
    cbdelete(db->space, sk.data(), 3, p);
    nvstore::RestoreCbNumbers(saved);
    return CbFail();
  }
  return 1;
}

int InsertKeys(IsamDb* db, const ParsedRecord& rec, int32_t pos) {
  std::vector<IsamIndex*> done;
  std::vector<std::vector<uint8_t>> keys;
  int result = 1;
  int error = ISAM_NO_ERROR;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree == nullptr) continue;
    std::vector<uint8_t> key;
    if (!BuildRecordKey(ix, rec, &key)) {
      result = -1;
      error = ISAM_KEY_TOO_LONG;
      break;
    }
    if (cbinsert(db->space, key.data(), static_cast<int>(key.size()), pos, ix->unique ? 0 : 1) !=
        1) {
      result = -1;
      error = ISAM_CB_ERROR;
      break;
    }
    done.push_back(ix);
    keys.push_back(std::move(key));
  }
  if (result == 1) return 1;
  nvstore::CbNumbers saved = nvstore::SaveCbNumbers();
  for (size_t i = 0; i < done.size(); ++i) {
    cbdelete(db->space, keys[i].data(), static_cast<int>(keys[i].size()), pos);
  }
  nvstore::RestoreCbNumbers(saved);
  isamseterror(error);
  return -1;
}

int DeleteKeys(IsamDb* db, const ParsedRecord& rec, int32_t pos) {
  int result = 1;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree == nullptr) continue;
    std::vector<uint8_t> key;
    if (!BuildRecordKey(ix, rec, &key)) {
      if (result == 1) isamseterror(ISAM_KEY_TOO_LONG);
      result = -1;
      continue;
    }
    if (cbdelete(ix->tree, key.data(), static_cast<int>(key.size()), pos) != 1) {
      if (result == 1) isamseterror(ISAM_CB_ERROR);
      result = -1;
    }
  }
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree != nullptr && ix->state == CB_ON_ENTRY) {
      int32_t item;
      int saved = isamerror();
      if (CheckCursor(ix, &item) == -1) isamseterror(saved);
    }
  }
  return result;
}

int AddRecordData(IsamDb* db, const ParsedRecord& rec, int32_t* pos) {
  int64_t d = RecordDataLength(rec);
  if (d > kIsamMaxRecord) {
    isamseterror(ISAM_DATA_TOO_LARGE);
    return -1;
  }
  // Every key must fit before anything is written.
  std::vector<uint8_t> key;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->tree != nullptr && !BuildRecordKey(ix, rec, &key)) return -1;
  }
  int16_t prefix = 0;
  if (TakeSlot(db, static_cast<int32_t>(d), pos, &prefix) != 1) return -1;
  if (WriteRecord(db, *pos, prefix, rec) != 1) return -1;
  if (InsertKeys(db, rec, *pos) != 1) {
    int error = isamerror();
    nvstore::CbNumbers saved = nvstore::SaveCbNumbers();
    if (FreeSlot(db, *pos, prefix) == 1) {
      nvstore::CbNumbers now = nvstore::SaveCbNumbers();
      nvstore::RestoreCbNumbers({now.function, saved.context, saved.error});
    }
    isamseterror(error);
    return -1;
  }
  return 1;
}

}  // namespace nvstore::isam

using namespace nvstore::isam;

// Reading ----------------------------------------------------------------------

// Reads the index's current record and splits it into fields, in room kept
// between calls (the store runs on one thread at a time), so that a read
// reuses it instead of allocating it again: *rec stays valid until the next
// read. Results as ReadCurrent.
static int ReadCurrentParsed(IsamDb* db, IsamIndex* index, const ParsedRecord** rec) {
  static std::vector<uint8_t> bytes;
  static ParsedRecord parsed;
  SetCurrent(db);
  int32_t pos;
  int r = ReadCurrent(db, index, &pos, &bytes);
  if (r != 1) return r;
  *rec = &parsed;
  return CheckReadRecord(index, parsed,
                         ParseRecord(db, bytes.data(), static_cast<int>(bytes.size()), &parsed));
}

// The steps every record read starts with: no error yet, its buffer
// arguments present (`given`), the table and index valid, the current record
// read and parsed into *rec. 1, or what the read answers instead (-1 with the
// error set for bad arguments).
static int StartRecordRead(IsamDb* db, IsamIndex* index, bool given, const ParsedRecord** rec) {
  isamseterror(ISAM_NO_ERROR);
  if (!given) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  return ReadCurrentParsed(db, index, rec);
}

int isamreadrec(IsamDb* db, IsamIndex* index, void** buffers, int* sizes) {
  const ParsedRecord* rec = nullptr;
  int r = StartRecordRead(db, index, buffers != nullptr && sizes != nullptr, &rec);
  if (r != 1) return r;
  for (int f = 0; f < db->nfields; ++f) {
    int len = rec->length[f];
    bool text = db->types[f] == kIsamString || db->types[f] == kIsamCString;
    if (sizes[f] < len || buffers[f] == nullptr) {
      if (!text) {
        isamseterror(buffers[f] == nullptr ? ISAM_NULL_ARGUMENT : ISAM_FIELD_TOO_LONG);
        return -1;
      }
      void* grown = realloc(buffers[f], static_cast<size_t>(len));
      if (grown == nullptr) {
        isamseterror(ISAM_OUT_OF_MEMORY);
        return -1;
      }
      buffers[f] = grown;
      sizes[f] = len;
    }
    memcpy(buffers[f], rec->value[f], static_cast<size_t>(len));
  }
  return 1;
}

int isamreadfixed(IsamDb* db, IsamIndex* index, void* const* buffers, const int* sizes) {
  const ParsedRecord* rec = nullptr;
  int r = StartRecordRead(db, index, buffers != nullptr, &rec);
  if (r != 1) return r;
  for (int f = 0; f < db->nfields; ++f) {
    if (buffers[f] == nullptr) {
      isamseterror(ISAM_NULL_ARGUMENT);
      return -1;
    }
    if (sizes != nullptr && sizes[f] < rec->length[f]) {
      isamseterror(ISAM_FIELD_TOO_LONG);
      return -1;
    }
  }
  for (int f = 0; f < db->nfields; ++f) {
    memcpy(buffers[f], rec->value[f], static_cast<size_t>(rec->length[f]));
  }
  return 1;
}

int isamgetrec(IsamDb* db, IsamIndex* index, void* buffer, int size, void** fields) {
  isamseterror(ISAM_NO_ERROR);
  if (buffer == nullptr || fields == nullptr || size <= 0) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  int32_t pos;
  std::vector<uint8_t> bytes;
  int r = ReadCurrent(db, index, &pos, &bytes);
  if (r != 1) return r;
  int n = static_cast<int>(bytes.size());
  static ParsedRecord rec;  // kept between calls, like ReadCurrentParsed's
  if (CheckReadRecord(index, rec, ParseRecord(db, bytes.data(), n, &rec)) != 1) return -1;
  bool cut = n > size;
  if (cut) n = size - 1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (n > 0) memcpy(out, bytes.data(), static_cast<size_t>(n));
  if (n < size) out[n] = 0;  // a string cut off by damage still ends inside the buffer
  std::vector<int> off = FieldOffsets(db, out, n);
  for (int f = 0; f < db->nfields; ++f) fields[f] = off[f] < 0 ? nullptr : out + off[f];
  if (cut) {
    isamseterror(ISAM_BUFFER_TOO_SMALL);
    return -1;
  }
  return 1;
}

int isamreclen(IsamDb* db, IsamIndex* index, int* length) {
  isamseterror(ISAM_NO_ERROR);
  if (length == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  if (index->state != CB_ON_ENTRY) return index->state;
  int32_t pos;
  int r = CurrentPosition(db, index, &pos);
  if (r != 1) return r;
  bool taken;
  if (TakeTempLock(db, pos, &taken) != 1) return -1;
  int16_t l;
  r = ReadLength(db, pos, &l);
  int u = ReleaseTempLock(db, taken);
  if (r != 1) return -1;
  *length = l;
  return u;
}

// Changing ---------------------------------------------------------------------

int isamaddrec(IsamDb* db, IsamIndex* index, const void* const* values) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return -1;
  if (index != nullptr && !ValidIndex(db, index)) return -1;
  if (values == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  SetCurrent(db);
  ParsedRecord rec;
  if (!RecordFromValues(db, values, &rec)) return -1;
  if (RecordDataLength(rec) > kIsamMaxRecord) {
    isamseterror(ISAM_DATA_TOO_LARGE);
    return -1;
  }
  bool took;
  if (BeginChange(db, &took) != 1) return -1;
  int32_t pos = 0;
  int r = AddRecordData(db, rec, &pos);
  if (r == 1 && index != nullptr) {
    if (index->tree != nullptr) {
      std::vector<uint8_t> key;
      int32_t item = pos;
      if (!BuildRecordKey(index, rec, &key)) {
        r = -1;
      } else if (cbfinditem(index->tree, key.data(), static_cast<int>(key.size()), &item) !=
                 CB_EXACT) {
        isamseterror(ISAM_CB_ERROR);
        r = -1;
      } else {
        index->state = CB_ON_ENTRY;
      }
    } else {
      int32_t old = db->phys_pos;
      if (db->shared && !Covered(db, pos) && LockPrefix(db, pos) != 1) {
        isamseterror(ISAM_CANNOT_LOCK);
        r = -1;
      } else {
        db->phys_pos = pos;
        index->state = CB_ON_ENTRY;
        if (db->shared && old != 0 && old != pos && !Covered(db, old)) UnlockPrefix(db, old);
      }
    }
  }
  return EndChange(db, took, r);
}

int isammodrec(IsamDb* db, IsamIndex* index, const void* const* values) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  if (values == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  SetCurrent(db);
  if (index->state != CB_ON_ENTRY) return index->state;
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  ParsedRecord rec;
  if (!RecordFromValues(db, values, &rec)) return -1;
  int64_t d = RecordDataLength(rec);
  if (d > kIsamMaxRecord) {
    isamseterror(ISAM_DATA_TOO_LARGE);
    return -1;
  }
  bool took;
  if (BeginChange(db, &took) != 1) return -1;
  int32_t pos = 0;
  int r = CurrentPosition(db, index, &pos);
  if (r != 1) return EndChange(db, took, r);
  bool temp;
  if (TakeTempLock(db, pos, &temp) != 1) return EndChange(db, took, -1);
  std::vector<uint8_t> old_bytes;
  ParsedRecord old;
  int32_t l = 0;
  r = ReadRecordBytes(db, pos, &old_bytes);
  if (r == 1) {
    l = static_cast<int32_t>(old_bytes.size());
    r = CheckChangedRecord(db, pos, l, old, ParseRecord(db, old_bytes.data(), l, &old));
  }
  int32_t new_pos = pos;
  int16_t prefix = static_cast<int16_t>(l);
  bool moved = false;
  if (r == 1) {
    if (d > l) {
      // The record moves: the new slot is written and indexed before the old
      // one is given up, so a failure leaves the old record as it was.
      if (db->space == nullptr) {
        r = CbFail();
      } else {
        r = TakeSlot(db, static_cast<int32_t>(d), &new_pos, &prefix);
        if (r == 1) r = WriteRecord(db, new_pos, prefix, rec);
        moved = true;
      }
    } else {
      int t = db->min_remainder >= 4 ? db->min_remainder - 2 : 2;
      if (db->space != nullptr && t + d < l) prefix = static_cast<int16_t>(d);
      r = WriteRecord(db, pos, prefix, rec);
    }
  }
  // Index entries: (old key, old position) -> (new key, new position).
  std::vector<IsamIndex*> changed;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> keys;
  if (r == 1) {
    for (IsamIndex* ix = db->indexes; ix != nullptr && r == 1; ix = ix->next) {
      if (ix->tree == nullptr) continue;
      std::vector<uint8_t> ok, nk;
      if (!BuildRecordKey(ix, old, &ok) || !BuildRecordKey(ix, rec, &nk)) {
        r = -1;
        break;
      }
      if (ReplaceKey(db, ok, pos, nk, new_pos, ix->unique) != 1) {
        isamseterror(ISAM_CB_ERROR);
        r = -1;
        break;
      }
      changed.push_back(ix);
      keys.emplace_back(std::move(ok), std::move(nk));
    }
    if (r != 1) {
      int error = isamerror();
      int cb_error = cbgeterror();
      for (size_t i = 0; i < changed.size(); ++i) {
        auto& [ok, nk] = keys[i];
        ReplaceKey(db, nk, new_pos, ok, pos, false);
      }
      if (moved) {
        FreeSlot(db, new_pos, prefix);
      } else {
        WriteRecord(db, pos, static_cast<int16_t>(l), old);
      }
      nvstore::SetCbError(cb_error, -1);
      isamseterror(error);
    }
  }
  if (r == 1) {
    if (moved) {
      // Record locks follow the record: new position first, then the old
      // one goes unless something else still covers it.
      bool locked_old = db->first_lock_pos == pos;
      for (const IsamRecordLock& lk : db->locks) locked_old = locked_old || lk.position == pos;
      if (db->shared && locked_old && !Covered(db, new_pos) && LockPrefix(db, new_pos) != 1) {
        isamseterror(ISAM_CANNOT_LOCK);
        locked_old = false;  // the record has moved; the old lock is released below
      }
      if (db->first_lock_pos == pos) db->first_lock_pos = new_pos;
      for (IsamRecordLock& lk : db->locks) {
        if (lk.position == pos) lk.position = new_pos;
      }
      PhysicalAdvanceIfCurrent(db, pos);
      if (FreeSlot(db, pos, l) != 1) r = -1;
      if (db->shared && !Covered(db, pos)) UnlockPrefix(db, pos);
    } else {
      if (prefix != l) {
        int32_t tail = pos + static_cast<int32_t>(d) + 2;
        if (FreeSlot(db, tail, l - static_cast<int32_t>(d) - 2) != 1) {
          // Keep the slot whole (the tail stays slack) rather than leave
          // bytes that belong to no slot; the change itself is done.
          int16_t whole = static_cast<int16_t>(l);
          if (nvstore::jnl::WriteAt(db->file, pos, 2, &whole) == 1) {
            isamseterror(ISAM_NO_ERROR);
          } else {
            r = -1;
          }
        }
      }
      PhysicalAdvanceIfCurrent(db, pos);
    }
  }
  int u = ReleaseTempLock(db, temp);
  if (r == 1) r = u;
  if (index->tree != nullptr && index->state == CB_ON_ENTRY) {
    int32_t item;
    int saved = isamerror();
    CheckCursor(index, &item);
    isamseterror(saved);
  }
  return EndChange(db, took, r);
}

int isamdelrec(IsamDb* db, IsamIndex* index) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  if (index->state != CB_ON_ENTRY) {
    isamseterror(ISAM_NO_CURRENT_RECORD);
    return -1;
  }
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  bool took;
  if (BeginChange(db, &took) != 1) return -1;
  int32_t pos = 0;
  int r = CurrentPosition(db, index, &pos);
  if (r != 1) {
    if (r != -1) isamseterror(ISAM_NO_CURRENT_RECORD);
    return EndChange(db, took, -1);
  }
  bool temp;
  if (TakeTempLock(db, pos, &temp) != 1) return EndChange(db, took, -1);
  std::vector<uint8_t> bytes;
  r = ReadRecordBytes(db, pos, &bytes);
  ParsedRecord rec;
  if (r == 1) {
    int32_t l = static_cast<int32_t>(bytes.size());
    r = CheckChangedRecord(db, pos, l, rec, ParseRecord(db, bytes.data(), l, &rec));
  }
  if (r == 1) {
    r = FreeSlot(db, pos, static_cast<int32_t>(bytes.size()));
    if (r == 1) PhysicalAdvanceIfCurrent(db, pos);
  }
  if (r == 1) r = DeleteKeys(db, rec, pos);
  int u = ReleaseTempLock(db, temp);
  if (r == 1) r = u;
  return EndChange(db, took, r);
}

namespace nvstore::isam {

int BeginReadLock(IsamDb* db, bool* took) { return BeginRead(db, took); }
void EndReadLock(IsamDb* db, bool took) { EndRead(db, took); }

void TxnBegin(IsamDb* db) {
  if (db->dir != nullptr) CbTxnBegin(db->dir);
}

int TxnEnd(IsamDb* db, int result) {
  return db->dir != nullptr ? CbTxnEnd(db->dir, result) : result;
}

void BulkBegin(IsamDb* db) {
  if (db->dir != nullptr) CbBulkBegin(db->dir);
}

int BulkEnd(IsamDb* db, int result) {
  if (db->dir == nullptr) return result;
  if (CbBulkEnd(db->dir) != 1 && result == 1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  return result;
}

bool Journaled(IsamDb* db) { return db->dir != nullptr && CbJournaled(db->dir); }

int CurrentPosition(IsamDb* db, IsamIndex* index, int32_t* pos) {
  if (index->tree == nullptr) {
    if (db->phys_pos == 0) {
      isamseterror(ISAM_NO_CURRENT_RECORD);
      return -1;
    }
    *pos = db->phys_pos;
    return 1;
  }
  bool took;
  if (BeginRead(db, &took) != 1) return -1;
  int32_t item = 0;
  int r = CheckCursor(index, &item);
  EndRead(db, took);
  if (r == 1) *pos = item;
  return r;
}

}  // namespace nvstore::isam
