// A process's copy of a data file's pages, so that reading a record again
// costs no system call.
//
// The journal (journal.h) owns one per table and decides when it may be
// trusted: it drops every page when the journal's header shows that another
// process changed the table, drops the pages a write of this process
// touches, and reads past it inside a transaction that changed the data
// file. Pages are 4 KiB, aligned; the last one of the file may be shorter
// and keeps its length, so a read past the file's end fails as the file's
// own read does. The least recently used page is reused once `limit` pages
// are held; memory is taken only as pages are read.
//
// Single-threaded, like the whole store.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace nvstore::jnl {

class PageCache {
 public:
  static constexpr int32_t kPageSize = 4096;

  explicit PageCache(int32_t limit) : limit_(limit) {}

  // Reads [offset, offset + count) of the file behind `handle` into `out`,
  // from the pages held and, for the others, with one read of the I/O table
  // each. 1, or -1 when the file cannot give all the bytes (a short read
  // included), as the I/O table's read answers.
  int Read(int32_t handle, int32_t offset, int32_t count, uint8_t* out);
  // Drops the pages that hold any byte of [from, to).
  void Forget(int64_t from, int64_t to);
  void Clear();

  int32_t Pages() const { return held_; }

 private:
  struct Slot {
    int32_t page = -1;
    int32_t length = 0;  // bytes of the file in this page
    int32_t older = -1;  // use list, towards the least recently used end
    int32_t newer = -1;
    std::unique_ptr<uint8_t[]> bytes;
  };

  const Slot* Page(int32_t handle, int32_t page);
  void Unlink(int32_t s);
  void PushNewest(int32_t s);
  void Release(int32_t s);

  int32_t limit_;
  std::vector<Slot> slots_;
  std::vector<int32_t> free_;
  // Slot of each page number, -1 when not held: one entry per page of the
  // file up to the highest page read (4 bytes per 4 KiB).
  std::vector<int32_t> where_;
  int32_t held_ = 0;
  int32_t oldest_ = -1;
  int32_t newest_ = -1;
};

}  // namespace nvstore::jnl
