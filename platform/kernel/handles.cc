// The handle table, and a small per-thread cache in front of it.
//
// A lookup under the table's lock costs two atomic operations for the lock
// and one for the reference it copies. Every file and mutex call looks its
// handle up, and a thread mostly asks for the same few handles again, so each
// thread remembers its last lookups: the handle, the object as a weak
// reference, and the table's close count at that time. Handles only change
// their object through a close, which advances the count; while the count
// is unchanged a remembered handle still names its object, and a strong
// reference taken from the weak one (one atomic operation, failing once the
// object is gone) is what the table would hand out. A close racing with such
// a lookup is answered as if the lookup came first, as with the lock. The
// weak reference never keeps an object alive, so closing releases the
// resource exactly as before.
#include "kernel/handles.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace nvplat {
namespace {

struct HandleTable {
  std::mutex mu;
  std::vector<std::shared_ptr<KernelObject>> slots;  // slot i is handle 4*(i+1)
  std::deque<size_t> free_slots;  // oldest-freed first
  // Handles closed so far; advanced under mu, read without it.
  std::atomic<uint64_t> closes{0};
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: used at exit
  return *table;
}

// A thread's last lookups, one entry per handle value modulo kEntries.
struct LookupCache {
  static constexpr size_t kEntries = 8;
  HANDLE handle[kEntries] = {};
  uint64_t closes[kEntries] = {};
  std::weak_ptr<KernelObject> object[kEntries];
};

// The calling thread's cache, made on its first lookup; null again (and
// `gone` set) once the thread's thread-locals are being destroyed, when
// lookups go to the table only. Initial-exec TLS: see errors.cc.
__attribute__((tls_model("initial-exec"))) thread_local LookupCache* t_cache = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_cache_gone = false;

struct LookupCacheOwner {
  ~LookupCacheOwner() {
    delete t_cache;
    t_cache = nullptr;
    t_cache_gone = true;
  }
};

LookupCache* ThreadCache() {
  if (t_cache == nullptr && !t_cache_gone) {
    t_cache = new LookupCache;
    static thread_local LookupCacheOwner owner;
    (void)owner;
  }
  return t_cache;
}

size_t CacheIndex(HANDLE handle) {
  return (reinterpret_cast<uintptr_t>(handle) / 4) % LookupCache::kEntries;
}

bool SlotOf(HANDLE handle, size_t* slot) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % 4 != 0 || value > 0x7FFFFFFC) return false;
  *slot = value / 4 - 1;
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  size_t slot;
  if (!t.free_slots.empty()) {
    // Reuse the slot freed longest ago, so a just-closed handle is not handed
    // out again at once (a stale handle then fails instead of aliasing).
    slot = t.free_slots.front();
    t.free_slots.pop_front();
    t.slots[slot] = std::move(object);
  } else {
    slot = t.slots.size();
    t.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((slot + 1) * 4));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  LookupCache* cache = ThreadCache();
  const size_t entry = CacheIndex(handle);
  if (cache != nullptr && handle != nullptr && cache->handle[entry] == handle &&
      cache->closes[entry] == t.closes.load(std::memory_order_acquire)) {
    if (std::shared_ptr<KernelObject> object = cache->object[entry].lock()) return object;
  }
  size_t slot;
  if (SlotOf(handle, &slot)) {
    std::shared_ptr<KernelObject> object;
    uint64_t closes;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (slot < t.slots.size()) object = t.slots[slot];
      closes = t.closes.load(std::memory_order_relaxed);
    }
    if (object) {
      if (cache != nullptr) {
        cache->handle[entry] = handle;
        cache->closes[entry] = closes;
        cache->object[entry] = object;
      }
      return object;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  HandleTable& t = Table();
  size_t slot;
  std::lock_guard<std::mutex> lock(t.mu);
  if (!SlotOf(handle, &slot) || slot >= t.slots.size() || !t.slots[slot]) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<KernelObject> object = std::move(t.slots[slot]);
  t.slots[slot].reset();
  t.free_slots.push_back(slot);
  t.closes.fetch_add(1, std::memory_order_release);
  return object;
}

}  // namespace nvplat

extern "C" BOOL CloseHandle(HANDLE handle) {
  auto object = nvplat::LookupHandle(handle);
  if (!object) return FALSE;
  if (!object->OnClose()) return FALSE;
  if (!nvplat::RemoveHandle(handle)) return FALSE;
  return TRUE;
}
