// Scoped hold of a named mutex: created (or opened) by name at the start of
// a call, released and closed when the scope ends. A name the platform
// refuses leaves the hold empty and the caller goes on without it, except
// "NVBackup" (below).
//
// "NVBackup", taken by every note operation, is the one exception to
// "closed when the scope ends": its handle is opened once per process and
// kept (BackupTag), because opening and closing the name costs several
// system calls while taking and releasing a free one costs none. Ownership is still taken at the start of each
// operation and released at its end, so what other processes see is the
// same.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "notesdb/settings.h"
#include "win32/base.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace nvnotes {

// The process's handle of "NVBackup", opened on first use, and again in a
// forked child (whose inherited handle would share the parent's lock
// description) and when the process moves to another machine root (tests
// do), which the platform's machine generation tells without looking the
// environment up. Null when the platform refuses the name.
inline HANDLE BackupMutexHandle() {
  static std::mutex guard;
  static HANDLE handle = nullptr;
  static uint64_t generation = 0;
  // A forked child drops the inherited handle without closing it (closing
  // would release the parent's lock file description).
  static bool forked = false;
  static const bool watching_forks =
      pthread_atfork(nullptr, nullptr, [] { forked = true; }) == 0;
  (void)watching_forks;
  std::lock_guard<std::mutex> lock(guard);
  if (forked) {
    handle = nullptr;
    forked = false;
  }
  const uint64_t now = nvplat::MachineGeneration();
  if (handle != nullptr && now == generation) return handle;
  if (handle != nullptr) CloseHandle(handle);
  handle = CreateMutexA(nullptr, FALSE, kBackupMutex);
  generation = now;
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
  // The platform refuses the name while a process of an earlier version
  // holds it (its lock file is of the earlier form): note operations must
  // never run beside that process without the mutex, so the hold waits for
  // it to let the name go, up to `timeout_ms`; owned() stays false when it
  // does not.
  NamedMutexHold(BackupTag, DWORD timeout_ms) : keep_open_(true) {
    const auto start = std::chrono::steady_clock::now();
    handle_ = BackupMutexHandle();
    while (handle_ == nullptr && GetLastError() == ERROR_SHARING_VIOLATION) {
      DWORD waited = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
      if (timeout_ms != INFINITE && waited >= timeout_ms) return;
      // Nothing wakes a waiter when that process closes its handle: look
      // again a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(kEarlierHolderPollMs));
      handle_ = BackupMutexHandle();
    }
    if (handle_ == nullptr) return;
    if (timeout_ms != INFINITE) {
      DWORD waited = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
      timeout_ms = waited >= timeout_ms ? 0 : timeout_ms - waited;
    }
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

  static constexpr int kEarlierHolderPollMs = 20;

  HANDLE handle_ = nullptr;
  bool owned_ = false;
  bool keep_open_ = false;
};

}  // namespace nvnotes
