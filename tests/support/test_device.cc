/*
 * Keeps one process-wide DeviceServer. It echoes the input back for kEchoCode and passes every
 * other code to the caller's handler until SIGTERM stops it.
 */
#include "support/test_device.h"

#include <signal.h>

#include <cstdio>

namespace nvtest {
namespace {

nvplat::DeviceServer& Server() {
  static nvplat::DeviceServer server;  // its device goes when the process exits
  return server;
}

}  // namespace

bool TestDevice::Create(const std::string& name) { return Server().Create(name); }

void TestDevice::Serve(const Others& others) {
  // The handler is installed before "ready" goes out, so a SIGTERM sent after that line stops the
  // server instead of killing the process.
  signal(SIGTERM, [](int) { Server().Stop(); });
  printf("ready\n");
  fflush(stdout);
  Server().Serve([&](DWORD code, const BYTE* in, DWORD in_size, DWORD, std::string* out) -> DWORD {
    if (code == kEchoCode) {
      out->assign(reinterpret_cast<const char*>(in), in_size);
      return 0;
    }
    return others(code, out);
  });
}

}  // namespace nvtest
