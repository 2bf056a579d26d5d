// file_dialog_bench: the CPU time of creating and destroying a common file
// dialog (GetSaveFileNameA and GetOpenFileNameA with a hook, as the programs
// that show it use it) on a folder of files, against the goal of 5 ms.
//
//   file_dialog_bench [--rounds N] [--files N]
//
// Runs in a private machine under a fresh temporary directory (removed at the
// end). Each round shows the dialog; its hook cancels it as soon as the
// dialog reports CDN_INITDONE, so a round is the dialog's whole life: the
// windows made, the folder listed, the modal loop entered and left, all
// destroyed. One round first warms the process up (the window manager's
// start is not the dialog's cost).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/commdlg.h"
#include "win32/machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 5.0;

double CpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

UINT_PTR CALLBACK CancelAtOnce(HWND hook, UINT msg, WPARAM, LPARAM lparam) {
  if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == CDN_INITDONE) {
    PostMessageA(GetParent(hook), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  }
  return 0;
}

// One dialog shown and cancelled; false when it did not come up.
bool Round(bool save) {
  char file[MAX_PATH] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = "Text files\0*.txt\0All files\0*.*\0";
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  ofn.lpstrInitialDir = "C:\\docs";
  ofn.lpstrDefExt = "txt";
  ofn.Flags = OFN_EXPLORER | OFN_ENABLEHOOK | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  ofn.lpfnHook = CancelAtOnce;
  BOOL ok = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  return !ok && CommDlgExtendedError() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200, files = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf(
          "usage: file_dialog_bench [--rounds N] [--files N]\n"
          "Shows and cancels the Save and the Open dialog N times each on a folder of\n"
          "--files files, in a private temporary machine, and prints the CPU time per\n"
          "dialog beside the goal (%.0f ms). Defaults: --rounds 200 --files 100.\n",
          kGoalMs);
      return 0;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (a == "--files" && i + 1 < argc) {
      files = atoi(argv[++i]);
    } else {
      fprintf(stderr, "file_dialog_bench: unknown argument %s (try --help)\n", a.c_str());
      return 2;
    }
  }
  if (rounds < 1 || files < 0) {
    fprintf(stderr, "file_dialog_bench: --rounds must be at least 1, --files at least 0\n");
    return 2;
  }

  char tmpl[] = "/tmp/file_dialog_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string tmp = tmpl;
  setenv("NIVORAS_ROOT", (tmp + "/root").c_str(), 1);
  nvplat::ResetMachineCache();
  std::string c_host = tmp + "/c";
  fs::create_directories(c_host + "/docs");
  for (int i = 0; i < files; ++i) {
    std::ofstream(c_host + "/docs/file" + std::to_string(i) + (i % 2 ? ".txt" : ".dat")) << i;
  }
  if (!nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, c_host}}, "C:\\")) {
    fprintf(stderr, "file_dialog_bench: cannot write the drive map\n");
    fs::remove_all(tmp);
    return 1;
  }

  int status = 0;
  printf("%-22s %8s %12s %12s %10s\n", "dialog", "rounds", "CPU ms each", "wall p50 ms", "goal ms");
  for (bool save : {true, false}) {
    if (!Round(save)) {
      fprintf(stderr, "file_dialog_bench: the dialog did not come up (error %lu)\n",
              static_cast<unsigned long>(CommDlgExtendedError()));
      status = 1;
      break;
    }
    std::vector<double> wall;
    double cpu_start = CpuMs();
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      if (!Round(save)) {
        status = 1;
        break;
      }
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (wall.empty()) break;
    double cpu = (CpuMs() - cpu_start) / static_cast<double>(wall.size());
    std::sort(wall.begin(), wall.end());
    printf("%-22s %8zu %12.3f %12.3f %10.1f%s\n", save ? "Save (GetSaveFileName)" : "Open (GetOpenFileName)",
           wall.size(), cpu, wall[wall.size() / 2], kGoalMs, cpu <= kGoalMs ? "" : "  over the goal");
  }
  fs::remove_all(tmp);
  return status;
}
