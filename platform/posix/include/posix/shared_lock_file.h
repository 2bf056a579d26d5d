// Helpers for the layer's lock files: single-byte open-file-description
// locks (which tell processes apart and vanish with their holder) and the
// robust, process-shared pthread mutexes kept in shared mappings.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace nvplat {

// Takes (or with F_UNLCK releases) a lock of `type` on one byte of the file,
// retrying an interrupted call. False when another open file description
// holds a conflicting lock, or on any other failure (errno tells). Each
// system call made adds one to *calls.
bool SetOfdByteLock(int fd, off_t byte, short type, std::atomic<uint64_t>* calls);

// Whether another open file description (of this process or another) holds
// a lock on the byte. When the kernel cannot tell, answers `if_unknown`.
bool OfdByteLockedByOthers(int fd, off_t byte, bool if_unknown, std::atomic<uint64_t>* calls);

// Sets up *mutex as a process-shared, robust mutex, error-checking when
// asked. 0, or the error number pthread gave.
int InitSharedRobustMutex(pthread_mutex_t* mutex, bool error_checking);

}  // namespace nvplat
