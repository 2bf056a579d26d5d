#include "win32/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/sync.h"

namespace {

using nvtest::MachineTest;
using nvtest::PrivateMachine;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Child: opens a file with the given access and share mode, optionally locks
// a range, says "ready" and holds everything until its input ends or it is
// killed. argv: path access share [lock_offset lock_count]
NVTEST_CHILD_MAIN(hold_file) {
  HANDLE h = Open(args.at(0), DWORD(std::stoul(args.at(1))), DWORD(std::stoul(args.at(2))),
                  OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    std::cout << "open failed " << GetLastError() << std::endl;
    return 1;
  }
  if (args.size() >= 4 &&
      !LockFile(h, DWORD(std::stoul(args.at(3))), 0, DWORD(std::stoul(args.at(4))), 0)) {
    std::cout << "lock failed " << GetLastError() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  CloseHandle(h);
  return 0;
}

// Child: `rounds` times opens the file with no sharing and, when that
// succeeds, increments the number in it. Two holders at once would lose
// increments. Prints how many increments it made. argv: path rounds
NVTEST_CHILD_MAIN(exclusive_counter) {
  int rounds = std::stoi(args.at(1)), made = 0;
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  for (int i = 0; i < rounds; ++i) {
    HANDLE h = Open(args.at(0), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION) return 2;
      continue;
    }
    char buf[16] = {};
    DWORD n;
    OVERLAPPED at = {};
    ReadFile(h, buf, sizeof buf - 1, &n, &at);
    std::string next = std::to_string(std::stoi(buf) + 1);
    WriteFile(h, next.c_str(), DWORD(next.size()), &n, &at);
    CloseHandle(h);
    ++made;
  }
  std::cout << made << std::endl;
  return 0;
}

TEST_F(MachineTest, ExclusiveOpenAdmitsOneProcessAtATime) {
  PrivateMachine::WriteFile(machine_.Host("C:\\count"), "0");
  std::vector<nvtest::Child> children;
  for (int i = 0; i < 3; ++i) {
    children.emplace_back("exclusive_counter", std::vector<std::string>{"C:\\count", "300"});
  }
  for (auto& c : children) ASSERT_TRUE(c.WaitForLine("ready"));
  for (auto& c : children) c.WriteLine("go");
  int total = 0;
  for (auto& c : children) {
    std::string line;
    ASSERT_TRUE(c.ReadLine(&line));
    total += std::stoi(line);
    EXPECT_EQ(c.Wait(), 0);
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\count")), std::to_string(total));
}

TEST_F(MachineTest, PathsOutsideTheDrivesAreRefusedAndDotDotStaysInside) {
  struct Case {
    const char* path;
    DWORD disposition;
    DWORD error;  // 0: opens
  } cases[] = {
      {"D:\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},        // unmapped drive
      {"\\\\server\\share\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"C:\\no\\such\\folder\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"C:\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"C:\\..\\..\\escape.txt", CREATE_NEW, 0},  // ".." stops at the drive root
      {"E:\\", OPEN_EXISTING, ERROR_ACCESS_DENIED},  // a folder without backup semantics
  };
  for (const auto& c : cases) {
    HANDLE h = Open(c.path, kRW, 0, c.disposition);
    if (c.error == 0) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
  }
  EXPECT_TRUE(PrivateMachine::Exists(machine_.c_host() + "/escape.txt"));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.dir() + "/escape.txt"));
}

TEST_F(MachineTest, DispositionsCreateTruncateAndReportExisting) {
  const std::string path = "C:\\d.txt";
  const std::string host = machine_.Host(path);
  struct Case {
    bool exists_before;
    DWORD disposition;
    bool opens;
    DWORD last_error;
    std::string content_after;
  } cases[] = {
      {false, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {true, OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
      {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, ""},
      {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    unlink(host.c_str());
    if (c.exists_before) PrivateMachine::WriteFile(host, "old");
    HANDLE h = Open(path, kRW, 0, c.disposition);
    DWORD error = GetLastError();
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " existed "
                                    << c.exists_before);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(error, c.last_error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.opens || c.exists_before) {
      EXPECT_EQ(PrivateMachine::ReadFile(host), c.content_after);
    }
  }
}

TEST_F(MachineTest, PositionedAndPointerReadsAndWrites) {
  HANDLE h = Open("C:\\rw.bin", kRW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  OVERLAPPED at = {};
  at.Offset = 10;  // beyond the end: the gap reads as zeros
  ASSERT_TRUE(WriteFile(h, "XY", 2, &n, &at));
  // The positioned write did not move the pointer.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(GetFileSize(h, nullptr), 12u);
  char buf[16] = {};
  at.Offset = 3;
  ASSERT_TRUE(ReadFile(h, buf, 9, &n, &at));
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::string(buf, 9), std::string("lo\0\0\0\0\0XY", 9));
  at.Offset = 100;  // reading past the end: success with nothing
  EXPECT_TRUE(ReadFile(h, buf, 4, &n, &at));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 10u);
  ASSERT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "XY");
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  LONG high = 1;  // 4 GiB + 7: 64-bit positions through the high word
  EXPECT_EQ(SetFilePointer(h, 7, &high, FILE_BEGIN), 7u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD size_high = 9;
  EXPECT_EQ(GetFileSize(h, &size_high), 4u);
  EXPECT_EQ(size_high, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\rw.bin")), "hell");
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(MachineTest, HandleAccessIsEnforcedAndFlagsReachTheDescriptor) {
  PrivateMachine::WriteFile(machine_.Host("C:\\a.txt"), "abc");
  HANDLE r = Open("C:\\a.txt", GENERIC_READ, kShareRW, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  DWORD n;
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(fcntl(nvplat::FileDescriptor(r), F_GETFL) & O_DSYNC, 0);
  // A read-only handle may still take a byte-range lock.
  EXPECT_TRUE(LockFile(r, 0, 0, 1, 0));
  CloseHandle(r);
  HANDLE w = Open("C:\\a.txt", GENERIC_WRITE, kShareRW, OPEN_EXISTING,
                  FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char c;
  EXPECT_FALSE(ReadFile(w, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(fcntl(nvplat::FileDescriptor(w), F_GETFL) & O_DSYNC, O_DSYNC);
  EXPECT_EQ(nvplat::FileHostPath(w), machine_.Host("C:\\a.txt"));
  CloseHandle(w);
  // A file without write permission still opens for reading.
  chmod(machine_.Host("C:\\a.txt").c_str(), 0444);
  r = Open("C:\\a.txt", GENERIC_READ, kShareRW, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  CloseHandle(r);
  if (geteuid() != 0) {
    EXPECT_EQ(Open("C:\\a.txt", kRW, kShareRW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(MachineTest, FolderHandlesNeedBackupSemantics) {
  HANDLE d = Open("E:\\", FILE_LIST_DIRECTORY, kShareRW | FILE_SHARE_DELETE, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  EXPECT_EQ(nvplat::FileHostPath(d), machine_.e_host());
  struct stat st;
  ASSERT_EQ(fstat(nvplat::FileDescriptor(d), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  char c;
  DWORD n;
  EXPECT_FALSE(ReadFile(d, &c, 1, &n, nullptr));
  CloseHandle(d);
  EXPECT_EQ(nvplat::FileDescriptor(d), -1);
}

// Share-mode matrix: the first handle is held (in this process or in a child
// process); the second open either succeeds or gets a sharing violation.
struct ShareCase {
  DWORD first_access, first_share, second_access, second_share;
  bool second_opens;
};
const ShareCase kShareCases[] = {
    // The record store: exclusive ("no sharing") against shared opens.
    {kRW, 0, kRW, kShareRW, false},
    {kRW, kShareRW, kRW, 0, false},
    {GENERIC_READ, kShareRW, kRW, 0, false},
    {kRW, kShareRW, kRW, kShareRW, true},
    {kRW, kShareRW, GENERIC_READ, kShareRW, true},
    // Sharing read only: readers may come, writers may not.
    {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, kShareRW, true},
    {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRW, false},
    // The newcomer must share what the holder already does.
    {GENERIC_WRITE, kShareRW, GENERIC_READ, FILE_SHARE_READ, false},
    {GENERIC_READ, kShareRW, GENERIC_READ, FILE_SHARE_READ, true},
    // Access 0 (attributes only) conflicts with nothing.
    {0, 0, kRW, kShareRW, true},
    {kRW, 0, 0, kShareRW | FILE_SHARE_DELETE, true},
};

TEST_F(MachineTest, ShareModesBetweenHandlesOfOneProcess) {
  PrivateMachine::WriteFile(machine_.Host("C:\\s.db"), "data");
  for (const auto& c : kShareCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first_access << "/" << c.first_share
                                    << " then " << c.second_access << "/" << c.second_share);
    HANDLE a = Open("C:\\s.db", c.first_access, c.first_share, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS: a refused open must not truncate the file.
    HANDLE b = Open("C:\\s.db", c.second_access, c.second_share,
                    (c.second_access & GENERIC_WRITE) ? OPEN_ALWAYS : OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(b);
    }
    CloseHandle(a);
  }
  // Once the holder is closed anything opens again.
  HANDLE a = Open("C:\\s.db", kRW, 0, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("C:\\s.db", kRW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  CloseHandle(a);
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\s.db")), "data");
  HANDLE b = Open("C:\\s.db", kRW, 0, OPEN_EXISTING);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  CloseHandle(b);
}

TEST_F(MachineTest, ShareModesBetweenProcessesAndAfterTheHolderDies) {
  PrivateMachine::WriteFile(machine_.Host("C:\\s.db"), "data");
  for (const auto& c : kShareCases) {
    if (c.first_access == 0 || c.second_access == 0) continue;
    SCOPED_TRACE(testing::Message() << std::hex << c.first_access << "/" << c.first_share
                                    << " then " << c.second_access << "/" << c.second_share);
    nvtest::Child holder("hold_file", {"C:\\s.db", std::to_string(c.first_access),
                                       std::to_string(c.first_share)});
    ASSERT_TRUE(holder.WaitForLine("ready"));
    HANDLE b = Open("C:\\s.db", c.second_access, c.second_share, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    holder.WriteLine("done");
    EXPECT_EQ(holder.Wait(), 0);
  }
  nvtest::Child holder("hold_file", {"C:\\s.db", std::to_string(kRW), "0"});
  ASSERT_TRUE(holder.WaitForLine("ready"));
  EXPECT_EQ(Open("C:\\s.db", GENERIC_READ, kShareRW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\s.db"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  holder.Kill();
  holder.Wait();
  HANDLE b = Open("C:\\s.db", kRW, 0, OPEN_EXISTING);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  CloseHandle(b);
}

TEST_F(MachineTest, DeleteRespectsShareDelete) {
  PrivateMachine::WriteFile(machine_.Host("C:\\x.txt"), "x");
  HANDLE shared = Open("C:\\x.txt", GENERIC_READ, kShareRW | FILE_SHARE_DELETE, OPEN_EXISTING);
  HANDLE plain = Open("C:\\x.txt", GENERIC_READ, kShareRW, OPEN_EXISTING);
  EXPECT_FALSE(DeleteFileA("C:\\x.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(plain);
  EXPECT_TRUE(DeleteFileA("C:\\x.txt"));
  CloseHandle(shared);
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\x.txt")));
  struct {
    const char* path;
    DWORD error;
  } failures[] = {{"C:\\x.txt", ERROR_FILE_NOT_FOUND},
                  {"C:\\nodir\\x.txt", ERROR_PATH_NOT_FOUND},
                  {"D:\\x.txt", ERROR_PATH_NOT_FOUND},
                  {"C:\\", ERROR_ACCESS_DENIED}};
  for (const auto& f : failures) {
    EXPECT_FALSE(DeleteFileA(f.path)) << f.path;
    EXPECT_EQ(GetLastError(), f.error) << f.path;
  }
}

TEST_F(MachineTest, LocksConflictBetweenHandlesOfOneProcess) {
  HANDLE a = Open("C:\\l.db", kRW, kShareRW, CREATE_NEW);
  HANDLE b = Open("C:\\l.db", kRW, kShareRW, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFile(a, 36, 0, 10, 0));  // bytes 36..45
  struct {
    HANDLE h;
    DWORD offset, count;
    bool ok;
  } tries[] = {
      {b, 36, 1, false}, {b, 45, 1, false}, {b, 30, 7, false},
      {a, 40, 1, false},  // overlapping its own lock through the same handle
      {b, 46, 1, true},  {b, 35, 1, true},
  };
  for (const auto& t : tries) {
    EXPECT_EQ(bool(LockFile(t.h, t.offset, 0, t.count, 0)), t.ok) << t.offset << "+" << t.count;
    if (!t.ok) {
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    }
  }
  // Unlocks must name a range exactly as locked, through the handle that locked it.
  EXPECT_FALSE(UnlockFile(a, 36, 0, 5, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(UnlockFile(b, 36, 0, 10, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_FALSE(UnlockFile(a, 100, 0, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  // Closing a third handle of the same file leaves the locks alone.
  HANDLE c = Open("C:\\l.db", GENERIC_READ, kShareRW, OPEN_EXISTING);
  CloseHandle(c);
  EXPECT_FALSE(LockFile(b, 40, 0, 1, 0));
  ASSERT_TRUE(UnlockFile(a, 36, 0, 10, 0));
  EXPECT_TRUE(LockFile(b, 40, 0, 1, 0));
  // Ranges that would reach the sharing bookkeeping, or are empty, are refused.
  EXPECT_FALSE(LockFile(a, 0, 0x40000000u, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(LockFile(a, 0, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A lock beyond 4 GiB through the high words works.
  EXPECT_TRUE(LockFile(a, 0, 1, 1, 0));
  EXPECT_TRUE(UnlockFile(a, 0, 1, 1, 0));
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(MachineTest, LocksConflictBetweenProcessesAndDieWithTheHolder) {
  PrivateMachine::WriteFile(machine_.Host("C:\\l.db"), std::string(512, '\0'));
  nvtest::Child holder("hold_file",
                       {"C:\\l.db", std::to_string(kRW), std::to_string(kShareRW), "36", "476"});
  ASSERT_TRUE(holder.WaitForLine("ready"));
  HANDLE h = Open("C:\\l.db", kRW, kShareRW, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockFile(h, 100, 0, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(LockFile(h, 0, 0, 36, 0));  // outside the child's range
  // Locks are advisory: reading the locked bytes still works.
  char buf[512];
  DWORD n;
  OVERLAPPED at = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, &at));
  EXPECT_EQ(n, 512u);
  holder.Kill();
  holder.Wait();
  EXPECT_TRUE(LockFile(h, 100, 0, 1, 0));
  CloseHandle(h);
}

// Every file call looks its handle up, and a thread's lookups are cached: a
// handle another thread has used is still released for good by CloseHandle
// (its file loses its share claims at once), and that thread then finds the
// handle closed, or naming the object that reuses its number.
TEST_F(MachineTest, ClosingAHandleAnotherThreadUsedReleasesIt) {
  const std::string path = "C:\\cached.txt";
  HANDLE file = Open(path, kRW, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &done, nullptr));
  std::atomic<int> phase{0};
  std::atomic<bool> read_ok{false}, closed_refused{false}, reused_seen{false};
  std::thread worker([&] {
    char buffer[3];
    bool ok = true;
    for (int i = 0; i < 10; ++i) {
      OVERLAPPED at = {};
      DWORD got = 0;
      ok &= ReadFile(file, buffer, 3, &got, &at) && got == 3 && memcmp(buffer, "abc", 3) == 0;
    }
    read_ok = ok;
    phase = 1;
    while (phase != 2) Sleep(1);
    OVERLAPPED at = {};
    closed_refused = !ReadFile(file, buffer, 3, nullptr, &at) && GetLastError() == ERROR_INVALID_HANDLE;
    phase = 3;
    while (phase != 4) Sleep(1);
    // The number now names an event.
    reused_seen = SetEvent(file) && !ReadFile(file, buffer, 3, nullptr, &at) &&
                  GetLastError() == ERROR_INVALID_HANDLE;
    phase = 5;
  });
  ASSERT_TRUE(nvtest::WaitUntil([&] { return phase == 1; }));
  EXPECT_TRUE(read_ok);
  ASSERT_TRUE(CloseHandle(file));
  phase = 2;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return phase == 3; }));
  EXPECT_TRUE(closed_refused);
  HANDLE exclusive = Open(path, kRW, 0, OPEN_EXISTING);  // no claim of the closed handle left
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  std::vector<HANDLE> events;
  while (events.size() < 100000 && (events.empty() || events.back() != file)) {
    events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  }
  ASSERT_EQ(events.back(), file);
  phase = 4;
  ASSERT_TRUE(nvtest::WaitUntil([&] { return phase == 5; }));
  worker.join();
  EXPECT_TRUE(reused_seen);
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);  // the worker set it
  for (HANDLE e : events) CloseHandle(e);
}

}  // namespace
