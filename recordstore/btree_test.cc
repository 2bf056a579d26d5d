// B+tree index file: operations, cursor states, edge cases and randomised
// changes checked against an in-memory model and the structural verifier.
#include "recordstore/btree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree_testing.h"
#include "recordstore/btree_verify.h"
#include "support/machine_fixture.h"

namespace {

using Pair = std::pair<std::string, int32_t>;
// HostPath maps this machine path to the host file that some tests read or overwrite byte by byte.
constexpr const char* kPath = "C:\\t.idx";

class BtreeTest : public nvtest::MachineTest {
 protected:
  // Each test picks its pool; CreateAndOpenFailures shows a file's block size may not exceed the
  // pool's block size.
  void Init(int buffers, int block) {
    ASSERT_EQ(cbinit(buffers, block), 1);
    nvtest::UseFastFiles();
  }
  void TearDown() override { cbexit(); }

  // dups 1 allows several items per key; dups 0 refuses a new item for an existing key with
  // CBE_DUP_KEY.
  static int Insert(CbTree* t, const std::string& k, int32_t item, int dups = 1) {
    return cbinsert(t, k.data(), static_cast<int>(k.size()), item, dups);
  }
  static int Delete(CbTree* t, const std::string& k, int32_t item) {
    return cbdelete(t, k.data(), static_cast<int>(k.size()), item);
  }
  // Asks the length first and then copies exactly that many bytes, since cbkey writes no
  // terminator.
  static std::string CurrentKey(CbTree* t) {
    int len = -1;
    EXPECT_EQ(cbkeylen(t, &len), 1);
    std::string k(static_cast<size_t>(len), '\0');
    EXPECT_EQ(cbkey(t, k.data(), len), 1);
    return k;
  }
  // Every pair from the first to the last.
  static std::vector<Pair> Forward(CbTree* t) {
    std::vector<Pair> out;
    int32_t item;
    // The empty key sorts before every key, so the first result is CB_GREATER on a filled tree and
    // CB_EOF on an empty one.
    int r = cbfind(t, "", 0, &item);
    while (r != CB_EOF) {
      EXPECT_TRUE(r == 1 || r == CB_EXACT || r == CB_GREATER) << r;
      // The expectation above already flags -1; the break keeps a failing call from looping
      // forever.
      if (r == -1) break;
      out.emplace_back(CurrentKey(t), item);
      r = cbnext(t, &item);
    }
    return out;
  }
  static std::vector<Pair> Backward(CbTree* t) {
    std::vector<Pair> out;
    int32_t item;
    // cbtail stands on the last entry; each cbprev steps back until it returns CB_BOF.
    int r = cbtail(t, &item);
    while (r == 1) {
      out.emplace_back(CurrentKey(t), item);
      r = cbprev(t, &item);
    }
    EXPECT_EQ(r, CB_BOF);
    // Pairs were collected last to first; reversing lets the result compare directly with Forward.
    return std::vector<Pair>(out.rbegin(), out.rend());
  }
  // A failed check fails the test with the verifier's problem text but still returns the counts
  // for further checks.
  static nvstore::IndexCheck Check(CbTree* t) {
    nvstore::IndexCheck check;
    EXPECT_EQ(nvstore::VerifyTree(t, &check), 1) << check.problem;
    return check;
  }
  std::string HostPath() { return machine_.Host(kPath); }
};

TEST_F(BtreeTest, EmptyTreeResults) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  int32_t item = 7;
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  // Fresh handles, so cbnext and cbprev start from a cursor no earlier call in this test has
  // moved.
  CbTree* fresh1 = cbopen(kPath, nullptr);
  CbTree* fresh2 = cbopen(kPath, nullptr);
  // All calls run while the array is built, in order, so the error, context and function read
  // afterwards are those of the last call, the cbdelete.
  const Case cases[] = {
      {"cbfind", cbfind(t, "a", 1, &item), CB_EOF},
      {"cbnext on a new handle", cbnext(fresh1, &item), CB_EOF},
      {"cbprev on a new handle", cbprev(fresh2, &item), CB_BOF},
      {"cbtail", cbtail(t, &item), CB_BOF},
      {"cbcurr after cbtail", cbcurr(t, &item), CB_BOF},
      {"cbdelete", Delete(t, "a", 1), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(cbgeterror(), CBE_EMPTY_TREE);
  EXPECT_EQ(cbgetcontext(), CBC_DELETE_EMPTY);
  EXPECT_EQ(cbgetfunction(), CBF_DELETE);
}

TEST_F(BtreeTest, CursorWalksAndStates) {
  Init(16, 512);
  // 92-byte blocks, the smallest a file gets in CreateAndOpenFailures, so 300 keys spread over
  // many leaves and several levels.
  CbTree* t = cbcreate(kPath, nullptr, 92);
  ASSERT_NE(t, nullptr);
  std::vector<Pair> want;
  for (int i = 0; i < 300; ++i) {
    std::string k = "key" + std::to_string(1000 + i);
    ASSERT_EQ(Insert(t, k, i), 1);
    want.emplace_back(k, i);
  }
  EXPECT_EQ(Forward(t), want);
  EXPECT_EQ(Backward(t), want);
  int32_t item;
  // Past the end the cursor stays after the last entry; one step back is the last.
  ASSERT_EQ(cbtail(t, &item), 1);
  EXPECT_EQ(cbnext(t, &item), CB_EOF);
  EXPECT_EQ(cbnext(t, &item), CB_EOF);
  EXPECT_EQ(cbcurr(t, &item), CB_EOF);
  EXPECT_EQ(cbprev(t, &item), 1);
  EXPECT_EQ(item, 299);
  // Before the first entry it stays there; one step forward is the first.
  ASSERT_EQ(cbfind(t, "", 0, &item), CB_GREATER);
  EXPECT_EQ(cbprev(t, &item), CB_BOF);
  EXPECT_EQ(cbprev(t, &item), CB_BOF);
  // With the cursor before the first entry, cbkeylen returns CB_BOF, here even with a null length
  // pointer.
  EXPECT_EQ(cbkeylen(t, nullptr), CB_BOF);
  EXPECT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 0);
  // cbkey copies at most the buffer length, without a terminator.
  char buf[4] = {'x', 'x', 'x', 'x'};
  // Only "key" is copied into the first three bytes; buf[3] keeps its 'x'.
  EXPECT_EQ(cbkey(t, buf, 3), 1);
  EXPECT_EQ(std::string(buf, 4), "keyx");
  EXPECT_EQ(Check(t).entries, 300);
}

TEST_F(BtreeTest, FindResults) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  // "m" gets items 5, -3 and 9 in that order; equal keys are kept sorted by item, so -3 comes
  // first.
  for (int32_t item : {5, -3, 9}) ASSERT_EQ(Insert(t, "m", item), 1);
  ASSERT_EQ(Insert(t, "p", 1), 1);
  struct Case {
    const char* key;
    bool with_item;
    int32_t item_in;
    int result;
    int32_t item_out;
  };
  // Traced: no pair ("m", 6) exists, so the next is ("m", 9); beyond m's items at 10 or 100 the
  // next pair is ("p", 1); "q" is past everything.
  const Case cases[] = {
      {"m", false, 0, CB_EXACT, -3},    // the lowest item among equal keys
      {"a", false, 0, CB_GREATER, -3},  // greater key
      {"n", false, 0, CB_GREATER, 1},
      {"m", true, 5, CB_EXACT, 5},      // exact pair
      {"m", true, 6, CB_GREATER, 9},    // next pair, same key
      {"m", true, 10, CB_GREATER, 1},   // next pair, greater key
      {"q", false, 0, CB_EOF, 0},
      {"m", true, 100, CB_GREATER, 1},
  };
  for (const Case& c : cases) {
    int32_t item = c.item_in;
    // cbfinditem seeks the key and item pair, cbfind the key alone; both leave the cursor on the
    // first pair at or after the target.
    int r = c.with_item ? cbfinditem(t, c.key, 1, &item) : cbfind(t, c.key, 1, &item);
    EXPECT_EQ(r, c.result) << c.key << " " << c.item_in;
    // On CB_EOF no item is checked.
    if (r != CB_EOF) {
      EXPECT_EQ(item, c.item_out) << c.key << " " << c.item_in;
    }
  }
  int32_t item = 0;
  EXPECT_EQ(cbfind(t, "q", 1, &item), CB_EOF);
  // After a find past the end the cursor stays there, so cbcurr also gives CB_EOF.
  EXPECT_EQ(cbcurr(t, &item), CB_EOF);
}

TEST_F(BtreeTest, DuplicatesShareKeyBytes) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  // A 40-byte key makes its single stored copy visible in the block layout read below.
  const std::string key(40, 'k');
  for (int32_t item : {1, 2, 3}) ASSERT_EQ(Insert(t, key, item, 1), 1);
  // dups 0 refuses a new item for a present key; the next call, dups 1, refuses a present pair.
  EXPECT_EQ(Insert(t, key, 4, 0), -1);
  EXPECT_EQ(cbgeterror(), CBE_DUP_KEY);
  EXPECT_EQ(Insert(t, key, 2, 1), -1);
  EXPECT_EQ(cbgeterror(), CBE_DUP_PAIR);
  EXPECT_EQ(cbgetcontext(), CBC_INSERT_KEY);
  ASSERT_EQ(cbclose(t), 1);
  // One leaf (block 1): three entries, one copy of the key at the block end.
  std::ifstream in(HostPath(), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two 512-byte blocks: block 0, then the single leaf, block 1, at offset 512.
  ASSERT_EQ(file.size(), 1024u);
  const unsigned char* leaf = reinterpret_cast<const unsigned char*>(file.data()) + 512;
  // Little-endian 16-bit fields: offset 12 holds the entry count, 3, and offset 14 where key bytes
  // begin, 512 - 40 = 472.
  EXPECT_EQ(leaf[12] | (leaf[13] << 8), 3);
  EXPECT_EQ(leaf[14] | (leaf[15] << 8), 512 - 40);
  for (int i = 0; i < 3; ++i) {
    // Entries are 8 bytes each from offset 16: key offset, key length, then the item; all three
    // point at offset 472, one shared copy of the key.
    const unsigned char* e = leaf + 16 + 8 * i;
    EXPECT_EQ(e[0] | (e[1] << 8), 512 - 40);
    EXPECT_EQ(e[2] | (e[3] << 8), 40);
    EXPECT_EQ(e[4], i + 1);
  }
  nvstore::IndexCheck check;
  // Checks the closed file straight from disk rather than through an open handle.
  EXPECT_EQ(nvstore::VerifyIndexFile(kPath, nullptr, &check), 1) << check.problem;
}

TEST_F(BtreeTest, LargestKeyAndOneMore) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  // The test expects 484 with a 512-byte pool, so 485 bytes is one too many.
  ASSERT_EQ(nvstore::CbLargestKey(), 484);
  // An earlier failure's numbers survive the refusal of a long key.
  EXPECT_EQ(Delete(t, "nothing", 1), -1);
  ASSERT_EQ(cbgeterror(), CBE_EMPTY_TREE);
  EXPECT_EQ(Insert(t, std::string(485, 'a'), 1), -1);
  EXPECT_EQ(cbgeterror(), CBE_EMPTY_TREE);
  EXPECT_EQ(cbgetcontext(), CBC_DELETE_EMPTY);
  // A 485-byte target key for cbmodify is refused the same way, again without touching the
  // recorded numbers.
  EXPECT_EQ(cbmodify(t, "x", 1, 1, std::string(485, 'a').data(), 485, 1, 1), -1);
  EXPECT_EQ(cbgeterror(), CBE_EMPTY_TREE);
  // Largest keys fit one per node: three leaves under inner nodes of one
  // separator each.
  for (char c : {'a', 'b', 'c'}) ASSERT_EQ(Insert(t, std::string(484, c), 1), 1);
  auto check = Check(t);
  // Three leaves need two separators, one per inner node, so the tree is three levels deep.
  EXPECT_EQ(check.leaves, 3);
  EXPECT_EQ(check.depth, 3);
  std::vector<Pair> want = {{std::string(484, 'a'), 1}, {std::string(484, 'b'), 1},
                            {std::string(484, 'c'), 1}};
  EXPECT_EQ(Forward(t), want);
}

TEST_F(BtreeTest, KeyLimitFollowsASmallerFileBlock) {
  // A file with blocks smaller than the pool's cannot hold a pool-sized key.
  Init(16, 512);
  // With 92-byte blocks the limit is 64 bytes, as the 65-byte refusal shows, though the 512-byte
  // pool would allow 484.
  CbTree* t = cbcreate(kPath, nullptr, 92);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Insert(t, std::string(65, 'a'), 1), -1);
  ASSERT_EQ(Insert(t, std::string(64, 'a'), 1), 1);
  ASSERT_EQ(Insert(t, std::string(64, 'b'), 1), 1);
  ASSERT_EQ(Insert(t, std::string(64, 'c'), 1), 1);
  EXPECT_EQ(Check(t).entries, 3);
}

TEST_F(BtreeTest, FillAndEmptyReusesBlocks) {
  Init(32, 512);
  // 128-byte blocks and 400 six-byte keys give a tree at least three levels deep.
  CbTree* t = cbcreate(kPath, nullptr, 128);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Insert(t, "k" + std::to_string(10000 + i), i), 1);
  auto full = Check(t);
  EXPECT_GE(full.depth, 3);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(Delete(t, "k" + std::to_string(10000 + i), i), 1)
        << i << " " << cberrorname(cbgeterror()) << " " << cbcontextname(cbgetcontext());
    // Verifying every fiftieth delete places a structural fault near the step that caused it.
    if (i % 50 == 0) Check(t);
  }
  auto empty = Check(t);
  // Root 0 and depth 0 mark an empty tree; every block counted by highest is on the unused chain.
  EXPECT_EQ(empty.root, 0);
  EXPECT_EQ(empty.depth, 0);
  EXPECT_EQ(empty.entries, 0);
  EXPECT_EQ(empty.unused_blocks, empty.highest);
  EXPECT_EQ(empty.highest, full.highest);
  ASSERT_EQ(Insert(t, "again", 1), 1);
  auto again = Check(t);
  EXPECT_EQ(again.highest, full.highest);  // the file did not grow
  // The new root is the old head of the unused chain, so freed blocks are reused before the file
  // grows.
  EXPECT_EQ(again.root, empty.unused_head);
  EXPECT_EQ(again.unused_blocks, empty.unused_blocks - 1);
}

TEST_F(BtreeTest, DeleteAndModifyErrors) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert(t, "k" + std::to_string(i), i), 1);
  auto before = Check(t);
  struct Case {
    const char* what;
    int result;
    int error;
    int context;
  };
  // Every call runs while the array is built, so only the last one's numbers would remain; hence
  // the reruns below.
  const Case cases[] = {
      {"delete missing pair", Delete(t, "k1", 7), CBE_NOT_FOUND, CBC_DELETE_KEY},
      {"delete missing key", Delete(t, "zz", 1), CBE_NOT_FOUND, CBC_DELETE_KEY},
      {"modify onto an existing pair", cbmodify(t, "k1", 2, 1, "k2", 2, 2, 1), CBE_DUP_PAIR,
       CBC_INSERT_KEY},
      {"modify onto an existing key", cbmodify(t, "k1", 2, 1, "k2", 2, 9, 0), CBE_DUP_KEY,
       CBC_INSERT_KEY},
      {"modify a missing pair", cbmodify(t, "k1", 2, 9, "k7", 2, 9, 1), CBE_NOT_FOUND,
       CBC_FIND_LEAF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
  }
  // Each call records its own numbers; rerun them one by one to read them.
  EXPECT_EQ(Delete(t, "k1", 7), -1);
  EXPECT_EQ(cbgeterror(), cases[0].error);
  EXPECT_EQ(cbgetcontext(), cases[0].context);
  EXPECT_EQ(cbmodify(t, "k1", 2, 1, "k2", 2, 2, 1), -1);
  EXPECT_EQ(cbgeterror(), cases[2].error);
  EXPECT_EQ(cbmodify(t, "k1", 2, 1, "k2", 2, 9, 0), -1);
  EXPECT_EQ(cbgeterror(), cases[3].error);
  EXPECT_EQ(cbmodify(t, "k1", 2, 9, "k7", 2, 9, 1), -1);
  EXPECT_EQ(cbgeterror(), cases[4].error);
  EXPECT_EQ(cbgetcontext(), cases[4].context);
  auto after = Check(t);
  // An unchanged counter means no failed call wrote a change.
  EXPECT_EQ(after.counter, before.counter);  // nothing changed
  EXPECT_EQ(after.entries, 5);
  // A modify within one leaf is done in place; equal pairs change nothing.
  EXPECT_EQ(cbmodify(t, "k1", 2, 1, "k1", 2, 1, 0), 1);
  EXPECT_EQ(Check(t).counter, before.counter);
  // Here the key changes: the entry moves within the one leaf, the counter rises by one and the
  // file keeps its size.
  EXPECT_EQ(cbmodify(t, "k1", 2, 1, "k9", 2, 1, 0), 1);
  auto moved = Check(t);
  EXPECT_EQ(moved.highest, before.highest);
  EXPECT_EQ(moved.counter, before.counter + 1);
  // ("k9", 1) now sorts last.
  std::vector<Pair> want = {{"k0", 0}, {"k2", 2}, {"k3", 3}, {"k4", 4}, {"k9", 1}};
  EXPECT_EQ(Forward(t), want);
}

TEST_F(BtreeTest, OwnCursorStepsOffADeletedPair) {
  Init(16, 512);
  // Small blocks, so 50 keys span several leaves.
  CbTree* t = cbcreate(kPath, nullptr, 92);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Insert(t, "k" + std::to_string(100 + i), i), 1);
  // A second handle in the same process, with its own cursor on the same file.
  CbTree* other = cbopen(kPath, nullptr);
  ASSERT_NE(other, nullptr);
  int32_t item;
  ASSERT_EQ(cbfind(t, "k120", 4, &item), CB_EXACT);
  ASSERT_EQ(cbfind(other, "k120", 4, &item), CB_EXACT);
  // The delete moves t's own cursor; the other handle learns of it only on its next call.
  ASSERT_EQ(Delete(t, "k120", 20), 1);
  // The deleting handle moved on to the next entry: no error.
  cbclearerror();
  ASSERT_EQ(cbcurr(t, &item), 1);
  EXPECT_EQ(item, 21);
  EXPECT_EQ(cbgeterror(), 0);
  // Another handle finds its entry gone: it stands on the next one, error 31.
  ASSERT_EQ(cbnext(other, &item), 1);
  EXPECT_EQ(item, 21);
  EXPECT_EQ(cbgeterror(), CBE_DELETED);
  // After reporting the re-find, the next step moves normally.
  ASSERT_EQ(cbnext(other, &item), 1);
  EXPECT_EQ(item, 22);
}

TEST_F(BtreeTest, ControlRecordParity) {
  Init(16, 512);
  CbTree* t = cbcreate(kPath, nullptr, 512);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Insert(t, "a", 1), 1);
  ASSERT_EQ(cbclose(t), 1);
  std::string original;
  {
    std::ifstream in(HostPath(), std::ios::binary);
    original.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Each of the first 36 bytes gets two single-bit flips, bits 0 and 5, each written back and
  // reopened on its own.
  for (int offset = 0; offset < 36; ++offset) {
    for (int bit : {0, 5}) {
      std::string damaged = original;
      damaged[offset] = static_cast<char>(damaged[offset] ^ (1 << bit));
      std::ofstream(HostPath(), std::ios::binary | std::ios::trunc) << damaged;
      CbTree* d = cbopen(kPath, nullptr);
      // The test expects the first 26 bytes to be covered by the parity check and the rest not.
      if (offset < 26) {
        // A flipped block-size bit may first exceed the pool's block size.
        EXPECT_EQ(d, nullptr) << offset;
        // Offsets 0 and 1 may fail with another error, so only from offset 2 on are the parity
        // numbers checked.
        if (offset >= 2) {
          EXPECT_EQ(cbgeterror(), CBE_PARITY) << offset;
          EXPECT_EQ(cbgetcontext(), CBC_READ_CONTROL) << offset;
        }
      } else {
        EXPECT_NE(d, nullptr) << offset;  // not covered by the parity
      }
      if (d) cbclose(d);
    }
  }
}

TEST_F(BtreeTest, CreateAndOpenFailures) {
  Init(16, 512);
  // 600 exceeds the pool's 512-byte block.
  EXPECT_EQ(cbcreate("C:\\big.idx", nullptr, 600), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_BLOCK_SIZE);
  EXPECT_EQ(cbgetcontext(), CBC_NEW_CONTROL);
  // 0 asks for the default, which cbblksize then shows is the pool's 512.
  CbTree* t = cbcreate(kPath, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(cbblksize(kPath), 512);
  // An existing file is refused, not overwritten.
  EXPECT_EQ(cbcreate(kPath, nullptr, 512), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_CREATE);
  // t still holds the file open, so a shared open is refused.
  EXPECT_EQ(cbopen_shared(kPath, nullptr, 1, 0), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_SHARE_CONFLICT);
  EXPECT_EQ(cbopen("C:\\missing.idx", nullptr), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_OPEN);
  EXPECT_EQ(cbblksize("C:\\missing.idx"), -1);
  // A requested 10 is raised to 92.
  CbTree* small = cbcreate("C:\\small.idx", nullptr, 10);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(cbblksize("C:\\small.idx"), 92);
  // Arguments 0 and 1 give a handle that refuses inserts with CBE_READ_ONLY.
  CbTree* ro = cbopen_shared(kPath, nullptr, 0, 1);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(Insert(ro, "a", 1), -1);
  EXPECT_EQ(cbgeterror(), CBE_READ_ONLY);
  // Closed handles and foreign pointers are refused, never followed.
  ASSERT_EQ(cbclose(ro), 1);
  // A closed handle returns -1 with CBE_BAD_TREE.
  EXPECT_EQ(cbnext(ro, nullptr), -1);
  EXPECT_EQ(cbgeterror(), CBE_BAD_TREE);
  ASSERT_EQ(cbexit(), 1);
  // A file made with a 512-byte pool cannot be opened with a 256-byte pool.
  Init(16, 256);
  EXPECT_EQ(cbopen(kPath, nullptr), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_BLOCK_SIZE);
  // The 92-byte file still fits a 256-byte pool.
  CbTree* s = cbopen("C:\\small.idx", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Insert(s, "x", 1), 1);
  EXPECT_EQ(Check(s).entries, 1);
}

TEST_F(BtreeTest, LibraryLifecycle) {
  // Before cbinit there is no pool: block size 0, and cbcreate and cbexit fail with CBE_NO_POOL.
  EXPECT_EQ(cbbufsize(), 0);
  EXPECT_EQ(cbcreate(kPath, nullptr, 512), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_NO_POOL);
  EXPECT_EQ(cbexit(), -1);
  EXPECT_EQ(cbgeterror(), CBE_NO_POOL);
  struct Case {
    int buffers, block, want_buffers, want_block;
  };
  // Traced: (0, 0) gives 16 buffers of 512; (3, 35) gives 6 of 512; (10, 1024) is kept.
  for (const Case& c : {Case{0, 0, 16, 512}, Case{3, 35, 6, 512}, Case{10, 1024, 10, 1024}}) {
    ASSERT_EQ(cbinit(c.buffers, c.block), 1);
    EXPECT_EQ(cbbufcnt(), c.want_buffers);
    EXPECT_EQ(cbbufsize(), c.want_block);
    // A second cbinit while the pool exists fails with CBE_POOL.
    EXPECT_EQ(cbinit(c.buffers, c.block), -1);
    EXPECT_EQ(cbgeterror(), CBE_POOL);
    EXPECT_EQ(cbaddbufs(4), 4);
    // Removal stops at 6 buffers and returns how many went: 16 + 4 - 6 = 14 in the first case.
    EXPECT_EQ(cbrmbufs(1000), c.want_buffers + 4 - 6);
    EXPECT_EQ(cbbufcnt(), 6);
    ASSERT_EQ(cbexit(), 1);
  }
}

// ---- randomised changes against a model -------------------------------------

struct Params {
  // Block size of both the pool and the file.
  int block;
  // Whether inserts and modifies allow duplicate keys.
  bool dups;
};

class BtreeModelTest : public BtreeTest, public ::testing::WithParamInterface<Params> {};

TEST_P(BtreeModelTest, RandomChangesMatchTheModel) {
  const Params p = GetParam();
  // Only 8 buffers, so blocks are evicted and reread often.
  Init(8, p.block);
  CbTree* t = cbcreate(kPath, nullptr, p.block);
  ASSERT_NE(t, nullptr);
  const int largest = nvstore::CbLargestKey();
  // Seeded from the parameters, so each case repeats the same steps on every run.
  std::mt19937 rng(p.block * 7 + p.dups);
  // A small pool of keys gives duplicates and equal neighbours; lengths run
  // from 1 byte to the largest key.
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    // 60% of keys are 1 to 12 bytes, 30% up to 60, 10% up to the largest; three letters make many
    // equal keys and prefixes.
    int shape = static_cast<int>(rng() % 10);
    int len = shape < 6 ? 1 + static_cast<int>(rng() % 12)
              : shape < 9 ? 1 + static_cast<int>(rng() % 60)
                          : 1 + static_cast<int>(rng() % largest);
    std::string k(static_cast<size_t>(len), 'a');
    for (auto& ch : k) ch = static_cast<char>('a' + rng() % 3);
    keys.push_back(k);
  }
  // One key of the largest length is always in the pool.
  keys.push_back(std::string(static_cast<size_t>(largest), 'z'));
  std::set<Pair> model;
  auto key_count = [&](const std::string& k) {
    // INT32_MIN sorts before any item, so lower_bound finds the first pair with key k if there is
    // one.
    auto it = model.lower_bound({k, INT32_MIN});
    return it != model.end() && it->first == k;
  };
  const int rounds = 24;
  for (int round = 0; round < rounds; ++round) {
    for (int step = 0; step < 400; ++step) {
      int what = static_cast<int>(rng() % 10);
      const std::string& k = keys[rng() % keys.size()];
      // Items run from -2 to 5, a small range so pairs repeat.
      int32_t item = static_cast<int32_t>(rng() % 8) - 2;
      // Half the steps insert, and every step does while the model is empty, since delete and
      // modify pick from it.
      if (what < 5 || model.empty()) {
        int r = Insert(t, k, item, p.dups ? 1 : 0);
        if (model.count({k, item})) {
          ASSERT_EQ(r, -1);
          ASSERT_EQ(cbgeterror(), CBE_DUP_PAIR);
        } else if (!p.dups && key_count(k)) {
          ASSERT_EQ(r, -1);
          ASSERT_EQ(cbgeterror(), CBE_DUP_KEY);
        } else {
          ASSERT_EQ(r, 1) << cberrorname(cbgeterror()) << " " << cbcontextname(cbgetcontext())
                          << " key length " << k.size() << " model " << model.size();
          model.insert({k, item});
        }
      } else if (what < 8) {
        Pair victim = {k, item};
        // Three deletes in four pick a present pair; the rest may name a missing one, which must
        // fail with CBE_NOT_FOUND.
        if (rng() % 4 != 0) {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          victim = *it;
        }
        int r = Delete(t, victim.first, victim.second);
        if (model.erase(victim)) {
          ASSERT_EQ(r, 1) << cberrorname(cbgeterror()) << " " << cbcontextname(cbgetcontext());
        } else {
          ASSERT_EQ(r, -1);
          ASSERT_EQ(cbgeterror(), CBE_NOT_FOUND);
        }
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        Pair from = *it;
        Pair to = {k, item};
        int r = cbmodify(t, from.first.data(), static_cast<int>(from.first.size()), from.second,
                         to.first.data(), static_cast<int>(to.first.size()), to.second,
                         p.dups ? 1 : 0);
        // Moving a pair onto itself succeeds and changes nothing.
        if (from == to) {
          ASSERT_EQ(r, 1);
        } else if (model.count(to)) {
          ASSERT_EQ(r, -1);
          ASSERT_EQ(cbgeterror(), CBE_DUP_PAIR);
        } else if (!p.dups && to.first != from.first && key_count(to.first)) {
          ASSERT_EQ(r, -1);
          ASSERT_EQ(cbgeterror(), CBE_DUP_KEY);
        } else {
          ASSERT_EQ(r, 1) << cberrorname(cbgeterror()) << " " << cbcontextname(cbgetcontext())
                          << " " << cbfuncname(cbgetfunction());
          model.erase(from);
          model.insert(to);
        }
      }
    }
    // After every 400 steps the tree is verified, counted and walked both ways against the model.
    auto check = Check(t);
    ASSERT_EQ(check.error, 0) << check.problem;
    ASSERT_EQ(check.entries, static_cast<int32_t>(model.size()));
    std::vector<Pair> want(model.begin(), model.end());
    ASSERT_EQ(Forward(t), want);
    ASSERT_EQ(Backward(t), want);
  }
  // Empty it again: every block ends on the unused chain.
  for (const Pair& pr : std::vector<Pair>(model.begin(), model.end()))
    ASSERT_EQ(Delete(t, pr.first, pr.second), 1);
  // Once all pairs are deleted every block counted by highest is back on the unused chain.
  auto empty = Check(t);
  EXPECT_EQ(empty.root, 0);
  EXPECT_EQ(empty.unused_blocks, empty.highest);
  ASSERT_EQ(cbclose(t), 1);
  nvstore::IndexCheck on_disk;
  EXPECT_EQ(nvstore::VerifyIndexFile(kPath, nullptr, &on_disk), 1) << on_disk.problem;
}

INSTANTIATE_TEST_SUITE_P(Blocks, BtreeModelTest,
                         ::testing::Values(Params{92, true}, Params{92, false},
                                           Params{512, true}, Params{512, false},
                                           Params{32767, true}, Params{32767, false}),
                         [](const auto& info) {
                           // Gives names such as "92_dups" and "32767_unique".
                           return std::to_string(info.param.block) +
                                  (info.param.dups ? "_dups" : "_unique");
                         });

}  // namespace
