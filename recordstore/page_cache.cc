/*
 * Holds file pages in slots reached three ways: where_ maps a page number to its slot, a use list
 * links the held slots from oldest_ to newest_ through each slot's older and newer indices, and
 * free_ stacks the slots that hold no page. Read splits a byte range into pages and asks Page for
 * each one. Page serves a held page, or fills a free, new or evicted slot with one read. Forget
 * and Clear return slots to free_ and keep their buffers for reuse.
 */
#include "page_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "recordstore/io.h"

namespace nvstore::jnl {

// Moves oldest_ or newest_ when the slot sat at an end, then resets the slot's own links so that
// PushNewest can start from them.
void PageCache::Unlink(int32_t s) {
  Slot& x = slots_[static_cast<size_t>(s)];
  if (x.older != -1) slots_[static_cast<size_t>(x.older)].newer = x.newer;
  else oldest_ = x.newer;
  if (x.newer != -1) slots_[static_cast<size_t>(x.newer)].older = x.older;
  else newest_ = x.older;
  x.older = x.newer = -1;
}

void PageCache::PushNewest(int32_t s) {
  Slot& x = slots_[static_cast<size_t>(s)];
  x.older = newest_;
  x.newer = -1;
  if (newest_ != -1) slots_[static_cast<size_t>(newest_)].newer = s;
  else oldest_ = s;
  newest_ = s;
}

void PageCache::Release(int32_t s) {
  Unlink(s);
  slots_[static_cast<size_t>(s)].page = -1;
  free_.push_back(s);
}

// A hit moves the page to the newest end. A miss answers null when memory runs out or the file has
// no bytes at the page.
const PageCache::Slot* PageCache::Page(int32_t handle, int32_t page) {
  if (static_cast<size_t>(page) < where_.size() && where_[static_cast<size_t>(page)] != -1) {
    const int32_t s = where_[static_cast<size_t>(page)];
    if (s != newest_) {
      Unlink(s);
      PushNewest(s);
    }
    return &slots_[static_cast<size_t>(s)];
  }
  if (static_cast<size_t>(page) >= where_.size()) {
    try {
      // Grows by an extra eighth, so that reading onward does not resize at every page: page 80
      // makes 80 + 1 + 10 = 91 entries.
      where_.resize(static_cast<size_t>(page) + 1 + static_cast<size_t>(page) / 8, -1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  int32_t s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
  } else if (static_cast<int32_t>(slots_.size()) < limit_ || oldest_ == -1) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[kPageSize]);
    if (!bytes) return nullptr;
    try {
      slots_.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    s = static_cast<int32_t>(slots_.size()) - 1;
    slots_.back().bytes = std::move(bytes);
  } else {
    // Evicts the least recently used page: its where_ entry and its count in held_ go before the
    // slot is refilled.
    s = oldest_;
    where_[static_cast<size_t>(slots_[static_cast<size_t>(s)].page)] = -1;
    --held_;
    Unlink(s);
  }
  Slot& x = slots_[static_cast<size_t>(s)];
  const int64_t start = static_cast<int64_t>(page) * kPageSize;
  // Most pages are whole: one read. The file's last page is shorter; its
  // length comes from the file's size.
  int32_t length = static_cast<int32_t>(std::min<int64_t>(kPageSize, INT32_MAX - start));
  bool read = sysio.sysreadat(handle, static_cast<int32_t>(start), length, x.bytes.get()) == 1;
  if (!read) {
    int32_t size = 0;
    // A page that starts at or past the end stays unread. With a file of 3 * 4096 + 100 bytes,
    // page 4 starts at 16384, which is past the file's 12388 bytes.
    if (sysio.sysfilesize(handle, &size) == 1 && size > start) {
      length = static_cast<int32_t>(std::min<int64_t>(length, size - start));
      read = sysio.sysreadat(handle, static_cast<int32_t>(start), length, x.bytes.get()) == 1;
    }
  }
  // The slot goes back to free_ with its buffer. In the eviction case its old page was already
  // dropped.
  if (!read) {
    x.page = -1;
    free_.push_back(s);
    return nullptr;
  }
  where_[static_cast<size_t>(page)] = s;
  ++held_;
  x.page = page;
  x.length = length;
  PushNewest(s);
  return &x;
}

// With offset 4086 and count 30, 10 bytes are copied from page 0 and 20 from page 1. When it
// answers -1, out may already hold the bytes of earlier pages.
int PageCache::Read(int32_t handle, int32_t offset, int32_t count, uint8_t* out) {
  if (offset < 0 || count < 0) return -1;
  int64_t at = offset;
  const int64_t end = at + count;
  while (at < end) {
    const int32_t page = static_cast<int32_t>(at / kPageSize);
    const Slot* x = Page(handle, page);
    if (!x) return -1;
    const int64_t start = static_cast<int64_t>(page) * kPageSize;
    const int64_t in_page = at - start;
    const int64_t n = std::min<int64_t>(end - at, kPageSize - in_page);
    if (in_page + n > x->length) return -1;  // past the file's end
    std::memcpy(out, x->bytes.get() + in_page, static_cast<size_t>(n));
    out += n;
    at += n;
  }
  return 1;
}

void PageCache::Forget(int64_t from, int64_t to) {
  if (held_ == 0 || from >= to) return;
  // Clamped to where_, so pages that were never read are skipped: Forget(4097, 4098) touches page
  // 1 only.
  const int64_t first = from / kPageSize;
  const int64_t last = std::min<int64_t>((to - 1) / kPageSize,
                                         static_cast<int64_t>(where_.size()) - 1);
  for (int64_t p = first; p <= last; ++p) {
    int32_t& s = where_[static_cast<size_t>(p)];
    if (s == -1) continue;
    Release(s);
    s = -1;
    --held_;
  }
}

void PageCache::Clear() {
  if (held_ == 0) return;
  // Saves the older link before Release resets it. where_ keeps its size.
  for (int32_t s = newest_; s != -1;) {
    const int32_t older = slots_[static_cast<size_t>(s)].older;
    where_[static_cast<size_t>(slots_[static_cast<size_t>(s)].page)] = -1;
    Release(s);
    s = older;
  }
  held_ = 0;
}

}  // namespace nvstore::jnl
