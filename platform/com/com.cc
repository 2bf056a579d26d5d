// The in-process server loader, the task allocator and the ledger
// (contracts in win32/objbase.h and nvplat/com.h).
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "com_internal.h"
#include "nvplat/com.h"
#include "nvplat/modules.h"
#include "win32/debug.h"
#include "win32/modules.h"
#include "win32/registry.h"

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// One server library the runtime holds one load of.
struct Server {
  // The handle LoadLibraryA returned. ServerFor compares it to spot a second load of the same
  // library, and the ledger keys objects by it.
  HMODULE module;
  std::string library;  // as registered
  // Looked up when the library is loaded. A library without it is never recorded, so this is never
  // null.
  GetClassObjectFn get_class_object;
  CanUnloadNowFn can_unload_now;  // null: the library stays
};

// Orders GUIDs by their raw bytes so they can key a std::map. The order means nothing beyond being
// strict and total.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};

// The process-wide state. Its containers and counters are touched only with `mutex` held. Registry
// reads, library loads and frees, and calls to DllGetClassObject happen outside it.
struct Runtime {
  std::mutex mutex;
  // Owns each loaded server. A Server leaves this vector only in FreeIdleServers, which frees the
  // library after dropping the lock.
  std::vector<std::unique_ptr<Server>> servers;
  // Classes already resolved to their loaded server, so that a creation
  // from a loaded server reads no registry.
  std::map<GUID, Server*, GuidLess> classes;
  // The ledger: objects alive per module and class name.
  std::map<HMODULE, std::map<std::string, long>> alive;
  // Total objects the ledger found still alive when their server was unloaded. It only grows.
  size_t leaks = 0;
  // Threads whose initialization depth is above zero. When the last of them uninitializes, idle
  // servers are freed.
  int initialized_threads = 0;
};

// Created on first use, which is thread-safe for a function-local static, so every caller on any
// thread gets the same object.
Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime;  // never destroyed: servers may end late
  return *runtime;
}

// Nesting depth of CoInitialize(Ex) on this thread. Only the step from 0 to 1 and the step back to
// 0 touch the shared thread count.
thread_local int thread_inits = 0;
// The apartment bit recorded by this thread's first successful initialization. Later calls must
// match it.
thread_local DWORD thread_model = 0;

// Every runtime debug line starts with "COM: ", which the tests count.
void Trace(const std::string& text) { OutputDebugStringA(("COM: " + text).c_str()); }

// The library registered for the class, or nullopt (REGDB_E_CLASSNOTREG).
std::optional<std::string> RegisteredLibrary(const std::string& clsid) {
  HKEY key;
  // Only the class's in-process server subkey is read. Its default value names the library.
  std::string path = "CLSID\\" + clsid + "\\InprocServer32";
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Room for MAX_PATH * 4 bytes. `size` passes that capacity in and comes back as the byte count
  // the query wrote.
  std::string value(MAX_PATH * 4, '\0');
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(value.size());
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type,
                             reinterpret_cast<BYTE*>(value.data()), &size);
  // The key is closed before the result is examined, so no return path below leaves it open.
  RegCloseKey(key);
  // Only string types are accepted. REG_EXPAND_SZ is used as stored, with no variables expanded.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // The stored bytes may include a terminator. strnlen cuts at the first NUL within `size`, so
  // "a.dll" stored with its NUL gives size 6 and a length of 5.
  value.resize(strnlen(value.data(), size));
  // An empty default value counts as not registered, the same as a missing key.
  if (value.empty()) return std::nullopt;
  return value;
}

// Reports (debug line, leak count) the ledger's objects of `module` still
// alive and forgets them. Called with the runtime's mutex held.
void ReportAliveAtUnload(Runtime& rt, const Server& server) {
  auto found = rt.alive.find(server.module);
  if (found == rt.alive.end()) return;
  for (const auto& [name, count] : found->second) {
    // Entries at zero or below are skipped, so only objects born and never ended count as leaks.
    if (count <= 0) continue;
    rt.leaks += static_cast<size_t>(count);
    // One line per class, naming the library as registered and the live count, e.g. "unloaded with
    // 1 LeakyObject alive".
    OutputDebugStringA(("COM ledger: " + server.library + " unloaded with " +
                        std::to_string(count) + " " + name + " alive")
                           .c_str());
  }
  // The module's whole table is dropped, so any ComLedgerEnded call arriving later for this module
  // finds nothing and returns.
  rt.alive.erase(found);
}

// Finds or loads the server of `clsid`. Returns S_OK and the server, or the
// failure result (with a debug line).
HRESULT ServerFor(REFCLSID clsid, Server** result) {
  Runtime& rt = TheRuntime();
  {
    // Fast path: a class resolved before returns its server without reading the registry or
    // loading anything.
    std::lock_guard lock(rt.mutex);
    auto found = rt.classes.find(clsid);
    if (found != rt.classes.end()) {
      *result = found->second;
      return S_OK;
    }
  }
  // Resolution runs without the lock, so two threads may both get here for the same class, or for
  // classes of one library. The second locked block reconciles them.
  std::string name = nvplat::GuidToString(clsid);
  std::optional<std::string> library = RegisteredLibrary(name);
  if (!library) {
    Trace("class " + name + " is not registered (no InprocServer32)");
    return REGDB_E_CLASSNOTREG;
  }
  // Each call takes its own reference on the library. A duplicate is given back below, so the
  // runtime keeps one load per server.
  HMODULE module = LoadLibraryA(library->c_str());
  if (module == nullptr) {
    DWORD error = GetLastError();
    Trace("cannot load " + *library + " for class " + name + " (error " + std::to_string(error) +
          ")");
    // The loader's error becomes the result, so a missing file and a file that is no library give
    // different HRESULTs.
    return HRESULT_FROM_WIN32(error);
  }
  auto get = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (get == nullptr) {
    Trace(*library + " has no DllGetClassObject (class " + name + ")");
    // The load is undone here, so a library without the entry point is not left loaded.
    FreeLibrary(module);
    return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  // Optional. Without it, FreeIdleServers never unloads this server.
  auto can_unload = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(module, "DllCanUnloadNow"));
  bool extra_load = false;
  {
    std::lock_guard lock(rt.mutex);
    Server* server = nullptr;
    // Matched by module handle, so class ids registered to one library share one Server. Two
    // threads racing to load it share it too.
    for (auto& s : rt.servers) {
      if (s->module == module) server = s.get();
    }
    if (server != nullptr) {
      extra_load = true;  // loaded already (another class, or another thread)
    } else {
      rt.servers.push_back(std::make_unique<Server>(Server{module, *library, get, can_unload}));
      server = rt.servers.back().get();
    }
    // Recorded for this class even when the server already existed, so the next creation takes the
    // fast path.
    rt.classes[clsid] = server;
    *result = server;
  }
  // Freed after the lock is released, dropping only the reference this call added. The existing
  // Server's load stays.
  if (extra_load) FreeLibrary(module);
  return S_OK;
}

// Unloads the servers that answer S_OK (all of them ask, `only_idle` or
// not; the end of the runtime unloads the idle ones too).
void FreeIdleServers() {
  Runtime& rt = TheRuntime();
  std::vector<std::unique_ptr<Server>> idle;
  {
    std::lock_guard lock(rt.mutex);
    // Each server is asked in turn under the lock. One without DllCanUnloadNow, or one answering
    // anything but S_OK, is kept.
    for (auto it = rt.servers.begin(); it != rt.servers.end();) {
      Server& s = **it;
      if (s.can_unload_now != nullptr && s.can_unload_now() == S_OK) {
        // Every class id mapped to this server is forgotten, so a later creation goes back through
        // the registry and loads the library again.
        for (auto c = rt.classes.begin(); c != rt.classes.end();) {
          c = c->second == &s ? rt.classes.erase(c) : std::next(c);
        }
        // The ledger is checked before the library goes. Objects still counted alive although the
        // server agreed to unload are reported as leaks.
        ReportAliveAtUnload(rt, s);
        idle.push_back(std::move(*it));
        it = rt.servers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Libraries are freed after the mutex is dropped, so code running during the unload can call
  // ledger functions without blocking on it.
  for (auto& s : idle) FreeLibrary(s->module);
}

// The task allocator's blocks carry their size in front, so that GetSize
// and DidAlloc can answer.
struct BlockHeader {
  // Set to kBlockMagic on allocation and cleared on free. DidAlloc tests it.
  uint64_t magic;
  // The size the caller asked for, not counting the header. Realloc rewrites it.
  uint64_t size;
};
constexpr uint64_t kBlockMagic = 0x6b6f6c6273617454ull;  // "Taskblok"
// The header size is a multiple of the strictest alignment, so the pointer handed out after it
// keeps malloc's alignment.
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0);

// Steps back over the header. It is only meaningful for pointers returned by CoTaskMemAlloc or
// CoTaskMemRealloc.
BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// IMalloc over the CoTaskMem functions, so a block from either can be freed or resized by the
// other.
class TaskMalloc final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only IUnknown and IMalloc are answered. Any other id clears *object.
    if (riid == IID_IUnknown || riid == IID_IMalloc) {
      *object = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The allocator lives as long as the process: counts are not kept.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void* Alloc(SIZE_T size) override { return CoTaskMemAlloc(size); }
  void* Realloc(void* block, SIZE_T size) override { return CoTaskMemRealloc(block, size); }
  void Free(void* block) override { CoTaskMemFree(block); }
  // A null block answers (SIZE_T)-1. Otherwise the answer is the size stored in the header.
  SIZE_T GetSize(void* block) override {
    return block == nullptr ? static_cast<SIZE_T>(-1) : HeaderOf(block)->size;
  }
  // Answers 1 when the header holds the magic value, and 0 for null.
  int DidAlloc(void* block) override {
    return block != nullptr && HeaderOf(block)->magic == kBlockMagic ? 1 : 0;
  }
  // Nothing to do: blocks go straight back to free.
  void HeapMinimize() override {}
};

}  // namespace

namespace nvplat {

// A function-local static, so every caller gets the same object, created on first use.
IMalloc* TaskAllocator() {
  static TaskMalloc allocator;
  return &allocator;
}

void ComLedgerBorn(const char* class_name) {
  // The caller's return address is mapped to a module handle. The count is kept under that handle,
  // the same key ReportAliveAtUnload looks up for a server's module.
  HMODULE owner = ModuleFromAddress(__builtin_return_address(0));
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  // A null class name is counted under "?". operator[] creates the module and class entries at
  // zero before the increment.
  ++rt.alive[owner][class_name ? class_name : "?"];
}

void ComLedgerEnded(const char* class_name) {
  HMODULE owner = ModuleFromAddress(__builtin_return_address(0));
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  auto module = rt.alive.find(owner);
  if (module == rt.alive.end()) return;  // reported at an unload already
  auto it = module->second.find(class_name ? class_name : "?");
  // The entry is erased when it reaches zero. A later end for that name, or an end for a name
  // never born, changes nothing.
  if (it != module->second.end() && --it->second <= 0) module->second.erase(it);
}

size_t ComLedgerLeaks() {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  return rt.leaks;
}

// Entries are erased at zero, so this sum counts only live objects across all modules.
size_t ComLedgerAlive() {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  size_t n = 0;
  for (const auto& [module, classes] : rt.alive) {
    for (const auto& [name, count] : classes) n += static_cast<size_t>(count);
  }
  return n;
}

size_t ComLoadedServers() {
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  return rt.servers.size();
}

}  // namespace nvplat

extern "C" {

HRESULT CoInitializeEx(LPVOID /*reserved*/, DWORD co_init) {
  // Only the apartment-threaded bit is kept, so other flags in co_init do not change the model.
  DWORD model = co_init & COINIT_APARTMENTTHREADED;
  // Re-entry on an initialized thread answers S_FALSE and raises the depth. A different model
  // answers RPC_E_CHANGED_MODE and leaves the depth as it was.
  if (thread_inits > 0) {
    if (thread_model != model) return RPC_E_CHANGED_MODE;
    ++thread_inits;
    return S_FALSE;
  }
  thread_inits = 1;
  thread_model = model;
  Runtime& rt = TheRuntime();
  std::lock_guard lock(rt.mutex);
  // Counted once per thread, not once per call.
  ++rt.initialized_threads;
  return S_OK;
}

// Apartment-threaded, so a later CoInitializeEx with another model on this thread fails with
// RPC_E_CHANGED_MODE.
HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // Uninitializing a thread that never initialized is ignored, so neither counter can go negative.
  if (thread_inits == 0) return;
  if (--thread_inits > 0) return;
  Runtime& rt = TheRuntime();
  bool last;
  {
    std::lock_guard lock(rt.mutex);
    // The flag is taken under the lock, but servers are freed after it is released, because
    // FreeIdleServers takes the mutex itself.
    last = --rt.initialized_threads == 0;
  }
  if (last) FreeIdleServers();
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info, REFIID riid,
                         LPVOID* object) {
  // The output is cleared first, so every failure below leaves *object null.
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  // Remote server information is refused outright.
  if (server_info != nullptr) return E_INVALIDARG;
  // Only the in-process flag matters. A request without it answers as an unregistered class.
  if ((context & CLSCTX_INPROC_SERVER) == 0) {
    Trace("only in-process servers are supported (class " + nvplat::GuidToString(clsid) + ")");
    return REGDB_E_CLASSNOTREG;
  }
  Server* server = nullptr;
  HRESULT hr = ServerFor(clsid, &server);
  if (FAILED(hr)) return hr;
  // Called outside the runtime lock, so the server's code may call the ledger while it runs.
  hr = server->get_class_object(clsid, riid, object);
  if (FAILED(hr)) {
    *object = nullptr;
    Trace(server->library + ": DllGetClassObject failed for class " +
          nvplat::GuidToString(clsid) + " (" + nvplat::HresultText(hr) + ")");
  } else if (*object == nullptr) {
    Trace(server->library + ": DllGetClassObject gave no object");
    // A success with no object becomes E_UNEXPECTED, so callers can rely on a non-null pointer
    // whenever SUCCEEDED(hr).
    hr = E_UNEXPECTED;
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                         LPVOID* object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  // The factory is always requested as IClassFactory, and the caller's riid goes to
  // CreateInstance.
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  // The factory reference is released whether or not creation succeeded.
  factory->Release();
  if (FAILED(hr)) {
    *object = nullptr;
    Trace("the factory of class " + nvplat::GuidToString(clsid) + " failed (" +
          nvplat::HresultText(hr) + ")");
  } else if (*object == nullptr) {
    Trace("the factory of class " + nvplat::GuidToString(clsid) + " gave no object");
    hr = E_UNEXPECTED;
  }
  return hr;
}

void CoFreeUnusedLibraries() { FreeIdleServers(); }

// Example: a 10-byte request mallocs 16 + 10 = 26 bytes and returns the address 16 bytes in. A
// zero-byte request still gets a non-null, header-only block.
LPVOID CoTaskMemAlloc(SIZE_T size) {
  // Refuses sizes for which adding the header would wrap.
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->magic = kBlockMagic;
  header->size = size;
  return header + 1;
}

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size) {
  // A null block means allocate, and a zero size means free and return null.
  if (block == nullptr) return CoTaskMemAlloc(size);
  if (size == 0) {
    CoTaskMemFree(block);
    return nullptr;
  }
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  // realloc moves header and data together, so the magic survives and only the size needs
  // rewriting. On failure realloc leaves the old block in place and still valid.
  auto* header = static_cast<BlockHeader*>(realloc(HeaderOf(block), sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  return header + 1;
}

void CoTaskMemFree(LPVOID block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  // Clearing the magic marks the header as no longer a live block.
  header->magic = 0;
  free(header);
}

// The context argument is ignored. Every caller gets the one process-wide allocator.
HRESULT CoGetMalloc(DWORD /*context*/, LPMALLOC* malloc) {
  if (malloc == nullptr) return E_INVALIDARG;
  *malloc = nvplat::TaskAllocator();
  return S_OK;
}

}  // extern "C"

namespace {

// Live global blocks by handle, so that a handle that is no block (freed,
// or never made here) is answered as such instead of being read.
struct GlobalBlocks {
  std::mutex mutex;
  // Maps each live block (its handle is its own address) to the size requested. A zero-byte
  // request records 0 even though one byte was allocated.
  std::map<void*, size_t> sizes;
};
GlobalBlocks& Blocks() {
  // Heap-allocated and never destroyed, so the table outlives static destructors.
  static GlobalBlocks* blocks = new GlobalBlocks;
  return *blocks;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T size) {
  // A zero request still allocates one byte, so each successful call returns a distinct non-null
  // handle. GMEM_ZEROINIT selects calloc, and other flags have no effect.
  void* block = (flags & GMEM_ZEROINIT) ? calloc(size ? size : 1, 1) : malloc(size ? size : 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  GlobalBlocks& blocks = Blocks();
  std::lock_guard lock(blocks.mutex);
  // Registering the address is what GlobalLock, GlobalSize and GlobalFree check later.
  blocks.sizes[block] = size;
  return block;
}

LPVOID GlobalLock(HGLOBAL block) {
  GlobalBlocks& blocks = Blocks();
  std::lock_guard lock(blocks.mutex);
  // Only handles in the table are answered, and the handle itself is the data pointer.
  if (blocks.sizes.count(block) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block;
}

// Blocks never move, so there is no lock count to drop. This always answers FALSE.
BOOL GlobalUnlock(HGLOBAL /*block*/) { return FALSE; }  // never locked: blocks do not move

SIZE_T GlobalSize(HGLOBAL block) {
  GlobalBlocks& blocks = Blocks();
  std::lock_guard lock(blocks.mutex);
  auto found = blocks.sizes.find(block);
  // An unknown handle answers 0, and so does a zero-byte block.
  return found == blocks.sizes.end() ? 0 : found->second;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block == nullptr) return nullptr;
  {
    GlobalBlocks& blocks = Blocks();
    std::lock_guard lock(blocks.mutex);
    // An unknown or already freed handle comes back unchanged with ERROR_INVALID_HANDLE, and
    // nothing is freed. Success answers null.
    if (blocks.sizes.erase(block) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return block;
    }
  }
  // The entry is gone before free runs, so no other thread can find the block while it is being
  // freed.
  free(block);
  return nullptr;
}

}  // extern "C"
