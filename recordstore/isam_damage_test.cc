// Damaged data and index files: each damage gives its error number, never a
// crash or a read past the stored bytes, and never lets the store overwrite
// a live record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "tests/support/machine_fixture.h"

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

TEST_F(IsamDamageTest, RecordEndingEarlyReadsMissingFieldsAsEmpty) {
  ASSERT_NO_FATAL_FAILURE(Build(false));
  // The last record, C:\c / z, is cut to the two bytes "C:" (no zero byte,
  // no Remark) at the end of the file.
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
  ASSERT_EQ(isamreadrec(db, phys, bufs, sizes), 1);
  EXPECT_STREQ(static_cast<char*>(bufs[0]), "C:");
  EXPECT_STREQ(static_cast<char*>(bufs[1]), "");
  free(bufs[0]);
  free(bufs[1]);
  char whole[16];
  void* fields[2];
  ASSERT_EQ(isamgetrec(db, phys, whole, sizeof whole, fields), 1);
  EXPECT_EQ(fields[1], nullptr);
  EXPECT_EQ(isamnext(db, phys), -3);
}

}  // namespace
