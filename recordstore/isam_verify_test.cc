// The database verifier judges a table by the table's own rules: its key
// order, its named indexes, its index file as the table uses it.
#include "recordstore/isam_verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "recordstore/btree_verify.h"
#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "support/machine_fixture.h"

namespace {

const char* const kNoteFields[] = {"Path", "Remark", nullptr};
const char* const kKeyIndex[] = {"INDX_Path,U", nullptr};

class IsamVerifyTest : public nvtest::MachineTest {
 protected:
  void TearDown() override { isamexit(); }

  // The notes table; its Paths differ in case so that the index's order
  // (letters folded) is not the order of their bytes.
  void Build(bool with_index) {
    IsamDb* db = isamcreate("C:\\nv", 512, kNoteFields);
    ASSERT_NE(db, nullptr);
    if (with_index) {
      const char* key[] = {"Path", nullptr};
      ASSERT_EQ(isamaddindex(db, "INDX_Path,U", key), 1);
    }
    for (int i = 0; i < 200; ++i) {
      std::string p = std::string(i % 2 ? "C:\\Docs\\" : "C:\\docs\\") +
                      static_cast<char>(i % 3 ? 'a' + i % 26 : 'A' + i % 26) + std::to_string(i);
      const void* v[] = {p.c_str(), "note"};
      ASSERT_EQ(isamaddrec(db, nullptr, v), 1);
    }
    ASSERT_EQ(isamclose(db), 1);
  }

  std::string IndexPath() { return machine_.Host("C:\\nv.idx"); }
};

TEST_F(IsamVerifyTest, MixedCaseKeysAreSound) {
  ASSERT_NO_FATAL_FAILURE(Build(true));
  // Compared byte by byte the keys are out of order: the fixture shows the
  // fault a byte-wise check makes.
  nvstore::IndexCheck bytes;
  ASSERT_EQ(nvstore::VerifyIndexFile(IndexPath().c_str(), nullptr, &bytes), -1);
  nvstore::IndexCheck own;
  EXPECT_EQ(nvstore::VerifyTableIndexFile("C:\\nv", &own), 1) << own.problem;
  EXPECT_GT(own.entries, 200);
  IsamDb* db = isamopen("C:\\nv", 1, 1);
  ASSERT_NE(db, nullptr);
  nvstore::DatabaseCheck check;
  EXPECT_EQ(nvstore::VerifyDatabase(db, &check, kKeyIndex), 1)
      << (check.problems.empty() ? "" : check.problems[0]);
  EXPECT_EQ(check.records, 200);
  EXPECT_EQ(isamclose(db), 1);
}

TEST_F(IsamVerifyTest, MissingKeyIndexIsReported) {
  struct Case {
    const char* what;
    bool with_index;
    bool remove_file;
    const char* problem;  // found in the one problem reported
  } cases[] = {
      {"index never defined", false, false, "index INDX_Path,U is missing"},
      {"index file gone", true, true, "cannot open the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Build(c.with_index));
    if (c.remove_file) {
      ASSERT_EQ(remove(IndexPath().c_str()), 0);
    }
    IsamDb* db = isamopen("C:\\nv", 1, 1);
    ASSERT_NE(db, nullptr);
    nvstore::DatabaseCheck check;
    EXPECT_EQ(nvstore::VerifyDatabase(db, &check, kKeyIndex), -1);
    ASSERT_EQ(check.problems.size(), 1u);
    EXPECT_NE(check.problems[0].find(c.problem), std::string::npos) << check.problems[0];
    EXPECT_EQ(check.records, 200);  // the data file was checked all the same
    EXPECT_EQ(isamclose(db), 1);
    nvstore::IndexCheck file;
    EXPECT_EQ(nvstore::VerifyTableIndexFile("C:\\nv", &file), c.remove_file ? -1 : 1)
        << file.problem;
  }
}

TEST_F(IsamVerifyTest, DamagedIndexFileIsStillDamaged) {
  ASSERT_NO_FATAL_FAILURE(Build(true));
  // One key's folder "Docs" becomes "Zocs": it now sorts after its
  // neighbours, in the table's order as in any other.
  std::string f = nvtest::PrivateMachine::ReadFile(IndexPath());
  size_t at = f.find(std::string("C:\\Docs\\b1") + '\0');
  ASSERT_NE(at, std::string::npos);
  f[at + 3] = 'Z';
  nvtest::PrivateMachine::WriteFile(IndexPath(), f);
  nvstore::IndexCheck file;
  EXPECT_EQ(nvstore::VerifyTableIndexFile("C:\\nv", &file), -1);
  EXPECT_FALSE(file.problem.empty());
  IsamDb* db = isamopen("C:\\nv", 1, 1);
  ASSERT_NE(db, nullptr);
  nvstore::DatabaseCheck check;
  EXPECT_EQ(nvstore::VerifyDatabase(db, &check, kKeyIndex), -1);
  EXPECT_EQ(isamclose(db), 1);
}

}  // namespace
