// Message queues, sent and posted messages, timers, and the session end.
//
// Each thread that takes part has a ThreadQueue:
//
//   sent     messages from other threads or processes waiting for this thread;
//            handled first, whenever the thread is inside GetMessageA,
//            PeekMessageA or waits in a SendMessageA of its own
//   posted   posted messages, first in first out
//   quit     set by PostQuitMessage; returned as WM_QUIT once posted is empty
//   timers   (window, id) -> due time; a due timer yields one WM_TIMER only
//            when nothing else is waiting, and its next due time is counted
//            from the moment it was taken, so late timers never pile up
//
// A thread sleeps on its queue's eventfd, which every change that may
// concern it signals; waits in SendMessageA to another process poll the same
// eventfd together with the socket.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix/fd.h"
#include "window_internal.h"

namespace nvplat::ui {
namespace {

DWORD MessageTime() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

// Holds the thread's queue; when the thread ends its windows disappear (no
// messages: the thread can no longer run their procedures) and waiting
// senders get their answer 0.
struct QueueHolder {
  // Null until CurrentQueue first runs on the thread; a thread that never touched messaging skips
  // all of the cleanup below.
  std::shared_ptr<ThreadQueue> queue;
  // The order of steps matters. Under the queue lock it marks the queue dead and takes its pending
  // sends, so SendLocal, PostLocal and PostThreadMessageA, which check dead under the same lock,
  // add nothing more. It then fails those senders, removes the thread's windows under M().mu, and
  // only after that lock is released destroys their menus and republishes endpoints.
  ~QueueHolder() {
    if (!queue) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      queue->dead = true;
      pending.swap(queue->sent);
      queue->timers.clear();
    }
    // The flags are set under this queue's lock because AwaitAnswer reads done and failed under
    // the receiver's lock; failed makes the sender's AwaitAnswer return false. A sender cleared by
    // a timeout is not woken.
    for (auto& s : pending) {
      std::shared_ptr<ThreadQueue> sender;
      {
        std::lock_guard<std::mutex> lock(queue->mu);
        s->failed = true;
        s->done = true;
        sender = s->sender;
      }
      if (sender) sender->Wake();
    }
    // One entry per non-message-only top-level window, collected so that the publishing runs
    // outside M().mu.
    std::vector<Endpoint*> republish;
    std::vector<HMENU> menus;
    {
      auto& m = M();
      std::lock_guard<std::mutex> lock(m.mu);
      for (auto it = m.windows.begin(); it != m.windows.end();) {
        // Only windows whose queue is this thread's are removed; child windows are erased too, but
        // only top-level ones leave top_level and give their menu.
        if (it->second->queue == queue) {
          auto& w = *it->second;
          if (w.system_menu) menus.push_back(w.system_menu);
          if (w.menu && !(w.style & WS_CHILD)) menus.push_back(w.menu);
          if (!(w.style & WS_CHILD)) {
            std::erase(m.top_level, ToHwnd(w.handle));
            if (!w.message_only) republish.push_back(w.endpoint);
          }
          --w.cls->windows;
          it = m.windows.erase(it);
        } else {
          ++it;
        }
      }
      // Surviving windows, for example those owned by other threads, drop any child handle that is
      // no longer in the window map.
      for (auto& [handle, w] : m.windows) {
        std::erase_if(w->children, [&](HWND c) { return !m.windows.count(HandleValue(c)); });
      }
      // M().queues holds the queue weakly (PostThreadMessageA locks it); erasing the entry makes
      // later thread posts to this id fail with ERROR_INVALID_THREAD_ID.
      m.queues.erase(queue->thread_id);
    }
    for (HMENU menu : menus) DestroyMenu(menu);
    // Several windows may share one endpoint; sorting and unique leave one PublishTopLevel call
    // per endpoint.
    std::sort(republish.begin(), republish.end());
    republish.erase(std::unique(republish.begin(), republish.end()), republish.end());
    for (Endpoint* e : republish) PublishTopLevel(e);
  }
};

// Its destructor runs at thread exit, which is what tears down the thread's windows and pending
// sends.
thread_local QueueHolder t_queue;
// Zero means the kernel thread id has not been fetched yet.
thread_local DWORD t_thread_id = 0;

// A filter of -1 matches only thread messages (null hwnd), a null filter matches all, and
// otherwise the hwnd must be in the subtree list built by FilterWindows.
bool MatchesFilter(const std::vector<HWND>& windows, bool any_window, bool thread_only,
                   HWND hwnd) {
  if (thread_only) return hwnd == nullptr;
  if (any_window) return true;
  return std::find(windows.begin(), windows.end(), hwnd) != windows.end();
}

bool InRange(UINT msg, UINT min, UINT max) {
  // min and max both zero means no range; otherwise inclusive, so WM_USER+4..WM_USER+9 takes
  // WM_USER+5, and min greater than max matches nothing.
  if (min == 0 && max == 0) return true;
  return msg >= min && msg <= max;
}

// The windows a filter window stands for (itself and its descendants).
bool FilterWindows(HWND filter, std::vector<HWND>* windows) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(filter);
  // A window of another thread is refused as a filter, and GetMessageA and PeekMessageA report it
  // as an invalid handle.
  if (!w || w->thread_id != CurrentThreadId()) return false;
  SubtreeLocked(filter, windows);
  return true;
}

// Takes (or, without remove, copies) the next message of the queue that
// passes the filter. False when there is none; *next_due is the earliest
// time a filtered timer falls due.
bool Fetch(ThreadQueue& q, MSG* out, HWND filter, UINT min, UINT max, bool remove,
           const std::vector<HWND>& windows, Clock::time_point* next_due) {
  bool any = filter == nullptr;
  bool thread_only = filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
  std::lock_guard<std::mutex> lock(q.mu);
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    // A posted WM_QUIT, for example from PostThreadMessageA, passes regardless of window filter or
    // range.
    if ((it->message == WM_QUIT || MatchesFilter(windows, any, thread_only, it->hwnd)) &&
        (it->message == WM_QUIT || InRange(it->message, min, max))) {
      *out = *it;
      if (remove) q.posted.erase(it);
      return true;
    }
  }
  // The quit flag ignores the filters and comes only once no posted message matches; without
  // remove it stays set, so a peek keeps seeing it.
  if (q.quit) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, MessageTime(), {0, 0}};
    if (remove) q.quit = false;
    return true;
  }
  *next_due = Clock::time_point::max();
  if (!InRange(WM_TIMER, min, max)) return false;
  auto now = Clock::now();
  Timer* best = nullptr;
  for (auto& t : q.timers) {
    if (!MatchesFilter(windows, any, thread_only, t.hwnd)) continue;
    // Among overdue timers the earliest due one wins; on a tie the one earlier in the vector wins.
    // Timers not yet due still lower *next_due so the caller wakes in time.
    if (t.due <= now && (best == nullptr || t.due < best->due)) best = &t;
    *next_due = std::min(*next_due, t.due);
  }
  if (best == nullptr) return false;
  *out = MSG{best->hwnd,
             WM_TIMER,
             best->id,
             reinterpret_cast<LPARAM>(best->proc),
             MessageTime(),
             {0, 0}};
  // The next due time is counted from the moment of taking, not from the old due time: with elapse
  // 500, due at 1000 and taken at 2300, the next is due at 2800, so the missed periods are
  // dropped. lParam carries the procedure pointer, which DispatchMessageA checks before calling
  // it.
  if (remove) best->due = now + std::chrono::milliseconds(best->elapse);
  return true;
}

// Completes a sent message and wakes its sender.
void Complete(ThreadQueue& q, const std::shared_ptr<SentMessage>& s, LRESULT result, bool failed) {
  std::shared_ptr<ThreadQueue> sender;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    s->result = result;
    s->failed = failed;
    s->done = true;
    sender = s->sender;
    if (s->remote) {
      s->counted = true;
      ++RepliesInFlight();
    }
  }
  if (sender) sender->Wake();
}

// Waits for a sent message to be answered, handling the messages sent to
// the calling thread meanwhile. The completion flag is guarded by the
// receiver's queue lock.
bool AwaitAnswer(ThreadQueue& self, ThreadQueue& receiver, const std::shared_ptr<SentMessage>& s,
                 DWORD timeout_ms) {
  auto deadline = timeout_ms == INFINITE
                      ? Clock::time_point::max()
                      : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      // A dead receiver ends the wait at once with failure, since nobody will answer.
      std::lock_guard<std::mutex> lock(receiver.mu);
      if (s->done) return !s->failed;
      if (receiver.dead) return false;
    }
    // Handling sends addressed to this thread while waiting is what keeps a nested send from
    // deadlocking: the receiver may be sending back to us.
    ProcessSentMessages(self);
    {
      // Checked again because the answer may have come while our own sent messages ran.
      std::lock_guard<std::mutex> lock(receiver.mu);
      if (s->done) return !s->failed;
    }
    if (Clock::now() >= deadline) {
      // Withdraw it if the receiver has not started on it yet.
      std::lock_guard<std::mutex> lock(receiver.mu);
      // If the receiver already popped the message, erase finds nothing. Clearing sender then
      // keeps Complete from waking a thread that has given up; the done check covers an answer
      // that landed just before.
      std::erase(receiver.sent, s);
      if (s->done) return !s->failed;
      s->sender = nullptr;
      return false;
    }
    self.Wait(deadline);
  }
}

}  // namespace

// A non-blocking eventfd counter: Wake adds 1, and one read in Wait resets it to zero however many
// wakes piled up.
ThreadQueue::ThreadQueue() { event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ThreadQueue::~ThreadQueue() {
  // event_fd is negative when eventfd failed, so nothing is closed then.
  if (event_fd >= 0) close(event_fd);
}

void ThreadQueue::Wake() {
  uint64_t one = 1;
  WriteFull(event_fd, &one, sizeof one);
}

// The remaining time is rounded up by 1 ms because duration_cast truncates: 2.7 ms left gives 2,
// plus 1 gives 3, so the poll does not return just before the deadline. A deadline already past
// clamps to 0, and poll returns at once.
bool ThreadQueue::Wait(Clock::time_point deadline, int extra_fd) {
  int timeout = -1;
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
  }
  pollfd fds[2] = {{event_fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
  int n = poll(fds, extra_fd >= 0 ? 2 : 1, timeout);
  // Draining the counter is what lets the next poll block again.
  if (n > 0 && (fds[0].revents & POLLIN)) {
    uint64_t value;
    [[maybe_unused]] ssize_t r = read(event_fd, &value, sizeof value);
  }
  // True only when extra_fd became readable, hung up or failed; a wake of the queue alone returns
  // false.
  return n > 0 && extra_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
}

DWORD CurrentThreadId() {
  // The kernel thread id, fetched once per thread and cached.
  if (t_thread_id == 0) t_thread_id = static_cast<DWORD>(syscall(SYS_gettid));
  return t_thread_id;
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  // The queue is created lazily on the first messaging call of a thread and registered under
  // M().mu so other threads can find it by id.
  if (!t_queue.queue) {
    auto q = std::make_shared<ThreadQueue>();
    q->thread_id = CurrentThreadId();
    std::lock_guard<std::mutex> lock(M().mu);
    M().queues[q->thread_id] = q;
    t_queue.queue = q;
  }
  return t_queue.queue;
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // kPrivateSetFocus never reaches the window procedure; it runs SetFocus on the window's own
  // thread instead.
  if (msg == kPrivateSetFocus) return reinterpret_cast<LRESULT>(SetFocus(hwnd));
  WNDPROC proc;
  Endpoint* endpoint;
  {
    // The procedure and endpoint are copied and the lock is released before the procedure runs,
    // since std::mutex is not recursive and the procedure may call functions that take M().mu.
    std::lock_guard<std::mutex> lock(M().mu);
    auto w = FindLocked(hwnd);
    if (!w) return 0;
    proc = w->proc;
    endpoint = w->endpoint;
  }
  LRESULT result = proc(hwnd, msg, wparam, lparam);
  // Whatever the procedure did (new text, a check, a scrolled list) is
  // done now: a front end reading the counter sees its new state.
  if (msg != WM_GETTEXT && msg != WM_GETTEXTLENGTH) NoteWindowChange(endpoint);
  return result;
}

// Takes one sent message at a time under the lock and runs it without the lock, so senders can
// keep queuing and a nested send arriving meanwhile is handled in the same loop. handling_sent is
// what InSendMessage reports.
void ProcessSentMessages(ThreadQueue& q) {
  for (;;) {
    std::shared_ptr<SentMessage> s;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.sent.empty()) return;
      s = q.sent.front();
      q.sent.pop_front();
      ++q.handling_sent;
    }
    LRESULT result = 0;
    // A window gone by now gives result 0 and marks the message failed.
    bool exists = static_cast<bool>(Find(s->hwnd));
    if (exists && s->marshal_text && s->msg == WM_SETTEXT) {
      // Marshalled text travels in s->text; the procedure gets a pointer to it instead of the
      // sender's lparam.
      result = CallProc(s->hwnd, s->msg, s->wparam, reinterpret_cast<LPARAM>(s->text.c_str()));
    } else if (exists && s->marshal_text && s->msg == WM_GETTEXT) {
      // The buffer is wparam bytes, capped at 1 << 20. The procedure's result is clamped to the
      // buffer size minus one: wparam 64 and a result of 5 keep 5 characters, a negative result
      // keeps none, and wparam 0 skips the call with result 0.
      std::string buf(std::min<WPARAM>(s->wparam, 1 << 20), '\0');
      if (!buf.empty()) {
        result = CallProc(s->hwnd, s->msg, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        buf.resize(static_cast<size_t>(std::clamp<LRESULT>(result, 0, buf.size() - 1)));
      }
      s->text = buf;
    } else if (exists) {
      result = CallProc(s->hwnd, s->msg, s->wparam, s->lparam);
    }
    {
      std::lock_guard<std::mutex> lock(q.mu);
      --q.handling_sent;
    }
    Complete(q, s, result, !exists);
  }
}

// A same-thread send without a prepared message calls the procedure directly. A prepared message
// (one from another process) always goes through a sent queue. A send to another thread is queued
// under the receiver's lock, refused if that queue is dead, and then awaited. Every failed wait,
// including a dead receiver, reports ERROR_TIMEOUT.
bool SendLocal(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms,
               LRESULT* result, std::shared_ptr<SentMessage> prepared) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  auto self = CurrentQueue();
  if (w->queue == self && !prepared) {
    *result = CallProc(hwnd, msg, wparam, lparam);
    return true;
  }
  auto s = prepared ? prepared : std::make_shared<SentMessage>();
  s->hwnd = hwnd;
  s->msg = msg;
  s->wparam = wparam;
  s->lparam = lparam;
  s->sender = self;
  if (w->queue == self) {
    // A message from another process for a window of this very thread.
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->sent.push_back(s);
    }
    // Here the message is already complete when AwaitAnswer starts, so its first check returns.
    ProcessSentMessages(*self);
  } else {
    std::lock_guard<std::mutex> lock(w->queue->mu);
    if (w->queue->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    w->queue->sent.push_back(s);
  }
  w->queue->Wake();
  if (!AwaitAnswer(*self, *w->queue, s, timeout_ms)) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  *result = s->result;
  return true;
}

// While non-null, PostLocal appends to this vector instead of the window's queue.
thread_local std::vector<MSG>* t_deferred_posts = nullptr;

std::atomic<int>& RepliesInFlight() {
  // Allocated and never deleted, so the counter stays usable during static destruction at exit.
  static auto* count = new std::atomic<int>(0);
  return *count;
}

bool PostLocal(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Deferral happens before the dead check, so a deferred post succeeds even if the queue dies
  // later.
  if (t_deferred_posts != nullptr) {
    t_deferred_posts->push_back(MSG{hwnd, msg, wparam, lparam, MessageTime(), {0, 0}});
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(w->queue->mu);
    if (w->queue->dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    w->queue->posted.push_back(MSG{hwnd, msg, wparam, lparam, MessageTime(), {0, 0}});
  }
  w->queue->Wake();
  return true;
}

// Each pair locks only its own queue, one at a time.
void KillWindowTimers(
    const std::vector<std::pair<std::shared_ptr<ThreadQueue>, HWND>>& windows) {
  for (const auto& [queue, hwnd] : windows) {
    std::lock_guard<std::mutex> lock(queue->mu);
    std::erase_if(queue->timers, [hwnd = hwnd](const Timer& t) { return t.hwnd == hwnd; });
  }
}

// The top-level list is copied under M().mu and the sends run without it, since SendLocal waits.
// Only an explicit answer of 0 refuses; a failed or timed-out send counts as agreement, and with
// no windows the result is true.
bool QueryEndSessionLocally() {
  std::vector<HWND> tops;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    for (HWND top : M().top_level) {
      auto w = FindLocked(top);
      if (w && !w->message_only) tops.push_back(top);
    }
  }
  bool all = true;
  for (HWND top : tops) {
    LRESULT r = 0;
    // A window that does not answer within the hung-window time agrees.
    if (SendLocal(top, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 5000, &r) && r == 0) all = false;
  }
  return all;
}

// Each window learns through wparam whether the session really ends; answers and failures are
// ignored.
void EndSessionLocally(bool ending) {
  std::vector<HWND> tops;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    for (HWND top : M().top_level) {
      auto w = FindLocked(top);
      if (w && !w->message_only) tops.push_back(top);
    }
  }
  for (HWND top : tops) {
    LRESULT r;
    SendLocal(top, WM_ENDSESSION, ending ? TRUE : FALSE, ENDSESSION_LOGOFF, 5000, &r);
  }
}

}  // namespace nvplat::ui

using namespace nvplat::ui;

namespace nvplat {

// Every window is told the outcome, even when one of them refused.
bool EndSession() {
  bool all = QueryEndSessionLocally();
  EndSessionLocally(all);
  return all;
}

// Drains without blocking. On WM_QUIT the quit is posted again so an outer GetMessageA loop also
// ends, and the function returns false; it returns true once the queue is empty.
bool PumpMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return true;
}

}  // namespace nvplat

extern "C" {

// An invalid filter window is checked before a null msg, and both return -1. Each pass handles
// sent messages, tries a fetch, and otherwise sleeps until a wake or the next filtered timer, so
// sends are answered while the thread waits.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  auto q = CurrentQueue();
  std::vector<HWND> windows;
  if (hwnd != nullptr && hwnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
      !FilterWindows(hwnd, &windows)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  if (msg == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return -1;
  }
  for (;;) {
    ProcessSentMessages(*q);
    Clock::time_point next_due;
    if (Fetch(*q, msg, hwnd, filter_min, filter_max, true, windows, &next_due)) {
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    q->Wait(next_due);
  }
}

// A single non-blocking pass; a null msg is allowed and the result goes to scratch. Without
// PM_REMOVE the message, the quit flag or the timer stays as it was.
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  auto q = CurrentQueue();
  std::vector<HWND> windows;
  if (hwnd != nullptr && hwnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
      !FilterWindows(hwnd, &windows)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ProcessSentMessages(*q);
  Clock::time_point next_due;
  MSG scratch;
  return Fetch(*q, msg ? msg : &scratch, hwnd, filter_min, filter_max, (remove & PM_REMOVE) != 0,
               windows, &next_due)
             ? TRUE
             : FALSE;
}

// Returns once any message could be fetched, removing nothing; sent messages are handled while
// waiting.
BOOL WaitMessage() {
  auto q = CurrentQueue();
  std::vector<HWND> none;
  for (;;) {
    ProcessSentMessages(*q);
    Clock::time_point next_due;
    MSG msg;
    if (Fetch(*q, &msg, nullptr, 0, 0, false, none, &next_due)) return TRUE;
    q->Wait(next_due);
  }
}

// The WM_CHAR goes to the front of the queue, so for a key posted as down then up the order
// becomes down, char, up, as the typing test expects.
BOOL TranslateMessage(const MSG* msg) {
  if (msg == nullptr || msg->message != WM_KEYDOWN) return FALSE;
  // The character a key makes travels in the scan-code field (bits 16..23).
  auto ch = static_cast<unsigned char>((static_cast<uint64_t>(msg->lParam) >> 16) & 0xFF);
  if (ch == 0) return FALSE;
  auto w = Find(msg->hwnd);
  if (!w) return FALSE;
  {
    // The character comes next, before anything queued after the key.
    std::lock_guard<std::mutex> lock(w->queue->mu);
    w->queue->posted.push_front(MSG{msg->hwnd, WM_CHAR, ch, msg->lParam, msg->time, msg->pt});
  }
  w->queue->Wake();
  return TRUE;
}

// Thread messages (null hwnd) are not dispatched, except thread timers whose procedure matches a
// timer of this thread. Windows of other threads are refused. A WM_TIMER calls the procedure in
// lParam only if a timer with that same window, id and procedure is set on this queue.
LRESULT DispatchMessageA(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) {
    if (msg && msg->message == WM_TIMER && msg->lParam != 0) {
      // Thread timer with a procedure: call it only if this thread set it.
      auto q = CurrentQueue();
      TIMERPROC proc = nullptr;
      {
        std::lock_guard<std::mutex> lock(q->mu);
        for (auto& t : q->timers) {
          if (t.hwnd == nullptr && t.id == msg->wParam &&
              reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
            proc = t.proc;
          }
        }
      }
      if (proc) proc(nullptr, WM_TIMER, msg->wParam, msg->time);
    }
    return 0;
  }
  auto w = Find(msg->hwnd);
  if (!w || w->thread_id != CurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    TIMERPROC proc = nullptr;
    {
      std::lock_guard<std::mutex> lock(w->queue->mu);
      for (auto& t : w->queue->timers) {
        if (t.hwnd == msg->hwnd && t.id == msg->wParam &&
            reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
          proc = t.proc;
        }
      }
    }
    if (proc) {
      proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
      return 0;
    }
    // Not a timer this thread set: the procedure is never taken from lParam.
    return CallProc(msg->hwnd, WM_TIMER, msg->wParam, 0);
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// A null hwnd becomes a thread post to the caller. Local windows are posted directly; remote ones
// only for messages MessageCrossesProcesses allows, and an unreachable peer is reported as an
// invalid handle.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (hwnd == nullptr) {
    return PostThreadMessageA(CurrentThreadId(), msg, wparam, lparam);
  }
  if (Find(hwnd)) return PostLocal(hwnd, msg, wparam, lparam) ? TRUE : FALSE;
  if (!IsRemoteHandle(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!MessageCrossesProcesses(msg)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kPost, msg, wparam, lparam, "");
  if (!reply.reached) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!reply.ok) SetLastError(reply.error);
  return reply.ok ? TRUE : FALSE;
}

// Local windows are sent to with no timeout, and the result is 0 on failure. For remote windows
// the lparam pointer of the text messages is never sent across: WM_SETTEXT sends its text as
// payload, and WM_GETTEXT copies the reply into the caller's buffer.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (Find(hwnd)) {
    SendLocal(hwnd, msg, wparam, lparam, INFINITE, &result);
    return result;
  }
  if (hwnd == nullptr || !IsRemoteHandle(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::string payload;
  if (msg == WM_SETTEXT) {
    payload = lparam ? reinterpret_cast<const char*>(lparam) : "";
  } else if (msg != WM_GETTEXT && !MessageCrossesProcesses(msg)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kSend, msg, wparam,
                                 msg == WM_GETTEXT || msg == WM_SETTEXT ? 0 : lparam, payload);
  if (!reply.reached || !reply.ok) {
    SetLastError(reply.reached ? reply.error : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (msg == WM_GETTEXT && lparam != 0 && wparam > 0) {
    char* buf = reinterpret_cast<char*>(lparam);
    // At most wparam minus one bytes plus a terminator: wparam 4 and a reply of "hello" leave
    // "hel" and return 3.
    size_t n = std::min(reply.text.size(), static_cast<size_t>(wparam) - 1);
    memcpy(buf, reply.text.data(), n);
    buf[n] = '\0';
    return static_cast<LRESULT>(n);
  }
  return reply.result;
}

BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    auto it = M().queues.find(thread_id);
    // The map entry may outlive its queue, so a failed lock counts as an unknown thread.
    if (it != M().queues.end()) q = it->second.lock();
  }
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->dead) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    q->posted.push_back(MSG{nullptr, msg, wparam, lparam, MessageTime(), {0, 0}});
  }
  q->Wake();
  return TRUE;
}

// Only sets a flag, so a later call replaces the exit code; it is delivered after every matching
// posted message.
void PostQuitMessage(int exit_code) {
  auto q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->quit = true;
    q->quit_code = exit_code;
  }
  q->Wake();
}

// Nonzero while ProcessSentMessages is running a sent message on this thread, nested ones
// included.
BOOL InSendMessage() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mu);
  return q->handling_sent > 0 ? TRUE : FALSE;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  auto q = CurrentQueue();
  if (hwnd != nullptr) {
    auto w = Find(hwnd);
    // A timer can be set only for a window of the calling thread; another thread's window gives
    // ERROR_ACCESS_DENIED.
    if (!w || w->queue != q) {
      SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  // Periods under 10 ms are raised to 10.
  elapse = std::max<UINT>(elapse, 10);
  std::lock_guard<std::mutex> lock(q->mu);
  if (hwnd == nullptr) {
    // A thread timer: a replaced id keeps its number, else a fresh one.
    bool known = id != 0 && std::any_of(q->timers.begin(), q->timers.end(), [&](const Timer& t) {
                   return t.hwnd == nullptr && t.id == id;
                 });
    // An id of 0 or one not in use takes the next counter value, so SetTimer(nullptr, 5, ...) with
    // no timer 5 returns a fresh id rather than 5.
    if (!known) id = ++q->next_thread_timer;
  }
  // A timer with the same window and id is replaced, and the first due time is counted from now.
  std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  q->timers.push_back(Timer{hwnd, id, elapse, proc, Clock::now() + std::chrono::milliseconds(elapse)});
  return id == 0 ? 1 : id;
}

// Only timers of the calling thread's queue can be killed; a missing one gives
// ERROR_TIMER_NOT_FOUND.
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> lock(q->mu);
  auto removed = std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (removed == 0) {
    SetLastError(ERROR_TIMER_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
