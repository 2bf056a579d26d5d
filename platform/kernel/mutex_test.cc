#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/sync.h"

// Counts the allocations of the whole program while g_count_allocations is
// set (the layer's own included: the replacement is global).
namespace {
std::atomic<bool> g_count_allocations{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Not inlined, so that the compiler does not pair a new with a free.
__attribute__((noinline)) void* operator new(size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed)) ++g_allocations;
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept { free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

using nvtest::MachineTest;

const std::string kBackslashName = "C:\\Users\\ann\\notes\\nv";

// Child: takes a named mutex (argv: name [own]) and reports; then follows
// commands from its input: "release", "take" (waits up to 5 s, prints "took
// <result>"), "abandon" (a thread takes it and ends owning it), "quit".
NVTEST_CHILD_MAIN(mutex_holder) {
  HANDLE m = CreateMutexA(nullptr, FALSE, args.at(0).c_str());
  if (m == nullptr) return 2;
  if (args.size() > 1) {
    DWORD r = WaitForSingleObject(m, 5000);
    std::cout << (r == WAIT_OBJECT_0 ? "owned" : "wait " + std::to_string(r)) << std::endl;
  } else {
    std::cout << "opened" << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") {
      std::cout << (ReleaseMutex(m) ? "released" : "not owner") << std::endl;
    } else if (line == "take") {
      std::cout << "took " << WaitForSingleObject(m, 5000) << std::endl;
    } else if (line == "abandon") {
      DWORD r = WAIT_FAILED;
      std::thread([&] { r = WaitForSingleObject(m, 5000); }).join();
      std::cout << "abandoned " << r << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  CloseHandle(m);
  return 0;
}

// Increments a counter file `rounds` times, each time under the named mutex,
// with a read-modify-write that loses updates unless the mutex excludes
// everyone else. `kernel`: waits through WaitForNamedMutex without limit.
int CountUnder(HANDLE m, const std::string& counter, int rounds, bool kernel) {
  for (int i = 0; i < rounds; ++i) {
    DWORD r = kernel ? nvplat::WaitForNamedMutex(m, INFINITE) : WaitForSingleObject(m, 10000);
    if (r != WAIT_OBJECT_0) return 3;
    int value = std::stoi(nvtest::PrivateMachine::ReadFile(counter));
    nvtest::PrivateMachine::WriteFile(counter, std::to_string(value + 1));
    if (!ReleaseMutex(m)) return 4;
  }
  return 0;
}

// Child: CountUnder in its own process. argv: name counter_host_path rounds
// [kernel]
NVTEST_CHILD_MAIN(mutex_counter) {
  HANDLE m = CreateMutexA(nullptr, FALSE, args.at(0).c_str());
  int rounds = std::stoi(args.at(2));
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  int rc = CountUnder(m, args.at(1), rounds, args.size() > 3);
  CloseHandle(m);
  return rc;
}

// Processes with polling waits, processes sleeping in the kernel's queue,
// and two threads of this process sleeping there too: no update is lost.
TEST_F(MachineTest, NamedMutexExcludesOtherProcesses) {
  const std::string counter = machine_.dir() + "/counter";
  nvtest::PrivateMachine::WriteFile(counter, "0");
  constexpr int kChildren = 3, kRounds = 150, kThreads = 2;
  std::vector<nvtest::Child> children;
  for (int i = 0; i < kChildren; ++i) {
    std::vector<std::string> args{kBackslashName, counter, std::to_string(kRounds)};
    if (i > 0) args.push_back("kernel");
    children.emplace_back("mutex_counter", args);
  }
  for (auto& c : children) ASSERT_TRUE(c.WaitForLine("ready"));
  HANDLE m = CreateMutexA(nullptr, FALSE, kBackslashName.c_str());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& c : children) c.WriteLine("go");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { failures += CountUnder(m, counter, kRounds, true) != 0; });
  }
  for (auto& t : threads) t.join();
  for (auto& c : children) EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(failures.load(), 0);
  CloseHandle(m);
  EXPECT_EQ(nvtest::PrivateMachine::ReadFile(counter),
            std::to_string((kChildren + kThreads) * kRounds));
}

TEST_F(MachineTest, MutexIsRecursivePerThread) {
  HANDLE m = CreateMutexA(nullptr, TRUE, "NVBackup");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
  std::atomic<DWORD> other{0};
  std::thread([&] { other = WaitForSingleObject(m, 30); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);  // still held once
  std::thread([&] { other = ReleaseMutex(m) ? 1 : GetLastError(); }).join();
  EXPECT_EQ(other.load(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // A second handle of this process names the same mutex.
  HANDLE again = CreateMutexA(nullptr, FALSE, "NVBackup");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));  // released through the other handle
  CloseHandle(again);
  CloseHandle(m);
}

// Named and unnamed mutexes, taken by threads the layer started and by
// others: what a thread released stays released when it ends, whatever the
// order of its releases, and only what it still owns is abandoned.
TEST_F(MachineTest, ThreadAbandonsOnlyWhatItStillOwnsWhenItEnds) {
  for (bool named : {true, false}) {
    for (bool layer_thread : {true, false}) {
      SCOPED_TRACE(std::string(named ? "named" : "unnamed") +
                   (layer_thread ? ", layer thread" : ", std::thread"));
      HANDLE m[4];
      for (int i = 0; i < 4; ++i) {
        std::string name = "Order" + std::to_string(i);
        m[i] = CreateMutexA(nullptr, FALSE, named ? name.c_str() : nullptr);
        ASSERT_NE(m[i], nullptr);
      }
      struct Work {
        HANDLE* m;
        bool ok = true;
      } work{m};
      auto body = [](LPVOID param) -> DWORD {
        auto* w = static_cast<Work*>(param);
        // Many rounds first: a thread's list is reused between takes.
        for (int round = 0; round < 50; ++round) {
          for (int i = 0; i < 4; ++i) w->ok &= WaitForSingleObject(w->m[i], 0) == WAIT_OBJECT_0;
          w->ok &= WaitForSingleObject(w->m[2], 0) == WAIT_OBJECT_0;  // recursive
          for (int i : {1, 0, 3, 2, 2}) w->ok &= ReleaseMutex(w->m[i]) != FALSE;
        }
        for (int i = 0; i < 4; ++i) w->ok &= WaitForSingleObject(w->m[i], 0) == WAIT_OBJECT_0;
        for (int i : {1, 0, 3}) w->ok &= ReleaseMutex(w->m[i]) != FALSE;
        return 0;  // ends owning m[2]
      };
      if (layer_thread) {
        HANDLE t = CreateThread(nullptr, 0, body, &work, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        CloseHandle(t);
      } else {
        std::thread(body, &work).join();
      }
      EXPECT_TRUE(work.ok);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(WaitForSingleObject(m[i], 0), i == 2 ? WAIT_ABANDONED : WAIT_OBJECT_0) << i;
        EXPECT_TRUE(ReleaseMutex(m[i]));
        CloseHandle(m[i]);
      }
    }
  }
}

// Taking and releasing a mutex, and waiting for a set event, allocate
// nothing once the thread has taken a mutex before.
TEST_F(MachineTest, TakeAndReleaseAllocateNothing) {
  HANDLE named = CreateMutexA(nullptr, FALSE, "NVBackup");
  HANDLE unnamed = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(named && unnamed && event);
  auto round = [&] {
    bool ok = true;
    for (HANDLE m : {named, unnamed}) {
      ok &= WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0;
      ok &= nvplat::WaitForNamedMutex(m, 0) == WAIT_OBJECT_0;
      ok &= ReleaseMutex(m) && ReleaseMutex(m);
    }
    ok &= SetEvent(event) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    return ok;
  };
  ASSERT_TRUE(round());
  g_allocations = 0;
  g_count_allocations = true;
  bool ok = true;
  for (int i = 0; i < 1000; ++i) ok &= round();
  g_count_allocations = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(g_allocations.load(), 0);
  for (HANDLE h : {named, unnamed, event}) CloseHandle(h);
}

TEST_F(MachineTest, NamedMutexAcrossProcessesWithTimeouts) {
  nvtest::Child child("mutex_holder", {kBackslashName, "own"});
  ASSERT_TRUE(child.WaitForLine("owned"));
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kBackslashName.c_str());
  ASSERT_NE(m, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Asking for initial ownership of a held mutex does not give it.
  HANDLE second = CreateMutexA(nullptr, TRUE, kBackslashName.c_str());
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(ReleaseMutex(second));
  CloseHandle(second);
  // A mutex in a wait with an event: the event wins while the mutex is held.
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE both[] = {m, event};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1);
  child.WriteLine("release");
  ASSERT_TRUE(child.WaitForLine("released"));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0);
  // Now the child waits in vain until this process lets go.
  child.WriteLine("release");
  ASSERT_TRUE(child.WaitForLine("not owner"));
  EXPECT_TRUE(ReleaseMutex(m));
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(), 0);
  CloseHandle(event);
  CloseHandle(m);
}

TEST_F(MachineTest, KilledOwnerLeavesTheMutexAbandoned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "NVBackup");
  {
    nvtest::Child child("mutex_holder", {"NVBackup", "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    child.Kill();
    child.Wait();
  }
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));  // the abandoned mutex is owned normally now
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));

  // A thread that ends while owning abandons the mutex too, named or not.
  HANDLE unnamed = CreateMutexA(nullptr, FALSE, nullptr);
  for (HANDLE h : {m, unnamed}) {
    std::thread([h] { WaitForSingleObject(h, 0); }).join();
    EXPECT_EQ(WaitForSingleObject(h, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(h));
  }
  CloseHandle(unnamed);
  CloseHandle(m);

  // Once no process holds the name, the next CreateMutexA makes a new mutex:
  // what a dead owner left behind is forgotten.
  {
    nvtest::Child child("mutex_holder", {"Stale", "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));
    child.Kill();
    child.Wait();
  }
  HANDLE fresh = CreateMutexA(nullptr, FALSE, "Stale");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  CloseHandle(fresh);
}

// The state of a thread of this process from /proc ('S': asleep).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// Taking a free named mutex and releasing it make no system call, whatever
// way it is taken; releasing it to a thread asleep in the kernel's queue
// makes one (the wake). What the other process left (clean release, death
// while owning) is what this one sees.
TEST_F(MachineTest, NamedMutexTakeAndReleaseMakeNoSystemCall) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kBackslashName.c_str());
  ASSERT_NE(m, nullptr);
  for (DWORD timeout : {INFINITE, DWORD(0), DWORD(5000)}) {
    uint64_t before = nvplat::NamedMutexSystemCalls();
    ASSERT_EQ(WaitForSingleObject(m, timeout), WAIT_OBJECT_0);
    ASSERT_EQ(nvplat::WaitForNamedMutex(m, timeout), WAIT_OBJECT_0);  // recursive
    ASSERT_TRUE(ReleaseMutex(m));
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 0u) << "timeout " << timeout;
  }
  {
    uint64_t before = nvplat::NamedMutexSystemCalls();
    HANDLE again = CreateMutexA(nullptr, TRUE, kBackslashName.c_str());  // the process's core
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(ReleaseMutex(again));
    CloseHandle(again);
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 0u);
  }
  {
    ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::atomic<pid_t> tid{0};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> counted{false};
    std::thread sleeper([&] {
      tid = pid_t(GetCurrentThreadId());
      result = WaitForSingleObject(m, INFINITE);
      while (!counted) Sleep(1);  // its own release is not part of the count
      ReleaseMutex(m);
    });
    ASSERT_TRUE(nvtest::WaitUntil([&] { return tid != 0 && ThreadState(tid) == 'S'; }));
    uint64_t before = nvplat::NamedMutexSystemCalls();
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 1u);
    counted = true;
    sleeper.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  }
  {
    nvtest::Child child("mutex_holder", {kBackslashName, "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    child.WriteLine("release");
    ASSERT_TRUE(child.WaitForLine("released"));
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);  // released cleanly
    ASSERT_TRUE(ReleaseMutex(m));
    child.WriteLine("quit");
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    nvtest::Child child("mutex_holder", {kBackslashName, "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));
    child.Kill();
    child.Wait();
  }
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  ASSERT_TRUE(ReleaseMutex(m));

  // A wait sleeping in the kernel's queue wakes for a release and for a
  // killed owner, and tells them apart.
  for (bool kill : {false, true}) {
    nvtest::Child child("mutex_holder", {kBackslashName, "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] {
      result = nvplat::WaitForNamedMutex(m, INFINITE);
      if (result != WAIT_FAILED) ReleaseMutex(m);
    });
    if (kill) {
      child.Kill();
    } else {
      child.WriteLine("release");
    }
    waiter.join();
    EXPECT_EQ(result.load(), kill ? WAIT_ABANDONED : WAIT_OBJECT_0) << "kill " << kill;
    if (!kill) child.WriteLine("quit");
    child.Wait();
  }
  CloseHandle(m);
}

TEST_F(MachineTest, OpenMutexFindsOnlyNamesThatSomeProcessHolds) {
  const std::string long_name(300, 'x');
  for (const std::string& name : {std::string("5C2E8A14-7B3D-4F9A-B6E1-2D0C9F4A7E38"),
                                  kBackslashName, long_name, std::string("..")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
      nvtest::Child child("mutex_holder", {name});
      ASSERT_TRUE(child.WaitForLine("opened"));
      HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
      EXPECT_NE(m, nullptr);
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // held, not owned
      ReleaseMutex(m);
      CloseHandle(m);
      child.Kill();  // the name goes with the last process that holds it
      child.Wait();
    }
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  // Names differ by case, and long names that share a beginning differ.
  HANDLE a = CreateMutexA(nullptr, FALSE, "Name");
  HANDLE b = CreateMutexA(nullptr, FALSE, long_name.c_str());
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "name"), nullptr);
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, (long_name + "y").c_str()), nullptr);
  CloseHandle(a);
  CloseHandle(b);
}

// Child: opens a named mutex (argv: name, how: "infinite", "timed" or
// "named"), says "waiting" and waits for it; then prints the result, the
// waiting thread's voluntary context switches and CPU microseconds, and the
// named-mutex system calls of the wait.
NVTEST_CHILD_MAIN(mutex_sleeper) {
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, args.at(0).c_str());
  if (m == nullptr) return 2;
  const std::string& how = args.at(1);
  std::cout << "waiting" << std::endl;
  struct rusage before, after;
  struct timespec cpu_before, cpu_after;
  getrusage(RUSAGE_THREAD, &before);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
  const uint64_t calls = nvplat::NamedMutexSystemCalls();
  DWORD r = how == "infinite" ? WaitForSingleObject(m, INFINITE)
            : how == "timed"  ? WaitForSingleObject(m, 20000)
                              : nvplat::WaitForNamedMutex(m, INFINITE);
  const uint64_t wait_calls = nvplat::NamedMutexSystemCalls() - calls;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
  getrusage(RUSAGE_THREAD, &after);
  long cpu_us = (cpu_after.tv_sec - cpu_before.tv_sec) * 1000000L +
                (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1000L;
  std::cout << r << " " << (after.ru_nvcsw - before.ru_nvcsw) << " " << cpu_us << " "
            << wait_calls << std::endl;
  ReleaseMutex(m);
  CloseHandle(m);
  return 0;
}

// A process waiting for a mutex that another process holds sleeps in the
// kernel until the release wakes it: over a 1 s wait its thread is switched
// out a few times at most (a wait that looked again every few milliseconds
// would be switched out about a hundred times).
TEST_F(MachineTest, WaiterInAnotherProcessSleepsUntilTheRelease) {
  HANDLE m = CreateMutexA(nullptr, TRUE, kBackslashName.c_str());
  ASSERT_NE(m, nullptr);
  for (const char* how : {"infinite", "timed", "named"}) {
    SCOPED_TRACE(how);
    nvtest::Child child("mutex_sleeper", {kBackslashName, how});
    ASSERT_TRUE(child.WaitForLine("waiting"));
    Sleep(1000);  // the span measured, not a wait for the child
    ASSERT_TRUE(ReleaseMutex(m));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, std::chrono::seconds(10)));
    std::istringstream fields(line);
    DWORD result = WAIT_FAILED;
    long switches = -1, cpu_us = -1, calls = -1;
    fields >> result >> switches >> cpu_us >> calls;
    EXPECT_EQ(result, WAIT_OBJECT_0) << line;
    EXPECT_GE(switches, 0) << line;
    EXPECT_LE(switches, 5) << line;
    EXPECT_LE(calls, 2) << line;
    std::cout << how << ": " << switches << " switches, " << cpu_us << " us CPU, " << calls
              << " named-mutex calls over the 1 s wait" << std::endl;
    EXPECT_EQ(child.Wait(), 0);
    ASSERT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
  }
  ASSERT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// A wait for several objects that include a named mutex another process
// owns sleeps until one of them changes: over half a second it makes a few
// named-mutex calls at most (one that looked again every few milliseconds
// makes dozens), and the event set by a thread of this process, the owner's
// release and the owner's death each wake it at once. A process sleeping in
// the mutex's own queue meanwhile is not left asleep by it.
TEST_F(MachineTest, AWaitForSeveralObjectsWithANamedMutexSleepsUntilOneChanges) {
  nvtest::Child owner("mutex_holder", {"Several", "own"});
  ASSERT_TRUE(owner.WaitForLine("owned"));
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Several");
  ASSERT_NE(m, nullptr);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE both[2] = {m, e};

  uint64_t calls = nvplat::NamedMutexSystemCalls();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 500), WAIT_TIMEOUT);
  EXPECT_LE(nvplat::NamedMutexSystemCalls() - calls, 3u);
  calls = nvplat::NamedMutexSystemCalls();
  EXPECT_EQ(WaitForMultipleObjectsEx(2, both, FALSE, 500, TRUE), WAIT_TIMEOUT);
  EXPECT_LE(nvplat::NamedMutexSystemCalls() - calls, 3u);

  // Each case: what wakes the wait, and the result it must give.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::atomic<bool> done{false};
  auto wait_in_thread = [&] {
    done = false;
    return std::thread([&] {
      result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(m);
      done = true;
    });
  };
  std::thread waiter = wait_in_thread();
  Sleep(100);  // lets the waiter fall asleep; not a wait for a condition
  ASSERT_TRUE(SetEvent(e));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);

  // The owner's release, with a second process asleep in the mutex's queue:
  // whichever of the two the release wakes, the other one gets the mutex
  // when that one lets it go.
  nvtest::Child queued("mutex_holder", {"Several"});
  ASSERT_TRUE(queued.WaitForLine("opened"));
  waiter = wait_in_thread();
  queued.WriteLine("take");
  Sleep(100);  // both fall asleep
  calls = nvplat::NamedMutexSystemCalls();
  owner.WriteLine("release");
  ASSERT_TRUE(owner.WaitForLine("released"));
  ASSERT_TRUE(queued.WaitForLine("took 0"));
  queued.WriteLine("release");
  ASSERT_TRUE(queued.WaitForLine("released"));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_LE(nvplat::NamedMutexSystemCalls() - calls, 6u);

  // The owner's death.
  queued.WriteLine("take");
  ASSERT_TRUE(queued.WaitForLine("took 0"));
  waiter = wait_in_thread();
  Sleep(100);
  queued.Kill();
  queued.Wait();
  ASSERT_TRUE(nvtest::WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  owner.WriteLine("quit");
  EXPECT_EQ(owner.Wait(), 0);
  CloseHandle(e);
  CloseHandle(m);
}

// A thread that ends while owning a named mutex leaves it abandoned for the
// other processes too; so does one that closed its last handle first (the
// mutex stays owned, and mapped, until the thread ends).
TEST_F(MachineTest, ThreadThatEndsOwningAbandonsForOtherProcesses) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "Ended");
  {
    nvtest::Child child("mutex_holder", {"Ended"});
    ASSERT_TRUE(child.WaitForLine("opened"));
    child.WriteLine("abandon");
    ASSERT_TRUE(child.WaitForLine("abandoned 0"));
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // reported once
    EXPECT_TRUE(ReleaseMutex(m));
    child.WriteLine("quit");
    EXPECT_EQ(child.Wait(), 0);
  }
  CloseHandle(m);

  nvtest::Child child("mutex_holder", {"Closed"});
  ASSERT_TRUE(child.WaitForLine("opened"));
  std::atomic<bool> took{false}, go_on{false};
  std::thread owner([&] {
    HANDLE closed = CreateMutexA(nullptr, TRUE, "Closed");
    CloseHandle(closed);
    took = true;
    while (!go_on) Sleep(1);
    // Other named mutexes of the thread are taken and released afterwards.
    HANDLE other = CreateMutexA(nullptr, TRUE, "Other");
    ReleaseMutex(other);
    CloseHandle(other);
  });
  ASSERT_TRUE(nvtest::WaitUntil([&] { return took.load(); }));
  HANDLE closed = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Closed");
  ASSERT_NE(closed, nullptr);
  std::atomic<DWORD> held{WAIT_FAILED};
  std::thread([&] { held = WaitForSingleObject(closed, 0); }).join();
  EXPECT_EQ(held.load(), WAIT_TIMEOUT);  // still owned by the thread
  CloseHandle(closed);
  go_on = true;
  owner.join();
  child.WriteLine("take");
  ASSERT_TRUE(child.WaitForLine("took " + std::to_string(WAIT_ABANDONED)));
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(), 0);
}

// An alertable wait that includes a named mutex runs the thread's queued
// routines, and is then taken once the owning process lets go.
TEST_F(MachineTest, AlertableWaitForANamedMutex) {
  nvtest::Child child("mutex_holder", {"Alert", "own"});
  ASSERT_TRUE(child.WaitForLine("owned"));
  HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Alert");
  ASSERT_NE(m, nullptr);
  std::atomic<int> ran{0};
  const DWORD self = GetCurrentThreadId();
  std::thread([&] { nvplat::QueueCompletion(self, [&] { ++ran; }); }).join();
  EXPECT_EQ(WaitForSingleObjectEx(m, 5000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(WaitForSingleObjectEx(m, 50, TRUE), WAIT_TIMEOUT);
  child.WriteLine("release");
  ASSERT_TRUE(child.WaitForLine("released"));
  EXPECT_EQ(WaitForSingleObjectEx(m, 5000, TRUE), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  child.WriteLine("quit");
  EXPECT_EQ(child.Wait(), 0);
  CloseHandle(m);
}

std::string LockFile(const nvtest::PrivateMachine& machine, const std::string& name) {
  return machine.root() + "/mutexes/" + name;
}

// Lock files of the earlier form (empty, or one '0'/'1' byte) that no process
// holds are converted when a process joins the name, and the mutex then
// excludes other processes; the "held" byte a dead owner left is forgotten.
TEST_F(MachineTest, LockFileOfTheEarlierFormIsConverted) {
  for (const std::string old : {"", "0", "1"}) {
    SCOPED_TRACE("old content '" + old + "'");
    const std::string name = "Old" + old;
    nvtest::PrivateMachine::WriteFile(LockFile(machine_, name), old);
    HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    std::string now = nvtest::PrivateMachine::ReadFile(LockFile(machine_, name));
    EXPECT_EQ(now.size(), 128u);
    EXPECT_EQ(now.substr(0, 4), "NVMX");
    nvtest::Child child("mutex_holder", {name, "own"});
    ASSERT_TRUE(child.WaitForLine("owned"));  // not abandoned: a new mutex
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    child.WriteLine("release");
    ASSERT_TRUE(child.WaitForLine("released"));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    child.WriteLine("quit");
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(m);
  }
}

// Lock files in no form this version knows are refused and left as they are;
// so is a file of the earlier form that a process of that form holds
// (converting it would not exclude that process).
TEST_F(MachineTest, LockFilesInNoKnownFormAreRefusedAndLeftAlone) {
  std::string other_magic(128, '\0'), other_version(128, '\0'), not_set_up(128, '\0');
  memcpy(other_magic.data(), "ABCD", 4);
  memcpy(other_version.data(), "NVMX\x02\0\0\0", 8);
  struct Case {
    const char* what;
    std::string content;
    bool held;  // a process of the earlier form holds the name
    DWORD error;
  } cases[] = {
      {"text", "not a lock", false, ERROR_FILE_CORRUPT},
      {"one other byte", "x", false, ERROR_FILE_CORRUPT},
      {"other magic", other_magic, false, ERROR_FILE_CORRUPT},
      {"other version", other_version, false, ERROR_FILE_CORRUPT},
      {"not set up, held", not_set_up, true, ERROR_FILE_CORRUPT},
      {"earlier form, held", "1", true, ERROR_SHARING_VIOLATION},
      {"empty, held", "", true, ERROR_SHARING_VIOLATION},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "Refused" + std::to_string(n++);
    const std::string path = LockFile(machine_, name);
    nvtest::PrivateMachine::WriteFile(path, c.content);
    int fd = -1;
    if (c.held) {  // what a process of the earlier form holds: byte 1, shared
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      struct flock fl = {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1;
      fl.l_len = 1;
      ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.held) {
      EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(nvtest::PrivateMachine::ReadFile(path), c.content);
    if (fd >= 0) close(fd);
  }
}

// Two counters that the hammering children share through a mapped file.
struct Arena {
  std::atomic<int> inside;     // pid of the process in the critical section, 0: nobody
  std::atomic<int> abandoned;  // WAIT_ABANDONED results seen
};

Arena* MapArena(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Arena*>(p);
}

// Child: takes and releases a named mutex without end (argv: name, arena
// file), checking in the arena that nobody else is inside; prints "r" every
// 500 rounds. Exits 3 on a failed wait, 4 when two were inside at once.
NVTEST_CHILD_MAIN(mutex_hammer) {
  HANDLE m = CreateMutexA(nullptr, FALSE, args.at(0).c_str());
  Arena* arena = MapArena(args.at(1));
  if (m == nullptr || arena == nullptr) return 2;
  const int self = int(getpid());
  for (long round = 1;; ++round) {
    DWORD r = WaitForSingleObject(m, 10000);
    if (r == WAIT_ABANDONED) {
      arena->inside = 0;  // the killed owner may have died inside
      ++arena->abandoned;
    } else if (r != WAIT_OBJECT_0) {
      return 3;
    }
    if (arena->inside.exchange(self) != 0) return 4;
    for (int k = 0; k < 100; ++k) __asm__ __volatile__("");  // a little work inside
    if (arena->inside.exchange(0) != self) return 4;
    ReleaseMutex(m);
    if (round % 500 == 0) std::cout << "r" << std::endl;
  }
}

// Processes killed at arbitrary moments, also while owning or while taking
// or releasing the mutex: the others keep excluding one another, an owner's
// death reaches the next owner as WAIT_ABANDONED, and the mutex stays usable.
TEST_F(MachineTest, ProcessesKilledWhileHammeringLeaveTheMutexSound) {
  const std::string arena_path = machine_.dir() + "/arena";
  nvtest::PrivateMachine::WriteFile(arena_path, std::string(sizeof(Arena), '\0'));
  Arena* arena = MapArena(arena_path);
  ASSERT_NE(arena, nullptr);
  HANDLE m = CreateMutexA(nullptr, FALSE, "Hammered");  // keeps the name between kills
  auto start = [&] {
    return std::make_unique<nvtest::Child>("mutex_hammer",
                                           std::vector<std::string>{"Hammered", arena_path});
  };
  std::vector<std::unique_ptr<nvtest::Child>> children;
  for (int i = 0; i < 3; ++i) children.push_back(start());
  int kills = 0;
  for (; kills < 300 && arena->abandoned < 20; ++kills) {
    auto& victim = children[kills % children.size()];
    ASSERT_TRUE(victim->WaitForLine("r", std::chrono::seconds(10))) << "kill " << kills;
    victim->Kill();
    ASSERT_EQ(victim->Wait(), 128 + 9) << "kill " << kills;  // it did not fail first
    victim = start();
  }
  EXPECT_GE(arena->abandoned.load(), 20) << "after " << kills << " kills";
  for (auto& c : children) {
    c->Kill();
    EXPECT_EQ(c->Wait(), 128 + 9);
  }
  DWORD r = WaitForSingleObject(m, 5000);
  EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) << r;
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  munmap(arena, sizeof(Arena));
}

}  // namespace
