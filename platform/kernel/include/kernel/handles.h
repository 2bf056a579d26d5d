// The handle table shared by every kind of kernel object of the layer.
//
// A HANDLE's numeric value is a small multiple of 4 (4, 8, 12, ...), so a
// handle fits an int32 field, as the record store keeps it. Each slot holds a
// shared_ptr to the object: a call looks the object up, works on its own
// reference and stays safe when another thread closes the handle meanwhile.
// Closing drops the table's reference; the object's destructor releases the
// underlying resource (file descriptor, lock file, thread, ...).
//
// Thread-safe: the table has its own lock; each thread keeps a cache of its
// last lookups in front of it (handles.cc), which never keeps an object alive.
#pragma once

#include <atomic>
#include <memory>
#include <typeinfo>

#include "win32/base.h"

namespace nvplat {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called by CloseHandle before the table drops its reference; the object
  // may refuse (FALSE with the last error set), e.g. a find handle that must
  // be closed with its own call.
  virtual BOOL OnClose() { return TRUE; }
};

// Enters the object and returns its new handle.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (and ERROR_INVALID_HANDLE as last
// error) for a handle that is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the handle; the object lives on while other references exist.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

// The object behind a handle if it is of type T, else null with
// ERROR_INVALID_HANDLE.
//
// A dynamic_cast walks the class hierarchy by name on every call; the calls
// of one T nearly always meet objects of one class (a file handle is a
// FileObject, a waited handle a mutex), so the last class a cast to T
// succeeded for is remembered and an object of exactly that class is
// converted without the walk. The remembered class is one the cast accepted,
// so the shortcut answers what the cast would.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  static std::atomic<const std::type_info*> known_class{nullptr};
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return nullptr;  // ERROR_INVALID_HANDLE set
  const std::type_info* actual = &typeid(*object);
  if (actual == known_class.load(std::memory_order_relaxed)) {
    return std::static_pointer_cast<T>(std::move(object));
  }
  std::shared_ptr<T> cast = std::dynamic_pointer_cast<T>(std::move(object));
  if (!cast) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  known_class.store(actual, std::memory_order_relaxed);
  return cast;
}

}  // namespace nvplat
