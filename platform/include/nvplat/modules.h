// Host-side extensions to win32/modules.h: resources held as data in a
// module, and data sections shared by every process that loads a library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/modules.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// The module (program or library) that holds the address; null when the
// address lies in no loaded module.
HMODULE ModuleFromAddress(const void* address);

// One resource of a module, as the build step (nvrc, cmake/resources.cmake)
// writes them into the generated source it compiles into the module. A type
// or name is either a number (`*_id`, with a null text) or a text (compared
// without regard to case).
struct ResourceEntry {
  const char* type_name;
  uint16_t type_id;
  const char* name;
  uint16_t name_id;
  const unsigned char* data;
  size_t size;
};
// Registers (at the module's load) and withdraws (at its unload) the
// resources of the module that holds `entries`. The generated source calls
// them from its constructor and destructor; nothing else needs to.
void RegisterResources(const ResourceEntry* entries, size_t count);
void UnregisterResources(const ResourceEntry* entries);

// A data section shared by every process of the machine that loads the
// library: `size` bytes, zero at first, mapped from an owner-only file under
// the machine root ("sections/") keyed by the library's file and the
// section's name (letters, digits, '_' and '.', at most 32). The same
// pointer on every call in a process while the library stays loaded; the
// mapping goes with its last FreeLibrary. A section's size is fixed by its
// first user: a call with another size fails. Null on failure (last error
// set: ERROR_MOD_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED
// for a file that is not the user's own, or the file error).
void* SharedSection(HMODULE module, const char* name, size_t size);

}  // namespace nvplat

NVPLAT_EXPORTS_END
