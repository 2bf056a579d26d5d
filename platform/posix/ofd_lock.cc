/*
 * Builds one whole-file-offset flock record per request and hands it to the open-file-description
 * fcntl commands, retrying EINTR, and counts each system call into the caller's optional counter.
 */
#include "posix/ofd_lock.h"

#include <cerrno>

namespace nvplat {
namespace {

struct flock Range(short type, off_t start, off_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fl;
}

void Count(std::atomic<uint64_t>* calls) {
  if (calls != nullptr) calls->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool SetOfdLock(int fd, short type, off_t start, off_t length, std::atomic<uint64_t>* calls) {
  struct flock fl = Range(type, start, length);
  Count(calls);
  // An interrupted attempt is counted again, so the counter shows attempts rather than requests.
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
    Count(calls);
  }
  return true;
}

bool WaitOfdLock(int fd, short type, off_t start, off_t length) {
  struct flock fl = Range(type, start, length);
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool OfdLockedByOthers(int fd, short type, off_t start, off_t length, bool if_unknown,
                       std::atomic<uint64_t>* calls) {
  struct flock fl = Range(type, start, length);
  Count(calls);
  // F_OFD_GETLK rewrites fl; l_type stays F_UNLCK only when no other description holds a
  // conflicting lock.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return if_unknown;
  return fl.l_type != F_UNLCK;
}

}  // namespace nvplat
