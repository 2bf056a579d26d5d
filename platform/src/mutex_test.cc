#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/sync.h"

namespace {

using nvtest::MachineTest;

const std::string kBackslashName = "C:\\Users\\ann\\notes\\nv";

// Child: takes a named mutex (argv: name [own]) and reports; then follows
// commands from its input: "release", "quit".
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

// Taking a free named mutex is one system call and releasing it one, a
// recursive take none; what the other process wrote into the shared marker
// (clean release, death while owning) is what this one sees.
TEST_F(MachineTest, NamedMutexTakeAndReleaseCostOneCallEach) {
  HANDLE m = CreateMutexA(nullptr, FALSE, kBackslashName.c_str());
  ASSERT_NE(m, nullptr);
  for (int round = 0; round < 3; ++round) {
    uint64_t before = nvplat::NamedMutexSystemCalls();
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 1u);
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 1u);
    ASSERT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(nvplat::NamedMutexSystemCalls() - before, 2u);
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

}  // namespace
