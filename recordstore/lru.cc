// Buffer pool and LRU buffered file (see lru.h for the states of a buffer).
//
// The use list is intrusive and doubly linked, least recently used at the
// head, so a touch and the choice of a victim are O(1) in the common case;
// the hash buckets are singly linked through hash_next. There are 64 of them
// to start with, doubled whenever the pool grows past two buffers a bucket,
// so a lookup in a large pool still walks a short chain. A buffer and its
// data are one allocation: header, then block bytes.
#include "lru.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "recordstore/io.h"
#include "recordstore/journal.h"

namespace {

int g_status = LRU_OK;
LruPool* g_pools = nullptr;
LruFile* g_files = nullptr;

bool KnownPool(const LruPool* pool) {
  for (LruPool* p = g_pools; p; p = p->next)
    if (p == pool) return true;
  return false;
}

bool KnownFile(const LruFile* file) {
  for (LruFile* f = g_files; f; f = f->next)
    if (f == file) return true;
  return false;
}

uint32_t Bucket(const LruPool* pool, int32_t handle, int32_t block) {
  return (static_cast<uint32_t>(handle) + static_cast<uint32_t>(block)) &
         static_cast<uint32_t>(pool->buckets.size() - 1);
}

// Doubles the buckets while the pool holds more than two buffers a bucket.
// Out of memory keeps the buckets there are (chains just get longer).
void GrowBuckets(LruPool* pool) {
  size_t want = pool->buckets.size();
  while (static_cast<size_t>(pool->count) > 2 * want) want *= 2;
  if (want == pool->buckets.size()) return;
  std::vector<LruBuffer*> grown;
  try {
    grown.assign(want, nullptr);
  } catch (const std::bad_alloc&) {
    return;
  }
  pool->buckets.swap(grown);
  for (LruBuffer* b = pool->lru; b; b = b->next) {
    if (b->handle == -1) continue;
    uint32_t k = Bucket(pool, b->handle, b->block);
    b->hash_next = pool->buckets[k];
    pool->buckets[k] = b;
  }
}

void Unlink(LruPool* pool, LruBuffer* b) {
  if (b->prev) b->prev->next = b->next; else pool->lru = b->next;
  if (b->next) b->next->prev = b->prev; else pool->mru = b->prev;
  b->next = b->prev = nullptr;
}

void PushMru(LruPool* pool, LruBuffer* b) {
  b->prev = pool->mru;
  b->next = nullptr;
  if (pool->mru) pool->mru->next = b; else pool->lru = b;
  pool->mru = b;
}

void PushLru(LruPool* pool, LruBuffer* b) {
  b->next = pool->lru;
  b->prev = nullptr;
  if (pool->lru) pool->lru->prev = b; else pool->mru = b;
  pool->lru = b;
}

void Touch(LruPool* pool, LruBuffer* b) {
  if (pool->mru == b) return;
  Unlink(pool, b);
  PushMru(pool, b);
}

void RemoveFromBucket(LruPool* pool, LruBuffer* b) {
  if (b->handle == -1) return;
  LruBuffer** link = &pool->buckets[Bucket(pool, b->handle, b->block)];
  while (*link && *link != b) link = &(*link)->hash_next;
  if (*link) *link = b->hash_next;
  b->hash_next = nullptr;
}

// Marks a buffer dirty or clean, keeping the pool's count of dirty buffers.
void SetDirty(LruPool* pool, LruBuffer* b, int32_t dirty) {
  if (b->dirty == dirty) return;
  pool->dirty += dirty ? 1 : -1;
  b->dirty = dirty;
}

// Each file keeps its buffers on a list of their own, so that dropping all
// of a file's blocks (when another process changed the file) visits only
// those, however large the pool.
void LinkToFile(LruFile* file, LruBuffer* b) {
  b->owner = file;
  b->file_prev = nullptr;
  b->file_next = file->buffers;
  if (file->buffers) file->buffers->file_prev = b;
  file->buffers = b;
}

void UnlinkFromFile(LruBuffer* b) {
  LruFile* file = b->owner;
  if (!file) return;
  if (b->file_prev) b->file_prev->file_next = b->file_next; else file->buffers = b->file_next;
  if (b->file_next) b->file_next->file_prev = b->file_prev;
  b->owner = nullptr;
  b->file_next = b->file_prev = nullptr;
}

// Drops a buffer's block: it becomes free.
void MakeFree(LruPool* pool, LruBuffer* b) {
  RemoveFromBucket(pool, b);
  UnlinkFromFile(b);
  b->pins = 0;
  b->handle = -1;
  b->block = -1;
  SetDirty(pool, b, 0);
  b->checked = 0;
}

// The block bytes are left as they come: a buffer's data is read in
// (lruget) or cleared (lruempty) before anybody sees it.
LruBuffer* NewBuffer(int32_t block_size) {
  void* raw = std::malloc(sizeof(LruBuffer) + static_cast<size_t>(block_size));
  if (!raw) return nullptr;
  LruBuffer* b = new (raw) LruBuffer{};
  b->handle = -1;
  b->block = -1;
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  return b;
}

int WriteBack(LruPool* pool, LruBuffer* b) {
  if (nvstore::jnl::WriteBlk(b->handle, b->block, b->length, b->data) != 1) return -1;
  SetDirty(pool, b, 0);
  return 1;
}

// Writes back `n` dirty buffers of consecutive blocks of one file as one
// write, handed over to the journal (a commit of many new blocks then
// collects them without copying them piece by piece); one block, or no
// memory for the run, goes block by block.
int WriteRun(LruPool* pool, LruBuffer* const* run, size_t n) {
  const int32_t length = run[0]->length;
  const int64_t offset = static_cast<int64_t>(run[0]->block) * length;
  const int64_t bytes = static_cast<int64_t>(n) * length;
  std::vector<uint8_t> joined;
  if (n > 1 && offset + bytes <= INT32_MAX) {
    try {
      joined.reserve(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
    }
  }
  if (joined.capacity() < static_cast<size_t>(bytes) || n == 1) {
    int result = 1;
    for (size_t i = 0; i < n; ++i) {
      if (WriteBack(pool, run[i]) != 1) result = -1;
    }
    return result;
  }
  for (size_t i = 0; i < n; ++i) joined.insert(joined.end(), run[i]->data, run[i]->data + length);
  if (nvstore::jnl::WriteOwned(run[0]->handle, static_cast<int32_t>(offset), std::move(joined)) !=
      1) {
    return -1;
  }
  for (size_t i = 0; i < n; ++i) SetDirty(pool, run[i], 0);
  return 1;
}

// Takes the least recently used unpinned buffer, writing it back first when
// dirty; a buffer whose write fails stays dirty and the walk goes on.
LruBuffer* TakeReusable(LruPool* pool) {
  // A pool allowed to grow keeps its blocks and takes a new buffer (at the
  // least recently used end, where the walk starts), as long as one can be
  // had; else it reuses.
  if (pool->count < pool->grow_to && (!pool->lru || pool->lru->handle != -1)) {
    lruaddbufs(pool, 1);
  }
  for (LruBuffer* b = pool->lru; b; b = b->next) {
    if (b->pins > 0) continue;
    if (b->dirty && WriteBack(pool, b) != 1) {
      g_status = LRU_IO_ERROR;
      continue;
    }
    MakeFree(pool, b);
    return b;
  }
  g_status = LRU_NO_BUFFER;
  return nullptr;
}

LruBuffer* Find(LruPool* pool, int32_t handle, int32_t block) {
  for (LruBuffer* b = pool->buckets[Bucket(pool, handle, block)]; b; b = b->hash_next)
    if (b->handle == handle && b->block == block) return b;
  return nullptr;
}

void Claim(LruFile* file, LruBuffer* b, int32_t block) {
  LruPool* pool = file->pool;
  b->handle = file->handle;
  b->block = block;
  b->pins = 1;
  b->length = file->block_size;
  SetDirty(pool, b, 0);
  b->checked = 0;
  uint32_t k = Bucket(pool, b->handle, block);
  b->hash_next = pool->buckets[k];
  pool->buckets[k] = b;
  LinkToFile(file, b);
}

}  // namespace

int lrustatus() { return g_status; }
void lrusetstatus(int status) { g_status = status; }

LruPool* lrunewpool(int32_t block_size, int32_t count) {
  if (block_size <= 0 || count < 0) {
    g_status = LRU_UNKNOWN;
    return nullptr;
  }
  LruPool* pool = new (std::nothrow) LruPool{};
  if (!pool) {
    g_status = LRU_NO_MEMORY;
    return nullptr;
  }
  try {
    pool->buckets.assign(64, nullptr);
  } catch (const std::bad_alloc&) {
    delete pool;
    g_status = LRU_NO_MEMORY;
    return nullptr;
  }
  pool->block_size = block_size;
  pool->next = g_pools;
  g_pools = pool;
  if (lruaddbufs(pool, count) != count) {
    lrufreepool(pool);
    g_status = LRU_NO_MEMORY;
    return nullptr;
  }
  return pool;
}

int lrufreepool(LruPool* pool) {
  if (!KnownPool(pool)) {
    g_status = LRU_UNKNOWN;
    return -1;
  }
  int result = 1;
  for (LruBuffer* b = pool->lru; b;) {
    LruBuffer* next = b->next;
    if (b->handle != -1 && b->dirty && WriteBack(pool, b) != 1) {
      g_status = LRU_IO_ERROR;
      result = -1;
    }
    if (b->owner) b->owner->buffers = nullptr;  // a file still open keeps no stale list
    std::free(b);
    b = next;
  }
  for (LruPool** link = &g_pools; *link; link = &(*link)->next) {
    if (*link == pool) {
      *link = pool->next;
      break;
    }
  }
  delete pool;
  return result;
}

int lruaddbufs(LruPool* pool, int32_t count) {
  if (!KnownPool(pool)) {
    g_status = LRU_UNKNOWN;
    return 0;
  }
  int added = 0;
  for (; added < count; ++added) {
    LruBuffer* b = NewBuffer(pool->block_size);
    if (!b) {
      g_status = LRU_NO_MEMORY;
      break;
    }
    PushLru(pool, b);
    ++pool->count;
  }
  GrowBuckets(pool);
  return added;
}

void lrusetgrowth(LruPool* pool, int32_t limit) {
  if (KnownPool(pool)) pool->grow_to = limit;
}

int lrurmbufs(LruPool* pool, int32_t count) {
  if (!KnownPool(pool)) {
    g_status = LRU_UNKNOWN;
    return 0;
  }
  int removed = 0;
  while (removed < count) {
    LruBuffer* b = TakeReusable(pool);
    if (!b) break;
    Unlink(pool, b);
    std::free(b);
    --pool->count;
    ++removed;
  }
  return removed;
}

LruFile* lruopen(const char* path, LruPool* pool, int share, int read_only) {
  if (!KnownPool(pool)) {
    g_status = LRU_UNKNOWN;
    return nullptr;
  }
  int32_t handle = sysio.sysopen(path, read_only ? 0 : 1, share);
  if (handle == -1) {
    g_status = LRU_IO_ERROR;
    return nullptr;
  }
  uint8_t size_bytes[2];
  if (sysio.sysreadat(handle, 0, 2, size_bytes) != 1) {
    sysio.sysclose(handle);
    g_status = LRU_IO_ERROR;
    return nullptr;
  }
  int32_t block_size = static_cast<int16_t>(size_bytes[0] | (size_bytes[1] << 8));
  if (block_size > pool->block_size) {
    sysio.sysclose(handle);
    g_status = LRU_BLOCK_TOO_BIG;
    return nullptr;
  }
  if (block_size < 36) {  // not a block size at all: nothing sensible can be read
    sysio.sysclose(handle);
    g_status = LRU_IO_ERROR;
    return nullptr;
  }
  LruFile* file = new (std::nothrow) LruFile{};
  if (!file) {
    sysio.sysclose(handle);
    g_status = LRU_NO_MEMORY;
    return nullptr;
  }
  file->handle = handle;
  file->pool = pool;
  file->block_size = block_size;
  file->next = g_files;
  g_files = file;
  return file;
}

int lruclose(LruFile* file) {
  if (!KnownFile(file)) {
    g_status = LRU_UNKNOWN;
    return -1;
  }
  int result = 1;
  if (lruflush(file) != 1) result = -1;
  if (lrupurge(file) != 1) result = -1;
  if (sysio.sysclose(file->handle) != 0) {
    g_status = LRU_IO_ERROR;
    result = -1;
  }
  for (LruFile** link = &g_files; *link; link = &(*link)->next) {
    if (*link == file) {
      *link = file->next;
      break;
    }
  }
  delete file;
  return result;
}

uint8_t* lruget(LruFile* file, int32_t block) {
  LruPool* pool = file->pool;
  LruBuffer* b = Find(pool, file->handle, block);
  if (b) {
    ++b->pins;
  } else {
    b = TakeReusable(pool);
    if (!b) return nullptr;
    if (nvstore::jnl::ReadBlk(file->handle, block, file->block_size, b->data) != 1) {
      g_status = LRU_IO_ERROR;
      return nullptr;  // the buffer stays free
    }
    Claim(file, b, block);
  }
  Touch(pool, b);
  return b->data;
}

uint8_t* lruempty(LruFile* file, int32_t block) {
  LruPool* pool = file->pool;
  LruBuffer* b = Find(pool, file->handle, block);
  if (b) {
    // A stale copy of a block being re-created: reuse it in place.
    ++b->pins;
    SetDirty(pool, b, 0);
    b->checked = 0;
  } else {
    b = TakeReusable(pool);
    if (!b) return nullptr;
    Claim(file, b, block);
  }
  std::memset(b->data, 0, static_cast<size_t>(pool->block_size));
  Touch(pool, b);
  return b->data;
}

int lruput(LruFile* file, uint8_t* data, int write_now) {
  LruBuffer* b = lrubuffer(data);
  if (b->pins > 0) --b->pins;
  file->modified = 1;
  int result = 1;
  if (write_now) {
    if (WriteBack(file->pool, b) != 1) {
      SetDirty(file->pool, b, 1);
      g_status = LRU_IO_ERROR;
      result = -1;
    }
  } else {
    SetDirty(file->pool, b, 1);
  }
  Touch(file->pool, b);
  return result;
}

int lrurelease(LruFile* file, uint8_t* data) {
  LruBuffer* b = lrubuffer(data);
  if (b->pins > 0) --b->pins;
  Touch(file->pool, b);
  return 1;
}

// Dirty buffers were touched when they were marked, so they gather at the
// most recently used end: the walks below go from there and stop once they
// have seen every dirty buffer of the pool. They are written in block order:
// runs of neighbouring blocks (a table's new blocks) then reach the file, or
// a transaction's collected writes, as one growing piece each.
int lruflush(LruFile* file) {
  int result = 1;
  int32_t left = file->pool->dirty;
  static std::vector<LruBuffer*> order;  // kept between flushes: one thread
  order.clear();
  bool sorted = true;
  try {
    order.reserve(static_cast<size_t>(left));
  } catch (const std::bad_alloc&) {
    sorted = false;  // written in the walk's order instead
  }
  for (LruBuffer* b = file->pool->mru; b && left > 0; b = b->prev) {
    if (!b->dirty) continue;
    --left;
    if (b->handle != file->handle) continue;
    if (sorted) {
      order.push_back(b);
    } else if (WriteBack(file->pool, b) != 1) {
      g_status = LRU_IO_ERROR;
      result = -1;
    }
  }
  std::sort(order.begin(), order.end(),
            [](const LruBuffer* a, const LruBuffer* b) { return a->block < b->block; });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && order[j]->block == order[j - 1]->block + 1) ++j;
    if (WriteRun(file->pool, order.data() + i, j - i) != 1) {
      g_status = LRU_IO_ERROR;
      result = -1;
    }
    i = j;
  }
  if (order.capacity() > 4096) order = std::vector<LruBuffer*>();
  if (nvstore::jnl::Flush(file->handle) != 1) {
    g_status = LRU_IO_ERROR;
    result = -1;
  }
  return result;
}

int lruhasdirty(LruFile* file) {
  int32_t left = file->pool->dirty;
  for (LruBuffer* b = file->pool->mru; b && left > 0; b = b->prev) {
    if (!b->dirty) continue;
    if (b->handle == file->handle) return 1;
    --left;
  }
  return 0;
}

namespace {

int PurgeOne(LruPool* pool, LruBuffer* b) {
  int result = 1;
  if (b->dirty) {
    g_status = LRU_DIRTY_PURGE;
    result = -1;
  }
  if (b->pins > 0) {
    g_status = LRU_IN_USE;
    result = -1;
  }
  MakeFree(pool, b);
  return result;
}

}  // namespace

int lrupurge(LruFile* file) {
  int result = 1;
  while (LruBuffer* b = file->buffers) {
    if (PurgeOne(file->pool, b) != 1) result = -1;
  }
  return result;
}

int lrupurgeblk(LruFile* file, int32_t block) {
  LruBuffer* b = Find(file->pool, file->handle, block);
  if (!b) return 1;
  return PurgeOne(file->pool, b);
}
