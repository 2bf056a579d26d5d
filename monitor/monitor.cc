#include "monitor.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "qorutils.h"
#include "win32/dirwatch.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/msgbox.h"
#include "win32/services.h"

namespace nvmon {
namespace {

Monitor* g_monitor = nullptr;  // the callbacks' way back to the monitor

// How long a settle request waits for the watches to catch up with the
// kernel; a watch that lags that far behind is settled as far as it got.
constexpr DWORD kSettleWatchesMs = 10000;

struct CallbackInfo {
  const char* trace;
  uint32_t rename_kind;
  const char* allocation_failed;
};
constexpr CallbackInfo kCallbacks[3] = {
    {"LOCAL_DIR: %s%s - ACTION: %d\n", FS_RENAME_LOCAL_DIR,
     "MEMORY ALLOCATION FAILED for pFileRemLocalDir\n"},
    {"LOCAL_FILE: %s%s - ACTION: %d\n", FS_RENAME_LOCAL_FILE,
     "MEMORY ALLOCATION FAILED for pFileRemLocalFile\n"},
    {"REMOTE_FILE: %s%s - ACTION: %d\n", FS_RENAME_REMOTE_FILE,
     "MEMORY ALLOCATION FAILED for pFileRemRemoteFile\n"},
};

// Sends one synchronous request; the byte count, 0 when the call failed.
DWORD Control(HANDLE device, DWORD code, void* input, DWORD input_size, void* output,
              DWORD output_size) {
  DWORD count = 0;
  if (!DeviceIoControl(device, code, input, input_size, output, output_size, &count, nullptr)) {
    return 0;
  }
  return count;
}

}  // namespace

Monitor::Monitor(QORNVDB* main, QORNVDB* temp)
    : main_(main), temp_(temp), events_(kEventBufferSize) {
  InitializeCriticalSection(&lock_);
  g_monitor = this;
}

Monitor::~Monitor() {
  g_monitor = nullptr;
  DeleteCriticalSection(&lock_);
}

void Monitor::Failed() {
  NoteError("a notes database failed; the monitor stopped");
  if (window_ != nullptr) PostMessageA(window_, WM_QUIT, 0, 0);
}

void Monitor::NoteError(const std::string& text) {
  std::lock_guard<std::mutex> hold(error_mutex_);
  last_error_ = text;
}

void Monitor::PublishStatus(bool running, bool force) {
  MonitorStatus now = published_;
  if (now.pid == 0) {
    now.pid = static_cast<long>(getpid());
    char started[32];
    time_t t = time(nullptr);
    struct tm local;
    strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
    now.started = started;
  }
  now.running = running;
  now.drives = watched_;
  now.events = events_handled_.load();
  EnterCriticalSection(&lock_);
  if (dispatcher_) now.notes_moved = dispatcher_->notes_moved();
  LeaveCriticalSection(&lock_);
  {
    std::lock_guard<std::mutex> hold(error_mutex_);
    now.last_error = last_error_;
  }
  if (!force && now == published_) return;
  if (WriteStatus(now)) published_ = now;
}

void Monitor::OpenDatabases() {
  dispatcher_ = std::make_unique<Dispatcher>(main_, temp_, [this] { Failed(); });
  try {
    main_->StartDB(nvnotes::kDefaultTable);
    temp_->StartDB("nvtmp");
    databases_open_ = true;
  } catch (const QORNVDBException& error) {
    NoteError(std::string("opening the notes database: ") + error.text);
    MessageBoxA(nullptr, error.text, nvnotes::kMessageCaption, MB_OK);
    PostMessageA(nullptr, WM_QUIT, 0, 0);  // ends the loop once the window exists
  }
}

void Monitor::CloseDatabases() {
  EnterCriticalSection(&lock_);
  databases_open_ = false;
  try {
    main_->TerminateDB(0);
  } catch (const QORNVDBException& error) {
    Trace("Closing the notes database: %s\n", error.text);
  }
  if (dispatcher_) dispatcher_->CloseRemovableDatabases();
  LeaveCriticalSection(&lock_);
}

bool Monitor::StartDriver(const char* driver_path) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                     SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, driver_path, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  if (service != nullptr) CloseServiceHandle(service);
  service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    StartServiceA(service, 0, nullptr);  // already running counts as started; ignored
    CloseServiceHandle(service);
  }
  device_ = CreateFileA(nvsys::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  if (manager != nullptr) CloseServiceHandle(manager);
  SetLastError(error);
  return device_ != INVALID_HANDLE_VALUE;
}

void Monitor::Start() {
  machine_root_ = std::make_unique<nvplat::FolderPresence>(nvplat::MachineRoot());
  OpenDatabases();
  char driver_path[1024];
  UINT n = GetSystemDirectoryA(driver_path, sizeof driver_path);
  if (n == 0 || n >= sizeof driver_path - 16) driver_path[0] = '\0';
  size_t used = strlen(driver_path);
  snprintf(driver_path + used, sizeof driver_path - used, "\\%s", nvsys::kImageName);
  if (!StartDriver(driver_path)) {
    NoteError(std::string("cannot open the driver ") + kServiceName + " (" + driver_path + "): error " +
              std::to_string(GetLastError()));
    Trace("Opening %s (%s): error %d\n", kServiceName, driver_path,
          static_cast<int>(GetLastError()));
  }
  DWORD zero = 0;
  Control(device_, IOCTL_NVSYS_OPEN, &zero, 4, &zero, 4);
  report_thread_ = std::thread([this] { ReportLoop(); });
  drive_mask_ = GetLogicalDrives();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if ((drive_mask_ & (1u << (letter - 'A'))) == 0) continue;
    char byte = letter;
    DWORD count = Control(device_, IOCTL_NVSYS_HOOK_DRIVE, &byte, 1, &byte, 1);
    hook_answers_[letter - 'C'] = count;
    Trace("HOOK %c  result = %x\n", byte, static_cast<unsigned>(count));
    if (static_cast<LONG>(count) == static_cast<LONG>(static_cast<signed char>(byte))) {
      StartWatches(letter);
    } else {
      char message[128];
      snprintf(message, sizeof message, "HOOK FAILED FOR DRIVE:%c  result = %x\n", byte,
               static_cast<unsigned>(count));
      ReportErrorEvent(message);
      NoteError(std::string("drive ") + letter + ": could not be hooked; it is not watched");
    }
  }
  started_ = true;
  PublishStatus(true, true);
}

void Monitor::StartWatches(char letter) {
  // Without a watcher the drive is simply not watched.
  QMFSWatchNT* watcher = new (std::nothrow) QMFSWatchNT();
  if (watcher == nullptr) {
    Trace("No directory watcher for drive %c: (out of memory)\n", letter);
    return;
  }
  watchers_[letter - 'C'] = watcher;
  char root[4];
  snprintf(root, sizeof root, "%c:\\", letter);
  struct Watch {
    DWORD filter;
    QMCallback callback;
  };
  std::vector<Watch> watches;
  bool live = false;
  if (GetDriveTypeA(root) == DRIVE_REMOTE) {
    watches.push_back({FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                       RemoteCallback});
  } else {
    watches.push_back({FILE_NOTIFY_CHANGE_FILE_NAME, LocalFileCallback});
    watches.push_back({FILE_NOTIFY_CHANGE_DIR_NAME, LocalDirCallback});
  }
  for (const Watch& w : watches) {
    DWORD id = watcher->AddWatch(root, w.filter, TRUE, w.callback);
    // Identifier 0 would start any watch: a watch that could not be added is skipped.
    if (id == 0) {
      Trace("No directory watch for %s (filter %u)\n", root, static_cast<unsigned>(w.filter));
      continue;
    }
    watcher->BeginWatch(id);
    live = true;
  }
  if (live) watched_ += std::string(watched_.empty() ? "" : " ") + letter + ":";
}

void Monitor::Poll() {
  DWORD t0 = GetTickCount();
  for (;;) {
    DWORD count = Control(device_, IOCTL_NVSYS_GET_EVENTS, nullptr, 0, events_.data(),
                          static_cast<DWORD>(events_.size()));
    if (count == 0) return;
    uint32_t n = 0;
    if (count >= 4) memcpy(&n, events_.data(), 4);
    // Never read past the records the reply holds, nor past the buffer.
    uint32_t fit = count >= 4 ? (count - 4) / sizeof(FileEvent) : 0;
    if (n > kMaxBatch) n = kMaxBatch;
    if (n > fit) n = fit;
    for (uint32_t i = 0; i < n; ++i) {
      FileEvent e;
      memcpy(&e, events_.data() + 4 + i * sizeof(FileEvent), sizeof e);
      e.source[kPathSize - 1] = '\0';
      e.destination[kPathSize - 1] = '\0';
      if (e.kind == FS_COPY_OR_MOVE) {
        e.kind = dispatcher_->FindPendingDeletion(e.source);
        if (e.kind == FS_MOVE && e.source[0] == e.destination[0]) e.kind = FS_MOVE_INTRADRIVE;
      }
      dispatcher_->Dispatch(e, GetTickCount());
      ++events_handled_;
    }
    if (GetTickCount() - t0 > 1000) return;
  }
}

void Monitor::Tick() {
  if (!root_gone_ && machine_root_ && machine_root_->Gone()) {
    // Whatever it would do now would make a new, empty machine in its place.
    root_gone_ = true;
    std::string root = nvplat::MachineRoot();
    fprintf(stderr, "nvmon: the machine root %s is gone; the monitor stops\n", root.c_str());
    Trace("The machine root %s is gone; the monitor stops\n", root.c_str());
    if (window_ != nullptr) PostMessageA(window_, WM_QUIT, 0, 0);
    return;
  }
  EnterCriticalSection(&lock_);
  if (databases_open_) {
    Poll();
    if (databases_open_) dispatcher_->AgePendingDeletions();
  }
  LeaveCriticalSection(&lock_);
  PublishStatus(true);
}

DWORD Monitor::LocalDirCallback(void* n) {
  return g_monitor ? g_monitor->OnNotification(Source::kLocalDir, n) : 0;
}
DWORD Monitor::LocalFileCallback(void* n) {
  return g_monitor ? g_monitor->OnNotification(Source::kLocalFile, n) : 0;
}
DWORD Monitor::RemoteCallback(void* n) {
  return g_monitor ? g_monitor->OnNotification(Source::kRemote, n) : 0;
}

DWORD Monitor::OnNotification(Source source, const void* raw) {
  const CallbackInfo& info = kCallbacks[static_cast<int>(source)];
  EnterCriticalSection(&lock_);
  QMFSWatchNotification n;
  memcpy(&n, raw, sizeof n);
  n.directory[sizeof n.directory - 1] = '\0';
  n.name[sizeof n.name - 1] = '\0';
  Trace(info.trace, n.directory, n.name, static_cast<int>(n.action));
  char path[kPathSize];
  int length = snprintf(path, sizeof path, "%s%s", n.directory, n.name);
  bool fits = length >= 0 && static_cast<size_t>(length) < sizeof path;
  int drive = isalpha(static_cast<unsigned char>(n.directory[0]))
                  ? toupper(static_cast<unsigned char>(n.directory[0])) - 'A'
                  : 0;
  std::string& old_name = old_names_[static_cast<int>(source)][drive];
  Report report;
  report.source = static_cast<int>(source);
  report.reported_ms = GetTickCount();
  // The two halves of a rename come one right after the other: an old name
  // followed by anything but its new name (or whose new name cannot be
  // followed) left the tree, and is a removal on its own.
  auto old_name_left = [&] {
    if (old_name.empty()) return;
    Report gone;
    gone.deletion = true;
    gone.source = report.source;
    gone.reported_ms = report.reported_ms;
    if (MakeEvent(FS_DELETE, old_name.c_str(), nullptr, &gone.event)) Queue(std::move(gone));
    old_name.clear();
  };
  bool queue = false;
  if (!fits) {
    // A cut path would name another item: the report is dropped. A rename
    // half of it leaves the other half on its own.
    Trace("Path too long, report skipped: %s%.64s...\n", n.directory, n.name);
    old_name_left();
  } else if (!databases_open_ || (dispatcher_ && dispatcher_->IsOwnFile(path))) {
    // Stopping, or a write of the monitor's own tables: nothing to follow.
    old_name_left();
  } else {
    if (n.action != FILE_ACTION_RENAMED_NEW_NAME) old_name_left();
    switch (n.action) {
      case FILE_ACTION_ADDED:
        queue = MakeEvent(FS_ADD, path, nullptr, &report.event);
        break;
      case FILE_ACTION_REMOVED:
        report.deletion = true;
        queue = MakeEvent(FS_DELETE, path, nullptr, &report.event);
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        old_name = path;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        if (old_name.empty()) {
          // A new name without its old one: the item appeared under this name.
          queue = MakeEvent(FS_ADD, path, nullptr, &report.event);
        } else {
          // Whether the old name is there again (a save, or a copy) is
          // decided when the rename is handled, after its pause.
          queue = MakeEvent(info.rename_kind, old_name.c_str(), path, &report.event);
          old_name.clear();
        }
        break;
      default:  // modified and anything else: names did not change
        break;
    }
  }
  if (queue) Queue(std::move(report));
  LeaveCriticalSection(&lock_);
  return 0;
}

void Monitor::Queue(Report report) {
  std::lock_guard<std::mutex> hold(queue_mutex_);
  report.number = ++queued_;
  queue_.push_back(std::move(report));
  queue_changed_.notify_all();
}

void Monitor::ReportLoop() {
  std::unique_lock<std::mutex> hold(queue_mutex_);
  for (;;) {
    queue_changed_.wait(hold, [this] { return !queue_.empty() || queue_closing_; });
    if (queue_.empty()) return;  // closing and nothing left
    Report& head = queue_.front();
    // A settle request wants its reports now: their renames have settled.
    bool settling = head.number <= settle_upto_;
    if (IsRenameKind(head.event.kind) && !settling) {
      int32_t left = static_cast<int32_t>(head.reported_ms + Dispatcher::kRenamePauseMs -
                                          GetTickCount());
      if (left > 0) {
        queue_changed_.wait_for(hold, std::chrono::milliseconds(left));
        continue;
      }
    }
    Report report = std::move(head);
    queue_.pop_front();
    // The events due now behind it are stored together with it.
    std::vector<std::pair<FileEvent, uint32_t>> due;
    const uint32_t now = GetTickCount();
    auto due_ms = [&](const Report& r) {
      return r.number <= settle_upto_ ? now - Dispatcher::kRenamePauseMs : r.reported_ms;
    };
    if (!report.deletion) {
      due.emplace_back(report.event, due_ms(report));
      while (!queue_.empty() && due.size() < Dispatcher::kUnitEvents) {
        const Report& next = queue_.front();
        if (next.deletion) break;
        if (IsRenameKind(next.event.kind) && next.number > settle_upto_ &&
            static_cast<int32_t>(next.reported_ms + Dispatcher::kRenamePauseMs - now) > 0) {
          break;
        }
        due.emplace_back(next.event, due_ms(next));
        report.number = next.number;
        queue_.pop_front();
      }
    }
    hold.unlock();
    EnterCriticalSection(&lock_);
    if (databases_open_) {
      ++events_handled_;
      if (!report.deletion) {
        dispatcher_->DispatchTogether(due);
      } else if (!dispatcher_->AddPendingDeletion(report.event.source)) {
        Trace("%s", kCallbacks[report.source].allocation_failed);
      }
    }
    LeaveCriticalSection(&lock_);
    hold.lock();
    handed_over_ = report.number;
    queue_changed_.notify_all();
  }
}

LRESULT Monitor::Settle() {
  if (!started_) return kNotReady;
  if (!nvplat::SyncDirectoryWatches(kSettleWatchesMs)) {
    Trace("Settling: the directory watches did not catch up within %u ms\n", kSettleWatchesMs);
  }
  {
    std::unique_lock<std::mutex> hold(queue_mutex_);
    uint64_t target = queued_;
    if (target > settle_upto_) settle_upto_ = target;
    queue_changed_.notify_all();
    // The report thread always gets on (a dispatch ends); it ends only at
    // the stop sequence, which runs on this thread after this returns.
    queue_changed_.wait(hold, [&] { return handed_over_ >= target || queue_closing_; });
  }
  EnterCriticalSection(&lock_);
  if (databases_open_) Poll();
  LeaveCriticalSection(&lock_);
  return kSettled;
}

void Monitor::Stop() {
  // The watches end first and what they reported is handed over, so that no
  // callback can meet a closed or freed database.
  for (QMFSWatchNT*& watcher : watchers_) {
    delete watcher;
    watcher = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    queue_closing_ = true;
    queue_changed_.notify_all();
  }
  if (report_thread_.joinable()) report_thread_.join();
  // The root is gone: writing the status would make a new one.
  if (!root_gone_) PublishStatus(false, true);
  CloseDatabases();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    DWORD& answer = hook_answers_[letter - 'C'];
    if (answer == 0 || (drive_mask_ & (1u << (letter - 'A'))) == 0) continue;
    char byte = letter;
    answer = Control(device_, IOCTL_NVSYS_UNHOOK_DRIVE, &byte, 1, &byte, 1);
    Trace("UNHOOK %c  \n", static_cast<char>(answer));
  }
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  // The service entry went with the machine root, and the driver ends by
  // itself; asking the service manager would make a new root.
  if (root_gone_) return;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status;
  if (service != nullptr) {
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
  }
  service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  if (manager != nullptr) CloseServiceHandle(manager);
}

}  // namespace nvmon
