// Damaged index files: each damage gives its error number, every operation
// ends (no endless walk), and nothing reads outside a block (run under the
// sanitizers to see the last point).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "btree_testing.h"
#include "recordstore/btree.h"
#include "recordstore/btree_verify.h"
#include "recordstore/journal.h"
#include "support/machine_fixture.h"

namespace {

constexpr const char* kPath = "C:\\damaged.idx";
constexpr int kBlock = 128;
constexpr int kKeys = 300;

std::string KeyOf(int i) { return "key" + std::to_string(10000 + i * 7); }

// Raw access to the file's bytes.
struct Image {
  std::string bytes;
  int Get16(size_t off) const {
    return static_cast<int16_t>(static_cast<uint8_t>(bytes[off]) |
                                (static_cast<uint8_t>(bytes[off + 1]) << 8));
  }
  int32_t Get32(size_t off) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[off + i]);
    return static_cast<int32_t>(v);
  }
  void Put16(size_t off, int v) {
    bytes[off] = static_cast<char>(v);
    bytes[off + 1] = static_cast<char>(v >> 8);
  }
  void Put32(size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  }
  void FixParity() {
    int x = 0;
    for (int off = 0; off <= 22; off += 2) x ^= static_cast<uint16_t>(Get16(off));
    Put16(24, x);
  }
  size_t Block(int32_t n) const { return static_cast<size_t>(n) * kBlock; }
  int32_t Root() const { return Get32(2); }
  int32_t FirstLeaf() const { return Get32(10); }
  int32_t SecondLeaf() const { return Get32(Block(FirstLeaf()) + 8); }
};

class DamageTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(cbinit(16, 512), 1);
    nvtest::UseFastFiles();
    CbTree* t = cbcreate(kPath, nullptr, kBlock);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < kKeys; ++i)
      ASSERT_EQ(cbinsert(t, KeyOf(i).data(), static_cast<int>(KeyOf(i).size()), i, 0), 1);
    ASSERT_EQ(cbclose(t), 1);
    std::ifstream in(machine_.Host(kPath), std::ios::binary);
    original_.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void TearDown() override { cbexit(); }

  // The image is the whole table: a journal left by an earlier run belongs
  // to other contents and goes.
  void Write(const Image& image) {
    std::ofstream(machine_.Host(kPath), std::ios::binary | std::ios::trunc) << image.bytes;
    nvstore::jnl::DeleteJournal(kPath);
  }

  // Runs walks, finds, inserts and deletes; returns the first cb error number
  // recorded by a failing call (0 when all succeeded).
  static int Exercise(CbTree* t) {
    int first = 0;
    auto note = [&](int r) {
      if (r == -1 && first == 0) first = cbgeterror();
    };
    int32_t item;
    int r = 0, steps = 0;
    while ((r = cbnext(t, &item)) == 1 && steps < 10 * kKeys) ++steps;
    note(r);
    EXPECT_LT(steps, 10 * kKeys) << "walk does not end";
    steps = 0;
    r = cbtail(t, &item);
    while (r == 1 && steps < 10 * kKeys) {
      r = cbprev(t, &item);
      ++steps;
    }
    note(r);
    for (int i = 0; i < kKeys; i += 3) {
      std::string k = KeyOf(i);
      note(cbfind(t, k.data(), static_cast<int>(k.size()), &item));
    }
    for (int i = 0; i < 60; ++i) {
      std::string k = "new" + std::to_string(i);
      note(cbinsert(t, k.data(), static_cast<int>(k.size()), i, 1));
    }
    for (int i = 0; i < kKeys; i += 5) {
      std::string k = KeyOf(i);
      note(cbdelete(t, k.data(), static_cast<int>(k.size()), i));
    }
    return first;
  }

  Image original_;
};

TEST_F(DamageTest, EachDamageGivesItsErrorNumber) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    int open_error;  // 0: the file opens
    int use_error;   // first error of the exercise
  };
  const Case cases[] = {
      {"flipped parity bit", [](Image& m) { m.bytes[24] ^= 0x10; }, CBE_PARITY, 0},
      {"leaf turned into an unused block",
       [](Image& m) { m.Put32(m.Block(m.SecondLeaf()), 0); }, 0, CBE_CORRUPT},
      {"truncated to half", [](Image& m) { m.bytes.resize(m.bytes.size() / 2); }, 0,
       CBE_GET_BLOCK},
      {"absurd entry count",
       [](Image& m) { m.Put16(m.Block(m.SecondLeaf()) + 12, 30000); }, 0, CBE_CORRUPT},
      {"negative entry count",
       [](Image& m) { m.Put16(m.Block(m.SecondLeaf()) + 12, -5); }, 0, CBE_CORRUPT},
      {"key offset past the block end",
       [](Image& m) { m.Put16(m.Block(m.SecondLeaf()) + 16, kBlock - 2); }, 0, CBE_CORRUPT},
      {"absurd key length",
       [](Image& m) { m.Put16(m.Block(m.SecondLeaf()) + 18, 32000); }, 0, CBE_CORRUPT},
      {"child beyond the file",
       [](Image& m) { m.Put32(m.Block(m.Root()) + 16 + 8, 99999); }, 0, CBE_CORRUPT},
      {"inner node's low path beyond the file",
       [](Image& m) { m.Put32(m.Block(m.Root()), 77777); }, 0, CBE_CORRUPT},
      {"sibling chain loops",
       [](Image& m) { m.Put32(m.Block(m.SecondLeaf()) + 8, m.FirstLeaf()); }, 0, CBE_CORRUPT},
      {"root beyond the file",
       [](Image& m) {
         m.Put32(2, 5000);
         m.FixParity();
       },
       CBE_CORRUPT, 0},
      {"absurd depth",
       [](Image& m) {
         m.Put16(22, 900);
         m.FixParity();
       },
       CBE_CORRUPT, 0},
      {"unused chain into the tree",
       [](Image& m) {
         m.Put32(18, m.FirstLeaf());
         m.FixParity();
       },
       0, CBE_CORRUPT},
      {"block size field changed",
       [](Image& m) {
         m.Put16(0, 100);
         m.FixParity();
       },
       0, CBE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image damaged = original_;
    c.damage(damaged);
    Write(damaged);
    nvstore::IndexCheck check;
    EXPECT_EQ(nvstore::VerifyIndexFile(kPath, nullptr, &check), -1);
    EXPECT_NE(check.error, 0);
    CbTree* t = cbopen(kPath, nullptr);
    if (c.open_error) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(cbgeterror(), c.open_error);
      if (t) cbclose(t);
      continue;
    }
    ASSERT_NE(t, nullptr) << cberrorname(cbgeterror());
    EXPECT_EQ(Exercise(t), c.use_error) << cberrorname(Exercise(t));
    cbclose(t);
  }
}

TEST_F(DamageTest, UndamagedFileExercisesCleanly) {
  Write(original_);
  CbTree* t = cbopen(kPath, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Exercise(t), 0);
  nvstore::IndexCheck check;
  EXPECT_EQ(nvstore::VerifyTree(t, &check), 1) << check.problem;
}

// Fault injection by countdown: the Nth write fails (and, for a full disk,
// every later one too), for N = 1, 2, ... until the countdown outlasts the
// run.
int g_writes_left = 0;
bool g_disk_full = false;
SysWriteAtFn g_real_write = nullptr;
int CountdownWrite(int32_t h, int32_t off, int32_t n, const void* buf) {
  if (--g_writes_left == 0 || (g_disk_full && g_writes_left < 0)) return -1;
  return g_real_write(h, off, n, buf);
}

TEST_F(DamageTest, FailingWrites) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "disk full" : "one failed write");
    for (int n = 1; n < 60; ++n) {
      Write(original_);
      CbTree* t = cbopen(kPath, nullptr);
      ASSERT_NE(t, nullptr);
      g_real_write = sysio.syswriteat;
      sysio.syswriteat = CountdownWrite;
      g_writes_left = n;
      g_disk_full = full;
      int failures = 0;
      for (int i = 0; i < 200; ++i) {
        std::string k = "fault" + std::to_string(1000 + i);
        if (cbinsert(t, k.data(), static_cast<int>(k.size()), i, 1) == -1) ++failures;
      }
      int closed = cbclose(t);
      int close_error = cbgeterror();
      sysio.syswriteat = g_real_write;
      bool hit = g_writes_left <= 0;
      if (!hit) {
        EXPECT_EQ(closed, 1);
        break;
      }
      // A change whose journal record cannot be written fails and leaves
      // nothing behind; one whose write in place fails is committed and
      // written again from the journal. So one failed write costs at most
      // the one insert that reported it.
      if (!full) {
        EXPECT_LE(failures, 1) << n;
      }
      if (closed == 1) {
        nvstore::IndexCheck check;
        EXPECT_EQ(nvstore::VerifyIndexFile(kPath, nullptr, &check), 1) << n << " " << check.problem;
        EXPECT_EQ(check.entries, kKeys + 200 - failures) << n;
      } else {
        EXPECT_TRUE(close_error == CBE_PUT_BLOCK || close_error == CBE_FLUSH ||
                    close_error == CBE_CLOSE_LRU)
            << n << " " << cberrorname(close_error);
        // Whatever reached the disk, opening and using it ends cleanly.
        CbTree* again = cbopen(kPath, nullptr);
        if (again) {
          Exercise(again);
          cbclose(again);
        }
      }
    }
  }
}

}  // namespace
