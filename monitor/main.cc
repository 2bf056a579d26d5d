// nvmon: the monitor. Keeps notes attached to files and folders while they
// are renamed, moved, copied and deleted. Runs once per machine session with
// a hidden window "nvmonClass" titled "Nivoras Monitor".
//
// Exit codes (monitor/exit_codes.h): 0 when another monitor already runs
// (nothing touched, a line on stderr) or the window could not be made; 1
// after a normal stop (the stop sequence ran); 2 a bad command line; 3 the
// machine is not set up (no driver in the system directory: the installer
// has not run), 4 the machine root cannot be written; both said on stderr
// before anything is touched. `nvmon --stop` exits 0 once the running monitor
// has ended, 1 when none runs, 2 when it did not end within the wait. A
// monitor whose machine root is deleted stops by itself (exit code 1, a line
// on stderr).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "monitor.h"
#include "monitor/exit_codes.h"
#include "status.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "notesdb/qornvdb.h"
#include "win32/msgbox.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

constexpr char kUsage[] =
    "Usage: nvmon [--stop | --wait | --status | --help | --version]\n"
    "\n"
    "Without arguments, runs the Nivoras monitor on the machine of $NIVORAS_ROOT\n"
    "(default ~/.local/share/nivoras) until it is stopped: it installs and starts\n"
    "the driver service NVSYS, watches every drive of the drive map and moves,\n"
    "copies, parks and gives back notes so that each note follows its item. Only\n"
    "one monitor runs per machine; a second one says so and exits at once with\n"
    "status 0. It needs the machine set up by the installer (scripts/start, or\n"
    "nvinstall from a build): without the driver in the system directory it says\n"
    "what is missing and exits with status 3; a machine root it cannot write ends\n"
    "it with status 4.\n"
    "It stays in the foreground; start it with '&' or from the login entries.\n"
    "Trace lines go to standard error when NIVORAS_DEBUG=1.\n"
    "\n"
    "  --stop   asks the running monitor to stop (WM_CLOSE) and waits until it\n"
    "           has ended (up to 30 s). Status 0 stopped, 1 none runs, 2 timed out.\n"
    "  --wait   waits up to 15 s until a monitor runs and every one of its watches\n"
    "           is live (a change made after it returns is followed). Status 0\n"
    "           it is, 1 none came up, 3 the machine is not set up.\n"
    "  --status says whether a monitor runs and, from the status it keeps in the\n"
    "           machine root, its drives watched, the file events handled, the\n"
    "           notes moved and its last error. Status 0 it runs, 1 it does not.\n"
    "  --help   shows this text.\n"
    "  --version shows the version.\n"
    "\n"
    "A stopped monitor exits with status 1, after removing the driver service.\n"
    "When its machine root is deleted, the monitor says so on standard error and\n"
    "stops (status 1); its driver ends too.\n";

constexpr char kStopText[] =
    "Nivoras Monitor v4.1\n\n"
    "Closing the Nivoras Monitor will\n"
    "prevent Nivoras from associating\n"
    "your notes with any files or folders\n"
    "that you may move, copy or rename.\n\n"
    "Do you want to stop the Nivoras Monitor now?";

// The two databases live as long as the process; the temporary one removes
// its files when it is destroyed at the end.
QORNVDB g_main_db("NVMon", nullptr);
QORNVDB g_temp_db("NVMon", nullptr, 1);
nvmon::Monitor* g_monitor = nullptr;
UINT_PTR g_timer = 0;

LRESULT MonitorWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      g_monitor->Start();
      g_timer = SetTimer(window, nvmon::kTimerId, nvmon::kTimerMs, nullptr);
      return 0;
    case WM_TIMER:
      g_monitor->Tick();
      return 0;
    case WM_CLOSE:
      KillTimer(window, g_timer);
      PostMessageA(g_monitor->window(), WM_QUIT, 0, 0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_USER:
      if (lparam == nvmon::kStopRequest &&
          MessageBoxA(window, kStopText, nvmon::kWindowTitle,
                      MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SYSTEMMODAL) == IDYES) {
        PostMessageA(g_monitor->window(), WM_QUIT, 0, 0);
      }
      return 0;
    case WM_QUIT:
      return 0;
    case nvmon::kSettleRequest:
      return g_monitor->Settle();
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

bool MonitorRuns() {
  HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, nvmon::kInstanceMutex);
  if (mutex == nullptr) return false;
  CloseHandle(mutex);
  return true;
}

// What is missing before a monitor can run here, or "" when nothing is. A
// monitor without its driver would watch nothing and still answer --wait.
std::string MissingSetup() {
  char system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(system_dir, sizeof system_dir);
  auto host = n > 0 && n < sizeof system_dir ? nvplat::DriveToHost(system_dir) : std::nullopt;
  if (!host) {
    return "the system directory is not on a mapped drive (see " + nvplat::MachinePath("drives") + ")";
  }
  std::string driver = *host + "/" + nvsys::kImageName;
  if (access(driver.c_str(), X_OK) != 0) {
    return "Nivoras is not installed on this machine (" + nvplat::MachineRoot() + "): the driver " +
           driver + " is missing. Run scripts/start, or nvinstall from a build, first";
  }
  return "";
}

// kExitOk when the monitor may start; else the message is on stderr.
int CheckMachine() {
  std::string root = nvplat::MachineRoot();
  if (access(root.c_str(), W_OK) != 0) {
    fprintf(stderr, "nvmon: cannot write the machine root %s: %s\n", root.c_str(), strerror(errno));
    return nvmon::kExitRootUnwritable;
  }
  std::string missing = MissingSetup();
  if (!missing.empty()) {
    fprintf(stderr, "nvmon: %s\n", missing.c_str());
    return nvmon::kExitNotInstalled;
  }
  return 0;
}

int ShowStatus() {
  bool runs = MonitorRuns();
  auto status = nvmon::ReadStatus();
  printf("monitor: %s (machine %s)\n", runs ? "running" : "not running", nvplat::MachineRoot().c_str());
  if (status) {
    if (runs && status->pid > 0) printf("pid: %ld, started %s\n", status->pid, status->started.c_str());
    printf("drives watched: %s\n", status->drives.empty() ? "none" : status->drives.c_str());
    printf("events handled: %llu\n", static_cast<unsigned long long>(status->events));
    printf("notes moved: %llu\n", static_cast<unsigned long long>(status->notes_moved));
    printf("last error: %s\n", status->last_error.empty() ? "none" : status->last_error.c_str());
    if (!runs && status->running) printf("(the last monitor ended without stopping: it was killed)\n");
  } else if (!runs) {
    printf("no monitor has run on this machine yet\n");
  }
  if (!runs) {
    std::string missing = MissingSetup();
    if (!missing.empty()) printf("%s\n", missing.c_str());
  }
  return runs ? 0 : 1;
}

int StopRunningMonitor() {
  HWND window = FindWindowA(nvmon::kWindowClass, nvmon::kWindowTitle);
  if (window == nullptr || !PostMessageA(window, WM_CLOSE, 0, 0)) {
    fprintf(stderr, "nvmon: no monitor runs on this machine\n");
    return 1;
  }
  for (int waited = 0; waited < 30000; waited += 50) {
    if (!MonitorRuns() && !IsWindow(window)) return 0;
    Sleep(50);
  }
  fprintf(stderr, "nvmon: the monitor did not end within 30 s\n");
  return 2;
}

// The window is listed before its WM_CREATE has run the start-up, so its
// presence says nothing; the monitor answers a settle request with kSettled
// only once every watch is live in the kernel.
int WaitForMonitor() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (nvmon::AskMonitorToSettle(left) == nvmon::SettleResult::kSettled) return 0;
    Sleep(50);  // none runs yet
  }
  fprintf(stderr, "nvmon: no monitor came up within 15 s\n");
  return 1;
}

int RunMonitor() {
  nvmon::Monitor monitor(&g_main_db, &g_temp_db);  // initialises the monitor lock first
  g_monitor = &monitor;
  HANDLE running = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, nvmon::kInstanceMutex);
  if (running != nullptr) {
    fprintf(stderr, "nvmon: a monitor already runs on this machine (%s); see nvmon --status\n",
            nvplat::MachineRoot().c_str());
    return nvmon::kExitAlreadyRuns;
  }
  // Held until the process ends: the name exists exactly while this monitor runs.
  CreateMutexA(nullptr, TRUE, nvmon::kInstanceMutex);

  HINSTANCE instance = nullptr;
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = MonitorWindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = nvmon::kWindowClass;
  if (RegisterClassA(&window_class) == 0) return 0;
  HWND window = CreateWindowExA(0, nvmon::kWindowClass, nvmon::kWindowTitle, 0, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 0;
  monitor.set_window(window);

  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  monitor.Stop();
  DestroyWindow(window);
  g_monitor = nullptr;
  return nvmon::kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("nvmon (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--stop") == 0) return StopRunningMonitor();
  if (argc == 2 && strcmp(argv[1], "--status") == 0) return ShowStatus();
  if (argc == 2 && strcmp(argv[1], "--wait") == 0) {
    // A machine where no monitor can run will not bring one up.
    if (!MonitorRuns() && !MissingSetup().empty()) return CheckMachine();
    return WaitForMonitor();
  }
  if (argc != 1) {
    fprintf(stderr, "nvmon: unknown argument '%s'\n\n%s", argv[1], kUsage);
    return nvmon::kExitUsage;
  }
  // A restart may have left delayed deletions due (an uninstall, an update).
  nvplat::RunPendingMoves();
  if (int refused = CheckMachine()) return refused;
  return RunMonitor();
}
