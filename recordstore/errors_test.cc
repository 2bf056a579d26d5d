// The four message tables and the numbers' accessors.
#include "recordstore/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Table-driven: each case names an accessor, a number and the expected text. The cases cover first
// and last entries, the number just past the end, and negatives.
TEST(ErrorTables, TextsAndUnknownNumbers) {
  struct Case {
    const char* (*table)(int);
    int number;
    const char* text;
  };
  const Case cases[] = {
      {isamerrmsg, 0, "No error"},
      {isamerrmsg, 9, "Error from cbt level"},
      {isamerrmsg, 41, "No Window created for output"},
      {isamerrmsg, 42, "Unknown isam error number"},
      {isamerrmsg, -1, "Unknown isam error number"},
      {cbfuncname, 0, "no function set"},
      {cbfuncname, 18, "cbmodify"},
      {cbfuncname, 30, "cbunlock"},
      {cbfuncname, 31, "Unknown cbt function number"},
      {cbcontextname, 22, "inserting key into node"},
      {cbcontextname, 56, "finding first key"},
      {cbcontextname, 57, "Unknown cbt context number"},
      {cbcontextname, -5, "Unknown cbt context number"},
      {cberrorname, CBE_DUP_KEY, "duplicate key not allowed"},
      {cberrorname, CBE_DELETED, "key has been deleted by another task"},
      {cberrorname, 32, "btree is read only"},
      {cberrorname, 33, "Unknown cbt error number"},
  };
  // Streaming the number names the failing case in the report.
  for (const Case& c : cases) EXPECT_STREQ(c.table(c.number), c.text) << c.number;
  // Every number inside a table has a text of its own.
  struct Table {
    const char* (*table)(int);
    int size;
  };
  // These sizes match the table bounds in errors.cc; if a table grew and this list did not, the
  // new texts would go untested.
  for (const Table& t : {Table{isamerrmsg, 42}, Table{cbfuncname, 31}, Table{cbcontextname, 57},
                         Table{cberrorname, 33}}) {
    std::set<std::string> texts;
    for (int i = 0; i < t.size; ++i) texts.insert(t.table(i));
    // A set as large as the table means no two numbers share a text.
    EXPECT_EQ(texts.size(), static_cast<size_t>(t.size));
    // The number just past the end must give a text that no in-range number uses, which is the
    // sentinel.
    EXPECT_EQ(texts.count(t.table(t.size)), 0u);
  }
}

TEST(ErrorNumbers, SetClearSaveRestore) {
  isamseterror(ISAM_CB_ERROR);
  EXPECT_EQ(isamerror(), 9);
  nvstore::SetCbFunction(CBF_INSERT);
  nvstore::SetCbError(CBE_DUP_KEY, CBC_INSERT_KEY);
  auto saved = nvstore::SaveCbNumbers();
  nvstore::SetCbError(CBE_NOT_FOUND, -1);  // -1 keeps the context
  EXPECT_EQ(cbgetcontext(), CBC_INSERT_KEY);
  EXPECT_EQ(cbgeterror(), CBE_NOT_FOUND);
  EXPECT_EQ(cbclearerror(), 0);
  // The OR of the three is 0 only when cbclearerror has reset every number.
  EXPECT_EQ(cbgetfunction() | cbgetcontext() | cbgeterror(), 0);
  // Restoring brings back the snapshot taken before CBE_NOT_FOUND was set.
  nvstore::RestoreCbNumbers(saved);
  EXPECT_EQ(cbgetfunction(), CBF_INSERT);
  EXPECT_EQ(cbgetcontext(), CBC_INSERT_KEY);
  EXPECT_EQ(cbgeterror(), CBE_DUP_KEY);
}

// Collects everything Capture is given, so the test can see what went through the output slot.
std::string g_said;
int Capture(const char* text) {
  g_said += text;
  return 1;
}

TEST(ErrorNumbers, SetOutputReplacesTheTextSlot) {
  SysOutputFn previous = cbsetoutput(Capture);
  // The slot must still hold the default output when this test starts, and cbsetoutput must report
  // it as the previous function.
  EXPECT_EQ(previous, nvstore::DefaultSysIo().sysoutput);
  EXPECT_EQ(sysio.sysoutput("hello"), 1);
  EXPECT_EQ(g_said, "hello");
  // Putting the default back returns Capture, which shows the slot held it in between.
  EXPECT_EQ(cbsetoutput(previous), Capture);
}

}  // namespace
