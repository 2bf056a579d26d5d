// The B+tree index file: numbered operations cbinit ... cbunlock.
//
// An index file holds entries (key, item): a key of 0 ... largest-key bytes
// and a signed 32-bit item, kept sorted by key (the tree's comparison
// function) and then by item. The same key may occur with several items.
// The file format is drawn at the top of btree.cc.
//
// Results (int):
//   CB_OK        1   success
//   CB_FAIL     -1   failure; the cb error (and usually context) number is set
//   CB_BOF      -2   cursor before the first entry (never positioned, or stepped back
//                    past the first entry, or an empty tree for cbtail)
//   CB_EOF      -3   cursor after the last entry / no entry >= the key
//   CB_LOCKED   -4   cblock could not take the lock within the retry budget
//   CB_EXACT     2   search: positioned on an entry with an equal key (pair)
//   CB_GREATER   3   search: positioned on the next greater entry
//
// Every operation records its number (CBF_*) as the cb operation number
// first; cbexit, cbclose, cbcreate, cbopen_shared and cbflush also reset the
// context and error numbers. Every failure sets the cb error number and,
// where known, the context number (errors.h).
//
// Handles: a CbTree is owned by the library; cbclose (or cbexit) frees it.
// Every operation checks its handle ("invalid tree pointer" otherwise), so
// a closed or foreign pointer is refused, never followed. Several handles
// may be open on one file; each has its own cursor and they share the
// file's control record and the process's buffer pool.
//
// Sharing: a file opened with the share flag may be open in other processes
// at once; the lock bytes of block 0 and the control record's update counter
// coordinate them (btree.cc). A file opened without it is exclusive.
//
// Threads: not reentrant; one thread at a time per process.
#pragma once

#include <cstdint>

#include "recordstore/errors.h"

// Store results.
constexpr int CB_OK = 1;
constexpr int CB_FAIL = -1;
constexpr int CB_BOF = -2;
constexpr int CB_EOF = -3;
constexpr int CB_LOCKED = -4;
constexpr int CB_EXACT = 2;
constexpr int CB_GREATER = 3;

// Cursor states (the cursor's state field).
constexpr int CB_ON_ENTRY = 1;
constexpr int CB_BEFORE_FIRST = -2;
constexpr int CB_AFTER_LAST = -3;

// Lock types for cblock / cbunlock.
constexpr int CB_READ_LOCK = 1;
constexpr int CB_WRITE_LOCK = 2;

// Key comparison: negative, 0 or positive as key A sorts before, equal to or
// after key B. The default (nullptr) compares the common length as unsigned
// bytes, then the shorter key first.
using CbCompareFn = int (*)(const void* key_a, int length_a, const void* key_b, int length_b);

struct CbTree;  // opaque tree handle

// 1  Creates the pool: buffer count (0 -> 16, < 6 -> 6) buffers of block
//    size bytes (0 or < 36 -> 512); resets the I/O table. -1: already
//    initialised ("buffer pool error"), "out of memory".
int cbinit(int buffer_count, int block_size);
// 2  Closes every handle, frees the pool. -1: "no buffer pool", "buffer pool
//    error" (a dirty block could not be written; everything is freed anyway).
int cbexit();
// 3  Flushes and frees the handle; the last handle on a file releases its
//    locks and closes it.
int cbclose(CbTree* tree);
// 4  Creates an empty index file (deleting any file at path first) with
//    block size (0 -> 512, < 92 -> 92) and opens it exclusively. nullptr on
//    failure: "no buffer pool", "btree block size error" (above the pool's
//    block size), "cannot create a btree file" (open in this process, or
//    the create failed), "error putting disk block".
CbTree* cbcreate(const char* path, CbCompareFn compare, int block_size);
// 6  Writes the control record and dirty blocks when the file changed.
int cbflush(CbTree* tree);
// 7  cbopen_shared(path, compare, 0, 0).
CbTree* cbopen(const char* path, CbCompareFn compare);
// 8  Opens a handle on an index file, shared with other processes or
//    exclusive, read-only or not. nullptr on failure: "no buffer pool",
//    "file share/exclusive conflict" (open here with the other share flag),
//    "btree block size error", "cannot open a btree file", "error getting
//    disk block", "control record parity error".
CbTree* cbopen_shared(const char* path, CbCompareFn compare, int share, int read_only);
// 10 Positions on the last entry: 1, or -2 on an empty tree.
int cbtail(CbTree* tree, int32_t* item);
// 11 Advances (-2 -> first, entry -> next, past the last -> -3): 1 / -3.
int cbnext(CbTree* tree, int32_t* item);
// 12 Steps back (-3 -> last, first -> -2): 1 / -2.
int cbprev(CbTree* tree, int32_t* item);
// 13 The current entry's item: 1, or the cursor state -2 / -3.
int cbcurr(CbTree* tree, int32_t* item);
// 14 Copies at most buffer_length bytes of the current key (no terminator).
int cbkey(CbTree* tree, void* buffer, int buffer_length);
// 15 The current key's length.
int cbkeylen(CbTree* tree, int* length);
// 16 Inserts (key, item). duplicates_allowed 0: the key must not be present
//    with any item. A key longer than the largest key (pool block size - 28,
//    and at most the file's block size - 28) is refused with -1 and no new
//    error number.
int cbinsert(CbTree* tree, const void* key, int key_length, int32_t item,
             int duplicates_allowed);
// 17 Deletes the pair (key, item).
int cbdelete(CbTree* tree, const void* key, int key_length, int32_t item);
// 18 Replaces (old key, old item) by (new key, new item).
int cbmodify(CbTree* tree, const void* old_key, int old_length, int32_t old_item,
             const void* new_key, int new_length, int32_t new_item, int duplicates_allowed);
// 19 Positions on the first entry >= (key, lowest item): 2 equal key, 3 greater,
//    -3 none; *item = the cursor's item.
int cbfind(CbTree* tree, const void* key, int key_length, int32_t* item);
// 20 Positions on the first entry >= (key, *item): 2 exact pair, 3 greater, -3.
int cbfinditem(CbTree* tree, const void* key, int key_length, int32_t* item);
// 23 Number of buffers in the pool.
int cbbufcnt();
// 24 Pool block size; 0 while not initialised.
int cbbufsize();
// 25 Adds buffers; the number added.
int cbaddbufs(int count);
// 26 Removes unpinned buffers, never going below 6; the number removed.
int cbrmbufs(int count);
// Lets the pool grow on demand up to `limit` buffers: a block read into a
// pool that holds fewer gets a new buffer instead of another block's (0:
// never, the default). 1, or -1 without a pool.
int cbbufgrowth(int limit);
// 28 Block size of an index file (open here or read from its control
//    record); -1 on failure.
int cbblksize(const char* path);
// 29 Takes the file's read (1) or write (2) lock until cbunlock: 1; -4 when
//    it could not be taken; -1 bad handle or type. Exclusive files: 1.
int cblock(CbTree* tree, int type);
// 30 Releases a lock taken with cblock.
int cbunlock(CbTree* tree, int type);

// Lock retry parameters for the file locks (25 attempts, 50 ms, 10000 ms).
void cblockretry(int attempts, int sleep_ms, int budget_ms);
// The two process-wide write options (io.h): defer and noflush.
void cbsetwritemode(int defer, int noflush);
// The two options as cbsetwritemode last set them (either pointer may be null).
void cbgetwritemode(int* defer, int* noflush);

namespace nvstore {

// The largest key the pool allows: pool block size - 28 (0 when not
// initialised).
int CbLargestKey();
// The comparison installed on a handle (the default when none was given).
int CbDefaultCompare(const void* key_a, int length_a, const void* key_b, int length_b);

// ---- For the database layer (isam*.cc) ---------------------------------------
// An index file carries the journal of its table: the table's data file is
// attached to that journal when the index file is opened, and one change of
// the table (its record and every key) commits as one journal record. None of
// these calls records an operation number or validates its handle.
// REQUIRES: `tree` is a handle this process opened and has not closed.

// A handle's cursor: where it stands and its own copy of the current entry's
// key. Read-only outside btree*.cc.
struct CbCursor {
  int32_t block;  // leaf holding the current entry
  int32_t state;  // CB_ON_ENTRY, CB_BEFORE_FIRST, CB_AFTER_LAST (0: no mark)
  int32_t index;  // the entry's index in that leaf
  uint8_t* key;   // copy of the current key, owned by the handle
  int32_t key_length;
  int32_t key_capacity;
  int32_t item;
  int32_t counter;  // the file's update counter when the cursor was set
};
// The handle's cursor, read in place: a record read through an index checks
// the current key on every lookup, so this costs no call and no copy. Valid
// until the next operation on the handle. Every handle begins with its cursor
// (btree_internal.h asserts the layout this relies on).
inline const CbCursor& CbCursorOf(const CbTree* tree) {
  return *reinterpret_cast<const CbCursor*>(tree);
}

// cbopen_shared that, when this open is the first of the file in this
// process, attaches `data_file` (an I/O table handle, -1 none) to the index
// file's journal; later opens of the file share the journal as it is.
CbTree* CbOpenWithData(const char* path, CbCompareFn compare, int share, int read_only,
                       int32_t data_file);

// Transactions over the file's journal and the data file attached to it.
// CbTxnBegin opens a level (levels nest); the outermost CbTxnEnd commits the
// dirty blocks, the control record and the data file's writes as one journal
// record, or, for a file opened exclusively, gathers them for a later commit
// (btree.cc). CbTxnEnd returns `result`, or -1 when the commit failed: then
// nothing of the change reached the files and the cached blocks are dropped.
// Both do nothing for a file without a journal or in bulk mode.
void CbTxnBegin(CbTree* tree);
int CbTxnEnd(CbTree* tree, int result);
// Bulk mode, for building a table opened exclusively (copy, index
// definitions, rebuild): changes go to the files directly; the journal is
// emptied before and the files are flushed after. Levels nest; CbBulkEnd
// returns 1, or -1 when the outermost level could not flush the files.
void CbBulkBegin(CbTree* tree);
int CbBulkEnd(CbTree* tree);
// Whether the file has a journal (a read-only opener of a table without one
// has none): its commits then make the data file's writes durable.
bool CbJournaled(const CbTree* tree);
// Whether the data file attached to the journal lost bytes since its last
// commit, judged only when the journal's header belongs to the index file
// as it stands (same update counter, nothing pending). A shared file is
// re-synchronised first. False when it cannot tell: no journal, no known
// size, a restored table.
bool CbDataCutShort(CbTree* tree);

}  // namespace nvstore
