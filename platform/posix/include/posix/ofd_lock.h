// Open-file-description byte locks (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK),
// written once. Unlike classic fcntl locks they belong to the open file
// description: two descriptions of one file conflict even inside one process,
// closing another descriptor of the file does not drop them, and they vanish
// when their description is closed (at the latest when the process dies).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace nvplat {

// Takes a lock of `type` (F_RDLCK, F_WRLCK) on `length` bytes from `start`
// (length 0: to the end of the file and beyond), or releases it with
// F_UNLCK, without waiting; an interrupted call is retried. False when
// another description holds a conflicting lock, or on any other failure
// (errno tells). When `calls` is given, each system call made adds one to it.
bool SetOfdLock(int fd, short type, off_t start, off_t length,
                std::atomic<uint64_t>* calls = nullptr);
// The same, waiting while another description holds a conflicting lock.
bool WaitOfdLock(int fd, short type, off_t start, off_t length);
// Whether another description (of this process or another) holds a lock
// that conflicts with `type` on the range. When the kernel cannot tell,
// answers `if_unknown`.
bool OfdLockedByOthers(int fd, short type, off_t start, off_t length, bool if_unknown,
                       std::atomic<uint64_t>* calls = nullptr);

// One byte's lock, as the layer's lock files use them to tell processes
// apart: SetOfdLock / OfdLockedByOthers (for a write lock) on `byte`.
inline bool SetOfdByteLock(int fd, off_t byte, short type, std::atomic<uint64_t>* calls) {
  return SetOfdLock(fd, type, byte, 1, calls);
}
inline bool OfdByteLockedByOthers(int fd, off_t byte, bool if_unknown,
                                  std::atomic<uint64_t>* calls) {
  return OfdLockedByOthers(fd, F_WRLCK, byte, 1, if_unknown, calls);
}

}  // namespace nvplat
