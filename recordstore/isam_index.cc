// Indexes: key layout, the comparison function of the index file, index
// definitions, positioning, the "Physical Index" walk, and building,
// dropping, rebuilding and copying.
//
// Keys of the index file (one B+tree per database), by byte 0:
//
//   byte 0     family               rest of the key                     item
//   0x00       index definition     name, 0, each key-field spec, 0     index number
//   1 ... 253  secondary index n    the key parts                       slot position
//   0xFE       free slot, position  position, 4 bytes msb first         slot size
//   0xFF       free slot, size      size, 2 bytes msb first             slot position
//
// Key parts: a string field gives its characters and a zero byte (a partial
// part "Field:s,n" at most n characters from character s, a lone zero byte
// when s lies beyond the string); numbers and binary fields give their
// stored bytes. Comparing type-0 strings and index names folds ASCII
// letters only (FoldCompare): the order of keys on disk depends on it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "isam_internal.h"
#include "recordstore/journal.h"
#include "win32/machine.h"

namespace nvstore::isam {
namespace {

// Maps the records of a data file onto keys in a single B+tree index file and answers positioning
// requests over those keys. CompareKeys is the comparison the B+tree calls. It splits on byte 0
// and, for a secondary index, finds the IsamIndex through a one-entry cache (the g_cache_ globals)
// keyed on Current(). So SetCurrent must name the database before any B+tree call, and every
// change to an index list must call ForgetCompareCache. OpenIndexSide reads the definitions into a
// linked list and adds the number-0 physical index, which has no tree; positioning on it walks the
// data file's slots directly. Adding, dropping and rebuilding indexes run inside
// BulkBegin/BulkEnd, and Copy rebuilds a table into a new file through the public calls.
IsamDb* g_cache_db = nullptr;
// -1 matches no index number, so a reset cache always misses; a lookup that finds nothing is
// cached too, with a null index.
int g_cache_number = -1;
IsamIndex* g_cache_index = nullptr;
// Backs the array isamindexnames returns; each call clears and refills it, so a caller's earlier
// array is overwritten.
std::vector<const char*> g_index_names;

// Only ASCII 'A' to 'Z' change; bytes 0x80 and up are left as they are, so non-ASCII letters
// compare by their raw bytes.
inline int Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Fold applied to each of the eight bytes of a word at once: a byte from 'A'
// to 'Z' gets 0x20 added. The sums stay inside their bytes (no carries): the
// high bit of each byte is masked off first and checked separately.
inline uint64_t FoldWord(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  // Example for 'Q' (0x51): 0x51+0x3F = 0x90 has its high bit set and 0x51+0x25 = 0x76 has not, so
  // the byte is upper case; upper>>2 gives 0x20 and 0x51|0x20 = 0x71 'q'. The largest masked byte
  // is 0x7F+0x3F = 0xBE, so no sum reaches the next byte.
  uint64_t seven = x & kLow7;
  uint64_t at_least_a = seven + 0x3F3F3F3F3F3F3F3Full;  // high bit: byte >= 'A'
  uint64_t past_z = seven + 0x2525252525252525ull;      // high bit: byte > 'Z'
  // ~x drops bytes whose own high bit was set (0xC1 masks to 0x41 but is not a letter), and the OR
  // adds 0x20 because bit 5 is clear in every byte from 'A' to 'Z'.
  uint64_t upper = at_least_a & ~past_z & ~x & kHigh;
  return x | (upper >> 2);
}

int Sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Plain byte order on the common length, then the shorter key first; the fallback for keys the
// typed comparison cannot read.
int DefaultCompare(const uint8_t* a, int na, const uint8_t* b, int nb) {
  int c = memcmp(a, b, static_cast<size_t>(std::min(na, nb)));
  if (c != 0) return c < 0 ? -1 : 1;
  return Sign(na - nb);
}

// Zero-terminated string inside the first n bytes (or up to n).
int BoundedLength(const uint8_t* p, int n) {
  const void* z = memchr(p, 0, static_cast<size_t>(n));
  return z ? static_cast<int>(static_cast<const uint8_t*>(z) - p) : n;
}

// Bytes past na or nb read as zero, so a part that runs to the end of its buffer compares as if
// terminated there; the loop stops at the first common zero, so the parts after it are never
// looked at.
int ByteCompareN(const uint8_t* a, int na, const uint8_t* b, int nb) {
  for (int i = 0;; ++i) {
    int ca = i < na ? a[i] : 0;
    int cb = i < nb ? b[i] : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// The key bytes are copied out because a part can start at any offset in the key; numbers compare
// in native byte order as stored in the record.
template <typename T>
int CompareNumber(const uint8_t* a, const uint8_t* b) {
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  if constexpr (std::is_floating_point_v<T>) {
    // NaN sorts after every number so that the order stays total.
    bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : nx ? 1 : -1;
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

// Called on every comparison of a secondary key, so the cache saves walking the index list; the
// pointer it returns is only valid until ForgetCompareCache is called or the list changes.
IsamIndex* LookupIndex(IsamDb* db, int number) {
  if (db == g_cache_db && number == g_cache_number) return g_cache_index;
  IsamIndex* found = nullptr;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == number) {
      found = ix;
      break;
    }
  }
  g_cache_db = db;
  g_cache_number = number;
  g_cache_index = found;
  return found;
}

// Walks both keys part by part in the index's field order, returning at the first part that
// differs. The string comparisons stop at the part's zero byte. When they report equal, both parts
// end at the same offset, so the length measured in a gives the step for b as well.
int CompareParts(IsamIndex* ix, const uint8_t* a, int ra, const uint8_t* b, int rb) {
  IsamDb* db = ix->db;
  size_t nparts = ix->fields.size();
  for (size_t p = 0; p < nparts; ++p) {
    int f = ix->fields[p];
    uint8_t type = db->types[f];
    int advance;
    if (type == kIsamString || type == kIsamCString) {
      int c = type == kIsamString ? FoldCompareN(a, ra, b, rb) : ByteCompareN(a, ra, b, rb);
      if (c != 0) return c;
      advance = BoundedLength(a, ra) + 1;
    } else {
      int size = type == kIsamBinary ? db->binlens[f]
                 : (type == kIsamInt16 || type == kIsamUInt16) ? 2
                 : type == kIsamDouble ? 8 : 4;
      // A part shorter than its type's width can only come from a damaged key; comparing the
      // remaining bytes keeps the order total instead of reading past the key.
      if (ra < size || rb < size) return DefaultCompare(a, ra, b, rb);  // malformed key
      int c = 0;
      switch (type) {
        case kIsamInt16: c = CompareNumber<int16_t>(a, b); break;
        case kIsamUInt16: c = CompareNumber<uint16_t>(a, b); break;
        case kIsamInt32: c = CompareNumber<int32_t>(a, b); break;
        case kIsamFloat: c = CompareNumber<float>(a, b); break;
        case kIsamDouble: c = CompareNumber<double>(a, b); break;
        // Binary fields and any other 4-byte type compare as unsigned bytes.
        default: c = Sign(memcmp(a, b, static_cast<size_t>(size))); break;
      }
      if (c != 0) return c;
      advance = size;
    }
    // Once the last part matches, the keys are equal even if either has bytes left over.
    if (p + 1 == nparts) return 0;
    a += std::min(advance, ra);
    ra -= std::min(advance, ra);
    b += std::min(advance, rb);
    rb -= std::min(advance, rb);
    // A key that ends after a part sorts before a longer key that matches it so far. A search key
    // built from only the leading values therefore lands on the first full key that starts with
    // them.
    if (ra == 0) return rb == 0 ? 0 : -1;
    if (rb == 0) return 1;
  }
  return 0;
}

bool SameName(const std::string& a, const char* b) { return FoldCompare(a.c_str(), b) == 0; }

// Resolves one key-field declaration: the whole field, or "Field:n" /
// "Field:s,n" for part of a string field. False when it names no field.
bool ResolveKeySpec(IsamDb* db, const std::string& spec, int* field, int* start, int* len) {
  for (int f = 0; f < db->nfields; ++f) {
    if (SameName(db->names[f], spec.c_str())) {
      *field = f;
      *start = 0;
      *len = 0;
      return true;
    }
  }
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon >= 255) return false;
  std::string tail = spec.substr(colon + 1);
  long s = 0, n = 0;
  size_t comma = tail.find(',');
  auto parse = [](const std::string& t, long* v) {
    if (t.empty() || t.size() > 5) return false;
    *v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + (c - '0');
    }
    return true;
  };
  if (comma == std::string::npos) {
    if (!parse(tail, &n)) return false;
  } else if (!parse(tail.substr(0, comma), &s) || !parse(tail.substr(comma + 1), &n)) {
    return false;
  }
  if (n == 0) return false;  // a zero length keeps the colon in the name
  std::string name = spec.substr(0, colon);
  for (int f = 0; f < db->nfields; ++f) {
    if (SameName(db->names[f], name.c_str())) {
      *field = f;
      *start = static_cast<int>(s);
      *len = static_cast<int>(n);
      return true;
    }
  }
  return false;
}

// The smaller of the local key buffer and the B+tree's largest key, when the latter reports a
// positive size.
size_t KeyLimit() {
  size_t limit = KeyBuffer().size();
  int largest = nvstore::CbLargestKey();
  if (largest > 0) limit = std::min(limit, static_cast<size_t>(largest));
  return limit;
}

// Example: "abcdef" (len 6) with start 2 and length 3 appends "cde" and a zero; with start 9 it
// appends only the zero; with length 0 it appends all six characters and the zero.
void AppendString(IsamIndex* ix, size_t part, const uint8_t* s, int len,
                  std::vector<uint8_t>* key) {
  // len excludes the zero byte.
  if (ix->lens[part] > 0) {
    int start = ix->starts[part];
    if (start >= len) {
      key->push_back(0);
      return;
    }
    int take = std::min(ix->lens[part], len - start);
    key->insert(key->end(), s + start, s + start + take);
  } else {
    key->insert(key->end(), s, s + len);
  }
  key->push_back(0);
}

// ASCII case is folded, so "ByName" and "BYNAME" are the same index.
IsamIndex* FindIndexByName(IsamDb* db, const char* name) {
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (SameName(ix->name, name)) return ix;
  }
  return nullptr;
}

// Any ",U" or ",u" in the name marks the index unique, wherever it appears; "Names,u" counts 1.
int CountUniqueMarks(const std::string& name) {
  int n = 0;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == ',' && (name[i + 1] == 'U' || name[i + 1] == 'u')) ++n;
  }
  return n;
}

// The cache is reset because it may still point at the index being freed.
void RemoveIndex(IsamDb* db, IsamIndex* index) {
  IsamIndex** link = &db->indexes;
  while (*link != nullptr && *link != index) link = &(*link)->next;
  if (*link == index) *link = index->next;
  --db->nindexes;
  if (index->tree != nullptr) cbclose(index->tree);
  delete index;
  ForgetCompareCache();
}

// Deletes every key of an index and its definition, closes its handle.
int DropIndexInternal(IsamDb* db, IsamIndex* index) {
  // Index numbers go up to kMaxIndexNumber, so the number fits the key's first byte.
  uint8_t prefix = static_cast<uint8_t>(index->number);
  std::vector<uint8_t> key(KeyBuffer().size());
  int result = 1;
  for (;;) {
    int32_t item = 0;
    // A one-byte key sorts before every longer key of its family (see CompareKeys), so each search
    // lands on the first key left in this index. Every pass starts again from a fresh search
    // rather than stepping the cursor past a key it has just deleted.
    int r = cbfind(db->space, &prefix, 1, &item);
    if (r == CB_EOF) break;
    if (r == -1) {
      isamseterror(ISAM_CB_ERROR);
      result = -1;
      break;
    }
    int len = 0;
    if (cbkeylen(db->space, &len) != 1 || cbcurr(db->space, &item) != 1) {
      isamseterror(ISAM_CB_ERROR);
      result = -1;
      break;
    }
    if (len > static_cast<int>(key.size())) {
      isamseterror(ISAM_KEY_TOO_LONG);
      result = -1;
      break;
    }
    if (len < 1 || cbkey(db->space, key.data(), len) != 1) {
      isamseterror(ISAM_CB_ERROR);
      result = -1;
      break;
    }
    // The search reached the next family: no keys of this index remain.
    if (key[0] != prefix) break;
    // The item (slot position) is passed as well, so exactly this entry is deleted among keys that
    // compare equal.
    if (cbdelete(db->space, key.data(), len, item) != 1) {
      isamseterror(ISAM_CB_ERROR);
      result = -1;
      break;
    }
  }
  if (result == 1) {
    // The directory comparison looks only at the name, up to its zero byte, so this name-only key
    // finds the definition whatever key fields follow it.
    std::vector<uint8_t> dkey(1, kFamilyDirectory);
    dkey.insert(dkey.end(), index->name.begin(), index->name.end());
    dkey.push_back(0);
    int32_t item = 0;
    int r = cbfind(db->dir, dkey.data(), static_cast<int>(dkey.size()), &item);
    int len = 0;
    if (r == -1 || (r != CB_EOF && cbkeylen(db->dir, &len) != 1)) {
      isamseterror(ISAM_CB_ERROR);
      result = -1;
    } else if (r == CB_EOF || len < 2 || len > static_cast<int>(key.size()) ||
               cbkey(db->dir, key.data(), len) != 1 || key[0] != kFamilyDirectory) {
      isamseterror(ISAM_UNKNOWN_INDEX);
      result = -1;
    } else {
      std::string found(reinterpret_cast<const char*>(key.data()) + 1,
                        BoundedLength(key.data() + 1, len - 1));
      if (!SameName(found, index->name.c_str())) {
        isamseterror(ISAM_UNKNOWN_INDEX);
        result = -1;
      } else if (cbdelete(db->dir, key.data(), len, item) != 1) {
        isamseterror(ISAM_CB_ERROR);
        result = -1;
      }
    }
  }
  // The in-memory index is removed even when deleting its keys or definition failed; result still
  // reports the failure.
  RemoveIndex(db, index);
  return result;
}

// Inserts the keys of every record of the data file into one index.
int BuildIndexKeys(IsamDb* db, IsamIndex* index) {
  // Each slot begins with a 2-byte length: negative for a free slot of that many bytes, otherwise
  // a record. The next slot starts size+2 bytes further on. A failed read of the length is taken
  // as the end of the file, so the walk returns success there.
  int32_t pos = db->first_slot;
  std::vector<uint8_t> bytes;
  ParsedRecord rec;
  std::vector<uint8_t> key;
  for (;;) {
    int16_t l;
    if (jnl::ReadAt(db->file, pos, 2, &l) != 1) return 1;  // end of file
    int32_t size = l < 0 ? -static_cast<int32_t>(l) : l;
    if (l >= 0) {
      if (ReadRecordBytes(db, pos, &bytes) != 1) return -1;
      ParseRecord(db, bytes.data(), static_cast<int>(bytes.size()), &rec);
      if (!BuildRecordKey(index, rec, &key)) return -1;
      // The key's item is the slot position. Unique indexes pass 0 as the last argument and the
      // others 1.
      if (cbinsert(db->space, key.data(), static_cast<int>(key.size()), pos,
                   index->unique ? 0 : 1) != 1) {
        isamseterror(ISAM_CB_ERROR);
        return -1;
      }
    }
    // Stops rather than let the next position overflow int32.
    if (static_cast<int64_t>(pos) + size + 2 > INT32_MAX) return 1;
    pos += size + 2;
  }
}

// Example: name "ByPath" with the declaration "Path:3,10" gives 0x00 "ByPath" 0 "Path:3,10" 0.
std::string BuildDirectoryKey(const std::string& name, const std::vector<std::string>& specs) {
  std::string key(1, static_cast<char>(kFamilyDirectory));
  key += name;
  key += '\0';
  for (const std::string& s : specs) {
    key += s;
    key += '\0';
  }
  return key;
}

// Reads src in the order of the given index and appends each record to dst. The record is read
// under a temporary lock, released before parsing. SetCurrent switches databases before each
// side's calls, because CompareKeys resolves indexes through Current(). Reaching the end of the
// index (CB_EOF) is the normal finish.
int CopyInto(IsamDb* src, IsamIndex* order, IsamDb* dst) {
  int r = isamfirst(src, order);
  std::vector<uint8_t> bytes;
  ParsedRecord rec;
  while (r == 1) {
    SetCurrent(src);
    int32_t pos = 0;
    if (CurrentPosition(src, order, &pos) != 1) return -1;
    bool taken;
    if (TakeTempLock(src, pos, &taken) != 1) return -1;
    int rr = ReadRecordBytes(src, pos, &bytes);
    if (ReleaseTempLock(src, taken) != 1 || rr != 1) return -1;
    // A copy must not carry a damaged record into a table that would then
    // look sound: every field inside its slot, the key the index names.
    int used = ParseRecord(src, bytes.data(), static_cast<int>(bytes.size()), &rec);
    // The key check applies only to an index with its own tree, where the cursor holds the key
    // that led to this record; the physical index has none.
    if (used < 0 ||
        (order->tree != nullptr && !RecordHasKey(order, rec, CbCursorOf(order->tree).key,
                                                 CbCursorOf(order->tree).key_length))) {
      isamseterror(ISAM_INDEX_CORRUPT);
      return -1;
    }
    SetCurrent(dst);
    int32_t new_pos;
    if (AddRecordData(dst, rec, &new_pos) != 1) return -1;
    r = isamnext(src, order);
  }
  return r == CB_EOF ? 1 : -1;
}

int Copy(const char* source, const char* destination, const char* index_name, int block_size,
         bool shared) {
  isamseterror(ISAM_NO_ERROR);
  char a[MAX_PATH], b[MAX_PATH];
  if (source == nullptr || destination == nullptr) {
    isamseterror(ISAM_BAD_FILE_NAME);
    return -1;
  }
  // Both names are made absolute first, so two spellings of the same path compare equal below.
  DWORD na = GetFullPathNameA(source, sizeof a, a, nullptr);
  DWORD nb = GetFullPathNameA(destination, sizeof b, b, nullptr);
  if (na == 0 || na >= MAX_PATH || nb == 0 || nb >= MAX_PATH) {
    isamseterror(ISAM_BAD_FILE_NAME);
    return -1;
  }
  // Replaces any extension with ".db": "t.idx" and "t" both give "t.db". A dot followed by a
  // separator or colon belongs to a folder name, so it is not an extension.
  auto data_path = [](std::string base) {
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && base.find_first_of("/\\:", dot) == std::string::npos) {
      base.resize(dot);
    }
    return base + ".db";
  };
  if (data_path(std::string(a, na)) == data_path(std::string(b, nb))) {
    isamseterror(ISAM_COPY_TO_ITSELF);
    return -1;
  }
  IsamDb* src = isamopen(source, shared ? 1 : 0, 1);
  if (src == nullptr) return -1;
  int error = ISAM_NO_ERROR;
  nvstore::CbNumbers cb{};
  // Only the first failure is kept, with the B+tree layer's numbers as they were then; errors from
  // the cleanup that follows cannot overwrite it.
  auto fail = [&]() {
    if (error == ISAM_NO_ERROR) {
      error = isamerror();
      cb = nvstore::SaveCbNumbers();
    }
  };
  IsamIndex* order = nullptr;
  if (index_name != nullptr) {
    order = isamindex(src, index_name);
    if (order == nullptr) fail();
  } else {
    // With no index named, the physical index (number 0) gives the order, so records are copied in
    // slot order.
    for (IsamIndex* ix = src->indexes; ix != nullptr; ix = ix->next) {
      if (ix->number == 0) order = ix;
    }
  }
  if (block_size == 0) {
    // When left as 0, the block size is taken from the source's index file, or 512 when that
    // cannot be read.
    block_size = src->dir != nullptr ? cbblksize(src->index_path.c_str()) : -1;
    if (block_size <= 0) block_size = 512;
  }
  bool locked = false;
  if (error == ISAM_NO_ERROR && shared) {
    if (isamlock(src, 1) != 1) {
      fail();
    } else {
      locked = true;
    }
  }
  IsamDb* dst = nullptr;
  if (error == ISAM_NO_ERROR) {
    std::vector<const char*> specs(src->name_list);
    dst = isamcreate(destination, block_size, specs.data());
    if (dst == nullptr) fail();
  }
  if (error == ISAM_NO_ERROR) {
    // Oldest index first, so the copy numbers its indexes as the source did.
    std::vector<IsamIndex*> list;
    for (IsamIndex* ix = src->indexes; ix != nullptr; ix = ix->next) {
      if (ix->number != 0) list.push_back(ix);
    }
    // Each index is put at the head of the list, so the list is reversed. The destination gives
    // each new index the lowest free number, in the order added.
    std::reverse(list.begin(), list.end());
    for (IsamIndex* ix : list) {
      SetCurrent(src);
      const char* const* spec = isamindexspec(src, ix);
      std::vector<std::string> copy;
      for (const char* const* s = spec; s && *s; ++s) copy.emplace_back(*s);
      std::vector<const char*> ptrs;
      for (const std::string& s : copy) ptrs.push_back(s.c_str());
      ptrs.push_back(nullptr);
      // A null spec array means the source index could not be read; the copy stops at the first
      // index it cannot add.
      if (spec == nullptr || isamaddindex(dst, ix->name.c_str(), ptrs.data()) != 1) {
        fail();
        break;
      }
    }
  }
  if (error == ISAM_NO_ERROR) {
    // The copy is built in bulk: it is a new table that nobody uses before
    // it is complete and flushed.
    BulkBegin(dst);
    // BulkEnd gets CopyInto's result, so a failed copy is ended as a failure.
    if (BulkEnd(dst, CopyInto(src, order, dst)) != 1) fail();
  }
  if (locked) {
    isamunlock(src, 1);
  }
  // Both files are closed on every path. A failed close counts as an error only when nothing
  // failed earlier.
  if (dst != nullptr && isamclose(dst) != 1) fail();
  if (isamclose(src) != 1) fail();
  if (error != ISAM_NO_ERROR) {
    // The caller sees the first failure's error and B+tree numbers, not those left by the cleanup.
    nvstore::RestoreCbNumbers(cb);
    isamseterror(error);
    return -1;
  }
  isamseterror(ISAM_NO_ERROR);
  return 1;
}

}  // namespace

// Compares two zero-terminated strings with ASCII case folded; this defines the on-disk order of
// index names.
int FoldCompare(const char* a, const char* b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
  for (;; ++x, ++y) {
    int cx = Fold(*x), cy = Fold(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

int FoldCompareN(const uint8_t* a, int na, const uint8_t* b, int nb) {
  // Keys of one index share long beginnings (a folder's path): skip the
  // part where both fold to the same bytes eight at a time. Words equal
  // after folding that hold the terminator end both strings alike; the
  // first word that differs is compared byte by byte below.
  int i = 0;
  for (int n = std::min(na, nb); i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
      x = FoldWord(x);
      y = FoldWord(y);
      if (x != y) break;
    }
    // The well-known zero-byte test: the expression is nonzero exactly when some byte of x is
    // zero. The folded words are equal, so both strings end at that byte with the same characters;
    // bytes after it in the word are never compared.
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) return 0;
  }
  // Bytes past either length read as zero, so a string that runs to the end of its buffer ends
  // there.
  for (;; ++i) {
    int ca = i < na ? Fold(a[i]) : 0;
    int cb = i < nb ? Fold(b[i]) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// Must follow every creation, removal or renumbering of an IsamIndex, or CompareKeys may use a
// freed or wrong index.
void ForgetCompareCache() {
  g_cache_db = nullptr;
  g_cache_number = -1;
  g_cache_index = nullptr;
}

int CompareKeys(const void* key_a, int na, const void* key_b, int nb) {
  const uint8_t* a = static_cast<const uint8_t*>(key_a);
  const uint8_t* b = static_cast<const uint8_t*>(key_b);
  // Empty keys sort before all others; a negative length counts as empty.
  if (na <= 0 || nb <= 0) return Sign(static_cast<int64_t>(std::max(na, 0)) - std::max(nb, 0));
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  // A lone family byte sorts before every longer key of its family. This is the prefix that
  // DropIndexInternal and FirstInTree search for.
  if (na == 1 || nb == 1) return Sign(static_cast<int64_t>(na == 1 ? 0 : 1) - (nb == 1 ? 0 : 1));
  uint8_t family = a[0];
  // Definitions compare by name alone, case folded, because the comparison stops at the name's
  // zero byte. So no two definitions can share a name differing only in case.
  if (family == kFamilyDirectory) return FoldCompareN(a + 1, na - 1, b + 1, nb - 1);
  // Free-slot keys compare only their 4-byte position or 2-byte size; both are stored most
  // significant byte first, so byte order is numeric order.
  if (family == kFamilyPosition || family == kFamilySize) {
    int width = family == kFamilyPosition ? 4 : 2;
    return DefaultCompare(a + 1, std::min(na - 1, width), b + 1, std::min(nb - 1, width));
  }
  // An index number the current database does not know, or an index without fields, falls back to
  // plain byte order.
  IsamDb* db = Current();
  IsamIndex* ix = db != nullptr ? LookupIndex(db, family) : nullptr;
  if (ix == nullptr || ix->fields.empty()) return DefaultCompare(a + 1, na - 1, b + 1, nb - 1);
  return CompareParts(ix, a + 1, na - 1, b + 1, nb - 1);
}

// rec.length counts a string's zero byte, hence the -1; other fields add their stored bytes as
// they are. The length limit is checked once, on the finished key.
bool BuildRecordKey(IsamIndex* index, const ParsedRecord& rec, std::vector<uint8_t>* key) {
  IsamDb* db = index->db;
  key->clear();
  key->push_back(static_cast<uint8_t>(index->number));
  for (size_t p = 0; p < index->fields.size(); ++p) {
    int f = index->fields[p];
    const uint8_t* v = rec.value[f];
    uint8_t type = db->types[f];
    if (type == kIsamString || type == kIsamCString) {
      AppendString(index, p, v, rec.length[f] - 1, key);
    } else {
      key->insert(key->end(), v, v + rec.length[f]);
    }
  }
  if (key->size() > KeyLimit()) {
    isamseterror(ISAM_KEY_TOO_LONG);
    return false;
  }
  return true;
}

bool RecordHasKey(IsamIndex* index, const ParsedRecord& rec, const uint8_t* key, int len) {
  // The key BuildRecordKey would make, compared piece by piece as it would
  // append them, so that a read checks its record without building a key.
  IsamDb* db = index->db;
  int at = 0;
  // Fails when n is negative, would run past the key, or the bytes differ; otherwise moves past
  // them.
  auto take = [&](const uint8_t* p, int n) {
    if (n < 0 || n > len - at || (n > 0 && memcmp(key + at, p, static_cast<size_t>(n)) != 0)) {
      return false;
    }
    at += n;
    return true;
  };
  const uint8_t zero = 0;
  const uint8_t number = static_cast<uint8_t>(index->number);
  if (!take(&number, 1)) return false;
  for (size_t p = 0; p < index->fields.size(); ++p) {
    int f = index->fields[p];
    const uint8_t* v = rec.value[f];
    if (db->types[f] == kIsamString || db->types[f] == kIsamCString) {
      int n = rec.length[f] - 1;  // without the zero byte
      if (index->lens[p] > 0) {
        int start = index->starts[p];
        // When start lies beyond the string, nothing is taken and only the zero byte follows,
        // matching AppendString's lone zero.
        if (start < n && !take(v + start, std::min(index->lens[p], n - start))) return false;
      } else if (!take(v, n)) {
        return false;
      }
      if (!take(&zero, 1)) return false;
    } else if (!take(v, rec.length[f])) {
      return false;
    }
  }
  // The key must be used up exactly; leftover bytes mean a different record's key.
  return at == len;
}

// Builds a search key from caller values in index part order. A null entry ends the key early, and
// the shorter key then sorts before every full key that starts with it. Strings are
// zero-terminated; other values must point at least at their type's width of bytes.
bool BuildValuesKey(IsamIndex* index, const void* const* values, std::vector<uint8_t>* key) {
  IsamDb* db = index->db;
  key->clear();
  key->push_back(static_cast<uint8_t>(index->number));
  for (size_t p = 0; p < index->fields.size(); ++p) {
    if (values[p] == nullptr) break;
    int f = index->fields[p];
    const uint8_t* v = static_cast<const uint8_t*>(values[p]);
    uint8_t type = db->types[f];
    if (type == kIsamString || type == kIsamCString) {
      // The string's length is checked before appending, so an overlong value is rejected before
      // it is copied into the key.
      size_t len = strlen(reinterpret_cast<const char*>(v));
      if (len > KeyLimit()) {
        isamseterror(ISAM_KEY_TOO_LONG);
        return false;
      }
      AppendString(index, p, v, static_cast<int>(len), key);
    } else {
      int size = type == kIsamBinary ? db->binlens[f]
                 : (type == kIsamInt16 || type == kIsamUInt16) ? 2
                 : type == kIsamDouble ? 8 : 4;
      key->insert(key->end(), v, v + size);
    }
    if (key->size() > KeyLimit()) {
      isamseterror(ISAM_KEY_TOO_LONG);
      return false;
    }
  }
  return true;
}

// Returns the existing number-0 index if there is one. Otherwise it makes one covering every field
// whole, with no tree, so positioning on it walks the slots. phys_pos 0 means no slot is current.
IsamIndex* MakePhysicalIndex(IsamDb* db) {
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) return ix;
  }
  IsamIndex* ix = new IsamIndex;
  ix->number = 0;
  ix->name = kPhysicalIndexName;
  ix->db = db;
  for (int f = 0; f < db->nfields; ++f) ix->fields.push_back(f);
  ix->starts.assign(db->nfields, 0);
  ix->lens.assign(db->nfields, 0);
  ix->next = db->indexes;
  db->indexes = ix;
  ++db->nindexes;
  db->phys_pos = 0;
  ForgetCompareCache();
  return ix;
}

// The key is laid out as BuildDirectoryKey writes it. For index 0 only the name is read, and the
// parts are every field whole; declarations after the name are ignored. Returns -1 for a truncated
// key, an unknown field, or a secondary index with no fields.
int ParseIndexDefinition(IsamDb* db, IsamIndex* index, const uint8_t* key, int n) {
  if (n < 2 || key[0] != kFamilyDirectory) return -1;
  int at = 1;
  int len = BoundedLength(key + at, n - at);
  // The name must end with its zero byte inside the key.
  if (at + len >= n) return -1;  // the name must end with its zero byte
  index->name.assign(reinterpret_cast<const char*>(key + at), static_cast<size_t>(len));
  at += len + 1;
  index->unique = CountUniqueMarks(index->name) > 0;
  index->fields.clear();
  index->starts.clear();
  index->lens.clear();
  if (index->number == 0) {
    for (int f = 0; f < db->nfields; ++f) index->fields.push_back(f);
    index->starts.assign(db->nfields, 0);
    index->lens.assign(db->nfields, 0);
    return 1;
  }
  while (at < n) {
    len = BoundedLength(key + at, n - at);
    if (at + len >= n) return -1;
    std::string spec(reinterpret_cast<const char*>(key + at), static_cast<size_t>(len));
    at += len + 1;
    int f, s, l;
    if (!ResolveKeySpec(db, spec, &f, &s, &l)) return -1;
    index->fields.push_back(f);
    index->starts.push_back(s);
    index->lens.push_back(l);
  }
  return index->fields.empty() ? -1 : 1;
}

// Returns 0 when the file cannot be created, with the error already set, and -1 when writing the
// physical definition (index 0, item 0) or closing fails; isamreindex handles the two differently.
int NewIndexFile(const std::string& path, int block_size) {
  CbTree* tree = cbcreate(path.c_str(), CompareKeys, block_size);
  if (tree == nullptr) {
    isamseterror(cbgeterror() == CBE_BLOCK_SIZE ? ISAM_BLOCK_TOO_BIG : ISAM_CB_ERROR);
    return 0;
  }
  std::string key(1, static_cast<char>(kFamilyDirectory));
  key += kPhysicalIndexName;
  key += '\0';
  int r = cbinsert(tree, key.data(), static_cast<int>(key.size()), 0, 0);
  if (cbclose(tree) != 1) r = -1;
  if (r != 1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  return 1;
}

int OpenIndexSide(IsamDb* db) {
  // The index file's journal covers the data file too.
  db->dir =
      CbOpenWithData(db->index_path.c_str(), CompareKeys, db->shared, db->read_only, db->file);
  if (db->dir == nullptr) {
    isamseterror(ISAM_INDEX_CORRUPT);
    return -1;
  }
  // dir serves the walk of definitions, and space the key deletions of DropIndexInternal. Each
  // secondary index later gets its own handle, so its cursor moves independently of these.
  db->space = cbopen_shared(db->index_path.c_str(), CompareKeys, db->shared, db->read_only);
  if (db->space == nullptr) {
    isamseterror(ISAM_INDEX_CORRUPT);
    return -1;
  }
  std::vector<uint8_t>& key = KeyBuffer();
  bool seen[256] = {};
  for (;;) {
    int32_t item = 0;
    // Definitions (family 0x00) sort before every other key, so they come first in the walk.
    int r = cbnext(db->dir, &item);
    if (r == CB_EOF) break;
    int len = 0;
    if (r != 1 || cbkeylen(db->dir, &len) != 1) {
      isamseterror(ISAM_INDEX_CORRUPT);
      return -1;
    }
    if (len < 1 || len > static_cast<int>(key.size()) || cbkey(db->dir, key.data(), len) != 1) {
      isamseterror(ISAM_INDEX_CORRUPT);
      return -1;
    }
    if (key[0] != kFamilyDirectory) break;
    // The item is the index number: one out of range or seen twice means a damaged file.
    if (item < 0 || item > kMaxIndexNumber || seen[item]) {
      isamseterror(ISAM_INDEX_CORRUPT);
      return -1;
    }
    seen[item] = true;
    IsamIndex* ix = new (std::nothrow) IsamIndex;
    if (ix == nullptr) {
      isamseterror(ISAM_OUT_OF_MEMORY);
      return -1;
    }
    ix->number = item;
    ix->db = db;
    if (ParseIndexDefinition(db, ix, key.data(), len) != 1) {
      delete ix;
      isamseterror(ISAM_INDEX_CORRUPT);
      return -1;
    }
    if (item != 0) {
      ix->tree = cbopen_shared(db->index_path.c_str(), CompareKeys, db->shared, db->read_only);
      if (ix->tree == nullptr) {
        delete ix;
        isamseterror(ISAM_CB_ERROR);
        return -1;
      }
    }
    ix->next = db->indexes;
    db->indexes = ix;
    ++db->nindexes;
  }
  // Adds the physical index when the file holds no definition for it.
  MakePhysicalIndex(db);
  ForgetCompareCache();
  return 1;
}

// Keeps closing after a failure, so every handle and IsamIndex is released; the error is set once
// at the end.
int CloseIndexSide(IsamDb* db) {
  int result = 1;
  for (IsamIndex* ix = db->indexes; ix != nullptr;) {
    IsamIndex* next = ix->next;
    if (ix->tree != nullptr && cbclose(ix->tree) != 1) result = -1;
    delete ix;
    ix = next;
  }
  db->indexes = nullptr;
  db->nindexes = 0;
  if (db->space != nullptr && cbclose(db->space) != 1) result = -1;
  if (db->dir != nullptr && cbclose(db->dir) != 1) result = -1;
  db->space = nullptr;
  db->dir = nullptr;
  ForgetCompareCache();
  if (result != 1) isamseterror(ISAM_CB_ERROR);
  return result;
}

// Keys sort by family first, so a key with a lower first byte lies before this index's first key
// and a higher one after its last. The resulting state is stored on the index and returned;
// results of cbcurr other than 1 are stored as they are.
int CheckCursor(IsamIndex* index, int32_t* item) {
  int r = cbcurr(index->tree, item);
  if (r == -1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  if (r != 1) {
    index->state = r;
    return r;
  }
  uint8_t byte0 = 0;
  if (cbkey(index->tree, &byte0, 1) != 1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  int n = index->number;
  index->state = byte0 == n ? CB_ON_ENTRY : byte0 < n ? CB_BEFORE_FIRST : CB_AFTER_LAST;
  return index->state;
}

// Moves the physical cursor (phys_pos) to the next record slot, skipping free slots, from
// first_slot or from the slot after the current one. In shared mode each slot is locked before its
// length is read. The lock on the record found is kept, and the previous record's lock is released
// unless Covered reports it. A free slot's lock is held until the next slot's length has been
// read.
int PhysicalWalk(IsamDb* db, IsamIndex* index, bool from_start) {
  int32_t pos = db->first_slot;
  if (!from_start) {
    int16_t l;
    if (ReadLength(db, db->phys_pos, &l) != 1) return -1;
    int32_t size = l < 0 ? -static_cast<int32_t>(l) : l;
    pos = db->phys_pos + size + 2;
  }
  int32_t free_locked = 0;  // lock taken on the previously visited free slot
  auto drop_free_lock = [&]() {
    if (free_locked != 0 && !Covered(db, free_locked)) UnlockPrefix(db, free_locked);
    free_locked = 0;
  };
  for (;;) {
    bool taken = false;
    if (db->shared && !Covered(db, pos)) {
      if (LockPrefix(db, pos) != 1) {
        int32_t size = 0;
        drop_free_lock();
        // The lock failed on a position the file reaches, so there is a slot there that cannot be
        // read safely; only at the file's end does a failed lock count as the end of the walk.
        if (jnl::FileSize(db->file, &size) == 1 && static_cast<int64_t>(size) > pos + 2) {
          isamseterror(ISAM_CANNOT_LOCK);
          return -1;
        }
        break;
      }
      taken = true;
    }
    int16_t l;
    if (jnl::ReadAt(db->file, pos, 2, &l) != 1) {
      if (taken) UnlockPrefix(db, pos);
      break;
    }
    drop_free_lock();
    if (l >= 0) {
      int32_t old = db->phys_pos;
      db->phys_pos = pos;
      index->state = CB_ON_ENTRY;
      if (db->shared && old != 0 && old != pos && !Covered(db, old)) UnlockPrefix(db, old);
      return 1;
    }
    if (taken) free_locked = pos;
    int32_t size = -static_cast<int32_t>(l);
    // Stops rather than let the next position overflow int32.
    if (static_cast<int64_t>(pos) + size + 2 > INT32_MAX - 2) break;
    pos += size + 2;
  }
  drop_free_lock();
  // Past the last slot no slot is current, so the last record's lock is dropped.
  int32_t old = db->phys_pos;
  db->phys_pos = 0;
  if (db->shared && old != 0 && !Covered(db, old)) UnlockPrefix(db, old);
  index->state = CB_AFTER_LAST;
  return CB_EOF;
}

// When the physical cursor sits on slot pos, moves it on to the next record. The current error
// code is saved and restored around the walk.
void PhysicalAdvanceIfCurrent(IsamDb* db, int32_t pos) {
  if (db->phys_pos != pos || pos == 0) return;
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    if (ix->number == 0) {
      int saved = isamerror();
      PhysicalWalk(db, ix, false);
      isamseterror(saved);
      return;
    }
  }
}

}  // namespace nvstore::isam

using namespace nvstore::isam;

// Names come in the order of the index list, ending with a null pointer.
const char* const* isamindexnames(IsamDb* db) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return nullptr;
  g_index_names.clear();
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) {
    g_index_names.push_back(ix->name.c_str());
  }
  g_index_names.push_back(nullptr);
  return g_index_names.data();
}

IsamIndex* isamindex(IsamDb* db, const char* name) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return nullptr;
  if (name == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return nullptr;
  }
  IsamIndex* ix = FindIndexByName(db, name);
  // A database with no open index side reports a damaged index rather than an unknown name.
  if (ix == nullptr) isamseterror(db->dir == nullptr ? ISAM_INDEX_CORRUPT : ISAM_UNKNOWN_INDEX);
  return ix;
}

int isamkeycount(IsamDb* db, IsamIndex* index) {
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  // The physical index reports one part per field.
  return static_cast<int>(index->fields.size());
}

namespace {
bool ValidPart(IsamDb* db, IsamIndex* index, int part) {
  if (!ValidDb(db) || !ValidIndex(db, index)) return false;
  if (part < 0 || part >= static_cast<int>(index->fields.size())) {
    isamseterror(ISAM_KEY_NUMBER);
    return false;
  }
  return true;
}
}  // namespace

int isamkeyfield(IsamDb* db, IsamIndex* index, int part) {
  return ValidPart(db, index, part) ? index->fields[part] : -1;
}

int isamkeystart(IsamDb* db, IsamIndex* index, int part) {
  return ValidPart(db, index, part) ? index->starts[part] : -1;
}

int isamkeylen(IsamDb* db, IsamIndex* index, int part) {
  return ValidPart(db, index, part) ? index->lens[part] : -1;
}

const char* const* isamindexspec(IsamDb* db, IsamIndex* index) {
  if (!ValidDb(db) || !ValidIndex(db, index)) return nullptr;
  db->spec_scratch.clear();
  for (size_t p = 0; p < index->fields.size(); ++p) {
    // Rebuilt from the parsed parts, with the field's own name: a start of 3 and length 10 give
    // "Path:3,10", and a start of 0 gives "Path:10". The array lives in db's scratch vectors until
    // the next call.
    std::string s = db->names[index->fields[p]];
    if (index->lens[p] > 0) {
      s += ':';
      if (index->starts[p] > 0) s += std::to_string(index->starts[p]) + ",";
      s += std::to_string(index->lens[p]);
    }
    db->spec_scratch.push_back(std::move(s));
  }
  db->spec_list.clear();
  for (const std::string& s : db->spec_scratch) db->spec_list.push_back(s.c_str());
  db->spec_list.push_back(nullptr);
  return db->spec_list.data();
}

static int AddIndex(IsamDb* db, const char* name, const char* const* key_fields);

// Defining an index builds all its keys at once: in bulk, like a copy.
int isamaddindex(IsamDb* db, const char* name, const char* const* key_fields) {
  if (!ValidDb(db)) return -1;
  BulkBegin(db);
  int r = AddIndex(db, name, key_fields);
  // AddIndex's error is saved because BulkEnd may set its own; on failure the caller sees
  // AddIndex's.
  int saved = isamerror();
  int b = BulkEnd(db, r);
  if (r != 1) isamseterror(saved);
  return b;
}

static int AddIndex(IsamDb* db, const char* name, const char* const* key_fields) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return -1;
  SetCurrent(db);
  if (name == nullptr || key_fields == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  if (FindIndexByName(db, name) != nullptr) {
    isamseterror(ISAM_DUPLICATE_INDEX_NAME);
    return -1;
  }
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  std::vector<std::string> specs;
  for (const char* const* s = key_fields; *s != nullptr; ++s) {
    int f, st, l;
    if (!ResolveKeySpec(db, *s, &f, &st, &l)) {
      isamseterror(ISAM_UNKNOWN_FIELD);
      return -1;
    }
    specs.emplace_back(*s);
  }
  if (specs.empty()) {
    isamseterror(ISAM_UNKNOWN_FIELD);
    return -1;
  }
  std::string dkey = BuildDirectoryKey(name, specs);
  if (dkey.size() > KeyLimit()) {
    isamseterror(ISAM_KEY_TOO_LONG);
    return -1;
  }
  bool used[256] = {};
  // Each index in the list marks its number used; the lowest free number from 1 to kMaxIndexNumber
  // is taken.
  for (IsamIndex* ix = db->indexes; ix != nullptr; ix = ix->next) used[ix->number] = true;
  int number = 0;
  for (int n = 1; n <= kMaxIndexNumber && number == 0; ++n) {
    if (!used[n]) number = n;
  }
  if (number == 0) {
    isamseterror(ISAM_TOO_MANY_INDEXES);
    return -1;
  }
  if (db->shared) {
    isamseterror(ISAM_MUST_BE_UNSHARED);
    return -1;
  }
  if (db->dir == nullptr) {
    isamseterror(ISAM_INDEX_CORRUPT);
    return -1;
  }
  // The definition is written before any key. If a later step fails, DropIndexInternal removes the
  // keys built so far and this definition with them.
  if (cbinsert(db->dir, dkey.data(), static_cast<int>(dkey.size()), number, 0) != 1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  IsamIndex* ix = new (std::nothrow) IsamIndex;
  if (ix == nullptr) {
    isamseterror(ISAM_OUT_OF_MEMORY);
    return -1;
  }
  ix->number = number;
  ix->db = db;
  // The declarations were already resolved above, so the result is not checked here.
  ParseIndexDefinition(db, ix, reinterpret_cast<const uint8_t*>(dkey.data()),
                       static_cast<int>(dkey.size()));
  // The database is known to be unshared and writable here, hence 0 for both arguments.
  ix->tree = cbopen_shared(db->index_path.c_str(), CompareKeys, 0, 0);
  ix->next = db->indexes;
  db->indexes = ix;
  ++db->nindexes;
  ForgetCompareCache();
  int r = ix->tree == nullptr ? -1 : BuildIndexKeys(db, ix);
  if (ix->tree == nullptr) isamseterror(ISAM_CB_ERROR);
  // Positioning on the first key checks that the new index can be read back.
  if (r == 1 && isamfirst(db, ix) == -1) r = -1;
  if (r != 1) {
    int error = isamerror();
    // The drop's own errors must not replace the failure that caused it.
    nvstore::CbNumbers saved = nvstore::SaveCbNumbers();
    DropIndexInternal(db, ix);
    nvstore::RestoreCbNumbers(saved);
    isamseterror(error);
    return -1;
  }
  return 1;
}

int isamdropindex(IsamDb* db, const char* name) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return -1;
  SetCurrent(db);
  IsamIndex* ix = isamindex(db, name);
  if (ix == nullptr) return -1;
  // The physical index has no keys to drop and is always present.
  if (ix->number == 0) {
    isamseterror(ISAM_NOT_FOR_THIS_INDEX);
    return -1;
  }
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  if (db->shared) {
    isamseterror(ISAM_MUST_BE_UNSHARED);
    return -1;
  }
  BulkBegin(db);
  return BulkEnd(db, DropIndexInternal(db, ix));
}

namespace {

// A positioning makes several B+tree calls (the search, then the check of
// the entry's index number); one read lock around them all lets the first
// one check the file for changes and the others use what it found.
int BeginTreeRead(IsamDb* db, bool* took) {
  if (BeginReadLock(db, took) != 1) {
    isamseterror(ISAM_CB_ERROR);  // the B+tree layer's numbers say "unable to lock the file"
    return -1;
  }
  return 1;
}

int EndTreeRead(IsamDb* db, bool took, int result) {
  EndReadLock(db, took);
  return result;
}

// Ends a forward move of the index's cursor, given what cbfind or cbnext
// answered: 1 on an entry of this index, -3 past its last one, -1.
int SettleForward(IsamIndex* index, int moved) {
  // CB_EOF from the B+tree means no key at or after the search, so the index is past its end.
  if (moved == CB_EOF) {
    index->state = CB_AFTER_LAST;
    return CB_EOF;
  }
  if (moved == CB_FAIL) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  int32_t item = 0;
  int r = CheckCursor(index, &item);
  if (r == -1) return -1;
  // The cursor landed in another family, which only happens past this index's last key.
  if (r != 1) {
    index->state = CB_AFTER_LAST;
    return CB_EOF;
  }
  return 1;
}

// The one-byte prefix sorts before every key of this index, so the search lands on its first key,
// or in the next family when the index is empty.
int FirstInTree(IsamIndex* index) {
  uint8_t prefix = static_cast<uint8_t>(index->number);
  int32_t item = 0;
  return SettleForward(index, cbfind(index->tree, &prefix, 1, &item));
}

int NextInTree(IsamIndex* index) {
  int32_t item = 0;
  return SettleForward(index, cbnext(index->tree, &item));
}

int FindInTree(IsamIndex* index, const std::vector<uint8_t>& key);

}  // namespace

int isamfirst(IsamDb* db, IsamIndex* index) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  if (index->tree == nullptr) {
    index->state = CB_BEFORE_FIRST;
    return PhysicalWalk(db, index, true);
  }
  bool took;
  if (BeginTreeRead(db, &took) != 1) return -1;
  return EndTreeRead(db, took, FirstInTree(index));
}

int isamnext(IsamDb* db, IsamIndex* index) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  // BEFORE_FIRST starts over from the first entry, and AFTER_LAST stays at the end until a new
  // positioning.
  if (index->state == CB_BEFORE_FIRST) return isamfirst(db, index);
  if (index->state == CB_AFTER_LAST) return CB_EOF;
  if (index->tree == nullptr) {
    // phys_pos 0 means the walk has no current slot, so it starts again from the first one.
    if (db->phys_pos == 0) return isamfirst(db, index);
    return PhysicalWalk(db, index, false);
  }
  bool took;
  if (BeginTreeRead(db, &took) != 1) return -1;
  return EndTreeRead(db, took, NextInTree(index));
}

// Returns CB_EXACT when the cursor lands on a key equal to the values, and CB_GREATER when it
// lands after them or past the end. The physical index has no keys to search.
int isamfind(IsamDb* db, IsamIndex* index, const void* const* values) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db) || !ValidIndex(db, index)) return -1;
  SetCurrent(db);
  if (index->tree == nullptr) {
    isamseterror(ISAM_NOT_FOR_THIS_INDEX);
    return -1;
  }
  if (values == nullptr) {
    isamseterror(ISAM_NULL_ARGUMENT);
    return -1;
  }
  static std::vector<uint8_t> key;  // reused between calls: a search allocates nothing
  if (!BuildValuesKey(index, values, &key)) return -1;
  bool took;
  if (BeginTreeRead(db, &took) != 1) return -1;
  return EndTreeRead(db, took, FindInTree(index, key));
}

namespace {

int FindInTree(IsamIndex* index, const std::vector<uint8_t>& key) {
  int32_t item = 0;
  int r = cbfind(index->tree, key.data(), static_cast<int>(key.size()), &item);
  if (r == -1) {
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  // No key follows the search key: reported as greater, with the index past its end.
  if (r == CB_EOF) {
    index->state = CB_AFTER_LAST;
    return CB_GREATER;
  }
  int c = CheckCursor(index, &item);
  if (c == -1) return -1;
  // A cursor that landed in another family is past this index's end, but the call still answers
  // CB_GREATER.
  if (c != 1) index->state = CB_AFTER_LAST;
  if (r == CB_EXACT && c == 1) return CB_EXACT;
  return CB_GREATER;
}

}  // namespace

// Replaces the index file with a new one that holds only the physical index's definition, then
// enters every free slot of the data file again. No secondary index definitions or keys are
// recreated. An existing file is refused unless overwrite is set.
int isamreindex(IsamDb* db, int block_size, int overwrite) {
  isamseterror(ISAM_NO_ERROR);
  if (!ValidDb(db)) return -1;
  SetCurrent(db);
  if (db->shared) {
    isamseterror(ISAM_MUST_BE_UNSHARED);
    return -1;
  }
  if (db->read_only) {
    isamseterror(ISAM_READ_ONLY);
    return -1;
  }
  CloseIndexSide(db);
  db->phys_pos = 0;
  isamseterror(ISAM_NO_ERROR);
  if (!overwrite) {
    int32_t h = sysio.sysopen(db->index_path.c_str(), 0, 0);
    if (h != -1) {
      sysio.sysclose(h);
      // Each early return restores the physical index, so the database can still be walked in slot
      // order without an index file.
      MakePhysicalIndex(db);
      isamseterror(ISAM_INDEX_EXISTS);
      return -1;
    }
  }
  int made = NewIndexFile(db->index_path, block_size);
  if (made == 0) {
    MakePhysicalIndex(db);
    return -1;
  }
  if (made != 1 || OpenIndexSide(db) != 1) {
    CloseIndexSide(db);
    MakePhysicalIndex(db);
    isamseterror(ISAM_CB_ERROR);
    return -1;
  }
  int32_t pos = db->first_slot;
  int result = 1;
  BulkBegin(db);
  for (;;) {
    int16_t l;
    if (sysio.sysreadat(db->file, pos, 2, &l) != 1) break;
    int32_t size = l < 0 ? -static_cast<int32_t>(l) : l;
    // Each negative length is a free slot; FreeSlot enters it by position and by size.
    if (l < 0 && FreeSlot(db, pos, size) != 1) {
      result = -1;
      break;
    }
    if (static_cast<int64_t>(pos) + size + 2 > INT32_MAX - 2) break;
    pos += size + 2;
  }
  return BulkEnd(db, result);
}

int isamcopy(const char* source, const char* destination, const char* index_name,
             int block_size) {
  // Buffers are set up with 16 and 512 when none have been yet; an error there stops the copy.
  if (cbbufsize() == 0 && isaminit(16, 512) != 1) return -1;
  return Copy(source, destination, index_name, block_size, false);
}

int isamcopyshared(const char* source, const char* destination, const char* index_name,
                   int block_size) {
  if (cbbufsize() == 0 && isaminit(16, 512) != 1) return -1;
  return Copy(source, destination, index_name, block_size, true);
}
