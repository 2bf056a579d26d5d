// Mutexes: unnamed ones inside the process, named ones across the machine.
//
// A named mutex is a lock file under the machine root, mutexes/<encoded name>
// (0600), shared by every process that has the name open:
//
//   byte 0 of the file   the "held" marker: '1' while some thread owns the
//                        mutex, '0' (or no byte) when it is free
//   lock on byte 0       exclusive OFD lock, held by the owning process
//   lock on byte 1       shared OFD lock, held by every process that has a
//                        handle to the name: the name "exists" while any
//                        process holds one (OpenMutexA looks for it)
//
// Each process keeps one core per name with the owning thread and the
// recursion count; threads of one process contend on the core, processes on
// the byte-0 lock. An owner that dies loses its locks with its descriptors
// but leaves the marker at '1': the next owner finds it and gets
// WAIT_ABANDONED. A thread that ends while owning a mutex gives it up the
// same way. Creating and opening run under flock() of the file (the "gate"),
// so that "does the name exist" and "now it does" happen as one step.
//
// The marker is read and written through a shared mapping of the file's
// first page, so taking a free mutex costs one system call (the byte-0 lock)
// and releasing it one (the unlock); the lock calls order the marker's
// accesses between processes. Where the file cannot be mapped the marker is
// read and written with pread/pwrite instead (two more calls per take, one
// more per release). Both forms share the same bytes, so processes of either
// kind work together.
//
// Names are encoded into file names: letters, digits, '.', '-' and '_' stay,
// every other byte becomes %XX (so '\' is fine); names that would be too long
// for a file name keep their first 100 characters plus a 128-bit hash.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "sync_internal.h"
#include "win32/machine.h"

namespace nvplat {
namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kExistsByte = 1;

// System calls made for named mutexes (see NamedMutexSystemCalls).
std::atomic<uint64_t> g_system_calls{0};

void Count(uint64_t calls = 1) { g_system_calls.fetch_add(calls, std::memory_order_relaxed); }

struct MutexCore {
  ~MutexCore() {
    if (marker != nullptr) {
      Count();
      munmap(marker, MarkerMapSize());
    }
    if (fd >= 0) {
      Count();
      close(fd);
    }
  }
  static size_t MarkerMapSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }
  // All fields under WaitLock().
  bool named = false;
  int fd = -1;            // the lock file (named)
  char* marker = nullptr;  // byte 0 of the lock file, mapped shared; null: use pread/pwrite
  bool kernel_waiter = false;  // a thread sleeps in the kernel's queue for byte 0
  DWORD owner = 0;        // owning thread id, 0 = free in this process
  DWORD count = 0;        // recursion count of the owner
  bool abandoned = false;  // unnamed: the last owner ended while owning
};

// Mutexes owned per thread, to give them up when the thread ends.
std::map<DWORD, std::vector<std::weak_ptr<MutexCore>>>& OwnedByThread() {
  static auto* owned = new std::map<DWORD, std::vector<std::weak_ptr<MutexCore>>>;
  return *owned;
}

// Gives up this thread's mutexes when it ends without ReleaseMutex, for
// threads the layer did not start (those do it in their own frame).
struct ThreadEndGuard {
  ~ThreadEndGuard() { AbandonMutexesOf(CurrentThreadId()); }
};

bool SetByteLock(int fd, off_t byte, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  Count();
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
    Count();
  }
  return true;
}

bool ByteLockedByOthers(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void WriteMarker(int fd, char value) {
  Count();
  while (pwrite(fd, &value, 1, 0) < 0 && errno == EINTR) Count();
}

char ReadMarker(int fd) {
  char value = '0';
  ssize_t n;
  do {
    Count();
    n = pread(fd, &value, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? value : '0';
}

// The marker of a core through its mapping when it has one.
void WriteMarker(const MutexCore& c, char value) {
  if (c.marker != nullptr) {
    __atomic_store_n(c.marker, value, __ATOMIC_RELEASE);
  } else {
    WriteMarker(c.fd, value);
  }
}

char ReadMarker(const MutexCore& c) {
  if (c.marker != nullptr) return __atomic_load_n(c.marker, __ATOMIC_ACQUIRE);
  return ReadMarker(c.fd);
}

class MutexObject : public Waitable {
 public:
  explicit MutexObject(std::shared_ptr<MutexCore> core) : core_(std::move(core)) {}

  DWORD TryTake(uint64_t) override {
    MutexCore& c = *core_;
    const DWORD self = CurrentThreadId();
    if (c.owner == self) {
      ++c.count;
      return WAIT_OBJECT_0;
    }
    if (c.owner != 0) return kNotSignalled;
    bool abandoned;
    if (c.named) {
      if (!SetByteLock(c.fd, kOwnerByte, F_WRLCK)) return kNotSignalled;
      return OwnLocked();
    }
    abandoned = c.abandoned;
    c.abandoned = false;
    return Own(abandoned);
  }
  bool NeedsPolling() const override { return core_->named; }

  // REQUIRES: WaitLock held, named, no owner, and this process holds the
  // byte-0 lock. Makes the calling thread the owner.
  DWORD OwnLocked() {
    bool abandoned = ReadMarker(*core_) == '1';
    WriteMarker(*core_, '1');
    return Own(abandoned);
  }

  MutexCore& core() { return *core_; }

  // REQUIRES: WaitLock held.
  DWORD Own(bool abandoned) {
    const DWORD self = CurrentThreadId();
    core_->owner = self;
    core_->count = 1;
    OwnedByThread()[self].push_back(core_);
    static thread_local ThreadEndGuard guard;
    (void)guard;
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  // REQUIRES: WaitLock held.
  bool Release() {
    MutexCore& c = *core_;
    const DWORD self = CurrentThreadId();
    if (c.owner != self) return false;
    if (--c.count > 0) return true;
    c.owner = 0;
    if (c.named) {
      WriteMarker(c, '0');
      SetByteLock(c.fd, kOwnerByte, F_UNLCK);
    }
    auto& owned = OwnedByThread()[self];
    std::erase_if(owned, [&](const std::weak_ptr<MutexCore>& w) {
      auto p = w.lock();
      return !p || p == core_;
    });
    if (owned.empty()) OwnedByThread().erase(self);
    return true;
  }

 private:
  std::shared_ptr<MutexCore> core_;
};

// Named cores of this process. Under WaitLock().
std::map<std::string, std::weak_ptr<MutexCore>>& NamedCores() {
  static auto* cores = new std::map<std::string, std::weak_ptr<MutexCore>>;
  return *cores;
}

uint64_t Fnv1a(const std::string& text, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string EncodeName(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
      out += char(ch);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  if (out.size() > 200) {
    char hash[40];
    snprintf(hash, sizeof hash, "~%016llx%016llx",
             static_cast<unsigned long long>(Fnv1a(name, 0xcbf29ce484222325ull)),
             static_cast<unsigned long long>(Fnv1a(name, 0x84222325cbf29ce4ull)));
    out = out.substr(0, 100) + hash;
  }
  return out;
}

std::string LockFilePath(const std::string& name) {
  std::string dir = MachinePath("mutexes");
  Count();
  mkdir(dir.c_str(), 0700);
  return dir + "/" + EncodeName(name);
}

// Opens (creating when `create`) the name's lock file and joins the processes
// that hold the name. *existed tells whether another process held it already.
// -1 with the last error set on failure; ERROR_FILE_NOT_FOUND when !create
// and no process holds the name.
int JoinName(const std::string& name, bool create, bool* existed) {
  std::string path = LockFilePath(name);
  int fd;
  do {
    Count();
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);  // ENOENT: ERROR_FILE_NOT_FOUND
    return -1;
  }
  Count(3);  // the gate's lock and unlock, the look at the exists byte
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  *existed = ByteLockedByOthers(fd, kExistsByte);
  // Nobody holds the name: this is a new mutex, whatever a process that
  // died long ago left in the marker.
  if (create && !*existed) WriteMarker(fd, '0');
  bool joined = (create || *existed) && SetByteLock(fd, kExistsByte, F_RDLCK);
  flock(fd, LOCK_UN);
  if (!joined) {
    Count();
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  return fd;
}

// Maps the marker byte of a joined lock file; null when the file is empty
// (a mapping past the end would fault) or cannot be mapped.
char* MapMarker(int fd) {
  struct stat st;
  Count(2);
  if (fstat(fd, &st) != 0 || st.st_size < 1) return nullptr;
  void* p = mmap(nullptr, MutexCore::MarkerMapSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// The process's core for a name, joining the name when the process has none.
std::shared_ptr<MutexCore> CoreForName(const std::string& name, bool create, bool* existed) {
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    auto it = NamedCores().find(name);
    if (it != NamedCores().end()) {
      if (auto core = it->second.lock()) {
        *existed = true;
        return core;
      }
    }
  }
  // Joining does file I/O; do it without WaitLock, then publish the core
  // unless another thread of this process was faster.
  int fd = JoinName(name, create, existed);
  if (fd < 0) return nullptr;
  auto core = std::make_shared<MutexCore>();
  core->named = true;
  core->fd = fd;
  core->marker = MapMarker(fd);
  std::shared_ptr<MutexCore> winner;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    auto& slot = NamedCores()[name];
    winner = slot.lock();
    if (!winner) {
      slot = core;
      return core;
    }
  }
  *existed = true;
  return winner;  // `core` closes its descriptor; the winner holds the name
}

}  // namespace

uint64_t NamedMutexSystemCalls() { return g_system_calls.load(std::memory_order_relaxed); }

DWORD WaitForNamedMutex(HANDLE mutex, DWORD milliseconds) {
  auto object = milliseconds == INFINITE ? LookupHandleAs<MutexObject>(mutex) : nullptr;
  if (!object || !object->core().named) return WaitForSingleObject(mutex, milliseconds);
  MutexCore& c = object->core();
  bool ordinary = false;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    DWORD taken = object->TryTake(0);
    if (taken != kNotSignalled) return taken;
    // A thread of this process owns it, or already sleeps in the kernel's
    // queue (the lock is the process's, not the thread's): the ordinary wait.
    ordinary = c.owner != 0 || c.kernel_waiter;
    if (!ordinary) c.kernel_waiter = true;
  }
  if (ordinary) return WaitForSingleObject(mutex, INFINITE);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kOwnerByte;
  fl.l_len = 1;
  int rc;
  do {
    Count();
    rc = fcntl(c.fd, F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    c.kernel_waiter = false;
    // Another thread of this process may have taken the mutex while this one
    // slept (its non-blocking lock succeeds as soon as the byte is free, and
    // the lock then belongs to both): it owns the mutex, this thread waits.
    // It may even have released it since, and with it the lock this thread
    // was granted; so the lock is taken once more before owning.
    if (rc == 0 && c.owner == 0 && SetByteLock(c.fd, kOwnerByte, F_WRLCK)) {
      return object->OwnLocked();
    }
  }
  return WaitForSingleObject(mutex, INFINITE);
}

void AbandonMutexesOf(DWORD thread_id) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    auto it = OwnedByThread().find(thread_id);
    if (it == OwnedByThread().end()) return;
    for (auto& weak : it->second) {
      auto core = weak.lock();
      if (!core || core->owner != thread_id) continue;
      core->owner = 0;
      core->count = 0;
      if (core->named) {
        SetByteLock(core->fd, kOwnerByte, F_UNLCK);  // the marker stays '1'
      } else {
        core->abandoned = true;
      }
      changed = true;
    }
    OwnedByThread().erase(it);
  }
  if (changed) NotifyWaiters();
}

}  // namespace nvplat

using nvplat::MutexObject;

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES /*security*/, BOOL initial_owner, LPCSTR name) {
  std::shared_ptr<nvplat::MutexCore> core;
  bool existed = false;
  if (name == nullptr || name[0] == '\0') {
    core = std::make_shared<nvplat::MutexCore>();
  } else {
    core = nvplat::CoreForName(name, true, &existed);
    if (!core) return nullptr;
  }
  auto object = std::make_shared<MutexObject>(core);
  if (initial_owner) {
    // Ownership only if it can be had at once (see the header).
    std::lock_guard<std::mutex> lock(nvplat::WaitLock());
    object->TryTake(0);
  }
  HANDLE handle = nvplat::InsertHandle(std::move(object));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenMutexA(DWORD /*access*/, BOOL /*inherit*/, LPCSTR name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto core = nvplat::CoreForName(name, false, &existed);
  if (!core) return nullptr;
  HANDLE handle = nvplat::InsertHandle(std::make_shared<MutexObject>(core));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = nvplat::LookupHandleAs<MutexObject>(mutex);
  if (!object) return FALSE;
  bool released;
  {
    std::lock_guard<std::mutex> lock(nvplat::WaitLock());
    released = object->Release();
  }
  if (!released) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  nvplat::NotifyWaiters();
  return TRUE;
}

}  // extern "C"
