// nvexp without arguments: the notes explorer's main window.
//
// The window is published with SetHandle (win.ini [NVEXP] IPC and the
// "Backup Notes" item of its system menu). It answers:
//   WM_USER+1 (wParam 0, lParam a global atom naming an item's path): prints
//     "changed: <path>: <note>" (or "(no note)"); the atom stays the sender's;
//   WM_SYSCOMMAND 1026: asks for a folder and backs the notes up into it;
//   WM_CLOSE (and Ctrl-C, turned into WM_CLOSE): ends.
// Every line printed is flushed at once, so a script can follow the output.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "commands.h"
#include "notes.h"
#include "notesdb/nvdb_exception.h"
#include "notesdb/settings.h"
#include "nvdbx/nvdbx.h"
#include "win32/atoms.h"
#include "win32/profile.h"
#include "win32/user.h"

namespace nvexp {
namespace {

constexpr char kClassName[] = "NVExpWindow";
constexpr char kTitle[] = "Notes Explorer";

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string OneLine(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

LRESULT NoteChanged(LPARAM atom_value) {
  char path[256] = {};
  if (GlobalGetAtomNameA(static_cast<ATOM>(atom_value), path, sizeof path) == 0) {
    Say("changed: (an item whose name is gone)");
    return 0;
  }
  try {
    Notes notes;
    auto note = notes.Get(path);
    Say(std::string("changed: ") + path + ": " + (note ? OneLine(*note) : "(no note)"));
  } catch (const QORNVDBException& e) {
    Say(std::string("changed: ") + path + ": (cannot be read: " + OneLine(e.text) + ")");
  }
  return 1;
}

void BackupToChosenFolder() {
  char folder[260] = {};
  BrowseDirectoriesX(folder, "Back up the notes into which folder?");
  if (folder[0] == '\0') {
    Say("backup: cancelled");
    return;
  }
  std::string chosen = folder;
  try {
    Notes notes;
    int rc = BackupNotes(folder, notes.Main());
    Say("backup: " + chosen + (rc == 1 ? ": done" : ": copied, but its note was not stored"));
  } catch (const QORNVDBException& e) {
    Say("backup: " + chosen + ": failed: " + OneLine(e.text));
  }
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kNoteChangedMessage:
      return NoteChanged(lparam);
    case WM_SYSCOMMAND:
      if (wparam == kBackupNotesCommand) {
        BackupToChosenFolder();
        return 0;
      }
      break;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace

int RunWindow() {
  // Ctrl-C is waited for on a thread of its own and becomes WM_CLOSE; every
  // thread (the platform's included) is started with SIGINT blocked.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  WNDCLASSA wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.lpszClassName = kClassName;
  if (RegisterClassA(&wc) == 0) {
    fprintf(stderr, "nvexp: cannot register the window class (error %lu)\n",
            static_cast<unsigned long>(GetLastError()));
    return kExitDatabase;
  }
  HWND hwnd = CreateWindowExA(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 640, 480, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) {
    fprintf(stderr, "nvexp: cannot create the window (error %lu)\n",
            static_cast<unsigned long>(GetLastError()));
    return kExitDatabase;
  }
  SetHandle(hwnd);
  ShowWindow(hwnd, SW_SHOWNORMAL);

  std::thread([interrupt, hwnd] {
    int signal_number = 0;
    while (sigwait(&interrupt, &signal_number) == 0) PostMessageA(hwnd, WM_CLOSE, 0, 0);
  }).detach();

  char ready[64];
  snprintf(ready, sizeof ready, "nvexp: window 0x%08lx ready",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  Say(ready);

  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }

  // The published handle names no window any more: drop it unless another
  // explorer has published its own since.
  DWORD published = 0;
  if (GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &published,
                               sizeof published, nullptr) &&
      published == static_cast<DWORD>(reinterpret_cast<uintptr_t>(hwnd))) {
    WritePrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, nullptr, 0, nullptr);
  }
  Say("nvexp: window closed");
  return kExitOk;
}

}  // namespace nvexp
