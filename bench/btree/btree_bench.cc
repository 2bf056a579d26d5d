// B+tree index file benchmark: random keys of 20-200 bytes; insert, find
// (hit and miss), walk forward and backward, delete; with the file opened
// exclusively and shared, side by side in one run.
//
// For each phase it prints operations per second, I/O-table calls per
// operation (every call the store makes to the system goes through one of
// the table's fifteen slots, so each wrapped slot counts one system call),
// writes, flushes, reads and locks per operation, durable writes per
// operation (flushes, plus writes to files opened write-through), and heap
// allocations per operation (malloc, calloc and realloc are counted while a
// phase runs; with a warm pool the store's hot paths make none). Journal
// writes and flushes count like any other: they go through the same slots.
//
// Usage: btree_bench [--count N] [--shared-count N] [--block B] [--buffers N]
//                    [--no-flush] [--write-through]
// Files go to a private temporary machine that is removed afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recordstore/btree.h"
#include "recordstore/io.h"
#include "win32/files.h"
#include "win32/machine.h"

// ---- allocation counting ------------------------------------------------------
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// g_allocations is raised by every call to the three functions below. Because they carry the C
// library's own names, they stand in for the library's malloc, calloc and realloc in this program.
// They forward to the __libc_ entry points, so the heap behaves as before and only the count
// changes; free is not wrapped and does not count.
static long g_allocations = 0;
extern "C" void* malloc(size_t n) {
  ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  ++g_allocations;
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  // A realloc counts as one allocation even when it shrinks or grows the block in place.
  ++g_allocations;
  return __libc_realloc(p, n);
}

namespace {

// ---- counting I/O slots ----------------------------------------------------------
SysIoTable g_real;
// --write-through opens every file write-through, as the store did before
// its journal: each write then waits for the disk (and counts as durable).
bool g_write_through = false;
// These totals only ever grow while the program runs; Measure reads them before and after a phase
// and keeps the difference.
long g_calls = 0;
long g_writes = 0;
long g_flushes = 0;
long g_reads = 0;
long g_locks = 0;
long g_durable = 0;
// Holds the numbers of the handles that COpen opened while --write-through was set. CClose removes
// a handle, so a later open that gets the same number counts as write-through only if that open
// was also write-through.
std::vector<int32_t> g_write_through_handles;

// A linear search, run on every positioned write.
bool WriteThrough(int32_t h) {
  return std::find(g_write_through_handles.begin(), g_write_through_handles.end(), h) !=
         g_write_through_handles.end();
}

int CClose(int32_t h) {
  ++g_calls;
  g_write_through_handles.erase(
      std::remove(g_write_through_handles.begin(), g_write_through_handles.end(), h),
      g_write_through_handles.end());
  return g_real.sysclose(h);
}
// Every flush counts as a call and a flush. It counts as a durable write only while
// nvstore::g_noflush_option is clear, so with flushes off the dur/op column drops them.
int CFlush(int32_t h) {
  ++g_calls;
  ++g_flushes;
  int r = g_real.sysflush(h);
  if (!nvstore::g_noflush_option) ++g_durable;
  return r;
}
int32_t CCreate(const char* p) { ++g_calls; return g_real.syscreate(p); }
int CSleep(int32_t ms) { ++g_calls; return g_real.syssleep(ms); }
int CSize(int32_t h, int32_t* s) { ++g_calls; return g_real.sysfilesize(h, s); }
int CLock(int32_t h, int32_t o, int32_t n, int32_t a, int32_t s, int32_t b) {
  ++g_calls;
  ++g_locks;
  return g_real.syslock(h, o, n, a, s, b);
}
int32_t COpen(const char* p, int32_t w, int32_t s) {
  ++g_calls;
  int32_t h = g_real.sysopen(p, w, s);
  // Only a successful open (not -1) is recorded, and only when --write-through is set.
  if (h != -1 && g_write_through) g_write_through_handles.push_back(h);
  return h;
}
int COutput(const char* t) { ++g_calls; return g_real.sysoutput(t); }
int CReadAt(int32_t h, int32_t o, int32_t n, void* b) {
  ++g_calls;
  ++g_reads;
  return g_real.sysreadat(h, o, n, b);
}
// The block slots call the positioned slots through the table; counted once.
int CReadBlk(int32_t h, int32_t k, int32_t s, void* b) { return g_real.sysreadblk(h, k, s, b); }
int CDelete(const char* p) { ++g_calls; return g_real.sysdelete(p); }
int CWriteAt(int32_t h, int32_t o, int32_t n, const void* b) {
  ++g_calls;
  ++g_writes;
  // The durable count is raised before the write and does not depend on whether the write
  // succeeds.
  if (WriteThrough(h)) ++g_durable;
  return g_real.syswriteat(h, o, n, b);
}
int CWriteBlk(int32_t h, int32_t k, int32_t s, const void* b) { return g_real.syswriteblk(h, k, s, b); }
int CUnlock(int32_t h, int32_t o, int32_t n) { ++g_calls; return g_real.sysunlock(h, o, n); }
int CIdle() { ++g_calls; return g_real.sysidle(); }

// Takes the place of the real open slot under --write-through. It opens an existing file only
// (OPEN_EXISTING), with write-through set, and turns the HANDLE into an int32_t. It returns -1 on
// failure, which is the value COpen checks.
int32_t OpenWriteThrough(const char* path, int32_t write, int32_t share) {
  HANDLE h = CreateFileA(path, write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                         share ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_WRITE_THROUGH, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

// main calls this after cbinit and before either run opens a file, so every call of both runs goes
// through the counting slots. g_real keeps the uncounted slots that the C* functions forward to,
// while sysio, the table the store uses, gets the counting ones.
void InstallCounters() {
  g_real = nvstore::DefaultSysIo();
  if (g_write_through) g_real.sysopen = OpenWriteThrough;
  sysio = SysIoTable{CClose,  CFlush,   CCreate, CSleep,    CSize,     CLock,     COpen, COutput,
                     CReadAt, CReadBlk, CDelete, CWriteAt, CWriteBlk, CUnlock, CIdle};
  // The block slots must reach the counting positioned slots.
  g_real.sysreadblk = nvstore::DefaultSysIo().sysreadblk;
  g_real.syswriteblk = nvstore::DefaultSysIo().syswriteblk;
}

// Raw totals for one phase. main divides each by ops when it prints; for example, 4000 calls over
// 2000 inserts prints 2.00 io/op.
struct Figure {
  long ops = 0;
  double seconds = 0;
  long calls = 0;
  long writes = 0;
  long flushes = 0;
  long reads = 0;
  long locks = 0;
  long durable = 0;
  long allocations = 0;
};

template <typename F>
Figure Measure(long ops, F&& body) {
  // The counters are global, so anything the body does is counted, including allocations made by a
  // Fail message printed inside it.
  long c0 = g_calls, w0 = g_writes, a0 = g_allocations;
  long f0 = g_flushes, r0 = g_reads, l0 = g_locks, d0 = g_durable;
  auto start = std::chrono::steady_clock::now();
  body();
  auto end = std::chrono::steady_clock::now();
  Figure f;
  f.ops = ops;
  f.seconds = std::chrono::duration<double>(end - start).count();
  f.calls = g_calls - c0;
  f.writes = g_writes - w0;
  f.flushes = g_flushes - f0;
  f.reads = g_reads - r0;
  f.locks = g_locks - l0;
  f.durable = g_durable - d0;
  f.allocations = g_allocations - a0;
  return f;
}

// The order must match the out[] indices that RunMode fills: 0 insert through 5 delete.
const char* kPhases[] = {"insert", "find (hit)", "find (miss)", "walk forward", "walk backward",
                         "delete"};
constexpr int kPhaseCount = 6;

// Returns false so that `call == 1 || Fail(...)` yields false. That stores false in ok, which ends
// the loops of the phases that test ok.
bool Fail(const char* what) {
  std::fprintf(stderr, "btree_bench: %s failed: %s (%s)\n", what, cberrorname(cbgeterror()),
               cbcontextname(cbgetcontext()));
  return false;
}

// Creates the file and closes it again, then reopens it exclusively or shared; that setup is
// outside every Measure. All six phases share the handle t, the order vector and ok. After a
// failure the later phases still run and fill out[], but the loops that test ok do nothing more.
bool RunMode(bool shared, const std::vector<std::string>& keys, const std::vector<std::string>& misses,
             int block, Figure* out) {
  const char* path = shared ? "C:\\bench_shared.idx" : "C:\\bench_exclusive.idx";
  CbTree* made = cbcreate(path, nullptr, block);
  if (!made) return Fail("cbcreate");
  cbclose(made);
  CbTree* t = cbopen_shared(path, nullptr, shared ? 1 : 0, 0);
  if (!t) return Fail("cbopen_shared");
  long n = static_cast<long>(keys.size());
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A fixed seed gives the find and delete phases the same shuffled order in both modes when their
  // key counts are equal.
  std::mt19937 rng(7);
  bool ok = true;
  // Key i is inserted with item number i. The delete phase passes the same number back for each
  // key.
  out[0] = Measure(n, [&] {
    for (long i = 0; i < n && ok; ++i)
      ok = cbinsert(t, keys[i].data(), static_cast<int>(keys[i].size()), static_cast<int32_t>(i),
                    0) == 1 || Fail("cbinsert");
    // The exclusive file's changes are durable only once flushed: the
    // flush is part of the phase.
    ok = ok && (cbflush(t) == 1 || Fail("cbflush"));
  });
  std::shuffle(order.begin(), order.end(), rng);
  int32_t item;
  out[1] = Measure(n, [&] {
    for (long i = 0; i < n && ok; ++i) {
      const std::string& k = keys[order[i]];
      // Finds visit the keys in shuffled order, not insert order. Any result other than CB_EXACT
      // fails the phase.
      ok = cbfind(t, k.data(), static_cast<int>(k.size()), &item) == CB_EXACT || Fail("cbfind");
    }
  });
  // The misses are a second random batch of keys. A miss that returns CB_EXACT records a failure,
  // but the loop goes on over the rest.
  out[2] = Measure(static_cast<long>(misses.size()), [&] {
    for (const std::string& k : misses)
      if (cbfind(t, k.data(), static_cast<int>(k.size()), &item) == CB_EXACT) ok = Fail("miss");
  });
  out[3] = Measure(n, [&] {
    long seen = 0;
    // A find with the empty key starts the walk at the first key. Every positive result, then
    // every positive cbnext, counts one key, and the walk must see exactly n.
    int r = cbfind(t, "", 0, &item);
    while (r > 0) {
      ++seen;
      r = cbnext(t, &item);
    }
    if (seen != n) ok = Fail("walk forward");
  });
  out[4] = Measure(n, [&] {
    long seen = 0;
    // The backward walk starts at cbtail and continues only while the result is exactly 1, unlike
    // the forward walk's test of r > 0.
    int r = cbtail(t, &item);
    while (r == 1) {
      ++seen;
      r = cbprev(t, &item);
    }
    if (seen != n) ok = Fail("walk backward");
  });
  out[5] = Measure(n, [&] {
    for (long i = 0; i < n && ok; ++i) {
      size_t j = order[i];
      ok = cbdelete(t, keys[j].data(), static_cast<int>(keys[j].size()), static_cast<int32_t>(j)) ==
               1 || Fail("cbdelete");
    }
    // As with insert, the closing flush is timed and counted as part of the delete phase.
    ok = ok && (cbflush(t) == 1 || Fail("cbflush"));
  });
  cbclose(t);
  return ok;
}

// Lengths are uniform over 20 to 200 bytes inclusive, and the bytes cover 0 to 255, NUL included.
// Because of that, every call passes data() together with size(), never a C string.
std::vector<std::string> RandomKeys(long n, std::mt19937& rng) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  std::uniform_int_distribution<int> len(20, 200);
  std::uniform_int_distribution<int> byte(0, 255);
  for (long i = 0; i < n; ++i) {
    std::string k(static_cast<size_t>(len(rng)), '\0');
    for (char& c : k) c = static_cast<char>(byte(rng));
    keys.push_back(std::move(k));
  }
  return keys;
}

void PrintHelp() {
  std::printf(
      "usage: btree_bench [--count N] [--shared-count N] [--block B] [--buffers N]\n"
      "                   [--no-flush] [--write-through]\n"
      "Inserts, finds, walks and deletes N random keys of 20-200 bytes in an index\n"
      "file opened exclusively and shared, and prints operations per second, I/O\n"
      "calls, writes, flushes, reads, locks, durable writes and heap allocations\n"
      "per operation side by side. Every insert and delete of the shared file is\n"
      "one journaled change (one durable write); the exclusive file gathers its\n"
      "changes and commits them at the flush that ends the insert and delete\n"
      "phases (and past 1 MiB of changed blocks).\n"
      "  --count N            keys for the exclusive file (default 2000)\n"
      "  --shared-count N     keys for the shared file (default: --count)\n"
      "  --block B            block size of the files and the pool (default 512)\n"
      "  --buffers N          buffers in the pool (default 1024)\n"
      "  --no-flush           flushes do nothing (shows the store's own cost on a\n"
      "                       slow disk; --no-write-through says the same)\n"
      "  --write-through      open the files write-through (every write then waits\n"
      "                       for the disk, as every write did before the journal)\n");
}

}  // namespace

int main(int argc, char** argv) {
  long count = 2000, shared_count = -1;
  bool no_flush = false;
  int block = 512, buffers = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the value that follows an option, or exits with status 2 if there is none. Text that
    // is not a number parses as 0, which the range check below rejects for --count and
    // --shared-count.
    auto next = [&]() -> long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "btree_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 0;
    } else if (a == "--count") {
      count = next();
    } else if (a == "--shared-count") {
      shared_count = next();
    } else if (a == "--block") {
      block = static_cast<int>(next());
    } else if (a == "--buffers") {
      buffers = static_cast<int>(next());
    } else if (a == "--no-flush" || a == "--no-write-through") {
      no_flush = true;
    } else if (a == "--write-through") {
      g_write_through = true;
    } else {
      std::fprintf(stderr, "btree_bench: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // -1 means --shared-count was not given, so the shared run uses --count.
  if (shared_count < 0) shared_count = count;
  if (count < 1 || shared_count < 1 || block < 92 || buffers < 6) {
    std::fprintf(stderr, "btree_bench: bad arguments (see --help)\n");
    return 2;
  }

  // A private machine: the drive C: is a fresh temporary directory.
  std::string dir = (std::filesystem::temp_directory_path() / "btree_bench.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in dir's own buffer, so dir holds the real path afterwards.
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::create_directories(dir + "/root");
  std::filesystem::create_directories(dir + "/c");
  setenv("NIVORAS_ROOT", (dir + "/root").c_str(), 1);
  nvplat::ResetMachineCache();
  nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, dir + "/c"}}, "C:\\");

  if (cbinit(buffers, block) != 1) {
    std::fprintf(stderr, "btree_bench: cbinit failed\n");
    return 1;
  }
  InstallCounters();
  // Called after InstallCounters, once cbinit has succeeded.
  if (no_flush) cbsetwritemode(0, 1);
  std::mt19937 rng(42);
  // Both key lists come from one generator, keys first and misses second. Each run takes a prefix
  // of the same lists, so the smaller run's keys are also the first keys of the larger one.
  long most = count > shared_count ? count : shared_count;
  std::vector<std::string> all = RandomKeys(most, rng);
  std::vector<std::string> misses = RandomKeys(most, rng);
  Figure excl[kPhaseCount], shar[kPhaseCount];
  // The shared run starts only if the exclusive run succeeds. The braced iterator ranges build new
  // vectors of the first count or shared_count strings.
  bool ok = RunMode(false, {all.begin(), all.begin() + count}, {misses.begin(), misses.begin() + count},
                    block, excl) &&
            RunMode(true, {all.begin(), all.begin() + shared_count},
                    {misses.begin(), misses.begin() + shared_count}, block, shar);
  // Shutdown and removal of the temporary machine happen before the exit status is chosen, so a
  // failed run also leaves no directory behind.
  cbexit();
  std::filesystem::remove_all(dir);
  if (!ok) return 1;

  std::printf("B+tree index file: %ld keys exclusive, %ld shared, 20-200 random bytes; block %d, "
              "%d buffers; %s\n",
              count, shared_count, block, buffers,
              g_write_through ? "write-through" : (no_flush ? "flushes off" : "journaled"));
  const char* head = "%10s %6s %6s %6s %6s %6s %6s %8s";
  char h1[120];
  std::snprintf(h1, sizeof h1, head, "ops/s", "io/op", "wr/op", "fl/op", "rd/op", "lk/op",
                "dur/op", "alloc/op");
  // 61 is the width of one half of a row: 10 for ops/s, six columns of 6, 8 for alloc/op and 7
  // separating spaces, which gives 10+36+8+7.
  std::printf("%-14s | %-61s | %-61s\n", "", "exclusive", "shared");
  std::printf("%-14s | %s | %s\n", "phase", h1, h1);
  for (int p = 0; p < kPhaseCount; ++p) {
    auto row = [](const Figure& f, char* buf, size_t size) {
      double n = static_cast<double>(f.ops);
      // ops/s divides by the elapsed time, with 1e-9 standing in for a zero duration. For example,
      // 2000 inserts in 0.5 s print 4000. Every other column divides a phase total by ops.
      std::snprintf(buf, size, "%10.0f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %8.3f",
                    f.ops / (f.seconds > 0 ? f.seconds : 1e-9), f.calls / n, f.writes / n,
                    f.flushes / n, f.reads / n, f.locks / n, f.durable / n, f.allocations / n);
    };
    char a[120], b[120];
    row(excl[p], a, sizeof a);
    row(shar[p], b, sizeof b);
    std::printf("%-14s | %s | %s\n", kPhases[p], a, b);
  }
  return 0;
}
