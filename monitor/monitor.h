// The monitor's process-wide state and its parts that run on several
// threads: the link to the driver NVSYS, the directory watches of every
// hooked drive and the ordered hand-over of watch reports to the dispatcher.
//
// Threads and locks:
//   - the main thread runs the window, the timer ticks (driver poll and
//     ageing of pending deletions, under the monitor lock) and the start and
//     stop sequences (without the monitor lock);
//   - one thread per directory watch (the watch library's) runs the
//     callbacks, one at a time under the library's lock; a callback takes the
//     monitor lock after it (lock order: watch library, then monitor) and only
//     queues what it saw, so a watch is never held up by a dispatch;
//   - the report thread takes the queued reports in order and hands each to
//     the dispatcher under the monitor lock. A rename is handed over half a
//     second after it was reported (the pause lets the rename settle), so a
//     burst of renames waits once, not once per rename, and the lock is not
//     held while waiting.
//   - the main thread never holds the monitor lock while it calls into the
//     watch library, nor while it settles (requests.h): it waits for the
//     watch threads and the report thread then, which take that lock.
//
// Start: the watches of every drive are live in the kernel before Start
// returns (BeginWatch waits for that), and only then does the monitor answer
// kSettleRequest with kSettled; `nvmon --wait` relies on it.
//
// The machine root: the monitor keeps to the machine it started on. When its
// root folder is deleted or replaced, it says so on stderr (and in a trace
// line) on the next tick and stops; the driver stand-in notices the same by
// itself and ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "file_event.h"
#include "status.h"
#include "monitor/requests.h"
#include "win32/base.h"
#include "win32/dirwatch.h"
#include "win32/sync.h"
#include "win32/user.h"

class QORNVDB;
class QMFSWatchNT;

namespace nvmon {

// Names other programs see.
inline constexpr char kInstanceMutex[] = "5C2E8A14-7B3D-4F9A-B6E1-2D0C9F4A7E38";
using nvsys::kServiceName;
inline constexpr UINT_PTR kTimerId = 1;
inline constexpr UINT kTimerMs = 500;
inline constexpr LPARAM kStopRequest = 0x201;  // WM_USER with this lParam asks first

// What the monitor asks of the driver (monitor/driver_interface.h).
using nvsys::IOCTL_NVSYS_GET_EVENTS;
using nvsys::IOCTL_NVSYS_HOOK_DRIVE;
using nvsys::IOCTL_NVSYS_OPEN;
using nvsys::IOCTL_NVSYS_UNHOOK_DRIVE;
using nvsys::kEventBufferSize;
inline constexpr uint32_t kMaxBatch = nvsys::kMaxRecords;

class Monitor {
 public:
  // main and temp: the main and temporary notes databases (constructed, not
  // yet open); they outlive the monitor.
  Monitor(QORNVDB* main, QORNVDB* temp);
  ~Monitor();

  CRITICAL_SECTION* lock() { return &lock_; }
  void set_window(HWND window) { window_ = window; }
  HWND window() const { return window_; }

  // Start sequence (on WM_CREATE): opens the databases (a failure is shown
  // and WM_QUIT posted), installs and starts the driver, hooks the drives C
  // to Z of the logical-drive mask and starts their watches.
  void Start();
  // One timer tick: driver poll, then ageing of pending deletions, under the
  // monitor lock. Ends the monitor (WM_QUIT) when the machine root is gone.
  void Tick();
  // Answers kSettleRequest (requests.h) on the main thread: kNotReady before
  // Start has ended, else kSettled once everything that happened before the
  // request was handed to the dispatcher.
  LRESULT Settle();
  // Rewrites the status file (status.h) when something in it changed, or
  // always with force; running false once the monitor stops. Main thread.
  void PublishStatus(bool running, bool force = false);
  // True once the machine root was found gone (the stop sequence then
  // leaves the service entry alone: it went with the root).
  bool root_gone() const { return root_gone_; }
  // Stop sequence, after the message loop: ends the watches, hands over what
  // they already reported, closes the databases, unhooks the drives, closes
  // the device, stops and removes the service.
  void Stop();

  // Watch callbacks (QMCallback): the notification of the watch library.
  static DWORD LocalDirCallback(void* notification);
  static DWORD LocalFileCallback(void* notification);
  static DWORD RemoteCallback(void* notification);

 private:
  enum class Source { kLocalDir, kLocalFile, kRemote };
  struct Report {
    bool deletion = false;  // a removal: becomes a pending deletion
    int source = 0;         // the callback that saw it (Source)
    FileEvent event;
    uint32_t reported_ms = 0;
    uint64_t number = 0;    // in queue order, from 1
  };

  void OpenDatabases();
  void CloseDatabases();
  bool StartDriver(const char* driver_path);
  void StartWatches(char letter);
  void Poll();
  DWORD OnNotification(Source source, const void* notification);
  void Queue(Report report);
  void ReportLoop();
  void Failed();
  // Keeps the text for the status (any thread).
  void NoteError(const std::string& text);

  CRITICAL_SECTION lock_;
  HWND window_ = nullptr;
  QORNVDB* main_;
  QORNVDB* temp_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool databases_open_ = false;  // false once closed: callbacks change nothing

  HANDLE device_ = INVALID_HANDLE_VALUE;
  DWORD drive_mask_ = 0;
  DWORD hook_answers_[24] = {};
  QMFSWatchNT* watchers_[24] = {};
  std::vector<char> events_;
  // The old name of a rename waiting for its new name, per callback and
  // drive letter (the watch library reports the halves one after the other).
  std::string old_names_[3][26];
  std::unique_ptr<nvplat::FolderPresence> machine_root_;
  bool root_gone_ = false;  // main thread only
  bool started_ = false;    // main thread only
  std::string watched_;     // drives whose watches are live ("C: E:"); main thread only
  std::atomic<uint64_t> events_handled_{0};
  std::mutex error_mutex_;
  std::string last_error_;  // guarded by error_mutex_
  MonitorStatus published_; // main thread only

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Report> queue_;
  bool queue_closing_ = false;
  uint64_t queued_ = 0;       // number of the last report queued
  uint64_t handed_over_ = 0;  // number of the last report handed to the dispatcher
  uint64_t settle_upto_ = 0;  // reports up to this number are handled without pause
  std::thread report_thread_;
};

}  // namespace nvmon
