// monitor_bench: the monitor under load, measured from outside as a user sees
// it: the time from the last file operation until every note is under its new
// key, and the monitor process's peak resident memory and CPU time.
//
//   monitor_bench [--burst 1000] [--folder 10000] [--folders 10000] [--ops 20000]
//                 [--seed 42] [--limit 300]
//
// Runs on a private machine in a fresh temporary directory: drive C: fixed,
// the driver nvsys and the monitor nvmon from this program's folder. Three
// workloads, each on a fresh monitor (0 skips one):
//   burst   N files with notes renamed one after the other as fast as
//           rename(2) goes; goal: settled within 1 s after the last rename's
//           pause (the monitor handles a rename no earlier than 500 ms after
//           it was reported), so 1.5 s after the last rename
//   folder  one folder holding N files with notes renamed; goal: 1 s
//   mixed   a tree of N folders (100 at the top, the rest one level below)
//           with a note on every tenth folder and on a file in it; M
//           operations chosen at random (rename a file, rename a folder,
//           create, delete, move a file to another folder), then the notes
//           are compared with a model of where every item went; goal: 0.5 s
//           (the monitor works while the operations are made, so the time
//           is counted from the last one, as in the other workloads)
// Every workload must end with no note lost (missing or with another text)
// and none stale (under a key the model does not have): both must be 0.
//
// Output is unbuffered: a progress line per step, one result line per
// workload and a summary table at the end. The temporary directory, the
// monitor and the driver are removed on every exit: normal end, failure,
// Ctrl-C (SIGINT), SIGTERM and SIGHUP. Exit status: 0 all goals met, 1 a goal
// missed or a note lost or stale, 2 bad usage, 3 the bench itself failed.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor_observer.h"
#include "notesdb/qornvdb.h"
#include "nvplat/modes.h"
#include "win32/machine.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nvmon_test::Notes;

constexpr char kUsage[] =
    "Usage: monitor_bench [--burst N] [--folder N] [--folders N] [--ops N] [--seed N]\n"
    "                     [--limit S]\n"
    "\n"
    "Measures the monitor nvmon (from this program's folder) on a private machine in\n"
    "a temporary directory, in three workloads, each on a fresh monitor:\n"
    "  --burst N    N files with notes renamed in one burst (default 1000; goal 1 s\n"
    "               after the last rename's 0.5 s pause)\n"
    "  --folder N   one folder holding N notes renamed (default 10000; goal 1 s)\n"
    "  --folders N  mixed: a tree of N folders (default 10000) in which ...\n"
    "  --ops N      ... N random operations are made (default 20000; goal 0.5 s)\n"
    "  --seed N     seed of the mixed operations (default 42)\n"
    "  --limit S    longest wait for one workload to settle (default 300 s)\n"
    "A count of 0 skips its workload. For each workload it prints the time from\n"
    "the last file operation until every note is under its new key, the notes lost\n"
    "and stale (both must be 0), the monitor's peak memory and CPU time, and the\n"
    "machine's load average when the workload settled.\n"
    "Exit status: 0 all goals met, 1 a goal missed or a note lost or stale,\n"
    "2 bad usage, 3 the bench failed.\n";

std::string g_bin;     // folder of this program, where nvmon and nvsys are
std::string g_c_host;  // host folder of drive C:
std::string g_tmp;     // this run's temporary folder, removed on every exit
pid_t g_monitor_pid = 0;  // the running monitor, stopped on every exit
volatile sig_atomic_t g_signal = 0;  // a stop signal arrived

void OnSignal(int signal_number) { g_signal = signal_number; }

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("  ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
}

std::string Host(const std::string& drive_path) {  // "C:\a\b" -> host path
  std::string rel = drive_path.substr(2);
  for (char& c : rel) if (c == '\\') c = '/';
  return g_c_host + rel;
}

// One open of the main table for a few operations, closed on every path.
class Table : public nvmon_test::NotesTable {
 public:
  Table() : NotesTable(0, "MonitorBench") {}
};

Notes ReadNotes() { return Table().All(); }

void PutNotes(const Notes& notes) {
  Table t;
  for (const auto& [k, v] : notes) t.db().EditNote(k.c_str(), v.c_str());
}

void DeleteNotes(const std::vector<std::string>& keys) {
  Table t;
  for (const auto& k : keys) t.db().DelNote(k.c_str());
}

void Touch(const std::string& host) {
  close(open(host.c_str(), O_CREAT | O_WRONLY, nvplat::kOwnerFileMode));
}

// Stops and deletes the driver's service, then kills any process still
// running from this run's temporary folder (the driver runs from there).
void StopDriver() {
  nvmon_test::RemoveDriverService();
  if (g_tmp.empty()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.rfind(g_tmp + "/", 0) == 0) {
      pid_t pid = std::stoi(name);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, WNOHANG);  // reaped here only if it is our child
    }
  }
}

// Asks the monitor to close (its stop sequence unhooks the drives and removes
// the service) and waits up to `wait_s`; a monitor still running then is
// killed. Then the driver is stopped.
void StopMonitor(int wait_s) {
  if (g_monitor_pid > 0) {
    HWND window = FindWindowA("nvmonClass", "Nivoras Monitor");
    if (window != nullptr) PostMessageA(window, WM_CLOSE, 0, 0);
    int status;
    auto until = Clock::now() + std::chrono::seconds(wait_s);
    while (waitpid(g_monitor_pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(g_monitor_pid, SIGKILL);
        waitpid(g_monitor_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_monitor_pid = 0;
  }
  StopDriver();
}

void RemoveTemporary() {
  if (g_tmp.empty()) return;
  std::error_code ec;
  fs::remove_all(g_tmp, ec);
  g_tmp.clear();
}

// Every error path and a stop signal: stop the monitor and the driver,
// remove the temporary folder; then exit with status 3, or end by the signal
// that stopped the run.
[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "monitor_bench: %s\n", why.c_str());
  StopMonitor(g_signal != 0 ? 2 : 10);
  RemoveTemporary();
  if (g_signal != 0) {
    signal(g_signal, SIG_DFL);
    raise(g_signal);  // the usual status of a program ended by that signal
  }
  exit(3);
}

// Called in every loop that may run long: a stop signal ends the run there.
void CheckSignal() {
  if (g_signal != 0) Fail(std::string("stopped by signal ") + strsignal(g_signal));
}

void Pause(int ms) {
  CheckSignal();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  CheckSignal();
}

class Monitor {
 public:
  Monitor() {
    pid_ = fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (getenv("NIVORAS_DEBUG") == nullptr) dup2(null, 2);
      execl((g_bin + "/nvmon").c_str(), "nvmon", nullptr);
      _exit(127);
    }
    g_monitor_pid = pid_;
    // Ready once a probe file's note follows a rename. The note is put on the
    // probe's current name before every rename: a rename made before the
    // watch started leaves the note behind on the old name, and a note put
    // only once would then never move again.
    Touch(g_c_host + "/probe0");
    for (int i = 0;; ++i) {
      std::string from = "C:\\probe" + std::to_string(i);
      std::string to = "C:\\probe" + std::to_string(i + 1);
      PutNotes({{from, "probe"}});
      rename(Host(from).c_str(), Host(to).c_str());
      auto until = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < until) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          g_monitor_pid = 0;
          Fail("the monitor ended at start");
        }
        bool moved;
        {
          Table t;
          moved = t.NoteOf(to).has_value();
        }
        if (moved) {
          unlink(Host(to).c_str());
          std::vector<std::string> probes;
          for (int j = 0; j <= i + 1; ++j) probes.push_back("C:\\probe" + std::to_string(j));
          DeleteNotes(probes);
          return;
        }
        Pause(50);
      }
      if (i > 15) Fail("the monitor does not follow renames");
    }
  }
  ~Monitor() { StopMonitor(10); }
  // Peak resident memory (kB) and CPU seconds so far.
  void Usage(long* peak_kb, double* cpu_s) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    *peak_kb = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) *peak_kb = std::stol(line.substr(6));
    }
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    *cpu_s = 0;
    size_t paren = all.rfind(')');
    if (paren == std::string::npos) return;
    std::vector<std::string> fields;
    size_t p = paren + 2;
    while (p < all.size()) {
      size_t q = all.find(' ', p);
      if (q == std::string::npos) q = all.size();
      fields.push_back(all.substr(p, q - p));
      p = q + 1;
    }
    // utime and stime are fields 14 and 15 of the line: 12 and 13 here.
    if (fields.size() > 12) {
      *cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
  }

 private:
  pid_t pid_;
};

struct Result {
  std::string name;
  int items = 0;
  double took = 0;
  double goal = 0;
  int lost = 0;
  int stale = 0;
  long peak_kb = 0;
  double cpu_s = 0;
  std::string load = "";  // the machine's load averages (1, 5, 15 min) when it settled
  bool met() const { return took <= goal && lost == 0 && stale == 0; }
};
std::vector<Result> g_results;

bool LessNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Waits until the notes equal `want` (at most limit_s from `since`) and
// counts the differences left. The whole table is read only when a sample of
// the keys that must appear (among them the last one in key order, which a
// folder's walk moves last) and of the keys that must go is right, so that
// the waiting costs the monitor little.
void Settle(const Notes& before, const Notes& want, Clock::time_point since, double limit_s,
            Result* r) {
  std::vector<std::string> appear, vanish;
  for (const auto& [k, v] : want) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) appear.push_back(k);
  }
  for (const auto& [k, v] : before) {
    if (!want.count(k)) vanish.push_back(k);
  }
  auto sample = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end(), LessNoCase);
    std::vector<std::string> out;
    size_t step = std::max<size_t>(1, keys.size() / 32);
    for (size_t i = 0; i < keys.size(); i += step) out.push_back(keys[i]);
    if (!keys.empty() && out.back() != keys.back()) out.push_back(keys.back());
    return out;
  };
  std::vector<std::string> must_appear = sample(appear), must_vanish = sample(vanish);
  Notes now, last;
  auto last_change = since, last_full = since;
  int rounds = 0;
  // A full read every 10 s at least: when the table stops changing for 60 s
  // without being right, the monitor has done all it will.
  auto full_read = [&](Clock::time_point at) {
    now = ReadNotes();
    last_full = Clock::now();
    if (now != last) {
      last = now;
      last_change = at;
    }
  };
  while (true) {
    auto checked_at = Clock::now();
    bool samples_right = true;
    {
      Table t;
      for (const auto& k : must_appear) {
        if (t.NoteOf(k) != want.at(k)) samples_right = false;
        if (!samples_right) break;
      }
      for (size_t i = 0; samples_right && i < must_vanish.size(); ++i) {
        if (t.NoteOf(must_vanish[i]).has_value()) samples_right = false;
      }
    }
    if (samples_right || Clock::now() - last_full > std::chrono::seconds(10)) {
      full_read(checked_at);
      if (now == want) {
        r->took = std::chrono::duration<double>(checked_at - since).count();
        break;
      }
    }
    double waited = std::chrono::duration<double>(Clock::now() - since).count();
    if (waited > limit_s) {
      full_read(Clock::now());
      r->took = waited;
      break;
    }
    if (Clock::now() - last_change > std::chrono::seconds(60)) {
      Progress("no note changed for 60 s: the monitor is done, but not right");
      r->took = waited;
      break;
    }
    if (++rounds % 50 == 0) Progress("waiting: %.0f s", waited);
    Pause(samples_right ? 250 : 50);
  }
  r->lost = r->stale = 0;
  for (const auto& [k, v] : want) {
    auto it = now.find(k);
    if (it == now.end() || it->second != v) {
      if (++r->lost <= 5) Progress("lost: %s (%s)", k.c_str(), v.c_str());
    }
  }
  for (const auto& [k, v] : now) {
    if (!want.count(k) && ++r->stale <= 5) Progress("stale: %s (%s)", k.c_str(), v.c_str());
  }
}

// The first three fields of /proc/loadavg: the machine is shared, and a
// figure means little without the load it was measured under.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Report(Result r, const Monitor& monitor) {
  monitor.Usage(&r.peak_kb, &r.cpu_s);
  r.load = LoadAverage();
  printf("%-7s %6d items  settled in %7.2f s (goal %4.1f s: %s)  lost %d  stale %d  "
         "monitor peak %ld kB, CPU %.2f s, load %s\n",
         r.name.c_str(), r.items, r.took, r.goal, r.met() ? "met" : "MISSED", r.lost, r.stale,
         r.peak_kb, r.cpu_s, r.load.c_str());
  g_results.push_back(r);
}

void ClearNotes() {
  std::vector<std::string> keys;
  for (const auto& [k, v] : ReadNotes()) keys.push_back(k);
  DeleteNotes(keys);
}

void Burst(int n, double limit_s) {
  printf("burst: %d files with notes renamed in one burst\n", n);
  fs::create_directories(g_c_host + "/burst");
  Notes before, after;
  for (int i = 0; i < n; ++i) {
    Touch(g_c_host + "/burst/a" + std::to_string(i));
    before["C:\\burst\\a" + std::to_string(i)] = "note " + std::to_string(i);
    after["C:\\burst\\b" + std::to_string(i)] = "note " + std::to_string(i);
    if (i % 1000 == 0) CheckSignal();
  }
  PutNotes(before);
  Progress("files and notes made; starting the monitor");
  Monitor monitor;
  Progress("monitor follows renames; renaming");
  for (int i = 0; i < n; ++i) {
    rename((g_c_host + "/burst/a" + std::to_string(i)).c_str(),
           (g_c_host + "/burst/b" + std::to_string(i)).c_str());
  }
  auto t0 = Clock::now();
  Progress("renamed; waiting until every note is under its new name");
  Result r{"burst", n, 0, 1.5};
  Settle(before, after, t0, limit_s, &r);
  Report(r, monitor);
  fs::remove_all(g_c_host + "/burst");
  ClearNotes();
}

void FolderRename(int n, double limit_s) {
  printf("folder: one folder holding %d files with notes renamed\n", n);
  fs::create_directories(g_c_host + "/big");
  Notes before, after;
  for (int i = 0; i < n; ++i) {
    Touch(g_c_host + "/big/f" + std::to_string(i));
    before["C:\\big\\f" + std::to_string(i)] = "n" + std::to_string(i);
    after["C:\\moved\\f" + std::to_string(i)] = "n" + std::to_string(i);
    if (i % 1000 == 0) CheckSignal();
  }
  PutNotes(before);
  Progress("files and notes made; starting the monitor");
  Monitor monitor;
  Progress("monitor follows renames; renaming the folder");
  rename((g_c_host + "/big").c_str(), (g_c_host + "/moved").c_str());
  auto t0 = Clock::now();
  Result r{"folder", n, 0, 1};
  Settle(before, after, t0, limit_s, &r);
  Report(r, monitor);
  fs::remove_all(g_c_host + "/moved");
  ClearNotes();
}

// The mixed workload: a model maps each item's current drive path to its note.
void Mixed(int folders, int ops, unsigned seed, double limit_s) {
  printf("mixed: %d random operations in a tree of %d folders\n", ops, folders);
  std::mt19937 rng(seed);
  std::vector<std::string> dirs;  // drive paths of folders, parents first
  fs::create_directories(g_c_host + "/tree");
  int top = folders < 100 ? folders : 100;
  for (int i = 0; i < top; ++i) dirs.push_back("C:\\tree\\d" + std::to_string(i));
  for (int i = top; i < folders; ++i) {
    dirs.push_back(dirs[i % top] + "\\e" + std::to_string(i));
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    fs::create_directories(Host(dirs[i]));
    if (i % 1000 == 0) CheckSignal();
  }
  Notes model;
  std::vector<std::string> files;
  for (int i = 0; i < folders; i += 10) {
    model[dirs[i]] = "folder " + std::to_string(i);
    std::string f = dirs[i] + "\\file" + std::to_string(i);
    Touch(Host(f));
    model[f] = "file " + std::to_string(i);
    files.push_back(f);
  }
  PutNotes(model);
  Notes before = model;
  Progress("tree and %zu notes made; starting the monitor", model.size());
  Monitor monitor;
  Progress("monitor follows renames; operating");

  auto rekey = [&](const std::string& from, const std::string& to) {
    Notes next;
    for (auto& [k, v] : model) {
      if (k == from) {
        next[to] = v;
      } else if (k.rfind(from + "\\", 0) == 0) {
        next[to + k.substr(from.size())] = v;
      } else {
        next[k] = v;
      }
    }
    model.swap(next);
    for (auto& f : files) {
      if (f == from) f = to;
      else if (f.rfind(from + "\\", 0) == 0) f = to + f.substr(from.size());
    }
    for (auto& d : dirs) {
      if (d == from) d = to;
      else if (d.rfind(from + "\\", 0) == 0) d = to + d.substr(from.size());
    }
  };
  int counter = 0;
  int made[5] = {};
  auto ops_start = Clock::now();
  for (int op = 0; op < ops; ++op) {
    if (op % 1000 == 0) CheckSignal();
    int what = static_cast<int>(rng() % 5);
    std::string stamp = "x" + std::to_string(++counter);
    if (what == 0 && !files.empty()) {  // rename a file in place
      std::string from = files[rng() % files.size()];
      std::string to = from.substr(0, from.rfind('\\') + 1) + stamp;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to), ++made[0];
    } else if (what == 1 && static_cast<int>(dirs.size()) > top) {  // rename a second-level folder
      std::string from = dirs[top + rng() % (dirs.size() - top)];
      std::string to = from.substr(0, from.rfind('\\') + 1) + stamp;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to), ++made[1];
    } else if (what == 2) {  // a new file without a note
      std::string f = dirs[rng() % dirs.size()] + "\\" + stamp;
      Touch(Host(f));
      ++made[2];
    } else if (what == 3 && !files.empty()) {  // delete a file: its note is parked
      size_t i = rng() % files.size();
      if (unlink(Host(files[i]).c_str()) == 0) {
        model.erase(files[i]);
        files.erase(files.begin() + static_cast<long>(i));
        ++made[3];
      }
    } else if (!files.empty()) {  // move a file to another folder
      std::string from = files[rng() % files.size()];
      std::string to = dirs[rng() % dirs.size()] + "\\" + stamp;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to), ++made[4];
    }
  }
  auto t0 = Clock::now();
  Progress("made %d file renames, %d folder renames, %d new files, %d deletions, %d moves "
           "in %.1f s (the monitor works meanwhile); waiting",
           made[0], made[1], made[2], made[3], made[4],
           std::chrono::duration<double>(t0 - ops_start).count());
  Result r{"mixed", ops, 0, 0.5};
  Settle(before, model, t0, limit_s, &r);
  Report(r, monitor);
}

int Number(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) {
    fprintf(stderr, "monitor_bench: %s needs a number\n\n%s", argv[*i], kUsage);
    exit(2);
  }
  const char* text = argv[++*i];
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 10000000) {
    fprintf(stderr, "monitor_bench: %s wants a number from 0 to 10000000, not '%s'\n",
            argv[*i - 1], text);
    exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  int burst = 1000, folder = 10000, folders = 10000, ops = 20000, seed = 42, limit = 300;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--burst") burst = Number(argc, argv, &i);
    else if (a == "--folder") folder = Number(argc, argv, &i);
    else if (a == "--folders") folders = Number(argc, argv, &i);
    else if (a == "--ops") ops = Number(argc, argv, &i);
    else if (a == "--seed") seed = Number(argc, argv, &i);
    else if (a == "--limit") limit = Number(argc, argv, &i);
    else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "monitor_bench: unknown argument %s\n\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

  g_bin = fs::canonical("/proc/self/exe").parent_path();
  for (const char* program : {"nvmon", "nvsys"}) {
    if (access((g_bin + "/" + program).c_str(), X_OK) != 0) {
      fprintf(stderr, "monitor_bench: %s/%s is missing: build it first\n", g_bin.c_str(),
              program);
      return 3;
    }
  }
  char tmpl[] = "/tmp/monitor_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("monitor_bench: mkdtemp");
    return 3;
  }
  g_tmp = tmpl;
  g_c_host = g_tmp + "/c";
  fs::create_directories(g_tmp + "/root");
  fs::create_directories(g_c_host + "/Windows/System32");
  setenv("NIVORAS_ROOT", (g_tmp + "/root").c_str(), 1);
  if (!nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, g_c_host}},
                             "C:\\Windows\\System32")) {
    Fail("cannot write the drive map");
  }
  fs::create_symlink(g_bin + "/nvsys", g_c_host + "/Windows/System32/NVSYS.SYS");
  printf("monitor_bench: private machine in %s\n", g_tmp.c_str());
  try {
    if (burst > 0) Burst(burst, limit);
    if (folder > 0) FolderRename(folder, limit);
    if (folders > 0 && ops > 0) Mixed(folders, ops, static_cast<unsigned>(seed), limit);
  } catch (const QORNVDBException& error) {
    Fail(std::string("notes table: ") + error.text);
  } catch (const std::exception& error) {
    Fail(error.what());
  }
  RemoveTemporary();
  printf("\nworkload   items  settled (s)  goal (s)  lost  stale  peak RSS (kB)  CPU (s)  "
         "load average\n");
  bool all_met = true;
  for (const Result& r : g_results) {
    printf("%-8s %7d  %11.2f  %8.1f  %4d  %5d  %13ld  %7.2f  %-14s  %s\n", r.name.c_str(),
           r.items, r.took, r.goal, r.lost, r.stale, r.peak_kb, r.cpu_s, r.load.c_str(),
           r.met() ? "met" : "MISSED");
    all_met = all_met && r.met();
  }
  return all_met ? 0 : 1;
}
