// B+tree index file benchmark: random keys of 20-200 bytes; insert, find
// (hit and miss), walk forward and backward, delete; with the file opened
// exclusively and shared, side by side in one run.
//
// For each phase it prints operations per second, I/O-table calls per
// operation (every call the store makes to the system goes through one of
// the table's fifteen slots, so each wrapped slot counts one system call),
// block writes per operation, and heap allocations per operation (malloc,
// calloc and realloc are counted while a phase runs; with a warm pool the
// store's hot paths make none).
//
// Usage: btree_bench [--count N] [--shared-count N] [--block B] [--buffers N]
//                    [--no-write-through]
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
  ++g_allocations;
  return __libc_realloc(p, n);
}

namespace {

// ---- counting I/O slots ----------------------------------------------------------
SysIoTable g_real;
long g_calls = 0;
long g_writes = 0;

int CClose(int32_t h) { ++g_calls; return g_real.sysclose(h); }
int CFlush(int32_t h) { ++g_calls; return g_real.sysflush(h); }
int32_t CCreate(const char* p) { ++g_calls; return g_real.syscreate(p); }
int CSleep(int32_t ms) { ++g_calls; return g_real.syssleep(ms); }
int CSize(int32_t h, int32_t* s) { ++g_calls; return g_real.sysfilesize(h, s); }
int CLock(int32_t h, int32_t o, int32_t n, int32_t a, int32_t s, int32_t b) {
  ++g_calls;
  return g_real.syslock(h, o, n, a, s, b);
}
int32_t COpen(const char* p, int32_t w, int32_t s) { ++g_calls; return g_real.sysopen(p, w, s); }
int COutput(const char* t) { ++g_calls; return g_real.sysoutput(t); }
int CReadAt(int32_t h, int32_t o, int32_t n, void* b) { ++g_calls; return g_real.sysreadat(h, o, n, b); }
// The block slots call the positioned slots through the table; counted once.
int CReadBlk(int32_t h, int32_t k, int32_t s, void* b) { return g_real.sysreadblk(h, k, s, b); }
int CDelete(const char* p) { ++g_calls; return g_real.sysdelete(p); }
int CWriteAt(int32_t h, int32_t o, int32_t n, const void* b) {
  ++g_calls;
  ++g_writes;
  return g_real.syswriteat(h, o, n, b);
}
int CWriteBlk(int32_t h, int32_t k, int32_t s, const void* b) { return g_real.syswriteblk(h, k, s, b); }
int CUnlock(int32_t h, int32_t o, int32_t n) { ++g_calls; return g_real.sysunlock(h, o, n); }
int CIdle() { ++g_calls; return g_real.sysidle(); }

bool g_write_through = true;
int32_t OpenPlain(const char* path, int32_t write, int32_t share) {
  HANDLE h = CreateFileA(path, write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                         share ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_RANDOM_ACCESS, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}
int32_t CreatePlain(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_FLAG_RANDOM_ACCESS, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

void InstallCounters() {
  g_real = nvstore::DefaultSysIo();
  if (!g_write_through) {
    g_real.sysopen = OpenPlain;
    g_real.syscreate = CreatePlain;
  }
  sysio = SysIoTable{CClose,  CFlush,   CCreate, CSleep,    CSize,     CLock,     COpen, COutput,
                     CReadAt, CReadBlk, CDelete, CWriteAt, CWriteBlk, CUnlock, CIdle};
  // The block slots must reach the counting positioned slots.
  g_real.sysreadblk = nvstore::DefaultSysIo().sysreadblk;
  g_real.syswriteblk = nvstore::DefaultSysIo().syswriteblk;
}

struct Figure {
  long ops = 0;
  double seconds = 0;
  long calls = 0;
  long writes = 0;
  long allocations = 0;
};

template <typename F>
Figure Measure(long ops, F&& body) {
  long c0 = g_calls, w0 = g_writes, a0 = g_allocations;
  auto start = std::chrono::steady_clock::now();
  body();
  auto end = std::chrono::steady_clock::now();
  Figure f;
  f.ops = ops;
  f.seconds = std::chrono::duration<double>(end - start).count();
  f.calls = g_calls - c0;
  f.writes = g_writes - w0;
  f.allocations = g_allocations - a0;
  return f;
}

const char* kPhases[] = {"insert", "find (hit)", "find (miss)", "walk forward", "walk backward",
                         "delete"};
constexpr int kPhaseCount = 6;

bool Fail(const char* what) {
  std::fprintf(stderr, "btree_bench: %s failed: %s (%s)\n", what, cberrorname(cbgeterror()),
               cbcontextname(cbgetcontext()));
  return false;
}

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
  std::mt19937 rng(7);
  bool ok = true;
  out[0] = Measure(n, [&] {
    for (long i = 0; i < n && ok; ++i)
      ok = cbinsert(t, keys[i].data(), static_cast<int>(keys[i].size()), static_cast<int32_t>(i),
                    0) == 1 || Fail("cbinsert");
  });
  std::shuffle(order.begin(), order.end(), rng);
  int32_t item;
  out[1] = Measure(n, [&] {
    for (long i = 0; i < n && ok; ++i) {
      const std::string& k = keys[order[i]];
      ok = cbfind(t, k.data(), static_cast<int>(k.size()), &item) == CB_EXACT || Fail("cbfind");
    }
  });
  out[2] = Measure(static_cast<long>(misses.size()), [&] {
    for (const std::string& k : misses)
      if (cbfind(t, k.data(), static_cast<int>(k.size()), &item) == CB_EXACT) ok = Fail("miss");
  });
  out[3] = Measure(n, [&] {
    long seen = 0;
    int r = cbfind(t, "", 0, &item);
    while (r > 0) {
      ++seen;
      r = cbnext(t, &item);
    }
    if (seen != n) ok = Fail("walk forward");
  });
  out[4] = Measure(n, [&] {
    long seen = 0;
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
  });
  cbclose(t);
  return ok;
}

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
      "                   [--no-write-through]\n"
      "Inserts, finds, walks and deletes N random keys of 20-200 bytes in an index\n"
      "file opened exclusively and shared, and prints operations per second, I/O\n"
      "calls, block writes and heap allocations per operation side by side.\n"
      "  --count N            keys for the exclusive file (default 100000)\n"
      "  --shared-count N     keys for the shared file (default: --count)\n"
      "  --block B            block size of the files and the pool (default 512)\n"
      "  --buffers N          buffers in the pool (default 1024)\n"
      "  --no-write-through   open the files without write-through (shows the\n"
      "                       store's own cost on a slow disk)\n");
}

}  // namespace

int main(int argc, char** argv) {
  long count = 100000, shared_count = -1;
  int block = 512, buffers = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    } else if (a == "--no-write-through") {
      g_write_through = false;
    } else {
      std::fprintf(stderr, "btree_bench: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (shared_count < 0) shared_count = count;
  if (count < 1 || shared_count < 1 || block < 92 || buffers < 6) {
    std::fprintf(stderr, "btree_bench: bad arguments (see --help)\n");
    return 2;
  }

  // A private machine: the drive C: is a fresh temporary directory.
  std::string dir = (std::filesystem::temp_directory_path() / "btree_bench.XXXXXX").string();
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
  std::mt19937 rng(42);
  long most = count > shared_count ? count : shared_count;
  std::vector<std::string> all = RandomKeys(most, rng);
  std::vector<std::string> misses = RandomKeys(most, rng);
  Figure excl[kPhaseCount], shar[kPhaseCount];
  bool ok = RunMode(false, {all.begin(), all.begin() + count}, {misses.begin(), misses.begin() + count},
                    block, excl) &&
            RunMode(true, {all.begin(), all.begin() + shared_count},
                    {misses.begin(), misses.begin() + shared_count}, block, shar);
  cbexit();
  std::filesystem::remove_all(dir);
  if (!ok) return 1;

  std::printf("B+tree index file: %ld keys exclusive, %ld shared, 20-200 random bytes; block %d, "
              "%d buffers; %s\n",
              count, shared_count, block, buffers,
              g_write_through ? "write-through" : "no write-through");
  std::printf("%-14s | %12s %8s %8s %8s | %12s %8s %8s %8s\n", "", "exclusive", "", "", "",
              "shared", "", "", "");
  std::printf("%-14s | %12s %8s %8s %8s | %12s %8s %8s %8s\n", "phase", "ops/s", "io/op",
              "wr/op", "alloc/op", "ops/s", "io/op", "wr/op", "alloc/op");
  for (int p = 0; p < kPhaseCount; ++p) {
    auto row = [](const Figure& f, char* buf, size_t size) {
      std::snprintf(buf, size, "%12.0f %8.2f %8.2f %8.3f", f.ops / (f.seconds > 0 ? f.seconds : 1e-9),
                    static_cast<double>(f.calls) / f.ops, static_cast<double>(f.writes) / f.ops,
                    static_cast<double>(f.allocations) / f.ops);
    };
    char a[80], b[80];
    row(excl[p], a, sizeof a);
    row(shar[p], b, sizeof b);
    std::printf("%-14s | %s | %s\n", kPhases[p], a, b);
  }
  return 0;
}
