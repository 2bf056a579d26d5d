// Waits, events, completion routines (APCs), critical sections and
// interlocked counters.
//
// Completion routines are kept per thread id in one table under WaitLock().
// An alertable wait of a thread first runs what is queued to it (without the
// lock) and then returns WAIT_IO_COMPLETION, before it looks at any object.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "sync_internal.h"

namespace nvplat {
namespace {

struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<DWORD, std::deque<std::function<void()>>> completions;
  // Threads asleep in the common wait (WaitAny). Changed under mu; read
  // without it by NotifyObjectWaiters.
  std::atomic<int> common_waiters{0};
  // The common wait for objects that other processes signal sleeps on a
  // futex vector, not on cv: every notification advances wake_word and
  // wakes its sleepers when there are any (counted like common_waiters).
  std::atomic<uint32_t> wake_word{0};
  std::atomic<int> futex_sleepers{0};
};

WaitState& State() {
  static WaitState* state = new WaitState;  // never destroyed: used at exit
  return *state;
}

class EventObject : public Waitable {
 public:
  EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}

  DWORD TryTake(uint64_t since) override {
    if (signalled_) {
      if (!manual_) signalled_ = false;
      return WAIT_OBJECT_0;
    }
    // A pulse releases the threads that were waiting when it came: all of
    // them for a manual-reset event, one for an auto-reset event.
    if (pulses_ > since) {
      if (manual_) return WAIT_OBJECT_0;
      if (pulse_tokens_ > 0) {
        --pulse_tokens_;
        return WAIT_OBJECT_0;
      }
    }
    return kNotSignalled;
  }
  uint64_t Generation() const override { return pulses_; }
  void BeginWait() override { ++waiters_; }
  void EndWait() override { --waiters_; }

  void Set() { signalled_ = true; }
  void Reset() { signalled_ = false; }
  void Pulse() {
    signalled_ = false;
    ++pulses_;
    pulse_tokens_ = (!manual_ && waiters_ > 0) ? 1 : 0;
  }

 private:
  bool manual_;
  bool signalled_;
  uint64_t pulses_ = 0;
  int pulse_tokens_ = 0;
  int waiters_ = 0;
};

// Wakes the common waits asleep on the futex vector.
void WakeFutexSleepers() {
  WaitState& st = State();
  if (st.futex_sleepers.load(std::memory_order_relaxed) == 0) return;
  st.wake_word.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, &st.wake_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// False once the kernel turned futex_waitv down (before Linux 5.16): the
// common wait then looks at other processes' objects again every few
// milliseconds.
std::atomic<bool> g_waitv_works{true};

// What one sleep of the common wait on the futex vector found.
enum class VectorSleep { kSlept, kLookAgain, kUnsupported };

// REQUIRES: `lock` holds WaitLock. Sleeps until this process notifies its
// waiters, one of the objects' shared words changes, or `deadline` (none
// when forever); *woke_by is the index of the object whose word woke it, or
// -1. The lock is given up meanwhile.
VectorSleep SleepOnVector(std::span<const std::shared_ptr<Waitable>> objects,
                          std::unique_lock<std::mutex>& lock, bool forever,
                          std::chrono::steady_clock::time_point deadline, int* woke_by) {
  WaitState& st = State();
  struct futex_waitv waits[MAXIMUM_WAIT_OBJECTS + 1] = {};
  int object_of[MAXIMUM_WAIT_OBJECTS + 1];
  size_t n = 0;
  waits[n].uaddr = reinterpret_cast<uintptr_t>(&st.wake_word);
  waits[n].val = st.wake_word.load(std::memory_order_acquire);
  waits[n].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  object_of[n++] = -1;
  for (size_t i = 0; i < objects.size(); ++i) {
    uint32_t* word = nullptr;
    uint32_t value = 0;
    switch (objects[i]->PrepareSharedWait(&word, &value)) {
      case Waitable::SharedWait::kLookAgain:
        return VectorSleep::kLookAgain;
      case Waitable::SharedWait::kSleep:
        waits[n].uaddr = reinterpret_cast<uintptr_t>(word);
        waits[n].val = value;
        waits[n].flags = FUTEX_32;  // shared between processes
        object_of[n++] = static_cast<int>(i);
        break;
      case Waitable::SharedWait::kNone:
        break;
    }
  }
  struct timespec until = {};
  if (!forever) {
    auto since_epoch = deadline.time_since_epoch();  // steady_clock is CLOCK_MONOTONIC
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    until.tv_sec = secs.count();
    until.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  }
  st.common_waiters.fetch_add(1, std::memory_order_relaxed);
  st.futex_sleepers.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  long r = syscall(SYS_futex_waitv, waits, n, 0, forever ? nullptr : &until, CLOCK_MONOTONIC);
  const int error = errno;
  CountNamedMutexCalls(1);
  lock.lock();
  st.futex_sleepers.fetch_sub(1, std::memory_order_relaxed);
  st.common_waiters.fetch_sub(1, std::memory_order_relaxed);
  *woke_by = r >= 0 && static_cast<size_t>(r) < n ? object_of[r] : -1;
  if (r < 0 && error == ENOSYS) {
    g_waitv_works = false;
    return VectorSleep::kUnsupported;
  }
  return VectorSleep::kSlept;
}

// Runs routines taken from the queue; the caller holds no lock.
void RunCompletions(std::vector<std::function<void()>>& routines) {
  for (auto& routine : routines) routine();
}

DWORD WaitAny(std::span<const std::shared_ptr<Waitable>> objects, DWORD milliseconds,
              bool alertable) {
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  const DWORD self = CurrentThreadId();
  bool polling = false;
  for (const auto& object : objects) polling = polling || object->NeedsPolling();
  auto poll_interval = std::chrono::milliseconds(1);

  std::vector<std::function<void()>> routines;
  DWORD result = WAIT_TIMEOUT;
  // Objects whose shared word woke this wait (a wake meant for one sleeper).
  std::array<bool, MAXIMUM_WAIT_OBJECTS> woken{};
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    std::array<uint64_t, MAXIMUM_WAIT_OBJECTS> since;
    for (size_t i = 0; i < objects.size(); ++i) {
      since[i] = objects[i]->Generation();
      objects[i]->BeginWait();
    }
    for (;;) {
      if (alertable) {
        routines = TakeCompletions(self);
        if (!routines.empty()) {
          result = WAIT_IO_COMPLETION;
          break;
        }
      }
      DWORD taken = kNotSignalled;
      size_t index = 0;
      for (; index < objects.size(); ++index) {
        taken = objects[index]->TryTake(since[index]);
        if (taken != kNotSignalled) break;
      }
      if (taken != kNotSignalled) {
        result = taken + DWORD(index);
        break;
      }
      auto now = Clock::now();
      if (!forever && now >= deadline) {
        result = WAIT_TIMEOUT;
        break;
      }
      if (polling && g_waitv_works.load(std::memory_order_relaxed)) {
        int woke_by = -1;
        VectorSleep slept = SleepOnVector(objects, lock, forever, deadline, &woke_by);
        if (woke_by >= 0) woken[size_t(woke_by)] = true;
        if (slept != VectorSleep::kUnsupported) continue;
      }
      auto wake = forever ? Clock::time_point::max() : deadline;
      if (polling) {
        wake = std::min(wake, now + poll_interval);
        poll_interval = std::min(poll_interval * 2, std::chrono::milliseconds(10));
      }
      State().common_waiters.fetch_add(1, std::memory_order_relaxed);
      if (wake == Clock::time_point::max()) {
        WaitCondition().wait(lock);
      } else {
        WaitCondition().wait_until(lock, wake);
        if (polling) CountNamedMutexCalls(1);
      }
      State().common_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const auto& object : objects) object->EndWait();
  }
  // Handed on also when this wait took the object: it took it without
  // marking it as waited for, so its release would wake nobody.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (woken[i]) objects[i]->PassWakeOn();
  }
  if (result == WAIT_IO_COMPLETION) RunCompletions(routines);
  return result;
}

DWORD WaitFor(DWORD count, const HANDLE* handles, DWORD milliseconds, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (count == 1) {
    // The common case (every take of a mutex) allocates nothing.
    std::shared_ptr<Waitable> object = LookupHandleAs<Waitable>(handles[0]);
    if (!object) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set
    if (!alertable) {
      DWORD result = object->WaitAlone(milliseconds);
      if (result != kWaitInCommon) return result;
    }
    return WaitAny({&object, 1}, milliseconds, alertable);
  }
  std::vector<std::shared_ptr<Waitable>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = LookupHandleAs<Waitable>(handles[i]);
    if (!object) return WAIT_FAILED;  // ERROR_INVALID_HANDLE set
    objects.push_back(std::move(object));
  }
  return WaitAny(objects, milliseconds, alertable);
}

bool ThreadAlive(DWORD thread_id) {
  return syscall(SYS_tgkill, getpid(), pid_t(thread_id), 0) == 0;
}

}  // namespace

std::mutex& WaitLock() { return State().mu; }
std::condition_variable& WaitCondition() { return State().cv; }
void NotifyWaiters() {
  State().cv.notify_all();
  WakeFutexSleepers();
}

void NotifyObjectWaiters() {
  // Relaxed is enough: a waiter counted itself under WaitLock before it
  // released the lock to sleep, and the change announced here was made under
  // the same lock afterwards, so that lock orders the count before this read.
  if (State().common_waiters.load(std::memory_order_relaxed) > 0) {
    State().cv.notify_all();
    WakeFutexSleepers();
  }
}

namespace {
// Initial-exec TLS: see errors.cc. 0 until the thread first asks (no thread
// has id 0).
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_thread_id = 0;
}  // namespace

DWORD CurrentThreadId() {
  DWORD id = t_thread_id;
  if (id == 0) id = t_thread_id = DWORD(syscall(SYS_gettid));
  return id;
}

std::vector<std::function<void()>> TakeCompletions(DWORD thread_id) {
  std::vector<std::function<void()>> out;
  auto it = State().completions.find(thread_id);
  if (it == State().completions.end()) return out;
  for (auto& routine : it->second) out.push_back(std::move(routine));
  State().completions.erase(it);
  return out;
}

void DropCompletions(DWORD thread_id) { State().completions.erase(thread_id); }

bool QueueCompletion(DWORD thread_id, std::function<void()> routine) {
  if (!routine || !ThreadAlive(thread_id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    State().completions[thread_id].push_back(std::move(routine));
  }
  NotifyWaiters();
  return true;
}

}  // namespace nvplat

using nvplat::EventObject;

extern "C" {

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*security*/, BOOL manual_reset, BOOL initial_state,
                    LPCSTR /*name*/) {
  HANDLE h = nvplat::InsertHandle(std::make_shared<EventObject>(manual_reset, initial_state));
  SetLastError(ERROR_SUCCESS);
  return h;
}

static BOOL ChangeEvent(HANDLE event, void (EventObject::*change)()) {
  auto object = nvplat::LookupHandleAs<EventObject>(event);
  if (!object) return FALSE;
  {
    std::lock_guard<std::mutex> lock(nvplat::WaitLock());
    ((*object).*change)();
  }
  nvplat::NotifyObjectWaiters();
  return TRUE;
}

BOOL SetEvent(HANDLE event) { return ChangeEvent(event, &EventObject::Set); }
BOOL ResetEvent(HANDLE event) { return ChangeEvent(event, &EventObject::Reset); }
BOOL PulseEvent(HANDLE event) { return ChangeEvent(event, &EventObject::Pulse); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return nvplat::WaitFor(1, &handle, milliseconds, false);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return nvplat::WaitFor(1, &handle, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return nvplat::WaitFor(count, handles, milliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable) {
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return nvplat::WaitFor(count, handles, milliseconds, alertable);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  if (!alertable) {
    Sleep(milliseconds);
    return 0;
  }
  DWORD result = nvplat::WaitAny({}, milliseconds, true);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  struct timespec ts = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  section->impl = new std::recursive_mutex;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->impl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return static_cast<std::recursive_mutex*>(section->impl)->try_lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex*>(section->impl);
  section->impl = nullptr;
}

LONG InterlockedIncrement(LONG volatile* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

}  // extern "C"
