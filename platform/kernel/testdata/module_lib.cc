// A library for the module tests: logs its load notifications to the file
// named by NVTEST_MODULE_LOG, refuses the process when NVTEST_REFUSE_ATTACH
// is set, and offers a shared section. It carries its own resources
// (module_lib.json).
#include <cstdio>
#include <cstdlib>

#include "win32/modules.h"

namespace {

void Log(const char* line) {
  const char* path = getenv("NVTEST_MODULE_LOG");
  if (path == nullptr) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

HINSTANCE g_instance = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason,
                                                    LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    Log("attach");
    return getenv("NVTEST_REFUSE_ATTACH") ? FALSE : TRUE;
  }
  if (reason == DLL_PROCESS_DETACH) Log(reserved ? "detach at exit" : "detach");
  return TRUE;
}

__attribute__((visibility("default"))) int ModuleAnswer() { return 42; }

// The handle DllMain was given.
__attribute__((visibility("default"))) HINSTANCE ModuleInstance() { return g_instance; }

// A section of 4096 bytes shared by every process that loads the library.
__attribute__((visibility("default"))) int* SharedCounter() {
  return static_cast<int*>(nvplat::SharedSection(g_instance, "counter", 4096));
}

}  // extern "C"
