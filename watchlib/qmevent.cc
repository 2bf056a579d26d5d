// QMEvent: a worker thread waiting on a set of events.
//
// Wait layout of one round (n = number of active events, in list order):
//
//   n <= 63:  worker waits on  [wake, e1 .. en]
//   n >  63:  worker waits on  [wake, fired, e1 .. e62]
//             helper k waits on [stop, next 63 events]       (k = 1, 2, ...)
//
// `wake` (auto-reset) is set by every change of the list or of an active
// flag and by destruction. A helper whose wait returns one of its events has
// consumed that auto-reset signal: it records the identifier and sets `fired`
// (auto-reset) so the worker wakes. Whatever woke the worker, it then sets
// `stop` (manual-reset) and waits until every helper has finished its round;
// the callbacks of the events taken in the round then run in order, one at a
// time, on the worker.
//
// Which signals run a callback (all under `signal_mu`):
//
//   pending  ids signalled by SignalEvent while active, callback not yet
//            begun. A callback runs only for an id taken out of this set,
//            so one signal runs at most one callback, whichever thread took
//            the event's signal and whatever else signalled it.
//   dirty    ids whose event object may disagree with `pending`: signalled
//            with no callback due (AddEvent's wake-up, a signal while
//            inactive, a deactivated pending signal), or taken by a wait
//            whose round ran no callbacks. The worker's rebuild sets such an
//            event when it is pending and resets it otherwise.
//
// An event's own signal is only a means to wake a wait; `pending` is the
// truth. So a wake-up signal taken at any moment runs nothing, and a pending
// signal that a round took without running it is set again, never lost.
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qorutils.h"
#include "win32/debug.h"

namespace {

constexpr DWORD kWaitMax = MAXIMUM_WAIT_OBJECTS;

struct Round {
  std::vector<HANDLE> handles;  // stop first
  std::vector<DWORD> ids;       // ids[i] belongs to handles[i + 1]
};

// What the worker carries through one round of its loop (see Work).
struct WorkerRound {
  std::vector<QMEventRecord*> active;  // the active events, in list order
  bool split = false;                  // helpers wait on the events beyond own
  std::vector<HANDLE> own;             // the worker's wait: wake, [fired,] events
  size_t own_base = 0;                 // own[own_base] is active[0]
  std::vector<DWORD> signalled;        // ids whose signal a wait took this round
};

// The worker clears a record's handle when it finds it closed, while other
// threads read it.
HANDLE EventOf(const QMEventRecord* r) { return __atomic_load_n(&r->event, __ATOMIC_ACQUIRE); }

}  // namespace

struct QMEvent::Internals {
  HANDLE wake = nullptr;
  HANDLE fired = nullptr;
  HANDLE stop = nullptr;
  std::mutex signal_mu;
  std::unordered_set<DWORD> pending;   // guarded by signal_mu
  std::unordered_set<DWORD> dirty;     // guarded by signal_mu

  // Helpers for events beyond the worker's own wait.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> helpers;
  std::vector<Round> rounds;     // guarded by mu; rounds[k] for helper k
  uint64_t generation = 0;       // guarded by mu; a new round starts
  size_t active_helpers = 0;     // guarded by mu; helpers given work this round
  size_t finished = 0;           // guarded by mu
  std::vector<DWORD> consumed;   // guarded by mu; ids whose signal a helper took
  bool failed = false;           // guarded by mu; a helper's wait failed this round
  bool quit = false;             // guarded by mu

  // The phases of one round of the worker, in order (Work).
  void BuildWaitSet(QMEvent& q, WorkerRound* round);
  void ShareOutWaitSet(WorkerRound* round);
  bool Wait(QMEvent& q, WorkerRound* round);
  void DropClosedEvents(const std::vector<QMEventRecord*>& active);
  void RunCallbacks(QMEvent& q, const std::vector<DWORD>& signalled);

  void Helper(size_t k) {
    uint64_t seen = 0;
    for (;;) {
      Round round;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return quit || generation != seen; });
        if (quit) return;
        seen = generation;
        if (k >= active_helpers) continue;
        round = rounds[k];
      }
      DWORD r = WaitForMultipleObjects(DWORD(round.handles.size()), round.handles.data(), FALSE,
                                       INFINITE);
      std::lock_guard<std::mutex> lock(mu);
      if (r != WAIT_FAILED && r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + round.handles.size()) {
        consumed.push_back(round.ids[r - WAIT_OBJECT_0 - 1]);
        SetEvent(fired);
      } else if (r == WAIT_FAILED) {
        // A closed handle: the worker finds it when it checks its events.
        failed = true;
        SetEvent(fired);
      }
      ++finished;
      cv.notify_all();
    }
  }
};

QMEvent::QMEvent() : QMEvent(nullptr) {}

QMEvent::QMEvent(QMCallback any_event_callback) : any_event_callback_(any_event_callback) {
  InitializeCriticalSection(&lock_);
  internals_ = new Internals;
  internals_->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  internals_->fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  internals_->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (internals_->wake == nullptr || internals_->fired == nullptr || internals_->stop == nullptr) {
    fprintf(stderr, "QMEvent: cannot create the worker's events\n");
    abort();
  }
  thread_ = CreateThread(nullptr, 0, &QMEvent::WorkerMain, this, 0, &thread_id_);
  if (thread_ == nullptr) {
    fprintf(stderr, "QMEvent: cannot start the worker thread\n");
    abort();
  }
}

QMEvent::~QMEvent() {
  running_ = 0;
  ActivateEvent(0, 0);
  SignalEvent(0, 1);
  SetEvent(internals_->wake);
  // The thread handle is signalled when the worker has ended, whether or not
  // it got as far as creating its life mutex.
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  if (life_mutex_ != nullptr) CloseHandle(life_mutex_);
  {
    std::lock_guard<std::mutex> lock(internals_->mu);
    internals_->quit = true;
  }
  internals_->cv.notify_all();
  for (auto& helper : internals_->helpers) helper.join();
  for (QMEventRecord* r = head_.load(); r != nullptr;) {
    QMEventRecord* next = r->next;
    if (r->event != nullptr) CloseHandle(r->event);
    delete r;
    r = next;
  }
  CloseHandle(internals_->wake);
  CloseHandle(internals_->fired);
  CloseHandle(internals_->stop);
  delete internals_;
  DeleteCriticalSection(&lock_);
}

DWORD QMEvent::AddEvent(int active, QMCallback callback) {
  EnterCriticalSection(&lock_);
  auto* record = new (std::nothrow) QMEventRecord{};
  HANDLE event = record ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
  if (record == nullptr || event == nullptr) {
    delete record;
    LeaveCriticalSection(&lock_);
    return 0;
  }
  ++count_;
  record->event = event;
  record->active = active;
  record->signal_status = 0;
  record->callback = callback;
  record->id = next_id_++;
  record->next = head_.load();
  head_.store(record, std::memory_order_release);
  DWORD id = record->id;
  ActivateEvent(id, active);
  if (wait_size_.load() != 0) {
    // Wakes the worker by signalling every event: each status becomes 1.
    // These signals are marks of the change, not signals to act on: they
    // add nothing to `pending`, so whichever wait takes one runs nothing.
    changed_ = 1;
    std::lock_guard<std::mutex> lock(internals_->signal_mu);
    for (QMEventRecord* r = head_.load(); r != nullptr; r = r->next) {
      __atomic_store_n(&r->signal_status, 1, __ATOMIC_RELEASE);
      internals_->dirty.insert(r->id);
      SetEvent(EventOf(r));
    }
  }
  LeaveCriticalSection(&lock_);
  return id;
}

QMEventRecord* QMEvent::Find(DWORD id) {
  for (QMEventRecord* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r->id == id) return r;
  }
  return nullptr;
}

void QMEvent::ActivateEvent(DWORD id, int active) {
  bool any = false;
  {
    // A deactivated event drops its pending signal: an event that becomes
    // active starts non-signalled.
    std::lock_guard<std::mutex> lock(internals_->signal_mu);
    for (QMEventRecord* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
      if (id == 0 || r->id == id) {
        __atomic_store_n(&r->active, active, __ATOMIC_RELEASE);
        if (!active && internals_->pending.erase(r->id) > 0) internals_->dirty.insert(r->id);
        any = true;
        if (id != 0) break;
      }
    }
  }
  if (!any && id != 0) return;
  changed_ = 1;
  SetEvent(internals_->wake);
}

void QMEvent::SignalEvent(DWORD id, int status) {
  for (QMEventRecord* r = head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (id == 0 || r->id == id) {
      __atomic_store_n(&r->signal_status, status, __ATOMIC_RELEASE);
      {
        // The active flag is read under the lock ActivateEvent writes it
        // under, so a signal is pending only while its event is active.
        std::lock_guard<std::mutex> lock(internals_->signal_mu);
        if (__atomic_load_n(&r->active, __ATOMIC_ACQUIRE)) {
          internals_->pending.insert(r->id);
        } else {
          internals_->dirty.insert(r->id);
        }
        SetEvent(EventOf(r));
      }
      if (id != 0) break;
    }
  }
}

int QMEvent::GetActiveStatus(DWORD id) {
  QMEventRecord* r = Find(id);
  return r ? __atomic_load_n(&r->active, __ATOMIC_ACQUIRE) : 0;
}

int QMEvent::GetSignalStatus(DWORD id) {
  QMEventRecord* r = Find(id);
  return r ? __atomic_load_n(&r->signal_status, __ATOMIC_ACQUIRE) : 0;
}

DWORD QMEvent::GetFirstEventID() {
  cursor_ = head_.load(std::memory_order_acquire);
  return cursor_ ? cursor_->id : 0;
}

DWORD QMEvent::GetNextEventID() {
  if (cursor_ == nullptr) return 0;
  cursor_ = cursor_->next;
  return cursor_ ? cursor_->id : 0;
}

DWORD QMEvent::GetEventCount() { return count_.load(); }

DWORD WINAPI QMEvent::WorkerMain(void* self) {
  static_cast<QMEvent*>(self)->Work();
  return 0;
}

void QMEvent::Work() {
  life_mutex_ = CreateMutexA(nullptr, TRUE, nullptr);
  Internals& in = *internals_;
  WorkerRound round;
  while (running_.load()) {
    in.BuildWaitSet(*this, &round);
    in.ShareOutWaitSet(&round);
    bool failed = in.Wait(*this, &round);
    if (failed) {
      in.DropClosedEvents(round.active);
      continue;
    }
    // 4. A change of the list: rebuild without callbacks. The signals taken
    // meanwhile stay pending and are set again by the rebuild.
    if (changed_.load() || !running_.load()) {
      std::lock_guard<std::mutex> lock(in.signal_mu);
      in.dirty.insert(round.signalled.begin(), round.signalled.end());
      continue;
    }
    in.RunCallbacks(*this, round.signalled);
  }
  wait_size_ = 0;
  if (life_mutex_ != nullptr) ReleaseMutex(life_mutex_);
}

// 1. The wait set, in list order. Each event's signal is made to agree with
// `pending` where it may not: a signal that runs no callback is reset, a
// pending one that an earlier round took is set again. The changed flag is
// cleared before the list is read, so a change that the list read may have
// missed (or an AddEvent that finds the wait published) keeps its mark for
// this round.
void QMEvent::Internals::BuildWaitSet(QMEvent& q, WorkerRound* round) {
  q.changed_ = 0;
  std::vector<QMEventRecord*>& active = round->active;
  active.clear();
  for (QMEventRecord* r = q.head_.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (__atomic_load_n(&r->active, __ATOMIC_ACQUIRE)) active.push_back(r);
  }
  {
    std::lock_guard<std::mutex> lock(signal_mu);
    for (QMEventRecord* r : active) {
      if (dirty.erase(r->id) == 0) continue;
      if (pending.count(r->id) != 0) {
        SetEvent(EventOf(r));
      } else {
        ResetEvent(EventOf(r));
      }
    }
  }
  for (size_t i = 0; i < active.size() && i < std::size(q.wait_handles_); ++i) {
    q.wait_handles_[i] = EventOf(active[i]);
    q.wait_ids_[i] = active[i]->id;
  }
  q.wait_size_ = DWORD(active.size());
}

// 2. Split: the worker's own share, then groups for the helpers, who start
// their waits at once.
void QMEvent::Internals::ShareOutWaitSet(WorkerRound* round) {
  const std::vector<QMEventRecord*>& active = round->active;
  round->split = active.size() > kWaitMax - 1;
  size_t own_count = round->split ? kWaitMax - 2 : active.size();
  round->own.assign({wake});
  if (round->split) round->own.push_back(fired);
  round->own_base = round->own.size();
  for (size_t i = 0; i < own_count; ++i) round->own.push_back(EventOf(active[i]));
  if (!round->split) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    rounds.clear();
    for (size_t i = own_count; i < active.size(); i += kWaitMax - 1) {
      Round helper_round;
      helper_round.handles.push_back(stop);
      for (size_t j = i; j < active.size() && j < i + kWaitMax - 1; ++j) {
        helper_round.handles.push_back(EventOf(active[j]));
        helper_round.ids.push_back(active[j]->id);
      }
      rounds.push_back(std::move(helper_round));
    }
    size_t helpers_needed = rounds.size();
    while (helpers.size() < helpers_needed) {
      size_t k = helpers.size();
      helpers.emplace_back([this, k] { Helper(k); });
    }
    active_helpers = helpers_needed;
    finished = 0;
    failed = false;
    consumed.clear();
    ResetEvent(stop);
    ResetEvent(fired);
    ++generation;
  }
  cv.notify_all();
}

// 3. Wait, then stop the helpers and gather the events whose signal any
// wait took, the worker's first. True when a wait failed (a handle closed
// under it).
bool QMEvent::Internals::Wait(QMEvent& q, WorkerRound* round) {
  const std::vector<HANDLE>& own = round->own;
  DWORD r = WaitForMultipleObjects(DWORD(own.size()), own.data(), FALSE, INFINITE);
  q.wait_size_ = 0;
  bool wait_failed = r == WAIT_FAILED;
  round->signalled.clear();
  if (!wait_failed && r >= WAIT_OBJECT_0 + round->own_base && r < WAIT_OBJECT_0 + own.size()) {
    round->signalled.push_back(round->active[r - WAIT_OBJECT_0 - round->own_base]->id);
  }
  if (round->split) {
    SetEvent(stop);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished == active_helpers; });
    round->signalled.insert(round->signalled.end(), consumed.begin(), consumed.end());
    consumed.clear();
    active_helpers = 0;
    wait_failed = wait_failed || failed;
  }
  return wait_failed;
}

// After a failed wait: an event handle was closed under us, so that event is
// left out from now on. Every other event is checked by bringing its signal
// in line with `pending` (which fails only for a handle that is not open), so
// the check takes no signal that is due.
void QMEvent::Internals::DropClosedEvents(const std::vector<QMEventRecord*>& active) {
  std::vector<DWORD> closed;
  {
    std::lock_guard<std::mutex> lock(signal_mu);
    for (QMEventRecord* rec : active) {
      HANDLE event = EventOf(rec);
      BOOL ok = pending.count(rec->id) != 0 ? SetEvent(event) : ResetEvent(event);
      if (ok) {
        dirty.erase(rec->id);
        continue;
      }
      __atomic_store_n(&rec->active, 0, __ATOMIC_RELEASE);
      __atomic_store_n(&rec->event, HANDLE(nullptr), __ATOMIC_RELEASE);  // not ours to close
      pending.erase(rec->id);
      dirty.erase(rec->id);
      closed.push_back(rec->id);
    }
  }
  for (DWORD id : closed) {
    char line[96];
    snprintf(line, sizeof line, "QMEvent: event %u has no valid handle; deactivated\n", id);
    OutputDebugStringA(line);
  }
}

// 5-7. The callbacks of the events that fired, in order, one at a time. A
// signal taken with no signal pending (a wake-up mark, a signal while
// inactive) runs nothing; one that comes once its callback has begun runs it
// again next round.
void QMEvent::Internals::RunCallbacks(QMEvent& q, const std::vector<DWORD>& signalled) {
  for (DWORD id : signalled) {
    {
      std::lock_guard<std::mutex> lock(signal_mu);
      if (pending.erase(id) == 0) continue;
    }
    OutputDebugStringA("NOT RESET\n");
    if (q.any_event_callback_ != nullptr) q.any_event_callback_(nullptr);
    for (QMEventRecord* rec = q.head_.load(std::memory_order_acquire); rec != nullptr;
         rec = rec->next) {
      if (rec->callback != nullptr && rec->id == id) {
        rec->callback(rec);
        break;
      }
    }
  }
}
