// Byte-range locks through the machine's lock table: what the table adds to
// the lock rules that files_test.cc checks (free ranges cost no system call,
// exclusion between processes under load, a full table, dead holders, fork).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <iostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/files.h"

namespace {

using nvtest::MachineTest;
using nvtest::PrivateMachine;

constexpr int kTableEntries = 4096;

HANDLE Open(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Child: `rounds` times takes byte 0 (trying until it gets it), reads the
// number at offset 16, yields, writes it back plus one and lets the byte go.
// Two holders at once would lose increments. argv: path rounds
NVTEST_CHILD_MAIN(locked_counter) {
  HANDLE h = Open(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 1;
  const int rounds = std::stoi(args.at(1));
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  for (int i = 0; i < rounds; ++i) {
    while (!LockFile(h, 0, 0, 1, 0)) {
      if (GetLastError() != ERROR_LOCK_VIOLATION) return 2;
      sched_yield();
    }
    char buf[16] = {};
    DWORD n;
    OVERLAPPED at = {};
    at.Offset = 16;
    if (!ReadFile(h, buf, sizeof buf - 1, &n, &at)) return 3;
    sched_yield();
    std::string next = std::to_string(std::stoi(buf) + 1);
    next.resize(sizeof buf - 1, ' ');
    if (!WriteFile(h, next.c_str(), DWORD(next.size()), &n, &at)) return 4;
    if (!UnlockFile(h, 0, 0, 1, 0)) return 5;
  }
  CloseHandle(h);
  return 0;
}

// Child: locks the bytes 0, 1, 2, ... one by one until the table is full,
// says how many and holds them until killed. argv: path
NVTEST_CHILD_MAIN(fill_table) {
  HANDLE h = Open(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 1;
  int held = 0;
  while (LockFile(h, DWORD(held), 0, 1, 0)) ++held;
  std::cout << held << " " << GetLastError() << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

// Child: renews the change stamp of a file and prints the new stamp. argv: path
NVTEST_CHILD_MAIN(renew_stamp) {
  HANDLE h = Open(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::cout << nvplat::NewFileChangeStamp(h) << std::endl;
  CloseHandle(h);
  return 0;
}

TEST_F(MachineTest, ChangeStampsAreNewOnEveryRenewalAndSeenByEveryHandleAndProcess) {
  PrivateMachine::WriteFile(machine_.Host("C:\\a.db"), "a");
  PrivateMachine::WriteFile(machine_.Host("C:\\b.db"), "b");
  HANDLE a1 = Open("C:\\a.db"), a2 = Open("C:\\a.db"), b = Open("C:\\b.db");
  ASSERT_NE(a1, INVALID_HANDLE_VALUE);
  ASSERT_NE(a2, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(nvplat::FileChangeStamp(a1), 0u);  // never renewed
  const uint64_t first = nvplat::NewFileChangeStamp(a1);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(nvplat::FileChangeStamp(a2), first);
  EXPECT_EQ(nvplat::FileChangeStamp(b), 0u);
  const uint64_t second = nvplat::NewFileChangeStamp(b);
  EXPECT_GT(second, first);
  EXPECT_EQ(nvplat::FileChangeStamp(a1), first);
  // Another process's renewal is seen here, and differs from every earlier stamp.
  nvtest::Child child("renew_stamp", {"C:\\a.db"});
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(child.Wait(), 0);
  const uint64_t third = std::stoull(line);
  EXPECT_GT(third, second);
  EXPECT_EQ(nvplat::FileChangeStamp(a2), third);
  EXPECT_EQ(nvplat::FileChangeStamp(b), second);
  CloseHandle(a1);
  CloseHandle(a2);
  CloseHandle(b);
}

// Child: says "ready", then takes and releases byte 7 and byte 8 without a
// pause until it is killed: most of its time is spent inside the table's
// mutex. argv: path
NVTEST_CHILD_MAIN(lock_forever) {
  HANDLE h = Open(args.at(0));
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::cout << "ready" << std::endl;
  for (;;) {
    if (LockFile(h, 7, 0, 1, 0)) UnlockFile(h, 7, 0, 1, 0);
    if (LockFile(h, 8, 0, 1, 0)) UnlockFile(h, 8, 0, 1, 0);
  }
}

TEST_F(MachineTest, ProcessesKilledWhileChangingTheTableLeaveItUsable) {
  PrivateMachine::WriteFile(machine_.Host("C:\\t.db"), std::string(16, '\0'));
  HANDLE h = Open("C:\\t.db");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFile(h, 100, 0, 1, 0));  // held throughout: must survive every repair
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    nvtest::Child child("lock_forever", {"C:\\t.db"});
    ASSERT_TRUE(child.WaitForLine("ready"));
    usleep(1000 + 400 * (round % 8));
    child.Kill();
    child.Wait();
    // Whatever the child held or was changing, its ranges go and the table
    // works: each byte can be taken (the child's only after a look at its
    // slot) and released.
    for (DWORD byte : {7u, 8u, 9u}) {
      ASSERT_TRUE(LockFile(h, byte, 0, 1, 0)) << byte << " " << GetLastError();
      ASSERT_TRUE(UnlockFile(h, byte, 0, 1, 0)) << byte;
    }
    HANDLE other = Open("C:\\t.db");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(LockFile(other, 100, 0, 1, 0));
    CloseHandle(other);
  }
  CloseHandle(h);
}

TEST_F(MachineTest, FreeRangesAreTakenAndReleasedWithoutASystemCall) {
  PrivateMachine::WriteFile(machine_.Host("C:\\t.db"), std::string(512, '\0'));
  HANDLE a = Open("C:\\t.db"), b = Open("C:\\t.db");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // The first locks of a process join the table (and learn the file's identity).
  ASSERT_TRUE(LockFile(a, 36, 0, 1, 0));
  ASSERT_TRUE(LockFile(b, 37, 0, 475, 0));
  ASSERT_TRUE(UnlockFile(a, 36, 0, 1, 0));
  ASSERT_TRUE(UnlockFile(b, 37, 0, 475, 0));
  const uint64_t before = nvplat::RangeLockSystemCalls();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(LockFile(a, 36, 0, 1, 0));
    ASSERT_FALSE(LockFile(b, 36, 0, 476, 0));  // a handle of this process stands in the way
    ASSERT_TRUE(UnlockFile(a, 36, 0, 1, 0));
    ASSERT_TRUE(LockFile(b, 37, 0, 475, 0));
    ASSERT_TRUE(UnlockFile(b, 37, 0, 475, 0));
  }
  EXPECT_EQ(nvplat::RangeLockSystemCalls() - before, 0u);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(MachineTest, ProcessesTakingOneByteInTurnNeverHoldItTogether) {
  PrivateMachine::WriteFile(machine_.Host("C:\\count"), std::string(16, '\0') + "0");
  const int kChildren = 3, kRounds = 400;
  std::vector<nvtest::Child> children;
  for (int i = 0; i < kChildren; ++i) {
    children.emplace_back("locked_counter",
                          std::vector<std::string>{"C:\\count", std::to_string(kRounds)});
  }
  for (auto& c : children) ASSERT_TRUE(c.WaitForLine("ready"));
  for (auto& c : children) c.WriteLine("go");
  for (auto& c : children) EXPECT_EQ(c.Wait(), 0);
  std::string text = PrivateMachine::ReadFile(machine_.Host("C:\\count")).substr(16);
  EXPECT_EQ(std::stoi(text), kChildren * kRounds);
}

TEST_F(MachineTest, AFullTableRefusesUntilADeadHoldersOrAClosedHandlesRangesGo) {
  PrivateMachine::WriteFile(machine_.Host("C:\\t.db"), std::string(16, '\0'));
  nvtest::Child filler("fill_table", {"C:\\t.db"});
  std::string line;
  ASSERT_TRUE(filler.ReadLine(&line));
  EXPECT_EQ(line, std::to_string(kTableEntries) + " " + std::to_string(ERROR_NOT_ENOUGH_QUOTA));

  HANDLE a = Open("C:\\t.db");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockFile(a, 100000, 0, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_FALSE(LockFile(a, 5, 0, 1, 0));  // a range the filler holds
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  filler.Kill();
  filler.Wait();
  // The dead process's ranges go when they stand in the way, and when the
  // table is full.
  EXPECT_TRUE(LockFile(a, 5, 0, 1, 0));
  EXPECT_TRUE(LockFile(a, 100000, 0, 1, 0));
  int held = 2;
  while (LockFile(a, DWORD(200000 + held), 0, 1, 0)) ++held;
  EXPECT_EQ(held, kTableEntries);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  // Closing the handle frees its whole share of the table.
  HANDLE b = Open("C:\\t.db");
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockFile(b, 7, 0, 1, 0));
  CloseHandle(a);
  EXPECT_TRUE(LockFile(b, 5, 0, 1, 0));
  EXPECT_TRUE(LockFile(b, 7, 0, 1, 0));
  CloseHandle(b);
}

TEST_F(MachineTest, AForkedChildLocksAsAProcessOfItsOwn) {
  PrivateMachine::WriteFile(machine_.Host("C:\\t.db"), std::string(16, '\0'));
  HANDLE a = Open("C:\\t.db");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFile(a, 0, 0, 1, 0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Dies holding byte 1, without unlocking or closing.
    HANDLE c = Open("C:\\t.db");
    bool ok = c != INVALID_HANDLE_VALUE && !LockFile(c, 0, 0, 1, 0) &&
              GetLastError() == ERROR_LOCK_VIOLATION && LockFile(c, 1, 0, 1, 0);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's range went with it; had it taken this process's place in
  // the table, its range would look like one of this process's handles.
  HANDLE b = Open("C:\\t.db");
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(LockFile(b, 1, 0, 1, 0));
  EXPECT_FALSE(LockFile(b, 0, 0, 1, 0));
  CloseHandle(b);
  CloseHandle(a);
}

// A process whose machine root cannot be written: this process moves into
// a mount namespace of its own in which the root is a read-only bind mount
// of itself (root ignores permission bits, so chmod would not do). Through a
// user namespace when the system lets ordinary users have one. False when
// neither is allowed.
bool MakeRootReadOnlyHere(const std::string& root) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
         access(root.c_str(), W_OK) != 0;
}

constexpr int kNoReadOnlyRoot = 77;  // a child's exit: no read-only root to be had

HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process whose machine root is read-only cannot join the table. It still
// locks against its own handles and against other such processes (a handle
// that may write excludes them), and never runs beside a process of the
// table: while it lives no process joins, and while one has joined it gets
// no lock.
TEST_F(MachineTest, AReaderThatCannotWriteTheTableLocksApartFromEveryWriter) {
  const std::string root = machine_.root();
  PrivateMachine::WriteFile(machine_.Host("C:\\t.db"), std::string(16, '\0'));
  // The table file exists, and no process has it.
  pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    HANDLE h = Open("C:\\t.db");
    _exit(h != INVALID_HANDLE_VALUE && LockFile(h, 0, 0, 1, 0) ? 0 : 1);
  }
  ASSERT_EQ(WaitFor(maker), 0);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(ready[0]);
    close(done[1]);
    if (!MakeRootReadOnlyHere(root)) _exit(kNoReadOnlyRoot);
    HANDLE r1 = OpenForReading("C:\\t.db");
    HANDLE r2 = OpenForReading("C:\\t.db");
    HANDLE w = Open("C:\\t.db");  // the file itself lies outside the root
    int failed = 0;
    if (r1 == INVALID_HANDLE_VALUE || r2 == INVALID_HANDLE_VALUE || w == INVALID_HANDLE_VALUE) failed = 1;
    else if (!LockFile(r1, 0, 0, 2, 0)) failed = 2;
    else if (LockFile(r2, 1, 0, 1, 0) || GetLastError() != ERROR_LOCK_VIOLATION) failed = 3;
    else if (!LockFile(r2, 2, 0, 1, 0)) failed = 4;
    else if (!LockFile(w, 8, 0, 1, 0)) failed = 5;
    else if (!UnlockFile(r1, 0, 0, 2, 0) || !LockFile(r2, 0, 0, 1, 0)) failed = 6;
    // Another process outside the table: a writing handle's range excludes
    // it, reading handles do not stand in each other's way.
    pid_t other = fork();
    if (other == 0) {
      HANDLE r = OpenForReading("C:\\t.db");
      _exit(r != INVALID_HANDLE_VALUE && !LockFile(r, 8, 0, 1, 0) &&
                    GetLastError() == ERROR_LOCK_VIOLATION && LockFile(r, 2, 0, 1, 0)
                ? 0
                : 1);
    }
    if (failed == 0 && WaitFor(other) != 0) failed = 9;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) failed = 7;
    if (read(done[0], &c, 1) < 0) failed = 8;  // holds on until told
    _exit(failed);
  }
  close(ready[1]);
  close(done[0]);
  char c = 0;
  const bool reading = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (reading) {
    // The reader holds its locks: this process may not join the table.
    HANDLE w = Open("C:\\t.db");
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(LockFile(w, 12, 0, 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
    CloseHandle(w);
  }
  close(done[1]);
  const int reader_exit = WaitFor(reader);
  if (reader_exit == kNoReadOnlyRoot) {
    GTEST_SKIP() << "this system allows no mount namespace (needed to make the machine root "
                    "read-only for a process of root, which ignores permission bits)";
  }
  ASSERT_EQ(reader_exit, 0) << "the reader's step that failed";

  // The reader is gone: this process joins, and then a new reader that
  // cannot write the table gets no lock while it is held.
  HANDLE w = Open("C:\\t.db");
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFile(w, 12, 0, 1, 0));
  pid_t late = fork();
  ASSERT_GE(late, 0);
  if (late == 0) {
    if (!MakeRootReadOnlyHere(root)) _exit(kNoReadOnlyRoot);
    HANDLE r = OpenForReading("C:\\t.db");
    _exit(r != INVALID_HANDLE_VALUE && !LockFile(r, 0, 0, 1, 0) &&
                  GetLastError() == ERROR_LOCK_VIOLATION
              ? 0
              : 1);
  }
  EXPECT_EQ(WaitFor(late), 0);
  CloseHandle(w);
}

}  // namespace
