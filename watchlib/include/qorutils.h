// QORUtils: event threads (QMEvent) and directory watches (QMFSWatchNT).
//
// The library exports these two classes and nothing else (built with hidden
// visibility). Both own threads of their own; the contracts below say which
// thread may call what.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "win32/base.h"
#include "win32/sync.h"

#define QORUTILS_API __attribute__((visibility("default")))
#define QORUTILS_LOCAL __attribute__((visibility("hidden")))

// A callback takes one untyped pointer; its result is ignored.
using QMCallback = DWORD (*)(void* parameter);

// One event of a QMEvent, newest first in the object's list. A record's
// callback receives a pointer to its record.
struct QMEventRecord {
  DWORD id;                  // unique within the object, never reused
  HANDLE event;              // unnamed auto-reset event, created non-signalled
  int active;                // nonzero: the worker waits on this event
  int signal_status;         // last status given to SignalEvent (0 when added)
  QMCallback callback;       // may be null
  QMEventRecord* next;
};

// A worker thread that waits on every active event at once and runs the
// callback of the event that was signalled.
//
// The worker never spins: it waits on an internal wake-up event as well, so
// with no active event it sleeps until one is added or activated or
// destruction begins. Any number of events may be active: beyond one wait's
// 64 handles, helper threads wait on further groups of events and hand what
// they saw to the worker.
//
// Signals: SignalEvent on an active event runs its callback once. Like the
// auto-reset event it is, signals that come before that callback has begun
// are one and run it once; a signal that comes once it has begun (while it
// runs) runs it once more afterwards. The signals AddEvent gives every event
// to wake the worker, a signal while inactive, and a signal whose event is
// deactivated before its callback begins run nothing; an event that becomes
// active starts non-signalled. A wait that fails because an event handle was
// closed deactivates that event (debug line) and goes on; the other events
// keep their signals.
//
// Thread use: every member may be called from any thread, also from a
// callback, except the destructor, which must not run on the worker (that is,
// not from a callback). GetFirstEventID/GetNextEventID share one cursor.
class QORUTILS_API QMEvent {
 public:
  QMEvent();
  explicit QMEvent(QMCallback any_event_callback);
  // Stops the worker and returns only after it (and any helper) has ended,
  // even when destruction begins before the worker has started; then frees
  // every record and closes its event.
  ~QMEvent();
  QMEvent(const QMEvent&) = delete;
  QMEvent& operator=(const QMEvent&) = delete;

  // Adds an event; its identifier, or 0 when no memory is left.
  DWORD AddEvent(int active, QMCallback callback);
  // Sets the active flag of one event, or of every event when id is 0.
  void ActivateEvent(DWORD id, int active);
  // Sets the signal status and signals one event, or every event when id is 0.
  void SignalEvent(DWORD id, int status);
  // 0 for unknown identifiers.
  int GetActiveStatus(DWORD id);
  int GetSignalStatus(DWORD id);
  // Newest event's identifier, 0 when there is none; starts the enumeration.
  DWORD GetFirstEventID();
  // The next older event's identifier; 0 at the end and without a start.
  DWORD GetNextEventID();
  DWORD GetEventCount();

  struct Internals;  // the worker's own state (wake-up event, helpers)

 private:
  QORUTILS_LOCAL static DWORD WINAPI WorkerMain(void* self);
  QORUTILS_LOCAL void Work();
  QORUTILS_LOCAL QMEventRecord* Find(DWORD id);

  QMEventRecord* cursor_ = nullptr;
  std::atomic<QMEventRecord*> head_{nullptr};
  HANDLE wait_handles_[128] = {};
  DWORD wait_ids_[128] = {};
  DWORD next_id_ = 1;
  std::atomic<DWORD> count_{0};
  QMCallback any_event_callback_ = nullptr;
  std::atomic<int> changed_{0};
  std::atomic<int> running_{1};
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE life_mutex_ = nullptr;
  CRITICAL_SECTION lock_;
  std::atomic<DWORD> wait_size_{0};
  Internals* internals_ = nullptr;
};

// Room for an item's relative name in a notification, terminator included:
// the longest path the host accepts (PATH_MAX).
constexpr size_t kQMFSWatchNameSize = 4096;

// What a directory watch hands its callback. The full path of the item is
// `directory` followed directly by `name`.
struct QMFSWatchNotification {
  DWORD id;                       // the watch's identifier
  char directory[MAX_PATH];       // the watched path as given to AddWatch
  char name[kQMFSWatchNameSize];  // the item's path relative to it, UTF-8, '\' between parts
  DWORD action;                   // 1 added, 2 removed, 3 modified, 4 old name, 5 new name
  DWORD reserved;                 // always 0
};

struct QMFSWatchControl;  // shared by a watch's record and its thread

class QMFSWatchNT;

struct QMFSWatchRecord {
  QMFSWatchNT* owner;
  DWORD id;
  char directory[MAX_PATH];
  DWORD filter;              // FILE_NOTIFY_CHANGE_* (win32/dirwatch.h)
  int subtree;
  HANDLE thread;             // null while not started
  HANDLE directory_handle;   // stays null: the watch thread opens, owns and closes its
                             // folder handle (reachable through `control`)
  DWORD thread_id;
  QMCallback callback;       // may be null
  QMFSWatchRecord* next;
  QMFSWatchControl* control; // the running watch's stop flag and handles
};

// Directory watches, one thread each. A started watch reads its folder's
// changes and calls its callback once per changed name, with the library's
// one lock held, so callbacks of all watches of the process run one at a
// time. A callback may copy the notification; it must not keep the pointer.
//
// Names are delivered exactly as the bytes on disk (UTF-8), never narrowed.
// Relative names of kQMFSWatchNameSize bytes or more do not fit a notification and are
// skipped with a debug line rather than cut (a cut name names another item).
// When changes were lost (an overflow) a debug line says so once and the
// watch goes on; nothing already delivered is delivered again.
//
// Thread use: AddWatch, BeginWatch, EndWatch and the destructor from the
// owning thread only (EndWatch may also be called from the watch's own
// callback). Do not hold a lock that a callback takes while calling EndWatch:
// EndWatch waits for the watch's thread to end, up to two seconds; past that
// it returns and the thread ends by itself as soon as its running callback
// returns, delivering nothing more.
class QORUTILS_API QMFSWatchNT {
 public:
  QMFSWatchNT();
  // Ends every watch, then frees the records.
  ~QMFSWatchNT();
  QMFSWatchNT(const QMFSWatchNT&) = delete;
  QMFSWatchNT& operator=(const QMFSWatchNT&) = delete;

  // Adds a watch, not started. Its identifier; 0 when no memory is left, and
  // also for a null directory or one of MAX_PATH bytes or more (which a record
  // cannot hold).
  DWORD AddWatch(const char* directory, DWORD filter, int subtree, QMCallback callback);
  // Starts the newest matching watch that is not running (id 0 matches any).
  // Returns once the watch is live: its folder and every folder below it
  // (with the subtree flag) are watched by the kernel, so every change made
  // after the return is delivered; or once its thread gave up (a folder that
  // cannot be opened or watched). In a big tree that takes as long as one walk
  // of its folders.
  void BeginWatch(DWORD id);
  // Ends the watch with that identifier, or every watch when id is 0.
  void EndWatch(DWORD id);

 private:
  QMFSWatchRecord* cursor_ = nullptr;
  QMFSWatchRecord* head_ = nullptr;
  QMFSWatchRecord* last_added_ = nullptr;
  QMFSWatchRecord* starting_ = nullptr;
  DWORD next_id_ = 1;
  DWORD count_ = 0;
};
