// The driver's state and its answer to each control code (see monitor/driver_interface.h).
// One Driver serves every connection of the device, one request at a time.
#pragma once

#include <bitset>
#include <deque>
#include <string>

#include "monitor/driver_interface.h"

namespace nvsys {

class Driver {
 public:
  static constexpr size_t kDefaultQueueLimit = 8192;

  explicit Driver(size_t queue_limit = kDefaultQueueLimit) : limit_(queue_limit) {}

  // A DeviceServer handler: the error number, and the reply in *output.
  DWORD Handle(DWORD code, const BYTE* input, DWORD input_size, DWORD output_size,
               std::string* output);

 private:
  DWORD Hook(bool hook, const BYTE* input, DWORD input_size, DWORD output_size,
             std::string* output);
  DWORD GetEvents(DWORD input_size, DWORD output_size, std::string* output);
  DWORD Report(const BYTE* input, DWORD input_size, DWORD output_size, std::string* output);
  bool Hooked(const char* path) const;

  size_t limit_;
  std::deque<FileEvent> queue_;
  std::bitset<26> hooked_;
};

}  // namespace nvsys
