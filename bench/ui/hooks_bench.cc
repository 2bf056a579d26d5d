// The extra cost of a process's first window when a machine-wide CBT hook
// is installed: a fresh process creates its first window once without any
// hook and once while a hook (the test hook library) is set, and the
// difference of the two times is the hook's price (loading its library,
// reading the hook table, calling the procedure). Goal: at most 5 ms.
//
//   hooks_bench [RUNS]   (default 20; uses a private machine root)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/machine.h"
#include "win32/modules.h"
#include "win32/user.h"

namespace {

std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// In a child: times the first CreateWindowExA of the process, in µs.
double FirstWindowMicros() {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "BenchClass";
    RegisterClassA(&wc);
    auto start = std::chrono::steady_clock::now();
    HWND hwnd = CreateWindowExA(0, "BenchClass", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                nullptr, nullptr, nullptr, nullptr);
    double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count();
    if (hwnd == nullptr) micros = -1;
    ssize_t ignored = write(pipe_fds[1], &micros, sizeof micros);
    (void)ignored;
    _exit(0);
  }
  close(pipe_fds[1]);
  double micros = -1;
  if (read(pipe_fds[0], &micros, sizeof micros) != sizeof micros) micros = -1;
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return micros;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Measure(int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(FirstWindowMicros());
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    printf("usage: hooks_bench [RUNS]\n");
    return 0;
  }
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  char root[] = "/tmp/nvhooks_bench.XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("NIVORAS_ROOT", root, 1);
  std::string folder = std::string(root) + "/libs";
  mkdir(folder.c_str(), 0700);
  std::string library = folder + "/libnvtest_hook_lib.so";
  std::string copy = "cp " + BinFolder() + "/libnvtest_hook_lib.so " + library;
  if (system(copy.c_str()) != 0) return 1;

  double without = Measure(runs);
  HMODULE module = LoadLibraryA(library.c_str());
  auto install = module ? reinterpret_cast<int (*)(int)>(GetProcAddress(module, "InstallHook"))
                        : nullptr;
  if (install == nullptr || install(1) != 1) {
    fprintf(stderr, "hooks_bench: cannot set the hook (error %u)\n", GetLastError());
    return 1;
  }
  // The hook library writes a line per hook call; keep it off the report.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* null = freopen("/dev/null", "w", stdout);
  (void)null;
  double with = Measure(runs);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  install(0);
  FreeLibrary(module);
  std::string cleanup = std::string("rm -rf ") + root;
  if (system(cleanup.c_str()) != 0) return 1;

  double extra_ms = (with - without) / 1000.0;
  printf("first window of a process (median of %d)\n", runs);
  printf("  %-28s %10.3f ms\n", "without a hook", without / 1000.0);
  printf("  %-28s %10.3f ms\n", "with a machine-wide CBT hook", with / 1000.0);
  printf("  %-28s %10.3f ms   goal <= 5 ms  %s\n", "extra cost", extra_ms,
         extra_ms <= 5.0 ? "met" : "MISSED");
  return 0;
}
