// Scoped hold of a named mutex: created (or opened) by name at the start of
// a call, released and closed when the scope ends, so no handle survives
// the call. A name the platform refuses leaves the hold empty and the
// caller goes on without it.
#pragma once

#include "win32/base.h"
#include "win32/sync.h"

namespace nvnotes {

class NamedMutexHold {
 public:
  // Waits up to `timeout_ms` (INFINITE: without limit). An abandoned mutex
  // (its owner died) counts as taken; a timeout leaves it not owned.
  NamedMutexHold(const char* name, DWORD timeout_ms) {
    handle_ = CreateMutexA(nullptr, FALSE, name);
    if (handle_ == nullptr) return;
    DWORD rc = WaitForSingleObject(handle_, timeout_ms);
    owned_ = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
  }
  // Takes ownership only when nobody holds the mutex at this moment (a
  // wait of zero), never waiting for it.
  struct TryTag {};
  NamedMutexHold(const char* name, TryTag) : NamedMutexHold(name, DWORD{0}) {}
  ~NamedMutexHold() { Release(); }
  NamedMutexHold(const NamedMutexHold&) = delete;
  NamedMutexHold& operator=(const NamedMutexHold&) = delete;

  bool owned() const { return owned_; }

  void Release() {
    if (handle_ == nullptr) return;
    if (owned_) ReleaseMutex(handle_);
    CloseHandle(handle_);
    handle_ = nullptr;
    owned_ = false;
  }

 private:
  HANDLE handle_ = nullptr;
  bool owned_ = false;
};

}  // namespace nvnotes
