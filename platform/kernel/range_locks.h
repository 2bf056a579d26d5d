// Byte-range locks of file handles, kept in one table that every process of
// the machine maps (see range_locks.cc for the table and its rules).
#pragma once

#include <cstdint>
#include <memory>

#include "win32/files.h"

namespace nvplat {

struct LockTableMember;

// The locks of one file handle. Each handle is its own owner: two handles of
// one process conflict as two processes do. A lock is one entry in the
// machine's table; taking a free range and releasing one are a few memory
// operations under the table's process-shared mutex, no system call. Not
// thread-safe by itself: the file object serialises its calls.
class RangeLockOwner {
 public:
  RangeLockOwner();
  // Releases every range still held.
  ~RangeLockOwner();
  RangeLockOwner(const RangeLockOwner&) = delete;
  RangeLockOwner& operator=(const RangeLockOwner&) = delete;

  // Locks [offset, offset + count) of the file open on `fd` for this owner.
  // FALSE with the last error set: ERROR_LOCK_VIOLATION when another owner,
  // in this process or another live one, holds an overlapping range (ranges
  // of a process that died are dropped when they are met);
  // ERROR_NOT_ENOUGH_QUOTA when the table is full; other errors when the
  // table cannot be used. `writes`: the handle may write (in a process
  // outside the table it then excludes every other; see range_locks.cc).
  // REQUIRES: count > 0; the caller refuses overlaps with this owner's own
  // ranges; `fd` is the same on every call.
  BOOL Lock(int fd, uint64_t offset, uint64_t count, bool writes);
  // Releases a range this owner locked exactly so. FALSE with
  // ERROR_NOT_LOCKED when the table holds no such range for it.
  BOOL Unlock(uint64_t offset, uint64_t count);

  // The file's change stamp in the table, 0 when it has none (see
  // FileChangeStamp); a new one, 0 on failure.
  uint64_t Stamp(int fd);
  uint64_t NewStamp(int fd);

 private:
  // Joins the table (once; again after a fork) and learns the file's
  // identity. False with the last error set when the table cannot be used.
  bool Ready(int fd);

  std::shared_ptr<LockTableMember> member_;  // the table joined at the first lock
  uint64_t dev_ = 0, ino_ = 0;
  int fd_ = -1;  // the handle's descriptor, learnt at the first lock
  const uint64_t token_;
};

}  // namespace nvplat
