// The machinery behind every wait of the layer.
//
// All waitable objects of a process (events, mutexes, threads) keep their
// state under one process-wide lock, WaitLock(). A waiter holds that lock
// while it looks at its objects and sleeps on WaitCondition(); every change
// that can make an object signalled calls NotifyWaiters(), or
// NotifyObjectWaiters() when only the common wait looks at that state (a
// mutex or an event: then nobody is woken while no thread waits there, so a
// release nobody waits for costs no broadcast). Objects whose state
// another process changes (named mutexes) cannot notify, so a wait for several
// objects that includes one, or an alertable wait for one, sleeps in the
// kernel on a futex vector instead: the word of shared memory whose change
// announces each such object (PrepareSharedWait) and a word of this process
// that every notification advances. Only where the kernel lacks that call
// does the wait look again every few milliseconds. A plain wait for one such
// object alone is the object's own (WaitAlone): a named mutex sleeps in the
// kernel's queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kernel/handles.h"
#include "win32/sync.h"

namespace nvplat {

std::mutex& WaitLock();
std::condition_variable& WaitCondition();
// Wakes every waiter to look again. Call after a state change, with or
// without WaitLock held.
void NotifyWaiters();
// Wakes the threads sleeping in the common wait (WaitForSingleObject and the
// like), if there are any. REQUIRES: the state change it announces was made
// under WaitLock (held or already released by the caller): a waiter counts
// itself under that lock before it sleeps, so either it saw the change or
// the count read here includes it. Waits on WaitCondition() outside the
// common wait (thread start and resumption) need NotifyWaiters().
void NotifyObjectWaiters();

// Result of TryTake for an object that is not signalled.
constexpr DWORD kNotSignalled = 0xFFFFFFFEu;
// Result of WaitAlone for an object without a wait of its own.
constexpr DWORD kWaitInCommon = 0xFFFFFFFDu;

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
  // True when another process can signal the object (see PrepareSharedWait).
  virtual bool NeedsPolling() const { return false; }
  // For an object another process can signal. REQUIRES: WaitLock held,
  // TryTake just answered kNotSignalled. kSleep: *word (memory shared with
  // those processes) changes, and wakes its futex sleepers, when the object
  // may have become signalled; the waiter sleeps while it still holds
  // *value. kLookAgain: it changed already. kNone: no such word.
  enum class SharedWait { kNone, kSleep, kLookAgain };
  virtual SharedWait PrepareSharedWait(uint32_t** /*word*/, uint32_t* /*value*/) {
    return SharedWait::kNone;
  }
  // A wake on the object's shared word went to this waiter: hands it on to
  // the next sleeper on the word, which looks again.
  virtual void PassWakeOn() {}
  // REQUIRES: WaitLock not held. A non-alertable wait for this object alone,
  // for an object that waits better than the common wait does (a named mutex
  // sleeps in the kernel's queue): the wait's result (WAIT_OBJECT_0,
  // WAIT_ABANDONED, WAIT_TIMEOUT, WAIT_FAILED with the last error set).
  // kWaitInCommon: use the common wait.
  virtual DWORD WaitAlone(DWORD /*milliseconds*/) { return kWaitInCommon; }
};

// The host thread id of the calling thread (what GetCurrentThreadId answers).
DWORD CurrentThreadId();

// Completion routines queued to threads. REQUIRES: WaitLock held.
// Takes every routine queued to the calling thread.
std::vector<std::function<void()>> TakeCompletions(DWORD thread_id);
// Drops what is still queued to a thread that ends.
void DropCompletions(DWORD thread_id);

// Gives up every mutex the thread still owns: the next owner gets
// WAIT_ABANDONED (mutex.cc). Called when a thread ends, on that thread
// (only the owning thread can unlock a named mutex; for another thread's
// named mutexes the kernel hands them on when that thread ends).
void AbandonMutexesOf(DWORD thread_id);

// Adds system calls made for named mutexes to NamedMutexSystemCalls (the
// common wait's wake-ups to look at a named mutex again).
void CountNamedMutexCalls(uint64_t calls);

}  // namespace nvplat
