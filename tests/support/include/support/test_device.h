// A driver's device for tests, served by a child process: the set-up every
// driver-side test child shares.
//
//   NVTEST_CHILD_MAIN(driver) {
//     if (!nvtest::TestDevice::Create(args.at(0))) return 1;
//     nvtest::TestDevice::Serve([](DWORD code, std::string* out) -> DWORD { ... });
//     return 0;
//   }
#pragma once

#include <functional>
#include <string>

#include "nvplat/services.h"

namespace nvtest {

// The control code every test device answers with the request's input.
constexpr DWORD kEchoCode = 1;

// One device per process (a child's), stopped by SIGTERM.
class TestDevice {
 public:
  // Answers a control code other than kEchoCode: the error number (0 for
  // success) and, on success, the reply in *out.
  using Others = std::function<DWORD(DWORD code, std::string* out)>;

  // Creates the device NAME. False with the last error set.
  static bool Create(const std::string& name);
  // Prints "ready" (flushed) and serves until SIGTERM arrives.
  // REQUIRES: Create succeeded.
  static void Serve(const Others& others);
};

}  // namespace nvtest
