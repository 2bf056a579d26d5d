// Modules: LoadLibraryA and its kin over dlopen, the resources each module
// registers, and data sections shared between the processes that load a
// library.
//
// A module handle is the load base of the binary (dladdr's dli_fbase), so a
// handle reached from any address of it is the handle LoadLibraryA gave.
// The loader keeps, per library loaded through LoadLibraryA, the dlopen
// handle and a count; one recursive lock (the "loader lock") serialises
// loading, unloading and every DllMain call, so a DllMain may load or free
// other libraries on its own thread while other threads wait, as the
// platform's loader lock does.
//
// Resources are registered by the binaries that hold them, from the
// constructor of their generated source, which runs during dlopen (or before
// main for the program); they are withdrawn by its destructor, which runs
// at the real unload. Lookups take the registry's own lock, never the
// loader lock, so a DllMain may load its resources.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/modules.h"
#include "win32/resources.h"

namespace {

using DllEntry = BOOL (*)(HINSTANCE, DWORD, LPVOID);

struct Library {
  void* dl = nullptr;  // dlopen handle
  int loads = 0;
  DllEntry entry = nullptr;
};

struct Section {
  void* memory = nullptr;
  size_t size = 0;
};

struct LoaderState {
  std::recursive_mutex mu;  // the loader lock
  std::map<uintptr_t, Library> libraries;
  // Libraries whose attach succeeded, in order, for their detach at exit.
  std::vector<uintptr_t> attached;
  std::map<std::pair<uintptr_t, std::string>, Section> sections;
};

LoaderState& Loader() {
  static LoaderState* state = new LoaderState;  // never destroyed: used at exit
  return *state;
}

struct ResourceTable {
  const nvplat::ResourceEntry* entries;
  size_t count;
};

struct ResourceState {
  std::mutex mu;
  std::map<uintptr_t, std::vector<ResourceTable>> tables;  // by module base
};

ResourceState& Resources() {
  static ResourceState* state = new ResourceState;
  return *state;
}

uintptr_t Base(HMODULE module) { return reinterpret_cast<uintptr_t>(module); }
HMODULE ToModule(const void* base) { return static_cast<HMODULE>(const_cast<void*>(base)); }

HMODULE ProgramModule() {
  // The program headers lie in the program's first mapping.
  static HMODULE program =
      nvplat::ModuleFromAddress(reinterpret_cast<const void*>(getauxval(AT_PHDR)));
  return program;
}

// The file of a module: "" when the address is no module's.
std::string ModuleHostPath(HMODULE module) {
  if (module == ProgramModule()) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  Dl_info info{};
  if (dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr) {
    return "";
  }
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

struct LoadedObject {
  HMODULE module;
  std::string path;
};

// Every binary mapped into the process (the program first).
std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* list = static_cast<std::vector<LoadedObject>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          auto* address = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          HMODULE module = nvplat::ModuleFromAddress(address);
          if (module != nullptr) list->push_back({module, ""});
          break;
        }
        return 0;
      },
      &out);
  for (auto& object : out) object.path = ModuleHostPath(object.module);
  return out;
}

bool IsModule(HMODULE module) {
  if (module == nullptr) return false;
  if (module == ProgramModule()) return true;
  Dl_info info{};
  return dladdr(module, &info) != 0 && info.dli_fbase == module;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramFolder() {
  std::string program = ModuleHostPath(ProgramModule());
  size_t slash = program.find_last_of('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

bool LooksLikeDrivePath(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '.') return false;  // a host path
  return name.find('\\') != std::string::npos ||
         (name.size() >= 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0])));
}

// The host file LoadLibraryA and GetModuleHandleA mean by a name; nullopt
// (last error set) when a drive path is off every drive.
std::optional<std::string> HostFileFor(const std::string& name) {
  if (LooksLikeDrivePath(name)) {
    auto host = nvplat::DriveToHost(name);
    if (!host) SetLastError(ERROR_PATH_NOT_FOUND);
    return host;
  }
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> folders{ProgramFolder()};
  if (auto system = nvplat::DriveToHost(nvplat::SystemDirectory())) folders.push_back(*system);
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return folders.front() + "/" + name;  // missing: reported by the load
}

// Why dlopen failed, as the platform's number.
DWORD LoadFailure(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
  unsigned char header[EI_NIDENT + 2] = {};
  ssize_t n = read(fd, header, sizeof header);
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular || n < static_cast<ssize_t>(sizeof header) || memcmp(header, ELFMAG, SELFMAG) != 0 ||
      header[EI_CLASS] != ELFCLASS64) {
    return ERROR_BAD_EXE_FORMAT;
  }
  uint16_t type;
  memcpy(&type, header + EI_NIDENT, sizeof type);
  if (type != ET_DYN) return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;  // a library it needs is missing, or a symbol
}

void Trace(const std::string& text) { OutputDebugStringA((text + "\r\n").c_str()); }

void DropSectionsLocked(uintptr_t base) {
  auto& sections = Loader().sections;
  for (auto it = sections.begin(); it != sections.end();) {
    if (it->first.first == base) {
      munmap(it->second.memory, it->second.size);
      it = sections.erase(it);
    } else {
      ++it;
    }
  }
}

// Unloads a library whose count reached 0 (loader lock held).
void UnloadLocked(uintptr_t base, bool detach, LPVOID reserved) {
  auto& loader = Loader();
  auto it = loader.libraries.find(base);
  if (it == loader.libraries.end()) return;
  Library library = it->second;
  loader.libraries.erase(it);
  std::erase(loader.attached, base);
  if (detach && library.entry != nullptr) {
    library.entry(ToModule(reinterpret_cast<void*>(base)), DLL_PROCESS_DETACH, reserved);
  }
  DropSectionsLocked(base);
  dlclose(library.dl);
}

// At exit, each library still loaded gets its detach, newest first, before
// its own static objects are destroyed: one handler is registered after each
// attach, so the handler of a library runs before the destructors its load
// registered, and each handler takes the newest library still attached.
void DetachOneAtExit() {
  auto& loader = Loader();
  std::lock_guard<std::recursive_mutex> lock(loader.mu);
  if (loader.attached.empty()) return;
  uintptr_t base = loader.attached.back();
  loader.attached.pop_back();
  auto it = loader.libraries.find(base);
  if (it != loader.libraries.end() && it->second.entry != nullptr) {
    it->second.entry(ToModule(reinterpret_cast<void*>(base)), DLL_PROCESS_DETACH,
                     reinterpret_cast<LPVOID>(1));
  }
}

// A resource type or name given by number or by text matches an entry's.
bool Matches(LPCSTR wanted, const char* entry_text, uint16_t entry_id) {
  if (IS_INTRESOURCE(wanted)) {
    return entry_text == nullptr && entry_id == static_cast<uint16_t>(reinterpret_cast<uintptr_t>(wanted));
  }
  if (entry_text == nullptr) {
    // "#103" names the number 103, as on the platform.
    if (wanted[0] != '#') return false;
    char* end = nullptr;
    unsigned long value = strtoul(wanted + 1, &end, 10);
    return end != wanted + 1 && *end == '\0' && value == entry_id;
  }
  return strcasecmp(wanted, entry_text) == 0;
}

bool IsIconType(LPCSTR type) { return type == RT_ICON || type == RT_GROUP_ICON; }

}  // namespace

namespace nvplat {

HMODULE ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return ToModule(info.dli_fbase);
}

void RegisterResources(const ResourceEntry* entries, size_t count) {
  HMODULE module = ModuleFromAddress(entries);
  if (module == nullptr) return;
  auto& state = Resources();
  std::lock_guard<std::mutex> lock(state.mu);
  state.tables[Base(module)].push_back({entries, count});
}

void UnregisterResources(const ResourceEntry* entries) {
  auto& state = Resources();
  std::lock_guard<std::mutex> lock(state.mu);
  for (auto it = state.tables.begin(); it != state.tables.end(); ++it) {
    auto& tables = it->second;
    std::erase_if(tables, [entries](const ResourceTable& t) { return t.entries == entries; });
    if (tables.empty()) {
      state.tables.erase(it);
      return;
    }
  }
}

void* SharedSection(HMODULE module, const char* name, size_t size) {
  if (name == nullptr || name[0] == '\0' || strlen(name) > 32 || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (const char* p = name; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '.') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  auto& loader = Loader();
  std::lock_guard<std::recursive_mutex> lock(loader.mu);
  if (!IsModule(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string root = MachineRoot();
  auto key = std::make_pair(Base(module), root + "\n" + name);
  if (auto it = loader.sections.find(key); it != loader.sections.end()) {
    if (it->second.size != size) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return it->second.memory;
  }
  // The file is named after the library's file and the section; the hash of
  // the full path keeps two libraries of one name apart.
  std::string file = ModuleHostPath(module);
  std::string folder = MachinePath("sections");
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  char hash[17];
  snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(file));
  std::string path = folder + "/" + BaseName(file) + "." + hash + "." + name;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  void* memory = nullptr;
  DWORD error = ERROR_SUCCESS;
  struct stat st {};
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (fstat(fd, &st) != 0) {
    error = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Trace("shared section " + path + " is not the user's own file; not used");
    error = ERROR_ACCESS_DENIED;
  } else if (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = ErrorFromErrno(errno);
  } else if (st.st_size != 0 && static_cast<size_t>(st.st_size) != size) {
    Trace("shared section " + path + " has another size; not used");
    error = ERROR_INVALID_PARAMETER;
  } else {
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
      memory = nullptr;
      error = ErrorFromErrno(errno);
    }
  }
  // The mapping holds the open file, so the lock must be let go by name.
  flock(fd, LOCK_UN);
  close(fd);
  if (memory == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  loader.sections[key] = {memory, size};
  return memory;
}

}  // namespace nvplat

extern "C" {

HMODULE LoadLibraryA(LPCSTR file_name) {
  if (file_name == nullptr || file_name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto path = HostFileFor(file_name);
  if (!path) return nullptr;
  auto& loader = Loader();
  std::lock_guard<std::recursive_mutex> lock(loader.mu);
  void* dl = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* why = dlerror();
    Trace(std::string("LoadLibraryA: ") + (why ? why : path->c_str()));
    SetLastError(LoadFailure(*path));
    return nullptr;
  }
  link_map* map = nullptr;
  HMODULE module = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    module = nvplat::ModuleFromAddress(map->l_ld);
  }
  if (module == nullptr || module == ProgramModule()) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto it = loader.libraries.find(Base(module));
  if (it != loader.libraries.end()) {
    dlclose(dl);  // dlopen counted again; our own count is the one that matters
    ++it->second.loads;
    return module;
  }
  Library library;
  library.dl = dl;
  library.loads = 1;
  if (void* entry = dlsym(dl, "DllMain"); entry && nvplat::ModuleFromAddress(entry) == module) {
    library.entry = reinterpret_cast<DllEntry>(entry);
  }
  loader.libraries[Base(module)] = library;
  if (library.entry != nullptr && library.entry(module, DLL_PROCESS_ATTACH, nullptr) == FALSE) {
    Trace(std::string("LoadLibraryA: ") + *path + ": DllMain refused the process");
    UnloadLocked(Base(module), true, nullptr);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  if (loader.libraries.count(Base(module)) == 0) {  // its DllMain freed it
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  loader.attached.push_back(Base(module));
  atexit(DetachOneAtExit);
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  auto& loader = Loader();
  std::lock_guard<std::recursive_mutex> lock(loader.mu);
  auto it = loader.libraries.find(Base(module));
  if (it == loader.libraries.end()) {
    if (IsModule(module)) return TRUE;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (--it->second.loads == 0) UnloadLocked(Base(module), true, nullptr);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (module == nullptr) module = ProgramModule();
  if (!IsModule(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (proc_name == nullptr || IS_INTRESOURCE(proc_name)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* handle = nullptr;
  if (module == ProgramModule()) {
    handle = dlopen(nullptr, RTLD_NOW);
  } else {
    std::string path = ModuleHostPath(module);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  }
  void* symbol = handle ? dlsym(handle, proc_name) : nullptr;
  if (handle) dlclose(handle);
  // dlsym also searches the libraries the module uses; only its own count.
  if (symbol == nullptr || nvplat::ModuleFromAddress(symbol) != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR module_name) {
  if (module_name == nullptr) return ProgramModule();
  std::string name = module_name;
  bool by_path = LooksLikeDrivePath(name) || name.find('/') != std::string::npos;
  std::string wanted;
  if (by_path) {
    auto host = HostFileFor(name);
    char resolved[PATH_MAX];
    if (!host || realpath(host->c_str(), resolved) == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    wanted = resolved;
  }
  for (const auto& object : LoadedObjects()) {
    if (object.path.empty()) continue;
    if (by_path ? object.path == wanted
                : strcasecmp(BaseName(object.path).c_str(), name.c_str()) == 0) {
      return object.module;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
  if (module == nullptr) module = ProgramModule();
  std::string path = IsModule(module) ? ModuleHostPath(module) : "";
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (auto drive = nvplat::HostToDrive(path)) path = *drive;
  if (file_name == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    memcpy(file_name, path.data(), size - 1);
    file_name[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(file_name, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (module == nullptr) module = ProgramModule();
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsModule(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto& state = Resources();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.tables.find(Base(module));
  if (it == state.tables.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool type_seen = false;
  for (const auto& table : it->second) {
    for (size_t i = 0; i < table.count; ++i) {
      const auto& entry = table.entries[i];
      bool type_matches = Matches(type, entry.type_name, entry.type_id) ||
                          (IsIconType(type) && entry.type_name == nullptr &&
                           entry.type_id == reinterpret_cast<uintptr_t>(RT_GROUP_ICON));
      if (!type_matches) continue;
      type_seen = true;
      if (Matches(name, entry.name, entry.name_id)) {
        return reinterpret_cast<HRSRC>(const_cast<nvplat::ResourceEntry*>(&entry));
      }
    }
  }
  SetLastError(type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

}  // extern "C"

namespace {

// The entry behind a resource handle, when it is one of the module's.
const nvplat::ResourceEntry* EntryOf(HMODULE module, HRSRC resource) {
  if (module == nullptr) module = ProgramModule();
  auto* wanted = reinterpret_cast<const nvplat::ResourceEntry*>(resource);
  auto& state = Resources();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.tables.find(Base(module));
  if (it == state.tables.end()) return nullptr;
  for (const auto& table : it->second) {
    if (wanted >= table.entries && wanted < table.entries + table.count) return wanted;
  }
  return nullptr;
}

}  // namespace

extern "C" {

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  const auto* entry = EntryOf(module, resource);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<unsigned char*>(entry->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  const auto* entry = EntryOf(module, resource);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(entry->size);
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buffer[0] = '\0';
  if (id > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  HMODULE module = instance ? instance : ProgramModule();
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(static_cast<WORD>(id)), RT_STRING);
  if (found == nullptr) {
    if (GetLastError() != ERROR_MOD_NOT_FOUND) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const auto* entry = reinterpret_cast<const nvplat::ResourceEntry*>(found);
  size_t n = std::min(entry->size, static_cast<size_t>(size - 1));
  memcpy(buffer, entry->data, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // extern "C"
