// The write-ahead journal of a table: what makes each change of the index
// file and the data file atomic and durable as one unit. The format, the
// commit steps and the recovery rules are drawn at the top of journal.cc.
//
// One journal belongs to one open index file (the B+tree layer's open-file
// record owns it); the database layer attaches its data file to it. A
// transaction collects every write made to those two files between Begin and
// the outermost End in memory (reads see them); the B+tree layer then commits
// it: one record appended to the journal and made durable with one flush,
// then the images are written in place without waiting for the disk. A
// table opened exclusively keeps one transaction open across its changes
// and commits it at its flush, at its close and when Gathered passes a bound
// (see TxnBegin in btree_internal.h); its data file's appends leave the
// collected writes early, written in place past the committed end, so a
// bulk load costs a few flushes in all instead of one per change.
//
// Results: 1 success, -1 failure (the caller turns it into its own error
// numbers). Single-threaded, like the whole store.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nvstore::jnl {

struct Journal;

// Path of the journal beside an index file: "nv.idx" -> "nv.jnl"; any other
// name gets ".jnl" appended ("tree.bt" -> "tree.bt.jnl").
std::string JournalPath(const char* index_path);
// Deletes the journal beside an index file (a new or removed table must not
// inherit an old journal). Missing is fine.
void DeleteJournal(const char* index_path);

// Opens the journal of an index file whose handle is `index_handle`. A
// writable opener creates a missing journal; a read-only one works without
// (nullptr, the table is then read as it is on disk).
Journal* Open(const char* index_path, int32_t index_handle, int share, int read_only);
// Closes the journal's handle (no checkpoint: see Checkpoint).
void Close(Journal* j);
// The data file whose writes the journal covers along with the index file.
void AttachData(Journal* j, int32_t data_handle);
void DetachData(Journal* j);
bool HasData(const Journal* j);
// Whether this process may write the journal (it opened the table writable).
bool Writable(const Journal* j);

// Reads on from the end of the records this process knows (nothing while
// the journal's change stamp is unchanged): 1 nothing pending (*counter =
// the index file's update counter when known, else *known = false); 0 a
// committed record waits to be applied (a writer died): call Recover under
// the write lock; -1 unreadable.
int Check(Journal* j, int32_t* counter, bool* known);
// The index file's byte ranges (offset, length) that other processes'
// commits changed since the last call, as Check found them in their
// records: false when they are not known (the first call, or the journal
// was read anew since), and then anything may have changed. Either way the
// next call reports from now on. *ranges is swapped with the journal's own
// list (hand back the same vector each time, and neither allocates).
bool TakeIndexChanges(Journal* j, std::vector<std::pair<int32_t, int32_t>>* ranges);
// Whether records follow the last checkpoint (reopening replays them).
bool HasRecords(Journal* j);

// Replays committed records in place, under the write lock: from the last
// checkpoint when `from_checkpoint` (opening: after a power loss the files
// may lack any change since then), else only what is not applied yet. A
// torn or stale tail is discarded. `disk_counter` is the update counter now
// on disk: a journal whose records do not lead to it belongs to other files
// and is dropped. *replayed tells whether anything was written. 1 / -1.
int Recover(Journal* j, bool from_checkpoint, int32_t disk_counter, bool* replayed);

// Makes the files durable (one flush each) and empties the journal; under
// the write lock. `counter`: the index file's update counter now.
int Checkpoint(Journal* j, int32_t counter);
// Whether the journal has grown past the size that calls for a checkpoint.
bool WantsCheckpoint(Journal* j);

// The data file's committed size in the header. A table open in one
// process alone writes the data file's appends in place before the record
// of their change (see Commit), so a process that dies in between leaves
// bytes past that size, which belong to nothing. HasDataTail: whether the data file is longer than the
// header says (one size query; the header as last read). CutDataTail, under
// the write lock or in a table open alone: reads the header again and cuts
// the data file back to it, flushed, when the header belongs to the files
// as they are (nothing pending, and `disk_counter`, the index file's update
// counter on disk, is the one it names). ForgetDataEnd: the header no longer
// names a size (durably), before changes that bypass the journal (bulk mode)
// make the data file longer; the next checkpoint names it again. 1 / -1.
bool HasDataTail(Journal* j);
// Whether the data file is shorter than the committed size in the header
// (as last read, with nothing pending): it lost bytes outside the store,
// and an append would land inside a record. One size query.
bool DataCutShort(Journal* j);
int CutDataTail(Journal* j, int32_t disk_counter);
int ForgetDataEnd(Journal* j);

// Transactions. Begin nests; End returns true for the outermost one, which
// the caller then commits or aborts.
void Begin(Journal* j);
bool End(Journal* j);
bool Active(const Journal* j);
// How many Begins are open (0 outside a transaction).
int Depth(const Journal* j);
// Bytes of images the open transaction has collected so far.
int64_t Gathered(const Journal* j);
bool HasChanges(const Journal* j);
// Appends the collected images as one record, makes it durable (one flush),
// applies them in place and marks them applied. `base_counter` and
// `new_counter`: the index file's update counter before and after. -1 when
// the record could not be made durable: nothing was written in place and the
// change is lost (Abort has been done).
int Commit(Journal* j, int32_t base_counter, int32_t new_counter);
// Drops the collected images.
void Abort(Journal* j);

// I/O on the index and data files. Inside a transaction writes are
// collected and reads see them; otherwise they go to the I/O table. Flush is
// a no-op inside a transaction (the commit flushes the journal instead).
int ReadAt(int32_t handle, int32_t offset, int32_t count, void* buffer);
int WriteAt(int32_t handle, int32_t offset, int32_t count, const void* buffer);
int ReadBlk(int32_t handle, int32_t block, int32_t block_size, void* buffer);
int WriteBlk(int32_t handle, int32_t block, int32_t block_size, const void* buffer);
// WriteAt of a buffer that the collected writes may keep instead of a copy.
int WriteOwned(int32_t handle, int32_t offset, std::vector<uint8_t>&& bytes);
int FileSize(int32_t handle, int32_t* size);
int Flush(int32_t handle);

// The data file's pages a journal keeps in memory (page_cache.h) are at
// most this many (4 KiB each); 0 keeps none. Applies to tables opened
// afterwards.
constexpr int32_t kDefaultPageLimit = 8192;
void SetPageLimit(int32_t pages);

// Test hook: called with the name of each step of a commit ("record",
// "committed", "durable", "applying", "applied") and of a checkpoint
// ("checkpoint-flushed", "checkpoint-done"), so a test can stop the process
// exactly there. Null (the default) does nothing.
using StepHook = void (*)(const char* step);
void SetStepHook(StepHook hook);

// Records after this many journal bytes call for a checkpoint.
constexpr int32_t kCheckpointBytes = 256 * 1024;

}  // namespace nvstore::jnl
