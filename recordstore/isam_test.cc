// Databases, records, free space and indexes in one process: the file
// layouts byte for byte, slot reuse and coalescing, index definitions and
// searches, and the errors each misuse gives.
#include "recordstore/isam.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam_internal.h"
#include "recordstore/btree.h"
#include "recordstore/errors.h"
#include "recordstore/isam_verify.h"
#include "support/machine_fixture.h"

namespace {

const char* const kNoteFields[] = {"Path", "Remark", nullptr};

class IsamTest : public nvtest::MachineTest {
 protected:
  void TearDown() override { isamexit(); }

  // The data file as it is on disk once the open databases committed what
  // they gathered (a table opened exclusively writes its changes at its
  // flush or close).
  std::string DataFile(const char* name = "C:\\nv") {
    for (IsamDb* db : nvstore::isam::OpenDatabases()) {
      if (db->dir != nullptr) {
        EXPECT_EQ(cbflush(db->dir), 1);
      }
    }
    return nvtest::PrivateMachine::ReadFile(machine_.Host(std::string(name) + ".db"));
  }

  // A notes table: fields Path and Remark, unique index over Path.
  IsamDb* NotesDb(const char* name = "C:\\nv") {
    IsamDb* db = isamcreate(name, 512, kNoteFields);
    EXPECT_NE(db, nullptr) << isamerrmsg(isamerror());
    const char* key[] = {"Path", nullptr};
    EXPECT_EQ(isamaddindex(db, "INDX_Path,U", key), 1) << isamerrmsg(isamerror());
    return db;
  }

  static int Add(IsamDb* db, const std::string& path, const std::string& remark,
                 IsamIndex* index = nullptr) {
    const void* values[] = {path.c_str(), remark.c_str()};
    return isamaddrec(db, index, values);
  }

  static int Find(IsamDb* db, IsamIndex* ix, const std::string& path) {
    const void* values[] = {path.c_str(), nullptr};
    return isamfind(db, ix, values);
  }

  // Reads Path and Remark of the current record of ix.
  static std::pair<std::string, std::string> Read(IsamDb* db, IsamIndex* ix) {
    void* bufs[2] = {malloc(4), malloc(4)};
    int sizes[2] = {4, 4};
    int r = isamreadrec(db, ix, bufs, sizes);
    std::pair<std::string, std::string> out;
    if (r == 1) out = {static_cast<char*>(bufs[0]), static_cast<char*>(bufs[1])};
    free(bufs[0]);
    free(bufs[1]);
    return out;
  }

  static void ExpectSound(IsamDb* db) {
    nvstore::DatabaseCheck check;
    EXPECT_EQ(nvstore::VerifyDatabase(db, &check), 1);
    for (const std::string& p : check.problems) ADD_FAILURE() << p;
  }

  // (position, length) of every slot of the data file.
  std::vector<std::pair<int, int>> Slots(const char* name = "C:\\nv") {
    std::string f = DataFile(name);
    int16_t t;
    memcpy(&t, f.data(), 2);
    std::vector<std::pair<int, int>> slots;
    for (size_t pos = 4 + t; pos + 2 <= f.size();) {
      int16_t l;
      memcpy(&l, f.data() + pos, 2);
      slots.emplace_back(static_cast<int>(pos), l);
      pos += (l < 0 ? -l : l) + 2;
    }
    return slots;
  }
};

TEST_F(IsamTest, NotesDataFileLayoutByteForByte) {
  IsamDb* db = isamcreate("C:\\nv", 512, kNoteFields);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DataFile(), std::string("\x0c\x00\x02\x00Path\0Remark\0", 16));
  ASSERT_EQ(Add(db, "C:\\a", "x"), 1);
  EXPECT_EQ(DataFile().substr(16), std::string("\x07\x00" "C:\\a\0x\0", 9));
  EXPECT_STREQ(isamdbname(db), "C:\\nv.db");
  EXPECT_EQ(isamclose(db), 1);
  // The index file is a B+tree file whose first two bytes give its block size.
  std::string idx = nvtest::PrivateMachine::ReadFile(machine_.Host("C:\\nv.idx"));
  ASSERT_GE(idx.size(), 512u);
  EXPECT_EQ(static_cast<uint8_t>(idx[0]) | static_cast<uint8_t>(idx[1]) << 8, 512);
}

TEST_F(IsamTest, FileNamesReplaceTheExtension) {
  struct Case {
    const char* name;
    const char* data;
  } cases[] = {
      {"C:\\x.tmp", "C:\\x.db"},
      {"C:\\x", "C:\\x.db"},
      {"C:\\d.v\\x", "C:\\d.v\\x.db"},
  };
  ASSERT_EQ(mkdir(machine_.Host("C:\\d.v").c_str(), 0700), 0);
  for (const Case& c : cases) {
    IsamDb* db = isamcreate(c.name, 0, kNoteFields);
    ASSERT_NE(db, nullptr) << c.name << ": " << isamerrmsg(isamerror());
    EXPECT_STREQ(isamdbname(db), c.data);
    EXPECT_EQ(isamclose(db), 1);
    EXPECT_TRUE(nvtest::PrivateMachine::Exists(machine_.Host(c.data)));
  }
}

TEST_F(IsamTest, FieldDeclarationsGiveTypesAndLengths) {
  struct Case {
    const char* spec;
    int type;
    int len;
  } cases[] = {
      {"Name", 0, 0},       {"Name,S", 0, 0},     {"Name,c", 1, 0},   {"N,I", 2, 0},
      {"N,u", 3, 0},        {"N,L", 4, 0},        {"N,F", 5, 0},      {"N,d", 6, 0},
      {"N,B:300", 7, 300},  {"N,B", 7, 1},        {"N,B:0", 7, 1},    {"N,b:99999", 7, 32767},
      {"N,B12", 7, 12},     {"N,Q", 0, 0},        {"N,", 0, 0},
  };
  std::vector<const char*> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  specs.push_back(nullptr);
  IsamDb* db = isamcreate("C:\\types", 512, specs.data());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(isamfieldcount(db), static_cast<int>(std::size(cases)));
  const char* const* names = isamfieldnames(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_STREQ(names[i], cases[i].spec);
    EXPECT_EQ(isamfieldtype(db, static_cast<int>(i)), cases[i].type) << cases[i].spec;
    EXPECT_EQ(isamfieldlen(db, static_cast<int>(i)), cases[i].len) << cases[i].spec;
  }
  EXPECT_EQ(names[std::size(cases)], nullptr);
  for (int bad : {-1, static_cast<int>(std::size(cases))}) {
    EXPECT_EQ(isamfieldtype(db, bad), -1);
    EXPECT_EQ(isamerror(), ISAM_FIELD_NUMBER);
    EXPECT_EQ(isamfieldlen(db, bad), -1);
  }
}

TEST_F(IsamTest, AllTypesRoundTripThroughReadAndGetrec) {
  const char* specs[] = {"S", "C,C", "I,I", "U,U", "L,L", "F,F", "D,D", "B,B:5", nullptr};
  IsamDb* db = isamcreate("C:\\all", 512, specs);
  ASSERT_NE(db, nullptr);
  int16_t i = -7;
  uint16_t u = 65000;
  int32_t l = -123456;
  float f = 1.5f;
  double d = -2.25;
  const char bin[5] = {1, 0, 2, 0, 3};
  const void* values[] = {"text", "Case", &i, &u, &l, &f, &d, bin};
  IsamIndex* phys = isamindex(db, "physical index");
  ASSERT_NE(phys, nullptr);
  ASSERT_EQ(isamaddrec(db, phys, values), 1);
  int len = 0;
  ASSERT_EQ(isamreclen(db, phys, &len), 1);
  EXPECT_EQ(len, 5 + 5 + 2 + 2 + 4 + 4 + 8 + 5);

  char s[2], c[8];
  int16_t ri;
  uint16_t ru;
  int32_t rl;
  float rf;
  double rd;
  char rb[5];
  void* bufs[] = {malloc(2), c, &ri, &ru, &rl, &rf, &rd, rb};
  int sizes[] = {2, 8, 2, 2, 4, 4, 8, 5};
  ASSERT_EQ(isamreadrec(db, phys, bufs, sizes), 1);
  EXPECT_EQ(sizes[0], 5);  // the string buffer grew to the value
  EXPECT_STREQ(static_cast<char*>(bufs[0]), "text");
  EXPECT_STREQ(c, "Case");
  EXPECT_EQ(ri, i);
  EXPECT_EQ(ru, u);
  EXPECT_EQ(rl, l);
  EXPECT_EQ(rf, f);
  EXPECT_EQ(rd, d);
  EXPECT_EQ(memcmp(rb, bin, 5), 0);
  free(bufs[0]);

  // A fixed read never grows: a short buffer gives 23.
  void* fixed[] = {s, c, &ri, &ru, &rl, &rf, &rd, rb};
  int small[] = {2, 8, 2, 2, 4, 4, 8, 5};
  EXPECT_EQ(isamreadfixed(db, phys, fixed, small), -1);
  EXPECT_EQ(isamerror(), ISAM_FIELD_TOO_LONG);
  int wrong[] = {5, 8, 2, 2, 2, 4, 8, 5};  // the int32 buffer is too small
  char s5[5];
  void* fixed5[] = {s5, c, &ri, &ru, &rl, &rf, &rd, rb};
  EXPECT_EQ(isamreadrec(db, phys, fixed5, wrong), -1);
  EXPECT_EQ(isamerror(), ISAM_FIELD_TOO_LONG);
  EXPECT_EQ(isamreadfixed(db, phys, fixed5, nullptr), 1);
  EXPECT_STREQ(s5, "text");
  EXPECT_EQ(isamreadrec(db, phys, nullptr, sizes), -1);
  EXPECT_EQ(isamerror(), ISAM_NULL_ARGUMENT);

  char whole[64];
  void* fields[8];
  ASSERT_EQ(isamgetrec(db, phys, whole, sizeof whole, fields), 1);
  EXPECT_STREQ(static_cast<char*>(fields[1]), "Case");
  EXPECT_EQ(memcmp(fields[6], &d, 8), 0);
  // Too small: size - 1 bytes and a zero; fields beyond the cut are null.
  char cut[8];
  EXPECT_EQ(isamgetrec(db, phys, cut, sizeof cut, fields), -1);
  EXPECT_EQ(isamerror(), ISAM_BUFFER_TOO_SMALL);
  EXPECT_STREQ(static_cast<char*>(fields[0]), "text");
  EXPECT_STREQ(static_cast<char*>(fields[1]), "Ca");
  EXPECT_EQ(fields[2], nullptr);
  ExpectSound(db);
}

// Deleting the record C:\a / x (7 bytes) between two others, then adding a
// record of a given data length: taken whole below m = 4 bytes of
// remainder, else split.
TEST_F(IsamTest, FreeSlotReusedWholeOrSplit) {
  struct Case {
    std::string path, remark;
    int prefix;      // length written at the reused slot
    int remainder;   // free slot left behind (0 = none)
  } cases[] = {
      {"C:\\b", "y", 7, 0},   // same length: whole
      {"C:\\", "", 7, 0},     // two bytes shorter (D = 5, remainder 2 < m): whole, slack 2
      {"C", "", 3, 2},        // D = 3: split, free slot of 7 - 3 - 2 = 2 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IsamDb* db = NotesDb();
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    ASSERT_EQ(Add(db, "C:\\0", "first"), 1);
    ASSERT_EQ(Add(db, "C:\\a", "x"), 1);
    ASSERT_EQ(Add(db, "C:\\z", "last"), 1);
    auto before = Slots();
    ASSERT_EQ(before.size(), 3u);
    int pos = before[1].first;
    ASSERT_EQ(Find(db, ix, "C:\\A"), 2);  // case does not matter
    ASSERT_EQ(isamdelrec(db, ix), 1);
    EXPECT_EQ(Slots()[1], std::make_pair(pos, -7));
    ExpectSound(db);
    ASSERT_EQ(Add(db, c.path, c.remark, ix), 1);
    auto after = Slots();
    EXPECT_EQ(after[1], std::make_pair(pos, c.prefix));
    if (c.remainder > 0) {
      ASSERT_EQ(after.size(), 4u);
      EXPECT_EQ(after[2], std::make_pair(pos + c.prefix + 2, -c.remainder));
    } else {
      EXPECT_EQ(after.size(), 3u);
    }
    EXPECT_EQ(Read(db, ix), std::make_pair(c.path, c.remark));
    ExpectSound(db);
    ASSERT_EQ(isamclose(db), 1);
  }
}

// Four records of lengths 7, 8, 9, 10; deleting some of them in an order
// leaves the free slots listed (position index, size).
TEST_F(IsamTest, FreedSlotsCoalesceInTheFourCases) {
  struct Case {
    const char* name;
    std::vector<int> deletes;                  // record numbers 0 ... 3 in order
    std::vector<std::pair<int, int>> free;     // (first record covered, size)
  } cases[] = {
      {"alone", {1}, {{1, 8}}},
      {"before adjacent", {0, 1}, {{0, 7 + 8 + 2}}},
      {"after adjacent", {2, 1}, {{1, 8 + 9 + 2}}},
      {"both adjacent", {0, 2, 1}, {{0, 7 + 8 + 9 + 4}}},
      {"not adjacent", {0, 2}, {{0, 7}, {2, 9}}},
      {"all", {3, 0, 2, 1}, {{0, 7 + 8 + 9 + 10 + 6}}},
  };
  const char* remarks[] = {"x", "xy", "xyz", "xyzw"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsamDb* db = NotesDb();
    IsamIndex* ix = isamindex(db, "INDX_Path,U");
    std::vector<std::string> paths = {"C:\\a", "C:\\b", "C:\\c", "C:\\d"};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Add(db, paths[i] + "", remarks[i]), 1);
    // Lengths 5 + remark + 1 = 7, 8, 9, 10.
    auto slots = Slots();
    ASSERT_EQ(slots.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slots[i].second, 7 + i);
    for (int d : c.deletes) {
      ASSERT_EQ(Find(db, ix, paths[d]), 2);
      ASSERT_EQ(isamdelrec(db, ix), 1);
      ExpectSound(db);
    }
    std::vector<std::pair<int, int>> free;
    for (auto [pos, len] : Slots()) {
      if (len < 0) {
        int which = -1;
        for (int i = 0; i < 4; ++i) {
          if (slots[i].first == pos) which = i;
        }
        free.emplace_back(which, -len);
      }
    }
    EXPECT_EQ(free, c.free);
    ASSERT_EQ(isamclose(db), 1);
  }
}

TEST_F(IsamTest, LargestFreeSlotIsTakenFirst) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  ASSERT_EQ(Add(db, "C:\\small", ""), 1);                   // 10 bytes
  ASSERT_EQ(Add(db, "C:\\keep1", ""), 1);
  ASSERT_EQ(Add(db, "C:\\large", std::string(40, 'r')), 1);  // 50 bytes
  ASSERT_EQ(Add(db, "C:\\keep2", ""), 1);
  for (const char* p : {"C:\\small", "C:\\large"}) {
    ASSERT_EQ(Find(db, ix, p), 2);
    ASSERT_EQ(isamdelrec(db, ix), 1);
  }
  auto slots = Slots();
  ASSERT_EQ(Add(db, "C:\\n", "1"), 1);  // 7 bytes: fits both; the larger is split
  auto after = Slots();
  EXPECT_EQ(after[0], slots[0]);                                // small slot untouched
  EXPECT_EQ(after[2], std::make_pair(slots[2].first, 7));        // taken from the large one
  EXPECT_EQ(after[3], std::make_pair(slots[2].first + 9, -41));  // remainder 50 - 7 - 2
  ExpectSound(db);
}

TEST_F(IsamTest, ChangingRecordsInPlaceShrinksOrMoves) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  ASSERT_EQ(Add(db, "C:\\a", std::string(20, 'x')), 1);  // 26 bytes
  ASSERT_EQ(Add(db, "C:\\b", "b"), 1);
  auto slots = Slots();
  struct Step {
    std::string remark;
    std::vector<std::pair<int, int>> expect;  // slots after the change
  } steps[] = {
      // 26 -> 25 bytes: t + D = 2 + 25 is not below 26, the slot keeps its length.
      {std::string(19, 'x'), {{slots[0].first, 26}, slots[1]}},
      // 26 -> 6 bytes: shrunk, the tail of 26 - 6 - 2 = 18 bytes is freed.
      {"", {{slots[0].first, 6}, {slots[0].first + 8, -18}, slots[1]}},
      // 6 -> 40 bytes: moved to the end; the old slot merges with the freed tail.
      {std::string(34, 'y'),
       {{slots[0].first, -26}, slots[1], {slots[1].first + 2 + slots[1].second, 40}}},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(Find(db, ix, "C:\\a"), 2);
    const void* values[] = {"C:\\a", s.remark.c_str()};
    ASSERT_EQ(isammodrec(db, ix, values), 1) << isamerrmsg(isamerror());
    EXPECT_EQ(Slots(), s.expect);
    ASSERT_EQ(Find(db, ix, "C:\\a"), 2);
    EXPECT_EQ(Read(db, ix).second, s.remark);
    ExpectSound(db);
  }
  // A changed key is found under the new key only.
  ASSERT_EQ(Find(db, ix, "C:\\a"), 2);
  const void* renamed[] = {"C:\\c", "moved"};
  ASSERT_EQ(isammodrec(db, ix, renamed), 1);
  EXPECT_EQ(Find(db, ix, "C:\\a"), 3);
  EXPECT_EQ(Find(db, ix, "C:\\c"), 2);
  EXPECT_EQ(Read(db, ix).second, "moved");
  ExpectSound(db);
}

TEST_F(IsamTest, RecordsAbove32767BytesAreRefusedBeforeAnyWrite) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  ASSERT_EQ(Add(db, "C:\\a", "x"), 1);
  std::string before = DataFile();
  // Path "C:\b" (5 bytes with its zero) + Remark: 32762 + 5 = 32767 fits.
  std::string fits(32761, 'r');
  std::string over(32762, 'r');
  EXPECT_EQ(Add(db, "C:\\b", over), -1);
  EXPECT_EQ(isamerror(), ISAM_DATA_TOO_LARGE);
  EXPECT_STREQ(isamerrmsg(isamerror()), "Data is larger than buffer");
  EXPECT_EQ(DataFile(), before);
  ASSERT_EQ(Find(db, ix, "C:\\a"), 2);
  const void* values[] = {"C:\\a", over.c_str()};
  EXPECT_EQ(isammodrec(db, ix, values), -1);
  EXPECT_EQ(isamerror(), ISAM_DATA_TOO_LARGE);
  EXPECT_EQ(DataFile(), before);
  ASSERT_EQ(Add(db, "C:\\b", fits), 1);
  ASSERT_EQ(Find(db, ix, "C:\\b"), 2);
  EXPECT_EQ(Read(db, ix).second, fits);
  ExpectSound(db);
}

TEST_F(IsamTest, NotesKeyLimitIs482Characters) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  std::string longest = "C:\\" + std::string(479, 'p');  // 482 characters
  ASSERT_EQ(longest.size(), 482u);
  ASSERT_EQ(Add(db, longest, "fits"), 1) << isamerrmsg(isamerror());
  std::string before = DataFile();
  EXPECT_EQ(Add(db, longest + "q", "too long"), -1);
  EXPECT_EQ(isamerror(), ISAM_KEY_TOO_LONG);
  EXPECT_EQ(DataFile(), before);  // refused before anything was written
  ExpectSound(db);
  ASSERT_EQ(Find(db, ix, longest), 2);
  EXPECT_EQ(Read(db, ix).second, "fits");
  EXPECT_EQ(Find(db, ix, longest + "q"), -1);
  EXPECT_EQ(isamerror(), ISAM_KEY_TOO_LONG);
}

TEST_F(IsamTest, DuplicateInUniqueIndexKeepsTheTreeDiagnosis) {
  IsamDb* db = NotesDb();
  const char* second[] = {"Remark", nullptr};
  ASSERT_EQ(isamaddindex(db, "ByRemark", second), 1);
  ASSERT_EQ(Add(db, "C:\\a", "x"), 1);
  std::string before = DataFile();
  EXPECT_EQ(Add(db, "c:\\A", "y"), -1);  // equal without regard to case
  EXPECT_EQ(isamerror(), ISAM_CB_ERROR);
  EXPECT_STREQ(isamerrmsg(isamerror()), "Error from cbt level");
  EXPECT_EQ(cbgetcontext(), CBC_INSERT_KEY);
  EXPECT_EQ(cbgeterror(), CBE_DUP_KEY);
  EXPECT_STREQ(cbcontextname(cbgetcontext()), "inserting key into node");
  EXPECT_STREQ(cberrorname(cbgeterror()), "duplicate key not allowed");
  ExpectSound(db);  // the key of ByRemark was taken out again, the slot freed
  // A case-sensitive field tells the two apart.
  const char* specs[] = {"Path,C", "Remark", nullptr};
  IsamDb* c = isamcreate("C:\\cs", 512, specs);
  const char* key[] = {"Path,C", nullptr};
  ASSERT_EQ(isamaddindex(c, "P,U", key), 1);
  EXPECT_EQ(Add(c, "C:\\a", "x"), 1);
  EXPECT_EQ(Add(c, "c:\\A", "y"), 1);
  ExpectSound(c);
}

TEST_F(IsamTest, SearchingExactPrefixAndPastTheEnd) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  IsamIndex* phys = isamindex(db, "Physical Index");
  EXPECT_EQ(isamfirst(db, ix), -3);
  EXPECT_EQ(isamfirst(db, phys), -3);
  for (const char* p : {"C:\\docs\\b.txt", "C:\\docs\\a.txt", "C:\\Zeta"}) {
    ASSERT_EQ(Add(db, p, p), 1);
  }
  struct Case {
    const char* key;
    int result;
    const char* stands_on;  // nullptr: past the end
  } cases[] = {
      {"C:\\DOCS\\A.TXT", 2, "C:\\docs\\a.txt"},
      {"C:\\docs", 3, "C:\\docs\\a.txt"},   // a proper prefix
      {"C:\\docs\\a", 3, "C:\\docs\\a.txt"},
      {"C:\\e", 3, "C:\\Zeta"},
      {"C:\\zz", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Find(db, ix, c.key), c.result);
    void* bufs[2] = {malloc(1), malloc(1)};
    int sizes[2] = {1, 1};
    int r = isamreadrec(db, ix, bufs, sizes);
    if (c.stands_on) {
      EXPECT_EQ(r, 1);
      EXPECT_STREQ(static_cast<char*>(bufs[0]), c.stands_on);
    } else {
      EXPECT_EQ(r, -3);
    }
    free(bufs[0]);
    free(bufs[1]);
  }
  // Walks: the index in key order (without regard to case), the physical
  // index in file order.
  std::vector<std::string> order;
  for (int r = isamfirst(db, ix); r == 1; r = isamnext(db, ix)) order.push_back(Read(db, ix).first);
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\docs\\a.txt", "C:\\docs\\b.txt", "C:\\Zeta"}));
  EXPECT_EQ(isamnext(db, ix), -3);
  order.clear();
  for (int r = isamfirst(db, phys); r == 1; r = isamnext(db, phys)) {
    order.push_back(Read(db, phys).first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\docs\\b.txt", "C:\\docs\\a.txt", "C:\\Zeta"}));
  EXPECT_EQ(isamfind(db, phys, nullptr), -1);
  EXPECT_EQ(isamerror(), ISAM_NOT_FOR_THIS_INDEX);
}

TEST_F(IsamTest, IndexDefinitionsPartsAndErrors) {
  const char* specs[] = {"Name", "Num,L", "Code,C", nullptr};
  IsamDb* db = isamcreate("C:\\defs", 512, specs);
  ASSERT_NE(db, nullptr);
  const char* parts[] = {"name:2,3", "Num,L", "Code,C:4", nullptr};
  ASSERT_EQ(isamaddindex(db, "Mixed", parts), 1);
  IsamIndex* ix = isamindex(db, "MIXED");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(isamkeycount(db, ix), 3);
  EXPECT_EQ(isamkeyfield(db, ix, 0), 0);
  EXPECT_EQ(isamkeystart(db, ix, 0), 2);
  EXPECT_EQ(isamkeylen(db, ix, 0), 3);
  EXPECT_EQ(isamkeystart(db, ix, 2), 0);
  EXPECT_EQ(isamkeylen(db, ix, 2), 4);
  EXPECT_EQ(isamkeyfield(db, ix, 3), -1);
  EXPECT_EQ(isamerror(), ISAM_KEY_NUMBER);
  const char* const* spec = isamindexspec(db, ix);
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(spec[0], "Name:2,3");
  EXPECT_STREQ(spec[1], "Num,L");
  EXPECT_STREQ(spec[2], "Code,C:4");
  EXPECT_EQ(spec[3], nullptr);

  struct Bad {
    const char* name;
    std::vector<const char*> fields;
    int error;
  } bad[] = {
      {"mixed", {"Name"}, ISAM_DUPLICATE_INDEX_NAME},
      {"Other", {"Nope"}, ISAM_UNKNOWN_FIELD},
      {"Other", {"Name:0"}, ISAM_UNKNOWN_FIELD},  // a zero length names no field
      {"Other", {"Num"}, ISAM_UNKNOWN_FIELD},     // the full declaration is the name
      {"Physical Index", {"Name"}, ISAM_DUPLICATE_INDEX_NAME},
  };
  for (const Bad& b : bad) {
    std::vector<const char*> f = b.fields;
    f.push_back(nullptr);
    EXPECT_EQ(isamaddindex(db, b.name, f.data()), -1) << b.name;
    EXPECT_EQ(isamerror(), b.error) << b.name;
  }
  EXPECT_EQ(isamdropindex(db, "Physical Index"), -1);
  EXPECT_EQ(isamerror(), ISAM_NOT_FOR_THIS_INDEX);
  EXPECT_EQ(isamdropindex(db, "nothing"), -1);
  EXPECT_EQ(isamerror(), ISAM_UNKNOWN_INDEX);

  // Partial keys: "Name:2,3" orders by characters 2 ... 4 only.
  int32_t n = 5;
  for (const char* name : {"zzabc", "aaabd", "x"}) {
    const void* values[] = {name, &n, "code"};
    ASSERT_EQ(isamaddrec(db, nullptr, values), 1);
  }
  std::vector<std::string> order;
  for (int r = isamfirst(db, ix); r == 1; r = isamnext(db, ix)) {
    char name[8], code[8];
    int32_t num;
    void* bufs[] = {name, &num, code};
    ASSERT_EQ(isamreadfixed(db, ix, bufs, nullptr), 1);
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x", "zzabc", "aaabd"}));
  const void* key[] = {"??ABD", nullptr};  // the stored part "abd" of "aaabd"
  EXPECT_EQ(isamfind(db, ix, key), 3);     // fewer values than parts: never 2
  ExpectSound(db);

  // Indexes reopen from their definitions; names are reported newest first.
  ASSERT_EQ(isamclose(db), 1);
  db = isamopen("C:\\defs", 0, 0);
  ASSERT_NE(db, nullptr);
  const char* const* names = isamindexnames(db);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> listed;
  for (const char* const* p = names; *p; ++p) listed.push_back(*p);
  EXPECT_EQ(listed.size(), 2u);
  ix = isamindex(db, "Mixed");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(isamkeystart(db, ix, 0), 2);
  ExpectSound(db);
  ASSERT_EQ(isamdropindex(db, "MIXED"), 1);
  EXPECT_EQ(isamindex(db, "Mixed"), nullptr);
  EXPECT_EQ(isamerror(), ISAM_UNKNOWN_INDEX);
  ExpectSound(db);
}

TEST_F(IsamTest, ReindexKeepsFreeSlotsAndDropsSecondaryIndexes) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  for (const char* p : {"C:\\a", "C:\\bb", "C:\\ccc", "C:\\dddd"}) ASSERT_EQ(Add(db, p, "r"), 1);
  for (const char* p : {"C:\\a", "C:\\bb", "C:\\dddd"}) {
    ASSERT_EQ(Find(db, ix, p), 2);
    ASSERT_EQ(isamdelrec(db, ix), 1);
  }
  auto slots = Slots();
  EXPECT_EQ(isamreindex(db, 512, 0), -1);
  EXPECT_EQ(isamerror(), ISAM_INDEX_EXISTS);
  EXPECT_EQ(isamindex(db, "INDX_Path,U"), nullptr);
  EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  ASSERT_EQ(isamreindex(db, 512, 1), 1);
  const char* const* names = isamindexnames(db);
  EXPECT_STREQ(names[0], "Physical Index");
  EXPECT_EQ(names[1], nullptr);
  ExpectSound(db);
  EXPECT_EQ(Slots(), slots);
  // The free slots are found again: the first one (15 bytes) takes a record.
  ASSERT_EQ(Add(db, "C:\\e", "r"), 1);
  EXPECT_EQ(Slots()[0], std::make_pair(slots[0].first, 7));
  ExpectSound(db);
}

TEST_F(IsamTest, CopyBuildsTheSameTableAndRefusesItself) {
  IsamDb* db = NotesDb();
  for (const char* p : {"C:\\b", "C:\\a", "C:\\c"}) ASSERT_EQ(Add(db, p, std::string(p) + "!"), 1);
  ASSERT_EQ(isamclose(db), 1);
  std::string data = DataFile();
  EXPECT_EQ(isamcopy("C:\\nv", "C:\\nv.idx", nullptr, 0), -1);
  EXPECT_EQ(isamerror(), ISAM_COPY_TO_ITSELF);
  EXPECT_EQ(DataFile(), data);
  ASSERT_EQ(isamcopy("C:\\nv", "C:\\copy", "INDX_Path,U", 0), 1) << isamerrmsg(isamerror());
  IsamDb* copy = isamopen("C:\\copy", 0, 1);
  ASSERT_NE(copy, nullptr);
  IsamIndex* phys = isamindex(copy, "Physical Index");
  std::vector<std::string> order;
  for (int r = isamfirst(copy, phys); r == 1; r = isamnext(copy, phys)) {
    order.push_back(Read(copy, phys).first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c"}));  // index order
  IsamIndex* ix = isamindex(copy, "indx_path,u");
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(Find(copy, ix, "C:\\b"), 2);
  EXPECT_EQ(Read(copy, ix).second, "C:\\b!");
  ExpectSound(copy);
  EXPECT_EQ(Add(copy, "C:\\d", ""), -1);
  EXPECT_EQ(isamerror(), ISAM_READ_ONLY);
  // The shared form copies in file order under the source's read lock.
  ASSERT_EQ(isamcopyshared("C:\\nv", "C:\\copy2", nullptr, 0), 1) << isamerrmsg(isamerror());
  IsamDb* copy2 = isamopen("C:\\copy2", 1, 1);
  ASSERT_NE(copy2, nullptr);
  phys = isamindex(copy2, "Physical Index");
  order.clear();
  for (int r = isamfirst(copy2, phys); r == 1; r = isamnext(copy2, phys)) {
    order.push_back(Read(copy2, phys).first);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\b", "C:\\a", "C:\\c"}));
  ExpectSound(copy2);
}

TEST_F(IsamTest, MissingIndexFileLeavesThePhysicalIndex) {
  IsamDb* db = NotesDb();
  ASSERT_EQ(Add(db, "C:\\a", "x"), 1);
  ASSERT_EQ(isamclose(db), 1);
  ASSERT_EQ(remove(machine_.Host("C:\\nv.idx").c_str()), 0);
  db = isamopen("C:\\nv", 0, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(isamindex(db, "INDX_Path,U"), nullptr);
  EXPECT_EQ(isamerror(), ISAM_INDEX_CORRUPT);
  IsamIndex* phys = isamindex(db, "Physical Index");
  ASSERT_NE(phys, nullptr);
  ASSERT_EQ(Add(db, "C:\\b", "y"), 1);  // appended
  std::vector<std::string> order;
  for (int r = isamfirst(db, phys); r == 1; r = isamnext(db, phys)) order.push_back(Read(db, phys).first);
  EXPECT_EQ(order, (std::vector<std::string>{"C:\\a", "C:\\b"}));
  ASSERT_EQ(isamfirst(db, phys), 1);
  EXPECT_EQ(isamdelrec(db, phys), -1);  // freeing needs the map
  EXPECT_EQ(isamerror(), ISAM_CB_ERROR);
  // Repair: rebuild the index file and define the index again.
  ASSERT_EQ(isamreindex(db, 512, 1), 1);
  const char* key[] = {"Path", nullptr};
  ASSERT_EQ(isamaddindex(db, "INDX_Path,U", key), 1);
  ExpectSound(db);
}

TEST_F(IsamTest, HandlesStatesAndLockCallsOnExclusiveDatabases) {
  IsamDb* db = NotesDb();
  IsamIndex* ix = isamindex(db, "INDX_Path,U");
  int lock = 77;
  ASSERT_EQ(Add(db, "C:\\a", "x", ix), 1);  // positioned on the new record
  EXPECT_EQ(isamlockrec(db, ix, &lock), 1);
  EXPECT_EQ(lock, 77);  // an exclusive database gives no handle
  EXPECT_EQ(isamunlockrec(db, 5), 1);
  EXPECT_EQ(isamlock(db, 2), 1);
  EXPECT_EQ(isamunlock(db, 2), 1);

  IsamDb* bogus = reinterpret_cast<IsamDb*>(&lock);
  const char* specs[] = {"A", nullptr};
  IsamDb* other = isamcreate("C:\\other", 0, specs);
  ASSERT_NE(other, nullptr);
  IsamIndex* fresh = isamindex(other, "Physical Index");
  // The error numbers, checked one call at a time (each call sets its own).
  EXPECT_EQ(isamfirst(bogus, ix), -1);
  EXPECT_EQ(isamerror(), ISAM_BAD_DATABASE);
  EXPECT_EQ(isamfirst(db, fresh), -1);
  EXPECT_EQ(isamerror(), ISAM_BAD_INDEX);
  EXPECT_EQ(isamcreate("C:\\nv", 0, kNoteFields), nullptr);
  EXPECT_EQ(isamerror(), ISAM_DATABASE_IN_USE);
  EXPECT_EQ(isamremove("C:\\nv"), -1);
  EXPECT_EQ(isamerror(), ISAM_DATABASE_IN_USE);
  EXPECT_EQ(isamopen("C:\\none", 0, 0), nullptr);
  EXPECT_EQ(isamerror(), ISAM_FILE_NOT_FOUND);
  EXPECT_EQ(isaminit(16, 512), -1);
  EXPECT_EQ(isamerror(), ISAM_ALREADY_INITIALISED);
  EXPECT_EQ(isamdelrec(other, fresh), -1);
  EXPECT_EQ(isamerror(), ISAM_NO_CURRENT_RECORD);
  EXPECT_EQ(isamremove("C:\\none"), -1);
  EXPECT_EQ(isamerror(), ISAM_FILE_NOT_FOUND);
  EXPECT_EQ(isamcreate("C:\\x", 1024, kNoteFields), nullptr);
  EXPECT_EQ(isamerror(), ISAM_BLOCK_TOO_BIG);
  EXPECT_FALSE(nvtest::PrivateMachine::Exists(machine_.Host("C:\\x.db")));
  EXPECT_EQ(isamclose(db), 1);
  EXPECT_EQ(isamclose(db), -1);
  EXPECT_EQ(isamerror(), ISAM_BAD_DATABASE);
}

// The case-folding compare that orders every text key. Keys longer than a
// word, so the word-at-a-time part and the byte-by-byte part both decide.
TEST(FoldCompareTest, FoldsOnlyLettersAndStopsAtTheTerminator) {
  using nvstore::isam::FoldCompareN;
  struct Case {
    std::string a, b;
    int expected;
  };
  const std::string path = "C:\\Users\\Heidi\\Documents\\";  // 25 bytes
  const Case cases[] = {
      {path + "Report.txt", "c:\\users\\heidi\\DOCUMENTS\\report.TXT", 0},
      {path + "a", path + "B", -1},
      {path + "b", path + "A", 1},
      {path + "Zebra", path + "zebrA2", -1},
      // '@', '[' and '`' sit next to the letters and are not folded.
      {path + "@", path + "`", -1},
      {path + "[", path + "a", -1},
      {path + "[", path + "A", -1},
      // Capitals fold down: 'Z' is 'z', which comes after '_'.
      {path + "Z", path + "_", 1},
      // Bytes with the high bit set are compared as they are.
      {path + "\xC1", path + "\xE1", -1},
      {path + "\xDA", path + "\xFA", -1},
      {path + "\xC1", path + "A", 1},
      // A terminator ends the string even when bytes follow it.
      {std::string("ABCDEFG\0xyz", 11), std::string("abcdefg\0XQW", 11), 0},
      {std::string("ABCDEFGHIJKLMNO\0", 16), std::string("abcdefghijklmnoP", 16), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    auto cmp = [](const std::string& x, const std::string& y) {
      return FoldCompareN(reinterpret_cast<const uint8_t*>(x.data()), static_cast<int>(x.size()),
                          reinterpret_cast<const uint8_t*>(y.data()), static_cast<int>(y.size()));
    };
    EXPECT_EQ(cmp(c.a, c.b), c.expected);
    EXPECT_EQ(cmp(c.b, c.a), -c.expected);
  }
}

}  // namespace
