#include "posix/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nvplat {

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

int OpenNoIntr(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t ReadFull(int fd, void* buffer, size_t count, off_t offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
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
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int FsyncNoIntr(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int FdatasyncNoIntr(int fd) {
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int FtruncateNoIntr(int fd, off_t length) {
  int rc;
  do {
    rc = ftruncate(fd, length);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

pid_t WaitPidNoIntr(pid_t pid, int* status, int options) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace nvplat
