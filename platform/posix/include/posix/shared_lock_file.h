// Helpers for the layer's lock files: the robust, process-shared pthread
// mutexes kept in shared mappings, beside the single-byte open-file-description
// locks of posix/ofd_lock.h (which tell processes apart and vanish with their
// holder).
#pragma once

#include <pthread.h>

#include "posix/ofd_lock.h"

namespace nvplat {

// Sets up *mutex as a process-shared, robust mutex, error-checking when
// asked. 0, or the error number pthread gave.
int InitSharedRobustMutex(pthread_mutex_t* mutex, bool error_checking);

}  // namespace nvplat
