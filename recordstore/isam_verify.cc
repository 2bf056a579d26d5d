// Database verifier: the data file walked slot by slot, compared entry by
// entry with the index file. See isam_verify.h.
#include "recordstore/isam_verify.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "isam_internal.h"
#include "recordstore/btree_verify.h"
#include "recordstore/journal.h"

namespace nvstore {
namespace {

using namespace nvstore::isam;

// One entry of the index file, as found there or as the data file says it should be: the key
// bytes, whose first byte is the family (an index number, the directory, or the free-space size or
// position family), and the item. Ordering by key bytes and then by item lets Compare sort both
// lists and take their multiset differences.
struct Entry {
  std::vector<uint8_t> key;
  int32_t item;
  bool operator<(const Entry& o) const {
    if (key != o.key) return key < o.key;
    return item < o.item;
  }
  bool operator==(const Entry& o) const { return key == o.key && item == o.item; }
};

// Shows at most 24 key bytes, then "..." and " / item". The first byte, the family, is always
// written as \xNN, and so is any later byte that is not printable ASCII. Example: key {0x01, 'a',
// 0x07} with item 40 gives "\x01a\x07 / 40". buf holds the 4 characters of \xNN and the
// terminator.
std::string Describe(const Entry& e) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < e.key.size() && i < 24; ++i) {
    uint8_t c = e.key[i];
    if (i > 0 && c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  if (e.key.size() > 24) s += "...";
  return s + " / " + std::to_string(e.item);
}

class Checker {
 public:
  Checker(IsamDb* db, DatabaseCheck* out, const char* const* required)
      : db_(db), out_(out), required_(required) {}

  // Keeps at most 50 problems and drops exact repeats, so one fault seen at many slots is listed
  // once; anything found after the 50th is lost.
  void Problem(const std::string& text) {
    if (out_->problems.size() >= 50) return;
    if (std::find(out_->problems.begin(), out_->problems.end(), text) != out_->problems.end()) {
      return;
    }
    out_->problems.push_back(text);
  }

  // Why the index file could not be opened with the database: the file's
  // own problem when it has one, found in the table's key order.
  std::string IndexFileProblem() {
    IndexCheck check;
    // The file's own verification, run in the table's key order, comes first. Only when that
    // passes is the failure blamed on the index definitions.
    if (VerifyIndexFile(db_->index_path.c_str(), CompareKeys, &check) != 1) return check.problem;
    return "its index definitions cannot be read";
  }

  // required_ is a null-terminated list of index names, or null for no list. Each name must equal
  // some open index's name under FoldCompare.
  void CheckRequired() {
    if (required_ == nullptr) return;
    for (const char* const* name = required_; *name != nullptr; ++name) {
      bool found = false;
      for (IsamIndex* ix = db_->indexes; ix != nullptr && !found; ix = ix->next) {
        found = FoldCompare(ix->name.c_str(), *name) == 0;
      }
      if (!found) Problem(std::string("index ") + *name + " is missing");
    }
  }

  void CheckDataEnd() {
    if (db_->dir != nullptr && CbDataCutShort(db_->dir)) {
      Problem("data file is shorter than its last committed size (bytes were cut off)");
    }
  }

  // Slots follow one another from first_slot, each a 2-byte length prefix l and then |l| bytes. A
  // negative l is a free slot, which must have a size entry and a position entry in the free-space
  // map. A non-negative l is a record, which must have one key in every open index that has a
  // tree. The first slot that cannot be read or that runs past the end stops the walk, so later
  // slots give no expected entries.
  void WalkDataFile(std::vector<Entry>* expected) {
    int32_t size = 0;
    if (nvstore::jnl::FileSize(db_->file, &size) != 1) {
      Problem("data file size cannot be read");
      return;
    }
    int32_t pos = db_->first_slot;
    std::vector<uint8_t> bytes;
    ParsedRecord rec;
    std::vector<uint8_t> key;
    while (pos < size) {
      int16_t l;
      // Checking size - pos first keeps the 2-byte read inside the file.
      if (size - pos < 2 || nvstore::jnl::ReadAt(db_->file, pos, 2, &l) != 1) {
        Problem("slot at " + std::to_string(pos) + ": length prefix cut off by the end of file");
        return;
      }
      if (l == INT16_MIN) {
        Problem("slot at " + std::to_string(pos) + ": impossible length -32768");
        return;
      }
      int32_t n = l < 0 ? -l : l;
      // The sum is widened to 64 bits so that a slot near the int32 limit cannot wrap around and
      // pass the check.
      if (static_cast<int64_t>(pos) + 2 + n > size) {
        Problem("slot at " + std::to_string(pos) + ": " + std::to_string(n) +
                " bytes run past the end of file");
        return;
      }
      if (l < 0) {
        ++out_->free_slots;
        out_->free_bytes += n;
        // For a free slot at 1000 with prefix -30, the size entry holds 30 and has item 1000. The
        // position entry holds 1000 and has item 30. Both keys are written with PutBe, in 2 and 4
        // bytes.
        Entry s{std::vector<uint8_t>(3), pos};
        s.key[0] = kFamilySize;
        PutBe(s.key.data() + 1, static_cast<uint32_t>(n), 2);
        Entry p{std::vector<uint8_t>(5), n};
        p.key[0] = kFamilyPosition;
        PutBe(p.key.data() + 1, static_cast<uint32_t>(pos), 4);
        expected->push_back(std::move(s));
        expected->push_back(std::move(p));
      } else {
        ++out_->records;
        bytes.resize(static_cast<size_t>(n));
        if (n > 0 && nvstore::jnl::ReadAt(db_->file, pos + 2, n, bytes.data()) != 1) {
          Problem("record at " + std::to_string(pos) + " cannot be read");
          return;
        }
        // A record cut short is still parsed and keyed, so its index entries are still compared.
        if (!Complete(bytes)) Problem("record at " + std::to_string(pos) + " is cut short");
        ParseRecord(db_, bytes.data(), n, &rec);
        for (IsamIndex* ix = db_->indexes; ix != nullptr; ix = ix->next) {
          if (ix->tree == nullptr) continue;
          if (!BuildRecordKey(ix, rec, &key)) {
            Problem("record at " + std::to_string(pos) + ": key too long for index " + ix->name);
            continue;
          }
          expected->push_back({key, pos});
        }
      }
      pos += n + 2;
    }
  }

  // Every field lies inside the stored bytes.
  bool Complete(const std::vector<uint8_t>& bytes) {
    // Goes through the fields in order. String and C string fields run up to and including a 0
    // byte. Binary fields take binlens bytes, 16-bit integers 2, doubles 8 and every other type 4.
    // Example: fields String then Int16 need "ab\0" plus 2 bytes, 5 in all; with 4 bytes the check
    // fails. at never passes bytes.size(), so the subtraction cannot wrap.
    size_t at = 0;
    for (int f = 0; f < db_->nfields; ++f) {
      uint8_t t = db_->types[f];
      if (t == kIsamString || t == kIsamCString) {
        while (at < bytes.size() && bytes[at] != 0) ++at;
        if (at >= bytes.size()) return false;
        ++at;
      } else {
        size_t n = t == kIsamBinary ? db_->binlens[f]
                   : (t == kIsamInt16 || t == kIsamUInt16) ? 2
                   : t == kIsamDouble ? 8 : 4;
        if (bytes.size() - at < n) return false;
        at += n;
      }
    }
    return true;
  }

  // Moves the free-space handle's cursor from a find of the one-byte key 0 through every later
  // entry. Any result other than 1, CB_EXACT or CB_GREATER stops the loop; only -1 counts as a
  // failure. A key longer than cbbufsize() is reported as unreadable.
  bool ReadTree(std::vector<Entry>* actual) {
    CbTree* t = db_->space;
    uint8_t zero = 0;
    int32_t item = 0;
    int r = cbfind(t, &zero, 1, &item);
    std::vector<uint8_t> key(static_cast<size_t>(std::max(cbbufsize(), 1)));
    while (r == 1 || r == CB_EXACT || r == CB_GREATER) {
      int len = 0;
      if (cbcurr(t, &item) != 1 || cbkeylen(t, &len) != 1 || len < 1 ||
          len > static_cast<int>(key.size()) || cbkey(t, key.data(), len) != 1) {
        Problem("index file entry cannot be read");
        return false;
      }
      actual->push_back({std::vector<uint8_t>(key.begin(), key.begin() + len), item});
      r = cbnext(t, &item);
    }
    if (r == -1) {
      Problem(std::string("index file cannot be walked: ") + cberrorname(cbgeterror()));
      return false;
    }
    return true;
  }

  // A directory-family entry is an index definition, and its item is the index number. It must
  // parse and match the open index of that number by name (FoldCompare) and by fields. The set
  // catches a number defined twice; the second loop catches an open index that has no definition.
  void CheckDirectory(const std::vector<Entry>& actual) {
    std::set<int> numbers;
    for (const Entry& e : actual) {
      if (e.key[0] != kFamilyDirectory) continue;
      IsamIndex probe;
      probe.number = e.item;
      int r = ParseIndexDefinition(db_, &probe, e.key.data(), static_cast<int>(e.key.size()));
      IsamIndex* open = nullptr;
      for (IsamIndex* ix = db_->indexes; ix != nullptr; ix = ix->next) {
        if (ix->number == e.item) open = ix;
      }
      if (r != 1 || open == nullptr || FoldCompare(open->name.c_str(), probe.name.c_str()) != 0 ||
          open->fields != probe.fields) {
        Problem("index definition " + Describe(e) + " matches no open index");
      }
      // The duplicate check runs even when the definition matched nothing.
      if (!numbers.insert(e.item).second) Problem("index number used twice: " + Describe(e));
    }
    for (IsamIndex* ix = db_->indexes; ix != nullptr; ix = ix->next) {
      if (numbers.count(ix->number) == 0) Problem("index " + ix->name + " has no definition");
    }
  }

  // Tree order puts keys that CompareKeys finds equal next to each other. So comparing only
  // neighbours of the same index family is enough to find equal keys in a unique index, even when
  // their bytes differ.
  void CheckUnique(const std::vector<Entry>& actual) {
    for (size_t i = 1; i < actual.size(); ++i) {
      const Entry& a = actual[i - 1];
      const Entry& b = actual[i];
      uint8_t fam = b.key[0];
      if (fam == kFamilyDirectory || fam >= kFamilyPosition || a.key[0] != fam) continue;
      IsamIndex* ix = nullptr;
      for (IsamIndex* x = db_->indexes; x != nullptr; x = x->next) {
        if (x->number == fam) ix = x;
      }
      if (ix == nullptr || !ix->unique) continue;
      if (CompareKeys(a.key.data(), static_cast<int>(a.key.size()), b.key.data(),
                      static_cast<int>(b.key.size())) == 0) {
        Problem("unique index " + ix->name + " holds equal keys " + Describe(a) + " and " +
                Describe(b));
      }
    }
  }

  // Both lists are taken by value because they are sorted here. Directory entries are checked
  // elsewhere; index_entries counts only the keys of secondary indexes. set_difference works on
  // multisets: an entry expected twice but found once is reported missing once.
  void Compare(std::vector<Entry> expected, std::vector<Entry> actual) {
    std::vector<Entry> keys;
    for (const Entry& e : actual) {
      if (e.key[0] != kFamilyDirectory) keys.push_back(e);
    }
    for (const Entry& e : keys) {
      if (e.key[0] != kFamilyPosition && e.key[0] != kFamilySize) ++out_->index_entries;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(keys.begin(), keys.end());
    std::vector<Entry> missing, extra;
    std::set_difference(expected.begin(), expected.end(), keys.begin(), keys.end(),
                        std::back_inserter(missing));
    std::set_difference(keys.begin(), keys.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    for (const Entry& e : missing) Problem("missing entry " + Describe(e));
    for (const Entry& e : extra) Problem("entry without its slot or record " + Describe(e));
  }

  // The data file is walked before anything can fail, so records and the free-space counts are
  // filled even when the index file cannot be used. The result is 1 only if no problem at all was
  // recorded, data file problems included.
  int Run() {
    std::vector<Entry> expected, actual;
    WalkDataFile(&expected);
    CheckDataEnd();
    if (db_->space == nullptr) {
      Problem("index file " + db_->index_path + " cannot be used: " + IndexFileProblem());
      return -1;
    }
    CheckRequired();
    IndexCheck tree;
    if (VerifyTree(db_->space, &tree) != 1) {
      Problem("index file structure: " + tree.problem);
      return -1;
    }
    if (!ReadTree(&actual)) return -1;
    CheckDirectory(actual);
    CheckUnique(actual);
    Compare(std::move(expected), std::move(actual));
    return out_->problems.empty() ? 1 : -1;
  }

 private:
  IsamDb* db_;
  DatabaseCheck* out_;
  const char* const* required_;
};

}  // namespace

// Makes db the current database for the check and restores the previous one on every exit. A
// shared database takes the internal read lock only when this process holds none of the caller
// read, caller write or internal write bits. The ISAM error and the cb numbers are saved and put
// back, so the check leaves them as it found them.
int VerifyDatabase(IsamDb* db, DatabaseCheck* out, const char* const* required) {
  *out = DatabaseCheck();
  if (!ValidDb(db)) return -1;
  IsamDb* previous = Current();
  SetCurrent(db);
  bool locked = false;
  if (db->shared && (db->lock_bits & (kCallerRead | kCallerWrite | kInternalWrite)) == 0) {
    locked = TakeDbLock(db, kInternalRead) == 1;
    if (!locked) {
      out->problems.push_back("the database could not be locked for reading");
      SetCurrent(previous);
      return -1;
    }
  }
  int saved = isamerror();
  CbNumbers cb = SaveCbNumbers();
  int r = Checker(db, out, required).Run();
  if (locked) ReleaseDbLock(db, kInternalRead);
  RestoreCbNumbers(cb);
  isamseterror(saved);
  SetCurrent(previous);
  return r;
}

// Opens the table itself with isamopen(name, 1, 1), so that the index file is checked in the
// table's own key order.
int VerifyTableIndexFile(const char* name, IndexCheck* out) {
  *out = IndexCheck{};
  int saved = isamerror();
  CbNumbers cb = SaveCbNumbers();
  IsamDb* previous = Current();
  IsamDb* db = isamopen(name, 1, 1);
  if (db == nullptr) {
    out->error = CBE_OPEN;
    out->problem = std::string("the table cannot be opened: ") + isamerrmsg(isamerror());
    RestoreCbNumbers(cb);
    SetCurrent(previous);
    return -1;
  }
  // Keys of secondary indexes compare by their index's definition, found
  // through the current database.
  SetCurrent(db);
  // Under the table's read lock, so that no writer changes the file midway.
  bool locked = db->dir != nullptr && isamlock(db, 1) == 1;
  // A file that passes can still lack usable index definitions: db->space is null when the table
  // could not use the file. That case is turned into CBE_CORRUPT below.
  int r = VerifyIndexFile(db->index_path.c_str(), CompareKeys, out);
  if (locked) isamunlock(db, 1);
  if (r == 1 && db->space == nullptr) {
    out->error = CBE_CORRUPT;
    out->problem = "its index definitions cannot be read";
    r = -1;
  }
  isamclose(db);
  RestoreCbNumbers(cb);
  isamseterror(saved);
  SetCurrent(previous);
  return r;
}

}  // namespace nvstore
