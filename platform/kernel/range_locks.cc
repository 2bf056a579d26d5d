// Byte-range locks in a table shared by every process of the machine.
//
// The table is one file under the machine root, "filelocks" (0600), which
// each process that locks a range maps shared and reads and writes directly:
//
//   offset   size     field
//   0        4        magic: 'N' 'V' 'R' 'L'; written last when the table is
//                     set up
//   4        4        version of this layout: 1
//   8        4        sizeof(pthread_mutex_t) of the process that set it up
//   12       4        number of entries in use
//   16       8        last change stamp given out (see below)
//   24       40       reserved, 0
//   64       ≤64      the table's mutex: a pthread mutex, process-shared,
//                     robust
//   128      8 × 1024 process slots: in use (4 bytes), process id (4 bytes,
//                     for people reading the table)
//   8320     48 × 4096  entries, the first "in use" of them held: the file's
//                     device and inode, first byte, byte after the last,
//                     owner token, slot (8+8+8+8+8+4, 4 unused)
//   204928   24 × 1024  change stamps: device, inode, stamp
//
//   lock on byte 1          shared OFD lock, held by every process that has
//                           the table mapped: while nobody holds it, whatever
//                           the table says is left over and is set up afresh
//   lock on byte 4096 + s   exclusive OFD lock, held by the process in slot s
//                           for as long as it lives: the kernel drops it when
//                           the process dies, which is how the others learn
//   lock on byte 2          shared OFD lock, held by every process outside
//                           the table (below) for as long as it lives
//   flock() of the file     the "gate": joining the table happens under it
//
// Every entry is one locked range of one handle (its owner token, unique
// within its process). A lock or unlock takes the mutex, walks the entries
// in use and adds or removes one, so taking a free range and releasing one
// cost no system call. Ranges conflict when they overlap on the same file
// (device and inode) and belong to different owners, whichever the process.
// An entry of another process is checked for life (one system call) only
// when it stands in the way; a dead process's slot is emptied with all its
// entries, so its locks vanish at the first conflict after its death, as
// the kernel's locks vanish at once.
//
// Processes outside the table. A process that may not write the table file
// (a machine root mounted read-only, or whose write permission was taken
// away) cannot join it, but may still read the notes. It locks against the
// other handles of its own process in a private copy of the table; against
// the processes of the table by the kernel: it holds byte 2 and goes on only
// while no process holds byte 1, and a joining process, once it holds byte 1,
// gives up while any process holds byte 2. Each side takes its own byte
// before it looks at the other's, so of two processes starting at once at
// least one sees the other, and no process of the table ever runs beside one
// outside. Processes outside lock against one another by kernel locks on the
// locked file's own range: a write lock for a handle that may write (a
// reader may complete a change its table's journal holds), a read lock
// otherwise, so two reading handles never stand in each other's way and a
// writing one excludes everyone. With no table file at all, nothing can
// have joined (joining makes the file, and the root cannot be written).
//
// Every change of the table keeps it usable if the process dies half way:
// a new entry is written before the count grows; a removed one is replaced
// by the last entry before the count shrinks, so a death in between leaves
// the last entry twice, which the next taker of the mutex (told by the
// robust mutex that the owner died) removes.
//
// A forked child does not inherit the parent's place in the table: it joins
// again on its next lock. Ranges its handles inherited stay the parent's.
//
// Change stamps. Beside the locks the table keeps a number per file, which
// a writer renews (under its lock) before it changes the file, so a reader
// that finds the number it saw last knows nothing changed since, without
// reading the file. A renewed stamp is the table's last stamp plus one, so
// it differs from every stamp any file had. Files share the 1024 places by
// a hash of device and inode; a file whose place another file took has no
// stamp (0) until its next renewal, and its readers look at the file itself
// meanwhile.
#include "range_locks.h"

#include "files_internal.h"
#include "posix/fd.h"
#include "posix/owner_only.h"
#include "posix/shared_lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "win32/debug.h"
#include "win32/machine.h"

namespace nvplat {
namespace {

constexpr char kMagic[4] = {'N', 'V', 'R', 'L'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kSlots = 1024;
constexpr uint32_t kEntries = 4096;
constexpr off_t kExistsByte = 1;
constexpr off_t kOutsideReaderByte = 2;
constexpr off_t kSlotByteBase = 4096;
// How long a lock call waits for the table's mutex before it gives up: the
// mutex is held for a few hundred nanoseconds at a time, so only a holder
// that was stopped keeps it longer.
constexpr long kMutexWaitSeconds = 5;

struct Slot {
  uint32_t in_use;
  uint32_t pid;
};

struct Entry {
  uint64_t dev, ino;
  uint64_t begin, end;  // [begin, end)
  uint64_t token;
  uint32_t slot;
  uint32_t unused;
};

struct StampEntry {
  uint64_t dev, ino;
  uint64_t stamp;
};

constexpr uint32_t kStamps = 1024;

struct Table {
  char magic[4];
  uint32_t version;
  uint32_t mutex_size;
  uint32_t count;
  uint64_t last_stamp;
  char reserved[40];
  union {
    pthread_mutex_t mutex;
    char mutex_space[64];
  };
  Slot slots[kSlots];
  Entry entries[kEntries];
  StampEntry stamps[kStamps];
};
static_assert(offsetof(Table, mutex) == 64, "the mutex sits at offset 64");
static_assert(sizeof(pthread_mutex_t) <= 64, "the mutex fits its 64 bytes");
static_assert(offsetof(Table, slots) == 128, "slots start at 128");
static_assert(offsetof(Table, entries) == 128 + 8 * kSlots, "entries follow the slots");
static_assert(offsetof(Table, stamps) == 204928, "stamps follow the entries");

constexpr size_t kTableSize = sizeof(Table);

std::atomic<uint64_t> g_system_calls{0};
void Count(uint64_t calls = 1) { g_system_calls.fetch_add(calls, std::memory_order_relaxed); }

bool SetByteLock(int fd, off_t byte, short type) {
  return SetOfdByteLock(fd, byte, type, &g_system_calls);
}

// A byte the kernel cannot answer for counts as held: a holder is never
// taken for dead on a guess.
bool ByteLockedByOthers(int fd, off_t byte) {
  return OfdByteLockedByOthers(fd, byte, true, &g_system_calls);
}

// Removes entry i. REQUIRES: the table's mutex held.
void RemoveEntry(Table* t, uint32_t i) {
  t->entries[i] = t->entries[t->count - 1];
  t->count = t->count - 1;
}

// Empties slot s and drops every range it held. REQUIRES: the mutex held.
void EmptySlot(Table* t, uint32_t s) {
  for (uint32_t i = 0; i < t->count;) {
    if (t->entries[i].slot == s) {
      RemoveEntry(t, i);
    } else {
      ++i;
    }
  }
  t->slots[s] = Slot{0, 0};
}

// After a process died holding the mutex: drops the duplicate a removal cut
// short may have left, and entries that name no slot in use.
void Repair(Table* t) {
  if (t->count > kEntries) t->count = kEntries;
  for (uint32_t i = 0; i < t->count;) {
    const Entry& e = t->entries[i];
    bool drop = e.slot >= kSlots || t->slots[e.slot].in_use == 0;
    for (uint32_t j = 0; j < i && !drop; ++j) {
      drop = memcmp(&t->entries[j], &e, sizeof e) == 0;
    }
    if (drop) {
      RemoveEntry(t, i);
    } else {
      ++i;
    }
  }
}

}  // namespace

// This process's place in one table file.
struct LockTableMember {
  std::string path;
  int fd = -1;
  Table* table = nullptr;
  uint32_t slot = 0;
  bool stale = false;  // left behind by a fork: the child joins again
  // Outside the table: `table` is this process's private copy and `fd`,
  // when the table file exists, is open read-only holding byte 2.
  bool outside = false;
};

namespace {

std::mutex& MembersLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Tables this process has joined, by path. Under MembersLock().
std::map<std::string, std::shared_ptr<LockTableMember>>& Members() {
  static auto* members = new std::map<std::string, std::shared_ptr<LockTableMember>>;
  return *members;
}

void BeforeFork() { MembersLock().lock(); }
void AfterForkInParent() { MembersLock().unlock(); }
// The child's copies of the parent's descriptors would keep the parent's
// slot locks alive after the parent died: they go, and the child joins anew.
void AfterForkInChild() {
  for (auto& [path, member] : Members()) {
    if (member->fd >= 0) close(member->fd);
    member->fd = -1;
    member->stale = true;
  }
  Members().clear();
  MembersLock().unlock();
}

void InstallForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
}

bool InitTable(Table* t) {
  memset(static_cast<void*>(t), 0, kTableSize);
  int rc = InitSharedRobustMutex(&t->mutex, false);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  t->version = kVersion;
  t->mutex_size = sizeof(pthread_mutex_t);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  memcpy(t->magic, kMagic, sizeof kMagic);
  return true;
}

// Takes the table's mutex; false (last error set) when it cannot be had.
bool TakeMutex(Table* t) {
  int rc = pthread_mutex_trylock(&t->mutex);
  if (rc == EBUSY) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kMutexWaitSeconds;
    Count();
    rc = pthread_mutex_clocklock(&t->mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (rc == EOWNERDEAD) {
    Repair(t);
    pthread_mutex_consistent(&t->mutex);
    return true;
  }
  if (rc == 0) return true;
  if (rc == ETIMEDOUT) {
    OutputDebugStringA("file locks: the lock table stayed busy; the lock is refused\n");
    SetLastError(ERROR_LOCK_VIOLATION);
  } else {
    OutputDebugStringA("file locks: the lock table's mutex is not usable\n");
    SetLastError(ERROR_FILE_CORRUPT);
  }
  return false;
}

void GiveMutex(Table* t) { pthread_mutex_unlock(&t->mutex); }

// Finds a slot for this process and takes its life lock. REQUIRES: the
// mutex held. False with the last error set when every slot is taken.
bool TakeSlot(LockTableMember& m) {
  Table* t = m.table;
  for (uint32_t s = 0; s < kSlots; ++s) {
    if (t->slots[s].in_use != 0 && ByteLockedByOthers(m.fd, kSlotByteBase + s)) continue;
    if (!SetByteLock(m.fd, kSlotByteBase + s, F_WRLCK)) continue;  // taken meanwhile
    if (t->slots[s].in_use != 0) EmptySlot(t, s);  // its process died
    t->slots[s] = Slot{1, uint32_t(getpid())};
    m.slot = s;
    return true;
  }
  OutputDebugStringA("file locks: every slot of the lock table is taken\n");
  SetLastError(ERROR_NOT_ENOUGH_QUOTA);
  return false;
}

// The table file may not be written: takes part from outside the table
// (see the top of this file). Null with the last error set when a process
// that may write holds the table.
std::shared_ptr<LockTableMember> JoinOutside(const std::string& path, int write_errno) {
  auto m = std::make_shared<LockTableMember>();
  m->path = path;
  m->outside = true;
  Count();
  m->fd = OpenNoIntr(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m->fd < 0 && errno != ENOENT) {
    SetLastErrorFromErrno(write_errno);
    return nullptr;
  }
  if (m->fd >= 0) {
    if (!SetByteLock(m->fd, kOutsideReaderByte, F_RDLCK)) {
      SetLastErrorFromErrno(errno);
      close(m->fd);
      return nullptr;
    }
    if (ByteLockedByOthers(m->fd, kExistsByte)) {
      OutputDebugStringA(("file locks: lock table " + path + " cannot be written here, and " +
                          "processes that can write it use it; reading waits for them\n")
                             .c_str());
      close(m->fd);
      SetLastError(ERROR_LOCK_VIOLATION);
      return nullptr;
    }
  }
  auto* table = static_cast<Table*>(calloc(1, kTableSize));
  if (table == nullptr || !InitTable(table)) {
    free(table);
    if (m->fd >= 0) close(m->fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  m->table = table;
  return m;
}

// Opens and maps the table, setting it up when no process holds it, and
// takes a slot. Null with the last error set on failure.
std::shared_ptr<LockTableMember> Join(const std::string& path) {
  auto m = std::make_shared<LockTableMember>();
  m->path = path;
  Count();
  m->fd = OpenOwnerFile(path, O_RDWR);
  if (m->fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM) return JoinOutside(path, errno);
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto fail = [&](const char* why, DWORD error) -> std::shared_ptr<LockTableMember> {
    if (why != nullptr) {
      OutputDebugStringA(("file locks: lock table " + path + " " + why + "\n").c_str());
      SetLastError(error);
    }
    DWORD saved = GetLastError();
    if (m->table != nullptr) munmap(m->table, kTableSize);
    flock(m->fd, LOCK_UN);
    close(m->fd);
    SetLastError(saved);
    return nullptr;
  };
  Count();
  FlockNoIntr(m->fd, LOCK_EX);
  const bool fresh = !ByteLockedByOthers(m->fd, kExistsByte);
  struct stat st;
  Count();
  if (fstat(m->fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return fail(nullptr, 0);
  }
  if (st.st_size != off_t(kTableSize)) {
    if (!fresh) return fail("has another size but is in use; it is left as it is", ERROR_FILE_CORRUPT);
    Count(2);
    if (ftruncate(m->fd, 0) != 0 || ftruncate(m->fd, off_t(kTableSize)) != 0) {
      SetLastErrorFromErrno(errno);
      return fail(nullptr, 0);
    }
  }
  Count();
  void* p = mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return fail(nullptr, 0);
  }
  m->table = static_cast<Table*>(p);
  if (fresh) {
    if (!InitTable(m->table)) return fail(nullptr, 0);
  } else if (memcmp(m->table->magic, kMagic, sizeof kMagic) != 0 ||
             m->table->version != kVersion ||
             m->table->mutex_size != sizeof(pthread_mutex_t)) {
    return fail("was made by another version and is in use; it is left as it is",
                ERROR_FILE_CORRUPT);
  }
  if (!SetByteLock(m->fd, kExistsByte, F_RDLCK)) {
    SetLastErrorFromErrno(errno);
    return fail(nullptr, 0);
  }
  if (ByteLockedByOthers(m->fd, kOutsideReaderByte)) {
    return fail("is read by a process that cannot write it; joining waits for it",
                ERROR_LOCK_VIOLATION);
  }
  if (!TakeMutex(m->table)) return fail(nullptr, 0);
  const bool placed = TakeSlot(*m);
  GiveMutex(m->table);
  if (!placed) return fail(nullptr, 0);
  Count();
  flock(m->fd, LOCK_UN);
  return m;
}

// This process's member of the table under the current machine root.
std::shared_ptr<LockTableMember> CurrentMember() {
  InstallForkHandlers();
  const std::string path = MachinePath("filelocks");
  std::lock_guard<std::mutex> guard(MembersLock());
  auto& slot = Members()[path];
  if (!slot) slot = Join(path);
  return slot;
}

std::atomic<uint64_t> g_next_token{1};

uint32_t StampPlace(uint64_t dev, uint64_t ino) {
  uint64_t h = (ino ^ (dev << 32) ^ (dev >> 32)) * 0x9E3779B97F4A7C15ull;
  return uint32_t(h >> 32) % kStamps;
}

}  // namespace

RangeLockOwner::RangeLockOwner() : token_(g_next_token.fetch_add(1, std::memory_order_relaxed)) {}

RangeLockOwner::~RangeLockOwner() {
  if (!member_ || member_->stale) return;
  Table* t = member_->table;
  if (!TakeMutex(t)) return;
  for (uint32_t i = 0; i < t->count;) {
    const Entry& e = t->entries[i];
    if (e.token == token_ && e.slot == member_->slot) {
      RemoveEntry(t, i);
    } else {
      ++i;
    }
  }
  GiveMutex(t);
}

bool RangeLockOwner::Ready(int fd) {
  if (member_ && !member_->stale) return true;
  if (!member_) {
    struct stat st;
    Count();
    if (fstat(fd, &st) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    dev_ = uint64_t(st.st_dev);
    ino_ = uint64_t(st.st_ino);
    fd_ = fd;
  }
  auto member = CurrentMember();
  if (!member) return false;
  member_ = std::move(member);
  return true;
}

uint64_t RangeLockOwner::Stamp(int fd) {
  if (!Ready(fd)) return 0;
  Table* t = member_->table;
  if (!TakeMutex(t)) return 0;
  const StampEntry& e = t->stamps[StampPlace(dev_, ino_)];
  const uint64_t stamp = e.dev == dev_ && e.ino == ino_ ? e.stamp : 0;
  GiveMutex(t);
  return stamp;
}

uint64_t RangeLockOwner::NewStamp(int fd) {
  if (!Ready(fd)) return 0;
  // Outside the table no process keeps stamps: every reader there looks at
  // the file itself.
  if (member_->outside) return 0;
  Table* t = member_->table;
  if (!TakeMutex(t)) return 0;
  const uint64_t stamp = t->last_stamp + 1;
  t->last_stamp = stamp;
  t->stamps[StampPlace(dev_, ino_)] = StampEntry{dev_, ino_, stamp};
  GiveMutex(t);
  return stamp;
}

BOOL RangeLockOwner::Lock(int fd, uint64_t offset, uint64_t count, bool writes) {
  if (!Ready(fd)) return FALSE;
  Table* t = member_->table;
  const uint32_t self = member_->slot;
  const uint64_t begin = offset, end = offset + count;
  if (!TakeMutex(t)) return FALSE;
  for (uint32_t i = 0; i < t->count;) {
    const Entry& e = t->entries[i];
    if (e.ino != ino_ || e.dev != dev_ || e.end <= begin || end <= e.begin) {
      ++i;
      continue;
    }
    if (e.slot != self && !ByteLockedByOthers(member_->fd, kSlotByteBase + e.slot)) {
      // Its process died: its slot and every range it held go, and the
      // walk starts over on the entries that remain.
      EmptySlot(t, e.slot);
      i = 0;
      continue;
    }
    GiveMutex(t);
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  if (t->count == kEntries) {
    // Dead processes may fill it: their slots are emptied first.
    for (uint32_t s = 0; s < kSlots; ++s) {
      if (s != self && t->slots[s].in_use != 0 &&
          !ByteLockedByOthers(member_->fd, kSlotByteBase + s)) {
        EmptySlot(t, s);
      }
    }
  }
  if (t->count == kEntries) {
    GiveMutex(t);
    OutputDebugStringA("file locks: the lock table is full\n");
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  t->entries[t->count] = Entry{dev_, ino_, begin, end, token_, self, 0};
  t->count = t->count + 1;
  GiveMutex(t);
  if (member_->outside &&
      !SetOfdLock(fd, writes ? F_WRLCK : F_RDLCK, off_t(begin), off_t(count), &g_system_calls)) {
    Unlock(offset, count);
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  return TRUE;
}

BOOL RangeLockOwner::Unlock(uint64_t offset, uint64_t count) {
  if (!member_ || member_->stale) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  Table* t = member_->table;
  if (!TakeMutex(t)) return FALSE;
  for (uint32_t i = 0; i < t->count; ++i) {
    const Entry& e = t->entries[i];
    if (e.token == token_ && e.slot == member_->slot && e.begin == offset &&
        e.end == offset + count && e.ino == ino_ && e.dev == dev_) {
      RemoveEntry(t, i);
      GiveMutex(t);
      if (member_->outside) SetOfdLock(fd_, F_UNLCK, off_t(offset), off_t(count), &g_system_calls);
      return TRUE;
    }
  }
  GiveMutex(t);
  SetLastError(ERROR_NOT_LOCKED);
  return FALSE;
}

uint64_t RangeLockSystemCalls() { return g_system_calls.load(std::memory_order_relaxed); }

uint64_t FileChangeStamp(HANDLE file) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return 0;
  std::lock_guard<std::mutex> guard(object->locks_mu);
  return object->range_owner.Stamp(object->fd());
}

uint64_t NewFileChangeStamp(HANDLE file) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return 0;
  std::lock_guard<std::mutex> guard(object->locks_mu);
  return object->range_owner.NewStamp(object->fd());
}

}  // namespace nvplat
