// A data file's pages held in memory: reads across pages, the file's short
// last page, reuse of the least recently used page, and forgetting.
#include "page_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "recordstore/io.h"

namespace {

using nvstore::jnl::PageCache;
constexpr int32_t kPage = PageCache::kPageSize;

// The file behind handle 7: bytes in memory, reads counted.
std::string g_file;
int g_reads = 0;
int FakeRead(int32_t handle, int32_t offset, int32_t count, void* buffer) {
  ++g_reads;
  if (handle != 7 || offset < 0 || static_cast<size_t>(offset) + count > g_file.size()) return -1;
  std::memcpy(buffer, g_file.data() + offset, static_cast<size_t>(count));
  return 1;
}
int FakeSize(int32_t handle, int32_t* size) {
  if (handle != 7) return -1;
  *size = static_cast<int32_t>(g_file.size());
  return 1;
}

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sysio;
    sysio.sysreadat = FakeRead;
    sysio.sysfilesize = FakeSize;
    g_file.clear();
    for (int i = 0; i < 3 * kPage + 100; ++i) g_file += static_cast<char>('a' + i % 23);
    g_reads = 0;
  }
  void TearDown() override { sysio = saved_; }
  std::string Read(PageCache& c, int32_t off, int32_t n, int expect = 1) {
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(c.Read(7, off, n, reinterpret_cast<uint8_t*>(out.data())), expect)
        << off << "+" << n;
    return out;
  }
  SysIoTable saved_;
};

TEST_F(PageCacheTest, ReadsComeFromThePagesHeldAndStopAtTheFilesEnd) {
  PageCache c(8);
  // A read across a page boundary brings both pages; reading them again
  // costs nothing.
  EXPECT_EQ(Read(c, kPage - 10, 30), g_file.substr(kPage - 10, 30));
  EXPECT_EQ(g_reads, 2);
  EXPECT_EQ(Read(c, kPage - 10, 30), g_file.substr(kPage - 10, 30));
  EXPECT_EQ(Read(c, 5, 100), g_file.substr(5, 100));
  EXPECT_EQ(g_reads, 2);
  // The short last page: its bytes are served, a read past them fails as
  // the file's own read does, also once the page is held.
  const int32_t last = 3 * kPage;
  EXPECT_EQ(Read(c, last + 50, 50), g_file.substr(last + 50, 50));
  Read(c, last + 90, 20, -1);
  Read(c, last + 100, 1, -1);
  Read(c, 4 * kPage, 1, -1);  // wholly past the end
  EXPECT_EQ(c.Pages(), 3);
}

TEST_F(PageCacheTest, TheLeastRecentlyUsedPageGoesAndForgottenPagesAreReadAgain) {
  PageCache c(2);
  Read(c, 0, 1);
  Read(c, kPage, 1);
  Read(c, 0, 1);         // page 0 is now the more recently used
  Read(c, 2 * kPage, 1); // page 1 goes
  EXPECT_EQ(g_reads, 3);
  EXPECT_EQ(c.Pages(), 2);
  Read(c, 0, 1);
  EXPECT_EQ(g_reads, 3);
  Read(c, kPage, 1);
  EXPECT_EQ(g_reads, 4);
  // A write of this process changes the file: the pages it touches are
  // forgotten and read again, the others stay.
  g_file[kPage + 1] = 'X';
  c.Forget(kPage + 1, kPage + 2);
  EXPECT_EQ(Read(c, kPage, 2), g_file.substr(kPage, 2));
  EXPECT_EQ(g_reads, 5);
  EXPECT_EQ(Read(c, kPage, 2)[1], 'X');
  // Cleared: every page is read again.
  c.Clear();
  EXPECT_EQ(c.Pages(), 0);
  Read(c, kPage, 1);
  EXPECT_EQ(g_reads, 6);
}

}  // namespace
