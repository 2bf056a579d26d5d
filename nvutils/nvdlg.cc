// nvdlg (installed as NVDlg.exe): the host of the dialog hook. It loads
// NVUtils, installs the machine-wide hook once and keeps it while it runs;
// on WM_CLOSE (nvdlg --stop), SIGTERM or the end of the session it removes
// the hook and ends.
//
// Exit status: 0 after a normal stop; 1 when another nvdlg already holds the
// hook, the library cannot be loaded or the hook cannot be installed;
// 2 a bad command line. `nvdlg --stop`: 0 stopped, 1 none runs, 2 it did
// not end within 30 s.
#include <cstdio>
#include <cstring>

#include "nvplat/machine.h"
#include "nvutils/nvutils.h"
#include "win32/base.h"
#include "win32/modules.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

constexpr char kWindowClass[] = "NVDlgClass";
constexpr char kWindowTitle[] = "Nivoras Dialog Hook";
// Exists exactly while an nvdlg holds the hook on this machine.
constexpr char kInstanceMutex[] = "NVDlgInstance";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: nvdlg [--stop | --help | --version]\n"
    "\n"
    "Installs the Nivoras dialog hook (NVUtils) for every program of this\n"
    "machine and keeps it until it is stopped. While it runs, the Open and Save\n"
    "As dialogs of every program show a note window beside them: a note typed\n"
    "there while saving is stored with the new file, files that have notes are\n"
    "marked, and resting the pointer on a file shows its note. Two-pane folder\n"
    "windows show notes as info tips too.\n"
    "\n"
    "The machine is $NIVORAS_ROOT (default ~/.local/share/nivoras). Only one\n"
    "nvdlg runs per machine: a second one exits at once with status 1.\n"
    "\n"
    "  --stop     asks the running nvdlg to remove the hook and end, and waits\n"
    "             (up to 30 s). Status 0 stopped, 1 none runs, 2 timed out.\n"
    "  --help     shows this text.\n"
    "  --version  shows the version.\n"
    "\n"
    "nvdlg also ends, removing the hook, on SIGTERM and at the end of the\n"
    "session. Programs started afterwards no longer load the library.\n";

nvutils::InstallHookFn g_install = nullptr;

void RemoveHook() {
  if (g_install != nullptr) g_install(0);
  g_install = nullptr;
}

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process ends right after this answer.
      if (wparam) RemoveHook();
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

int Stop() {
  HWND window = FindWindowA(kWindowClass, kWindowTitle);
  if (window == nullptr || !PostMessageA(window, WM_CLOSE, 0, 0)) {
    fprintf(stderr, "nvdlg: no nvdlg runs on this machine\n");
    return 1;
  }
  for (int waited = 0; waited < 30000; waited += 20) {
    HANDLE running = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kInstanceMutex);
    if (running == nullptr && !IsWindow(window)) return 0;
    if (running != nullptr) CloseHandle(running);
    Sleep(20);
  }
  fprintf(stderr, "nvdlg: the running nvdlg did not end within 30 s\n");
  return 2;
}

// The library beside the program or in the system directory: its installed
// name first, then the name of a build tree.
HMODULE LoadHookLibrary() {
  HMODULE module = LoadLibraryA(nvutils::kLibraryName);
  if (module == nullptr) module = LoadLibraryA(nvutils::kBuildLibraryName);
  return module;
}

int Run() {
  HANDLE running = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kInstanceMutex);
  if (running != nullptr) {
    CloseHandle(running);
    fprintf(stderr, "nvdlg: the dialog hook is already installed on this machine (%s) by another nvdlg\n",
            nvplat::MachineRoot().c_str());
    return kExitFailed;
  }
  // Held until the process ends. A second nvdlg starting at the same moment
  // finds the name taken.
  HANDLE mine = CreateMutexA(nullptr, TRUE, kInstanceMutex);
  if (mine == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr, "nvdlg: the dialog hook is already installed on this machine (%s) by another nvdlg\n",
            nvplat::MachineRoot().c_str());
    return kExitFailed;
  }
  HMODULE library = LoadHookLibrary();
  if (library == nullptr) {
    DWORD error = GetLastError();
    if (error == ERROR_DLL_INIT_FAILED) {
      fprintf(stderr, "nvdlg: %s refused to load: its notes database cannot be opened (see the message before)\n",
              nvutils::kLibraryName);
    } else {
      fprintf(stderr, "nvdlg: %s cannot be loaded (error %lu)\n", nvutils::kLibraryName,
              static_cast<unsigned long>(error));
    }
    return kExitFailed;
  }
  g_install = reinterpret_cast<nvutils::InstallHookFn>(GetProcAddress(library, nvutils::kInstallHookExport));
  auto* shared = static_cast<nvutils::SharedData*>(
      nvplat::SharedSection(library, nvutils::kSharedSection, sizeof(nvutils::SharedData)));
  if (g_install == nullptr || shared == nullptr) {
    fprintf(stderr, "nvdlg: %s is not the dialog hook library\n", nvutils::kLibraryName);
    return kExitFailed;
  }
  char file[MAX_PATH] = {};
  GetModuleFileNameA(library, file, MAX_PATH);
  g_install(1);
  if (shared->hook == nullptr) {
    fprintf(stderr, "nvdlg: the hook of %s cannot be installed (error %lu); NIVORAS_DEBUG=1 tells why\n", file,
            static_cast<unsigned long>(GetLastError()));
    g_install = nullptr;
    return kExitFailed;
  }

  WNDCLASSA wc{};
  wc.lpfnWndProc = HostWindowProc;
  wc.lpszClassName = kWindowClass;
  HWND window = RegisterClassA(&wc) != 0
                    ? CreateWindowExA(0, kWindowClass, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr)
                    : nullptr;
  if (window == nullptr) {
    fprintf(stderr, "nvdlg: its window cannot be created (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    RemoveHook();
    return kExitFailed;
  }
  printf("nvdlg: the dialog hook of %s is installed\n", file);
  fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  RemoveHook();
  FreeLibrary(library);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("nvdlg (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--stop") == 0) return Stop();
  if (argc != 1) {
    fprintf(stderr, "nvdlg: unknown argument '%s'\n\n%s", argv[1], kUsage);
    return kExitUsage;
  }
  return Run();
}
