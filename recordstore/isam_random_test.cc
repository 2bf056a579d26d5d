// Randomised adds, changes and deletes against a simple model, with several
// indexes (unique and not, partial string parts, numeric and binary fields)
// and the database verifier after every batch. NVTEST_SEED repeats a run.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "isam_internal.h"
#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "support/machine_fixture.h"

namespace {

// One record of the model, its members in the order of kFields. Letter case matters only for Name,
// which the unique ByName index compares without regard to it.
struct Rec {
  std::string name;   // "Name": type 0, unique index
  std::string code;   // "Code,C": case-sensitive, partial part of "ByCode"
  int32_t num = 0;    // "Num,L"
  int16_t small = 0;  // "Small,I"
  double val = 0;     // "Val,D"
  uint8_t bin[4] = {};
  std::string text;   // "Text": partial part "Text:2,5"
};

// The field list ends with nullptr. Values and ReadRec must follow the same order, field by field.
const char* const kFields[] = {"Name", "Code,C", "Num,L", "Small,I", "Val,D", "Bin,B:4", "Text",
                               nullptr};

// The store's diagnosis of the last failure.
std::string Diag() {
  // Joins the store's error message with the B+tree function, context and error names, so that a
  // failed assertion shows the store's view of what went wrong.
  return std::string(isamerrmsg(isamerror())) + " / " + cbfuncname(cbgetfunction()) + " / " +
         cbcontextname(cbgetcontext()) + " / " + cberrorname(cbgeterror());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

class IsamRandomTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    const char* env = getenv("NVTEST_SEED");
    // With no NVTEST_SEED set, a fresh random seed is used. The test body prints it through
    // SCOPED_TRACE so that a failing run can be repeated.
    seed_ = env ? static_cast<uint32_t>(strtoul(env, nullptr, 10)) : std::random_device{}();
    rng_.seed(seed_);
    db_ = isamcreate("C:\\rand", 512, kFields);
    ASSERT_NE(db_, nullptr);
    struct Def {
      const char* name;
      std::vector<const char*> parts;
    } defs[] = {
        {"ByName,U", {"Name"}},
        {"ByCode", {"Code,C:3", "Num,L"}},
        {"ByNum", {"Num,L"}},
        {"ByBin", {"Bin,B:4", "Small,I"}},
        {"ByText", {"Text:2,5"}},
        {"ByVal", {"Val,D"}},
    };
    for (Def& d : defs) {
      // Each list of key parts must end with a null pointer before data() is passed on.
      d.parts.push_back(nullptr);
      ASSERT_EQ(isamaddindex(db_, d.name, d.parts.data()), 1) << Diag();
    }
    // The name is given here in lower case and later as "ByName,U"; both lookups must find the
    // same index.
    by_name_ = isamindex(db_, "byname,u");
    ASSERT_NE(by_name_, nullptr);
  }
  void TearDown() override { isamexit(); }

  std::string RandomName() {
    static const char kChars[] = "abAB.-z";
    std::string s;
    int n = 1 + static_cast<int>(rng_() % 4);
    // Uses sizeof kChars - 1 so the terminating zero is never picked. Mixing upper- and lower-case
    // letters makes names that clash only by case common.
    for (int i = 0; i < n; ++i) s += kChars[rng_() % (sizeof kChars - 1)];
    return s;
  }

  Rec RandomRec() {
    Rec r;
    r.name = RandomName();
    // One of x, X, y, Y repeated 1 to 5 times.
    r.code = std::string(1 + rng_() % 5, "xXyY"[rng_() % 4]);
    r.num = static_cast<int32_t>(rng_() % 2000) - 1000;
    r.small = static_cast<int16_t>(rng_() % 7) - 3;
    // A quarter step between -12.5 and 12.25. Every such value is exact in a double, so Same can
    // compare with ==.
    r.val = (static_cast<int>(rng_() % 100) - 50) / 4.0;
    // About one byte in three lies in 0x80..0x83 and the rest in 0..2, so the binary key parts
    // cover bytes with the high bit set.
    for (uint8_t& b : r.bin) b = static_cast<uint8_t>(rng_() % 3 == 0 ? 0x80 + rng_() % 4 : rng_() % 3);
    // One text in four is up to 299 characters long and the rest are up to 11. This varies slot
    // sizes enough that freed slots get split and merged.
    size_t len = rng_() % 4 == 0 ? rng_() % 300 : rng_() % 12;
    for (size_t i = 0; i < len; ++i) r.text += static_cast<char>('a' + rng_() % 26);
    return r;
  }

  static std::vector<const void*> Values(const Rec& r) {
    // Pointers into r, so r must outlive every use of the array.
    return {r.name.c_str(), r.code.c_str(), &r.num, &r.small, &r.val, r.bin, r.text.c_str()};
  }

  bool ReadRec(IsamIndex* ix, Rec* out) {
    // String fields start in 1-byte heap buffers. When a value is longer, isamreadrec reallocs
    // them and updates bufs and sizes, which is why the freed pointers are read back from bufs.
    void* bufs[7] = {malloc(1), malloc(1), &out->num, &out->small, &out->val, out->bin, malloc(1)};
    int sizes[7] = {1, 1, 4, 2, 8, 4, 1};
    int r = isamreadrec(db_, ix, bufs, sizes);
    if (r == 1) {
      out->name = static_cast<char*>(bufs[0]);
      out->code = static_cast<char*>(bufs[1]);
      out->text = static_cast<char*>(bufs[6]);
    }
    free(bufs[0]);
    free(bufs[1]);
    free(bufs[6]);
    return r == 1;
  }

  static bool Same(const Rec& a, const Rec& b) {
    return a.name == b.name && a.code == b.code && a.num == b.num && a.small == b.small &&
           a.val == b.val && memcmp(a.bin, b.bin, 4) == 0 && a.text == b.text;
  }

  int FindName(const std::string& name) {
    const void* key[] = {name.c_str()};
    // The test expects 2 when the name is found exactly, and 3 when the index stands on the next
    // greater name.
    return isamfind(db_, by_name_, key);
  }

  void Step() {
    // Adds take ops 0 to 3 (and every step on an empty model), changes take 4 to 7, and deletes
    // take 8 and 9.
    int op = static_cast<int>(rng_() % 10);
    if (op < 4 || model_.empty()) {
      Rec r = RandomRec();
      // An add whose name equals an existing one, ignoring case, must fail with a duplicate key
      // from the B+tree.
      bool clash = model_.count(Lower(r.name)) > 0;
      int got = isamaddrec(db_, nullptr, Values(r).data());
      if (clash) {
        ASSERT_EQ(got, -1);
        ASSERT_EQ(isamerror(), ISAM_CB_ERROR);
        ASSERT_EQ(cbgeterror(), CBE_DUP_KEY);
      } else {
        ASSERT_EQ(got, 1) << Diag();
        model_[Lower(r.name)] = r;
      }
      return;
    }
    auto it = model_.begin();
    std::advance(it, rng_() % model_.size());
    // Before the record is changed or deleted, it is found and read back, and must still equal the
    // model.
    ASSERT_EQ(FindName(it->second.name), 2);
    Rec stored;
    ASSERT_TRUE(ReadRec(by_name_, &stored));
    ASSERT_TRUE(Same(stored, it->second));
    if (op < 8) {
      Rec r = RandomRec();
      // Half the changes keep the name, so the ByName key stays the same while the other keys
      // move.
      if (rng_() % 2) r.name = it->second.name;
      // The change only clashes when the new name belongs to a different record.
      bool clash = Lower(r.name) != it->first && model_.count(Lower(r.name)) > 0;
      int got = isammodrec(db_, by_name_, Values(r).data());
      if (clash) {
        ASSERT_EQ(got, -1);
        ASSERT_EQ(isamerror(), ISAM_CB_ERROR);
      } else {
        ASSERT_EQ(got, 1) << Diag();
        // The old entry is erased first because the model's key can change along with the name.
        model_.erase(it);
        model_[Lower(r.name)] = r;
      }
    } else {
      ASSERT_EQ(isamdelrec(db_, by_name_), 1) << Diag();
      model_.erase(it);
    }
  }

  void CheckAll() {
    nvstore::DatabaseCheck check;
    // The verifier must report no problems, and its record count must match the model.
    EXPECT_EQ(nvstore::VerifyDatabase(db_, &check), 1);
    for (const std::string& p : check.problems) ADD_FAILURE() << p;
    ASSERT_EQ(check.records, static_cast<int>(model_.size()));
    // Every record once, in file order, equal to the model.
    IsamIndex* phys = isamindex(db_, "Physical Index");
    std::map<std::string, Rec> seen;
    for (int r = isamfirst(db_, phys); r == 1; r = isamnext(db_, phys)) {
      Rec rec;
      ASSERT_TRUE(ReadRec(phys, &rec));
      // emplace fails on a second record with the same name, so a record seen twice by the walk
      // fails here.
      ASSERT_TRUE(seen.emplace(Lower(rec.name), rec).second);
    }
    ASSERT_EQ(seen.size(), model_.size());
    for (auto& [k, rec] : model_) ASSERT_TRUE(Same(seen[k], rec)) << k;
    // Numeric index in numeric order, covering every record.
    IsamIndex* by_num = isamindex(db_, "ByNum");
    std::vector<int32_t> nums;
    for (int r = isamfirst(db_, by_num); r == 1; r = isamnext(db_, by_num)) {
      Rec rec;
      ASSERT_TRUE(ReadRec(by_num, &rec));
      nums.push_back(rec.num);
    }
    ASSERT_EQ(nums.size(), model_.size());
    // ByNum allows duplicates, so ties are allowed; only a decreasing pair fails.
    ASSERT_TRUE(std::is_sorted(nums.begin(), nums.end()));
    // Prefix searches stand on the first name at or after the prefix.
    for (int i = 0; i < 5; ++i) {
      // substr keeps 1 or 2 characters, or fewer when the name is shorter.
      std::string prefix = RandomName().substr(0, 1 + rng_() % 2);
      // The model's keys are the lower-cased names. Lower-casing plus byte order is the order the
      // index is expected to keep.
      auto lower = model_.lower_bound(Lower(prefix));
      int r = FindName(prefix);
      Rec rec;
      if (lower == model_.end()) {
        // With no name at or after the prefix, the cursor stands on no record, so the read must
        // fail.
        ASSERT_EQ(r, 3);
        ASSERT_FALSE(ReadRec(by_name_, &rec));
      } else {
        ASSERT_EQ(r, lower->first == Lower(prefix) ? 2 : 3) << prefix;
        ASSERT_TRUE(ReadRec(by_name_, &rec));
        ASSERT_EQ(Lower(rec.name), lower->first);
      }
    }
  }

  uint32_t seed_ = 0;
  std::mt19937 rng_;
  IsamDb* db_ = nullptr;
  IsamIndex* by_name_ = nullptr;
  std::map<std::string, Rec> model_;  // by name without regard to case
};

TEST_F(IsamRandomTest, MatchesTheModelAndStaysSound) {
  SCOPED_TRACE("NVTEST_SEED=" + std::to_string(seed_));
  // 15 batches of 30 steps, with a full check after each batch.
  for (int batch = 0; batch < 15; ++batch) {
    for (int i = 0; i < 30; ++i) {
      ASSERT_NO_FATAL_FAILURE(Step());
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll());
  }
  // Emptied, the file is all free space, which new records then reuse.
  while (!model_.empty()) {
    ASSERT_EQ(FindName(model_.begin()->second.name), 2);
    ASSERT_EQ(isamdelrec(db_, by_name_), 1) << Diag();
    model_.erase(model_.begin());
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll());
  nvstore::DatabaseCheck check;
  ASSERT_EQ(nvstore::VerifyDatabase(db_, &check), 1);
  // The data file as the flush leaves it.
  ASSERT_EQ(cbflush(db_->dir), 1);
  std::string path = machine_.Host("C:\\rand.db");
  std::string file = nvtest::PrivateMachine::ReadFile(path);
  size_t size = file.size();
  int16_t t;
  memcpy(&t, file.data(), 2);
  // The file starts with a 2-byte T followed by 4 + T bytes before the first slot. Once the table
  // is empty, every byte after those must belong to a free slot: its size plus its 2-byte length
  // prefix.
  EXPECT_EQ(check.free_bytes + 2 * check.free_slots, static_cast<int64_t>(size) - 4 - t);
  for (int i = 0; i < 20; ++i) {
    Rec r = RandomRec();
    r.name = "new" + std::to_string(i);
    // The names new0 to new19 are distinct, so none of these adds can clash.
    ASSERT_EQ(isamaddrec(db_, nullptr, Values(r).data()), 1);
    model_[Lower(r.name)] = r;
  }
  ASSERT_EQ(cbflush(db_->dir), 1);
  // An unchanged file size shows the new records took freed slots instead of being appended.
  EXPECT_EQ(nvtest::PrivateMachine::ReadFile(path).size(), size);
  ASSERT_NO_FATAL_FAILURE(CheckAll());
  // The same content survives a close and a shared reopen.
  ASSERT_EQ(isamclose(db_), 1);
  db_ = isamopen("C:\\rand", 1, 0);
  ASSERT_NE(db_, nullptr);
  // Closing the database ends the old index handle, so ByName is looked up again.
  by_name_ = isamindex(db_, "ByName,U");
  ASSERT_NO_FATAL_FAILURE(CheckAll());
}

}  // namespace
