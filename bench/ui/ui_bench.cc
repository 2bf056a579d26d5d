// ui_bench: the list view under load, with the goals beside the figures.
//
//   ui_bench [--items 100000] [--rounds 5] [--hovers 2000]
//
// Runs in a private machine under a fresh temporary directory (removed at the
// end):
//   fill    a report list view with two columns gets --items items, each with
//           its text and one sub-item text (LVM_INSERTITEMA, then
//           LVM_SETITEMTEXTA), as a program showing a folder does; wall and
//           CPU time per round, median of --rounds (goal <= 200 ms)
//   hover   the pointer rests on an item (input API Hover) until the tip the
//           parent gives shows in the tooltip window, alternating between two
//           items so every hover changes the tip; median and 90th percentile
//           of --hovers round trips (goal <= 1 ms)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "win32/commctrl.h"
#include "win32/user.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == LVN_GETINFOTIPA) {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(lp);
    snprintf(tip->pszText, static_cast<size_t>(tip->cchTextMax), "note of item %d", tip->iItem);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

HWND MakeList(HWND parent) {
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 400,
                              300, parent, reinterpret_cast<HMENU>(1), nullptr, nullptr);
  const char* headings[] = {"Name", "Note"};
  for (int c = 0; c < 2; ++c) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.pszText = const_cast<char*>(headings[c]);
    column.cx = 150;
    SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c),
                 reinterpret_cast<LPARAM>(&column));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 100000, rounds = 5, hovers = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf("usage: ui_bench [--items N] [--rounds N] [--hovers N]\n");
      return 0;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "ui_bench: %s needs a value (see --help)\n", a.c_str());
      return 2;
    }
    int value = atoi(argv[++i]);
    if (value <= 0) {
      fprintf(stderr, "ui_bench: %s needs a positive number\n", a.c_str());
      return 2;
    }
    if (a == "--items")
      items = value;
    else if (a == "--rounds")
      rounds = value;
    else if (a == "--hovers")
      hovers = value;
    else {
      fprintf(stderr, "ui_bench: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  char dir[] = "/tmp/ui_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("ui_bench: mkdtemp");
    return 1;
  }
  setenv("NIVORAS_ROOT", (std::string(dir) + "/root").c_str(), 1);

  WNDCLASSA wc{};
  wc.lpfnWndProc = ParentProc;
  wc.lpszClassName = "BenchHost";
  RegisterClassA(&wc);
  HWND parent = CreateWindowExA(0, "BenchHost", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 500, 400,
                                nullptr, nullptr, nullptr, nullptr);

  std::vector<double> wall, cpu;
  std::vector<std::string> names(static_cast<size_t>(items));
  for (int n = 0; n < items; ++n)
    names[static_cast<size_t>(n)] = "file " + std::to_string(n) + ".txt";
  for (int r = 0; r < rounds; ++r) {
    HWND list = MakeList(parent);
    double cpu0 = CpuMs();
    auto t0 = Clock::now();
    for (int n = 0; n < items; ++n) {
      LVITEMA item{};
      item.mask = LVIF_TEXT | LVIF_PARAM;
      item.iItem = n;
      item.pszText = names[static_cast<size_t>(n)].data();
      item.lParam = n;
      SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
      LVITEMA note{};
      note.iSubItem = 1;
      note.pszText = const_cast<char*>("a note");
      SendMessageA(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&note));
    }
    nvplat::PumpMessages();  // the paint that follows
    wall.push_back(Ms(Clock::now() - t0));
    cpu.push_back(CpuMs() - cpu0);
    if (SendMessageA(list, LVM_GETITEMCOUNT, 0, 0) != items) {
      fprintf(stderr, "ui_bench: the list lost items\n");
      return 1;
    }
    DestroyWindow(list);
  }

  HWND list = MakeList(parent);
  for (int n = 0; n < 100; ++n) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = n;
    item.pszText = names[static_cast<size_t>(n % items)].data();
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  std::vector<double> trips;
  for (int h = 0; h < hovers; ++h) {
    int item = h % 2;
    auto t0 = Clock::now();
    nvplat::input::Hover(list, 50, kListViewHeaderHeight + item * kListViewRowHeight + 4);
    nvplat::PumpMessages();
    trips.push_back(Ms(Clock::now() - t0));
    HWND tip = FindWindowA(TOOLTIPS_CLASSA, nullptr);  // outside the timing
    char text[64] = "";
    if (tip) GetWindowTextA(tip, text, sizeof text);
    if (tip == nullptr || !IsWindowVisible(tip) ||
        std::string(text) != "note of item " + std::to_string(item)) {
      fprintf(stderr, "ui_bench: hover %d showed no tip\n", h);
      return 1;
    }
  }
  DestroyWindow(parent);
  std::filesystem::remove_all(dir);

  printf("%-44s %12s %12s %10s\n", "", "median", "90th", "goal");
  printf("%-44s %9.1f ms %9.1f ms %7s ms\n",
         ("fill report list view, " + std::to_string(items) + " items (wall)").c_str(),
         Percentile(wall, 0.5), Percentile(wall, 0.9), "<= 200");
  printf("%-44s %9.1f ms %9.1f ms %7s ms\n", "                              (CPU)",
         Percentile(cpu, 0.5), Percentile(cpu, 0.9), "<= 200");
  printf("%-44s %9.3f ms %9.3f ms %7s ms\n", "hover to info tip shown", Percentile(trips, 0.5),
         Percentile(trips, 0.9), "<= 1");
  return 0;
}
