// Internal structures of the B+tree layer, shared by btree.cc (files,
// handles, locks, cursors, search), btree_update.cc (insert, delete,
// modify) and btree_verify.cc. Not part of the store's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lru.h"
#include "recordstore/btree.h"
#include "recordstore/errors.h"
#include "recordstore/io.h"
#include "recordstore/journal.h"

namespace nvstore::bt {

// ---- little-endian fields -------------------------------------------------
inline int32_t Rd16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
inline int32_t Rd32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
inline void Wr16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Wr32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

constexpr int kControlSize = 36;
constexpr int kHeaderSize = 16;
constexpr int kLeafEntry = 8;
constexpr int kInnerEntry = 12;
constexpr int kMinBlock = 92;
constexpr int kMaxBlock = 32767;  // the key-area start (= B when empty) is an int16
constexpr int kMagic = 300;
constexpr int kMaxDepth = 64;     // far above any real tree; bounds descents in damaged files

// Node header fields.
constexpr int kLowPath = 0;   // leaf: -1; inner: leftmost child; unused: 0
constexpr int kLeft = 4;      // left sibling; unused: next unused block
constexpr int kRight = 8;
constexpr int kCount = 12;
constexpr int kKeyStart = 14;

struct Control {
  int32_t block_size;
  int32_t root;
  int32_t highest;
  int32_t first_leaf;
  int32_t last_leaf;
  int32_t unused;
  int32_t depth;
  int32_t magic;
  int32_t counter;
  int32_t count;
};

void EncodeControl(const Control& c, uint8_t out[kControlSize]);
// false when the parity does not check.
bool DecodeControl(const uint8_t in[kControlSize], Control* c);
// Whether the fields describe a possible tree of block size b.
bool PlausibleControl(const Control& c, int32_t block_size);

// Lock state bits of an open file.
constexpr int kReadHeld = 1;
constexpr int kReadRequested = 2;
constexpr int kWriteHeld = 4;
constexpr int kWriteRequested = 8;

struct OpenFile {
  OpenFile* next;
  Control ctl;
  int32_t handles;
  int32_t share;
  int32_t lock_bits;
  LruFile* lru;
  char* path;
  int32_t seen_counter;
  int32_t read_slot;   // lock byte this process uses for reading (initially 36)
  int32_t write_gap;   // read slot left out of the write ranges, -1 when taken whole
  bool current;        // ctl is current under the lock now held
  bool deferred;       // control record write postponed (defer option)
  bool ctl_valid;      // ctl matches the file as of seen_counter (false after a lost commit)
  jnl::Journal* journal;  // none for a read-only opener of a table without one
  // The file and its journal are open for writing, also when the first
  // handle was read-only (a handle's own right to write is CbTree::read_only):
  // later read/write handles share them, and a pending journal is replayed.
  // False only where the system refuses to open the file for writing.
  bool writable;
  int32_t txn_base;    // update counter before the first change of the transaction
  bool txn_counted;    // txn_base is set: the transaction changed the tree
  int32_t bulk;        // > 0: changes go straight to the file (bulk building, exclusive)
  bool gathering;      // the journal transaction stays open between changes (exclusive
                       // file, or a shared one under the caller's write lock with defer on)
};

using Cursor = CbCursor;

}  // namespace nvstore::bt

// The cursor comes first: CbCursorOf (btree.h) reads it in place.
struct CbTree {
  nvstore::bt::Cursor cursor;
  CbTree* next;
  nvstore::bt::OpenFile* file;
  CbCompareFn compare;
  nvstore::bt::Cursor mark;
  int32_t read_only;
};
static_assert(std::is_standard_layout_v<CbTree> && offsetof(CbTree, cursor) == 0,
              "CbCursorOf needs the cursor at the start of a standard-layout handle");

namespace nvstore::bt {

// ---- process-wide state (btree.cc) -----------------------------------------
extern LruPool* g_pool;
extern int32_t g_retry_attempts;
extern int32_t g_retry_sleep;
extern int32_t g_retry_budget;

// Records a failure: error number and, when context >= 0, the context.
inline void Fail(int error, int context) { SetCbError(error, context); }

// Key comparison of (key, item) pairs.
inline int ComparePair(const CbTree* t, const uint8_t* a, int32_t al, int32_t ai, const uint8_t* b,
                       int32_t bl, int32_t bi) {
  int c = t->compare(a, al, b, bl);
  if (c != 0) return c;
  return ai < bi ? -1 : (ai > bi ? 1 : 0);
}

// ---- node access -------------------------------------------------------------
inline bool IsLeaf(const uint8_t* d) { return Rd32(d + kLowPath) == -1; }
inline int32_t EntrySize(const uint8_t* d) { return IsLeaf(d) ? kLeafEntry : kInnerEntry; }
inline int32_t Count(const uint8_t* d) { return Rd16(d + kCount); }
inline const uint8_t* Entry(const uint8_t* d, int32_t i) {
  return d + kHeaderSize + i * EntrySize(d);
}
inline int32_t EKeyOff(const uint8_t* e) { return Rd16(e); }
inline int32_t EKeyLen(const uint8_t* e) { return Rd16(e + 2); }
inline int32_t EItem(const uint8_t* e) { return Rd32(e + 4); }
inline int32_t EChild(const uint8_t* e) { return Rd32(e + 8); }

// Checks a node's header and entries against the file (no byte outside the
// block is ever addressed through a node that passed). leaf_expected: 1 a
// leaf, 0 an inner node, -1 either.
bool NodeSane(const uint8_t* d, int32_t block_size, int32_t highest, int leaf_expected);

// Fetches node `block` pinned and checked. nullptr with "node in tree is
// corrupted" (a block number out of range, an unused block or a malformed
// node) or "error getting disk block"; context as given.
uint8_t* GetNode(OpenFile* f, int32_t block, int leaf_expected, int context);
void Release(OpenFile* f, uint8_t* d);
void PutDirty(OpenFile* f, uint8_t* d);

// Binary search in a node: returns the index of the first entry >= the pair
// and sets *exact when that entry equals it.
int32_t SearchNode(const CbTree* t, const uint8_t* d, const uint8_t* key, int32_t len, int32_t item,
                   bool* exact);

// Descends to the leaf for (key, item). Fills path_blocks[0..depth) from the
// root down (the last is the leaf) and path_slots[level] with the child slot
// taken in each inner node (0 = leftmost child, k = entry k-1's child).
// Returns the leaf pinned, *pos the first entry >= the pair in it, *exact.
uint8_t* Descend(CbTree* t, const uint8_t* key, int32_t len, int32_t item, int32_t* path_blocks,
                 int32_t* path_slots, int32_t* pos, bool* exact, int context);

// Operation framing for shared files: take the read or write lock and
// re-synchronise; End releases the locks the operation took.
int BeginRead(CbTree* t);
int BeginWrite(CbTree* t);
void EndOperation(OpenFile* f);
// After a change: update counter, control record write-back or deferral,
// flush of a shared file, release of the operation's locks. 1 / -1.
int WriteBack(CbTree* t);
int WriteControl(OpenFile* f);

// Transactions over the file's journal (and the data file attached to it).
// TxnBegin nests; the outermost TxnEnd collects the dirty blocks and the
// control record and commits them with the data file's writes as one journal
// record. TxnEnd returns `result`, or -1 when the commit failed (then
// nothing of the change reached the files and the cached blocks are
// dropped). Both do nothing for a file without a journal or in bulk mode.
//
// A file opened exclusively gathers instead: the first TxnBegin opens a
// transaction that outlives the change, the blocks stay dirty in the pool
// and whatever leaves it is collected with the data file's writes (whose
// appends the journal writes in place early); they are committed as one
// record by CommitGathered, which the flush and the close call, and by
// TxnEnd once kGatherBytes have been collected. A process that
// dies loses the changes since the last commit and nothing else. A shared
// file gathers the same way while the caller holds its write lock through
// cblock and the defer option is on; cbunlock commits what was gathered
// before it releases the lock, so the changes of that unit become durable
// and visible together.
void TxnBegin(OpenFile* f);
int TxnEnd(OpenFile* f, int result);
// Commits what a file gathered (1 when there is nothing); -1 when
// it could not be made durable: those changes are lost and the cached
// blocks dropped. Only between changes.
int CommitGathered(OpenFile* f);
constexpr int64_t kGatherBytes = 1 << 20;
// Bulk mode, for building a table opened exclusively (copy, index
// definitions, rebuild): changes go to the files directly; the journal is
// emptied before and the files are flushed after.
void BulkBegin(OpenFile* f);
int BulkEnd(OpenFile* f);

// Validates a handle: "invalid tree pointer" / "invalid control record
// pointer" (context "validating arguments").
bool ValidTree(CbTree* t);

// Cursor helpers.
bool SetCursorKey(Cursor* c, const uint8_t* key, int32_t len);
// Advances this handle's own cursor off the pair about to be deleted.
void StepCursorOff(CbTree* t, const uint8_t* key, int32_t len, int32_t item);

// Updates (btree_update.cc), run inside BeginWrite ... WriteBack.
int DoInsert(CbTree* t, const uint8_t* key, int32_t len, int32_t item, int dups);
int DoDelete(CbTree* t, const uint8_t* key, int32_t len, int32_t item);
int DoModify(CbTree* t, const uint8_t* ok, int32_t ol, int32_t oi, const uint8_t* nk, int32_t nl,
             int32_t ni, int dups);
// Scratch space of the update code, sized from the pool block size; made by
// cbinit, freed by cbexit.
bool AllocUpdateScratch(int32_t pool_block_size);
void FreeUpdateScratch();

}  // namespace nvstore::bt
