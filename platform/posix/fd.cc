/*
 * Owns descriptors through UniqueFd and wraps the system calls a signal may interrupt, so that
 * each call retries EINTR itself. RetryOnEintr serves the calls that are made once. ReadFull,
 * WriteFull, SendFull and ReadRest run their own loops, because they must also resume after a
 * partial transfer: they carry the count already done forward in the buffer and, for pread and
 * pwrite, in the file offset. No function keeps state between calls.
 */
#include "posix/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nvplat {

// The descriptor held is closed by reset and replaced by other's, which release leaves at -1; a
// self-move is skipped.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// Runs `call` (a system call answering -1 with errno on failure) again for as
// long as a signal interrupts it; its last answer.
template <typename Call>
auto RetryOnEintr(const Call& call) {
  // Typed as the call's own result, so ssize_t or pid_t answers pass through without narrowing.
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace

int OpenNoIntr(const char* path, int flags, mode_t mode) {
  return RetryOnEintr([&] { return open(path, flags | O_CLOEXEC, mode); });
}

ssize_t ReadFull(int fd, void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    // pread resumes at offset plus the bytes done: with offset 100 and 40 of 100 bytes back, the
    // next pread asks for 60 from 140; the file pointer is left unmoved.
    ssize_t n = offset < 0 ? read(fd, p + done, count - done)
                           : pread(fd, p + done, count - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += size_t(n);
  }
  return ssize_t(done);
}

ssize_t WriteFull(int fd, const void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = offset < 0 ? write(fd, p + done, count - done)
                           : pwrite(fd, p + done, count - done, offset + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that answers 0 would make this loop spin forever, so it becomes a failure instead.
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += size_t(n);
  }
  return ssize_t(done);
}

bool SendFull(int fd, const void* buffer, size_t count) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= size_t(n);
  }
  return true;
}

// got counts only the bytes of this call, not what *out held before; bytes appended before a
// failed read stay in *out. With limit 100000 the reads ask for 65536, then at most 34464.
int ReadRest(int fd, std::string* out, size_t limit) {
  char buffer[kCopyBufferSize];
  size_t got = 0;
  while (got < limit) {
    size_t want = std::min(sizeof buffer, limit - got);
    ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out->append(buffer, size_t(n));
    got += size_t(n);
  }
  return 0;
}

int FlockNoIntr(int fd, int operation) {
  return RetryOnEintr([&] { return flock(fd, operation); });
}

int FsyncNoIntr(int fd) {
  return RetryOnEintr([&] { return fsync(fd); });
}

int FdatasyncNoIntr(int fd) {
  return RetryOnEintr([&] { return fdatasync(fd); });
}

int FtruncateNoIntr(int fd, off_t length) {
  return RetryOnEintr([&] { return ftruncate(fd, length); });
}

pid_t WaitPidNoIntr(pid_t pid, int* status, int options) {
  return RetryOnEintr([&] { return waitpid(pid, status, options); });
}

}  // namespace nvplat
