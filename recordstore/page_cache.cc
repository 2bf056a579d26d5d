#include "recordstore/page_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "recordstore/io.h"

namespace nvstore::jnl {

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

const PageCache::Slot* PageCache::Page(int32_t handle, int32_t page) {
  auto it = where_.find(page);
  if (it != where_.end()) {
    if (it->second != newest_) {
      Unlink(it->second);
      PushNewest(it->second);
    }
    return &slots_[static_cast<size_t>(it->second)];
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
    s = oldest_;
    where_.erase(slots_[static_cast<size_t>(s)].page);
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
    if (sysio.sysfilesize(handle, &size) == 1 && size > start) {
      length = static_cast<int32_t>(std::min<int64_t>(length, size - start));
      read = sysio.sysreadat(handle, static_cast<int32_t>(start), length, x.bytes.get()) == 1;
    }
  }
  if (!read) {
    x.page = -1;
    free_.push_back(s);
    return nullptr;
  }
  try {
    where_.emplace(page, s);
  } catch (const std::bad_alloc&) {
    x.page = -1;
    free_.push_back(s);
    return nullptr;
  }
  x.page = page;
  x.length = length;
  PushNewest(s);
  return &x;
}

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
  if (where_.empty() || from >= to) return;
  const int64_t first = from / kPageSize, last = (to - 1) / kPageSize;
  if (last - first + 1 >= static_cast<int64_t>(where_.size())) {
    // A long write: walking the pages held is shorter.
    for (auto it = where_.begin(); it != where_.end();) {
      if (it->first >= first && it->first <= last) {
        Release(it->second);
        it = where_.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  for (int64_t p = first; p <= last; ++p) {
    auto it = where_.find(static_cast<int32_t>(p));
    if (it == where_.end()) continue;
    Release(it->second);
    where_.erase(it);
  }
}

void PageCache::Clear() {
  for (const auto& [page, s] : where_) Release(s);
  where_.clear();
}

}  // namespace nvstore::jnl
