// Two real processes sharing one database: changes seen by the other side,
// record locks that conflict and follow a moved record, database locks that
// make several changes one unit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "recordstore/btree.h"
#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

const char* const kNoteFields[] = {"Path", "Remark", nullptr};

// One side of the conversation: the commands below on a shared open of
// C:\nv, one answer line each: the result and the error numbers.
struct Side {
  IsamDb* db = nullptr;
  IsamIndex* ix = nullptr;

  std::string Do(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    int r = 0;
    std::string extra;
    if (cmd == "open") {
      db = isamopen("C:\\nv", 1, 0);
      ix = db ? isamindex(db, "INDX_Path,U") : nullptr;
      r = ix ? 1 : -1;
    } else if (cmd == "fast") {  // give up a lock after one attempt
      isamlockretry(1, 1, 0);
      cblockretry(1, 1, 0);
      r = 1;
    } else if (cmd == "pfirst" || cmd == "pnext") {  // the "Physical Index"
      IsamIndex* phys = isamindex(db, "Physical Index");
      r = cmd == "pfirst" ? isamfirst(db, phys) : isamnext(db, phys);
    } else if (cmd == "add") {
      const void* v[] = {a.c_str(), b.c_str()};
      r = isamaddrec(db, ix, v);
    } else if (cmd == "find") {
      const void* v[] = {a.c_str()};
      r = isamfind(db, ix, v);
    } else if (cmd == "read") {
      void* bufs[2] = {malloc(1), malloc(1)};
      int sizes[2] = {1, 1};
      r = isamreadrec(db, ix, bufs, sizes);
      if (r == 1) extra = std::string(" ") + static_cast<char*>(bufs[0]) + " " +
                          static_cast<char*>(bufs[1]);
      free(bufs[0]);
      free(bufs[1]);
    } else if (cmd == "mod") {
      const void* v[] = {a.c_str(), b.c_str()};
      r = isammodrec(db, ix, v);
    } else if (cmd == "del") {
      r = isamdelrec(db, ix);
    } else if (cmd == "lockrec") {
      int h = 0;
      r = isamlockrec(db, ix, &h);
      extra = " " + std::to_string(h);
    } else if (cmd == "unlockrec") {
      r = isamunlockrec(db, atoi(a.c_str()));
    } else if (cmd == "lock") {
      r = isamlock(db, atoi(a.c_str()));
    } else if (cmd == "unlock") {
      r = isamunlock(db, atoi(a.c_str()));
    } else if (cmd == "close") {
      r = isamclose(db);
    }
    // The cb error number tells more only after "Error from cbt level" or a
    // lock conflict (operations that succeed do not clear it).
    bool cb = (r == -1 && isamerror() == ISAM_CB_ERROR) || r == -4;
    return std::to_string(r) + " " + std::to_string(isamerror()) +
           (cb ? " " + std::to_string(cbgeterror()) : "") + extra;
  }
};

NVTEST_CHILD_MAIN(side) {
  Side side;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    printf("%s\n", side.Do(line).c_str());
    fflush(stdout);
  }
  isamexit();
  return 0;
}

class IsamSharedTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    IsamDb* db = isamcreate("C:\\nv", 512, kNoteFields);
    ASSERT_NE(db, nullptr);
    const char* key[] = {"Path", nullptr};
    ASSERT_EQ(isamaddindex(db, "INDX_Path,U", key), 1);
    ASSERT_EQ(isamclose(db), 1);
    ASSERT_EQ(Here("open"), "1 0");
    ASSERT_EQ(There("open"), "1 0");
  }
  void TearDown() override {
    child_.WriteLine("quit");
    EXPECT_EQ(child_.Wait(), 0);
    if (here_.db != nullptr) {
      nvstore::DatabaseCheck check;
      EXPECT_EQ(nvstore::VerifyDatabase(here_.db, &check), 1);
      for (const std::string& p : check.problems) ADD_FAILURE() << p;
    }
    isamexit();
    isamlockretry(25, 50, 10000);
    cblockretry(25, 50, 10000);
  }

  std::string Here(const std::string& cmd) { return here_.Do(cmd); }
  std::string There(const std::string& cmd) {
    child_.WriteLine(cmd);
    std::string line;
    EXPECT_TRUE(child_.ReadLine(&line)) << cmd;
    return line;
  }

  Side here_;
  nvtest::Child child_{"side"};
};

TEST_F(IsamSharedTest, ChangesAreSeenByTheOtherProcess) {
  EXPECT_EQ(There("add C:\\b first"), "1 0");
  EXPECT_EQ(Here("find C:\\B"), "2 0");
  EXPECT_EQ(Here("read"), "1 0 C:\\b first");
  // A change that moves the record (longer remark) and one in place.
  EXPECT_EQ(Here("mod C:\\b a-much-longer-remark"), "1 0");
  EXPECT_EQ(There("find C:\\b"), "2 0");
  EXPECT_EQ(There("read"), "1 0 C:\\b a-much-longer-remark");
  EXPECT_EQ(There("mod C:\\c short"), "1 0");
  EXPECT_EQ(Here("find C:\\b"), "3 0");
  EXPECT_EQ(Here("find C:\\c"), "2 0");
  EXPECT_EQ(Here("read"), "1 0 C:\\c short");
  // Both add; each sees the other's record; a duplicate is refused.
  EXPECT_EQ(Here("add C:\\d here"), "1 0");
  EXPECT_EQ(There("add C:\\D there"), "-1 9 22");
  EXPECT_EQ(There("find C:\\d"), "2 0");
  EXPECT_EQ(There("read"), "1 0 C:\\d here");
  EXPECT_EQ(There("del"), "1 0");
  EXPECT_EQ(Here("find C:\\d"), "3 0");
  EXPECT_EQ(Here("read"), "-3 0");
}

TEST_F(IsamSharedTest, RecordLocksConflictAndFollowAMovedRecord) {
  EXPECT_EQ(Here("add C:\\a x"), "1 0");
  EXPECT_EQ(Here("add C:\\m keep"), "1 0");
  EXPECT_EQ(Here("find C:\\a"), "2 0");
  EXPECT_EQ(Here("lockrec"), "1 0 1");
  EXPECT_EQ(Here("lockrec"), "1 0 2");  // a second handle on the same record
  EXPECT_EQ(Here("unlockrec 2"), "1 0");
  EXPECT_EQ(Here("unlockrec 2"), "-1 29");
  EXPECT_EQ(There("fast"), "1 0");
  EXPECT_EQ(There("find C:\\a"), "2 0");
  EXPECT_EQ(There("lockrec"), "-4 0 29 0");  // conflict: ISAM number left as it was
  EXPECT_EQ(There("read"), "-1 26");      // the temporary lock cannot be taken
  // The locked record moves; its lock goes with it and frees the old slot.
  EXPECT_EQ(Here("mod C:\\a a-longer-remark"), "1 0");
  EXPECT_EQ(There("find C:\\a"), "2 0");
  EXPECT_EQ(There("lockrec"), "-4 0 29 0");
  // The old slot (7 bytes) is reused whole by the other side, which locks it
  // to write: it is free of locks.
  EXPECT_EQ(There("add C:\\z y"), "1 0");
  EXPECT_EQ(There("find C:\\z"), "2 0");
  EXPECT_EQ(There("read"), "1 0 C:\\z y");
  EXPECT_EQ(Here("unlockrec 1"), "1 0");
  EXPECT_EQ(There("find C:\\a"), "2 0");
  EXPECT_EQ(There("lockrec"), "1 0 1");
  // Now this side cannot read it until the other side lets go.
  EXPECT_EQ(Here("fast"), "1 0");
  EXPECT_EQ(Here("find C:\\a"), "2 0");
  EXPECT_EQ(Here("read"), "-1 26");
  EXPECT_EQ(There("unlockrec 1"), "1 0");
  EXPECT_EQ(Here("read"), "1 0 C:\\a a-longer-remark");
}

TEST_F(IsamSharedTest, PhysicalIndexKeepsItsCurrentRecordLocked) {
  EXPECT_EQ(Here("add C:\\a x"), "1 0");
  EXPECT_EQ(Here("add C:\\b y"), "1 0");
  EXPECT_EQ(There("fast"), "1 0");
  EXPECT_EQ(Here("pfirst"), "1 0");  // stands on C:\a
  EXPECT_EQ(There("find C:\\a"), "2 0");
  EXPECT_EQ(There("lockrec"), "-4 0 29 0");
  EXPECT_EQ(Here("pnext"), "1 0");   // C:\a is let go, C:\b held
  EXPECT_EQ(There("lockrec"), "1 0 1");
  EXPECT_EQ(There("find C:\\b"), "2 0");
  EXPECT_EQ(There("lockrec"), "-4 0 29 0");
  EXPECT_EQ(Here("pnext"), "-3 0");  // past the end: nothing held
  EXPECT_EQ(There("lockrec"), "1 0 2");
  // A walk cannot pass a record that the other side holds.
  EXPECT_EQ(Here("fast"), "1 0");
  EXPECT_EQ(Here("pfirst"), "-1 26");
}

TEST_F(IsamSharedTest, DatabaseLockMakesSeveralChangesOneUnit) {
  EXPECT_EQ(There("fast"), "1 0");
  EXPECT_EQ(Here("lock 2"), "1 0");
  EXPECT_EQ(Here("lock 2"), "-1 28");
  EXPECT_EQ(Here("add C:\\1 one"), "1 0");
  // Half of the unit is not visible: the other side cannot even read.
  EXPECT_EQ(There("find C:\\1"), "-1 9 29");
  EXPECT_EQ(There("add C:\\x no"), "-1 26");
  EXPECT_EQ(Here("add C:\\2 two"), "1 0");
  EXPECT_EQ(Here("unlock 2"), "1 0");
  EXPECT_EQ(There("find C:\\1"), "2 0");
  EXPECT_EQ(There("find C:\\2"), "2 0");
  EXPECT_EQ(There("find C:\\x"), "3 0");
  // A read lock lets both read and keeps writers out.
  EXPECT_EQ(There("lock 1"), "1 0");
  EXPECT_EQ(Here("find C:\\2"), "2 0");
  EXPECT_EQ(Here("fast"), "1 0");
  EXPECT_EQ(Here("add C:\\3 three"), "-1 26");
  EXPECT_EQ(There("unlock 1"), "1 0");
  EXPECT_EQ(Here("add C:\\3 three"), "1 0");
}

}  // namespace
