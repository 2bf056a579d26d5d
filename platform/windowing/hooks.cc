// WH_CBT hooks set with SetWindowsHookExA: the thread hooks of this process
// and the machine-wide hooks every window-creating process loads.
//
// The machine's hooks are one file under the machine root, "hooks" (0600),
// which every process that creates windows maps shared:
//
//   offset  size        field
//   0       4           magic 'N' 'V' 'H' 'K'
//   4       4           version of this layout: 1
//   8       8           generation: grows by one with every change of a slot
//   16      8           last hook id given out (ids 1 .. kMaxGlobalId)
//   24      40          reserved, 0
//   64      4408 × 64   slots, each a Slot (below); "in use" is written last
//
//   lock on byte 0                  exclusive OFD lock: held while a slot
//                                   or the header changes, and while a
//                                   process reads the slots
//   lock on byte kOwnerLock + s     exclusive OFD lock held by the process
//                                   that set the hook in slot s, for as
//                                   long as it lives: the kernel drops it
//                                   when that process ends, and the hook
//                                   ends with it
//
// A process that creates a window compares the generation with the one it
// last acted on (a read of shared memory) and asks the kernel whether the
// setter of each hook it has loaded still lives (one lock query each); only
// when something changed does it take the lock and read the slots. A slot
// whose setter is gone is emptied by the first process that notices.
//
// A hook names its library by the host path of the file and its procedure by
// its exported name, else by its offset from the library's load base; the
// offset is used only while the file is the one the hook was set with
// (device, inode, size and change time as recorded).
//
// Lock order: State::mu, then the file's byte-0 lock. No hook procedure,
// LoadLibraryA or FreeLibrary runs under either.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>

#include "hooks_internal.h"
#include "posix/shared_lock_file.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/modules.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

constexpr char kMagic[4] = {'N', 'V', 'H', 'K'};
constexpr uint32_t kVersion = 1;
constexpr int kSlots = 64;
constexpr off_t kOwnerLock = off_t{1} << 30;  // past the end of the file
constexpr uint64_t kMaxGlobalId = 0x3FFFFFFF;
constexpr uintptr_t kFirstThreadHook = 0x40000000;

struct Header {
  char magic[4];
  uint32_t version;
  uint64_t generation;
  uint64_t last_id;
  char reserved[40];
};
static_assert(sizeof(Header) == 64);

struct Slot {
  uint32_t in_use;
  uint32_t owner_pid;  // for people reading the file
  uint64_t id;
  uint64_t dev;
  uint64_t ino;
  int64_t size;
  int64_t ctime_ns;
  uint64_t offset;
  char proc_name[256];
  char path[4096];
};
static_assert(sizeof(Slot) == 4408);
constexpr size_t kFileSize = sizeof(Header) + sizeof(Slot) * kSlots;

struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// A hook of another process's library, loaded into this one.
struct GlobalHook {
  uint64_t id = 0;
  int slot = 0;
  HMODULE module = nullptr;
  HOOKPROC proc = nullptr;
  ~GlobalHook() {
    if (module) FreeLibrary(module);
  }
};

struct ThreadHook {
  uintptr_t handle;
  DWORD thread;
  HOOKPROC proc;
};

struct State {
  std::mutex mu;
  // The hook file of the current machine root, opened by this process.
  int fd = -1;
  Header* header = nullptr;
  Slot* slots = nullptr;
  pid_t pid = 0;
  uint64_t machine = 0;
  uint64_t seen_generation = ~uint64_t{0};
  std::map<uint64_t, int> owned;  // hooks this process set: id -> slot
  std::vector<std::shared_ptr<GlobalHook>> loaded;  // by id, ascending
  std::set<uint64_t> skipped;  // refused or failed; not tried again
  std::vector<ThreadHook> thread_hooks;
  uintptr_t next_thread_hook = kFirstThreadHook;
};

State& S() {
  static State* state = new State;  // never destroyed: used at exit
  return *state;
}

std::atomic<uint64_t> g_lock_calls{0};  // wanted by the lock helpers; unread

void Trace(const std::string& text) { OutputDebugStringA((text + "\r\n").c_str()); }

uint64_t LoadGeneration(const Header* h) {
  return __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
}
void BumpGeneration(Header* h) { __atomic_add_fetch(&h->generation, 1, __ATOMIC_RELEASE); }

// The file's byte-0 lock, taken for the life of the object.
class TableLock {
 public:
  explicit TableLock(int fd) : fd_(fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
    }
  }
  ~TableLock() {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &fl);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  int fd_;
};

void CloseTableLocked(State& s, std::vector<std::shared_ptr<GlobalHook>>* dropped) {
  if (s.header) munmap(s.header, kFileSize);
  if (s.fd >= 0) close(s.fd);  // drops the owner locks of this process's hooks
  s.fd = -1;
  s.header = nullptr;
  s.slots = nullptr;
  s.owned.clear();
  s.skipped.clear();
  s.seen_generation = ~uint64_t{0};
  for (auto& hook : s.loaded) dropped->push_back(std::move(hook));
  s.loaded.clear();
}

// Opens and maps the hook file of the current machine root (again after the
// root changed, and in a child after fork, whose inherited descriptor would
// share its parent's locks). False when it cannot be used.
bool EnsureTableLocked(State& s, std::vector<std::shared_ptr<GlobalHook>>* dropped) {
  uint64_t machine = nvplat::MachineGeneration();
  pid_t pid = getpid();
  if (s.fd >= 0 && s.machine == machine && s.pid == pid) return true;
  CloseTableLocked(s, dropped);
  std::string path = nvplat::MachinePath("hooks");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Trace("hooks: cannot open " + path + ": " + strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    Trace("hooks: " + path + " is not the user's own file; no machine-wide hooks");
    close(fd);
    return false;
  }
  {
    TableLock lock(fd);
    if (st.st_size < static_cast<off_t>(kFileSize) &&
        ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
      close(fd);
      return false;
    }
    void* map = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    auto* header = static_cast<Header*>(map);
    if (memcmp(header->magic, kMagic, 4) != 0 || header->version != kVersion) {
      // New, or not ours to read: start afresh (every slot empty).
      memset(map, 0, kFileSize);
      header->version = kVersion;
      memcpy(header->magic, kMagic, 4);
    }
    s.header = header;
    s.slots = reinterpret_cast<Slot*>(static_cast<char*>(map) + sizeof(Header));
  }
  s.fd = fd;
  s.pid = pid;
  s.machine = machine;
  return true;
}

bool OwnerAlive(const State& s, int slot, uint64_t id) {
  if (s.owned.count(id)) return true;
  return nvplat::OfdByteLockedByOthers(s.fd, kOwnerLock + slot, true, &g_lock_calls);
}

// Empties the slots whose setter is gone and lets go of this process's
// claims on hooks another process removed (table lock held).
void CleanSlotsLocked(State& s) {
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = s.slots[i];
    if (slot.in_use && !OwnerAlive(s, i, slot.id)) {
      slot.in_use = 0;
      BumpGeneration(s.header);
    }
  }
  for (auto it = s.owned.begin(); it != s.owned.end();) {
    const Slot& slot = s.slots[it->second];
    if (slot.in_use && slot.id == it->first) {
      ++it;
    } else {
      nvplat::SetOfdByteLock(s.fd, kOwnerLock + it->second, F_UNLCK, &g_lock_calls);
      it = s.owned.erase(it);
    }
  }
}

struct Record {
  uint64_t id;
  int slot;
  FileIdentity identity;
  uint64_t offset;
  std::string proc_name;
  std::string path;
};

// Loads the library of a hook and finds its procedure; null (with a debug
// line) when the library is refused, missing or fails, or the procedure
// cannot be found.
std::shared_ptr<GlobalHook> LoadHook(const Record& r) {
  std::string problem = nvplat::TrustProblem(r.path);
  if (!problem.empty()) {
    Trace("hook library " + r.path + " refused: " + problem);
    return nullptr;
  }
  auto identity = IdentityOf(r.path);
  HMODULE module = LoadLibraryA(r.path.c_str());
  if (module == nullptr) {
    Trace("hook library " + r.path + " not loaded (error " + std::to_string(GetLastError()) + ")");
    return nullptr;
  }
  auto hook = std::make_shared<GlobalHook>();
  hook->id = r.id;
  hook->slot = r.slot;
  hook->module = module;
  if (!r.proc_name.empty()) {
    hook->proc = reinterpret_cast<HOOKPROC>(GetProcAddress(module, r.proc_name.c_str()));
  }
  if (hook->proc == nullptr && identity && *identity == r.identity) {
    hook->proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<uintptr_t>(module) + r.offset);
  }
  if (hook->proc == nullptr) {
    Trace("hook library " + r.path + " changed since its hook was set; not used");
    return nullptr;  // frees the library
  }
  return hook;
}

// Brings this process's loaded machine-wide hooks up to date.
void RefreshGlobalHooks() {
  thread_local bool refreshing = false;  // a hook library's DllMain may make windows
  if (refreshing) return;
  refreshing = true;
  struct Reset {
    ~Reset() { refreshing = false; }
  } reset;

  State& s = S();
  std::vector<std::shared_ptr<GlobalHook>> dropped;  // freed after the lock
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!EnsureTableLocked(s, &dropped)) return;
    bool changed = LoadGeneration(s.header) != s.seen_generation;
    for (const auto& hook : s.loaded) {
      if (changed) break;
      changed = !OwnerAlive(s, hook->slot, hook->id);
    }
    if (!changed) return;
    {
      TableLock table(s.fd);
      CleanSlotsLocked(s);
      for (int i = 0; i < kSlots; ++i) {
        const Slot& slot = s.slots[i];
        if (!slot.in_use) continue;
        Record r{slot.id, i, {slot.dev, slot.ino, slot.size, slot.ctime_ns}, slot.offset,
                 std::string(slot.proc_name, strnlen(slot.proc_name, sizeof slot.proc_name)),
                 std::string(slot.path, strnlen(slot.path, sizeof slot.path))};
        records.push_back(std::move(r));
      }
      s.seen_generation = LoadGeneration(s.header);
    }
    std::set<uint64_t> live;
    for (const auto& r : records) live.insert(r.id);
    std::erase_if(s.skipped, [&](uint64_t id) { return !live.count(id); });
    for (auto& hook : s.loaded) {
      if (!live.count(hook->id)) dropped.push_back(std::move(hook));
    }
    std::erase(s.loaded, nullptr);
    std::erase_if(records, [&](const Record& r) {
      if (s.skipped.count(r.id)) return true;
      for (const auto& hook : s.loaded) {
        if (hook->id == r.id) return true;
      }
      return false;
    });
  }
  dropped.clear();
  for (const auto& r : records) {
    auto hook = LoadHook(r);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!hook) {
      s.skipped.insert(r.id);
      continue;
    }
    auto at = s.loaded.begin();
    while (at != s.loaded.end() && (*at)->id < hook->id) ++at;
    s.loaded.insert(at, std::move(hook));
  }
}

// The chain of hook procedures run for one call, and where the thread is in
// it (CallNextHookEx goes on from there).
struct ChainEntry {
  HOOKPROC proc;
  std::shared_ptr<GlobalHook> keep;  // keeps the library loaded while it runs
};
struct Frame {
  const std::vector<ChainEntry>* chain;
  size_t at;
  Frame* outer;  // the call this one runs inside (a hook made a window)
};
thread_local Frame* t_frame = nullptr;

LRESULT CallFrom(Frame& frame, size_t index, int code, WPARAM wparam, LPARAM lparam) {
  if (index >= frame.chain->size()) return 0;
  size_t saved = frame.at;
  frame.at = index;
  LRESULT result = (*frame.chain)[index].proc(code, wparam, lparam);
  frame.at = saved;
  return result;
}

}  // namespace

namespace nvplat::ui {

LRESULT CallHookChain(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) RefreshGlobalHooks();
  State& s = S();
  std::vector<ChainEntry> chain;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    DWORD thread = GetCurrentThreadId();
    for (auto it = s.thread_hooks.rbegin(); it != s.thread_hooks.rend(); ++it) {
      if (it->thread == thread) chain.push_back({it->proc, nullptr});
    }
    for (auto it = s.loaded.rbegin(); it != s.loaded.rend(); ++it) {
      chain.push_back({(*it)->proc, *it});
    }
  }
  if (chain.empty()) return 0;
  Frame frame{&chain, 0, t_frame};
  t_frame = &frame;
  LRESULT result = CallFrom(frame, 0, code, wparam, lparam);
  t_frame = frame.outer;
  return result;
}

}  // namespace nvplat::ui

extern "C" {

HHOOK SetWindowsHookExA(int id_hook, HOOKPROC proc, HINSTANCE module, DWORD thread_id) {
  if (id_hook != WH_CBT) {
    SetLastError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
  State& s = S();
  if (thread_id != 0) {
    std::string task = "/proc/self/task/" + std::to_string(thread_id);
    if (access(task.c_str(), F_OK) != 0) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    uintptr_t handle = s.next_thread_hook++;
    s.thread_hooks.push_back({handle, thread_id, proc});
    return reinterpret_cast<HHOOK>(handle);
  }
  if (module == nullptr || module == GetModuleHandleA(nullptr) ||
      nvplat::ModuleFromAddress(reinterpret_cast<const void*>(module)) != module) {
    SetLastError(ERROR_HOOK_NEEDS_HMOD);
    return nullptr;
  }
  if (nvplat::ModuleFromAddress(reinterpret_cast<const void*>(proc)) != module) {
    SetLastError(ERROR_INVALID_FILTER_PROC);
    return nullptr;
  }
  Dl_info info{};
  char resolved[PATH_MAX];
  if (dladdr(module, &info) == 0 || info.dli_fname == nullptr ||
      realpath(info.dli_fname, resolved) == nullptr || strlen(resolved) >= sizeof(Slot::path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string path = resolved;
  std::string problem = nvplat::TrustProblem(path);
  if (!problem.empty()) {
    Trace("SetWindowsHookExA: hook library " + path + " refused: " + problem);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto identity = IdentityOf(path);
  std::string proc_name;
  Dl_info proc_info{};
  if (dladdr(reinterpret_cast<const void*>(proc), &proc_info) != 0 && proc_info.dli_sname &&
      proc_info.dli_saddr == reinterpret_cast<void*>(proc) &&
      strlen(proc_info.dli_sname) < sizeof(Slot::proc_name)) {
    proc_name = proc_info.dli_sname;
  }
  std::vector<std::shared_ptr<GlobalHook>> dropped;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!EnsureTableLocked(s, &dropped)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  TableLock table(s.fd);
  CleanSlotsLocked(s);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = s.slots[i];
    // A slot is free once empty and its last setter let go of it.
    if (slot.in_use ||
        !nvplat::SetOfdByteLock(s.fd, kOwnerLock + i, F_WRLCK, &g_lock_calls)) {
      continue;
    }
    uint64_t id = s.header->last_id % kMaxGlobalId + 1;
    s.header->last_id = id;
    memset(&slot, 0, sizeof slot);
    slot.owner_pid = static_cast<uint32_t>(getpid());
    slot.id = id;
    if (identity) {
      slot.dev = identity->dev;
      slot.ino = identity->ino;
      slot.size = identity->size;
      slot.ctime_ns = identity->ctime_ns;
    }
    slot.offset = reinterpret_cast<uintptr_t>(proc) - reinterpret_cast<uintptr_t>(module);
    memcpy(slot.proc_name, proc_name.c_str(), proc_name.size());
    memcpy(slot.path, path.c_str(), path.size());
    __atomic_store_n(&slot.in_use, 1u, __ATOMIC_RELEASE);
    BumpGeneration(s.header);
    s.owned[id] = i;
    return reinterpret_cast<HHOOK>(static_cast<uintptr_t>(id));
  }
  SetLastError(ERROR_NOT_ENOUGH_QUOTA);
  return nullptr;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  auto value = reinterpret_cast<uintptr_t>(hook);
  State& s = S();
  std::vector<std::shared_ptr<GlobalHook>> dropped;  // freed after the lock
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (value >= kFirstThreadHook) {
      auto before = s.thread_hooks.size();
      std::erase_if(s.thread_hooks, [value](const ThreadHook& h) { return h.handle == value; });
      if (s.thread_hooks.size() != before) return TRUE;
    } else if (value != 0 && EnsureTableLocked(s, &dropped)) {
      bool found = false;
      {
        TableLock table(s.fd);
        for (int i = 0; i < kSlots; ++i) {
          Slot& slot = s.slots[i];
          if (!slot.in_use || slot.id != value) continue;
          slot.in_use = 0;
          BumpGeneration(s.header);
          found = true;
        }
        CleanSlotsLocked(s);
      }
      for (auto& loaded : s.loaded) {
        if (loaded->id == value) dropped.push_back(std::move(loaded));
      }
      std::erase(s.loaded, nullptr);
      if (found) return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return FALSE;
}

LRESULT CallNextHookEx(HHOOK, int code, WPARAM wparam, LPARAM lparam) {
  if (t_frame == nullptr) return 0;
  return CallFrom(*t_frame, t_frame->at + 1, code, wparam, lparam);
}

}  // extern "C"
