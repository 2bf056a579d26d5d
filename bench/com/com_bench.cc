// CoCreateInstance of a class whose in-process server is already loaded
// (the test server library, registered in a private machine): the cost of
// finding the loaded server, asking it for its factory and the factory for
// the object, and releasing both. Goal: at most 10 µs a creation.
//
//   com_bench [CREATIONS]   (default 100000; uses a private machine root)
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "com_server.h"
#include "nvplat/com.h"
#include "win32/objbase.h"
#include "win32/registry.h"

namespace {

std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printf("usage: com_bench [CREATIONS]\n");
    return 0;
  }
  long creations = argc > 1 ? atol(argv[1]) : 100000;
  if (creations <= 0) {
    fprintf(stderr, "com_bench: CREATIONS must be a positive number\n");
    return 2;
  }
  char root[] = "/tmp/com_bench.XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("NIVORAS_ROOT", root, 1);

  std::string library = BinFolder() + "/libnvtest_com_server.so";
  std::string key = "CLSID\\" + nvplat::GuidToString(CLSID_NvTestObject) + "\\InprocServer32";
  HKEY handle;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &handle, nullptr) != ERROR_SUCCESS) {
    fprintf(stderr, "com_bench: cannot register the test server\n");
    return 1;
  }
  RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                 static_cast<DWORD>(library.size() + 1));
  RegCloseKey(handle);

  CoInitialize(nullptr);
  IPersist* warm = nullptr;
  if (FAILED(CoCreateInstance(CLSID_NvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                              reinterpret_cast<void**>(&warm)))) {
    fprintf(stderr, "com_bench: the test server cannot be created (is it built?)\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < creations; ++i) {
    IPersist* object = nullptr;
    CoCreateInstance(CLSID_NvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                     reinterpret_cast<void**>(&object));
    object->Release();
  }
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(creations);
  warm->Release();
  CoUninitialize();
  std::filesystem::remove_all(root);

  printf("CoCreateInstance of a loaded server (mean of %ld)\n", creations);
  printf("  %-28s %10.3f us   goal <= 10 us  %s\n", "one creation and release", micros,
         micros <= 10.0 ? "met" : "MISSED");
  return 0;
}
