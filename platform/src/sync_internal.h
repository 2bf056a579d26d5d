// The machinery behind every wait of the layer.
//
// All waitable objects of a process (events, mutexes, threads) keep their
// state under one process-wide lock, WaitLock(). A waiter holds that lock
// while it looks at its objects and sleeps on WaitCondition(); every change
// that can make an object signalled calls NotifyWaiters(). Objects whose state
// another process changes (named mutexes) cannot notify, so a wait that
// includes one also wakes every few milliseconds to look again.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "handles.h"
#include "win32/sync.h"

namespace nvplat {

std::mutex& WaitLock();
std::condition_variable& WaitCondition();
// Wakes every waiter to look again. Call after a state change, with or
// without WaitLock held.
void NotifyWaiters();

// Result of TryTake for an object that is not signalled.
constexpr DWORD kNotSignalled = 0xFFFFFFFEu;

class Waitable : public KernelObject {
 public:
  // REQUIRES: WaitLock held. Takes the object when it is signalled (an
  // auto-reset event resets, a mutex becomes owned by the calling thread) and
  // returns WAIT_OBJECT_0 or WAIT_ABANDONED; kNotSignalled otherwise.
  // `since` is what Generation() answered when the wait began.
  virtual DWORD TryTake(uint64_t since) = 0;
  // REQUIRES: WaitLock held. A counter that a pulse advances (events).
  virtual uint64_t Generation() const { return 0; }
  // REQUIRES: WaitLock held. Called when a wait on the object begins / ends.
  virtual void BeginWait() {}
  virtual void EndWait() {}
  // True when another process can signal the object (the waiter polls).
  virtual bool NeedsPolling() const { return false; }
};

// The host thread id of the calling thread (what GetCurrentThreadId answers).
DWORD CurrentThreadId();

// Completion routines queued to threads. REQUIRES: WaitLock held.
// Takes every routine queued to the calling thread.
std::vector<std::function<void()>> TakeCompletions(DWORD thread_id);
// Drops what is still queued to a thread that ends.
void DropCompletions(DWORD thread_id);

// Gives up every mutex the thread still owns: the next owner gets
// WAIT_ABANDONED (mutex.cc). Called when a thread ends.
void AbandonMutexesOf(DWORD thread_id);

}  // namespace nvplat
