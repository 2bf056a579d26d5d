#include "posix/shared_lock_file.h"

#include <fcntl.h>

#include <cerrno>

namespace nvplat {
namespace {

struct flock OneByte(short type, off_t byte) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

}  // namespace

bool SetOfdByteLock(int fd, off_t byte, short type, std::atomic<uint64_t>* calls) {
  struct flock fl = OneByte(type, byte);
  calls->fetch_add(1, std::memory_order_relaxed);
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
    calls->fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

bool OfdByteLockedByOthers(int fd, off_t byte, bool if_unknown, std::atomic<uint64_t>* calls) {
  struct flock fl = OneByte(F_WRLCK, byte);
  calls->fetch_add(1, std::memory_order_relaxed);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return if_unknown;
  return fl.l_type != F_UNLCK;
}

int InitSharedRobustMutex(pthread_mutex_t* mutex, bool error_checking) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (error_checking) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

}  // namespace nvplat
