// Descriptors and the system calls on them that a signal may interrupt,
// written once: each wrapper retries EINTR itself, so no caller does. close()
// is never retried (on Linux the descriptor is gone even when it reports
// EINTR).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvplat {

// Owns one descriptor and closes it on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the owner is then empty.
  int release();
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added. The descriptor, or -1 with errno set.
int OpenNoIntr(const char* path, int flags, mode_t mode = 0);

// Reads until `count` bytes are in or the end of the file is met, with read()
// when `offset` is negative (at the file pointer) and pread() from `offset`
// otherwise. The number of bytes read (short only at the end of the file),
// or -1 with errno set.
ssize_t ReadFull(int fd, void* buffer, size_t count, off_t offset = -1);
// Writes all `count` bytes, with write() at the file pointer when `offset`
// is negative and pwrite() from `offset` otherwise. `count`, or -1 with
// errno set (a write that makes no progress fails with ENOSPC).
ssize_t WriteFull(int fd, const void* buffer, size_t count, off_t offset = -1);
// Sends all `count` bytes on a socket without raising SIGPIPE when the peer
// is gone. True when all went out; false with errno set.
bool SendFull(int fd, const void* buffer, size_t count);

// Appends the rest of the file to *out, at most `limit` bytes, reading in
// blocks of kCopyBufferSize. 0, or the errno of the failed read.
int ReadRest(int fd, std::string* out, size_t limit = SIZE_MAX);

// flock(2), fsync(2), fdatasync(2), ftruncate(2) and waitpid(2), each
// retried while a signal interrupts it; the call's own result otherwise.
int FlockNoIntr(int fd, int operation);
int FsyncNoIntr(int fd);
int FdatasyncNoIntr(int fd);
int FtruncateNoIntr(int fd, off_t length);
pid_t WaitPidNoIntr(pid_t pid, int* status, int options);

// The block size of the layer's buffered copies and whole-file reads.
constexpr size_t kCopyBufferSize = 64 * 1024;

}  // namespace nvplat
