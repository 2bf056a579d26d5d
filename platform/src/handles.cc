#include "handles.h"

#include <mutex>
#include <deque>
#include <vector>

namespace nvplat {
namespace {

struct HandleTable {
  std::mutex mu;
  std::vector<std::shared_ptr<KernelObject>> slots;  // slot i is handle 4*(i+1)
  std::deque<size_t> free_slots;  // oldest-freed first
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: used at exit
  return *table;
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
  size_t slot;
  if (SlotOf(handle, &slot)) {
    std::lock_guard<std::mutex> lock(t.mu);
    if (slot < t.slots.size() && t.slots[slot]) return t.slots[slot];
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
