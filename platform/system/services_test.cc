// The service manager, with a small driver program: this test binary run as a
// service (a link in the machine's system directory to the binary, with the
// child entry point chosen through the environment the service inherits).
#include "win32/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/test_device.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

// Tests the emulated service control manager end to end, with this binary as the service program.
// Each test links this binary into the emulated system directory, registers it with
// CreateServiceA, and starts it. The started process runs the child entry point named by the
// NVTEST_CHILD variable it inherits. The fake_driver entry creates a test device and then reports
// running, so a service's state can be checked both through QueryServiceStatus and by opening its
// device and sending control codes. The fixture keeps the services it creates so TearDown can
// stop, delete and close them; helper child processes hold or start services and talk to the test
// through lines on stdin and stdout.
constexpr DWORD kEcho = nvtest::kEchoCode;
// Control code that the fake driver's handler answers with its start arguments; the handler
// returns ERROR_INVALID_FUNCTION for every other code it is given.
constexpr DWORD kArguments = 2;

// Kept at namespace scope because the handler lambda passed to Serve captures nothing; it is
// filled before Serve is called.
std::vector<std::string> g_args;

// A driver: device NAME (its first argument, default FAKE) answering kEcho
// with its input and kArguments with its arguments joined by '|'.
NVTEST_CHILD_MAIN(fake_driver) {
  g_args = args;
  // The two exit codes tell a failed device creation from a failed report. The device is created
  // before running is reported, so a test can open it as soon as StartServiceA succeeds.
  if (!nvtest::TestDevice::Create(args.empty() ? "FAKE" : args[0])) return 10;
  if (!nvplat::ReportServiceRunning()) return 11;
  // Serve keeps the driver up. Every argument is followed by '|', so {"NAMED", "two words", "*"}
  // gives "NAMED|two words|*|".
  nvtest::TestDevice::Serve([](DWORD code, std::string* out) -> DWORD {
    if (code == kArguments) {
      for (const auto& a : g_args) *out += a + "|";
      return 0;
    }
    return ERROR_INVALID_FUNCTION;
  });
  return 0;
}

// A program that ends before it reports running.
NVTEST_CHILD_MAIN(quits) { return 3; }

// Holds a handle to the service FAKE until told to go.
NVTEST_CHILD_MAIN(hold_service) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceA(m, "FAKE", SERVICE_QUERY_STATUS);
  if (s == nullptr) return 1;
  // "open" is printed only once the service handle exists, so the parent's WaitForLine("open")
  // guarantees the handle is held before the parent deletes the service.
  printf("open\n");
  fflush(stdout);
  char line[16];
  // Blocks until the parent writes a line; a closed stdin ends the process with 2.
  if (fgets(line, sizeof line, stdin) == nullptr) return 2;
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return 0;
}

// Starts the service FAKE (as the fake driver) once told to; prints the outcome.
NVTEST_CHILD_MAIN(start_service) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  // SERVICE_START alone is the right StartServiceA needs.
  SC_HANDLE s = OpenServiceA(m, "FAKE", SERVICE_START);
  if (s == nullptr) return 1;
  // The parent waits for "open" from every starter before writing "go" to any of them, so their
  // starts run close together.
  printf("open\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) return 2;
  // Set only in this starter, just before the start, so the service process it launches inherits
  // the fake_driver entry.
  setenv("NVTEST_CHILD", "fake_driver", 1);  // what the service program runs
  BOOL ok = StartServiceA(s, 0, nullptr);
  // Prints either "started" or the decimal error code, which the parent compares with
  // ERROR_SERVICE_ALREADY_RUNNING.
  printf("%s\n", ok ? "started" : std::to_string(GetLastError()).c_str());
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return 0;
}

// readlink writes no terminator, hence the size minus one and the explicit '\0'. On failure n is
// -1, the terminator goes at index 0, and the result is an empty string.
std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

class ServicesTest : public nvtest::MachineTest {
 protected:
  // Full-access manager handle that every service-creating helper uses.
  void SetUp() override {
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }
  // Return values are not checked, so a service the test already stopped or deleted still has its
  // handle closed here.
  void TearDown() override {
    for (SC_HANDLE s : created_) {
      SERVICE_STATUS st;
      ControlService(s, SERVICE_CONTROL_STOP, &st);
      DeleteService(s);
      CloseServiceHandle(s);
    }
    CloseServiceHandle(manager_);
  }
  // A link named `file` in the system directory to this test binary.
  std::string Install(const std::string& file) {
    // Host maps the Windows folder to the host folder behind it. The returned Windows path is what
    // the registry's ImagePath should hold.
    std::string host = machine_.Host("C:\\Windows\\System32") + "/" + file;
    EXPECT_EQ(symlink(SelfExe().c_str(), host.c_str()), 0);
    return "C:\\Windows\\System32\\" + file;
  }
  // The name is also used as the display name. With keep false the caller owns the handle, as in
  // LifeCycle, which deletes and closes it itself.
  SC_HANDLE Create(const char* name, const std::string& image,
                   DWORD start = SERVICE_DEMAND_START, bool keep = true) {
    SC_HANDLE s = CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 start, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    if (s != nullptr && keep) created_.push_back(s);
    return s;
  }
  // StartServiceA with the service program running child entry `entry`.
  static BOOL Start(SC_HANDLE s, const char* entry, DWORD argc = 0, LPCSTR* argv = nullptr) {
    setenv("NVTEST_CHILD", entry, 1);
    BOOL ok = StartServiceA(s, argc, argv);
    DWORD error = GetLastError();
    unsetenv("NVTEST_CHILD");
    SetLastError(error);
    return ok;
  }
  // Zero-initialized, so a failed query returns 0 rather than a real state.
  static DWORD State(SC_HANDLE s) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(s, &st));
    return st.dwCurrentState;
  }
  // Reads the registry key directly, so deletion can be checked regardless of open service
  // handles.
  static bool EntryExists(const char* name) {
    HKEY key;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }
  // The output buffer has 8 bytes to spare beyond the input and is trimmed to the returned count.
  // A failure comes back as the text "<failed N>", so tests can compare it with an expected error
  // as a string.
  static std::string Echo(HANDLE device, const std::string& text) {
    std::string out(text.size() + 8, '\0');
    DWORD count = 0;
    if (!DeviceIoControl(device, kEcho, const_cast<char*>(text.data()),
                         static_cast<DWORD>(text.size()), out.data(),
                         static_cast<DWORD>(out.size()), &count, nullptr)) {
      return "<failed " + std::to_string(GetLastError()) + ">";
    }
    out.resize(count);
    return out;
  }
  // Opens, with no sharing, the device the fake driver creates under its default name.
  static HANDLE OpenFake() {
    return CreateFileA("\\\\.\\FAKE", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  SC_HANDLE manager_ = nullptr;
  // Holds only the handles that Create was told to keep; TearDown cleans up exactly these.
  std::vector<SC_HANDLE> created_;
};

TEST_F(ServicesTest, LifeCycle) {
  std::string image = Install("FAKE.SYS");
  // Not kept, because this test deletes and closes s itself.
  SC_HANDLE s = Create("FAKE", image, SERVICE_DEMAND_START, false);
  ASSERT_NE(s, nullptr) << GetLastError();

  // The entry, as the platform keeps it.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\FAKE", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  // Each numeric value must be stored as REG_DWORD and equal the argument given to CreateServiceA.
  struct Value {
    const char* name;
    DWORD number;
  } numbers[] = {{"Type", SERVICE_KERNEL_DRIVER},
                 {"Start", SERVICE_DEMAND_START},
                 {"ErrorControl", SERVICE_ERROR_NORMAL}};
  for (const auto& v : numbers) {
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, v.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, v.number) << v.name;
  }
  char path[MAX_PATH] = {};
  DWORD size = sizeof path;
  EXPECT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, nullptr, reinterpret_cast<BYTE*>(path),
                             &size),
            ERROR_SUCCESS);
  // ImagePath holds the Windows path as given, not the host path behind it.
  EXPECT_EQ(image, path);
  RegCloseKey(key);

  // Created twice: the existing entry wins, whatever the case of the name.
  for (const char* name : {"FAKE", "fake"}) {
    // Create fails here, so nothing is added to created_.
    EXPECT_EQ(Create(name, image), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  }
  EXPECT_EQ(State(s), SERVICE_STOPPED);
  SERVICE_STATUS status{};
  // Stopping a service that is already stopped is an error, not a no-op.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // Started twice: the second start finds it running.
  ASSERT_TRUE(Start(s, "fake_driver")) << GetLastError();
  EXPECT_EQ(State(s), SERVICE_RUNNING);
  EXPECT_FALSE(Start(s, "fake_driver"));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // Opening works right after Start because the driver creates its device before it reports
  // running.
  HANDLE device = OpenFake();
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Echo(device, "hello"), "hello");

  // Stopped: the device goes with the driver.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // The open handle survives, but every call on it fails once the driver stops, and new opens find
  // no device.
  EXPECT_EQ(Echo(device, "x"), "<failed " + std::to_string(ERROR_DEVICE_NOT_CONNECTED) + ">");
  CloseHandle(device);
  EXPECT_EQ(OpenFake(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Deleted while running: marked, kept while it runs and while any process
  // holds a handle to it, gone afterwards.
  ASSERT_TRUE(Start(s, "fake_driver")) << GetLastError();
  // The holder's handle must exist before the delete, so that it keeps the entry alive.
  nvtest::Child holder("hold_service");
  ASSERT_TRUE(holder.WaitForLine("open"));
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // While the service is marked for deletion, its name cannot be reused.
  EXPECT_EQ(Create("FAKE", image), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(State(s), SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  // A marked service that has been stopped cannot be started again.
  EXPECT_FALSE(Start(s, "fake_driver"));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(EntryExists("FAKE"));  // the other process still holds a handle
  holder.WriteLine("go");
  EXPECT_EQ(holder.Wait(), 0);
  // The entry goes only once the holder's handle closes with its process.
  EXPECT_FALSE(EntryExists("FAKE"));
  EXPECT_EQ(OpenServiceA(manager_, "FAKE", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // And it can be created again.
  SC_HANDLE again = Create("FAKE", image);
  ASSERT_NE(again, nullptr) << GetLastError();
  EXPECT_EQ(State(again), SERVICE_STOPPED);
}

TEST_F(ServicesTest, ConcurrentStartsRunOneProgram) {
  SC_HANDLE s = Create("FAKE", Install("FAKE.SYS"));
  ASSERT_NE(s, nullptr);
  // Each round has three racing starters: exactly one must succeed and two must see the service
  // already running. The stop at the end of each round lets the next round start it again.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<nvtest::Child>> starters;
    for (int i = 0; i < 3; ++i) {
      starters.push_back(std::make_unique<nvtest::Child>("start_service"));
      // Each starter is waited on before the next is made, so all three hold handles before any is
      // told to go.
      ASSERT_TRUE(starters.back()->WaitForLine("open"));
    }
    for (auto& c : starters) c->WriteLine("go");
    int started = 0, running = 0;
    for (auto& c : starters) {
      std::string line;
      ASSERT_TRUE(c->ReadLine(&line));
      if (line == "started") ++started;
      // Any other reply counts toward neither total, which makes the expectations below fail.
      if (line == std::to_string(ERROR_SERVICE_ALREADY_RUNNING)) ++running;
      EXPECT_EQ(c->Wait(), 0);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(running, 2);
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &status));
  }
}

TEST_F(ServicesTest, AServiceThatDiesIsStopped) {
  SC_HANDLE s = Create("FAKE", Install("FAKE.SYS"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Start(s, "fake_driver"));
  HANDLE device = OpenFake();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // The manager records the service's process id in services/FAKE.run. The process is then killed
  // outright, so it never reports stopping.
  FILE* f = fopen(nvplat::MachinePath("services/FAKE.run").c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  ASSERT_EQ(fscanf(f, "%d", &pid), 1);
  fclose(f);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The manager must notice the death on its own; WaitUntil polls the state until the service
  // reads stopped.
  ASSERT_TRUE(nvtest::WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  EXPECT_EQ(Echo(device, "x"), "<failed " + std::to_string(ERROR_DEVICE_NOT_CONNECTED) + ">");
  EXPECT_EQ(Echo(device, "y"), "<failed " + std::to_string(ERROR_DEVICE_NOT_CONNECTED) + ">");
  CloseHandle(device);
  // After a crash, a new start works just as it does after a normal stop.
  ASSERT_TRUE(Start(s, "fake_driver")) << GetLastError();
  device = OpenFake();
  EXPECT_EQ(Echo(device, "back"), "back");
  CloseHandle(device);
}

TEST_F(ServicesTest, StartFailuresLeaveTheServiceStopped) {
  std::string sysdir = machine_.Host("C:\\Windows\\System32");
  nvtest::PrivateMachine::WriteFile(sysdir + "/plain.sys", "not a program");
  // The file exists but has no execute bit.
  chmod((sysdir + "/plain.sys").c_str(), 0600);
  // Causes, in order: the image is missing; drive Q is not mapped; the image is not executable;
  // the program exits before reporting running; the service is disabled even though its program is
  // fine.
  struct Case {
    const char* name;
    std::string image;
    const char* entry;
    DWORD start;
    DWORD error;
  } cases[] = {
      {"MISSING", "C:\\Windows\\System32\\missing.sys", "fake_driver", SERVICE_DEMAND_START,
       ERROR_FILE_NOT_FOUND},
      {"OFFMAP", "Q:\\drivers\\x.sys", "fake_driver", SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
      {"PLAIN", "C:\\Windows\\System32\\plain.sys", "fake_driver", SERVICE_DEMAND_START,
       ERROR_ACCESS_DENIED},
      {"QUITS", Install("QUITS.SYS"), "quits", SERVICE_DEMAND_START, ERROR_GEN_FAILURE},
      {"OFF", Install("OFF.SYS"), "fake_driver", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service, which TearDown cleans up.
    SC_HANDLE s = Create(c.name, c.image, c.start);
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_FALSE(Start(s, c.entry));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(State(s), SERVICE_STOPPED);
  }
}

// A program the service would run under the user's id, that someone else
// could have written: never started. Each is a runnable copy of this test
// binary (beside a link to the layer's library, which it loads from its own
// folder), named through a link in the system directory; mended, it starts.
TEST_F(ServicesTest, AProgramOthersCouldChangeIsNotStarted) {
  const std::string progs = machine_.dir() + "/progs";
  const std::string lib = nvtest::BinDir() + "/libnvplatform.so";
  // progs stays 0700, so only the open subfolder makes a case unsafe by its folder.
  ASSERT_EQ(mkdir(progs.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((progs + "/open").c_str(), 0700), 0);
  // The mode is set after mkdir because the umask can clear bits that mkdir asked for.
  ASSERT_EQ(chmod((progs + "/open").c_str(), 0777), 0);
  for (const std::string& dir : {progs, progs + "/open"}) {
    // Each copied program loads the library from its own folder, so each folder gets a link to it.
    ASSERT_EQ(symlink(lib.c_str(), (dir + "/libnvplatform.so").c_str()), 0);
  }
  struct Case {
    const char* name;
    std::string program;
    mode_t mode;
    std::string said;
  } cases[] = {
      {"OTHERSW", progs + "/othersw", 0757, progs + "/othersw is writable by group or others"},
      {"GROUPW", progs + "/groupw", 0775, progs + "/groupw is writable by group or others"},
      {"INOPEN", progs + "/open/inopen", 0755, "its folder " + progs + "/open is writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(SelfExe(), c.program);
    ASSERT_EQ(chmod(c.program.c_str(), c.mode), 0);
    // Group write counts through a group others may be in, not the user's
    // own private group (root's group has no other member).
    if ((c.mode & 0020) != 0) {
      if (getuid() != 0) continue;  // no group of another kind to give it
      // Changes only the group; -1 leaves the owner as it is.
      ASSERT_EQ(chown(c.program.c_str(), -1, 4243), 0);
    }
    std::string image = std::string("C:\\Windows\\System32\\") + c.name + ".SYS";
    // The system-directory entry is a link, so the check must follow it to the real file and that
    // file's folder.
    ASSERT_EQ(symlink(c.program.c_str(), machine_.Host(image).c_str()), 0);
    SC_HANDLE s = Create(c.name, image);
    ASSERT_NE(s, nullptr) << GetLastError();
    // stderr is captured around Start to check that the refusal message names both the service and
    // the reason.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Start(s, "fake_driver"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("refusing to start service ") + c.name), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(State(s), SERVICE_STOPPED);
    EXPECT_EQ(OpenFake(), INVALID_HANDLE_VALUE);  // the program never ran
  }
  // MENDED reuses OTHERSW's link. Once the mode is 0755, the same program starts, so the refusal
  // depends on the file's state when it is started.
  SC_HANDLE s = Create("MENDED", "C:\\Windows\\System32\\OTHERSW.SYS");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(chmod((progs + "/othersw").c_str(), 0755), 0);
  EXPECT_TRUE(Start(s, "fake_driver")) << GetLastError();
  EXPECT_EQ(State(s), SERVICE_RUNNING);
  HANDLE device = OpenFake();
  EXPECT_EQ(Echo(device, "ran"), "ran");
  CloseHandle(device);
}

TEST_F(ServicesTest, ProgramRunsAsRegisteredWithoutAShell) {
  // A name that a shell would split and run: started as one file name.
  std::string image = Install("odd name;touch pwned;$(touch pwned2).sys");
  SC_HANDLE s = Create("FAKE", image);
  ASSERT_NE(s, nullptr);
  // One argument has a space and one is a glob character; each must arrive as a single argument,
  // unchanged.
  LPCSTR argv[] = {"NAMED", "two words", "*"};
  // The first argument names the device the fake driver creates.
  ASSERT_TRUE(Start(s, "fake_driver", 3, argv)) << GetLastError();
  // The driver created NAMED; the test opens it in lower case.
  HANDLE device = CreateFileA("\\\\.\\named", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
  char out[256] = {};
  DWORD count = 0;
  ASSERT_TRUE(DeviceIoControl(device, kArguments, nullptr, 0, out, sizeof out, &count, nullptr));
  EXPECT_EQ(std::string(out, count), "NAMED|two words|*|");
  CloseHandle(device);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A shell would have created these files in the working directory, in the root, or in the system
  // folder; none may exist.
  for (const char* f : {"pwned", "pwned2"}) {
    EXPECT_FALSE(nvtest::PrivateMachine::Exists(std::string(cwd) + "/" + f));
    EXPECT_FALSE(nvtest::PrivateMachine::Exists(std::string("/") + f));
    EXPECT_FALSE(nvtest::PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32") + "/" + f));
  }
}

TEST_F(ServicesTest, AccessRightsNamesAndHandles) {
  std::string image = Install("FAKE.SYS");
  // A named database is accepted, but the connect right alone is not enough to create a service.
  SC_HANDLE connect_only = OpenSCManagerA(nullptr, "ServicesActive", SC_MANAGER_CONNECT);
  ASSERT_NE(connect_only, nullptr);
  EXPECT_EQ(CreateServiceA(connect_only, "FAKE", nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Created directly, to give a display name that differs from the name and to pass a password; it
  // is then added to created_ by hand.
  SC_HANDLE s = CreateServiceA(manager_, "FAKE", "Fake driver", SERVICE_ALL_ACCESS,
                               SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               image.c_str(), nullptr, nullptr, nullptr, nullptr, "s3cret-pw");
  ASSERT_NE(s, nullptr);
  created_.push_back(s);
  // The password is not kept anywhere in the registry.
  FILE* reg = fopen(nvplat::RegistryFilePath().c_str(), "r");
  ASSERT_NE(reg, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, reg)) > 0) text.append(buf, n);
  fclose(reg);
  EXPECT_NE(text.find("Fake driver"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);

  // The lowercase name opens FAKE. With only the query right, start, stop and delete are all
  // denied.
  SC_HANDLE query_only = OpenServiceA(connect_only, "fake", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  SERVICE_STATUS st;
  EXPECT_TRUE(QueryServiceStatus(query_only, &st));
  EXPECT_EQ(st.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_FALSE(Start(query_only, "fake_driver"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ControlService(query_only, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(query_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Pausing is refused even through a full-access handle.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // Service-manager handles are closed by their own call only.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(query_only)));
  EXPECT_TRUE(CloseServiceHandle(query_only));
  // A second close of the same handle fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseServiceHandle(query_only));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(connect_only));

  // Empty names, path separators and dot names are all rejected.
  for (const char* bad : {"", "a\\b", "a/b", "..", "."}) {
    EXPECT_EQ(Create(bad, image), nullptr) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
  }
  EXPECT_EQ(OpenServiceA(manager_, "NOSUCH", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Only the local machine is supported, and only a known database name.
  EXPECT_EQ(OpenSCManagerA("otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(OpenSCManagerA(nullptr, "Elsewhere", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
}

}  // namespace
