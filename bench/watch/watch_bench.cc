// watch_bench: how fast a subtree watch starts on a big tree, what it costs in
// memory, and how soon a rename reaches the callback; QMFSWatchNT side by side
// with `inotifywait -r -m` on the same tree, in one run.
//
//   watch_bench [--sizes 10000,100000] [--renames 200]
//
// Runs in a private machine under a fresh temporary directory (removed at the
// end). For each size it builds a tree of that many folders (ten per folder,
// level by level) and then, for each tool in turn:
//   start    time from starting the watch until it reports a change made at
//            the root (inotifywait: until it prints "Watches established."),
//            and the CPU time (user + system) the watching process spent on
//            it, which a busy machine disturbs less
//   memory   growth of the watching process's resident memory while starting
//            (QMFSWatchNT: this process; inotifywait: its peak resident size);
//            the kernel's own memory per inotify watch is the same for both
//   rename   time from rename(2) returning to the callback being entered
//            (inotifywait: to its MOVED_TO line being read), for --renames
//            renames of a file in random deep folders: median, 90th, max
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qorutils.h"
#include "win32/dirwatch.h"
#include "win32/machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time (user + system) this process has used, in ms.
double SelfCpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time (user + system) another process has used, in ms (clock ticks).
double ProcessCpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
  }
  return 0;
}

// A tree of `count` folders below root, ten per folder, level by level.
// Returns the deepest folders (where renames happen).
std::vector<std::string> BuildTree(const std::string& root, int count) {
  std::vector<std::string> level{root};
  int made = 0;
  std::vector<std::string> last;
  while (made < count) {
    std::vector<std::string> next;
    for (auto& dir : level) {
      for (int i = 0; i < 10 && made < count; ++i, ++made) {
        std::string child = dir + "/d" + std::to_string(i);
        if (mkdir(child.c_str(), 0755) != 0) {
          perror(child.c_str());
          exit(1);
        }
        next.push_back(child);
      }
    }
    last = next;
    level = std::move(next);
  }
  return last;
}

struct Result {
  double start_ms = 0;
  double start_cpu_ms = 0;
  double memory_mib = 0;
  std::vector<double> renames;
};

// --- QMFSWatchNT ------------------------------------------------------------

std::mutex g_mu;
std::condition_variable g_cv;
std::string g_want;  // the name whose arrival is awaited
Clock::time_point g_arrived;
bool g_seen = false;

DWORD OnChange(void* parameter) {
  auto now = Clock::now();
  auto* n = static_cast<QMFSWatchNotification*>(parameter);
  std::lock_guard<std::mutex> lock(g_mu);
  // A wanted name ending in '*' matches every name that starts with the rest.
  bool match = !g_want.empty() && g_want.back() == '*'
                   ? strncmp(n->name, g_want.c_str(), g_want.size() - 1) == 0
                   : g_want == n->name;
  if (!g_seen && match && (n->action == 1 || n->action == 5)) {
    g_seen = true;
    g_arrived = now;
    g_cv.notify_all();
  }
  return 0;
}

void Expect(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_want = name;
  g_seen = false;
}

bool Arrived(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, timeout, [] { return g_seen; });
}

std::string WinName(const std::string& host_rel) {
  std::string out = host_rel;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

Result RunOurs(const std::string& c_host, const std::vector<std::string>& deep, int renames) {
  Result r;
  long rss_before = StatusKb(0, "VmRSS:");
  QMFSWatchNT watch;
  DWORD id = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                            TRUE, OnChange);
  double cpu0 = SelfCpuMs();
  auto t0 = Clock::now();
  watch.BeginWatch(id);
  // Ready when a file made at the root is reported; one is made every
  // millisecond until then.
  Expect("ready-*");
  for (int k = 0;; ++k) {
    std::string name = "ready-" + std::to_string(k);
    close(open((c_host + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    if (Arrived(std::chrono::milliseconds(1))) break;
  }
  r.start_ms = Ms(g_arrived - t0);
  r.start_cpu_ms = SelfCpuMs() - cpu0;
  r.memory_mib = double(StatusKb(0, "VmRSS:") - rss_before) / 1024.0;
  for (auto& entry : fs::directory_iterator(c_host)) {
    if (entry.path().filename().string().rfind("ready-", 0) == 0) fs::remove(entry.path());
  }

  std::mt19937 rng(42);
  for (int i = 0; i < renames; ++i) {
    const std::string& dir = deep[rng() % deep.size()];
    std::string from = dir + "/file-a", to = dir + "/file-b";
    std::string rel_to = to.substr(c_host.size() + 1);
    // The creation is reported first; the rename is timed on its own.
    Expect(WinName(from.substr(c_host.size() + 1)));
    close(open(from.c_str(), O_CREAT | O_WRONLY, 0600));
    Arrived(std::chrono::seconds(5));
    Expect(WinName(rel_to));
    auto before = Clock::now();
    if (rename(from.c_str(), to.c_str()) != 0) perror("rename");
    if (!Arrived(std::chrono::seconds(5))) {
      fprintf(stderr, "QMFSWatchNT: rename %d not delivered\n", i);
      continue;
    }
    r.renames.push_back(Ms(g_arrived - before));
    unlink(to.c_str());
  }
  watch.EndWatch(0);
  return r;
}

// --- inotifywait ------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_buf, err_buf;

  // Reads until a line of the chosen stream satisfies pred; the time it was read.
  std::optional<Clock::time_point> Until(bool from_err,
                                         const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string& buf = from_err ? err_buf : out_buf;
    int fd = from_err ? err : out;
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (pred(line)) return Clock::now();
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                         .count());
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, size_t(n));
    }
  }
};

Process Spawn(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    perror("pipe");
    exit(1);
  }
  Process p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  p.out = out[0];
  p.err = err[0];
  return p;
}

std::optional<Result> RunInotifywait(const std::string& c_host,
                                     const std::vector<std::string>& deep, int renames) {
  Result r;
  auto t0 = Clock::now();
  Process p = Spawn({"inotifywait", "-r", "-m", "-e", "create,delete,move", "--format",
                     "%e %w%f", c_host});
  // It says "Watches established." on its standard error once it is ready.
  auto ready = p.Until(true, [](const std::string& l) { return l.find("established") != std::string::npos; },
                       std::chrono::minutes(2));
  if (!ready) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    return std::nullopt;
  }
  r.start_ms = Ms(*ready - t0);
  r.start_cpu_ms = ProcessCpuMs(p.pid);
  r.memory_mib = double(StatusKb(p.pid, "VmHWM:")) / 1024.0;
  std::mt19937 rng(42);
  for (int i = 0; i < renames; ++i) {
    const std::string& dir = deep[rng() % deep.size()];
    std::string from = dir + "/file-a", to = dir + "/file-b";
    close(open(from.c_str(), O_CREAT | O_WRONLY, 0600));
    p.Until(false, [&](const std::string& l) { return l.find(from) != std::string::npos; },
            std::chrono::seconds(5));
    auto before = Clock::now();
    if (rename(from.c_str(), to.c_str()) != 0) perror("rename");
    auto got = p.Until(false,
                       [&](const std::string& l) {
                         return l.rfind("MOVED_TO", 0) == 0 && l.find(to) != std::string::npos;
                       },
                       std::chrono::seconds(5));
    if (!got) {
      fprintf(stderr, "inotifywait: rename %d not seen\n", i);
      continue;
    }
    r.renames.push_back(Ms(*got - before));
    unlink(to.c_str());
  }
  kill(p.pid, SIGTERM);
  waitpid(p.pid, nullptr, 0);
  close(p.out);
  close(p.err);
  return r;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void Print(int folders, const char* tool, const Result& r) {
  printf("%9d  %-12s %10.1f %10.1f %12.1f %10.3f %10.3f %10.3f %6zu\n", folders, tool,
         r.start_ms, r.start_cpu_ms, r.memory_mib, Percentile(r.renames, 0.5), Percentile(r.renames, 0.9),
         Percentile(r.renames, 1.0), r.renames.size());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{10000, 100000};
  int renames = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf(
          "usage: watch_bench [--sizes N,N,...] [--renames N]\n"
          "Builds trees of N folders in a private temporary machine and compares a subtree\n"
          "QMFSWatchNT watch with `inotifywait -r -m`: time to start, memory, and the\n"
          "latency from a rename to its report (median, 90th percentile, maximum).\n"
          "Defaults: --sizes 10000,100000 --renames 200.\n");
      return 0;
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) sizes.push_back(std::stoi(item));
    } else if (a == "--renames" && i + 1 < argc) {
      renames = std::stoi(argv[++i]);
    } else {
      fprintf(stderr, "watch_bench: unknown argument %s (try --help)\n", a.c_str());
      return 2;
    }
  }

  char tmpl[] = "/tmp/watch_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string tmp = tmpl;
  setenv("NIVORAS_ROOT", (tmp + "/root").c_str(), 1);
  nvplat::ResetMachineCache();
  std::string c_host = tmp + "/c";
  fs::create_directories(c_host);
  if (!nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, c_host}}, "C:\\")) {
    fprintf(stderr, "watch_bench: cannot write the drive map\n");
    return 1;
  }
  bool have_inotifywait = system("command -v inotifywait >/dev/null 2>&1") == 0;

  printf("%9s  %-12s %10s %10s %12s %10s %10s %10s %6s\n", "folders", "tool", "start ms",
         "start CPU", "memory MiB", "rename p50", "p90 ms", "max ms", "n");
  for (int size : sizes) {
    fs::remove_all(c_host + "/tree");
    fs::create_directories(c_host + "/tree");
    std::vector<std::string> deep = BuildTree(c_host + "/tree", size);
    if (have_inotifywait) {
      auto theirs = RunInotifywait(c_host, deep, renames);
      if (theirs) {
        Print(size, "inotifywait", *theirs);
      } else {
        printf("%9d  %-12s did not start (inotify watch limit?)\n", size, "inotifywait");
      }
    } else {
      printf("%9d  %-12s not installed (apt-get install inotify-tools)\n", size, "inotifywait");
    }
    Print(size, "QMFSWatchNT", RunOurs(c_host, deep, renames));
  }
  fs::remove_all(tmp);
  return 0;
}
