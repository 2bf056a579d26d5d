// ReadDirectoryChangesW: one TreeWatch (dirwatch_engine.h) per watched folder
// handle, created by the first read on the handle.
//
// A handle's watch state lives in a table keyed by the handle, holding a weak
// reference to the handle's object: the handle table owns folder handles (the
// file layer's objects), so a closed handle shows as an expired reference. A
// janitor thread looks for those four times a second and ends their watches,
// completing a read still outstanding with ERROR_OPERATION_ABORTED; a handle
// value reused for a new object is recognised the same way.
//
// Reads are completed on the engine's reader thread: it fills the caller's
// buffer under the watch's lock, then queues the caller's completion routine
// to the thread that issued the read (nvplat::QueueCompletion), where it runs
// at that thread's next alertable wait, as the platform runs completion
// routines.
#include "win32/dirwatch.h"

#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "dirwatch_engine.h"
#include "kernel/handles.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace nvplat {
namespace {

constexpr DWORD kEntryHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

// UTF-8 bytes -> UTF-16, exactly; a byte outside valid UTF-8 becomes 0xDC00 +
// byte (see dirwatch.h).
void AppendUtf16(const std::string& bytes, std::u16string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are invalid.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      out->push_back(char16_t(0xDC00 + c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
    i += len;
  }
}

struct Read {
  LPVOID buffer = nullptr;
  DWORD length = 0;
  LPOVERLAPPED overlapped = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  DWORD thread_id = 0;
};

struct Watch {
  std::weak_ptr<KernelObject> owner;
  std::weak_ptr<Watch> self;
  // Shared so that SyncDirectoryWatches can use it without the lock while
  // Retire may drop it; never destroyed by its own reader thread.
  std::shared_ptr<TreeWatch> tree;
  std::mutex mu;
  // guarded by mu: changes of the engine (counted as TreeWatch::taken) whose
  // read was answered and, for a read with a completion routine, whose
  // routine has run.
  uint64_t delivered = 0;
  std::condition_variable delivered_cv;
  std::optional<Read> pending;       // guarded by mu: the outstanding asynchronous read
  bool blocking = false;             // guarded by mu: a blocking read is waiting
  bool cancel_blocking = false;      // guarded by mu
  bool closed = false;               // guarded by mu: the handle is gone
  std::condition_variable blocking_cv;
};

struct Table {
  std::mutex mu;
  std::unordered_map<HANDLE, std::shared_ptr<Watch>> watches;
  bool janitor_started = false;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: reader threads may outlive exit
  return *table;
}

// Packs queued changes into the read's buffer. Returns false when there is
// nothing to answer yet; else the error code and byte count of the answer.
bool Fill(Watch& w, const Read& read, DWORD* error, DWORD* bytes) {
  if (w.closed) {
    *error = ERROR_OPERATION_ABORTED;
    *bytes = 0;
    return true;
  }
  auto* out = static_cast<BYTE*>(read.buffer);
  DWORD used = 0;
  DWORD last = 0;
  bool any = false, marker = false, too_big = false;
  std::u16string name;
  auto accept = [&](const TreeChange& change) {
    // An entry too big for the buffer is answered alone, as lost changes;
    // what follows it waits for the next read.
    if (too_big) return false;
    if (change.action == 0) {
      marker = !any;
      return !any;
    }
    name.clear();
    std::string windows_name = change.name;
    for (char& c : windows_name) {
      if (c == '/') c = '\\';
    }
    AppendUtf16(windows_name, &name);
    DWORD name_bytes = DWORD(name.size() * sizeof(char16_t));
    DWORD size = (kEntryHeader + name_bytes + 3) & ~DWORD(3);
    if (used + size > read.length) {
      // One entry that does not fit an empty buffer can never be delivered.
      if (!any) too_big = true;
      return too_big;
    }
    FILE_NOTIFY_INFORMATION header{};
    header.Action = change.action;
    header.FileNameLength = name_bytes;
    if (any) {
      DWORD next = used - last;
      memcpy(out + last + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &next, sizeof next);
    }
    memcpy(out + used, &header, kEntryHeader);
    memcpy(out + used + kEntryHeader, name.data(), name_bytes);
    memset(out + used + kEntryHeader + name_bytes, 0, size - kEntryHeader - name_bytes);
    last = used;
    used += size;
    any = true;
    return true;
  };
  // The engine hands a lost-changes marker over only first in a take. When
  // everything taken before it was skipped, take again: else the marker
  // would stay queued behind nothing, and the engine, which drops changes
  // until its marker is taken, would fall silent for good.
  while (w.tree->Take(accept) > 0 && !any && !marker && !too_big) {
  }
  if (any) {
    *error = ERROR_SUCCESS;
    *bytes = used;
    return true;
  }
  if (marker || too_big) {
    *error = ERROR_NOTIFY_ENUM_DIR;
    *bytes = 0;
    return true;
  }
  if (w.tree->root_gone()) {
    *error = ERROR_ACCESS_DENIED;
    *bytes = 0;
    return true;
  }
  return false;
}

// REQUIRES: w.mu held.
void MarkDelivered(Watch& w, uint64_t upto) {
  if (upto <= w.delivered) return;
  w.delivered = upto;
  w.delivered_cv.notify_all();
}

// upto: the engine's taken() count this answer covers (0: none).
// REQUIRES: w.mu held.
void Deliver(Watch& w, const Read& read, DWORD error, DWORD bytes, uint64_t upto) {
  read.overlapped->Internal = error;
  read.overlapped->InternalHigh = bytes;
  if (read.routine != nullptr) {
    auto routine = read.routine;
    auto overlapped = read.overlapped;
    std::weak_ptr<Watch> weak = w.self;
    // A thread that has ended meanwhile gets nothing, as on the platform.
    QueueCompletion(read.thread_id, [routine, error, bytes, overlapped, weak, upto] {
      routine(error, bytes, overlapped);
      if (auto strong = weak.lock()) {
        std::lock_guard<std::mutex> lock(strong->mu);
        MarkDelivered(*strong, upto);
      }
    });
  } else {
    MarkDelivered(w, upto);
    if (read.overlapped->hEvent != nullptr) SetEvent(read.overlapped->hEvent);
  }
}

// REQUIRES: w.mu held.
void TryComplete(Watch& w) {
  if (w.blocking) {
    w.blocking_cv.notify_all();
    return;
  }
  if (!w.pending) return;
  DWORD error, bytes;
  if (!Fill(w, *w.pending, &error, &bytes)) return;
  Read read = *w.pending;
  w.pending.reset();
  Deliver(w, read, error, bytes, w.tree ? w.tree->taken() : 0);
}

// Ends a watch whose handle is gone. The engine is destroyed outside the
// watch's lock (its reader may be waiting for that lock to complete a read),
// and by this thread, which holds a reference meanwhile, never by the reader.
void Retire(const std::shared_ptr<Watch>& w) {
  std::shared_ptr<TreeWatch> tree;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->closed = true;
    TryComplete(*w);
    w->delivered_cv.notify_all();
    tree = std::move(w->tree);
  }
  tree.reset();
}

// Ends the watches of closed handles.
void Janitor() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<std::shared_ptr<Watch>> gone;
    {
      Table& t = TheTable();
      std::lock_guard<std::mutex> lock(t.mu);
      for (auto it = t.watches.begin(); it != t.watches.end();) {
        if (it->second->owner.expired()) {
          gone.push_back(std::move(it->second));
          it = t.watches.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : gone) Retire(w);
  }
}

std::shared_ptr<Watch> WatchFor(HANDLE handle, bool start, BOOL subtree, DWORD filter) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Table& t = TheTable();
  std::unique_lock<std::mutex> lock(t.mu);
  auto it = t.watches.find(handle);
  if (it != t.watches.end()) {
    if (it->second->owner.lock() == object) return it->second;
    // A reused handle value whose old watch the janitor has not ended yet.
    std::shared_ptr<Watch> old = std::move(it->second);
    t.watches.erase(it);
    lock.unlock();
    Retire(old);
    lock.lock();
    it = t.watches.find(handle);
    if (it != t.watches.end() && it->second->owner.lock() == object) return it->second;
  }
  if (!start) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  std::string host = FileHostPath(handle);
  struct stat st;
  if (host.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  TreeWatchOptions options;
  options.subtree = subtree != FALSE;
  options.files = filter & FILE_NOTIFY_CHANGE_FILE_NAME;
  options.dirs = filter & FILE_NOTIFY_CHANGE_DIR_NAME;
  options.writes = filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  options.attributes = filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY |
                                 FILE_NOTIFY_CHANGE_CREATION);
  options.access = filter & FILE_NOTIFY_CHANGE_LAST_ACCESS;
  options.excluded = MachineRoot();
  options.skip_backslash_names = true;  // such names have no drive path
  if (const char* limit = getenv("NIVORAS_WATCH_QUEUE")) {
    long n = strtol(limit, nullptr, 10);
    if (n > 0) options.max_queued = size_t(n);
  }
  int error = 0;
  auto tree = TreeWatch::Start(host, options, &error);
  if (!tree) {
    SetLastError(error == EMFILE || error == ENFILE || error == ENOSPC
                     ? ERROR_TOO_MANY_OPEN_FILES
                     : error == ENOENT ? ERROR_ACCESS_DENIED : ErrorFromErrno(error));
    return nullptr;
  }
  auto w = std::make_shared<Watch>();
  w->self = w;
  w->owner = object;
  w->tree = std::move(tree);
  std::weak_ptr<Watch> weak = w;
  w->tree->SetReadyCallback([weak] {
    if (auto strong = weak.lock()) {
      std::lock_guard<std::mutex> guard(strong->mu);
      TryComplete(*strong);
    }
  });
  t.watches[handle] = w;
  if (!t.janitor_started) {
    t.janitor_started = true;
    std::thread(Janitor).detach();
  }
  return w;
}

}  // namespace

BOOL CancelDirectoryReads(HANDLE directory) {
  auto w = WatchFor(directory, false, FALSE, 0);
  if (!w) return FALSE;
  std::lock_guard<std::mutex> lock(w->mu);
  if (w->blocking) {
    w->cancel_blocking = true;
    w->blocking_cv.notify_all();
    return TRUE;
  }
  if (!w->pending) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  Read read = *w->pending;
  w->pending.reset();
  Deliver(*w, read, ERROR_OPERATION_ABORTED, 0, 0);
  return TRUE;
}

BOOL SyncDirectoryWatches(DWORD timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::shared_ptr<Watch>> watches;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto& [handle, w] : t.watches) watches.push_back(w);
  }
  bool in_time = true;
  for (auto& w : watches) {
    std::shared_ptr<TreeWatch> tree;
    {
      std::lock_guard<std::mutex> lock(w->mu);
      tree = w->tree;
    }
    if (!tree) continue;  // its handle was closed
    uint64_t target = 0;
    // Never with w->mu held: the reader takes it to answer a read.
    if (!tree->Sync(deadline, &target)) in_time = false;
    tree.reset();
    std::unique_lock<std::mutex> lock(w->mu);
    if (!w->delivered_cv.wait_until(lock, deadline,
                                    [&] { return w->delivered >= target || w->closed; })) {
      in_time = false;
    }
  }
  if (!in_time) SetLastError(ERROR_TIMEOUT);
  return in_time ? TRUE : FALSE;
}

FolderPresence::FolderPresence(const std::string& host_path) : path_(host_path) {
  struct stat st;
  if (stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
    known_ = true;
  }
}

bool FolderPresence::Gone() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode) || (known_ && (st.st_dev != device_ || st.st_ino != inode_));
}

}  // namespace nvplat

extern "C" BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length,
                                      BOOL watch_subtree, DWORD notify_filter,
                                      LPDWORD bytes_returned, LPOVERLAPPED overlapped,
                                      LPOVERLAPPED_COMPLETION_ROUTINE completion_routine) {
  using namespace nvplat;
  if (buffer == nullptr || buffer_length < kEntryHeader + 4 ||
      reinterpret_cast<uintptr_t>(buffer) % 4 != 0 || notify_filter == 0 ||
      (overlapped == nullptr && bytes_returned == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto w = WatchFor(directory, true, watch_subtree, notify_filter);
  if (!w) return FALSE;
  Read read{buffer, buffer_length, overlapped, completion_routine, GetCurrentThreadId()};
  std::unique_lock<std::mutex> lock(w->mu);
  if (w->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (w->pending || w->blocking) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (w->tree->root_gone() && !w->tree->queued()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (overlapped != nullptr) {
    if (bytes_returned != nullptr) *bytes_returned = 0;
    w->pending = read;
    TryComplete(*w);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Blocking read.
  w->blocking = true;
  w->cancel_blocking = false;
  DWORD error = 0, bytes = 0;
  for (;;) {
    if (w->cancel_blocking) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    if (Fill(*w, read, &error, &bytes)) break;
    w->blocking_cv.wait_for(lock, std::chrono::milliseconds(250));
  }
  if (w->tree) MarkDelivered(*w, w->tree->taken());
  w->blocking = false;
  *bytes_returned = bytes;
  SetLastError(error);
  return error == ERROR_SUCCESS || error == ERROR_NOTIFY_ENUM_DIR;
}
