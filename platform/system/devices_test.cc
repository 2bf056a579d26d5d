// Device sockets and DeviceIoControl against a driver in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/test_device.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/services.h"

namespace {

// Each echo case expects the reply to be the input bytes unchanged, as the loop below checks.
constexpr DWORD kEcho = nvtest::kEchoCode;
// With a 10-byte output the call fails with ERROR_INSUFFICIENT_BUFFER and count 0; with a 100-byte
// output it succeeds with count 100.
constexpr DWORD kTooLong = 2;  // answers 100 bytes whatever the output size

// A driver serving device NAME (argument) until SIGTERM.
NVTEST_CHILD_MAIN(driver) {
  // On failure the error number goes to stdout and the child exits 1 before serving anything.
  if (!nvtest::TestDevice::Create(args.at(0))) {
    printf("create failed %u\n", GetLastError());
    return 1;
  }
  // The handler fills out and returns 0 on success; a nonzero return reaches the client as its
  // last error, as the code 77 case expects ERROR_NOT_SUPPORTED.
  nvtest::TestDevice::Serve([](DWORD code, std::string* out) -> DWORD {
    if (code == kTooLong) {
      out->assign(100, 'x');
      return 0;
    }
    return ERROR_NOT_SUPPORTED;
  });
  // DeepMachineRootsAndStoppedDrivers waits for this line to know that Serve returned on SIGTERM
  // and the child left normally.
  printf("served\n");
  return 0;
}

// Connects to the socket as another user; prints what happened.
NVTEST_CHILD_MAIN(connect_as_nobody) {
  // Group first: once the user id is dropped the process could no longer change its group.
  if (setgid(65534) != 0 || setuid(65534) != 0) {
    printf("setuid failed\n");
    return 1;
  }
  // A raw socket, not OpenDevice, so that only the socket's permissions and the driver itself
  // decide the outcome.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, args.at(0).c_str(), sizeof addr.sun_path - 1);
  // A refused connect is the expected result when the file permissions hold, so the child still
  // exits 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    printf("connect refused\n");
    return 0;
  }
  // A raw kEcho request written straight to the socket, so that only the driver's peer check can
  // keep it from being answered.
  uint32_t request[5] = {0x4F49564Eu, kEcho, 4, 4, 0x41414141u};
  // MSG_NOSIGNAL turns a write to an already closed peer into an error instead of a SIGPIPE that
  // would kill the child.
  send(fd, request, sizeof request, MSG_NOSIGNAL);
  // The 10-second receive timeout bounds the wait, so a driver that neither answers nor closes
  // cannot hang the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[16];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  // Closed (or reset, as the request was left unread) without a reply.
  printf(n > 0 ? "answered\n" : "closed unanswered\n");
  return 0;
}

// Share mode 0 on every open; opening the same device twice with it shows sharing rules do not
// apply to devices.
HANDLE Open(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

class DevicesTest : public nvtest::MachineTest {
 protected:
  // Spawns the driver child with the device name and waits for its ready line before any test
  // opens the device.
  void StartDriver(const char* name) {
    driver_ = std::make_unique<nvtest::Child>("driver", std::vector<std::string>{name});
    ASSERT_TRUE(driver_->WaitForLine("ready"));
  }
  // SIGTERM makes Serve return, so an exit code other than 0 shows the driver failed; driver_ is
  // null when a test already stopped it.
  void TearDown() override {
    if (driver_) {
      kill(driver_->pid(), SIGTERM);
      EXPECT_EQ(driver_->Wait(), 0);
    }
  }
  std::unique_ptr<nvtest::Child> driver_;
};

TEST_F(DevicesTest, RequestsAndReplies) {
  StartDriver("TESTDEV");
  HANDLE device = Open("\\\\.\\testdev");  // names are case-insensitive
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE second = Open("\\\\.\\TESTDEV");  // no sharing rules for devices
  ASSERT_NE(second, INVALID_HANDLE_VALUE);

  // Each row gives the code, the input and output sizes passed, and the expected result, count and
  // last error.
  struct Case {
    DWORD code;
    DWORD in_size;
    DWORD out_size;
    BOOL ok;
    DWORD count;
    DWORD error;
  } cases[] = {
      {kEcho, 0, 16, TRUE, 0, 0},
      {kEcho, 1, 1, TRUE, 1, 0},
      {kEcho, nvplat::kMaxDeviceInput, nvplat::kMaxDeviceInput, TRUE, nvplat::kMaxDeviceInput, 0},
      {kEcho, 8, 4, FALSE, 0, ERROR_INSUFFICIENT_BUFFER},  // reply longer than the output
      {kTooLong, 0, 10, FALSE, 0, ERROR_INSUFFICIENT_BUFFER},
      {kTooLong, 0, 100, TRUE, 100, 0},
      {77, 4, 4, FALSE, 0, ERROR_NOT_SUPPORTED},  // the driver's own error
      {kEcho, nvplat::kMaxDeviceInput + 1, 16, FALSE, 0, ERROR_INVALID_PARAMETER},
  };
  // One byte longer than kMaxDeviceInput so the oversized case has real bytes, filled a to z
  // repeatedly so echoed data is checked by position.
  std::string in(nvplat::kMaxDeviceInput + 1, '\0');
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>('a' + i % 26);
  std::string out(nvplat::kMaxDeviceInput + 1, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.in_size << " " << c.out_size);
    // Every case runs on both handles, each its own connection to the driver.
    for (HANDLE h : {device, second}) {
      // A sentinel: every expected count, 0 on failure included, must have been written by the
      // call.
      DWORD count = 12345;
      BOOL ok = DeviceIoControl(h, c.code, in.data(), c.in_size, out.data(), c.out_size, &count,
                                nullptr);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(count, c.count);
      if (!ok) {
        EXPECT_EQ(GetLastError(), c.error);
      } else if (c.code == kEcho) {
        EXPECT_EQ(out.substr(0, count), in.substr(0, c.in_size));
      }
    }
  }
  // Null buffers with sizes, and handles that are not devices.
  DWORD count;
  // A null input with a nonzero size is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(DeviceIoControl(device, kEcho, nullptr, 4, out.data(), 4, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A handle to an ordinary file is not a device: DeviceIoControl answers ERROR_INVALID_FUNCTION.
  std::string file = "C:\\plain.txt";
  nvtest::PrivateMachine::WriteFile(machine_.Host(file), "x");
  HANDLE plain = Open(file.c_str());
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(plain, kEcho, in.data(), 1, out.data(), 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(plain);
  // A value not handed out as a handle in this test gives ERROR_INVALID_HANDLE.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(4000), kEcho, nullptr, 0, nullptr, 0,
                               &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(device);
  CloseHandle(second);
}

TEST_F(DevicesTest, NamesThatAreNotDevices) {
  StartDriver("TESTDEV");
  // An unknown name, a parent-directory escape, a slash, an empty name and an extra component all
  // end as ERROR_FILE_NOT_FOUND.
  for (const char* path : {"\\\\.\\NOSUCH", "\\\\.\\..\\devices\\TESTDEV", "\\\\.\\TEST/DEV",
                           "\\\\.\\", "\\\\.\\TESTDEV\\x"}) {
    EXPECT_EQ(Open(path), INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
  }
  // A second driver cannot take a live device's name.
  nvplat::DeviceServer other;
  // The live device was registered as TESTDEV, so the clash is found case-insensitively.
  EXPECT_FALSE(other.Create("testdev"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(other.Create("bad/name"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(DevicesTest, OnlyTheMachinesUserReachesADevice) {
  StartDriver("TESTDEV");
  std::string socket_path = nvplat::DeviceSocketPath("TESTDEV");
  struct stat st;
  ASSERT_EQ(stat(nvplat::MachinePath("devices").c_str(), &st), 0);
  // The devices directory and the socket are owner-only; these checks run even when the root-only
  // part is skipped.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The file permissions stop another user...
  {
    nvtest::Child other("connect_as_nobody", {socket_path});
    EXPECT_TRUE(other.WaitForLine("connect refused"));
    EXPECT_EQ(other.Wait(), 0);
  }
  // ...and with them opened up, the driver's peer check still does.
  std::vector<std::string> opened = {machine_.dir(), machine_.root(),
                                     nvplat::MachinePath("devices")};
  // 0711 lets another user pass through the directories and 0666 lets it connect, so the refusal
  // must come from the driver's own check.
  for (const auto& dir : opened) chmod(dir.c_str(), 0711);
  chmod(socket_path.c_str(), 0666);
  {
    nvtest::Child other("connect_as_nobody", {socket_path});
    EXPECT_TRUE(other.WaitForLine("closed unanswered"));
    EXPECT_EQ(other.Wait(), 0);
  }
  // The directories go back to 0700; the owner's open below still works.
  for (const auto& dir : opened) chmod(dir.c_str(), 0700);
  HANDLE device = Open("\\\\.\\TESTDEV");  // the owner still gets through
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  char c = 'z', r = 0;
  DWORD count = 0;
  EXPECT_TRUE(DeviceIoControl(device, kEcho, &c, 1, &r, 1, &count, nullptr));
  EXPECT_EQ(r, 'z');
  CloseHandle(device);
}

TEST_F(DevicesTest, DeepMachineRootsAndStoppedDrivers) {
  // A machine root too deep for a socket address still carries devices.
  std::string deep = machine_.dir() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  // NIVORAS_ROOT is set to a deep directory, and ResetMachineCache makes machine paths follow it;
  // both are put back at the end.
  std::string old = getenv("NIVORAS_ROOT");
  setenv("NIVORAS_ROOT", deep.c_str(), 1);
  nvplat::ResetMachineCache();
  StartDriver("DEEPDEV");
  HANDLE device = Open("\\\\.\\DEEPDEV");
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  char c = 'q', r = 0;
  DWORD count = 0;
  EXPECT_TRUE(DeviceIoControl(device, kEcho, &c, 1, &r, 1, &count, nullptr));
  EXPECT_EQ(r, 'q');

  // A stopped driver removes its device; the open handle fails cleanly.
  kill(driver_->pid(), SIGTERM);
  EXPECT_TRUE(driver_->WaitForLine("served"));
  EXPECT_EQ(driver_->Wait(), 0);
  driver_.reset();
  // Stopping the driver removes its socket file.
  EXPECT_FALSE(nvtest::PrivateMachine::Exists(nvplat::DeviceSocketPath("DEEPDEV")));
  // The handle opened earlier now fails with ERROR_DEVICE_NOT_CONNECTED and sets count to 0.
  EXPECT_FALSE(DeviceIoControl(device, kEcho, &c, 1, &r, 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(count, 0u);
  CloseHandle(device);
  setenv("NIVORAS_ROOT", old.c_str(), 1);
  nvplat::ResetMachineCache();
}

}  // namespace
