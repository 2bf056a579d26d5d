// The process-wide block-buffer pool and the LRU buffered file.
//
// Pool: a fixed set of buffers of the pool's block size, on one use list
// (least recently used first) and, when they hold a block, in one of the hash
// buckets chosen by (file handle + block number) mod the bucket count (64, or
// more once the pool holds more than 128 buffers). A buffer is one
// allocation: its header, then the block data; the data pointer handed out
// identifies the buffer (the header sits right in front of it).
//
//   buffer state   handle  block  pin  dirty   in a bucket
//   free            -1      -1     0     0        no
//   held            h       n     >0    0/1       yes
//   cached          h       n      0    0/1       yes
//
// Block reads and writes go through the journal's I/O calls (journal.h):
// inside a transaction a written-back block is collected for the commit
// instead of reaching the file, and a later read of it finds it there.
//
// LRU file: one open index file bound to the pool; its block size is read
// from the file's first two bytes at open and may be smaller than the
// pool's (each buffer then uses only that much of its data area).
//
// Status: every operation leaves the pool status code (LRU_*) of its last
// failure in lrustatus(); the B+tree layer turns it into its own numbers.
//
// Ownership: the pool owns its buffers. A caller borrows a block's data
// between lruget/lruempty and lruput/lrurelease and must not keep the
// pointer afterwards. Single-threaded, like the whole store.
#pragma once

#include <cstdint>
#include <vector>

// Pool status codes.
constexpr int LRU_OK = 0;
constexpr int LRU_UNKNOWN = 1;        // unknown pool or file
constexpr int LRU_NO_MEMORY = 2;      // out of memory
constexpr int LRU_NO_BUFFER = 3;      // every buffer is pinned
constexpr int LRU_IO_ERROR = 4;       // a read, write, open or flush failed
constexpr int LRU_IN_USE = 6;         // a pinned buffer was purged
constexpr int LRU_BLOCK_TOO_BIG = 7;  // the file's block size exceeds the pool's
constexpr int LRU_DIRTY_PURGE = 9;    // a dirty buffer was purged (its changes are lost)

struct LruFile;

struct LruBuffer {
  LruBuffer* next;       // use list, towards the most recently used end
  LruBuffer* prev;       // use list, towards the least recently used end
  LruBuffer* hash_next;  // same bucket
  int32_t pins;          // callers holding the block
  int32_t handle;        // file of the block; -1 free
  int32_t block;         // block number; -1 free
  int32_t length;        // block size of the owning file
  int32_t dirty;         // 1: changed in memory, not written yet
  int32_t checked;       // for the B+tree layer: the node was checked since it was read
  uint8_t* data;         // the block bytes right after this header
  LruFile* owner;        // file of the block (null when free), and that file's list
  LruBuffer* file_next;  //   of buffers, which a purge walks instead of the whole pool
  LruBuffer* file_prev;
};

struct LruPool {
  LruPool* next;     // the process's list of pools (used to validate pool pointers)
  LruBuffer* lru;    // least recently used buffer (head of the use list)
  LruBuffer* mru;    // most recently used buffer (tail of the use list)
  std::vector<LruBuffer*> buckets;  // hash heads; a power of two, 64 at least
  int32_t block_size;
  int32_t count;     // buffers in the pool
  int32_t dirty;     // buffers marked dirty (a flush of a clean pool walks nothing)
  int32_t grow_to;   // while count is below it, a new buffer is made instead of reusing one
};

struct LruFile {
  LruFile* next;      // the process's list of LRU files
  int32_t handle;
  LruPool* pool;
  int32_t block_size;
  uint8_t modified;   // a block was written or marked dirty since the last cbflush
  LruBuffer* buffers; // the buffers holding blocks of this file
};

// The status code of the last failure.
int lrustatus();
void lrusetstatus(int status);

LruPool* lrunewpool(int32_t block_size, int32_t count);
int lrufreepool(LruPool* pool);
int lruaddbufs(LruPool* pool, int32_t count);
// Lets the pool grow on demand: while it holds fewer than `limit` buffers, a
// block that needs a buffer gets a new one rather than the least recently
// used block's (0: never; the pool then only reuses). Memory is taken only
// as blocks are read.
void lrusetgrowth(LruPool* pool, int32_t limit);
int lrurmbufs(LruPool* pool, int32_t count);

LruFile* lruopen(const char* path, LruPool* pool, int share, int read_only);
int lruclose(LruFile* file);
uint8_t* lruget(LruFile* file, int32_t block);
uint8_t* lruempty(LruFile* file, int32_t block);
int lruput(LruFile* file, uint8_t* data, int write_now);
int lrurelease(LruFile* file, uint8_t* data);
int lruflush(LruFile* file);
int lruhasdirty(LruFile* file);
int lrupurge(LruFile* file);
int lrupurgeblk(LruFile* file, int32_t block);

// The buffer that owns a block's data.
inline LruBuffer* lrubuffer(uint8_t* data) {
  return reinterpret_cast<LruBuffer*>(data - sizeof(LruBuffer));
}
