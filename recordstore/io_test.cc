// The I/O table's default slots over the platform's files and locks.
#include "recordstore/io.h"

#include <gtest/gtest.h>

#include <string>

#include "support/machine_fixture.h"
#include "win32/base.h"

namespace {

constexpr const char* kPath = "C:\\io.bin";

// The I/O table is reset before and after each test, so a slot replaced in one test does not reach
// the next.
class IoTest : public nvtest::MachineTest {
 protected:
  void SetUp() override { nvstore::ResetSysIo(); }
  void TearDown() override { nvstore::ResetSysIo(); }
  // The file is made with the create slot, which refuses an existing file, so each test must leave
  // the path deleted or closed as the next one expects; the handle is returned open.
  int32_t MakeFile(const std::string& content) {
    int32_t h = sysio.syscreate(kPath);
    EXPECT_NE(h, -1);
    if (!content.empty()) {
      EXPECT_EQ(sysio.syswriteat(h, 0, static_cast<int32_t>(content.size()), content.data()), 1);
    }
    return h;
  }
};

TEST_F(IoTest, PositionedReadsAndWrites) {
  int32_t h = MakeFile("0123456789");
  EXPECT_EQ(h % 4, 0);
  char buf[32] = {};
  struct Case {
    int32_t offset, count;
    int result;
    const char* bytes;
  };
  // A read one byte past the end ({5, 6}) or starting at the end ({10, 1}) is short and fails; a
  // negative offset fails before any system call.
  const Case cases[] = {
      {0, 10, 1, "0123456789"}, {5, 5, 1, "56789"}, {5, 6, -1, ""},  // short read fails
      {10, 1, -1, ""},          {-1, 2, -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sysio.sysreadat(h, c.offset, c.count, buf), c.result) << c.offset << "+" << c.count;
    if (c.result == 1) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(c.count)), c.bytes);
    }
  }
  // Block slots address block number x block size.
  EXPECT_EQ(sysio.syswriteblk(h, 3, 4, "abcd"), 1);
  EXPECT_EQ(sysio.sysreadblk(h, 3, 4, buf), 1);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  int32_t size = 0;
  EXPECT_EQ(sysio.sysfilesize(h, &size), 1);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(sysio.sysflush(h), 1);
  EXPECT_EQ(sysio.sysclose(h), 0);  // 0, not 1
  // A second close of the same handle fails.
  EXPECT_EQ(sysio.sysclose(h), -1);
  // The create slot refuses an existing file; after the delete, opening the missing path fails.
  EXPECT_EQ(sysio.syscreate(kPath), -1);  // must not exist yet
  EXPECT_EQ(sysio.sysdelete(kPath), 1);
  EXPECT_EQ(sysio.sysopen(kPath, 0, 1), -1);
}

// An exclusive open keeps every later open out; two shared opens coexist, and an exclusive open
// then fails.
TEST_F(IoTest, ExclusiveAndSharedOpens) {
  EXPECT_EQ(sysio.sysclose(MakeFile("x")), 0);
  int32_t excl = sysio.sysopen(kPath, 1, 0);
  ASSERT_NE(excl, -1);
  EXPECT_EQ(sysio.sysopen(kPath, 0, 1), -1);
  sysio.sysclose(excl);
  int32_t a = sysio.sysopen(kPath, 1, 1);
  int32_t b = sysio.sysopen(kPath, 0, 1);
  EXPECT_NE(a, -1);
  EXPECT_NE(b, -1);
  EXPECT_EQ(sysio.sysopen(kPath, 1, 0), -1);
  // A read-only handle cannot write.
  EXPECT_EQ(sysio.syswriteat(b, 0, 1, "y"), -1);
  sysio.sysclose(a);
  sysio.sysclose(b);
}

// Globals, because the sleep slot is a plain function pointer and cannot carry state.
int g_sleeps = 0;
int32_t g_holder = -1;
int g_release_after = -1;
// Counts every sleep of the lock retries and, after g_release_after of them, lets the holder drop
// byte 40, so the next attempt of the waiting handle succeeds; the real sleep runs through the
// default slot.
int CountingSleep(int32_t ms) {
  ++g_sleeps;
  if (g_sleeps == g_release_after) sysio.sysunlock(g_holder, 40, 1);
  return nvstore::DefaultSysIo().syssleep(ms);
}

TEST_F(IoTest, LockRetries) {
  EXPECT_EQ(sysio.sysclose(MakeFile(std::string(64, '\0'))), 0);
  int32_t holder = sysio.sysopen(kPath, 1, 1);
  int32_t other = sysio.sysopen(kPath, 1, 1);
  ASSERT_NE(holder, -1);
  ASSERT_NE(other, -1);
  g_holder = holder;
  sysio.syssleep = CountingSleep;
  struct Case {
    const char* what;
    int32_t attempts, sleep_ms, budget_ms;
    int release_after;  // sleeps after which the holder lets go (-1 never)
    int result;
    int sleeps;
  };
  // Traced through DefLock: one attempt never sleeps; four attempts with a large budget sleep
  // three times; a release after two sleeps lets the third attempt succeed.
  const Case cases[] = {
      {"one attempt never sleeps", 1, 5, 10000, -1, -1, 0},
      {"budget 0 stops after the second attempt", 10, 1, 0, -1, -1, 1},
      {"attempts run out", 4, 1, 10000, -1, -1, 3},
      {"holder lets go during the retries", 10, 1, 10000, 2, 1, 2},
  };
  for (const Case& c : cases) {
    // Each case starts with the holder owning byte 40 again, since every case below ends with the
    // byte unlocked.
    ASSERT_EQ(sysio.syslock(holder, 40, 1, 1, 0, 0), 1) << c.what;
    g_sleeps = 0;
    g_release_after = c.release_after;
    // A known error is planted so the case can check that a failed lock call restores it.
    SetLastError(ERROR_FILE_EXISTS);
    EXPECT_EQ(sysio.syslock(other, 40, 1, c.attempts, c.sleep_ms, c.budget_ms), c.result)
        << c.what;
    EXPECT_EQ(g_sleeps, c.sleeps) << c.what;
    if (c.result == -1) {
      EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << c.what;  // failed attempts leave no error
      EXPECT_EQ(sysio.sysunlock(holder, 40, 1), 1);
    } else {
      EXPECT_EQ(sysio.sysunlock(other, 40, 1), 1);
    }
  }
  // Neighbouring bytes do not conflict.
  EXPECT_EQ(sysio.syslock(holder, 40, 1, 1, 0, 0), 1);
  EXPECT_EQ(sysio.syslock(other, 41, 5, 1, 0, 0), 1);
  sysio.sysclose(holder);
  sysio.sysclose(other);
}

TEST_F(IoTest, NoflushSkipsTheFlush) {
  nvstore::g_noflush_option = 1;
  EXPECT_EQ(sysio.sysflush(12345), 1);
  nvstore::g_noflush_option = 0;
  EXPECT_EQ(sysio.sysflush(12345), -1);
  EXPECT_EQ(sysio.sysidle(), 1);
}

}  // namespace
