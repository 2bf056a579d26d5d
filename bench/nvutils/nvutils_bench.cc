// The dialog hook's costs, beside its goals, in one run on a private
// machine:
//   - a fresh process's first window while nvdlg keeps the hook installed
//     (the library loaded into the process, its notes database started, its
//     procedure called) beside the same without the hook: goal <= 20 ms more;
//   - the note window's lookup on a selection change (the database for the
//     path, the key search, the note read) in a table of N notes: goal
//     <= 1 ms.
//
//   nvutils_bench [--notes N] [--runs R]   (defaults 100000 and 20)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "notesdb/note_unit.h"
#include "notesdb/qornvdb.h"
#include "win32/modules.h"
#include "win32/user.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Self() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string BinFolder() {
  std::string self = Self();
  return self.substr(0, self.find_last_of('/'));
}

// Run in a fresh process (--first-window): the time of its first window.
int FirstWindow() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "BenchClass";
  RegisterClassA(&wc);
  auto start = Clock::now();
  HWND hwnd = CreateWindowExA(0, "BenchClass", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  bool hooked = GetModuleHandleA("libnvutils.so") != nullptr || GetModuleHandleA("NVUtils.dll") != nullptr;
  printf("%.3f %d\n", hwnd != nullptr ? micros : -1.0, hooked ? 1 : 0);
  return 0;
}

// Starts a program; its pid, its output readable from *out_fd.
pid_t Start(const std::vector<std::string>& argv, int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The time of a fresh process's first window; *hooked counts the runs in
// which the hook library came into the process.
double FirstWindowMicros(int* hooked) {
  int fd = -1;
  pid_t pid = Start({Self(), "--first-window"}, &fd);
  if (pid < 0) return -1;
  std::string out = ReadAll(fd);
  waitpid(pid, nullptr, 0);
  double micros = -1;
  int loaded = 0;
  if (sscanf(out.c_str(), "%lf %d", &micros, &loaded) == 2 && loaded) ++*hooked;
  return micros;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double MedianFirstWindow(int runs, int* hooked) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(FirstWindowMicros(hooked));
  return Percentile(times, 0.5);
}

std::string NotePath(int i) {
  char path[64];
  snprintf(path, sizeof path, "C:\\docs\\folder%03d\\file%06d.txt", i % 500, i);
  return path;
}

bool Fill(QORNVDB* db, int notes) {
  for (int first = 0; first < notes; first += 200) {
    nvnotes::NoteUnit unit(db);
    for (int i = first; i < std::min(notes, first + 200); ++i) {
      std::string note = "note number " + std::to_string(i) + " about " + NotePath(i);
      if (db->EditNote(NotePath(i).c_str(), note.c_str()) != 1) return false;
    }
    if (!unit.End()) return false;
    if (first % 10000 == 0) fprintf(stderr, "\r%d notes", first);
  }
  fprintf(stderr, "\r%d notes\n", notes);
  return true;
}

// What the note window does when a row is selected: search the key, read
// the note into a buffer of its length.
void Lookups(QORNVDB* db, int notes, int count, std::vector<double>* micros) {
  std::mt19937 random(42);
  for (int i = 0; i < count; ++i) {
    // Every fourth selection is a file without a note.
    int n = static_cast<int>(random() % static_cast<unsigned>(notes));
    std::string path = i % 4 == 3 ? NotePath(n) + ".none" : NotePath(n);
    auto start = Clock::now();
    if (db->SetKey(path.c_str()) == 2) {
      db->SetNote();
      std::vector<char> text(static_cast<size_t>(db->GetNoteLength()) + 2, '\0');
      db->GetNote(text.data());
    }
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int notes = 100000, runs = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--first-window") return FirstWindow();
    if (a == "--help") {
      printf("usage: nvutils_bench [--notes N] [--runs R]   (defaults 100000 and 20)\n");
      return 0;
    }
    if (a == "--notes" && i + 1 < argc) notes = std::max(1, atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    else {
      fprintf(stderr, "nvutils_bench: unknown argument '%s'\n", a.c_str());
      return 2;
    }
  }
  char dir[] = "/tmp/nvutils_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // A private machine: C: is the temporary home, the machine root inside it.
  std::string home = dir;
  std::string root = home + "/root";
  mkdir(root.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("NIVORAS_ROOT", root.c_str(), 1);

  std::vector<double> lookups;
  {
    QORNVDB db;
    try {
      db.StartDB("nv");
      if (!Fill(&db, notes)) {
        fprintf(stderr, "nvutils_bench: the notes could not be stored\n");
        return 1;
      }
      Lookups(&db, notes, 2000, &lookups);
      db.TerminateDB(0);
    } catch (const QORNVDBException& e) {
      fprintf(stderr, "nvutils_bench: %s\n", e.text);
      return 1;
    }
  }

  int hooked_without = 0, hooked_with = 0;
  double without = MedianFirstWindow(runs, &hooked_without);
  int host_out = -1;
  pid_t host = Start({BinFolder() + "/nvdlg"}, &host_out);
  char line[512] = {};
  ssize_t got = host < 0 ? -1 : read(host_out, line, sizeof line - 1);
  if (got <= 0 || strstr(line, "installed") == nullptr) {
    fprintf(stderr, "nvutils_bench: nvdlg did not install the hook\n");
    return 1;
  }
  double with = MedianFirstWindow(runs, &hooked_with);
  int stop_out = -1;
  pid_t stop = Start({BinFolder() + "/nvdlg", "--stop"}, &stop_out);
  ReadAll(stop_out);
  waitpid(stop, nullptr, 0);
  waitpid(host, nullptr, 0);
  close(host_out);
  std::string cleanup = "rm -rf " + home;
  if (system(cleanup.c_str()) != 0) return 1;

  double extra_ms = (with - without) / 1000.0;
  printf("first window of a fresh process (median of %d)\n", runs);
  printf("  %-34s %10.3f ms   (library loaded in %d of %d)\n", "without the dialog hook", without / 1000.0,
         hooked_without, runs);
  printf("  %-34s %10.3f ms   (library loaded in %d of %d)\n", "with the dialog hook (nvdlg)", with / 1000.0,
         hooked_with, runs);
  printf("  %-34s %10.3f ms   goal <= 20 ms  %s\n", "extra cost", extra_ms, extra_ms <= 20.0 ? "met" : "MISSED");
  double p99 = Percentile(lookups, 0.99) / 1000.0;
  printf("note lookup on a selection change, %d notes (%zu lookups, 1 in 4 without a note)\n", notes,
         lookups.size());
  printf("  %-34s %10.3f ms\n", "median", Percentile(lookups, 0.5) / 1000.0);
  printf("  %-34s %10.3f ms   goal <= 1 ms   %s\n", "99th percentile", p99, p99 <= 1.0 ? "met" : "MISSED");
  return 0;
}
