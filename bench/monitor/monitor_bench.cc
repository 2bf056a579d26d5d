// monitor_bench: the monitor under load, measured from outside as a user sees
// it: the time from the last file operation until every note is under its new
// key, and the monitor process's peak resident memory and CPU time.
//
//   monitor_bench [--burst 1000] [--folder 10000] [--folders 10000] [--ops 20000]
//
// Runs on a private machine in a fresh temporary directory (removed at the
// end): drive C: fixed, the driver nvsys and the monitor nvmon from this
// program's folder. Three workloads, each on a fresh monitor:
//   burst   N files with notes renamed one after the other as fast as
//           rename(2) goes; goal: settled within 5 s
//   folder  one folder holding N files with notes renamed; goal: 10 s
//   mixed   a tree of N folders (100 per level) with a note on every tenth
//           folder and on files in them; M operations chosen at random
//           (rename a file, rename a folder, create, delete, move a file to
//           another folder), then the notes are compared with a model of where
//           every item went: none lost, none under a stale key
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "notesdb/qornvdb.h"
#include "win32/machine.h"
#include "win32/services.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Notes = std::map<std::string, std::string>;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string g_bin;     // folder of this program, where nvmon and nvsys are
std::string g_c_host;  // host folder of drive C:
std::string g_tmp;     // this run's temporary folder, removed on every exit
pid_t g_monitor_pid = 0;  // the running monitor, stopped on every exit

std::string Host(const std::string& drive_path) {  // "C:\a\b" -> host path
  std::string rel = drive_path.substr(2);
  for (char& c : rel) if (c == '\\') c = '/';
  return g_c_host + rel;
}

Notes ReadNotes() {
  QORNVDB db("MonitorBench", nullptr);
  db.StartDB("nv");
  Notes notes;
  for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) notes[db.GetKey()] = db.GetNote();
  db.TerminateDB(0);
  return notes;
}

void PutNotes(const Notes& notes) {
  QORNVDB db("MonitorBench", nullptr);
  db.StartDB("nv");
  for (const auto& [k, v] : notes) db.EditNote(k.c_str(), v.c_str());
  db.TerminateDB(0);
}

void Touch(const std::string& host) { close(open(host.c_str(), O_CREAT | O_WRONLY, 0600)); }

void DeleteProbeNotes() {
  QORNVDB db("MonitorBench", nullptr);
  db.StartDB("nv");
  std::vector<std::string> keys;
  for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) {
    if (std::string(db.GetKey()).rfind("C:\\probe", 0) == 0) keys.push_back(db.GetKey());
  }
  for (const auto& k : keys) db.DelNote(k.c_str());
  db.TerminateDB(0);
}

// Stops and deletes the driver's service, then kills any process still
// running from this run's temporary folder (the driver runs from there).
void StopDriver() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager != nullptr) {
    SC_HANDLE service = OpenServiceA(manager, "NVSYS", SERVICE_ALL_ACCESS);
    if (service != nullptr) {
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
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

// Every error path: stop the monitor and the driver, remove the temporary
// folder, exit with status 1.
[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "monitor_bench: %s\n", why.c_str());
  if (g_monitor_pid > 0) {
    kill(g_monitor_pid, SIGTERM);
    int status;
    for (int i = 0; i < 50 && waitpid(g_monitor_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 49) { kill(g_monitor_pid, SIGKILL); waitpid(g_monitor_pid, &status, 0); }
    }
  }
  StopDriver();
  if (!g_tmp.empty()) {
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
  }
  exit(1);
}

class Monitor {
 public:
  Monitor() {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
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
      std::string from = g_c_host + "/probe" + std::to_string(i);
      std::string to = g_c_host + "/probe" + std::to_string(i + 1);
      PutNotes({{"C:\\probe" + std::to_string(i), "probe"}});
      rename(from.c_str(), to.c_str());
      auto until = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < until) {
        if (ReadNotes().count("C:\\probe" + std::to_string(i + 1))) {
          unlink(to.c_str());
          DeleteProbeNotes();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (i > 15) Fail("the monitor does not follow renames");
    }
  }
  ~Monitor() {
    HWND window = FindWindowA("nvmonClass", "Nivoras Monitor");
    if (window != nullptr) PostMessageA(window, WM_CLOSE, 0, 0);
    // Bounded wait: a monitor that does not close is killed.
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 99) { kill(pid_, SIGKILL); waitpid(pid_, &status, 0); }
    }
    g_monitor_pid = 0;
    StopDriver();
  }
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
    std::string rest = all.substr(all.rfind(')') + 2);
    std::vector<std::string> fields;
    size_t p = 0;
    while (p < rest.size()) {
      size_t q = rest.find(' ', p);
      if (q == std::string::npos) q = rest.size();
      fields.push_back(rest.substr(p, q - p));
      p = q + 1;
    }
    // utime and stime are fields 14 and 15 of the line: 12 and 13 here.
    *cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  }

 private:
  pid_t pid_;
};

// Waits until the notes equal `want` (up to `limit`); the seconds it took
// from `since`, and the differences left.
double Settle(const Notes& want, Clock::time_point since, double limit_s, int* lost, int* stale) {
  Notes now;
  while (true) {
    now = ReadNotes();
    if (now == want || Seconds(Clock::now() - since) > limit_s) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double took = Seconds(Clock::now() - since);
  *lost = 0;
  *stale = 0;
  for (const auto& [k, v] : want) {
    auto it = now.find(k);
    if (it == now.end() || it->second != v) ++*lost;
  }
  for (const auto& [k, v] : now) {
    if (!want.count(k)) ++*stale;
  }
  return took;
}

void Report(const char* name, int items, double took, double goal, int lost, int stale,
            const Monitor& monitor) {
  long peak_kb;
  double cpu;
  monitor.Usage(&peak_kb, &cpu);
  printf("%-8s %7d items  settled in %7.2f s (goal %5.1f s: %s)  lost %d  stale %d  "
         "monitor peak %ld kB, CPU %.2f s\n",
         name, items, took, goal, took <= goal && lost == 0 && stale == 0 ? "met" : "MISSED",
         lost, stale, peak_kb, cpu);
  fflush(stdout);
}

void ClearNotes() {
  QORNVDB db("MonitorBench", nullptr);
  db.StartDB("nv");
  std::vector<std::string> keys;
  for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) keys.push_back(db.GetKey());
  for (const auto& k : keys) db.DelNote(k.c_str());
  db.TerminateDB(0);
}

void Burst(int n) {
  fs::create_directories(g_c_host + "/burst");
  Notes before, after;
  for (int i = 0; i < n; ++i) {
    Touch(g_c_host + "/burst/a" + std::to_string(i));
    before["C:\\burst\\a" + std::to_string(i)] = "note " + std::to_string(i);
    after["C:\\burst\\b" + std::to_string(i)] = "note " + std::to_string(i);
  }
  PutNotes(before);
  Monitor monitor;
  for (int i = 0; i < n; ++i) {
    rename((g_c_host + "/burst/a" + std::to_string(i)).c_str(),
           (g_c_host + "/burst/b" + std::to_string(i)).c_str());
  }
  auto t0 = Clock::now();
  int lost, stale;
  double took = Settle(after, t0, 60, &lost, &stale);
  Report("burst", n, took, 5, lost, stale, monitor);
  fs::remove_all(g_c_host + "/burst");
  ClearNotes();
}

void FolderRename(int n) {
  fs::create_directories(g_c_host + "/big");
  Notes before, after;
  for (int i = 0; i < n; ++i) {
    Touch(g_c_host + "/big/f" + std::to_string(i));
    before["C:\\big\\f" + std::to_string(i)] = "n" + std::to_string(i);
    after["C:\\moved\\f" + std::to_string(i)] = "n" + std::to_string(i);
  }
  PutNotes(before);
  Monitor monitor;
  rename((g_c_host + "/big").c_str(), (g_c_host + "/moved").c_str());
  auto t0 = Clock::now();
  int lost, stale;
  double took = Settle(after, t0, 120, &lost, &stale);
  Report("folder", n, took, 10, lost, stale, monitor);
  fs::remove_all(g_c_host + "/moved");
  ClearNotes();
}

// The mixed workload: a model maps each item's current drive path to its note.
void Mixed(int folders, int ops) {
  std::mt19937 rng(42);
  std::vector<std::string> dirs;  // drive paths of folders, parents first
  fs::create_directories(g_c_host + "/tree");
  int top = folders < 100 ? folders : 100;
  for (int i = 0; i < top; ++i) dirs.push_back("C:\\tree\\d" + std::to_string(i));
  for (int i = top; i < folders; ++i) {
    dirs.push_back(dirs[i % top] + "\\e" + std::to_string(i));
  }
  for (const auto& d : dirs) fs::create_directories(Host(d));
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
  Monitor monitor;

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
  for (int op = 0; op < ops; ++op) {
    int what = static_cast<int>(rng() % 5);
    std::string stamp = "x" + std::to_string(++counter);
    if (what == 0 && !files.empty()) {  // rename a file in place
      std::string& f = files[rng() % files.size()];
      std::string to = f.substr(0, f.rfind('\\') + 1) + stamp;
      std::string from = f;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to);
    } else if (what == 1) {  // rename a folder of the second level
      std::string& d = dirs[top + rng() % (dirs.size() - top)];
      std::string to = d.substr(0, d.rfind('\\') + 1) + stamp;
      std::string from = d;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to);
    } else if (what == 2) {  // a new file without a note
      std::string f = dirs[rng() % dirs.size()] + "\\" + stamp;
      Touch(Host(f));
    } else if (what == 3 && !files.empty()) {  // delete a file: its note is parked
      size_t i = rng() % files.size();
      if (unlink(Host(files[i]).c_str()) == 0) {
        model.erase(files[i]);
        files.erase(files.begin() + static_cast<long>(i));
      }
    } else if (!files.empty()) {  // move a file to another folder
      std::string& f = files[rng() % files.size()];
      std::string to = dirs[rng() % dirs.size()] + "\\" + stamp;
      std::string from = f;
      if (rename(Host(from).c_str(), Host(to).c_str()) == 0) rekey(from, to);
    }
  }
  auto t0 = Clock::now();
  int lost, stale;
  double took = Settle(model, t0, 180, &lost, &stale);
  Report("mixed", ops, took, 60, lost, stale, monitor);
}

}  // namespace

int main(int argc, char** argv) {
  int burst = 1000, folder = 10000, folders = 10000, ops = 20000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](int* v) {
      if (i + 1 >= argc) { fprintf(stderr, "monitor_bench: %s needs a number\n", a.c_str()); exit(2); }
      *v = atoi(argv[++i]);
    };
    if (a == "--burst") next(&burst);
    else if (a == "--folder") next(&folder);
    else if (a == "--folders") next(&folders);
    else if (a == "--ops") next(&ops);
    else if (a == "--help" || a == "-h") {
      printf("Usage: monitor_bench [--burst N] [--folder N] [--folders N] [--ops N]\n"
             "Measures the running monitor; see the top of monitor_bench.cc.\n");
      return 0;
    } else {
      fprintf(stderr, "monitor_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  g_bin = fs::canonical("/proc/self/exe").parent_path();
  char tmpl[] = "/tmp/monitor_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) { perror("mkdtemp"); return 1; }
  std::string tmp = tmpl;
  g_tmp = tmp;
  g_c_host = tmp + "/c";
  fs::create_directories(tmp + "/root");
  fs::create_directories(g_c_host + "/Windows/System32");
  setenv("NIVORAS_ROOT", (tmp + "/root").c_str(), 1);
  if (!nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, g_c_host}}, "C:\\Windows\\System32")) {
    Fail("cannot write the drive map");
  }
  fs::create_symlink(g_bin + "/nvsys", g_c_host + "/Windows/System32/NVSYS.SYS");
  printf("monitor_bench: private machine in %s\n", tmp.c_str());
  if (burst > 0) Burst(burst);
  if (folder > 0) FolderRename(folder);
  if (folders > 0 && ops > 0) Mixed(folders, ops);
  fs::remove_all(tmp);
  return 0;
}
