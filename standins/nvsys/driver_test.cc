// The driver stand-in, run as the real program through the service manager.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nvsys/client.h"
#include "monitor/driver_interface.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "nvsys/testing.h"
#include "win32/machine.h"
#include "win32/services.h"

namespace {

using nvsys::FileEvent;
using nvsys::ReportStatus;
using nvsys_test::DriverService;
using nvsys_test::GetEvents;
using nvsys_test::Hook;

// Each test gets a fresh NVSYS service started through the service manager, plus a device handle
// on which OPEN has already answered four bytes. TearDown closes the handle before the service is
// stopped and deleted.
class DriverTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DriverService>(machine_);
    device_ = nvsys_test::OpenDriver();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE) << GetLastError();
    uint32_t value = 0;
    DWORD count = 0;
    // OPEN needs exactly four input bytes and room for four output bytes, so one variable serves
    // as both buffers.
    ASSERT_TRUE(DeviceIoControl(device_, nvsys::IOCTL_NVSYS_OPEN, &value, 4, &value, 4, &count,
                                nullptr));
    EXPECT_EQ(count, 4u);
  }
  void TearDown() override {
    CloseHandle(device_);
    service_.reset();
  }
  // Reads the process id stored in services/NVSYS.run, giving 0 when the file is missing or holds
  // no number.
  pid_t DriverPid() {
    std::ifstream in(nvplat::MachinePath("services/NVSYS.run"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::unique_ptr<DriverService> service_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

// Hook and unhook answer alike. The mapped drives C and E return one byte of value 1. The unmapped
// letters D and Z fail with ERROR_INVALID_DRIVE, and '1' fails with ERROR_INVALID_PARAMETER. On
// failure the buffer still holds the letter that was sent.
TEST_F(DriverTest, HookAnswersFollowTheDriveMap) {
  struct Case {
    char letter;
    bool mapped;
    DWORD error;  // when not mapped
  } cases[] = {
      {'C', true, 0}, {'E', true, 0}, {'D', false, ERROR_INVALID_DRIVE},
      {'Z', false, ERROR_INVALID_DRIVE}, {'1', false, ERROR_INVALID_PARAMETER},
  };
  for (DWORD code : {nvsys::IOCTL_NVSYS_HOOK_DRIVE, nvsys::IOCTL_NVSYS_UNHOOK_DRIVE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(1, c.letter) + (code == nvsys::IOCTL_NVSYS_HOOK_DRIVE ? " hook"
                                                                                      : " unhook"));
      auto a = Hook(device_, c.letter, code);
      // For a failure, RuleHolds compares a count of 0 with the untouched letter byte, for example
      // 0 against 'D', so it must come out false.
      EXPECT_EQ(a.RuleHolds(), c.mapped);
      if (c.mapped) {
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.count, 1u);
        EXPECT_EQ(a.byte, 1);
      } else {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(a.count, 0u);
        EXPECT_EQ(a.byte, c.letter);  // the buffer is left alone
      }
    }
  }
}

// Queues a number of copy events, then checks that they come back in order, at most thirty per
// GET_EVENTS call, followed by one reply with no data.
TEST_F(DriverTest, EventBuffersHoldUpToThirtyRecordsAndKeepTheRest) {
  ASSERT_TRUE(Hook(device_, 'C').RuleHolds());
  struct Case {
    int queued;
    std::vector<size_t> batches;
  } cases[] = {{0, {}}, {1, {1}}, {30, {30}}, {31, {30, 1}}, {65, {30, 30, 5}}};
  // serial runs on across cases, so every path is unique and a record left over from an earlier
  // case would fail the comparison.
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    std::vector<std::pair<std::string, std::string>> sent;
    for (int i = 0; i < c.queued; ++i) {
      std::string src = "C:\\src\\" + std::to_string(serial);
      std::string dst = "C:\\dst\\" + std::to_string(serial++);
      ASSERT_EQ(nvsys::Report(nvsys::FS_COPY_OR_MOVE, src, dst), ReportStatus::kQueued);
      sent.emplace_back(src, dst);
    }
    size_t next = 0;
    for (size_t expected : c.batches) {
      auto batch = GetEvents(device_);
      ASSERT_TRUE(batch.ok);
      ASSERT_EQ(batch.events.size(), expected);
      for (const FileEvent& e : batch.events) {
        // e.source is a char array, and comparing it with a std::string compares content up to its
        // terminator.
        EXPECT_EQ(e.source, sent[next].first);
        EXPECT_EQ(e.destination, sent[next].second);
        EXPECT_EQ(e.kind, nvsys::FS_COPY_OR_MOVE);
        ++next;
      }
    }
    auto empty = GetEvents(device_);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.count, 0u);  // nothing left: no data at all
  }
}

// A 1023-byte path plus its terminator fills a path field exactly. Both the source and the
// destination must survive the round trip unchanged.
TEST_F(DriverTest, RecordsCarryPathsOf1023Bytes) {
  ASSERT_TRUE(Hook(device_, 'C').RuleHolds());
  std::string longest = "C:\\" + std::string(1020, 'a');
  ASSERT_EQ(longest.size(), 1023u);
  std::string other = "C:\\" + std::string(1020, 'b');
  ASSERT_EQ(nvsys::Report(nvsys::FS_RECYCLE, longest, other), ReportStatus::kQueued);
  auto batch = GetEvents(device_);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(std::string(batch.events[0].source), longest);
  EXPECT_EQ(std::string(batch.events[0].destination), other);
  EXPECT_EQ(batch.events[0].kind, nvsys::FS_RECYCLE);

  // 1024 bytes do not fit with their terminator: refused by the client and,
  // sent raw without a terminator, by the driver.
  EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, longest + "x", other), ReportStatus::kFailed);
  FileEvent raw;
  // Filling every byte with 'x' leaves no terminator in either field. The "C:" prefix would
  // otherwise make the source land on the hooked drive.
  memset(&raw, 'x', sizeof raw);
  raw.source[0] = 'C';
  raw.source[1] = ':';
  raw.kind = nvsys::FS_COPY;
  uint32_t answer = 0;
  // count starts nonzero, so the check below proves that the failed call reports zero bytes.
  DWORD count = 99;
  EXPECT_FALSE(DeviceIoControl(device_, nvsys::IOCTL_NVSYS_REPORT, &raw, sizeof raw, &answer, 4,
                               &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(GetEvents(device_).count, 0u);
}

// Only drive C is hooked. An event is queued when either path lies on C, with the letter matched
// in either case. Debug text is queued whatever it says while any drive is hooked, and a path
// without a drive letter is dropped. Once C is unhooked, debug text is dropped too.
TEST_F(DriverTest, EventsOnlyForHookedDrives) {
  ASSERT_TRUE(Hook(device_, 'C').RuleHolds());
  struct Case {
    uint32_t kind;
    const char* src;
    const char* dst;
    ReportStatus status;
  } cases[] = {
      {nvsys::FS_COPY_OR_MOVE, "E:\\a", "E:\\b", ReportStatus::kNotHooked},
      {nvsys::FS_COPY_OR_MOVE, "E:\\a", "C:\\b", ReportStatus::kQueued},
      {nvsys::FS_COPY_OR_MOVE, "C:\\a", "E:\\b", ReportStatus::kQueued},
      {nvsys::FS_RECYCLE, "c:\\lower", "", ReportStatus::kQueued},
      {nvsys::FS_DEBUGINFO, "any text", "", ReportStatus::kQueued},
      {nvsys::FS_COPY, "no drive", "", ReportStatus::kNotHooked},
  };
  size_t queued = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(nvsys::Report(c.kind, c.src, c.dst), c.status) << c.src;
    if (c.status == ReportStatus::kQueued) ++queued;
  }
  // The drained count equals the number of kQueued answers, so the dropped reports left nothing in
  // the queue.
  EXPECT_EQ(nvsys_test::DrainEvents(device_).size(), queued);
  ASSERT_TRUE(Hook(device_, 'C', nvsys::IOCTL_NVSYS_UNHOOK_DRIVE).RuleHolds());
  EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\a", "C:\\b"), ReportStatus::kNotHooked);
  EXPECT_EQ(nvsys::Report(nvsys::FS_DEBUGINFO, "text", ""), ReportStatus::kNotHooked);
  EXPECT_EQ(GetEvents(device_).count, 0u);
}

// Each malformed request must fail with its own error, report zero bytes and leave the output
// buffer untouched, without disturbing the hook on C or the one queued event.
TEST_F(DriverTest, MalformedRequestsAreRefusedWithoutHarm) {
  ASSERT_TRUE(Hook(device_, 'C').RuleHolds());
  ASSERT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\one", "C:\\two"), ReportStatus::kQueued);
  struct Case {
    DWORD code;
    DWORD in, out;
    DWORD error;
  } cases[] = {
      {nvsys::IOCTL_NVSYS_OPEN, 3, 4, ERROR_INVALID_PARAMETER},
      {nvsys::IOCTL_NVSYS_OPEN, 4, 2, ERROR_INSUFFICIENT_BUFFER},
      {nvsys::IOCTL_NVSYS_GET_EVENTS, 1, nvsys::kEventBufferSize, ERROR_INVALID_PARAMETER},
      {nvsys::IOCTL_NVSYS_GET_EVENTS, 0, nvsys::kEventBufferSize - 1, ERROR_INSUFFICIENT_BUFFER},
      {nvsys::IOCTL_NVSYS_HOOK_DRIVE, 0, 1, ERROR_INVALID_PARAMETER},
      {nvsys::IOCTL_NVSYS_HOOK_DRIVE, 2, 1, ERROR_INVALID_PARAMETER},
      {nvsys::IOCTL_NVSYS_UNHOOK_DRIVE, 1, 0, ERROR_INSUFFICIENT_BUFFER},
      {nvsys::IOCTL_NVSYS_REPORT, nvsys::kRecordSize - 1, 4, ERROR_INVALID_PARAMETER},
      {nvsys::IOCTL_NVSYS_REPORT, nvsys::kRecordSize, 3, ERROR_INSUFFICIENT_BUFFER},
      {0x8FAA0014u, 0, 4, ERROR_INVALID_FUNCTION},
      {0x8FAA0005u, 4, 4, ERROR_INVALID_FUNCTION},
      {0, 0, 0, ERROR_INVALID_FUNCTION},
  };
  // in holds 'C' so that one-byte hook inputs name a valid drive and fail only on their sizes. out
  // holds 0x5A so that any write back would show.
  std::vector<char> in(nvsys::kEventBufferSize, 'C'), out(nvsys::kEventBufferSize, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " in " << c.in << " out "
                                    << c.out);
    // Records of the right size hold valid paths, so only the other size is wrong.
    if (c.in == nvsys::kRecordSize) {
      std::vector<char> record(nvsys::kRecordSize, 0);
      memcpy(record.data(), "C:\\three", 8);
      memcpy(in.data(), record.data(), record.size());
    }
    // count starts at 77, so reading 0 afterwards proves that the call reset it.
    DWORD count = 77;
    EXPECT_FALSE(DeviceIoControl(device_, c.code, in.data(), c.in, out.data(), c.out, &count,
                                 nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out[0], 0x5A);
  }
  // Nothing changed: the drive is still hooked, the queued event is intact
  // and nothing else was queued.
  auto events = nvsys_test::DrainEvents(device_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].source, "C:\\one");
  // A fresh report is queued after all the refusals, which shows that C is still hooked and the
  // device still serves.
  EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\four", ""), ReportStatus::kQueued);

  // Raw connections that break the protocol: a header announcing more input
  // than a request may carry is answered at once, without its body, and the
  // connection is closed; a foreign header or a cut request only end their
  // own connection.
  std::string path = nvplat::DeviceSocketPath(nvsys::kDeviceName);
  // Connects straight to the device's Unix socket, bypassing DeviceIoControl. A ten-second receive
  // timeout makes a missing reply fail the test instead of hanging it.
  auto connect_raw = [&]() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  {
    int fd = connect_raw();
    // The third header word announces 1<<30 input bytes. The reply's second and third words must
    // carry ERROR_INVALID_PARAMETER and a zero byte count, and no body is ever sent.
    uint32_t header[4] = {0x4F49564Eu, nvsys::IOCTL_NVSYS_REPORT, 1u << 30, 4};
    ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), (ssize_t)sizeof header);
    uint32_t reply[3] = {};
    ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), (ssize_t)sizeof reply);
    EXPECT_EQ(reply[1], ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reply[2], 0u);
    char more;
    EXPECT_EQ(recv(fd, &more, 1, 0), 0);  // closed
    close(fd);
  }
  {
    int fd = connect_raw();
    // Sends 18 bytes of text that do not form the expected header.
    ASSERT_EQ(send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    char more;
    ssize_t n = recv(fd, &more, 1, 0);  // closed; a reset when bytes were left unread
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    close(fd);
  }
  {
    int fd = connect_raw();
    uint32_t header[4] = {0x4F49564Eu, nvsys::IOCTL_NVSYS_REPORT, nvsys::kRecordSize, 4};
    // Sends only 10 of the 16 header bytes before closing, cutting the request short.
    ASSERT_EQ(send(fd, header, 10, MSG_NOSIGNAL), 10);
    close(fd);
  }
  // Only the report made through the device is queued: the raw connections added no event and did
  // not stop the server.
  auto still = nvsys_test::DrainEvents(device_);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_STREQ(still[0].source, "C:\\four");
}

// Kills the driver process and waits until the service shows as stopped. The old handle must then
// fail with ERROR_DEVICE_NOT_CONNECTED, a new open with ERROR_FILE_NOT_FOUND, and Report must
// return kNoDriver. Starting the service again must bring back a device that hooks drives.
TEST_F(DriverTest, RequestsAfterTheDriverDiedFailCleanly) {
  pid_t pid = DriverPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  SERVICE_STATUS status{};
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    return QueryServiceStatus(service_->service(), &status) &&
           status.dwCurrentState == SERVICE_STOPPED;
  }));
  // count starts at 5, so the check below proves that the dead connection reports zero bytes.
  char letter = 'C';
  DWORD count = 5;
  EXPECT_FALSE(DeviceIoControl(device_, nvsys::IOCTL_NVSYS_HOOK_DRIVE, &letter, 1, &letter, 1,
                               &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(nvsys_test::OpenDriver(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\a", ""), ReportStatus::kNoDriver);

  // The service starts again over the dead driver's leftovers.
  ASSERT_TRUE(StartServiceA(service_->service(), 0, nullptr)) << GetLastError();
  HANDLE again = nvsys_test::OpenDriver();
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Hook(again, 'C').RuleHolds());
  CloseHandle(again);
}

// Runs the built nvsys binary's report command. A kind given as a number or as a name in any case
// is queued with exit 0. A report for an unhooked drive exits 2. An unknown kind, a missing source
// or a 1024-byte path exits 1 with nothing queued.
TEST_F(DriverTest, ReportCommand) {
  ASSERT_TRUE(Hook(device_, 'C').RuleHolds());
  std::string nvsys = nvtest::BinDir() + "/nvsys";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    uint32_t kind;  // of the queued event, 0 for none
  } cases[] = {
      {{"report", "3", "C:\\a.txt", "C:\\b.txt"}, 0, nvsys::FS_COPY_OR_MOVE},
      {{"report", "fs_restore", "C:\\Recycled\\D1.txt", "C:\\a.txt"}, 0, nvsys::FS_RESTORE},
      {{"report", "12", "C:\\just text"}, 0, nvsys::FS_DEBUGINFO},
      {{"report", "3", "E:\\a", "E:\\b"}, 2, 0},
      {{"report", "FS_NOTHING", "C:\\a"}, 1, 0},
      {{"report", "3"}, 1, 0},
      {{"report", "3", "C:\\" + std::string(1021, 'x')}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::string output;
    EXPECT_EQ(nvtest::RunProgram(nvsys, c.args, &output), c.exit_code) << output;
    // Draining after every case keeps one case's event out of the next case's check.
    auto events = nvsys_test::DrainEvents(device_);
    if (c.kind == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].source, c.args[2]);
    // With only a source given, the destination field must come back empty.
    EXPECT_EQ(events[0].destination, c.args.size() > 3 ? c.args[3] : "");
  }
  std::string help;
  EXPECT_EQ(nvtest::RunProgram(nvsys, {"--help"}, &help), 0);
  EXPECT_NE(help.find("nvsys report KIND SOURCE [DESTINATION]"), std::string::npos);
}

// Run directly (not as a service) with a small queue: the report beyond the
// limit is dropped, and the driver says so on its debug channel.
using StandaloneDriverTest = nvtest::MachineTest;

// Runs nvsys directly with --queue 3 and debug output turned on. With three events waiting, the
// fourth report comes back kQueueFull and the driver prints a line giving the queue size, the kind
// and the path. The three queued events survive, and SIGTERM ends the driver with exit 0 and its
// socket removed.
TEST_F(StandaloneDriverTest, FullQueueDropsAndSaysSo) {
  setenv("NIVORAS_DEBUG", "1", 1);
  auto driver = nvtest::Child::Program(nvtest::BinDir() + "/nvsys", {"--queue", "3"}, true);
  unsetenv("NIVORAS_DEBUG");
  HANDLE device = INVALID_HANDLE_VALUE;
  // The child needs time to create its device, so opening is retried until it succeeds.
  ASSERT_TRUE(nvtest::WaitUntil([&] {
    device = nvsys_test::OpenDriver();
    return device != INVALID_HANDLE_VALUE;
  }));
  ASSERT_TRUE(Hook(device, 'C').RuleHolds());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\" + std::to_string(i), ""),
              ReportStatus::kQueued);
  }
  EXPECT_EQ(nvsys::Report(nvsys::FS_COPY, "C:\\dropped", ""), ReportStatus::kQueueFull);
  bool said = false;
  std::string line;
  // Reads the driver's output line by line, waiting up to ten seconds per line, until the drop
  // message appears.
  while (!said && driver.ReadLine(&line, std::chrono::seconds(10))) {
    said = line.find("event queue full (3 events), dropped kind 14: C:\\dropped") !=
           std::string::npos;
  }
  EXPECT_TRUE(said);
  auto events = nvsys_test::DrainEvents(device);
  ASSERT_EQ(events.size(), 3u);
  // The last surviving event is C:\2, so the dropped report did not replace any earlier one.
  EXPECT_STREQ(events[2].source, "C:\\2");
  CloseHandle(device);
  kill(driver.pid(), SIGTERM);
  EXPECT_EQ(driver.Wait(), 0);
  EXPECT_FALSE(nvtest::PrivateMachine::Exists(nvplat::DeviceSocketPath(nvsys::kDeviceName)));
}

}  // namespace
