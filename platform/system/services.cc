// The service control manager: service entries in the registry, service
// programs as detached processes, run state in lock files.
//
// Files in <machine root>/services (folder 0700, files 0600), NAME being the
// service name in upper case:
//
//   scm.lock        flock held (briefly) by every change of entries and state
//   NAME.start      flock held by StartServiceA while it starts NAME, so two
//                   starters never both run the program
//   NAME.run        write lock (open-file-description lock) held by the
//                   running service's program for its life; holds its pid as
//                   text. Lock free = stopped, also after a crash.
//   NAME.handles    shared lock held by every open service handle of NAME in
//                   any process; an entry marked for deletion goes once a
//                   write lock can be had here and NAME is stopped.
//
// Open-file-description locks are used (not classic fcntl locks) because a
// classic lock vanishes when its process closes any descriptor of the file,
// and they conflict between two descriptors of one process too.
//
// Starting: fork, setsid, fork again (the program is nobody's child, so no
// zombie is left to anyone), then exec of the image path without a shell. A
// pipe on descriptor 3 of the program (NIVORAS_SERVICE_READY_FD) carries
//   'P' pid          from the new process before exec
//   'E' errno        when exec failed
//   'R'              from ReportServiceRunning: the service runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/handles.h"
#include "posix/ofd_lock.h"
#include "posix/owner_only.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/services.h"

extern char** environ;

namespace nvplat {
namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kNameEnv[] = "NIVORAS_SERVICE_NAME";
constexpr char kReadyFdEnv[] = "NIVORAS_SERVICE_READY_FD";
constexpr int kReadyFd = 3;
// Without close_range(2), descriptors up to this number are closed one by one.
constexpr int kInheritedFdLimit = 4096;
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr DWORD kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u,
                kMaximumAllowed = 0x02000000u;

std::string UpperKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

bool ValidServiceName(const char* name) {
  if (name == nullptr) return false;
  std::string n = name;
  if (n.empty() || n.size() > 200 || n == "." || n == "..") return false;
  return n.find('\\') == std::string::npos && n.find('/') == std::string::npos;
}

std::string ServicesDir() {
  std::string dir = MachinePath("services");
  MakeOwnerDir(dir);
  return dir;
}

std::string StatePath(const std::string& name, const char* suffix) {
  return ServicesDir() + "/" + UpperKey(name) + suffix;
}

int OpenStateFile(const std::string& path) {
  return OpenOwnerFile(path, O_RDWR);
}

bool OfdLock(int fd, short type) { return SetOfdLock(fd, type, 0, 0); }  // the whole file

// The pid of the running service's program, 0 when it does not run.
pid_t RunningPid(const std::string& name) {
  int fd = OpenStateFile(StatePath(name, ".run"));
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (OfdLockedByOthers(fd, F_WRLCK, 0, 0, /*if_unknown=*/false)) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    pid = n > 0 ? static_cast<pid_t>(atol(buf)) : 0;
    if (pid <= 0) pid = -1;  // running, pid not yet written
  }
  close(fd);
  return pid;
}

bool WaitStopped(const std::string& name, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (RunningPid(name) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Registry helpers on the entry HKLM\...\Services\<name>.
class EntryKey {
 public:
  EntryKey(const std::string& name, REGSAM access) {
    status_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kServicesKey + name).c_str(), 0, access, &key_);
  }
  ~EntryKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  bool ok() const { return status_ == ERROR_SUCCESS; }
  LONG status() const { return status_; }
  HKEY key() const { return key_; }
  std::optional<DWORD> Dword(const char* value) const {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExA(key_, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v) {
      return std::nullopt;
    }
    return v;
  }
  std::string Text(const char* value) const {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key_, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
    std::string s(size, '\0');
    if (size > 0 && RegQueryValueExA(key_, value, nullptr, &type,
                                     reinterpret_cast<BYTE*>(s.data()), &size) != ERROR_SUCCESS) {
      return "";
    }
    s.resize(size);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  bool marked() const { return Dword("DeleteFlag").value_or(0) != 0; }

 private:
  HKEY key_ = nullptr;
  LONG status_;
};

LONG SetDword(HKEY key, const char* name, DWORD v) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}
LONG SetText(HKEY key, const char* name, const std::string& v, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>(v.size() + 1));
}

// Deletes a key with everything below it.
LONG DeleteTree(HKEY parent, const std::string& path) {
  HKEY key;
  LONG rc = RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    if (DeleteTree(key, name) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return RegDeleteKeyA(parent, path.c_str());
}

// Removes an entry that is marked for deletion, stopped and has no open
// handle anywhere. Called with the scm lock held.
void ReapIfDone(const std::string& name) {
  {
    EntryKey entry(name, KEY_READ);
    if (!entry.ok() || !entry.marked()) return;
  }
  if (RunningPid(name) != 0) return;
  std::string handles = StatePath(name, ".handles");
  int fd = OpenStateFile(handles);
  if (fd < 0) return;
  if (OfdLock(fd, F_WRLCK)) {
    DeleteTree(HKEY_LOCAL_MACHINE, kServicesKey + name);
    unlink(handles.c_str());
  }
  close(fd);
}

DWORD MapManagerAccess(DWORD access) {
  if (access & (kGenericAll | kMaximumAllowed)) return SC_MANAGER_ALL_ACCESS;
  if (access & kGenericRead)
    access |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & kGenericWrite) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & kGenericExecute) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return access | SC_MANAGER_CONNECT;
}

DWORD MapServiceAccess(DWORD access) {
  if (access & (kGenericAll | kMaximumAllowed)) return SERVICE_ALL_ACCESS;
  if (access & kGenericRead)
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
              SERVICE_INTERROGATE;
  if (access & kGenericWrite) access |= SERVICE_CHANGE_CONFIG;
  if (access & kGenericExecute)
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  return access;
}

// Service-manager handles are refused by CloseHandle, as on the platform.
class ScObject : public KernelObject {
 public:
  BOOL OnClose() override {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
};

class ManagerObject : public ScObject {
 public:
  explicit ManagerObject(DWORD access) : access(access) {}
  const DWORD access;
};

class ServiceObject : public ScObject {
 public:
  ServiceObject(std::string name, DWORD access, int handles_fd)
      : name(std::move(name)), access(access), handles_fd_(handles_fd) {}
  ~ServiceObject() override { close(handles_fd_); }
  const std::string name;
  const DWORD access;

 private:
  int handles_fd_;  // holds the shared lock that keeps the entry
};

SC_HANDLE ToSc(HANDLE h) { return reinterpret_cast<SC_HANDLE>(h); }
HANDLE FromSc(SC_HANDLE h) { return reinterpret_cast<HANDLE>(h); }

template <class T>
std::shared_ptr<T> Lookup(SC_HANDLE handle) {
  auto any = LookupHandle(FromSc(handle));
  auto object = std::dynamic_pointer_cast<T>(any);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Opens a handle on an existing entry; scm lock held.
SC_HANDLE NewServiceHandle(const std::string& name, DWORD access) {
  int fd = OpenStateFile(StatePath(name, ".handles"));
  if (fd < 0 || !OfdLock(fd, F_RDLCK)) {
    SetLastErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return ToSc(InsertHandle(std::make_shared<ServiceObject>(name, MapServiceAccess(access), fd)));
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void FillStatus(const std::string& name, LPSERVICE_STATUS status) {
  if (status == nullptr) return;
  memset(status, 0, sizeof *status);
  EntryKey entry(name, KEY_READ);
  status->dwServiceType = entry.ok() ? entry.Dword("Type").value_or(0) : 0;
  bool running = RunningPid(name) != 0;
  status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  status->dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
}

// Starts the program; the error number, 0 when it reported running.
DWORD SpawnService(const std::string& name, const std::string& host_path, DWORD argc,
                   LPCSTR* argv) {
  std::vector<std::string> args = {host_path};
  for (DWORD i = 0; argv != nullptr && i < argc; ++i) args.push_back(argv[i] ? argv[i] : "");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, kNameEnv, strlen(kNameEnv)) == 0 ||
        strncmp(*e, kReadyFdEnv, strlen(kReadyFdEnv)) == 0) {
      continue;
    }
    env.push_back(*e);
  }
  env.push_back(std::string(kNameEnv) + "=" + name);
  env.push_back(std::string(kReadyFdEnv) + "=" + std::to_string(kReadyFd));
  std::vector<char*> argv_c, env_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  const char* debug = getenv("NIVORAS_DEBUG");
  const bool keep_stderr = debug != nullptr && debug[0] != '\0' && strcmp(debug, "0") != 0;

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return ErrorFromErrno(errno);
  }
  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(devnull);
    return ErrorFromErrno(err);
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    setsid();
    if (chdir("/") != 0) _exit(1);  // a service pins no folder of its starter
    pid_t child = fork();
    if (child != 0) _exit(child < 0 ? 1 : 0);
    int w = fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10);
    int null_fd = fcntl(devnull, F_DUPFD_CLOEXEC, 10);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    if (!keep_stderr) dup2(null_fd, 2);
    dup2(w, kReadyFd);
    if (syscall(SYS_close_range, kReadyFd + 1, ~0U, 0) != 0) {
      for (int fd = kReadyFd + 1; fd < kInheritedFdLimit; ++fd) close(fd);
    }
    // The program starts with default signal handling whatever the caller
    // blocked or ignored, so that a stop request reaches it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    char msg[1 + sizeof(int)];
    msg[0] = 'P';
    int pid = static_cast<int>(getpid());
    memcpy(msg + 1, &pid, sizeof pid);
    ssize_t ignored = write(kReadyFd, msg, sizeof msg);
    execve(argv_c[0], argv_c.data(), env_c.data());
    int err = errno;
    msg[0] = 'E';
    memcpy(msg + 1, &err, sizeof err);
    ignored = write(kReadyFd, msg, sizeof msg);
    (void)ignored;
    _exit(127);
  }
  close(pipe_fds[1]);
  close(devnull);
  int status;
  WaitPidNoIntr(middle, &status, 0);

  // Read the messages until 'R', 'E', the end of the pipe or the deadline.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string got;
  pid_t pid = 0;
  DWORD result = ERROR_GEN_FAILURE;
  for (;;) {
    if (got.size() >= 1 + sizeof(int) && got[0] == 'P') {
      int p;
      memcpy(&p, got.data() + 1, sizeof p);
      pid = p;
      got.erase(0, 1 + sizeof(int));
    }
    if (!got.empty() && got[0] == 'R') {
      result = 0;
      break;
    }
    if (got.size() >= 1 + sizeof(int) && got[0] == 'E') {
      int err;
      memcpy(&err, got.data() + 1, sizeof err);
      result = ErrorFromErrno(err);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pid > 0) kill(pid, SIGKILL);
      result = ERROR_SERVICE_REQUEST_TIMEOUT;
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[64];
    ssize_t r = read(pipe_fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the program ended before it was running
    got.append(buf, static_cast<size_t>(r));
  }
  close(pipe_fds[0]);
  return result;
}

}  // namespace

bool ReportServiceRunning() {
  const char* name = getenv(kNameEnv);
  const char* ready = getenv(kReadyFdEnv);
  if (name == nullptr || ready == nullptr) return true;
  int ready_fd = atoi(ready);
  // Only the pipe the service manager handed over is written to.
  struct stat st;
  if (ready_fd <= 2 || fstat(ready_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) ready_fd = -1;
  std::string service = name;
  unsetenv(kNameEnv);
  unsetenv(kReadyFdEnv);
  // The descriptor stays open, holding the run lock, until the process ends.
  static int run_fd = -1;
  run_fd = OpenStateFile(StatePath(service, ".run"));
  if (run_fd < 0 || !OfdLock(run_fd, F_WRLCK)) {
    if (ready_fd > 2) close(ready_fd);
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(run_fd, 0) != 0 || pwrite(run_fd, pid.data(), pid.size(), 0) < 0) {
    // The lock alone marks the service as running; a missing pid only means
    // it cannot be stopped through the manager.
  }
  if (ready_fd > 2) {
    char r = 'R';
    ssize_t ignored = write(ready_fd, &r, 1);
    (void)ignored;
    close(ready_fd);
  }
  return true;
}

}  // namespace nvplat

using nvplat::Fail;
using nvplat::ExclusiveFlock;
using nvplat::ManagerObject;
using nvplat::ServiceObject;

extern "C" {

SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD access) {
  if (machine_name != nullptr && machine_name[0] != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (database_name != nullptr && strcasecmp(database_name, "ServicesActive") != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  return nvplat::ToSc(nvplat::InsertHandle(
      std::make_shared<ManagerObject>(nvplat::MapManagerAccess(access))));
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR service_start_name, LPCSTR /*password*/) {
  auto m = nvplat::Lookup<ManagerObject>(manager);
  if (!m) return nullptr;
  if ((m->access & SC_MANAGER_CREATE_SERVICE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!nvplat::ValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (binary_path == nullptr || binary_path[0] == '\0' || start_type > SERVICE_DISABLED ||
      error_control > SERVICE_ERROR_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = service_name;
  ExclusiveFlock scm(nvplat::ServicesDir() + "/scm.lock");
  nvplat::ReapIfDone(name);
  HKEY key;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (nvplat::kServicesKey + name).c_str(), 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    nvplat::EntryKey entry(name, KEY_READ);
    SetLastError(entry.ok() && entry.marked() ? ERROR_SERVICE_MARKED_FOR_DELETE
                                              : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  using nvplat::SetDword;
  using nvplat::SetText;
  rc = SetDword(key, "Type", service_type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Start", start_type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "ErrorControl", error_control);
  if (rc == ERROR_SUCCESS) rc = SetText(key, "ImagePath", binary_path, REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS) {
    rc = SetText(key, "DisplayName", display_name != nullptr ? display_name : service_name);
  }
  if (rc == ERROR_SUCCESS && load_order_group != nullptr && load_order_group[0] != '\0') {
    rc = SetText(key, "Group", load_order_group);
  }
  if (rc == ERROR_SUCCESS && dependencies != nullptr && dependencies[0] != '\0') {
    const char* end = dependencies;
    while (*end != '\0') end += strlen(end) + 1;  // list ends with an empty string
    rc = RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ,
                        reinterpret_cast<const BYTE*>(dependencies),
                        static_cast<DWORD>(end - dependencies + 1));
  }
  if (rc == ERROR_SUCCESS && service_start_name != nullptr && service_start_name[0] != '\0') {
    rc = SetText(key, "ObjectName", service_start_name);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    nvplat::DeleteTree(HKEY_LOCAL_MACHINE, nvplat::kServicesKey + name);
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  if (tag_id != nullptr) *tag_id = 0;
  return nvplat::NewServiceHandle(name, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD access) {
  auto m = nvplat::Lookup<ManagerObject>(manager);
  if (!m) return nullptr;
  if (!nvplat::ValidServiceName(service_name)) {
    SetLastError(service_name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string name = service_name;
  ExclusiveFlock scm(nvplat::ServicesDir() + "/scm.lock");
  nvplat::ReapIfDone(name);
  nvplat::EntryKey entry(name, KEY_READ);
  if (!entry.ok()) {
    SetLastError(entry.status() == static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                     ? ERROR_SERVICE_DOES_NOT_EXIST
                     : static_cast<DWORD>(entry.status()));
    return nullptr;
  }
  return nvplat::NewServiceHandle(name, access);
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  auto s = nvplat::Lookup<ServiceObject>(service);
  if (!s) return FALSE;
  if ((s->access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
  ExclusiveFlock starting(nvplat::StatePath(s->name, ".start"));
  std::string host_path;
  {
    ExclusiveFlock scm(nvplat::ServicesDir() + "/scm.lock");
    nvplat::EntryKey entry(s->name, KEY_READ);
    if (!entry.ok()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (entry.marked()) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (entry.Dword("Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED) {
      return Fail(ERROR_SERVICE_DISABLED);
    }
    if (nvplat::RunningPid(s->name) != 0) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    auto host = nvplat::DriveToHost(entry.Text("ImagePath"));
    if (!host) return Fail(ERROR_PATH_NOT_FOUND);
    host_path = *host;
    // The program runs under the user's id: one that someone else could have
    // placed or changed is not started.
    std::string problem = nvplat::TrustProblem(host_path);
    if (!problem.empty()) {
      fprintf(stderr, "nivoras: refusing to start service %s, program %s: %s\n", s->name.c_str(),
              host_path.c_str(), problem.c_str());
      return Fail(ERROR_ACCESS_DENIED);
    }
  }
  DWORD error = nvplat::SpawnService(s->name, host_path, argc, argv);
  if (error != 0) return Fail(error);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  auto s = nvplat::Lookup<ServiceObject>(service);
  if (!s) return FALSE;
  if (control == SERVICE_CONTROL_INTERROGATE) {
    if ((s->access & SERVICE_INTERROGATE) == 0) return Fail(ERROR_ACCESS_DENIED);
    if (nvplat::RunningPid(s->name) == 0) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    nvplat::FillStatus(s->name, status);
    return TRUE;
  }
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if ((s->access & SERVICE_STOP) == 0) return Fail(ERROR_ACCESS_DENIED);
  pid_t pid = nvplat::RunningPid(s->name);
  if (pid == 0) {
    nvplat::FillStatus(s->name, status);
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  if (pid < 0) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  kill(pid, SIGTERM);
  if (!nvplat::WaitStopped(s->name, nvplat::kStopGrace)) {
    pid = nvplat::RunningPid(s->name);
    if (pid > 0) kill(pid, SIGKILL);
    if (!nvplat::WaitStopped(s->name, nvplat::kKillWait)) {
      return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
  }
  nvplat::FillStatus(s->name, status);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto s = nvplat::Lookup<ServiceObject>(service);
  if (!s) return FALSE;
  if ((s->access & DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
  ExclusiveFlock scm(nvplat::ServicesDir() + "/scm.lock");
  nvplat::EntryKey entry(s->name, KEY_ALL_ACCESS);
  if (!entry.ok()) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (entry.marked()) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  LONG rc = nvplat::SetDword(entry.key(), "DeleteFlag", 1);
  if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  auto s = nvplat::Lookup<ServiceObject>(service);
  if (!s) return FALSE;
  if ((s->access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  nvplat::FillStatus(s->name, status);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  auto any = nvplat::LookupHandle(nvplat::FromSc(handle));
  if (!any) return FALSE;
  auto service = std::dynamic_pointer_cast<ServiceObject>(any);
  if (!service && !std::dynamic_pointer_cast<ManagerObject>(any)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  any.reset();
  std::string name = service ? service->name : "";
  service.reset();
  if (!nvplat::RemoveHandle(nvplat::FromSc(handle))) return FALSE;  // its lock goes with it
  if (!name.empty()) {
    ExclusiveFlock scm(nvplat::ServicesDir() + "/scm.lock");
    nvplat::ReapIfDone(name);
  }
  return TRUE;
}

}  // extern "C"
