// notes_bench: the notes workload through QORNVDB and, in the same run,
// through SQLite (WAL, synchronous=FULL, one transaction per operation, and
// a batched bulk load), printed side by side.
//
//   notes_bench [-n N] [--rounds R] [--seed S] [--dir DIR] [--keep]
//
// The disk's rate of durable writes can swing several-fold within minutes,
// so the engines take turns: R rounds (default 3), each running both
// engines' phases on fresh tables, the first engine alternating from round
// to round, the disk measured just before each turn. The table shows per
// phase the medians over the rounds and every round's ratio.
//
// Ours runs on a private machine root under DIR (default: a fresh folder in
// $TMPDIR or /tmp) with the table in C:\bench. Every answer is checked
// outside the timed spans; a wrong answer ends the run with exit code 1.
//
// System calls of ours are counted without tracing: the store's through its
// I/O table (every read, write, flush, lock, unlock and size query), the
// named mutexes' and the profile's through the platform's counters. Each
// flush of the store is one durable write, and so is each of its writes when
// it opened its files write-through (seen in the open descriptors' flags
// after the table is opened); the disk's rate of durable 512-byte writes is
// measured before every turn (the best of them is the disk's limit), and each
// changing phase is shown against the limit its durable writes per operation
// allow. Progress goes to stderr.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/qornvdb.h"
#include "recordstore/io.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/profile.h"
#include "win32/sync.h"
#include "workload.h"

namespace {

namespace fs = std::filesystem;
using nvbench::Workload;

double NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "notes_bench: wrong answer: " << what << std::endl;
  exit(1);
}

// --- system call counting ----------------------------------------------------
struct IoCounts {
  long reads = 0, writes = 0, flushes = 0, locks = 0, unlocks = 0, other = 0;
  long mutex = 0, profile = 0;  // the platform's named mutexes and profiles
  long lock_sys = 0;            // system calls behind the store's locks and unlocks
  long in_place = 0;            // the writes (of all above) to the table's own files
  // The store's locks live in the machine's lock table: its calls are not
  // system calls, except the few lock_sys counts.
  long Total() const { return reads + writes + flushes + other + mutex + profile + lock_sys; }
  IoCounts operator-(const IoCounts& o) const {
    IoCounts d;
    d.reads = reads - o.reads;
    d.writes = writes - o.writes;
    d.flushes = flushes - o.flushes;
    d.locks = locks - o.locks;
    d.unlocks = unlocks - o.unlocks;
    d.other = other - o.other;
    d.mutex = mutex - o.mutex;
    d.profile = profile - o.profile;
    d.lock_sys = lock_sys - o.lock_sys;
    d.in_place = in_place - o.in_place;
    return d;
  }
};
IoCounts g_io;
SysIoTable g_real;
bool g_write_through = false;  // the store's files carry O_DSYNC or O_SYNC

// Whether any open descriptor of the store's files under `dir` (table,
// index, journal) writes through to the disk.
bool StoreFilesWriteThrough(const std::string& dir) {
  std::string real = fs::weakly_canonical(dir).string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (link_error || target.rfind(real + "/", 0) != 0) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string field, flags;
    while (info >> field) {
      if (field == "flags:") {
        info >> flags;
        break;
      }
    }
    if (!flags.empty() && (std::stol(flags, nullptr, 8) & (O_DSYNC | O_SYNC)) != 0) return true;
  }
  return false;
}

IoCounts Snapshot() {
  IoCounts c = g_io;
  c.mutex = static_cast<long>(nvplat::NamedMutexSystemCalls());
  c.profile = static_cast<long>(nvplat::ProfileSystemCalls());
  c.lock_sys = static_cast<long>(nvplat::RangeLockSystemCalls());
  return c;
}

// The phase being run, for progress lines on stderr.
std::string g_progress_label;

// Whether a store handle is a table's journal (the rest are its index and
// data files), remembered per handle until it is closed.
std::map<int32_t, bool> g_journal_handles;
bool IsJournal(int32_t h) {
  auto it = g_journal_handles.find(h);
  if (it != g_journal_handles.end()) return it->second;
  std::string path = nvplat::FileHostPath(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
  bool journal = path.size() > 4 && path.compare(path.size() - 4, 4, ".jnl") == 0;
  g_journal_handles[h] = journal;
  return journal;
}

void InstallCounters() {
  // Once per process: a second wrapping would count every call twice.
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_real = sysio;
  sysio.sysreadat = [](int32_t h, int32_t o, int32_t n, void* b) {
    ++g_io.reads;
    return g_real.sysreadat(h, o, n, b);
  };
  // The block calls reach the file through the positioned ones above, which
  // count them; counting them here too would count every block twice.
  sysio.syswriteat = [](int32_t h, int32_t o, int32_t n, const void* b) {
    ++g_io.writes;
    if (!IsJournal(h)) ++g_io.in_place;
    return g_real.syswriteat(h, o, n, b);
  };
  sysio.sysclose = [](int32_t h) {
    g_journal_handles.erase(h);
    return g_real.sysclose(h);
  };
  sysio.sysflush = [](int32_t h) {
    ++g_io.flushes;
    return g_real.sysflush(h);
  };
  sysio.syslock = [](int32_t h, int32_t o, int32_t n, int32_t a, int32_t s, int32_t ms) {
    ++g_io.locks;
    return g_real.syslock(h, o, n, a, s, ms);
  };
  sysio.sysunlock = [](int32_t h, int32_t o, int32_t n) {
    ++g_io.unlocks;
    return g_real.sysunlock(h, o, n);
  };
  sysio.sysfilesize = [](int32_t h, int32_t* size) {
    ++g_io.other;
    return g_real.sysfilesize(h, size);
  };
}

// --- results ---------------------------------------------------------------
struct Result {
  long ops = 0;
  double seconds = 0;
  std::vector<double> lat;  // microseconds
  std::vector<double> lookups;  // the mixed phases' lookups alone, microseconds
  IoCounts io;
  bool counted = false;
  long long size = 0;  // bytes of the store's files after the phase
  double OpsPerSec() const { return seconds > 0 ? ops / seconds : 0; }
  double Pct(double p) {
    if (lat.empty()) return 0;
    std::sort(lat.begin(), lat.end());
    return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
  }
  double Mean() const {
    double s = 0;
    for (double v : lat) s += v;
    return lat.empty() ? 0 : s / lat.size();
  }
  double Max() const { return lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()); }
};

// Times each call of op(i) for i in [0, count), with a progress line on
// stderr every few seconds.
template <typename F>
Result Timed(long count, F op) {
  Result r;
  r.lat.reserve(count);
  IoCounts before = Snapshot();
  double start = NowUs();
  double next_report = start + 5e6;
  for (long i = 0; i < count; ++i) {
    double t0 = NowUs();
    op(i);
    double t1 = NowUs();
    r.lat.push_back(t1 - t0);
    if (t1 >= next_report) {
      fprintf(stderr, "  %s: %ld/%ld\n", g_progress_label.c_str(), i + 1, count);
      next_report = t1 + 5e6;
    }
  }
  r.seconds = (NowUs() - start) / 1e6;
  r.ops = count;
  r.io = Snapshot() - before;
  return r;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// --- engines ---------------------------------------------------------------
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Open() = 0;
  virtual void Insert(const std::string& key, const std::string& note) = 0;
  // Stored path and note of key; false when absent.
  virtual bool Get(const std::string& key, std::string* path, std::string* note) = 0;
  virtual void Update(const std::string& key, const std::string& note) = 0;
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  virtual void Scan(std::vector<std::pair<std::string, size_t>>* out) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void Close() = 0;
  virtual long long Size() = 0;
};

class OurEngine : public Engine {
 public:
  OurEngine(std::string drive_dir, std::string host_dir)
      : drive_dir_(std::move(drive_dir)), host_dir_(std::move(host_dir)) {}
  void Open() override {
    db_ = std::make_unique<QORNVDB>("bench", drive_dir_.c_str());
    db_->StartDB("nv");
  }
  void Insert(const std::string& key, const std::string& note) override {
    if (db_->EditNote(key.c_str(), note.c_str()) != 1) Fail("insert " + key);
  }
  bool Get(const std::string& key, std::string* path, std::string* note) override {
    if (db_->SetKey(key.c_str()) != 2) return false;
    path->assign(db_->GetKey());
    note->assign(db_->GetNote());
    return true;
  }
  void Update(const std::string& key, const std::string& note) override {
    if (db_->EditNote(key.c_str(), note.c_str()) != 1) Fail("update " + key);
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (db_->SetKey(from.c_str()) != 2) Fail("rename lookup " + from);
    db_->EditKey(to.c_str());
  }
  void Scan(std::vector<std::pair<std::string, size_t>>* out) override {
    for (int rc = db_->FindFirstKey(); rc == 1; rc = db_->FindNextKey()) {
      out->emplace_back(db_->GetKey(), strlen(db_->GetNote()));
    }
  }
  void Delete(const std::string& key) override {
    if (db_->DelNote(key.c_str()) != 1) Fail("delete " + key);
  }
  void Close() override {
    db_->TerminateDB(0);
    db_.reset();
  }
  long long Size() override {
    return FileSize(host_dir_ + "/nv.db") + FileSize(host_dir_ + "/nv.idx");
  }

 private:
  std::string drive_dir_, host_dir_;
  std::unique_ptr<QORNVDB> db_;
};

class SqliteEngine : public Engine {
 public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {}
  void Open() override {
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) Fail("sqlite open");
    sqlite3_busy_timeout(db_, 60000);  // the two mixed processes take turns
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE IF NOT EXISTS notes(path TEXT PRIMARY KEY COLLATE NOCASE, note TEXT)");
    Prepare(&insert_, "INSERT INTO notes(path, note) VALUES(?1, ?2)");
    Prepare(&get_, "SELECT path, note FROM notes WHERE path = ?1");
    Prepare(&update_, "UPDATE notes SET note = ?2 WHERE path = ?1");
    Prepare(&rename_, "UPDATE notes SET path = ?2 WHERE path = ?1");
    Prepare(&scan_, "SELECT path, length(note) FROM notes ORDER BY path");
    Prepare(&delete_, "DELETE FROM notes WHERE path = ?1");
  }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      Fail(std::string("sqlite: ") + (error ? error : sql));
    }
  }
  void Insert(const std::string& key, const std::string& note) override {
    Step2(insert_, key, note, "insert");
  }
  bool Get(const std::string& key, std::string* path, std::string* note) override {
    sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool found = sqlite3_step(get_) == SQLITE_ROW;
    if (found) {
      path->assign(reinterpret_cast<const char*>(sqlite3_column_text(get_, 0)));
      note->assign(reinterpret_cast<const char*>(sqlite3_column_text(get_, 1)));
    }
    sqlite3_reset(get_);
    return found;
  }
  void Update(const std::string& key, const std::string& note) override {
    Step2(update_, key, note, "update");
  }
  void Rename(const std::string& from, const std::string& to) override {
    Step2(rename_, from, to, "rename");
  }
  void Scan(std::vector<std::pair<std::string, size_t>>* out) override {
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      out->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(scan_, 0)),
                        static_cast<size_t>(sqlite3_column_int64(scan_, 1)));
    }
    sqlite3_reset(scan_);
  }
  void Delete(const std::string& key) override {
    sqlite3_bind_text(delete_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(delete_) != SQLITE_DONE || sqlite3_changes(db_) != 1) Fail("sqlite delete");
    sqlite3_reset(delete_);
  }
  void Close() override {
    for (sqlite3_stmt* s : {insert_, get_, update_, rename_, scan_, delete_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  long long Size() override {
    return FileSize(path_) + FileSize(path_ + "-wal") + FileSize(path_ + "-shm");
  }

 private:
  void Prepare(sqlite3_stmt** s, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db_));
  }
  void Step2(sqlite3_stmt* s, const std::string& a, const std::string& b, const char* what) {
    sqlite3_bind_text(s, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE || sqlite3_changes(db_) != 1) {
      Fail(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3_reset(s);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *get_ = nullptr, *update_ = nullptr, *rename_ = nullptr,
               *scan_ = nullptr, *delete_ = nullptr;
};

// --- the phases ---------------------------------------------------------------
const char* const kPhases[] = {"insert", "get-hit", "get-miss", "get-case", "update",
                               "rename", "scan",    "delete",   "close",    "mixed-1p",
                               "mixed-2p"};

struct Options {
  int n = 100000;
  uint64_t seed = 42;
  std::string dir;
  bool keep = false;
  bool bulk_only = false;
  int rounds = 3;
  std::string sub = "r1";  // the round's own folder, so that no round meets another's files
};

// Where a round's tables live: ours on drive C: (and its host folder),
// SQLite's in a folder of its own.
std::string OursDrive(const Options& o) { return "C:\\bench\\" + o.sub; }
std::string OursHost(const Options& o) { return o.dir + "/c/bench/" + o.sub; }
std::string LitePath(const Options& o, const std::string& name) {
  return o.dir + "/sqlite/" + o.sub + "/" + name;
}

// The keys that survive rename and delete, with their notes.
struct Survivors {
  std::vector<std::string> keys, notes;
};

Survivors SurvivorsOf(const Workload& w) {
  int n = static_cast<int>(w.keys.size());
  std::vector<int> renamed(n, -1);
  for (size_t j = 0; j < w.rename_set.size(); ++j) renamed[w.rename_set[j]] = static_cast<int>(j);
  std::vector<std::string> notes = w.notes;
  for (size_t j = 0; j < w.update_set.size(); ++j) notes[w.update_set[j]] = w.update_notes[j];
  std::vector<bool> deleted(n, false);
  for (int i : w.delete_set) deleted[i] = true;
  Survivors s;
  for (int i = 0; i < n; ++i) {
    if (deleted[i]) continue;
    s.keys.push_back(nvbench::CurrentKey(w, renamed, i));
    s.notes.push_back(notes[i]);
  }
  return s;
}

// One mixed run: count × (insert a new key; look up a surviving key).
Result Mixed(Engine& e, const Workload& w, const Survivors& s, int set, bool counted) {
  nvbench::Rng pick(42, 100 + set);
  const auto& keys = w.mixed_keys[set];
  const auto& notes = w.mixed_notes[set];
  std::vector<int> probes(keys.size());
  for (int& p : probes) p = static_cast<int>(pick.Below(s.keys.size()));
  std::string path, note;
  std::vector<char> hits(keys.size());
  Result r = Timed(static_cast<long>(keys.size()) * 2, [&](long i) {
    if (i % 2 == 0) {
      e.Insert(keys[i / 2], notes[i / 2]);
    } else {
      hits[i / 2] = e.Get(s.keys[probes[i / 2]], &path, &note) && note == s.notes[probes[i / 2]];
    }
  });
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!hits[i]) Fail("mixed lookup " + s.keys[probes[i]]);
  }
  for (size_t i = 1; i < r.lat.size(); i += 2) r.lookups.push_back(r.lat[i]);
  r.counted = counted;
  return r;
}

std::vector<Result> RunEngine(Engine& e, const Workload& w, const Options& o, bool ours,
                              const std::string& child_engine) {
  const int n = o.n;
  std::vector<Result> results;
  const char* engine_name = ours ? "ours" : "sqlite";
  auto label = [&](size_t phase) {
    g_progress_label = std::string(engine_name) + " " + kPhases[phase];
  };
  label(0);
  auto finish = [&](Result r) {
    r.counted = ours && r.counted;
    r.size = e.Size();
    fprintf(stderr, "%s: %.0f ops/s\n", g_progress_label.c_str(), r.OpsPerSec());
    results.push_back(std::move(r));
    if (results.size() < sizeof kPhases / sizeof kPhases[0]) label(results.size());
  };
  e.Open();
  if (ours) {
    InstallCounters();
    g_write_through = StoreFilesWriteThrough(OursHost(o));
  }
  std::string path, note;
  // insert
  finish([&] {
    Result r = Timed(n, [&](long i) { e.Insert(w.keys[w.insert_order[i]], w.notes[w.insert_order[i]]); });
    r.counted = true;
    return r;
  }());
  // get-hit
  {
    std::vector<std::string> paths(n), notes(n);
    std::vector<char> found(n);
    Result r = Timed(n, [&](long i) {
      found[i] = e.Get(w.keys[w.hit_order[i]], &paths[i], &notes[i]);
    });
    for (int i = 0; i < n; ++i) {
      int k = w.hit_order[i];
      if (!found[i] || paths[i] != w.keys[k] || notes[i] != w.notes[k]) Fail("get-hit " + w.keys[k]);
    }
    r.counted = true;
    finish(std::move(r));
  }
  // get-miss
  {
    std::vector<char> found(n);
    Result r = Timed(n, [&](long i) { found[i] = e.Get(w.misses[i], &path, &note); });
    for (int i = 0; i < n; ++i) {
      if (found[i]) Fail("get-miss found " + w.misses[i]);
    }
    r.counted = true;
    finish(std::move(r));
  }
  // get-case
  {
    std::vector<std::string> paths(n);
    std::vector<char> found(n);
    Result r = Timed(n, [&](long i) { found[i] = e.Get(w.case_variants[i], &paths[i], &note); });
    for (int i = 0; i < n; ++i) {
      if (!found[i] || paths[i] != w.keys[w.hit_order[i]]) Fail("get-case " + w.case_variants[i]);
    }
    r.counted = true;
    finish(std::move(r));
  }
  // update
  {
    long count = static_cast<long>(w.update_set.size());
    Result r = Timed(count, [&](long j) { e.Update(w.keys[w.update_set[j]], w.update_notes[j]); });
    for (long j = 0; j < count; j += 97) {
      if (!e.Get(w.keys[w.update_set[j]], &path, &note) || note != w.update_notes[j]) {
        Fail("update " + w.keys[w.update_set[j]]);
      }
    }
    r.counted = true;
    finish(std::move(r));
  }
  // rename
  {
    long count = static_cast<long>(w.rename_set.size());
    Result r = Timed(count, [&](long j) { e.Rename(w.keys[w.rename_set[j]], w.rename_targets[j]); });
    for (long j = 0; j < count; j += 97) {
      if (e.Get(w.keys[w.rename_set[j]], &path, &note) ||
          !e.Get(w.rename_targets[j], &path, &note)) {
        Fail("rename " + w.rename_targets[j]);
      }
    }
    r.counted = true;
    finish(std::move(r));
  }
  Survivors survivors = SurvivorsOf(w);
  // scan (before the deletes: every record)
  {
    std::vector<std::pair<std::string, size_t>> rows;
    rows.reserve(n);
    Result scan;
    scan.lat.reserve(1);
    IoCounts before = Snapshot();
    double t0 = NowUs();
    e.Scan(&rows);
    scan.seconds = (NowUs() - t0) / 1e6;
    scan.ops = static_cast<long>(rows.size());
    scan.lat.push_back(scan.seconds * 1e6 / std::max<long>(1, scan.ops));
    scan.io = Snapshot() - before;
    if (rows.size() != static_cast<size_t>(n)) Fail("scan count " + std::to_string(rows.size()));
    for (size_t i = 1; i < rows.size(); ++i) {
      if (strcasecmp(rows[i - 1].first.c_str(), rows[i].first.c_str()) >= 0) Fail("scan order");
    }
    scan.counted = true;
    finish(std::move(scan));
  }
  // delete
  {
    std::vector<int> renamed(n, -1);
    for (size_t j = 0; j < w.rename_set.size(); ++j) renamed[w.rename_set[j]] = static_cast<int>(j);
    long count = static_cast<long>(w.delete_set.size());
    Result r = Timed(count, [&](long j) { e.Delete(nvbench::CurrentKey(w, renamed, w.delete_set[j])); });
    for (long j = 0; j < count; j += 97) {
      if (e.Get(w.keys[w.delete_set[j]], &path, &note)) Fail("delete " + w.keys[w.delete_set[j]]);
    }
    r.counted = true;
    finish(std::move(r));
  }
  // close
  finish(Timed(1, [&](long) { e.Close(); }));
  // mixed-1p
  e.Open();
  finish(Mixed(e, w, survivors, 0, true));
  e.Close();
  // mixed-2p: two processes of this program, started together.
  {
    int go[2];
    if (pipe(go) != 0) Fail("pipe");
    std::vector<pid_t> kids;
    std::vector<std::string> outs;
    for (int p = 1; p <= 2; ++p) {
      std::string out = o.dir + "/mixed-" + child_engine + "-" + o.sub + "-" + std::to_string(p);
      outs.push_back(out);
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        std::string fd = std::to_string(go[0]);
        std::vector<std::string> a = {"/proc/self/exe", "--child", child_engine, "-n",
                                      std::to_string(n), "--seed", std::to_string(o.seed),
                                      "--dir", o.dir, "--set", std::to_string(p), "--go", fd,
                                      "--out", out, "--sub", o.sub};
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    // Each child writes "<out>.ready" once its workload is built.
    for (const std::string& out : outs) {
      while (!fs::exists(out + ".ready")) usleep(2000);
    }
    double start = NowUs();
    if (write(go[1], "gg", 2) != 2) Fail("go");
    close(go[1]);
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("mixed-2p child");
    }
    Result r;
    r.seconds = (NowUs() - start) / 1e6;
    for (const std::string& out : outs) {
      // Each child's lines alternate insert, lookup.
      std::ifstream in(out);
      double v;
      while (in >> v) {
        if (r.lat.size() % 2 == 1) r.lookups.push_back(v);
        r.lat.push_back(v);
      }
    }
    r.ops = static_cast<long>(r.lat.size());
    if (r.ops != 2 * static_cast<long>(w.mixed_keys[1].size() + w.mixed_keys[2].size())) {
      Fail("mixed-2p: " + std::to_string(r.ops) + " latencies");
    }
    r.counted = false;
    finish(std::move(r));
    // Every key the three mixed runs inserted is there with its note.
    e.Open();
    for (int set = 0; set < 3; ++set) {
      for (size_t i = 0; i < w.mixed_keys[set].size(); ++i) {
        if (!e.Get(w.mixed_keys[set][i], &path, &note) || note != w.mixed_notes[set][i]) {
          Fail("mixed insert " + w.mixed_keys[set][i]);
        }
      }
    }
    e.Close();
  }
  return results;
}

// The child of mixed-2p: waits for the go byte, runs its share, writes its
// latencies.
int RunChild(const std::string& engine, const Options& o, int set, int go_fd,
             const std::string& out) {
  Workload w = nvbench::MakeWorkload(o.n, o.seed);
  Survivors s = SurvivorsOf(w);
  std::unique_ptr<Engine> e;
  if (engine == "ours") {
    setenv("NIVORAS_ROOT", (o.dir + "/machine").c_str(), 1);
    e = std::make_unique<OurEngine>(OursDrive(o), OursHost(o));
  } else {
    e = std::make_unique<SqliteEngine>(LitePath(o, "notes.db"));
  }
  e->Open();
  std::ofstream(out + ".ready") << "ready\n";
  char byte;
  if (read(go_fd, &byte, 1) != 1) return 2;
  Result r = Mixed(*e, w, s, set, false);
  e->Close();
  std::ofstream file(out);
  for (double v : r.lat) file << v << "\n";
  return 0;
}

double DiskWritesPerSecond(const std::string& dir) {
  std::string path = dir + "/calibrate";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_DSYNC, 0600);
  if (fd < 0) return 0;
  char block[512];
  memset(block, 'x', sizeof block);
  const int count = 2000;
  double t0 = NowUs();
  for (int i = 0; i < count; ++i) {
    if (pwrite(fd, block, sizeof block, (i % 128) * 512) != 512) break;
  }
  double seconds = (NowUs() - t0) / 1e6;
  close(fd);
  unlink(path.c_str());
  return count / seconds;
}

// What a lookup cannot do without in a table shared between processes,
// timed alone through the platform's own calls on drive C: the index file's
// read lock taken and released, a look at the journal's change stamp under
// it (has another process changed the table?), the record's lock taken and
// released, one read of the record. The read is a system call; the locks
// and the stamp are entries of the machine's lock table. Microseconds per
// lookup, the best of three rounds.
double LookupFloorUs() {
  const char* index = "C:\\bench\\floor.idx";
  const char* data = "C:\\bench\\floor.db";
  auto open_file = [](const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE fi = open_file(index), fd = open_file(data);
  char block[512];
  memset(block, 'x', sizeof block);
  auto read_at = [&](HANDLE f, DWORD at, DWORD n) {
    OVERLAPPED where = {};
    where.Offset = at;
    DWORD got = 0;
    return ReadFile(f, block, n, &got, &where) && got == n;
  };
  auto fill = [&](HANDLE f) {
    DWORD put = 0;
    return WriteFile(f, block, sizeof block, &put, nullptr) && put == sizeof block;
  };
  double best = 0;
  if (fi != INVALID_HANDLE_VALUE && fd != INVALID_HANDLE_VALUE && fill(fi) && fill(fd) &&
      nvplat::NewFileChangeStamp(fi) != 0) {
    const int count = 20000;
    for (int round = 0; round < 3; ++round) {
      double t0 = NowUs();
      for (int i = 0; i < count; ++i) {
        bool ok = LockFile(fi, 36, 0, 1, 0) && nvplat::FileChangeStamp(fi) != 0 &&
                  UnlockFile(fi, 36, 0, 1, 0) &&
                  LockFile(fd, 100, 0, 2, 0) && read_at(fd, 100, 200) &&
                  UnlockFile(fd, 100, 0, 2, 0);
        if (!ok) break;
      }
      double us = (NowUs() - t0) / count;
      if (round == 0 || us < best) best = us;
    }
  }
  if (fi != INVALID_HANDLE_VALUE) CloseHandle(fi);
  if (fd != INVALID_HANDLE_VALUE) CloseHandle(fd);
  DeleteFileA(index);
  DeleteFileA(data);
  return best;
}

std::string Human(long long bytes) {
  char buf[32];
  if (bytes >= 1 << 20) {
    snprintf(buf, sizeof buf, "%.1fM", bytes / 1048576.0);
  } else {
    snprintf(buf, sizeof buf, "%.0fK", bytes / 1024.0);
  }
  return buf;
}

// Bulk load, ours: an exclusive table through the table wrapper.
Result BulkOurs(const Workload& w, const Options& o) {
  Result bulk_ours;
  {
    IsamTable t;
    const char* const fields[] = {"Path", "Remark", nullptr};
    const char* const key[] = {"Path", nullptr};
    if (t.Create((OursDrive(o) + "\\bulk").c_str(), fields, 512) != 1 || t.AddIndex("INDX_Path,U", key) != 1) {
      Fail("bulk create");
    }
    int path = t.FieldNumber("Path"), remark = t.FieldNumber("Remark");
    g_progress_label = "ours bulk-load";
    bulk_ours = Timed(o.n, [&](long i) {
      t.SetFieldText(path, w.keys[w.insert_order[i]].c_str());
      t.SetFieldText(remark, w.notes[w.insert_order[i]].c_str());
      if (t.Add() != 1) Fail("bulk add");
    });
    // An exclusive table commits what it gathered when it is closed, as
    // SQLite does at COMMIT: the close belongs to the load's time.
    {
      IoCounts before = Snapshot();
      double start = NowUs();
      if (t.Close() != 1) Fail("bulk close");
      bulk_ours.seconds += (NowUs() - start) / 1e6;
      IoCounts closing = Snapshot() - before;
      bulk_ours.io.reads += closing.reads;
      bulk_ours.io.writes += closing.writes;
      bulk_ours.io.flushes += closing.flushes;
      bulk_ours.io.locks += closing.locks;
      bulk_ours.io.unlocks += closing.unlocks;
      bulk_ours.io.other += closing.other;
      bulk_ours.io.lock_sys += closing.lock_sys;
      bulk_ours.io.in_place += closing.in_place;
      if (t.Open((OursDrive(o) + "\\bulk").c_str(), 0) != 1) Fail("bulk reopen");
    }
    // Every record is there, in key order, with its note.
    long seen = 0;
    std::string previous;
    for (int rc = t.First(); rc == 1; rc = t.Next(), ++seen) {
      if (t.Read(0) != 1) Fail("bulk read");
      std::string key = t.FieldText(path);
      if (seen > 0 && strcasecmp(previous.c_str(), key.c_str()) >= 0) Fail("bulk order " + key);
      previous = key;
    }
    if (seen != o.n) Fail("bulk count " + std::to_string(seen));
    for (long i = 0; i < o.n; i += 97) {
      int k = w.insert_order[i];
      t.SetFieldText(path, w.keys[k].c_str());
      if (t.Find() != 2 || t.Read(0) != 1 || w.notes[k] != t.FieldText(remark)) {
        Fail("bulk lookup " + w.keys[k]);
      }
    }
    t.Close();
    bulk_ours.size = FileSize(OursHost(o) + "/bulk.db") + FileSize(OursHost(o) + "/bulk.idx");
    bulk_ours.counted = true;
  }
  return bulk_ours;
}

// Bulk load, SQLite: every insert in one transaction.
Result BulkLite(const Workload& w, const Options& o) {
  Result bulk_lite;
  {
    SqliteEngine bulk(LitePath(o, "bulk.db"));
    bulk.Open();
    g_progress_label = "sqlite bulk-load";
    double start = NowUs();
    bulk.Exec("BEGIN");
    bulk_lite = Timed(o.n, [&](long i) { bulk.Insert(w.keys[w.insert_order[i]], w.notes[w.insert_order[i]]); });
    bulk.Exec("COMMIT");
    bulk_lite.seconds = (NowUs() - start) / 1e6;
    bulk_lite.size = bulk.Size();
    std::string path, note;
    for (long i = 0; i < o.n; i += 97) {
      int k = w.insert_order[i];
      if (!bulk.Get(w.keys[k], &path, &note) || note != w.notes[k]) Fail("sqlite bulk " + w.keys[k]);
    }
    bulk.Close();
  }
  return bulk_lite;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string child, out;
  int set = 0, go_fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "notes_bench: " << a << " needs a value\n";
        exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << "usage: notes_bench [-n N] [--rounds R] [--seed S] [--dir DIR] [--keep]\n"
                   "Runs the notes workload through the notes database and through SQLite\n"
                   "(WAL, synchronous=FULL) and prints both side by side.\n"
                   "  -n N       number of keys (default 100000)\n"
                   "  --rounds R rounds of both engines, alternating which goes first;\n"
                   "             the table shows medians over the rounds (default 3)\n"
                   "  --seed S   workload seed (default 42)\n"
                   "  --dir DIR  working folder (default: a new folder under $TMPDIR or /tmp)\n"
                   "  --keep     keep the working folder\n"
                   "  --bulk-only  only the bulk load (for profiling it)\n"
                   "Progress goes to stderr; a wrong answer ends the run with exit code 1.\n"
                   "On a shared 2-core machine one round at N=10000 takes one to two\n"
                   "minutes and at N=100000 about ten.\n";
      return 0;
    } else if (a == "-n") {
      o.n = std::stoi(next());
    } else if (a == "--seed") {
      o.seed = std::stoull(next());
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--bulk-only") {
      o.bulk_only = true;
    } else if (a == "--rounds") {
      o.rounds = std::stoi(next());
      if (o.rounds < 1) {
        std::cerr << "notes_bench: --rounds must be at least 1\n";
        return 2;
      }
    } else if (a == "--sub") {
      o.sub = next();
    } else if (a == "--child") {
      child = next();
    } else if (a == "--set") {
      set = std::stoi(next());
    } else if (a == "--go") {
      go_fd = std::stoi(next());
    } else if (a == "--out") {
      out = next();
    } else {
      std::cerr << "notes_bench: unknown argument " << a << " (try --help)\n";
      return 2;
    }
  }
  if (o.n < 100) {
    std::cerr << "notes_bench: -n must be at least 100\n";
    return 2;
  }
  if (!child.empty()) return RunChild(child, o, set, go_fd, out);

  if (o.dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/notes_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      return 2;
    }
    o.dir = pattern;
  }
  fs::create_directories(o.dir + "/machine");
  fs::create_directories(o.dir + "/c/bench");
  fs::create_directories(o.dir + "/sqlite");
  setenv("NIVORAS_ROOT", (o.dir + "/machine").c_str(), 1);
  nvplat::ResetMachineCache();
  nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, fs::absolute(o.dir + "/c").string()}},
                        "C:\\");

  std::cout << "notes workload: N=" << o.n << " seed=" << o.seed << " dir=" << o.dir << std::endl;
  double t0 = NowUs();
  Workload w = nvbench::MakeWorkload(o.n, o.seed);
  size_t bytes = 0;
  for (int i = 0; i < o.n; ++i) bytes += w.keys[i].size() + w.notes[i].size();
  printf("workload built in %.1f s: %.1f MB of keys and notes\n", (NowUs() - t0) / 1e6,
         bytes / 1e6);
  // Rounds alternate which engine goes first, each engine's turn measures
  // the disk just before it, and the figures below are medians over the
  // rounds: a disk whose durable-write rate swings between runs then
  // weighs on both engines alike.
  std::vector<std::vector<Result>> ours_runs, lite_runs;
  std::vector<double> ours_disk, lite_disk;
  for (int round = 1; round <= o.rounds; ++round) {
    o.sub = "r" + std::to_string(round);
    fs::create_directories(OursHost(o));
    fs::create_directories(LitePath(o, ""));
    bool lite_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      bool ours_now = (turn == 0) != lite_first;
      double disk = DiskWritesPerSecond(o.dir);
      fprintf(stderr, "round %d/%d, %s: disk %.0f durable writes/s\n", round, o.rounds,
              ours_now ? "ours" : "sqlite", disk);
      std::vector<Result> results;
      if (ours_now) {
        OurEngine ours(OursDrive(o), OursHost(o));
        if (o.bulk_only) {
          ours.Open();  // the process's block pool as the notes database sets it up
          InstallCounters();
        } else {
          results = RunEngine(ours, w, o, true, "ours");
        }
        results.push_back(BulkOurs(w, o));
        if (o.bulk_only) ours.Close();
        ours_runs.push_back(std::move(results));
        ours_disk.push_back(disk);
      } else {
        if (!o.bulk_only) {
          SqliteEngine lite(LitePath(o, "notes.db"));
          results = RunEngine(lite, w, o, false, "sqlite");
        }
        results.push_back(BulkLite(w, o));
        lite_runs.push_back(std::move(results));
        lite_disk.push_back(disk);
      }
    }
    if (!o.keep) {
      fs::remove_all(OursHost(o));
      fs::remove_all(LitePath(o, ""));
    }
  }
  std::vector<double> all_disk = ours_disk;
  all_disk.insert(all_disk.end(), lite_disk.begin(), lite_disk.end());
  const double disk = *std::max_element(all_disk.begin(), all_disk.end());
  const double floor_us = LookupFloorUs();
  auto list = [](const std::vector<double>& v) {
    std::string text;
    for (double x : v) text += (text.empty() ? "" : " ") + std::to_string(static_cast<long>(x));
    return text;
  };
  printf("%d rounds, alternating which engine goes first (round 1: ours first).\n", o.rounds);
  printf("disk, durable 512-byte writes/s (pwrite, O_DSYNC) just before each turn:\n"
         "  before ours:   %s\n  before sqlite: %s\n  limit = %.0f (the best)\n",
         list(ours_disk).c_str(), list(lite_disk).c_str(), disk);
  printf("the store's files are %swrite-through: durable writes are its flushes%s\n",
         g_write_through ? "" : "not ", g_write_through ? " and writes" : "");
  printf("a shared table's lookup needs 1 system call (the record's read), 2 lock pairs (index, "
         "record)\nand a change stamp in the lock table: %.1f us alone on this machine, %.0f "
         "lookups/s at most\n\n",
         floor_us, floor_us > 0 ? 1e6 / floor_us : 0.0);

  // The last round's results, for the per-operation counts below.
  std::vector<Result>& a = ours_runs.back();
  std::vector<Result>& b = lite_runs.back();
  auto name_of = [&](size_t i) {
    return i + 1 < a.size() ? kPhases[i] : "bulk-load";
  };
  // Per phase, the median over the rounds of ops/s, p50 and p99 of each
  // engine, and the median, lowest and highest of the rounds' ratios (each
  // round's ratio pairs turns a few seconds apart).
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto over_rounds = [&](std::vector<std::vector<Result>>& runs, size_t phase,
                         const std::function<double(Result&)>& f) {
    std::vector<double> v;
    for (auto& run : runs) v.push_back(f(run[phase]));
    return median(v);
  };
  printf("medians of %d rounds\n", o.rounds);
  printf("%-9s | %9s %8s %8s | %9s %8s %8s | %6s %6s %6s | %s\n", "phase", "ours/s", "p50 us",
         "p99 us", "sqlite/s", "p50 us", "p99 us", "ratio", "lowest", "highest",
         "ratio per round");
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<double> ratios;
    std::string per_round;
    for (size_t r = 0; r < ours_runs.size() && r < lite_runs.size(); ++r) {
      double y = lite_runs[r][i].OpsPerSec();
      ratios.push_back(y > 0 ? ours_runs[r][i].OpsPerSec() / y : 0);
      char one[16];
      snprintf(one, sizeof one, "%s%.2f", per_round.empty() ? "" : " ", ratios.back());
      per_round += one;
    }
    auto ops = [](Result& r) { return r.OpsPerSec(); };
    auto p50 = [](Result& r) { return r.Pct(0.50); };
    auto p99 = [](Result& r) { return r.Pct(0.99); };
    printf("%-9s | %9.0f %8.1f %8.1f | %9.0f %8.1f %8.1f | %6.2f %6.2f %6.2f | %s\n",
           name_of(i), over_rounds(ours_runs, i, ops), over_rounds(ours_runs, i, p50),
           over_rounds(ours_runs, i, p99), over_rounds(lite_runs, i, ops),
           over_rounds(lite_runs, i, p50), over_rounds(lite_runs, i, p99), median(ratios),
           *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), per_round.c_str());
  }
  // The mixed phases' lookups alone: a lookup made while another process
  // writes, against one made by a process alone.
  if (!o.bulk_only) {
    auto lookup_pct = [](Result& r, double p) {
      std::vector<double> v = r.lookups;
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    printf("\nlookups in the mixed phases (medians of the rounds)\n");
    printf("%-9s | %8s %8s | %10s %8s\n", "phase", "ours p50", "p99", "sqlite p50", "p99");
    for (const char* phase : {"mixed-1p", "mixed-2p"}) {
      size_t i = std::find_if(std::begin(kPhases), std::end(kPhases),
                              [&](const char* name) { return strcmp(name, phase) == 0; }) -
                 std::begin(kPhases);
      auto at = [&](double p) {
        return std::function<double(Result&)>([=](Result& r) { return lookup_pct(r, p); });
      };
      printf("%-9s | %8.1f %8.1f | %10.1f %8.1f\n", phase, over_rounds(ours_runs, i, at(0.50)),
             over_rounds(ours_runs, i, at(0.99)), over_rounds(lite_runs, i, at(0.50)),
             over_rounds(lite_runs, i, at(0.99)));
    }
  }
  printf("\nours, per operation (the last round):\n");
  printf("%-9s | %6s %6s %6s %6s %6s | %6s %6s %6s | %7s | %7s %9s %6s | %7s %6s | %7s %7s\n",
         "phase", "st-rd", "st-wr", "st-fl", "st-lk", "st-ul", "mutex", "prof", "lk-sys", "sys/op",
         "dur/op", "limit/s", "%limit", "forced", "%flim", "ours", "sqlite");
  for (size_t i = 0; i < a.size(); ++i) {
    Result& x = a[i];
    Result& y = b[i];
    char calls[160] = "     -      -      -      -      - |      -      -      - |       -";
    char dur[96] = "      -         -      - |       -      -";
    if (x.counted && x.ops > 0) {
      double ops = static_cast<double>(x.ops);
      snprintf(calls, sizeof calls, "%6.2f %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f | %7.2f",
               x.io.reads / ops, x.io.writes / ops, x.io.flushes / ops, x.io.locks / ops,
               x.io.unlocks / ops, x.io.mutex / ops, x.io.profile / ops, x.io.lock_sys / ops,
               x.io.Total() / ops);
      double durable = ((g_write_through ? x.io.writes : 0) + x.io.flushes) / ops;
      // The protocol's own count: its files are write-through, so each
      // write in place is a durable write, and so is each flush.
      double forced = (x.io.in_place + x.io.flushes) / ops;
      if (durable > 0.01 && disk > 0) {
        double limit = disk / durable, forced_limit = disk / forced;
        snprintf(dur, sizeof dur, "%7.2f %9.0f %5.0f%% | %7.2f %5.0f%%", durable, limit,
                 100.0 * x.OpsPerSec() / limit, forced, 100.0 * x.OpsPerSec() / forced_limit);
      } else {
        snprintf(dur, sizeof dur, "%7.2f         -      - |       -      -", durable);
      }
    }
    printf("%-9s | %s | %s | %7s %7s\n", name_of(i), calls, dur, Human(x.size).c_str(),
           Human(y.size).c_str());
  }
  printf("\nscan: ops are records; mixed: ops are inserts + lookups; mixed-2p: both processes "
         "together (ours\nnot counted there). st-*: the store's reads, writes, flushes, locks "
         "and unlocks (the locks are\nentries of the machine's lock table, not system calls); "
         "mutex, prof, lk-sys: the platform's system\ncalls for named mutexes, profiles and "
         "the lock table; sys/op: the system calls, with the store's\nsize queries. dur/op: durable writes "
         "(flushes, + writes when write-through); limit/s: the disk's\nlimit divided by "
         "dur/op; %%limit: ops/s against it. forced: the durable writes the locking\nprotocol "
         "itself makes per change, its files being write-through there: each write in place "
         "(to\nthe index and data files, not the journal) and each flush; %%flim: ops/s "
         "against the disk's limit\ndivided by forced. Sizes: the files after the phase.\n"
         "bulk-load: "
         "ours through the table wrapper on an exclusive table, SQLite in one transaction.\n");
  if (!o.keep) fs::remove_all(o.dir);
  return 0;
}
