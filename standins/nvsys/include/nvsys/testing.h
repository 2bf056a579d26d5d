// Test helpers: install nvsys on a private machine as the service NVSYS, start
// it through the service manager as the monitor does, and talk to its device.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/driver_interface.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/files.h"
#include "win32/services.h"

namespace nvsys_test {

// NVSYS.SYS in the machine's system directory, a link to the built program.
inline std::string InstallDriver(const nvtest::PrivateMachine& machine) {
  std::string dir = machine.Host("C:\\Windows\\System32");
  std::string path = dir + "/NVSYS.SYS";
  nvtest::PrivateMachine::WriteFile(dir + "/.keep", "");
  unlink(path.c_str());
  EXPECT_EQ(symlink((nvtest::BinDir() + "/nvsys").c_str(), path.c_str()), 0);
  return "C:\\Windows\\System32\\NVSYS.SYS";
}

// The service NVSYS, created and started on construction, stopped and
// deleted on destruction.
class DriverService {
 public:
  explicit DriverService(const nvtest::PrivateMachine& machine) {
    std::string image = InstallDriver(machine);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager_, nullptr);
    service_ = CreateServiceA(manager_, "NVSYS", "NVSYS", SERVICE_ALL_ACCESS,
                              SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service_, nullptr) << GetLastError();
    EXPECT_TRUE(StartServiceA(service_, 0, nullptr)) << GetLastError();
  }
  ~DriverService() {
    SERVICE_STATUS status;
    ControlService(service_, SERVICE_CONTROL_STOP, &status);
    DeleteService(service_);
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }
  SC_HANDLE service() const { return service_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

inline HANDLE OpenDriver() {
  return CreateFileA(nvsys::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct HookAnswer {
  BOOL ok;
  DWORD count;
  char byte;
  // The monitor's rule: success when the count equals the returned byte,
  // read as a signed 8-bit value; a failed call counts as 0.
  bool RuleHolds() const {
    return static_cast<LONG>(ok ? count : 0) == static_cast<LONG>(static_cast<signed char>(byte));
  }
};

inline HookAnswer Hook(HANDLE device, char letter, DWORD code = nvsys::IOCTL_NVSYS_HOOK_DRIVE) {
  HookAnswer a{};
  a.byte = letter;
  a.ok = DeviceIoControl(device, code, &a.byte, 1, &a.byte, 1, &a.count, nullptr);
  return a;
}

// One GET_EVENTS request: the records it returned and its byte count.
struct Batch {
  BOOL ok = FALSE;
  DWORD count = 0;
  std::vector<nvsys::FileEvent> events;
};

inline Batch GetEvents(HANDLE device) {
  static std::vector<char> buffer(nvsys::kEventBufferSize);
  Batch b;
  memset(buffer.data(), 0xEE, buffer.size());
  b.ok = DeviceIoControl(device, nvsys::IOCTL_NVSYS_GET_EVENTS, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &b.count, nullptr);
  if (!b.ok || b.count == 0) return b;
  uint32_t n;
  memcpy(&n, buffer.data(), 4);
  EXPECT_LE(n, nvsys::kMaxRecords);
  EXPECT_EQ(b.count, 4 + n * nvsys::kRecordSize);
  for (uint32_t i = 0; i < n && i < nvsys::kMaxRecords; ++i) {
    nvsys::FileEvent e;
    memcpy(&e, buffer.data() + 4 + i * nvsys::kRecordSize, sizeof e);
    b.events.push_back(e);
  }
  return b;
}

// Every event queued now, fetched batch by batch.
inline std::vector<nvsys::FileEvent> DrainEvents(HANDLE device) {
  std::vector<nvsys::FileEvent> all;
  for (;;) {
    Batch b = GetEvents(device);
    if (!b.ok || b.count == 0) return all;
    all.insert(all.end(), b.events.begin(), b.events.end());
  }
}

}  // namespace nvsys_test
