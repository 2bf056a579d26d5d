// B+tree index file: files, handles, locks, re-synchronisation, search and
// cursor movement. The updates (insert, delete, modify) are in
// btree_update.cc.
//
// File layout (all integers little-endian; B = block size, 92 <= B <= 32767):
//
//   block 0   control record (36 bytes), then B - 36 bytes of lock slots (zero on disk)
//     off size field
//      0   2   block size B
//      2   4   root block (0 = empty tree)
//      6   4   highest block number allocated (the file holds blocks 0 ... this)
//     10   4   first leaf            14  4  last leaf
//     18   4   head of the unused-block chain (0 = none)
//     22   2   depth (1 = the root is a leaf, 0 = empty)
//     24   2   parity: xor of the twelve 16-bit words at 0 ... 22 (so 0 ... 24 xor to 0)
//     26   2   300 (written at creation, not interpreted)
//     28   4   update counter (every change adds one)
//     32   4   number of entries
//
//   block n   node or unused block; 16-byte header:
//     off size leaf            inner                          unused
//      0   4   -1              leftmost child (low path)      0
//      4   4   left sibling    left sibling                   next unused block
//      8   4   right sibling   right sibling                  left over
//     12   2   entry count     entry count                    0
//     14   2   key-area start (lowest key byte; B without keys)
//   then the entries in order: leaf 8 bytes (int16 key offset, int16 key
//   length, int32 item), inner 12 bytes (the same + int32 child). Key bytes
//   are packed at the block's end in entry order; equal neighbouring keys
//   share one copy (equal offsets). An inner entry's (key, item) equals the
//   first pair of its child's subtree; the child holds the pairs from it up to
//   the next entry's. Each level is a sibling chain.
//
// Sharing between processes: bytes 36 ... B-1 of block 0 are lock slots. A
// reader locks one of them, a writer all of them, so readers exclude writers
// and writers everyone. Each change adds one to the update counter; a
// process that sees another counter drops its cached blocks and re-finds its
// cursors.
//
// Durability: every change runs as a transaction of the file's journal
// (journal.cc). Its block and control-record writes, and the data file's
// writes of the database layer, are collected in memory and committed as one
// journal record with one flush, then written in place. The journal's header
// is read each time a lock is taken: it names changes a dead writer left to
// replay, and carries the update counter, so an unchanged file costs that
// one read instead of a read of the control record.
#include "recordstore/btree.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "btree_internal.h"

namespace nvstore::bt {

LruPool* g_pool = nullptr;
int32_t g_retry_attempts = 25;
int32_t g_retry_sleep = 50;
int32_t g_retry_budget = 10000;

namespace {

int32_t g_buffer_count = 0;
OpenFile* g_files = nullptr;
CbTree* g_trees = nullptr;

// Descent paths for searches (the store is single-threaded).
int32_t g_path_blocks[kMaxDepth];
int32_t g_path_slots[kMaxDepth];

int32_t ParityOf(const uint8_t* p) {
  int32_t x = 0;
  for (int off = 0; off <= 22; off += 2) x ^= (p[off] | (p[off + 1] << 8));
  return x & 0xFFFF;
}

}  // namespace

void EncodeControl(const Control& c, uint8_t out[kControlSize]) {
  std::memset(out, 0, kControlSize);
  Wr16(out + 0, c.block_size);
  Wr32(out + 2, c.root);
  Wr32(out + 6, c.highest);
  Wr32(out + 10, c.first_leaf);
  Wr32(out + 14, c.last_leaf);
  Wr32(out + 18, c.unused);
  Wr16(out + 22, c.depth);
  Wr16(out + 24, ParityOf(out));
  Wr16(out + 26, c.magic);
  Wr32(out + 28, c.counter);
  Wr32(out + 32, c.count);
}

bool DecodeControl(const uint8_t in[kControlSize], Control* c) {
  if (ParityOf(in) != (in[24] | (in[25] << 8))) return false;
  c->block_size = Rd16(in + 0);
  c->root = Rd32(in + 2);
  c->highest = Rd32(in + 6);
  c->first_leaf = Rd32(in + 10);
  c->last_leaf = Rd32(in + 14);
  c->unused = Rd32(in + 18);
  c->depth = Rd16(in + 22);
  c->magic = Rd16(in + 26);
  c->counter = Rd32(in + 28);
  c->count = Rd32(in + 32);
  return true;
}

bool PlausibleControl(const Control& c, int32_t block_size) {
  if (c.block_size != block_size || block_size < kMinBlock) return false;
  if (c.highest < 0 || static_cast<int64_t>(c.highest) * block_size > INT32_MAX) return false;
  auto in = [&](int32_t b) { return b >= 0 && b <= c.highest; };
  if (!in(c.root) || !in(c.first_leaf) || !in(c.last_leaf) || !in(c.unused)) return false;
  if (c.depth < 0 || c.depth > kMaxDepth) return false;
  if ((c.root == 0) != (c.depth == 0)) return false;
  if (c.count < 0) return false;
  return true;
}

bool NodeSane(const uint8_t* d, int32_t block_size, int32_t highest, int leaf_expected) {
  int32_t low = Rd32(d + kLowPath);
  bool leaf = low == -1;
  if (!leaf && (low < 1 || low > highest)) return false;  // an unused block has 0 here
  if ((leaf_expected == 1 && !leaf) || (leaf_expected == 0 && leaf)) return false;
  int32_t left = Rd32(d + kLeft), right = Rd32(d + kRight);
  if (left < 0 || left > highest || right < 0 || right > highest) return false;
  int32_t es = leaf ? kLeafEntry : kInnerEntry;
  int32_t count = Rd16(d + kCount);
  if (count < 0 || kHeaderSize + count * es > block_size) return false;
  int32_t key_start = Rd16(d + kKeyStart);
  if (key_start < kHeaderSize + count * es || key_start > block_size) return false;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = d + kHeaderSize + i * es;
    int32_t off = EKeyOff(e), len = EKeyLen(e);
    if (len < 0 || off < key_start || off + len > block_size) return false;
    if (!leaf) {
      int32_t child = EChild(e);
      if (child < 1 || child > highest) return false;
    }
  }
  return true;
}

uint8_t* GetNode(OpenFile* f, int32_t block, int leaf_expected, int context) {
  if (block < 1 || block > f->ctl.highest) {
    Fail(CBE_CORRUPT, context);
    return nullptr;
  }
  uint8_t* d = lruget(f->lru, block);
  if (!d) {
    Fail(CBE_GET_BLOCK, context);
    return nullptr;
  }
  LruBuffer* b = lrubuffer(d);
  if (!b->checked) {
    if (!NodeSane(d, f->ctl.block_size, f->ctl.highest, -1)) {
      lrurelease(f->lru, d);
      Fail(CBE_CORRUPT, context);
      return nullptr;
    }
    b->checked = 1;
  }
  if (leaf_expected != -1 && IsLeaf(d) != (leaf_expected == 1)) {
    lrurelease(f->lru, d);
    Fail(CBE_CORRUPT, context);
    return nullptr;
  }
  return d;
}

void Release(OpenFile* f, uint8_t* d) { lrurelease(f->lru, d); }

void PutDirty(OpenFile* f, uint8_t* d) { lruput(f->lru, d, 0); }

int32_t SearchNode(const CbTree* t, const uint8_t* d, const uint8_t* key, int32_t len, int32_t item,
                   bool* exact) {
  int32_t low = 0, high = Count(d) - 1;
  *exact = false;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    const uint8_t* e = Entry(d, mid);
    int c = ComparePair(t, key, len, item, d + EKeyOff(e), EKeyLen(e), EItem(e));
    if (c == 0) {
      *exact = true;
      return mid;
    }
    if (c < 0) high = mid - 1; else low = mid + 1;
  }
  return low;
}

uint8_t* Descend(CbTree* t, const uint8_t* key, int32_t len, int32_t item, int32_t* path_blocks,
                 int32_t* path_slots, int32_t* pos, bool* exact, int context) {
  OpenFile* f = t->file;
  int32_t depth = f->ctl.depth;
  if (depth < 1 || depth > kMaxDepth) {
    Fail(CBE_CORRUPT, context);
    return nullptr;
  }
  int32_t block = f->ctl.root;
  for (int32_t level = 0; level < depth; ++level) {
    bool leaf_level = level == depth - 1;
    uint8_t* d = GetNode(f, block, leaf_level ? 1 : 0, context);
    if (!d) return nullptr;
    path_blocks[level] = block;
    int32_t i = SearchNode(t, d, key, len, item, exact);
    if (leaf_level) {
      *pos = i;
      return d;
    }
    int32_t slot = *exact ? i + 1 : i;
    path_slots[level] = slot;
    block = slot == 0 ? Rd32(d + kLowPath) : EChild(Entry(d, slot - 1));
    Release(f, d);
  }
  Fail(CBE_CORRUPT, context);
  return nullptr;
}

bool ValidTree(CbTree* t) {
  bool known = false;
  for (CbTree* x = g_trees; x; x = x->next)
    if (x == t) known = true;
  if (!known) {
    Fail(CBE_BAD_TREE, CBC_VALIDATING);
    return false;
  }
  for (OpenFile* f = g_files; f; f = f->next)
    if (f == t->file) return true;
  Fail(CBE_BAD_CONTROL, CBC_VALIDATING);
  return false;
}

// ---- locks -----------------------------------------------------------------

namespace {

int32_t Handle(OpenFile* f) { return f->lru->handle; }
int32_t BlockSize(OpenFile* f) { return f->ctl.block_size; }

int TakeReadLock(OpenFile* f) {
  if (f->lock_bits & (kReadHeld | kWriteHeld)) return 1;
  int32_t b = BlockSize(f);
  int32_t start = f->read_slot;
  if (start < kControlSize || start >= b) start = kControlSize;
  int32_t passes = g_retry_attempts < 1 ? 1 : g_retry_attempts;
  for (int32_t pass = 0; pass < passes; ++pass) {
    int32_t slot = start;
    do {
      if (sysio.syslock(Handle(f), slot, 1, 1, 0, 0) == 1) {
        f->read_slot = slot;
        f->lock_bits |= kReadHeld;
        return 1;
      }
      if (++slot >= b) slot = kControlSize;
    } while (slot != start);
    if (pass + 1 < passes) sysio.syssleep(g_retry_sleep);
  }
  Fail(CBE_LOCK, CBC_LOCKING);
  return -1;
}

int LockRange(OpenFile* f, int32_t from, int32_t to, int32_t attempts, int32_t sleep_ms,
              int32_t budget) {
  if (to <= from) return 1;
  return sysio.syslock(Handle(f), from, to - from, attempts, sleep_ms, budget);
}

int UnlockRange(OpenFile* f, int32_t from, int32_t to) {
  if (to <= from) return 1;
  return sysio.sysunlock(Handle(f), from, to - from);
}

int TakeWriteLock(OpenFile* f, int32_t attempts, int32_t sleep_ms, int32_t budget) {
  if (f->lock_bits & kWriteHeld) return 1;
  int32_t b = BlockSize(f);
  if (f->lock_bits & kReadHeld) {
    int32_t c = f->read_slot;
    for (int tries = 0; tries < 5; ++tries) {
      if (LockRange(f, kControlSize, c, attempts, sleep_ms, budget) != 1) continue;
      if (LockRange(f, c + 1, b, attempts, sleep_ms, budget) == 1) {
        f->write_gap = c;
        f->lock_bits |= kWriteHeld;
        return 1;
      }
      UnlockRange(f, kControlSize, c);
    }
  } else if (LockRange(f, kControlSize, b, attempts, sleep_ms, budget) == 1) {
    f->write_gap = -1;
    f->lock_bits |= kWriteHeld;
    return 1;
  }
  Fail(CBE_LOCK, CBC_LOCKING);
  return -1;
}

int ReleaseWriteLock(OpenFile* f) {
  if (!(f->lock_bits & kWriteHeld)) return 1;
  int r = 1;
  if (f->write_gap < 0) {
    r = UnlockRange(f, kControlSize, BlockSize(f));
  } else {
    if (UnlockRange(f, kControlSize, f->write_gap) != 1) r = -1;
    if (UnlockRange(f, f->write_gap + 1, BlockSize(f)) != 1) r = -1;
  }
  f->lock_bits &= ~kWriteHeld;
  if (r != 1) Fail(CBE_UNLOCK, CBC_UNLOCKING);
  return r;
}

int ReleaseReadLock(OpenFile* f) {
  if (!(f->lock_bits & kReadHeld)) return 1;
  int r = UnlockRange(f, f->read_slot, f->read_slot + 1);
  f->lock_bits &= ~kReadHeld;
  if (r != 1) Fail(CBE_UNLOCK, CBC_UNLOCKING);
  return r;
}

void NoteLocksGone(OpenFile* f) {
  if (!(f->lock_bits & (kReadHeld | kWriteHeld))) f->current = false;
}

// A writer died with committed changes not yet in place: replay them. A
// reader first lets its read slot go and then takes the write lock, so two
// readers that both found the journal pending never wait for each other.
int RecoverPending(OpenFile* f) {
  // A file the system lets this process only read cannot be repaired here:
  // its half-applied change must not be read as the table.
  if (!jnl::Writable(f->journal)) {
    Fail(CBE_GET_BLOCK, CBC_SYNC);
    return -1;
  }
  bool had_write = (f->lock_bits & kWriteHeld) != 0;
  if (!had_write) {
    ReleaseReadLock(f);
    if (TakeWriteLock(f, g_retry_attempts, g_retry_sleep, g_retry_budget) != 1) {
      TakeReadLock(f);
      return -1;
    }
  }
  bool replayed = false;
  int r = jnl::Recover(f->journal, false, 0, &replayed);
  if (!had_write) {
    ReleaseWriteLock(f);
    if (TakeReadLock(f) != 1) return -1;
  }
  f->ctl_valid = false;  // the control record may have changed under us
  if (r != 1 && replayed) {
    Fail(CBE_PUT_BLOCK, CBC_SYNC);
    return -1;
  }
  return 1;
}

// Drops the cached blocks of a file that another process changed: only the
// blocks its journal records name, when the journal knows every change
// since this process last looked (and its counter is the one on disk),
// else all of them.
std::vector<std::pair<int32_t, int32_t>>& ChangedRanges() {
  static auto* ranges = new std::vector<std::pair<int32_t, int32_t>>;  // kept: no allocation per sync
  return *ranges;
}

int DropChanged(OpenFile* f, bool was_valid, int32_t disk_counter) {
  std::vector<std::pair<int32_t, int32_t>>& ranges = ChangedRanges();
  int32_t counter = 0;
  bool known = false;
  const bool exact = f->journal && jnl::TakeIndexChanges(f->journal, &ranges) && was_valid &&
                     jnl::Check(f->journal, &counter, &known) == 1 && known &&
                     counter == disk_counter;
  if (!exact) return lrupurge(f->lru);
  const int32_t size = BlockSize(f);
  for (const auto& [off, len] : ranges) {
    for (int32_t b = off / size; b <= (off + len - 1) / size; ++b) {
      if (lrupurgeblk(f->lru, b) != 1) return -1;
    }
  }
  return 1;
}

// Reads the control record from disk and, when another process changed the
// file, drops this file's cached blocks it changed. With a journal, the
// journal is read on first: it tells whether a dead writer left changes to
// replay, carries the update counter and names what changed, so an
// unchanged file costs this one read.
int Sync(OpenFile* f) {
  if (!f->share || f->current) return 1;
  if (f->journal) {
    int32_t counter = 0;
    bool known = false;
    int c = jnl::Check(f->journal, &counter, &known);
    if (c == 0) {
      if (RecoverPending(f) != 1) return -1;
      c = jnl::Check(f->journal, &counter, &known);
    }
    if (c == 1 && known && f->ctl_valid && counter == f->seen_counter) {
      // The blocks held are current: what the journal reports from now on
      // is what changes them.
      jnl::TakeIndexChanges(f->journal, &ChangedRanges());
      f->current = true;
      return 1;
    }
  }
  uint8_t raw[kControlSize];
  if (jnl::ReadAt(Handle(f), 0, kControlSize, raw) != 1) {
    Fail(CBE_GET_BLOCK, CBC_SYNC);
    return -1;
  }
  Control c;
  if (!DecodeControl(raw, &c)) {
    Fail(CBE_PARITY, CBC_SYNC);
    return -1;
  }
  if (!PlausibleControl(c, BlockSize(f))) {
    Fail(CBE_CORRUPT, CBC_SYNC);
    return -1;
  }
  if (!f->ctl_valid || c.counter != f->seen_counter || std::memcmp(&c, &f->ctl, sizeof c) != 0) {
    const bool was_valid = f->ctl_valid;
    f->ctl = c;
    f->seen_counter = c.counter;
    f->ctl_valid = true;
    if (DropChanged(f, was_valid, c.counter) != 1) {
      Fail(CBE_PURGE_BLOCK, CBC_SYNC);
      return -1;
    }
  }
  f->current = true;
  return 1;
}

}  // namespace

void EndOperation(OpenFile* f) {
  if (!f->share) return;
  if ((f->lock_bits & kWriteHeld) && !(f->lock_bits & kWriteRequested)) ReleaseWriteLock(f);
  if ((f->lock_bits & kReadHeld) && !(f->lock_bits & kReadRequested) &&
      !(f->lock_bits & kWriteHeld))
    ReleaseReadLock(f);
  NoteLocksGone(f);
}

int BeginRead(CbTree* t) {
  OpenFile* f = t->file;
  if (!f->share) return 1;
  if (TakeReadLock(f) != 1) return -1;
  if (Sync(f) != 1) {
    EndOperation(f);
    return -1;
  }
  return 1;
}

int BeginWrite(CbTree* t) {
  OpenFile* f = t->file;
  if (!f->share) return 1;
  if (TakeWriteLock(f, g_retry_attempts, g_retry_sleep, g_retry_budget) != 1) {
    EndOperation(f);
    return -1;
  }
  if (Sync(f) != 1) {
    EndOperation(f);
    return -1;
  }
  return 1;
}

int WriteControl(OpenFile* f) {
  uint8_t raw[kControlSize];
  EncodeControl(f->ctl, raw);
  if (jnl::WriteAt(Handle(f), 0, kControlSize, raw) != 1) {
    Fail(CBE_PUT_BLOCK, CBC_WRITE_CONTROL);
    return -1;
  }
  f->deferred = false;
  return 1;
}

int WriteBack(CbTree* t) {
  OpenFile* f = t->file;
  if (jnl::Active(f->journal) && !f->txn_counted) {
    f->txn_base = f->ctl.counter;
    f->txn_counted = true;
  }
  f->ctl.counter += 1;
  f->seen_counter = f->ctl.counter;
  f->lru->modified = 1;
  if (!f->share) return 1;
  if (g_defer_option && (f->lock_bits & kWriteRequested)) {
    f->deferred = true;
    return 1;
  }
  int r = 1;
  if (WriteControl(f) != 1) r = -1;
  if (lruflush(f->lru) != 1) {
    Fail(CBE_FLUSH, CBC_RESYNC);
    r = -1;
  }
  return r;
}

void TxnBegin(OpenFile* f) {
  if (!f->journal || f->bulk > 0) return;
  if (!jnl::Active(f->journal)) f->txn_counted = false;
  // A shared file gathers while its caller holds the write lock with the
  // defer option on: nobody else can look before cbunlock commits.
  bool unit = !f->share || (g_defer_option && (f->lock_bits & kWriteRequested));
  if (unit && !f->gathering && jnl::Writable(f->journal) && !jnl::Active(f->journal)) {
    jnl::Begin(f->journal);  // the gathering level, ended by CommitGathered
    f->gathering = true;
  }
  jnl::Begin(f->journal);
}

namespace {

// A commit that could not be made durable: the cached blocks and the
// control record in memory hold changes the files will never see, so they
// are dropped and read again.
void DropUncommitted(OpenFile* f) {
  lrupurge(f->lru);
  lrusetstatus(LRU_OK);
  f->deferred = false;
  f->current = false;
  f->ctl_valid = false;
  uint8_t raw[kControlSize];
  Control c{};
  if (sysio.sysreadat(f->lru->handle, 0, kControlSize, raw) == 1 && DecodeControl(raw, &c) &&
      PlausibleControl(c, f->ctl.block_size)) {
    f->ctl = c;
    f->seen_counter = c.counter;
    f->ctl_valid = true;
  }
}

}  // namespace

namespace {

// Commits the transaction whose outermost level has just ended.
int CommitNow(OpenFile* f, int result) {
  // Every dirty block and the control record join the data file's writes.
  bool ok = true;
  if (f->txn_counted || f->deferred || lruhasdirty(f->lru)) {
    if (lruflush(f->lru) != 1) ok = false;
    if (WriteControl(f) != 1) ok = false;
  }
  int32_t base = f->txn_counted ? f->txn_base : f->ctl.counter;
  f->txn_counted = false;
  if (!ok) {
    jnl::Abort(f->journal);
    DropUncommitted(f);
    Fail(CBE_FLUSH, CBC_RESYNC);
    return -1;
  }
  if (jnl::Commit(f->journal, base, f->ctl.counter) != 1) {
    DropUncommitted(f);
    Fail(CBE_FLUSH, CBC_RESYNC);
    return -1;
  }
  // What the pool held is now on its way through the journal.
  if (!lruhasdirty(f->lru)) f->lru->modified = 0;
  if (jnl::WantsCheckpoint(f->journal)) jnl::Checkpoint(f->journal, f->ctl.counter);
  return result;
}

}  // namespace

int TxnEnd(OpenFile* f, int result) {
  if (!f->journal || f->bulk > 0 || !jnl::Active(f->journal)) return result;
  if (f->gathering) {
    jnl::End(f->journal);
    if (jnl::Depth(f->journal) == 1 && jnl::Gathered(f->journal) >= kGatherBytes &&
        CommitGathered(f) != 1) {
      return -1;
    }
    return result;
  }
  if (!jnl::End(f->journal)) return result;
  return CommitNow(f, result);
}

int CommitGathered(OpenFile* f) {
  if (!f->gathering || jnl::Depth(f->journal) != 1) return 1;
  f->gathering = false;
  jnl::End(f->journal);
  return CommitNow(f, 1);
}

void BulkBegin(OpenFile* f) {
  if (!f->journal || f->bulk++ > 0) return;
  CommitGathered(f);
  // Bulk writes go straight to the file: no journal record may come before
  // them that a later replay would write over them, and the header must not
  // name a data file size that they pass (the closing checkpoint names the
  // new one).
  if (jnl::HasRecords(f->journal)) jnl::Checkpoint(f->journal, f->ctl.counter);
  jnl::ForgetDataEnd(f->journal);
}

int BulkEnd(OpenFile* f) {
  if (!f->journal || f->bulk <= 0 || --f->bulk > 0) return 1;
  int r = 1;
  if (f->lru->modified) {
    if (WriteControl(f) != 1) r = -1;
    if (lruflush(f->lru) != 1) r = -1;
    if (r == 1) f->lru->modified = 0;
  }
  if (jnl::Checkpoint(f->journal, f->ctl.counter) != 1) r = -1;
  return r;
}

bool SetCursorKey(Cursor* c, const uint8_t* key, int32_t len) {
  if (len + 1 > c->key_capacity || !c->key) {
    int32_t cap = len + 16;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->key, static_cast<size_t>(cap)));
    if (!grown) {
      Fail(CBE_MEMORY, -1);
      return false;
    }
    c->key = grown;
    c->key_capacity = cap;
  }
  if (len > 0) std::memcpy(c->key, key, static_cast<size_t>(len));
  c->key_length = len;
  return true;
}

namespace {

// Puts the cursor on entry `index` of leaf `d` (block number `block`).
int SetOnEntry(CbTree* t, int32_t block, const uint8_t* d, int32_t index) {
  const uint8_t* e = Entry(d, index);
  if (!SetCursorKey(&t->cursor, d + EKeyOff(e), EKeyLen(e))) return -1;
  t->cursor.block = block;
  t->cursor.index = index;
  t->cursor.item = EItem(e);
  t->cursor.state = CB_ON_ENTRY;
  t->cursor.counter = t->file->ctl.counter;
  return 1;
}

void SetState(CbTree* t, int32_t state) {
  t->cursor.state = state;
  t->cursor.block = -1;
  t->cursor.index = -1;
  t->cursor.counter = t->file->ctl.counter;
}

// Positions on entry 0 of leaf `block`, or on the state `none` when block is 0.
int FirstOf(CbTree* t, int32_t block, int context) {
  if (block == 0) {
    SetState(t, CB_AFTER_LAST);
    return CB_EOF;
  }
  uint8_t* d = GetNode(t->file, block, 1, context);
  if (!d) return -1;
  if (Count(d) < 1) {
    Release(t->file, d);
    Fail(CBE_CORRUPT, context);
    return -1;
  }
  int r = SetOnEntry(t, block, d, 0);
  Release(t->file, d);
  return r;
}

int LastOf(CbTree* t, int32_t block, int context) {
  if (block == 0) {
    SetState(t, CB_BEFORE_FIRST);
    return CB_BOF;
  }
  uint8_t* d = GetNode(t->file, block, 1, context);
  if (!d) return -1;
  int32_t n = Count(d);
  if (n < 1) {
    Release(t->file, d);
    Fail(CBE_CORRUPT, context);
    return -1;
  }
  int r = SetOnEntry(t, block, d, n - 1);
  Release(t->file, d);
  return r;
}

// A sibling link must lead on in key order (first entry of the right
// sibling above the cursor, last of the left below it); a damaged chain that
// loops is reported instead of walked for ever.
bool Follows(CbTree* t, int32_t sibling, bool rightwards) {
  int context = rightwards ? CBC_NEXT_KEY : CBC_PREV_KEY;
  uint8_t* d = GetNode(t->file, sibling, 1, context);
  if (!d) return false;
  bool ok = Count(d) > 0;
  if (ok) {
    const uint8_t* e = Entry(d, rightwards ? 0 : Count(d) - 1);
    int c = ComparePair(t, d + EKeyOff(e), EKeyLen(e), EItem(e), t->cursor.key,
                        t->cursor.key_length, t->cursor.item);
    ok = rightwards ? c > 0 : c < 0;
  }
  Release(t->file, d);
  if (!ok) Fail(CBE_CORRUPT, context);
  return ok;
}

int StepNext(CbTree* t) {
  uint8_t* d = GetNode(t->file, t->cursor.block, 1, CBC_NEXT_KEY);
  if (!d) return -1;
  int32_t i = t->cursor.index + 1;
  if (i < Count(d)) {
    int r = SetOnEntry(t, t->cursor.block, d, i);
    Release(t->file, d);
    return r;
  }
  int32_t right = Rd32(d + kRight);
  Release(t->file, d);
  if (right != 0 && !Follows(t, right, true)) return -1;
  return FirstOf(t, right, CBC_NEXT_KEY);
}

int StepPrev(CbTree* t) {
  uint8_t* d = GetNode(t->file, t->cursor.block, 1, CBC_PREV_KEY);
  if (!d) return -1;
  int32_t i = t->cursor.index - 1;
  if (i >= 0 && i < Count(d)) {
    int r = SetOnEntry(t, t->cursor.block, d, i);
    Release(t->file, d);
    return r;
  }
  int32_t left = Rd32(d + kLeft);
  Release(t->file, d);
  if (left != 0 && !Follows(t, left, false)) return -1;
  return LastOf(t, left, CBC_PREV_KEY);
}

// Positions on the first entry >= (key, item). Returns 1 on an entry (and
// *exact_pair / *equal_key), -3 when there is none, -1 on failure.
int Seek(CbTree* t, const uint8_t* key, int32_t len, int32_t item, bool* exact_pair,
         bool* equal_key, int context) {
  *exact_pair = *equal_key = false;
  OpenFile* f = t->file;
  if (f->ctl.root == 0) {
    SetState(t, CB_AFTER_LAST);
    return CB_EOF;
  }
  int32_t pos;
  uint8_t* d = Descend(t, key, len, item, g_path_blocks, g_path_slots, &pos, exact_pair, context);
  if (!d) return -1;
  int32_t leaf = g_path_blocks[f->ctl.depth - 1];
  int r;
  if (pos < Count(d)) {
    r = SetOnEntry(t, leaf, d, pos);
    Release(f, d);
  } else {
    int32_t right = Rd32(d + kRight);
    Release(f, d);
    r = FirstOf(t, right, context);
  }
  if (r == 1) *equal_key = t->compare(key, len, t->cursor.key, t->cursor.key_length) == 0;
  return r;
}

// Brings the cursor up to date after a change of the tree: 1 when it still
// stands on its entry (or is not on an entry), 31 when its entry is gone
// (the cursor then stands on the next greater entry or after the last), -1
// on failure.
int Refresh(CbTree* t) {
  Cursor& c = t->cursor;
  OpenFile* f = t->file;
  if (c.state != CB_ON_ENTRY || c.counter == f->ctl.counter) return 1;
  if (c.block >= 1 && c.block <= f->ctl.highest) {
    uint8_t* d = lruget(f->lru, c.block);
    if (d) {
      LruBuffer* b = lrubuffer(d);
      bool sane = b->checked || NodeSane(d, f->ctl.block_size, f->ctl.highest, -1);
      if (sane) b->checked = 1;
      bool same = sane && IsLeaf(d) && c.index >= 0 && c.index < Count(d);
      if (same) {
        const uint8_t* e = Entry(d, c.index);
        same = EItem(e) == c.item &&
               t->compare(d + EKeyOff(e), EKeyLen(e), c.key, c.key_length) == 0;
        // A key that compares equal may have new bytes (a changed letter
        // case): the cursor takes them, so that its copy is always the
        // entry's own key, which the database layer checks records against.
        if (same && (EKeyLen(e) != c.key_length ||
                     std::memcmp(d + EKeyOff(e), c.key, static_cast<size_t>(c.key_length)) != 0)) {
          same = SetCursorKey(&c, d + EKeyOff(e), EKeyLen(e));
        }
      }
      lrurelease(f->lru, d);
      if (same) {
        c.counter = f->ctl.counter;
        return 1;
      }
    }
  }
  // Search again for the remembered pair; the key is copied first because
  // positioning overwrites the cursor's buffer.
  int32_t len = c.key_length;
  int32_t item = c.item;
  uint8_t small[256];
  uint8_t* saved = len <= static_cast<int32_t>(sizeof small)
                       ? small
                       : static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
  if (!saved) {
    Fail(CBE_MEMORY, CBC_CURRENT_LEAF);
    return -1;
  }
  if (len > 0) std::memcpy(saved, c.key, static_cast<size_t>(len));
  bool exact, equal;
  int r = Seek(t, saved, len, item, &exact, &equal, CBC_CURRENT_LEAF);
  if (saved != small) std::free(saved);
  if (r == -1) return -1;
  if (r == 1 && exact) return 1;
  Fail(CBE_DELETED, -1);
  return 31;
}

OpenFile* FindFile(const char* path) {
  for (OpenFile* f = g_files; f; f = f->next)
    if (std::strcmp(f->path, path) == 0) return f;
  return nullptr;
}

void FreeFile(OpenFile* f) {
  for (OpenFile** link = &g_files; *link; link = &(*link)->next) {
    if (*link == f) {
      *link = f->next;
      break;
    }
  }
  std::free(f->path);
  delete f;
}

// Opens the file's journal, attaches the table's data file to it, and
// replays what it holds since the last checkpoint (a writer that died, or a
// power loss, may have left the file without it). A file open for writing
// must have its journal, whatever the handle may do; a file the system
// lets this process only read is read as it is when it has none, and is
// refused when its journal holds a change that was never written in place.
int OpenJournal(OpenFile* f, const char* path, int32_t data_file) {
  f->journal = jnl::Open(path, f->lru->handle, f->share, f->writable ? 0 : 1);
  if (!f->journal) {
    if (!f->writable) return 1;
    Fail(CBE_OPEN, CBC_OPENING);
    return -1;
  }
  jnl::AttachData(f->journal, data_file);
  if (!f->writable) {
    int32_t counter = 0;
    bool known = false;
    if (jnl::Check(f->journal, &counter, &known) != 0) return 1;
    Fail(CBE_OPEN, CBC_OPENING);
    return -1;
  }
  const bool records = jnl::HasRecords(f->journal);
  // Appends of a process that died in a table it had open alone lie past
  // the data file's committed end (journal.h): they are cut off here.
  if (!records && !jnl::HasDataTail(f->journal)) return 1;
  if (f->share && TakeWriteLock(f, g_retry_attempts, g_retry_sleep, g_retry_budget) != 1) {
    return -1;
  }
  uint8_t raw[kControlSize];
  Control c{};
  int32_t disk_counter = 0;
  bool counter_read = false;
  if (sysio.sysreadat(f->lru->handle, 0, kControlSize, raw) == 1 && DecodeControl(raw, &c)) {
    disk_counter = c.counter;
    counter_read = true;
  }
  bool replayed = false;
  // A journal that needs the data file while only the index file is being
  // opened is left for the database layer's open.
  if (records) jnl::Recover(f->journal, true, disk_counter, &replayed);
  if (counter_read && sysio.sysreadat(f->lru->handle, 0, kControlSize, raw) == 1 &&
      DecodeControl(raw, &c)) {
    jnl::CutDataTail(f->journal, c.counter);
  }
  if (f->share) ReleaseWriteLock(f);
  return 1;
}

// Empties the journal of a file whose last handle closes, so that the next
// open finds nothing to replay. -1 when the file could not be brought up to
// date (the journal keeps the changes; the next open replays them). A
// shared file that another process is using is left for a later close when
// its lock cannot be had.
int CheckpointAtClose(OpenFile* f) {
  if (!f->journal || !jnl::Writable(f->journal) || !f->lru || f->bulk > 0) return 1;
  bool took = false;
  if (f->share && !(f->lock_bits & kWriteHeld)) {
    if (TakeWriteLock(f, g_retry_attempts, g_retry_sleep, g_retry_budget) != 1) return 1;
    took = true;
  }
  int r = 1;
  int32_t counter = 0;
  bool known = false;
  int c = jnl::Check(f->journal, &counter, &known);
  bool replayed;
  if (c == 0 && jnl::Recover(f->journal, false, 0, &replayed) != 1) r = -1;
  if (r == 1 && c != -1 && jnl::HasRecords(f->journal)) {
    uint8_t raw[kControlSize];
    Control now{};
    if (sysio.sysreadat(f->lru->handle, 0, kControlSize, raw) != 1 ||
        !DecodeControl(raw, &now) || jnl::Checkpoint(f->journal, now.counter) != 1) {
      r = -1;
    }
  }
  if (took) ReleaseWriteLock(f);
  if (r != 1) Fail(CBE_FLUSH, CBC_FLUSH_TREE);
  return r;
}

CbTree* OpenHandle(const char* path, CbCompareFn compare, int share, int read_only,
                   int32_t data_file) {
  if (!g_pool) {
    Fail(CBE_NO_POOL, CBC_OPENING);
    return nullptr;
  }
  if (!path) {
    Fail(CBE_OPEN, CBC_OPENING);
    return nullptr;
  }
  share = share ? 1 : 0;
  OpenFile* f = FindFile(path);
  if (f && f->share != share) {
    Fail(CBE_SHARE_CONFLICT, CBC_OPENING);
    return nullptr;
  }
  CbTree* t = new (std::nothrow) CbTree{};
  if (!t) {
    Fail(CBE_MEMORY, CBC_ALLOC_TREE);
    return nullptr;
  }
  if (f && !read_only && !f->writable) {
    // The first handle could open the file only for reading.
    Fail(CBE_OPEN, CBC_OPENING);
    delete t;
    return nullptr;
  }
  if (!f) {
    // Open for writing where the system allows, also for a read-only handle
    // (see OpenFile::writable).
    bool writable = true;
    LruFile* lru = lruopen(path, g_pool, share, 0);
    if (!lru && read_only && lrustatus() == LRU_IO_ERROR) {
      writable = false;
      lru = lruopen(path, g_pool, share, 1);
    }
    if (!lru) {
      Fail(lrustatus() == LRU_BLOCK_TOO_BIG ? CBE_BLOCK_SIZE : CBE_OPEN, CBC_OPENING);
      delete t;
      return nullptr;
    }
    f = new (std::nothrow) OpenFile{};
    char* copy = f ? strdup(path) : nullptr;
    if (!copy) {
      delete f;
      lruclose(lru);
      delete t;
      Fail(CBE_MEMORY, CBC_ALLOC_CONTROL);
      return nullptr;
    }
    f->lru = lru;
    f->path = copy;
    f->share = share;
    f->read_slot = kControlSize;
    f->write_gap = -1;
    f->ctl.block_size = lru->block_size;
    f->writable = writable;
    int r = OpenJournal(f, path, data_file);
    if (r == 1 && share) r = TakeReadLock(f);
    uint8_t raw[kControlSize];
    if (r == 1 && sysio.sysreadat(lru->handle, 0, kControlSize, raw) != 1) {
      Fail(CBE_GET_BLOCK, CBC_READ_CONTROL);
      r = -1;
    }
    if (r == 1 && !DecodeControl(raw, &f->ctl)) {
      Fail(CBE_PARITY, CBC_READ_CONTROL);
      r = -1;
    }
    if (r == 1 && !PlausibleControl(f->ctl, lru->block_size)) {
      Fail(CBE_CORRUPT, CBC_READ_CONTROL);
      r = -1;
    }
    if (share) {
      ReleaseReadLock(f);
      f->current = false;
    }
    if (r != 1) {
      auto saved = SaveCbNumbers();
      jnl::Close(f->journal);
      lruclose(lru);
      RestoreCbNumbers(saved);
      std::free(copy);
      delete f;
      delete t;
      return nullptr;
    }
    f->seen_counter = f->ctl.counter;
    f->ctl_valid = true;
    f->next = g_files;
    g_files = f;
  } else if (share) {
    int r = TakeReadLock(f);
    if (r == 1) r = Sync(f);
    EndOperation(f);
    if (r != 1) {
      delete t;
      return nullptr;
    }
  }
  ++f->handles;
  t->file = f;
  t->compare = compare ? compare : CbDefaultCompare;
  t->read_only = read_only ? 1 : 0;
  t->cursor.state = CB_BEFORE_FIRST;
  t->cursor.block = t->cursor.index = -1;
  t->cursor.counter = f->ctl.counter;
  t->mark.state = 0;  // no mark
  t->next = g_trees;
  g_trees = t;
  return t;
}

int FlushFile(OpenFile* f) {
  if (f->gathering && CommitGathered(f) != 1) {
    Fail(CBE_FLUSH, CBC_FLUSH_TREE);
    return -1;
  }
  if (!f->lru->modified) return 1;
  int r = 1;
  if (!f->share || (f->lock_bits & kWriteHeld)) {
    if (WriteControl(f) != 1) r = -1;
  }
  if (!f->share || lruhasdirty(f->lru)) {
    bool took = false;
    if (f->share && !(f->lock_bits & kWriteHeld)) {
      if (TakeWriteLock(f, 3, 1, g_retry_budget) != 1) return -1;
      took = true;
    }
    if (lruflush(f->lru) != 1) {
      Fail(CBE_FLUSH, CBC_FLUSH_TREE);
      r = -1;
    }
    if (took) {
      ReleaseWriteLock(f);
      NoteLocksGone(f);
    }
  }
  if (r == 1) f->lru->modified = 0;
  return r;
}

void FreeCursor(Cursor* c) {
  std::free(c->key);
  c->key = nullptr;
  c->key_capacity = 0;
}

int CloseHandle(CbTree* t) {
  OpenFile* f = t->file;
  int r = FlushFile(f);
  for (CbTree** link = &g_trees; *link; link = &(*link)->next) {
    if (*link == t) {
      *link = t->next;
      break;
    }
  }
  FreeCursor(&t->cursor);
  FreeCursor(&t->mark);
  delete t;
  if (--f->handles > 0) return r;
  if (CheckpointAtClose(f) != 1) r = -1;
  if (f->share) {
    f->lock_bits &= ~(kReadRequested | kWriteRequested);
    if (ReleaseWriteLock(f) != 1) r = -1;
    if (ReleaseReadLock(f) != 1) r = -1;
  }
  if (lruclose(f->lru) != 1) {
    Fail(CBE_CLOSE_LRU, CBC_CLOSING_FILE);
    r = -1;
  }
  jnl::Close(f->journal);
  f->journal = nullptr;
  FreeFile(f);
  return r;
}

// Common frame of the reading operations: validate, lock, re-synchronise,
// bring the cursor up to date. *refreshed is 31 when the cursor's entry was
// deleted by another process.
int BeginCursorOp(CbTree* t, int function, int* refreshed) {
  SetCbFunction(function);
  if (!ValidTree(t)) return -1;
  if (BeginRead(t) != 1) return -1;
  *refreshed = Refresh(t);
  if (*refreshed == -1) {
    EndOperation(t->file);
    return -1;
  }
  return 1;
}

int Finish(CbTree* t, int result) {
  EndOperation(t->file);
  return result;
}

}  // namespace

void StepCursorOff(CbTree* t, const uint8_t* key, int32_t len, int32_t item) {
  Cursor& c = t->cursor;
  if (c.state != CB_ON_ENTRY) return;
  if (ComparePair(t, c.key, c.key_length, c.item, key, len, item) != 0) return;
  if (c.counter != t->file->ctl.counter && Refresh(t) != 1) return;
  auto saved = SaveCbNumbers();
  if (StepNext(t) == -1) RestoreCbNumbers(saved);
}

}  // namespace nvstore::bt

using namespace nvstore::bt;

namespace nvstore {

int CbLargestKey() { return g_pool ? g_pool->block_size - 28 : 0; }

int CbDefaultCompare(const void* key_a, int length_a, const void* key_b, int length_b) {
  int n = length_a < length_b ? length_a : length_b;
  if (n > 0) {
    int c = std::memcmp(key_a, key_b, static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return length_a < length_b ? -1 : (length_a > length_b ? 1 : 0);
}

CbTree* CbOpenWithData(const char* path, CbCompareFn compare, int share, int read_only,
                       int32_t data_file) {
  SetCbFunction(CBF_OPEN_SHARED);
  SetCbError(CBE_NONE, CBC_NONE);
  return OpenHandle(path, compare, share, read_only, data_file);
}

void CbTxnBegin(CbTree* tree) { TxnBegin(tree->file); }
int CbTxnEnd(CbTree* tree, int result) { return TxnEnd(tree->file, result); }
void CbBulkBegin(CbTree* tree) { BulkBegin(tree->file); }
int CbBulkEnd(CbTree* tree) { return BulkEnd(tree->file); }
bool CbJournaled(const CbTree* tree) { return tree->file->journal != nullptr; }

bool CbDataCutShort(CbTree* tree) {
  OpenFile* f = tree->file;
  if (!f->journal) return false;
  if (BeginRead(tree) != 1) return false;
  int32_t counter = 0;
  bool known = false;
  bool cut = jnl::Check(f->journal, &counter, &known) == 1 && known && counter == f->ctl.counter &&
             jnl::DataCutShort(f->journal);
  EndOperation(f);
  return cut;
}

}  // namespace nvstore

int cbinit(int buffer_count, int block_size) {
  nvstore::SetCbFunction(CBF_INIT);
  if (g_pool) {
    Fail(CBE_POOL, CBC_ALLOC_POOL);
    return -1;
  }
  if (buffer_count == 0) buffer_count = 16;
  if (buffer_count < 6) buffer_count = 6;
  if (block_size == 0 || block_size < 36) block_size = 512;
  nvstore::ResetSysIo();
  g_pool = lrunewpool(block_size, buffer_count);
  if (!g_pool) {
    Fail(CBE_MEMORY, CBC_ALLOC_POOL);
    return -1;
  }
  if (!AllocUpdateScratch(block_size)) {
    lrufreepool(g_pool);
    g_pool = nullptr;
    Fail(CBE_MEMORY, CBC_ALLOC_POOL);
    return -1;
  }
  g_buffer_count = buffer_count;
  return 1;
}

int cbexit() {
  nvstore::SetCbFunction(CBF_EXIT);
  nvstore::SetCbError(CBE_NONE, CBC_NONE);
  if (!g_pool) {
    Fail(CBE_NO_POOL, CBC_RELEASING_ALL);
    return -1;
  }
  int r = 1;
  while (g_trees)
    if (CloseHandle(g_trees) != 1) r = -1;
  nvstore::SetCbFunction(CBF_EXIT);
  if (lrufreepool(g_pool) != 1) {
    Fail(CBE_POOL, CBC_RELEASE_POOL);
    r = -1;
  }
  g_pool = nullptr;
  g_buffer_count = 0;
  FreeUpdateScratch();
  return r;
}

int cbclose(CbTree* tree) {
  nvstore::SetCbFunction(CBF_CLOSE);
  nvstore::SetCbError(CBE_NONE, CBC_NONE);
  if (!ValidTree(tree)) return -1;
  return CloseHandle(tree);
}

CbTree* cbcreate(const char* path, CbCompareFn compare, int block_size) {
  nvstore::SetCbFunction(CBF_CREATE);
  nvstore::SetCbError(CBE_NONE, CBC_NONE);
  if (!g_pool) {
    Fail(CBE_NO_POOL, CBC_CREATING);
    return nullptr;
  }
  if (block_size == 0) block_size = 512;
  if (block_size < kMinBlock) block_size = kMinBlock;
  if (block_size > g_pool->block_size || block_size > kMaxBlock) {
    Fail(CBE_BLOCK_SIZE, CBC_NEW_CONTROL);
    return nullptr;
  }
  if (!path || FindFile(path)) {
    Fail(CBE_CREATE, CBC_CREATING);
    return nullptr;
  }
  sysio.sysdelete(path);
  nvstore::jnl::DeleteJournal(path);
  int32_t h = sysio.syscreate(path);
  if (h == -1) {
    Fail(CBE_CREATE, CBC_CREATING);
    return nullptr;
  }
  Control c{};
  c.block_size = block_size;
  c.magic = kMagic;
  uint8_t raw[kControlSize];
  EncodeControl(c, raw);
  bool ok = sysio.syswriteat(h, 0, kControlSize, raw) == 1;
  int32_t rest = block_size - kControlSize;
  if (ok) {
    void* zeros = std::calloc(1, static_cast<size_t>(rest));
    if (zeros) {
      ok = sysio.syswriteat(h, kControlSize, rest, zeros) == 1;
      std::free(zeros);
    } else {
      static const uint8_t kZero32[32] = {};
      for (int32_t off = 0; ok && off < rest; off += 32) {
        int32_t n = rest - off < 32 ? rest - off : 32;
        ok = sysio.syswriteat(h, kControlSize + off, n, kZero32) == 1;
      }
    }
  }
  // The empty tree is durable before any change is journaled against it.
  if (ok) ok = sysio.sysflush(h) == 1;
  sysio.sysclose(h);
  if (!ok) {
    sysio.sysdelete(path);
    Fail(CBE_PUT_BLOCK, CBC_NEW_CONTROL);
    return nullptr;
  }
  return OpenHandle(path, compare, 0, 0, -1);
}

int cbflush(CbTree* tree) {
  nvstore::SetCbFunction(CBF_FLUSH);
  nvstore::SetCbError(CBE_NONE, CBC_NONE);
  if (!ValidTree(tree)) return -1;
  return FlushFile(tree->file);
}

CbTree* cbopen(const char* path, CbCompareFn compare) {
  nvstore::SetCbFunction(CBF_OPEN);
  return OpenHandle(path, compare, 0, 0, -1);
}

CbTree* cbopen_shared(const char* path, CbCompareFn compare, int share, int read_only) {
  nvstore::SetCbFunction(CBF_OPEN_SHARED);
  nvstore::SetCbError(CBE_NONE, CBC_NONE);
  return OpenHandle(path, compare, share, read_only, -1);
}

int cbtail(CbTree* tree, int32_t* item) {
  nvstore::SetCbFunction(CBF_TAIL);
  if (!ValidTree(tree)) return -1;
  if (BeginRead(tree) != 1) return -1;
  int r = LastOf(tree, tree->file->ctl.root == 0 ? 0 : tree->file->ctl.last_leaf, CBC_LAST_LEAF);
  if (r == 1 && item) *item = tree->cursor.item;
  return Finish(tree, r);
}

int cbnext(CbTree* tree, int32_t* item) {
  int refreshed;
  if (BeginCursorOp(tree, CBF_NEXT, &refreshed) != 1) return -1;
  Cursor& c = tree->cursor;
  int r;
  if (refreshed == 31) {
    r = c.state == CB_ON_ENTRY ? 1 : CB_EOF;
  } else if (c.state == CB_BEFORE_FIRST) {
    r = FirstOf(tree, tree->file->ctl.root == 0 ? 0 : tree->file->ctl.first_leaf, CBC_NEXT_KEY);
  } else if (c.state == CB_ON_ENTRY) {
    r = StepNext(tree);
  } else {
    r = CB_EOF;
  }
  if (r == 1 && item) *item = c.item;
  return Finish(tree, r);
}

int cbprev(CbTree* tree, int32_t* item) {
  int refreshed;
  if (BeginCursorOp(tree, CBF_PREV, &refreshed) != 1) return -1;
  Cursor& c = tree->cursor;
  int r;
  if (c.state == CB_AFTER_LAST) {
    r = LastOf(tree, tree->file->ctl.root == 0 ? 0 : tree->file->ctl.last_leaf, CBC_PREV_KEY);
  } else if (c.state == CB_ON_ENTRY) {
    r = StepPrev(tree);
  } else {
    r = CB_BOF;
  }
  if (r == 1 && item) *item = c.item;
  return Finish(tree, r);
}

int cbcurr(CbTree* tree, int32_t* item) {
  int refreshed;
  if (BeginCursorOp(tree, CBF_CURR, &refreshed) != 1) return -1;
  int r = tree->cursor.state;
  if (r == CB_ON_ENTRY && item) *item = tree->cursor.item;
  return Finish(tree, r);
}

int cbkey(CbTree* tree, void* buffer, int buffer_length) {
  int refreshed;
  if (BeginCursorOp(tree, CBF_KEY, &refreshed) != 1) return -1;
  int r = tree->cursor.state;
  if (r == CB_ON_ENTRY) {
    int32_t n = tree->cursor.key_length < buffer_length ? tree->cursor.key_length : buffer_length;
    if (n > 0 && buffer) std::memcpy(buffer, tree->cursor.key, static_cast<size_t>(n));
  }
  return Finish(tree, r);
}

int cbkeylen(CbTree* tree, int* length) {
  int refreshed;
  if (BeginCursorOp(tree, CBF_KEYLEN, &refreshed) != 1) return -1;
  int r = tree->cursor.state;
  if (r == CB_ON_ENTRY && length) *length = tree->cursor.key_length;
  return Finish(tree, r);
}

namespace {

int FindCommon(CbTree* tree, int function, const void* key, int key_length, int32_t* item,
               int32_t wanted_item) {
  nvstore::SetCbFunction(function);
  if (!ValidTree(tree)) return -1;
  if (key_length < 0 || (key_length > 0 && !key)) {
    Fail(CBE_KEY_LENGTH, CBC_VALIDATING);
    return -1;
  }
  if (BeginRead(tree) != 1) return -1;
  bool exact, equal;
  int r = Seek(tree, static_cast<const uint8_t*>(key), key_length, wanted_item, &exact, &equal,
               CBC_FIND_LEAF);
  if (r == 1) {
    if (item) *item = tree->cursor.item;
    r = function == CBF_FIND ? (equal ? CB_EXACT : CB_GREATER) : (exact ? CB_EXACT : CB_GREATER);
  }
  return Finish(tree, r);
}

}  // namespace

int cbfind(CbTree* tree, const void* key, int key_length, int32_t* item) {
  // The lowest possible item, so that the entry found is the one with the
  // lowest item among equal keys whatever their sign.
  return FindCommon(tree, CBF_FIND, key, key_length, item, INT32_MIN);
}

int cbfinditem(CbTree* tree, const void* key, int key_length, int32_t* item) {
  int32_t wanted = item ? *item : 0;
  return FindCommon(tree, CBF_FINDITEM, key, key_length, item, wanted);
}

int cbbufcnt() {
  nvstore::SetCbFunction(CBF_BUFCNT);
  return g_pool ? g_pool->count : 0;
}

int cbbufsize() {
  nvstore::SetCbFunction(CBF_BUFSIZE);
  return g_pool ? g_pool->block_size : 0;
}

int cbaddbufs(int count) {
  nvstore::SetCbFunction(CBF_ADDBUFS);
  if (!g_pool) {
    Fail(CBE_NO_POOL, CBC_ALLOC_POOL);
    return 0;
  }
  if (count <= 0) return 0;
  int added = lruaddbufs(g_pool, count);
  if (added < count) Fail(CBE_MEMORY, CBC_ALLOC_POOL);
  g_buffer_count = g_pool->count;
  return added;
}

int cbbufgrowth(int limit) {
  if (!g_pool) return -1;
  lrusetgrowth(g_pool, limit);
  return 1;
}

int cbrmbufs(int count) {
  nvstore::SetCbFunction(CBF_RMBUFS);
  if (!g_pool) {
    Fail(CBE_NO_POOL, CBC_RELEASE_POOL);
    return 0;
  }
  if (g_pool->count - count < 6) count = g_pool->count - 6;
  if (count <= 0) return 0;
  int removed = lrurmbufs(g_pool, count);
  g_buffer_count = g_pool->count;
  return removed;
}

int cbblksize(const char* path) {
  nvstore::SetCbFunction(CBF_BLKSIZE);
  if (!path) {
    Fail(CBE_OPEN, CBC_READ_CONTROL);
    return -1;
  }
  if (OpenFile* f = FindFile(path)) return f->ctl.block_size;
  int32_t h = sysio.sysopen(path, 0, 1);
  if (h == -1) h = sysio.sysopen(path, 0, 0);
  if (h == -1) {
    Fail(CBE_OPEN, CBC_READ_CONTROL);
    return -1;
  }
  uint8_t raw[kControlSize];
  Control c;
  int r = -1;
  if (sysio.sysreadat(h, 0, kControlSize, raw) != 1) {
    Fail(CBE_GET_BLOCK, CBC_READ_CONTROL);
  } else if (!DecodeControl(raw, &c)) {
    Fail(CBE_PARITY, CBC_READ_CONTROL);
  } else {
    r = c.block_size;
  }
  sysio.sysclose(h);
  return r;
}

int cblock(CbTree* tree, int type) {
  nvstore::SetCbFunction(CBF_LOCK);
  if (!ValidTree(tree)) return -1;
  if (type != CB_READ_LOCK && type != CB_WRITE_LOCK) return -1;
  OpenFile* f = tree->file;
  if (!f->share) return 1;
  if (type == CB_READ_LOCK) {
    if (f->lock_bits & kReadRequested) return 1;
    if (!(f->lock_bits & kWriteHeld) && TakeReadLock(f) != 1) return CB_LOCKED;
    f->lock_bits |= kReadRequested;
    return 1;
  }
  if (f->lock_bits & kWriteRequested) return 1;
  if (TakeWriteLock(f, g_retry_attempts, g_retry_sleep, g_retry_budget) != 1) return CB_LOCKED;
  f->lock_bits |= kWriteRequested;
  return 1;
}

int cbunlock(CbTree* tree, int type) {
  nvstore::SetCbFunction(CBF_UNLOCK);
  if (!ValidTree(tree)) return -1;
  if (type != CB_READ_LOCK && type != CB_WRITE_LOCK) return -1;
  OpenFile* f = tree->file;
  if (!f->share) return 1;
  int r = 1;
  if (type == CB_READ_LOCK) {
    if (!(f->lock_bits & kReadRequested)) return 1;
    f->lock_bits &= ~kReadRequested;
    // While the write lock is held the read slot stays until it goes.
    if (!(f->lock_bits & (kWriteHeld | kWriteRequested))) r = ReleaseReadLock(f);
  } else {
    if (!(f->lock_bits & kWriteRequested)) return 1;
    // What the unit gathered commits before other processes may look; a
    // failed commit has dropped it (and the deferred record with it).
    if (f->gathering && CommitGathered(f) != 1) r = -1;
    if (f->deferred) {
      // The deferred changes reach the disk before other processes may look.
      if (lruflush(f->lru) != 1) {
        Fail(CBE_FLUSH, CBC_FLUSH_TREE);
        r = -1;
      }
      if (WriteControl(f) != 1) r = -1;
    }
    f->lock_bits &= ~kWriteRequested;
    if (ReleaseWriteLock(f) != 1) r = -1;
    if (!(f->lock_bits & kReadRequested) && ReleaseReadLock(f) != 1) r = -1;
  }
  NoteLocksGone(f);
  return r;
}

void cblockretry(int attempts, int sleep_ms, int budget_ms) {
  g_retry_attempts = attempts;
  g_retry_sleep = sleep_ms;
  g_retry_budget = budget_ms;
}

void cbgetwritemode(int* defer, int* noflush) {
  if (defer != nullptr) *defer = nvstore::g_defer_option;
  if (noflush != nullptr) *noflush = nvstore::g_noflush_option;
}

void cbsetwritemode(int defer, int noflush) {
  nvstore::g_defer_option = defer ? 1 : 0;
  nvstore::g_noflush_option = noflush ? 1 : 0;
}

namespace {

// Frame of the three changing operations.
int ChangeFrame(CbTree* tree, int function) {
  nvstore::SetCbFunction(function);
  if (!ValidTree(tree)) return -1;
  if (tree->read_only) {
    Fail(CBE_READ_ONLY, CBC_VALIDATING);
    return -1;
  }
  return 1;
}

bool KeyTooLong(CbTree* tree, int key_length) {
  int32_t largest = g_pool->block_size < tree->file->ctl.block_size ? g_pool->block_size
                                                                   : tree->file->ctl.block_size;
  return key_length > largest - 28;
}

bool BadKey(const void* key, int key_length) {
  if (key_length < 0 || (key_length > 0 && !key)) {
    Fail(CBE_KEY_LENGTH, CBC_VALIDATING);
    return true;
  }
  return false;
}

int BeginChange(CbTree* tree) {
  if (BeginWrite(tree) != 1) return -1;
  TxnBegin(tree->file);
  return 1;
}

int EndChange(CbTree* tree, int result, bool changed) {
  auto saved = nvstore::SaveCbNumbers();
  if (changed) {
    int w = WriteBack(tree);
    if (result == 1 && w != 1) result = -1;
    if (result != 1 && w == 1) nvstore::RestoreCbNumbers(saved);
  }
  if (TxnEnd(tree->file, 1) != 1) result = -1;
  EndOperation(tree->file);
  return result;
}

}  // namespace

int cbinsert(CbTree* tree, const void* key, int key_length, int32_t item, int duplicates_allowed) {
  if (ChangeFrame(tree, CBF_INSERT) != 1) return -1;
  if (key_length >= 0 && KeyTooLong(tree, key_length)) return -1;
  if (BadKey(key, key_length)) return -1;
  if (BeginChange(tree) != 1) return -1;
  int r = DoInsert(tree, static_cast<const uint8_t*>(key), key_length, item, duplicates_allowed);
  // A failure after blocks changed still reaches the disk (nothing is undone).
  return EndChange(tree, r == -2 ? -1 : r, r == 1 || r == -2);
}

int cbdelete(CbTree* tree, const void* key, int key_length, int32_t item) {
  if (ChangeFrame(tree, CBF_DELETE) != 1) return -1;
  if (BadKey(key, key_length)) return -1;
  if (BeginChange(tree) != 1) return -1;
  int r = DoDelete(tree, static_cast<const uint8_t*>(key), key_length, item);
  return EndChange(tree, r == -2 ? -1 : r, r == 1 || r == -2);
}

int cbmodify(CbTree* tree, const void* old_key, int old_length, int32_t old_item,
             const void* new_key, int new_length, int32_t new_item, int duplicates_allowed) {
  if (ChangeFrame(tree, CBF_MODIFY) != 1) return -1;
  if (new_length >= 0 && KeyTooLong(tree, new_length)) return -1;
  if (BadKey(old_key, old_length) || BadKey(new_key, new_length)) return -1;
  if (BeginChange(tree) != 1) return -1;
  int r = DoModify(tree, static_cast<const uint8_t*>(old_key), old_length, old_item,
                   static_cast<const uint8_t*>(new_key), new_length, new_item, duplicates_allowed);
  nvstore::SetCbFunction(CBF_MODIFY);
  if (r == 3) return EndChange(tree, 1, false);  // the pairs were equal: nothing changed
  return EndChange(tree, r == -2 ? -1 : r, r == 1 || r == -2);
}
