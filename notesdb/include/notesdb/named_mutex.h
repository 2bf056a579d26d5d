// Scoped hold of a named mutex: created (or opened) by name at the start of
// a call, released and closed when the scope ends. A name the platform
// refuses leaves the hold empty and the caller goes on without it.
//
// "NVBackup", taken by every note operation, is the one exception to
// "closed when the scope ends": its handle is opened once per process and
// kept (BackupTag), because opening and closing the name costs several
// system calls while taking and releasing a free one costs none. Ownership is still taken at the start of each
// operation and released at its end, so what other processes see is the
// same.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "notesdb/settings.h"
#include "win32/base.h"
#include "win32/sync.h"

namespace nvnotes {

// The process's handle of "NVBackup", opened on first use, and again in a
// forked child (whose inherited handle would share the parent's lock
// description) and when the process moves to another machine root (tests
// do). Null when the platform refuses the name.
//
// Every note operation asks, so while NIVORAS_ROOT is set the variable is not
// looked up again as long as the environment still holds, at the index it was
// found at, the very entry it was read from, with the same text. setenv,
// putenv and unsetenv of any variable keep that true only while the variable
// keeps its value: a new value is a new entry string, a removal shifts the
// entries after it down, and a larger array is a copy elsewhere or the same
// array grown in place; a putenv'd string edited in place shows in the text.
// Not noticed: an environment emptied with clearenv() (or an `environ`
// assigned by hand) whose new, smaller array lands at the old address while
// the old slot still holds the old entry; the handle then stays that of the
// old root. Nothing in the system changes the environment that way. Without
// NIVORAS_ROOT the variable is looked up on each call, since a later setenv
// may add it at any index.
inline HANDLE BackupMutexHandle() {
  static std::mutex guard;
  static HANDLE handle = nullptr;
  static std::string root;
  // Where NIVORAS_ROOT was last found: the array, the index of its entry and
  // the entry (null when it was not set).
  static char** seen_environ = nullptr;
  static size_t seen_index = 0;
  static const char* seen_entry = nullptr;
  // A forked child drops the inherited handle without closing it (closing
  // would release the parent's lock file description).
  static bool forked = false;
  static const bool watching_forks =
      pthread_atfork(nullptr, nullptr, [] { forked = true; }) == 0;
  (void)watching_forks;
  static constexpr char kName[] = "NIVORAS_ROOT=";
  static constexpr size_t kNameLength = sizeof kName - 1;
  std::lock_guard<std::mutex> lock(guard);
  if (forked) {
    handle = nullptr;
    forked = false;
  }
  char** env_now = environ;
  if (handle != nullptr && seen_entry != nullptr && env_now == seen_environ &&
      env_now[seen_index] == seen_entry && root == seen_entry + kNameLength) {
    return handle;
  }
  // The first NIVORAS_ROOT entry, as getenv finds it.
  const char* env = nullptr;
  seen_environ = env_now;
  seen_entry = nullptr;
  if (env_now != nullptr) {
    for (size_t i = 0; env_now[i] != nullptr; ++i) {
      if (strncmp(env_now[i], kName, kNameLength) == 0) {
        seen_index = i;
        seen_entry = env_now[i];
        env = seen_entry + kNameLength;
        break;
      }
    }
  }
  if (handle == nullptr || root != (env ? env : "")) {
    if (handle != nullptr) CloseHandle(handle);
    handle = CreateMutexA(nullptr, FALSE, kBackupMutex);
    root = env ? env : "";
  }
  return handle;
}

class NamedMutexHold {
 public:
  // Waits up to `timeout_ms` (INFINITE: without limit; 0: takes it only
  // when nobody holds it at this moment). An abandoned mutex (its owner
  // died) counts as taken; a timeout leaves it not owned.
  NamedMutexHold(const char* name, DWORD timeout_ms) {
    handle_ = CreateMutexA(nullptr, FALSE, name);
    Take(timeout_ms);
  }
  // "NVBackup" through the process's kept handle.
  struct BackupTag {};
  NamedMutexHold(BackupTag, DWORD timeout_ms) : keep_open_(true) {
    handle_ = BackupMutexHandle();
    Take(timeout_ms);
  }
  ~NamedMutexHold() { Release(); }
  NamedMutexHold(const NamedMutexHold&) = delete;
  NamedMutexHold& operator=(const NamedMutexHold&) = delete;

  bool owned() const { return owned_; }

  void Release() {
    if (handle_ == nullptr) return;
    if (owned_) ReleaseMutex(handle_);
    if (!keep_open_) CloseHandle(handle_);
    handle_ = nullptr;
    owned_ = false;
  }

 private:
  // A wait without limit sleeps in the kernel's queue for the mutex, so a
  // process waiting for another one that works under the mutex is woken as
  // soon as it is released.
  void Take(DWORD timeout_ms) {
    if (handle_ == nullptr) return;
    DWORD rc = nvplat::WaitForNamedMutex(handle_, timeout_ms);
    owned_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
  }

  HANDLE handle_ = nullptr;
  bool owned_ = false;
  bool keep_open_ = false;
};

}  // namespace nvnotes
