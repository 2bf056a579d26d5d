// QMFSWatchNT: directory watches, one thread each.
//
// Ownership:
//   QMFSWatchRecord   owner's list; freed by the destructor
//   QMFSWatchControl  shared (reference counted) by the record and the thread:
//                     the stop flag and the thread's folder handle, so that
//                     EndWatch can reach a running thread without touching
//                     memory the thread owns
//   Context           the thread's own: a copy of the record, the
//                     notification, the OVERLAPPED (hEvent = the context) and
//                     the 32768-byte change buffer; freed by the thread
//
// Stopping (EndWatch): set the stop flag, cancel the outstanding read, queue
// a no-op completion so that the thread's alertable sleep returns, then wait
// for the thread. The thread checks the flag before each read and before
// each name it delivers, cancels its own read, drains its completions, closes
// its handle and frees its context. Nothing is killed, so no lock is ever
// left held.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "qorutils.h"
#include "win32/debug.h"
#include "win32/dirwatch.h"
#include "win32/files.h"

struct QMFSWatchControl {
  std::atomic<bool> stop{false};
  std::mutex mu;
  HANDLE directory = nullptr;  // guarded by mu: the thread's open folder handle
  bool settled = false;        // guarded by mu: the first read was issued, or the thread ended
  std::condition_variable settled_cv;
  DWORD thread_id = 0;
  std::atomic<int> refs{2};    // the record and the thread

  void Release() {
    if (--refs == 0) delete this;
  }
};

namespace {

constexpr DWORD kChangeBuffer = 32768;
constexpr DWORD kEndWatchPatienceMs = 2000;

// The library lock: one per process, set up when the library is loaded.
struct LibraryLock {
  CRITICAL_SECTION section;
  LibraryLock() { InitializeCriticalSection(&section); }
};
LibraryLock g_library_lock;

struct Context {
  QMFSWatchRecord record;  // a copy; the thread never touches the owner's record
  QMFSWatchNotification notification;
  OVERLAPPED overlapped;
  alignas(8) BYTE buffer[kChangeBuffer];
  QMFSWatchControl* control;
  bool lost_reported;  // an overflow was reported and no entries came since
};

// UTF-16 from the platform -> the UTF-8 bytes on disk, exactly: pairs become
// four bytes, a lone 0xDC80..0xDCFF the single byte it stands for (see
// win32/dirwatch.h); any other lone surrogate is written in the three-byte
// form so that nothing is dropped.
std::string ToBytes(const WCHAR* text, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(char(c - 0xDC00));
      continue;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void CALLBACK Completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  // A cancelled read carries nothing, and its context may be on its way out.
  if (error == ERROR_OPERATION_ABORTED) return;
  auto* ctx = static_cast<Context*>(overlapped->hEvent);
  if (error != ERROR_SUCCESS || bytes == 0) {
    // Changes were lost (or the folder went away; the next read says so).
    // The entries of earlier reads were delivered once and are not repeated.
    if (!ctx->lost_reported && error != ERROR_ACCESS_DENIED) {
      ctx->lost_reported = true;
      char line[400];
      snprintf(line, sizeof line,
               "QMFSWatchNT: changes under %s were lost (error %u); the watch goes on\n",
               ctx->record.directory, error);
      OutputDebugStringA(line);
    }
    return;
  }
  ctx->lost_reported = false;
  EnterCriticalSection(&g_library_lock.section);
  for (DWORD at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
    if (ctx->control->stop.load()) break;
    FILE_NOTIFY_INFORMATION info;
    memcpy(&info, ctx->buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    DWORD name_at = at + DWORD(offsetof(FILE_NOTIFY_INFORMATION, FileName));
    if (name_at + info.FileNameLength > bytes) break;  // never read past what was filled
    std::string name = ToBytes(reinterpret_cast<const WCHAR*>(ctx->buffer + name_at),
                               info.FileNameLength / sizeof(WCHAR));
    if (name.size() >= sizeof ctx->notification.name) {
      char line[400];
      snprintf(line, sizeof line, "QMFSWatchNT: a name of %zu bytes under %s is too long; skipped\n",
               name.size(), ctx->record.directory);
      OutputDebugStringA(line);
    } else {
      memcpy(ctx->notification.name, name.c_str(), name.size() + 1);
      ctx->notification.action = info.Action;
      ctx->notification.reserved = 0;
      if (ctx->record.callback != nullptr) ctx->record.callback(&ctx->notification);
    }
    if (info.NextEntryOffset == 0) break;
    at += info.NextEntryOffset;
  }
  LeaveCriticalSection(&g_library_lock.section);
}

// The first read of a watch has been issued (the kernel watches the whole
// tree from then on) or the watch thread gave up: BeginWatch may return.
void Settled(QMFSWatchControl* control) {
  std::lock_guard<std::mutex> lock(control->mu);
  control->settled = true;
  control->settled_cv.notify_all();
}

DWORD WINAPI WatchThread(void* parameter) {
  std::unique_ptr<Context> start(static_cast<Context*>(parameter));
  Context* ctx = start.get();
  QMFSWatchControl* control = ctx->control;
  // Critical-error boxes do not exist here; nothing to switch off.
  HANDLE dir = CreateFileA(ctx->record.directory, FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                           nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    Settled(control);
    control->Release();
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(control->mu);
    control->directory = dir;
  }
  ctx->overlapped.hEvent = ctx;
  while (!control->stop.load()) {
    BOOL reading = ReadDirectoryChangesW(dir, ctx->buffer, kChangeBuffer, ctx->record.subtree,
                                         ctx->record.filter, nullptr, &ctx->overlapped, Completed);
    Settled(control);
    if (!reading) break;  // the folder is gone
    SleepEx(INFINITE, TRUE);
  }
  Settled(control);
  // Cancel our own read and run its (empty) completion here, before the
  // context it points into is freed.
  if (nvplat::CancelDirectoryReads(dir)) {
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(control->mu);
    control->directory = nullptr;
  }
  CloseHandle(dir);
  control->Release();
  return 0;
}

}  // namespace

QMFSWatchNT::QMFSWatchNT() = default;

QMFSWatchNT::~QMFSWatchNT() {
  // From the head: end the watch, unlink it, free it. EndWatch walks the
  // list from the head, so a record is unlinked before it is freed.
  while (head_ != nullptr) {
    cursor_ = head_;
    EndWatch(cursor_->id);
    head_ = cursor_->next;
    if (cursor_->control != nullptr) cursor_->control->Release();
    delete cursor_;
  }
  cursor_ = last_added_ = starting_ = nullptr;
}

DWORD QMFSWatchNT::AddWatch(const char* directory, DWORD filter, int subtree, QMCallback callback) {
  if (directory == nullptr || strlen(directory) >= sizeof(QMFSWatchRecord::directory)) return 0;
  auto* record = new (std::nothrow) QMFSWatchRecord{};
  if (record == nullptr) return 0;
  ++count_;
  record->id = next_id_++;
  strcpy(record->directory, directory);
  record->filter = filter;
  record->subtree = subtree;
  record->callback = callback;
  record->owner = this;
  record->next = head_;
  head_ = record;
  last_added_ = record;
  return record->id;
}

void QMFSWatchNT::BeginWatch(DWORD id) {
  for (cursor_ = head_; cursor_ != nullptr; cursor_ = cursor_->next) {
    if ((id != 0 && cursor_->id != id) || cursor_->thread != nullptr) continue;
    starting_ = cursor_;
    auto* ctx = new (std::nothrow) Context{};
    auto* control = new (std::nothrow) QMFSWatchControl;
    if (ctx == nullptr || control == nullptr) {
      delete ctx;
      delete control;
      return;
    }
    ctx->record = *cursor_;
    ctx->record.next = nullptr;
    ctx->notification.id = cursor_->id;
    memcpy(ctx->notification.directory, cursor_->directory, sizeof ctx->notification.directory);
    ctx->control = control;
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WatchThread, ctx, 0, &thread_id);
    if (thread == nullptr) {
      delete ctx;
      delete control;
      return;
    }
    control->thread_id = thread_id;
    if (cursor_->control != nullptr) cursor_->control->Release();
    cursor_->control = control;
    cursor_->thread = thread;
    cursor_->thread_id = thread_id;
    {
      // The record holds its reference, so the control outlives the thread.
      std::unique_lock<std::mutex> lock(control->mu);
      control->settled_cv.wait(lock, [control] { return control->settled; });
    }
    return;
  }
}

void QMFSWatchNT::EndWatch(DWORD id) {
  for (QMFSWatchRecord* r = head_; r != nullptr; r = r->next) {
    if (id != 0 && r->id != id) continue;
    if (r->thread != nullptr) {
      QMFSWatchControl* control = r->control;
      control->stop = true;
      {
        std::lock_guard<std::mutex> lock(control->mu);
        if (control->directory != nullptr) nvplat::CancelDirectoryReads(control->directory);
      }
      if (control->thread_id == GetCurrentThreadId()) {
        // Called from this watch's own callback: the thread ends when the
        // callback returns.
      } else {
        nvplat::QueueCompletion(control->thread_id, [] {});
        if (WaitForSingleObject(r->thread, kEndWatchPatienceMs) == WAIT_TIMEOUT) {
          char line[400];
          snprintf(line, sizeof line,
                   "QMFSWatchNT: the watch of %s ends when its running callback returns\n",
                   r->directory);
          OutputDebugStringA(line);
        }
      }
      CloseHandle(r->thread);
      r->thread = nullptr;
      r->directory_handle = nullptr;
      r->thread_id = 0;
    }
    if (id != 0) break;
  }
}
