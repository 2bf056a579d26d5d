// Damaged data and index files: each damage gives its error number, never a
// crash or a read past the stored bytes, and never lets the store overwrite
// a live record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "support/machine_fixture.h"

namespace {

const char* const kNoteFields[] = {"Path", "Remark", nullptr};
constexpr int kFirstSlot = 16;  // 4 + "Path\0Remark\0"

class IsamDamageTest : public nvtest::MachineTest {
 public:
  std::string DataPath() { return machine_.Host("C:\\nv.db"); }
  std::string IndexPath() { return machine_.Host("C:\\nv.idx"); }

 protected:
  void TearDown() override { isamexit(); }

  // The notes table with records C:\a / x, C:\bb / yy, C:\c / z; C:\bb is
  // deleted when `with_free_slot`.
  void Build(bool with_free_slot) {
    IsamDb* db = isamcreate("C:\\nv", 512, kNoteFields);
    ASSERT_NE(db, nullptr);
    const char* key[] = {"Path", nullptr};
    ASSERT_EQ(isamaddindex(db, "INDX_Path,U", key), 1);
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    for (auto [p, r] : {std::pair{"C:\\a", "x"}, {"C:\\bb", "yy"}, {"C:\\c", "z"}}) {
      const void* v[] = {p, r};
      ASSERT_EQ(isamaddrec(db, nullptr, v), 1);
    }
    if (with_free_slot) {
      const void* v[] = {"C:\\bb"};
      ASSERT_EQ(isamfind(db, ix, v), 2);
      ASSERT_EQ(isamdelrec(db, ix), 1);
    }
    ASSERT_EQ(isamclose(db), 1);
  }

 public:
  static void Patch(const std::string& path, size_t at, const std::string& bytes) {
    std::string f = nvtest::PrivateMachine::ReadFile(path);
    if (at + bytes.size() > f.size()) f.resize(at + bytes.size());
    f.replace(at, bytes.size(), bytes);
    nvtest::PrivateMachine::WriteFile(path, f);
  }
  static void Truncate(const std::string& path, size_t size) {
    std::string f = nvtest::PrivateMachine::ReadFile(path);
    f.resize(std::min(size, f.size()));
    nvtest::PrivateMachine::WriteFile(path, f);
  }
  static std::string Le16(int v) {
    int16_t x = static_cast<int16_t>(v);
    return std::string(reinterpret_cast<char*>(&x), 2);
  }
  // Positions `ix` on `path` and reads its record: the result of the read
  // (or of the search when it finds nothing) and the values read.
  static int ReadNote(IsamDb* db, IsamIndex* ix, const std::string& path, std::string* got_path,
                      std::string* got_remark) {
    const void* key[] = {path.c_str()};
    int found = isamfind(db, ix, key);
    if (found != 2) return found;
    void* bufs[2] = {malloc(1), malloc(1)};
    int sizes[2] = {1, 1};
    int r = isamreadrec(db, ix, bufs, sizes);
    if (r == 1) {
      *got_path = static_cast<char*>(bufs[0]);
      *got_remark = static_cast<char*>(bufs[1]);
    }
    free(bufs[0]);
    free(bufs[1]);
    return r;
  }
};

TEST_F(IsamDamageTest, DamagedHeaderRefusesTheOpen) {
  struct Case {
    const char* what;
    std::function<void(IsamDamageTest*)> damage;
  } cases[] = {
      {"shorter than the header", [](IsamDamageTest* t) { Truncate(t->DataPath(), 3); }},
      {"negative T", [](IsamDamageTest* t) { Patch(t->DataPath(), 0, Le16(-12)); }},
      {"T beyond the file", [](IsamDamageTest* t) { Patch(t->DataPath(), 0, Le16(30000)); }},
      {"N above the strings", [](IsamDamageTest* t) { Patch(t->DataPath(), 2, Le16(3)); }},
      {"no fields", [](IsamDamageTest* t) { Patch(t->DataPath(), 0, Le16(0) + Le16(0)); }},
      {"unterminated names", [](IsamDamageTest* t) { Patch(t->DataPath(), 15, "R"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(false));
    c.damage(this);
    EXPECT_EQ(isamopen("C:\\nv", 0, 0), nullptr);
    EXPECT_EQ(isamerror(), ISAM_FILE_IO);
    EXPECT_EQ(isamopen("C:\\nv", 1, 1), nullptr);
    EXPECT_EQ(isamerror(), ISAM_FILE_IO);
  }
}

TEST_F(IsamDamageTest, DamagedIndexFileLeavesThePhysicalIndex) {
  struct Case {
    const char* what;
    std::function<void(IsamDamageTest*)> damage;
  } cases[] = {
      {"missing", [](IsamDamageTest* t) { remove(t->IndexPath().c_str()); }},
      {"empty", [](IsamDamageTest* t) { Truncate(t->IndexPath(), 0); }},
      {"control record bit flipped", [](IsamDamageTest* t) { Patch(t->IndexPath(), 3, "\x40"); }},
      {"garbage", [](IsamDamageTest* t) {
         Patch(t->IndexPath(), 0, std::string(600, '\xA5'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(true));
    c.damage(this);
    IsamDb* db = isamopen("C:\\nv", 0, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(isamindex(db, "INDX_Path,U"), nullptr);
    EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
    IsamIndex* phys = isamindex(db, "Physical Index");
    ASSERT_NE(phys, nullptr);
    int records = 0;
    for (int r = isamfirst(db, phys); r == 1; r = isamnext(db, phys)) ++records;
    EXPECT_EQ(records, 2);
    nvstore::DatabaseCheck check;
    EXPECT_EQ(nvstore::VerifyDatabase(db, &check), -1);
    EXPECT_EQ(isamclose(db), 1);
  }
}

TEST_F(IsamDamageTest, DamagedSlotsGiveErrorsAndNoOverwrite) {
  // Slots after Build(true): C:\a / x at 16 (7), free 9 bytes at 25, C:\c / z at 36 (7).
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    int read_error;   // reading C:\c through the index
    int add_error;    // adding a record that the free slot would take
  } cases[] = {
      // The record's length runs past the end of the file.
      {"length past the end", 36, Le16(30000), ISAM_FILE_IO, 0},
      // The record's slot reads as free: the index names no record.
      {"record marked free", 36, Le16(-7), ISAM_INDEX_CORRUPT, 0},
      // The map's free slot holds a record: it must not be overwritten.
      {"free slot marked live", 25, Le16(9), 0, ISAM_INDEX_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(true));
    Patch(DataPath(), c.at, c.bytes);
    std::string before = nvtest::PrivateMachine::ReadFile(DataPath());
    IsamDb* db = isamopen("C:\\nv", 0, 0);
    ASSERT_NE(db, nullptr);
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    const void* key[] = {"C:\\c"};
    ASSERT_EQ(isamfind(db, ix, key), 2);
    void* bufs[2] = {malloc(1), malloc(1)};
    int sizes[2] = {1, 1};
    EXPECT_EQ(isamreadrec(db, ix, bufs, sizes), c.read_error ? -1 : 1);
    if (c.read_error) {
      EXPECT_EQ(isamerror(), c.read_error);
    }
    free(bufs[0]);
    free(bufs[1]);
    const void* rec[] = {"C:\\d", "w"};
    EXPECT_EQ(isamaddrec(db, nullptr, rec), c.add_error ? -1 : 1);
    if (c.add_error) {
      EXPECT_EQ(isamerror(), c.add_error);
      EXPECT_EQ(nvtest::PrivateMachine::ReadFile(DataPath()), before);
    }
    nvstore::DatabaseCheck check;
    EXPECT_EQ(nvstore::VerifyDatabase(db, &check), -1);
    EXPECT_FALSE(check.problems.empty());
    EXPECT_EQ(isamclose(db), 1);
  }
}

TEST_F(IsamDamageTest, RecordEndingEarlyIsRefusedNotFilledIn) {
  ASSERT_NO_FATAL_FAILURE(Build(false));
  // The last record, C:\c / z, is cut to the two bytes "C:" (no zero byte,
  // no Remark) at the end of the file: reading it must fail rather than
  // make up the missing fields.
  std::string f = nvtest::PrivateMachine::ReadFile(DataPath());
  int16_t l;
  memcpy(&l, f.data() + kFirstSlot, 2);
  ASSERT_EQ(l, 7);
  size_t last = kFirstSlot + 9 + 11;  // after C:\a / x (7) and C:\bb / yy (9)
  memcpy(&l, f.data() + last, 2);
  ASSERT_EQ(l, 7);
  Truncate(DataPath(), last);
  Patch(DataPath(), last, Le16(2) + "C:");
  IsamDb* db = isamopen("C:\\nv", 0, 1);
  ASSERT_NE(db, nullptr);
  IsamIndex* phys = isamindex(db, "Physical Index");
  ASSERT_EQ(isamfirst(db, phys), 1);
  ASSERT_EQ(isamnext(db, phys), 1);
  ASSERT_EQ(isamnext(db, phys), 1);
  void* bufs[2] = {malloc(1), malloc(1)};
  int sizes[2] = {1, 1};
  EXPECT_EQ(isamreadrec(db, phys, bufs, sizes), -1);
  EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  free(bufs[0]);
  free(bufs[1]);
  char whole[16];
  void* fields[2];
  EXPECT_EQ(isamgetrec(db, phys, whole, sizeof whole, fields), -1);
  EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  char path[8], remark[8];
  void* fixed[] = {path, remark};
  EXPECT_EQ(isamreadfixed(db, phys, fixed, nullptr), -1);
  EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  EXPECT_EQ(isamnext(db, phys), -3);
  EXPECT_EQ(isamclose(db), 1);
}

TEST_F(IsamDamageTest, DamagedRecordIsRefusedForReadsAndChanges) {
  // Slots after Build(false): C:\a / x at 16 (7), C:\bb / yy at 25 (9),
  // C:\c / z at 36 (7), end of file at 45.
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    const char* path;  // the record acted on
    int read;          // result of reading it
  } cases[] = {
      // The index names C:\bb, the slot holds C:\cb.
      {"path changed", 25 + 2 + 3, "c", "C:\\bb", -1},
      // The length ends inside the Path: the fields do not fit the slot.
      {"length cuts the fields", 25, Le16(5), "C:\\bb", -1},
      // The length swallows the next record and ends where C:\c begins. The
      // read gives C:\a's own fields, but freeing the slot, whole or its
      // tail, would free C:\bb along with it.
      {"length swallows the next record", 16, Le16(18), "C:\\a", 1},
      // Same, ending inside C:\c.
      {"length ends inside a record", 16, Le16(22), "C:\\a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(false));
    Patch(DataPath(), c.at, c.bytes);
    std::string before = nvtest::PrivateMachine::ReadFile(DataPath());
    IsamDb* db = isamopen("C:\\nv", 1, 0);
    ASSERT_NE(db, nullptr);
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    ASSERT_NE(ix, nullptr);
    std::string path, remark;
    EXPECT_EQ(ReadNote(db, ix, c.path, &path, &remark), c.read);
    if (c.read == 1) {
      EXPECT_EQ(path, c.path);
    } else {
      EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
    }
    // Longer (the record moves), shorter (the slot shrinks), deleted.
    for (const char* text : {"a remark much longer than before", ""}) {
      const void* key[] = {c.path};
      ASSERT_EQ(isamfind(db, ix, key), 2);
      const void* values[] = {c.path, text};
      EXPECT_EQ(isammodrec(db, ix, values), -1) << text;
      EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
    }
    const void* key[] = {c.path};
    ASSERT_EQ(isamfind(db, ix, key), 2);
    EXPECT_EQ(isamdelrec(db, ix), -1);
    EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
    EXPECT_EQ(nvtest::PrivateMachine::ReadFile(DataPath()), before);
    nvstore::DatabaseCheck check;
    EXPECT_EQ(nvstore::VerifyDatabase(db, &check), -1);
    EXPECT_EQ(isamclose(db), 1);
  }
}

TEST_F(IsamDamageTest, CopyStopsAtADamagedRecord) {
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    const char* order;  // index the copy follows (nullptr: file order)
  } cases[] = {
      {"path changed, key order", 25 + 2 + 3, "c", "INDX_Path,U"},
      {"length cuts the fields, key order", 25, Le16(5), "INDX_Path,U"},
      {"length cuts the fields, file order", 25, Le16(5), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(false));
    Patch(DataPath(), c.at, c.bytes);
    EXPECT_EQ(isamcopy("C:\\nv", "C:\\copy", c.order, 0), -1);
    EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  }
}

TEST_F(IsamDamageTest, ChangingTheCaseOfAPathKeepsItReadable) {
  // The index's entry takes the new bytes; the cursor that stands on it
  // must carry them too, or the record check would call it damaged.
  ASSERT_NO_FATAL_FAILURE(Build(false));
  IsamDb* db = isamopen("C:\\nv", 1, 0);
  ASSERT_NE(db, nullptr);
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  const void* key[] = {"C:\\bb"};
  ASSERT_EQ(isamfind(db, ix, key), 2);
  const void* values[] = {"C:\\BB", "yy"};
  ASSERT_EQ(isammodrec(db, ix, values), 1);
  std::string path, remark;
  void* bufs[2] = {malloc(1), malloc(1)};
  int sizes[2] = {1, 1};
  EXPECT_EQ(isamreadrec(db, ix, bufs, sizes), 1) << isamerrmsg(isamerror());
  EXPECT_STREQ(static_cast<char*>(bufs[0]), "C:\\BB");
  free(bufs[0]);
  free(bufs[1]);
  EXPECT_EQ(ReadNote(db, ix, "c:\\bb", &path, &remark), 1);
  EXPECT_EQ(path, "C:\\BB");
  EXPECT_EQ(isamclose(db), 1);
}

// Bytes flipped anywhere among the slots: a read gives a record's own data
// or an error, and changes through the index never spread the damage to
// records that were sound.
TEST_F(IsamDamageTest, FlippedBytesNeverSpreadToSoundRecords) {
  std::mt19937 rng(17);
  auto text = [&rng](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += static_cast<char>('a' + rng() % 26);
    return t;
  };
  std::map<std::string, std::string> pristine;
  {
    IsamDb* db = isamcreate("C:\\nv", 512, kNoteFields);
    ASSERT_NE(db, nullptr);
    const char* key[] = {"Path", nullptr};
    ASSERT_EQ(isamaddindex(db, "INDX_Path,U", key), 1);
    for (int i = 0; i < 100; ++i) {
      std::string p = (i % 2 ? "C:\\Docs\\Note" : "C:\\docs\\note") + std::to_string(i);
      std::string r = text(static_cast<int>(rng() % 60));
      const void* v[] = {p.c_str(), r.c_str()};
      ASSERT_EQ(isamaddrec(db, nullptr, v), 1);
      pristine[p] = r;
    }
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    for (int i = 0; i < 100; i += 7) {
      std::string p = (i % 2 ? "C:\\Docs\\Note" : "C:\\docs\\note") + std::to_string(i);
      const void* v[] = {p.c_str()};
      ASSERT_EQ(isamfind(db, ix, v), 2);
      ASSERT_EQ(isamdelrec(db, ix), 1);
      pristine.erase(p);
    }
    ASSERT_EQ(isamclose(db), 1);
  }
  const std::string data = nvtest::PrivateMachine::ReadFile(DataPath());
  const std::string index = nvtest::PrivateMachine::ReadFile(IndexPath());
  const std::string journal_path = machine_.Host("C:\\nv.jnl");
  const std::string journal = nvtest::PrivateMachine::ReadFile(journal_path);
  // Slot of each record: [start, end) in the data file.
  std::map<std::string, std::pair<size_t, size_t>> slot;
  for (size_t pos = kFirstSlot; pos + 2 <= data.size();) {
    int16_t l;
    memcpy(&l, data.data() + pos, 2);
    size_t n = l < 0 ? -l : l;
    if (l >= 0) slot[std::string(data.c_str() + pos + 2)] = {pos, pos + 2 + n};
    pos += 2 + n;
  }
  ASSERT_EQ(slot.size(), pristine.size());
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    nvtest::PrivateMachine::WriteFile(DataPath(), data);
    nvtest::PrivateMachine::WriteFile(IndexPath(), index);
    nvtest::PrivateMachine::WriteFile(journal_path, journal);
    std::string damaged_file = data;
    std::set<size_t> flipped;
    for (int k = 0; k < 3; ++k) {
      size_t at = kFirstSlot + rng() % (data.size() - kFirstSlot);
      damaged_file[at] = static_cast<char>(damaged_file[at] ^ (1 + rng() % 255));
      flipped.insert(at);
    }
    nvtest::PrivateMachine::WriteFile(DataPath(), damaged_file);
    std::set<std::string> damaged;
    for (const auto& [p, range] : slot) {
      for (size_t at : flipped) {
        if (at >= range.first && at < range.second) damaged.insert(p);
      }
    }
    IsamDb* db = isamopen("C:\\nv", 1, 0);
    ASSERT_NE(db, nullptr);
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    ASSERT_NE(ix, nullptr);
    std::map<std::string, std::string> model = pristine;
    int i = 0;
    for (const auto& [p, r] : pristine) {
      std::string path, remark;
      int got = ReadNote(db, ix, p, &path, &remark);
      if (damaged.count(p) == 0) {
        ASSERT_EQ(got, 1) << p << ": " << isamerrmsg(isamerror());
        EXPECT_EQ(remark, r) << p;
      } else if (got == 1) {
        EXPECT_EQ(path, p);  // never another record's data
      }
      if (got != 1) continue;
      // Change some, delete some; a refusal leaves the record as it was.
      if (i % 3 == 0) {
        std::string now = text(static_cast<int>(rng() % 90));
        const void* v[] = {p.c_str(), now.c_str()};
        if (isammodrec(db, ix, v) == 1) model[p] = now;
      } else if (i % 3 == 1) {
        if (isamdelrec(db, ix) == 1) model.erase(p);
      }
      ++i;
    }
    for (int k = 0; k < 20; ++k) {
      std::string p = "C:\\new\\" + std::to_string(k);
      std::string r = text(static_cast<int>(rng() % 80));
      const void* v[] = {p.c_str(), r.c_str()};
      if (isamaddrec(db, nullptr, v) == 1) model[p] = r;
    }
    ASSERT_EQ(isamclose(db), 1);
    db = isamopen("C:\\nv", 1, 1);
    ASSERT_NE(db, nullptr);
    ix = isamindex(db, "INDX_Path,U");
    for (const auto& [p, r] : model) {
      if (damaged.count(p) != 0) continue;
      std::string path, remark;
      ASSERT_EQ(ReadNote(db, ix, p, &path, &remark), 1) << p << ": " << isamerrmsg(isamerror());
      EXPECT_EQ(path, p);
      EXPECT_EQ(remark, r) << p;
    }
    for (const auto& [p, r] : pristine) {
      if (model.count(p) == 0) {
        const void* v[] = {p.c_str()};
        EXPECT_NE(isamfind(db, ix, v), 2) << p << " was deleted";
      }
    }
    ASSERT_EQ(isamclose(db), 1);
  }
}

// A data file that lost its last bytes: the cut record cannot be read, and
// nothing is appended inside it.
TEST_F(IsamDamageTest, DataFileCutShortRefusesWrites) {
  struct Case {
    const char* what;
    size_t cut;  // bytes cut off the end
  } cases[] = {{"inside the last record", 1}, {"the whole last record", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(false));
    std::string whole = nvtest::PrivateMachine::ReadFile(DataPath());
    ASSERT_EQ(whole.size(), 45u);
    Truncate(DataPath(), whole.size() - c.cut);
    for (int shared : {1, 0}) {
      SCOPED_TRACE(shared ? "shared" : "exclusive");
      IsamDb* db = isamopen("C:\\nv", shared, 0);
      ASSERT_NE(db, nullptr);
      IsamIndex* ix = isamindex(db, "INDX_Path,U");
      std::string path, remark;
      EXPECT_EQ(ReadNote(db, ix, "C:\\c", &path, &remark), -1);
      EXPECT_EQ(ReadNote(db, ix, "C:\\a", &path, &remark), 1);
      EXPECT_EQ(remark, "x");
      const void* values[] = {"C:\\d", "w"};
      EXPECT_EQ(isamaddrec(db, nullptr, values), -1);
      EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
      const void* key[] = {"C:\\a"};
      ASSERT_EQ(isamfind(db, ix, key), 2);
      const void* longer[] = {"C:\\a", "a longer note that moves to the end"};
      EXPECT_EQ(isammodrec(db, ix, longer), -1);
      EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
      EXPECT_EQ(nvtest::PrivateMachine::ReadFile(DataPath()), whole.substr(0, 45 - c.cut));
      nvstore::DatabaseCheck check;
      EXPECT_EQ(nvstore::VerifyDatabase(db, &check), -1);
      bool named = false;
      for (const std::string& p : check.problems) named = named || p.find("shorter") != p.npos;
      EXPECT_TRUE(named);
      EXPECT_EQ(isamclose(db), 1);
    }
  }
}

}  // namespace
