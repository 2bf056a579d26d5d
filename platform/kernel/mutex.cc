// Mutexes: unnamed ones inside the process, named ones across the machine.
//
// A named mutex is a lock file under the machine root, mutexes/<encoded name>
// (0600), shared by every process that has the name open. Each such process
// maps the file's first 128 bytes shared and reads and writes them directly:
//
//   offset  size  field
//   0       4     magic: the bytes 'N' 'V' 'M' 'X'; written last when the
//                 block is set up, so a block without it is not set up
//   4       4     version of this layout: 1
//   8       4     sizeof(pthread_mutex_t) of the process that set it up; a
//                 process whose library disagrees refuses the file
//   12      4     abandoned: 1 when the last owner was a thread that ended
//                 while owning; read and cleared by the next owner (only the
//                 owner of the mutex touches it)
//   16      48    reserved, 0
//   64      ≤64   the mutex: a pthread mutex, process-shared, robust,
//                 error-checking
//   file size: exactly 128 bytes
//
//   lock on byte 1        shared OFD lock, held by every process that has a
//                         handle to the name: the name "exists" while any
//                         process holds one (OpenMutexA looks for it)
//   flock() of the file   the "gate": joining a name (does it exist, set the
//                         block up, now it does) happens under it as one step
//
// The mutex lives in user memory, so taking a free mutex and releasing one
// nobody waits for are an atomic instruction each, no system call. A thread
// that finds it taken sleeps in the kernel's queue for it (a futex) and is
// woken by the release; a timed wait sleeps until a CLOCK_MONOTONIC deadline.
// The pthread mutex is owned per thread, like the platform's mutex, so the
// threads of one process contend on it directly. Each process keeps one core
// per name with the owning thread and the recursion count (the pthread mutex
// is taken once, at the first level).
//
// Abandonment: a process that dies while owning (even by SIGKILL) leaves the
// robust mutex marked by the kernel; the next owner gets EOWNERDEAD, makes
// the mutex consistent again and reports WAIT_ABANDONED. A thread that ends
// while owning sets "abandoned" and unlocks, with the same result. The
// robust-list entries of a locked mutex point into the mapping, so a core is
// never unmapped while one of its threads owns it: a thread's owned list
// keeps its cores alive (closing the last handle of an owned mutex leaves it
// owned until the thread releases it or ends).
//
// Joining, under the gate: when no other process holds the name, the block
// is set up afresh (whatever a dead owner left behind is forgotten). A file
// of the earlier form, which kept a '0'/'1' "held" byte at offset 0 and used
// an OFD lock on byte 0 as the mutex (0 or 1 byte long), is converted then:
// emptied, grown to 128 zero bytes, set up. A file in that form that another
// process holds is refused (ERROR_SHARING_VIOLATION), since converting it
// would not exclude that process; a file in no form known here (other magic,
// another version, another length) is refused (ERROR_FILE_CORRUPT) and left
// untouched. A file that cannot be mapped fails the create/open too: the
// mutex exists only in the mapping.
//
// Names are encoded into file names: letters, digits, '.', '-' and '_' stay,
// every other byte becomes %XX (so '\' is fine); names that would be too long
// for a file name keep their first 100 characters plus a 128-bit hash.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "posix/owner_only.h"
#include "posix/shared_lock_file.h"
#include "sync_internal.h"
#include "win32/debug.h"
#include "win32/machine.h"

namespace nvplat {
namespace {

constexpr off_t kExistsByte = 1;
constexpr char kMagic[4] = {'N', 'V', 'M', 'X'};
constexpr uint32_t kVersion = 1;
constexpr size_t kFileSize = 128;

// The lock file's block, mapped shared (layout at the top of the file).
struct SharedBlock {
  char magic[4];
  uint32_t version;
  uint32_t mutex_size;
  uint32_t abandoned;
  char reserved[48];
  pthread_mutex_t mutex;
};
static_assert(offsetof(SharedBlock, mutex) == 64, "the mutex sits at offset 64");
static_assert(sizeof(SharedBlock) <= kFileSize, "the block fits the file");

// System calls made for named mutexes (see NamedMutexSystemCalls).
std::atomic<uint64_t> g_system_calls{0};

void Count(uint64_t calls = 1) { g_system_calls.fetch_add(calls, std::memory_order_relaxed); }

struct MutexCore {
  ~MutexCore() {
    if (block != nullptr) {
      Count();
      munmap(block, kFileSize);
    }
    if (fd >= 0) {
      Count();
      close(fd);
    }
  }
  // Fixed at creation.
  bool named = false;
  int fd = -1;                    // the lock file (named)
  SharedBlock* block = nullptr;   // its mapping (named)
  // Under WaitLock().
  DWORD owner = 0;        // owning thread id, 0 = no thread of this process
  DWORD count = 0;        // recursion count of the owner
  bool abandoned = false;  // unnamed: the last owner ended while owning
};

using OwnedList = std::vector<std::shared_ptr<MutexCore>>;

// Mutexes owned per thread, to give them up when the thread ends. The
// references keep owned cores (and their mappings) alive. A thread's entry is
// made at its first take and kept while the thread lives, with the capacity
// of its list, so taking and releasing allocate nothing after that; the
// thread's end (AbandonMutexesOf on itself) drops it. Under WaitLock().
std::map<DWORD, OwnedList>& OwnedByThread() {
  static auto* owned = new std::map<DWORD, OwnedList>;
  return *owned;
}

// The calling thread's entry of OwnedByThread() (map entries stay where they
// are while others come and go), or null before the thread's first take and
// after its end. Initial-exec TLS: see errors.cc. Used under WaitLock().
__attribute__((tls_model("initial-exec"))) thread_local OwnedList* t_owned = nullptr;

// Gives up this thread's mutexes when it ends without ReleaseMutex, for
// threads the layer did not start (those do it in their own frame).
struct ThreadEndGuard {
  ~ThreadEndGuard() { AbandonMutexesOf(CurrentThreadId()); }
};

// REQUIRES: WaitLock held. Makes the calling thread's entry.
__attribute__((noinline)) OwnedList& JoinOwnedByThread() {
  t_owned = &OwnedByThread()[CurrentThreadId()];
  static thread_local ThreadEndGuard guard;
  (void)guard;
  return *t_owned;
}

// REQUIRES: WaitLock held. The calling thread's owned list, made on its first
// take.
inline OwnedList& OwnedByCurrentThread() {
  return t_owned != nullptr ? *t_owned : JoinOwnedByThread();
}

// Unlocks the pthread mutex of a core. Unlocking makes one system call (a
// futex wake) exactly when the lock word carries the "waiters" bit, which
// sleepers set before they sleep; it is read here only to count that call.
void UnlockShared(MutexCore& c) {
  const unsigned word =
      __atomic_load_n(reinterpret_cast<unsigned*>(&c.block->mutex.__data.__lock), __ATOMIC_RELAXED);
  if (word & FUTEX_WAITERS) Count();
  pthread_mutex_unlock(&c.block->mutex);
}

bool SetByteLock(int fd, off_t byte, short type) {
  return SetOfdByteLock(fd, byte, type, &g_system_calls);
}

bool ByteLockedByOthers(int fd, off_t byte) {
  return OfdByteLockedByOthers(fd, byte, false, &g_system_calls);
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
    if (c.named) {
      DWORD r = OwnAfterLock(pthread_mutex_trylock(&c.block->mutex));
      return r == WAIT_FAILED ? kNotSignalled : r;
    }
    bool abandoned = c.abandoned;
    c.abandoned = false;
    return Own(abandoned);
  }
  // In a wait for several objects, another process's release cannot wake
  // this one's waiters through WaitLock: the common wait sleeps on the lock
  // word of the pthread mutex as well. Its owner's unlock wakes a sleeper
  // there when the word carries the "waiters" bit, and so does the kernel
  // when the owner dies: setting that bit makes this waiter one of them.
  bool NeedsPolling() const override { return core_->named; }
  SharedWait PrepareSharedWait(uint32_t** word, uint32_t* value) override {
    if (!core_->named) return SharedWait::kNone;
    uint32_t* lock = LockWord();
    uint32_t now = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    for (;;) {
      if (now == 0) return SharedWait::kLookAgain;  // released meanwhile
      if (now & FUTEX_WAITERS) break;
      if (__atomic_compare_exchange_n(lock, &now, now | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        now |= FUTEX_WAITERS;
        break;
      }
    }
    *word = lock;
    *value = now;
    return SharedWait::kSleep;
  }
  // The unlock woke one sleeper only, this one; a thread of another process
  // may still sleep in pthread_mutex_lock, and a take by this process's
  // wait (a trylock) does not mark the mutex as waited for.
  void PassWakeOn() override {
    if (!core_->named) return;
    Count();
    syscall(SYS_futex, LockWord(), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }

  // A named mutex alone: sleeps in the kernel's queue of the mutex.
  DWORD WaitAlone(DWORD milliseconds) override {
    if (!core_->named) return kWaitInCommon;
    pthread_mutex_t* mutex = &core_->block->mutex;
    {
      std::lock_guard<std::mutex> lock(WaitLock());
      DWORD taken = TryTake(0);
      if (taken != kNotSignalled) return taken;
      if (milliseconds == 0) return WAIT_TIMEOUT;
    }
    // Without WaitLock: the owner (maybe a thread of this process) must be
    // able to release meanwhile. The thread owns the pthread mutex before the
    // core says so; the others see a busy lock until then.
    int rc;
    Count();  // the sleep
    if (milliseconds == INFINITE) {
      rc = pthread_mutex_lock(mutex);
    } else {
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    std::lock_guard<std::mutex> lock(WaitLock());
    DWORD r = OwnAfterLock(rc);
    if (r == kNotSignalled) {  // not an answer a waiting lock gives
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return r;
  }

  MutexCore& core() { return *core_; }

  // The futex word of the named mutex (glibc keeps the owner's thread id and
  // the "waiters" and "owner died" bits there).
  uint32_t* LockWord() {
    return reinterpret_cast<uint32_t*>(&core_->block->mutex.__data.__lock);
  }

  // REQUIRES: WaitLock held, named, no owner in this process. Turns what a
  // lock call of the pthread mutex answered into the wait's result: owned
  // (WAIT_OBJECT_0 or WAIT_ABANDONED), kNotSignalled when it was busy, or
  // WAIT_FAILED (last error set) when it can never be taken again.
  DWORD OwnAfterLock(int rc) {
    SharedBlock* block = core_->block;
    switch (rc) {
      case 0: {
        const bool abandoned = block->abandoned != 0;
        block->abandoned = 0;
        return Own(abandoned);
      }
      case EOWNERDEAD:  // the owner died while owning
        pthread_mutex_consistent(&block->mutex);
        block->abandoned = 0;
        return Own(true);
      case EBUSY:
      case ETIMEDOUT:
        return kNotSignalled;
      default:
        // ENOTRECOVERABLE: someone unlocked after EOWNERDEAD without making
        // it consistent (this layer never does). The name must be let go by
        // every process before it works again.
        OutputDebugStringA("named mutex: the mutex is not recoverable\n");
        SetLastError(ERROR_FILE_CORRUPT);
        return WAIT_FAILED;
    }
  }

  // REQUIRES: WaitLock held.
  DWORD Own(bool abandoned) {
    core_->owner = CurrentThreadId();
    core_->count = 1;
    OwnedByCurrentThread().push_back(core_);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  // REQUIRES: WaitLock held.
  bool Release() {
    MutexCore& c = *core_;
    if (c.owner != CurrentThreadId()) return false;
    if (--c.count > 0) return true;
    c.owner = 0;
    if (c.named) UnlockShared(c);
    // Owned by this thread, so in its list; mutexes are mostly released in
    // the reverse order of their takes, so look from the end.
    OwnedList& owned = OwnedByCurrentThread();
    for (size_t i = owned.size(); i-- > 0;) {
      if (owned[i] == core_) {
        owned.erase(owned.begin() + ptrdiff_t(i));
        break;
      }
    }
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
  MakeOwnerDir(dir);
  return dir + "/" + EncodeName(name);
}

SharedBlock* MapBlock(int fd) {
  Count();
  void* p = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<SharedBlock*>(p);
}

void UnmapBlock(SharedBlock* block) {
  Count();
  munmap(block, kFileSize);
}

// Sets the block up as a free mutex. REQUIRES: the gate held, no process
// holds the name (nobody else has the block mapped).
bool InitBlock(SharedBlock* block) {
  memset(static_cast<void*>(block), 0, kFileSize);
  int rc = InitSharedRobustMutex(&block->mutex, true);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  block->version = kVersion;
  block->mutex_size = sizeof(pthread_mutex_t);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  memcpy(block->magic, kMagic, sizeof kMagic);
  return true;
}

// A failed join: a trace line naming the file and the reason, and the error.
void RefuseFile(const std::string& path, const char* why, DWORD error) {
  OutputDebugStringA(("named mutex: lock file " + path + " " + why + "\n").c_str());
  SetLastError(error);
}

// The block of a lock file, mapped; converted or set up first where that is
// safe. `fresh`: no other process holds the name. REQUIRES: the gate held.
// Null with the last error set when the file is refused or cannot be mapped.
SharedBlock* PrepareBlock(int fd, const std::string& path, bool fresh) {
  struct stat st;
  Count();
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (st.st_size == off_t(kFileSize)) {
    SharedBlock* block = MapBlock(fd);
    if (block == nullptr) return nullptr;
    static constexpr char kNoMagic[4] = {};
    const char* why = nullptr;
    if (memcmp(block->magic, kMagic, sizeof kMagic) == 0) {
      if (block->version != kVersion || block->mutex_size != sizeof(pthread_mutex_t)) {
        why = "was made by another version; it is left as it is";
      }
    } else if (memcmp(block->magic, kNoMagic, sizeof kNoMagic) != 0) {
      why = "is not a lock file this version knows; it is left as it is";
    } else if (!fresh) {
      why = "is not set up but in use; it is left as it is";  // no process of ours does this
    }
    if (why != nullptr) {
      UnmapBlock(block);
      RefuseFile(path, why, ERROR_FILE_CORRUPT);
      return nullptr;
    }
    // A new holder of the name starts from a free mutex.
    if (fresh && !InitBlock(block)) {
      UnmapBlock(block);
      return nullptr;
    }
    return block;
  }
  // Empty (new, or of the earlier form) or of the earlier form.
  bool earlier = st.st_size == 0;
  if (st.st_size == 1) {
    char held = 0;
    Count();
    earlier = pread(fd, &held, 1, 0) == 1 && (held == '0' || held == '1');
  }
  if (!earlier) {
    RefuseFile(path, "is not a lock file this version knows; it is left as it is",
               ERROR_FILE_CORRUPT);
    return nullptr;
  }
  if (!fresh) {
    RefuseFile(path, "is held by a program of an earlier version", ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  // Emptied first, so that a crash in between leaves a file that is empty or
  // 128 zero bytes: both are set up on the next join.
  Count(2);
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(kFileSize)) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  SharedBlock* block = MapBlock(fd);
  if (block == nullptr) return nullptr;
  if (!InitBlock(block)) {
    UnmapBlock(block);
    return nullptr;
  }
  return block;
}

// Opens (creating when `create`) the name's lock file, maps its block and
// joins the processes that hold the name. *existed tells whether another
// process held it already. -1 with the last error set on failure;
// ERROR_FILE_NOT_FOUND when !create and no process holds the name.
int JoinName(const std::string& name, bool create, bool* existed, SharedBlock** block) {
  std::string path = LockFilePath(name);
  int fd;
  Count();
  fd = create ? OpenOwnerFile(path, O_RDWR) : OpenNoIntr(path.c_str(), O_RDWR);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);  // ENOENT: ERROR_FILE_NOT_FOUND
    return -1;
  }
  Count();
  FlockNoIntr(fd, LOCK_EX);
  *existed = ByteLockedByOthers(fd, kExistsByte);
  *block = nullptr;
  if (!create && !*existed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    *block = PrepareBlock(fd, path, !*existed);
    if (*block != nullptr && !SetByteLock(fd, kExistsByte, F_RDLCK)) {
      SetLastErrorFromErrno(errno);
      UnmapBlock(*block);
      *block = nullptr;
    }
  }
  Count();
  flock(fd, LOCK_UN);
  if (*block == nullptr) {
    const DWORD error = GetLastError();
    Count();
    close(fd);
    SetLastError(error);
    return -1;
  }
  return fd;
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
  SharedBlock* block = nullptr;
  int fd = JoinName(name, create, existed, &block);
  if (fd < 0) return nullptr;
  auto core = std::make_shared<MutexCore>();
  core->named = true;
  core->fd = fd;
  core->block = block;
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
  return winner;  // `core` unmaps and closes; the winner holds the name
}

}  // namespace

uint64_t NamedMutexSystemCalls() { return g_system_calls.load(std::memory_order_relaxed); }

void CountNamedMutexCalls(uint64_t calls) { Count(calls); }

DWORD WaitForNamedMutex(HANDLE mutex, DWORD milliseconds) {
  return WaitForSingleObject(mutex, milliseconds);
}

void AbandonMutexesOf(DWORD thread_id) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    auto it = OwnedByThread().find(thread_id);
    if (it == OwnedByThread().end()) return;
    const bool self = thread_id == CurrentThreadId();
    for (auto& core : it->second) {
      if (core->owner != thread_id) continue;
      core->owner = 0;
      core->count = 0;
      changed = true;
      if (!core->named) {
        core->abandoned = true;
      } else if (self) {
        core->block->abandoned = 1;
        UnlockShared(*core);
      } else {
        // Only the owning thread can unlock; the kernel hands the mutex on as
        // abandoned when that thread ends. Until then its mapping must stay.
        static auto* kept = new std::vector<std::shared_ptr<MutexCore>>;
        kept->push_back(core);
      }
    }
    if (self) {
      OwnedByThread().erase(it);
      t_owned = nullptr;
    } else {
      it->second.clear();  // that thread's t_owned still points at the entry
    }
  }
  if (changed) NotifyObjectWaiters();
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
  nvplat::NotifyObjectWaiters();
  return TRUE;
}

}  // extern "C"
