// Buffer pool and LRU buffered file.
#include "lru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recordstore/io.h"
#include "support/machine_fixture.h"

namespace {

constexpr const char* kPath = "C:\\lru.idx";

// Counts the block reads that reach the file while set.
int* g_counting_reads = nullptr;
SysIoTable g_plain_io;
void CountReads() {
  g_plain_io = sysio;
  sysio.sysreadat = [](int32_t h, int32_t o, int32_t n, void* b) {
    if (g_counting_reads) ++*g_counting_reads;
    return g_plain_io.sysreadat(h, o, n, b);
  };
}

class LruTest : public nvtest::MachineTest {
 protected:
  void SetUp() override { nvstore::ResetSysIo(); }
  void TearDown() override {
    if (file_) lruclose(file_);
    if (pool_) lrufreepool(pool_);
    nvstore::ResetSysIo();
  }
  // A file of `blocks` blocks of `block` bytes; byte 2 of block n holds n.
  static void MakeFile(int block, int blocks) {
    sysio.sysdelete(kPath);
    int32_t h = sysio.syscreate(kPath);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> data(static_cast<size_t>(block) * blocks, 0);
    data[0] = static_cast<uint8_t>(block);
    data[1] = static_cast<uint8_t>(block >> 8);
    for (int n = 1; n < blocks; ++n) data[static_cast<size_t>(n) * block + 2] = static_cast<uint8_t>(n);
    ASSERT_EQ(sysio.syswriteat(h, 0, static_cast<int32_t>(data.size()), data.data()), 1);
    sysio.sysclose(h);
  }
  void Open(int pool_block, int buffers) {
    pool_ = lrunewpool(pool_block, buffers);
    ASSERT_NE(pool_, nullptr);
    file_ = lruopen(kPath, pool_, 0, 0);
    ASSERT_NE(file_, nullptr) << lrustatus();
  }
  LruPool* pool_ = nullptr;
  LruFile* file_ = nullptr;
};

TEST_F(LruTest, AllBuffersPinned) {
  MakeFile(128, 10);
  Open(128, 3);
  uint8_t* held[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(held[i] = lruget(file_, i + 1), nullptr);
  EXPECT_EQ(lruget(file_, 5), nullptr);
  EXPECT_EQ(lrustatus(), LRU_NO_BUFFER);
  // A block already held is found without a free buffer.
  uint8_t* again = lruget(file_, 2);
  EXPECT_EQ(again, held[1]);
  lrurelease(file_, again);
  for (uint8_t* d : held) lrurelease(file_, d);
  uint8_t* d = lruget(file_, 5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d[2], 5);
  lrurelease(file_, d);
  EXPECT_EQ(pool_->count, 3);
}

TEST_F(LruTest, FileBlockSizeAgainstThePool) {
  struct Case {
    int file_block, pool_block;
    bool opens;
  };
  for (const Case& c : {Case{512, 256, false}, Case{128, 512, true}, Case{256, 256, true}}) {
    MakeFile(c.file_block, 4);
    LruPool* pool = lrunewpool(c.pool_block, 6);
    ASSERT_NE(pool, nullptr);
    LruFile* f = lruopen(kPath, pool, 0, 0);
    EXPECT_EQ(f != nullptr, c.opens) << c.file_block << " in " << c.pool_block;
    if (f) {
      EXPECT_EQ(f->block_size, c.file_block);
      uint8_t* d = lruget(f, 3);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d[2], 3);  // read at 3 x the file's block size
      lrurelease(f, d);
      lruclose(f);
    } else {
      EXPECT_EQ(lrustatus(), LRU_BLOCK_TOO_BIG);
    }
    lrufreepool(pool);
  }
}

int32_t g_failing_block = -1;
int FailOneBlock(int32_t h, int32_t block, int32_t size, const void* buf) {
  if (block == g_failing_block) return -1;
  return nvstore::DefaultSysIo().syswriteblk(h, block, size, buf);
}

TEST_F(LruTest, DirtyBufferWhoseWriteFailsStaysDirty) {
  MakeFile(128, 10);
  Open(128, 2);
  uint8_t* d1 = lruget(file_, 1);
  d1[3] = 0xAA;
  ASSERT_EQ(lruput(file_, d1, 0), 1);
  uint8_t* d2 = lruget(file_, 2);
  d2[3] = 0xBB;
  ASSERT_EQ(lruput(file_, d2, 0), 1);
  sysio.syswriteblk = FailOneBlock;
  g_failing_block = 1;
  // Block 1 is least recently used, but its write fails: block 2's buffer is
  // written and reused instead.
  uint8_t* d3 = lruget(file_, 3);
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(d3, d2);
  EXPECT_EQ(lrustatus(), LRU_IO_ERROR);
  lrurelease(file_, d3);
  EXPECT_EQ(lruhasdirty(file_), 1);
  uint8_t* again = lruget(file_, 1);  // still cached, with its change
  EXPECT_EQ(again, d1);
  EXPECT_EQ(again[3], 0xAA);
  lrurelease(file_, again);
  EXPECT_EQ(lruflush(file_), -1);
  EXPECT_EQ(lruhasdirty(file_), 1);
  g_failing_block = -1;
  EXPECT_EQ(lruflush(file_), 1);
  EXPECT_EQ(lruhasdirty(file_), 0);
  uint8_t check[128];
  ASSERT_EQ(sysio.sysreadblk(file_->handle, 1, 128, check), 1);
  EXPECT_EQ(check[3], 0xAA);
  ASSERT_EQ(sysio.sysreadblk(file_->handle, 2, 128, check), 1);
  EXPECT_EQ(check[3], 0xBB);
}

TEST_F(LruTest, ReadPastTheEndFails) {
  MakeFile(128, 4);
  Open(128, 6);
  EXPECT_EQ(lruget(file_, 4), nullptr);
  EXPECT_EQ(lrustatus(), LRU_IO_ERROR);
  // The buffer stayed free: every buffer can still hold a block.
  std::vector<uint8_t*> held;
  for (int b = 0; b < 4; ++b) held.push_back(lruget(file_, b));
  for (uint8_t* d : held) {
    EXPECT_NE(d, nullptr);
    lrurelease(file_, d);
  }
}

TEST_F(LruTest, PutWriteNowAndPurge) {
  MakeFile(128, 4);
  Open(128, 6);
  uint8_t* fresh = lruempty(file_, 4);  // a block past the end
  ASSERT_NE(fresh, nullptr);
  fresh[2] = 44;
  EXPECT_EQ(lruput(file_, fresh, 1), 1);  // written at once: the file grows
  int32_t size = 0;
  sysio.sysfilesize(file_->handle, &size);
  EXPECT_EQ(size, 5 * 128);
  EXPECT_EQ(lruhasdirty(file_), 0);
  EXPECT_EQ(file_->modified, 1);
  uint8_t* dirty = lruget(file_, 1);
  dirty[2] = 99;
  lruput(file_, dirty, 0);
  uint8_t* pinned = lruget(file_, 2);
  lrusetstatus(LRU_OK);
  EXPECT_EQ(lrupurgeblk(file_, 1), -1);
  EXPECT_EQ(lrustatus(), LRU_DIRTY_PURGE);
  EXPECT_EQ(lrupurge(file_), -1);
  EXPECT_EQ(lrustatus(), LRU_IN_USE);
  // Both were dropped all the same: block 1 is read again from the disk.
  uint8_t* reread = lruget(file_, 1);
  EXPECT_EQ(reread[2], 1);
  lrurelease(file_, reread);
  (void)pinned;
}

TEST_F(LruTest, AddAndRemoveBuffers) {
  MakeFile(128, 8);
  Open(128, 6);
  EXPECT_EQ(lruaddbufs(pool_, 4), 4);
  EXPECT_EQ(pool_->count, 10);
  uint8_t* a = lruget(file_, 1);
  uint8_t* b = lruget(file_, 2);
  b[5] = 7;
  lruput(file_, b, 0);
  // Pinned buffers are never removed; dirty ones are written first.
  EXPECT_EQ(lrurmbufs(pool_, 100), 9);
  EXPECT_EQ(pool_->count, 1);
  EXPECT_EQ(lruhasdirty(file_), 0);
  uint8_t check[128];
  ASSERT_EQ(sysio.sysreadblk(file_->handle, 2, 128, check), 1);
  EXPECT_EQ(check[5], 7);
  lrurelease(file_, a);
  EXPECT_EQ(lrufreepool(reinterpret_cast<LruPool*>(&check)), -1);
  EXPECT_EQ(lrustatus(), LRU_UNKNOWN);
}

TEST_F(LruTest, APoolAllowedToGrowKeepsItsBlocksUpToTheLimitThenReuses) {
  MakeFile(128, 40);
  Open(128, 6);
  lrusetgrowth(pool_, 20);
  int reads = 0;
  g_counting_reads = &reads;
  auto read_all = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      uint8_t* d = lruget(file_, n);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d[2], n);
      lrurelease(file_, d);
    }
  };
  CountReads();
  read_all(1, 20);
  EXPECT_EQ(pool_->count, 20);
  EXPECT_EQ(reads, 20);
  read_all(1, 20);  // all kept: no block is read again
  EXPECT_EQ(reads, 20);
  read_all(21, 30);  // at the limit the least recently used go
  EXPECT_EQ(pool_->count, 20);
  EXPECT_EQ(reads, 30);
  read_all(1, 10);
  EXPECT_EQ(reads, 40);
  // Without growth the pool only reuses.
  lrusetgrowth(pool_, 0);
  read_all(31, 39);
  EXPECT_EQ(pool_->count, 20);
  g_counting_reads = nullptr;
  nvstore::ResetSysIo();
}

}  // namespace
