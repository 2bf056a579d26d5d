/*
 * Builds the attributes for a mutex kept in shared memory: process-shared, robust so that the next
 * locker learns of a holder that died, and error-checking if asked for.
 */
#include "posix/shared_lock_file.h"

namespace nvplat {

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
