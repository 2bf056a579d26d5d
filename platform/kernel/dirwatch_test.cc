#include "win32/dirwatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "nvplat/dirwatch_reader_gate.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<DWORD, std::u16string>>;

Entries Parse(const void* buffer, DWORD bytes) {
  Entries out;
  const auto* base = static_cast<const BYTE*>(buffer);
  for (DWORD at = 0; bytes > 0;) {
    FILE_NOTIFY_INFORMATION info;
    memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    EXPECT_EQ(at % 4, 0u);
    EXPECT_EQ(info.FileNameLength % 2, 0u);
    std::u16string name(info.FileNameLength / 2, u'\0');
    memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
           info.FileNameLength);
    out.emplace_back(info.Action, name);
    if (info.NextEntryOffset == 0) break;
    at += info.NextEntryOffset;
    EXPECT_LT(at, bytes);
  }
  return out;
}

struct Completion {
  DWORD error = 0xFFFFFFFF;
  DWORD bytes = 0;
  int calls = 0;
  DWORD thread = 0;
};
Completion g_done;

void OnDone(DWORD error, DWORD bytes, LPOVERLAPPED) {
  g_done.error = error;
  g_done.bytes = bytes;
  g_done.thread = GetCurrentThreadId();
  ++g_done.calls;
}

using nvtest::ReaderGate;

class DirWatchTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    fs::create_directories(machine_.Host("C:\\top\\sub"));
    dir_ = Open("C:\\top");
    ASSERT_NE(dir_, INVALID_HANDLE_VALUE);
    g_done = Completion{};
  }
  void TearDown() override {
    if (dir_ == INVALID_HANDLE_VALUE) return;
    // A read a test left outstanding would be filled into this fixture's
    // buffer after it is gone, and its routine would run in the next test.
    if (nvplat::CancelDirectoryReads(dir_)) {
      while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
      }
    }
    CloseHandle(dir_);
  }
  static HANDLE Open(const char* path) {
    return CreateFileA(path, FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  }
  bool Start(DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
             DWORD length = sizeof buffer_, HANDLE dir = nullptr) {
    ov_ = OVERLAPPED{};
    return ReadDirectoryChangesW(dir ? dir : dir_, buffer_, length, TRUE, filter, nullptr, &ov_,
                                 OnDone);
  }
  // Sleeps alertably until the completion routine has run.
  bool AwaitCompletion() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_done.calls == 0 && std::chrono::steady_clock::now() < deadline) SleepEx(200, TRUE);
    return g_done.calls == 1;
  }
  // Reads file-name changes once and waits for the answer; false when the
  // read failed or no answer came.
  bool ReadOnce(DWORD* error, Entries* entries) {
    g_done = Completion{};
    if (!Start(FILE_NOTIFY_CHANGE_FILE_NAME) || !AwaitCompletion()) return false;
    *error = g_done.error;
    *entries = Parse(buffer_, g_done.bytes);
    return true;
  }
  // Reads until an addition of `sentinel` arrives; returns what came before.
  Entries ReadUntil(const std::u16string& sentinel) {
    Entries all;
    for (int round = 0; round < 50; ++round) {
      g_done = Completion{};
      if (!Start()) {
        ADD_FAILURE() << "read failed " << GetLastError();
        break;
      }
      if (!AwaitCompletion()) {
        ADD_FAILURE() << "no completion";
        break;
      }
      EXPECT_EQ(g_done.error, ERROR_SUCCESS);
      for (auto& e : Parse(buffer_, g_done.bytes)) {
        if (e.first == FILE_ACTION_ADDED && e.second == sentinel) return all;
        all.push_back(e);
      }
    }
    ADD_FAILURE() << "sentinel never arrived";
    return all;
  }

  HANDLE dir_ = INVALID_HANDLE_VALUE;
  OVERLAPPED ov_{};
  alignas(4) BYTE buffer_[32768];
};

TEST_F(DirWatchTest, NamesArriveAsExactUtf16WithBackslashes) {
  // Starting the watch with a read that completes only later.
  ASSERT_TRUE(Start());
  SleepEx(0, TRUE);
  EXPECT_EQ(g_done.calls, 0);
  struct Case {
    std::string host_name;  // bytes on disk, under top/
    std::u16string reported;
  } cases[] = {
      {"sub/plain.txt", u"sub\\plain.txt"},
      {"sub/caf\xC3\xA9.txt", u"sub\\caf\u00E9.txt"},                   // two-byte
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},                     // three-byte
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},                             // four-byte: a pair
      {"bad\xFF\xC3(", std::u16string(u"bad") + char16_t(0xDCFF) + char16_t(0xDCC3) + u"("},
      {"\xED\xA0\x80", {char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)}},  // encoded surrogate
      {"\xC0\xAF", {char16_t(0xDCC0), char16_t(0xDCAF)}},                 // overlong '/'
  };
  for (auto& c : cases) nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top") + "/" + c.host_name, "");
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top") + "/back\\slash", "");
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top") + "/end", "");
  ASSERT_TRUE(AwaitCompletion());
  ASSERT_EQ(g_done.error, ERROR_SUCCESS);
  EXPECT_EQ(g_done.thread, GetCurrentThreadId());
  EXPECT_EQ(ov_.InternalHigh, g_done.bytes);
  Entries got = Parse(buffer_, g_done.bytes);
  if (got.empty() || got.back().second != u"end") {
    Entries more = ReadUntil(u"end");
    got.insert(got.end(), more.begin(), more.end());
  } else {
    got.pop_back();
  }
  ASSERT_EQ(got.size(), std::size(cases));  // the name with a backslash is not reported
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, FILE_ACTION_ADDED);
    EXPECT_TRUE(got[i].second == cases[i].reported) << "case " << i;
  }
}

TEST_F(DirWatchTest, RenamesPairAndFollowTheTree) {
  std::string top = machine_.Host("C:\\top");
  nvtest::PrivateMachine::WriteFile(top + "/sub/a", "");
  ASSERT_TRUE(Start());
  fs::rename(top + "/sub/a", top + "/b");
  fs::create_directories(top + "/new/deeper");
  nvtest::PrivateMachine::WriteFile(top + "/new/deeper/f", "");
  nvtest::PrivateMachine::WriteFile(top + "/done1", "");
  ASSERT_TRUE(AwaitCompletion());
  Entries got = Parse(buffer_, g_done.bytes);
  if (got.empty() || got.back().second != u"done1") {
    Entries more = ReadUntil(u"done1");
    got.insert(got.end(), more.begin(), more.end());
  } else {
    got.pop_back();
  }
  EXPECT_EQ(got, (Entries{{4, u"sub\\a"},
                          {5, u"b"},
                          {1, u"new"},
                          {1, u"new\\deeper"},
                          {1, u"new\\deeper\\f"}}));
  // A folder renamed across the tree goes on reporting under its new name.
  fs::rename(top + "/new", top + "/sub/moved");
  nvtest::PrivateMachine::WriteFile(top + "/sub/moved/deeper/g", "");
  EXPECT_EQ(ReadUntil(u"sub\\moved\\deeper\\g"), (Entries{{4, u"new"}, {5, u"sub\\moved"}}));
}

TEST_F(DirWatchTest, TheMachineRootIsNeverReported) {
  // A drive whose folder holds the machine root.
  ASSERT_TRUE(nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, machine_.c_host()},
                                     {'D', nvplat::DriveType::kFixed, machine_.dir()}},
                                    "C:\\Windows\\System32"));
  HANDLE d = Open("D:\\");
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, sizeof buffer_, d));
  nvtest::PrivateMachine::WriteFile(machine_.root() + "/lockfile", "");
  fs::create_directories(machine_.root() + "/newdir/x");
  nvtest::PrivateMachine::WriteFile(machine_.c_host() + "/visible", "");
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(Parse(buffer_, g_done.bytes), (Entries{{1, u"c\\visible"}}));
  CloseHandle(d);
}

TEST_F(DirWatchTest, BlockingReadAnswersDirectly) {
  // The first read starts the watch, so another process keeps making files
  // until the read has seen one.
  nvtest::Child child("make_files", {machine_.Host("C:\\top\\sub")});
  DWORD bytes = 0;
  ASSERT_TRUE(ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, TRUE,
                                    FILE_NOTIFY_CHANGE_FILE_NAME, &bytes, nullptr, nullptr));
  child.Kill();
  Entries got = Parse(buffer_, bytes);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, FILE_ACTION_ADDED);
  EXPECT_EQ(got[0].second.rfind(u"sub\\child-", 0), 0u);
}

NVTEST_CHILD_MAIN(make_files) {
  for (int i = 0; i < 100; ++i) {
    nvtest::PrivateMachine::WriteFile(args[0] + "/child-" + std::to_string(i), "");
    usleep(100 * 1000);
  }
  return 0;
}

TEST_F(DirWatchTest, CancelCloseAndDeletedRootEndTheRead) {
  ASSERT_TRUE(Start());
  EXPECT_TRUE(nvplat::CancelDirectoryReads(dir_));
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(g_done.bytes, 0u);
  EXPECT_FALSE(nvplat::CancelDirectoryReads(dir_));  // nothing outstanding now

  // Changes made while no read was outstanding wait for the next read.
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\kept"), "");
  g_done = Completion{};
  ASSERT_TRUE(Start());
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(Parse(buffer_, g_done.bytes), (Entries{{1, u"kept"}}));

  // Closing the handle aborts the outstanding read.
  g_done = Completion{};
  ASSERT_TRUE(Start());
  CloseHandle(dir_);
  dir_ = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_OPERATION_ABORTED);

  // Deleting the watched folder ends its reads.
  HANDLE sub = Open("C:\\top\\sub");
  ASSERT_NE(sub, INVALID_HANDLE_VALUE);
  g_done = Completion{};
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME, sizeof buffer_, sub));
  fs::remove_all(machine_.Host("C:\\top\\sub"));
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_ACCESS_DENIED);
  ov_ = OVERLAPPED{};
  EXPECT_FALSE(ReadDirectoryChangesW(sub, buffer_, sizeof buffer_, TRUE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &ov_, OnDone));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(sub);
}

TEST_F(DirWatchTest, AnEntryTooBigForTheBufferIsReportedAsLostChanges) {
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME, 16));  // room for a 2-character name
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\long-name"), "");
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_NOTIFY_ENUM_DIR);
  EXPECT_EQ(g_done.bytes, 0u);
  // The watch goes on.
  g_done = Completion{};
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME, 16));
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\ab"), "");
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(Parse(buffer_, g_done.bytes), (Entries{{1, u"ab"}}));
}

TEST_F(DirWatchTest, AnEntryTooBigIsAnsweredAloneAndWhatFollowsItComesNext) {
  // 28 bytes hold the entry of a 5-character name, not one of 9.
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME, 28));
  ReaderGate gate(machine_.Host("C:\\top"));
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\long-name"), "");
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\short"), "");
  ASSERT_TRUE(gate.AwaitReader());
  ASSERT_TRUE(gate.LetOneRead());  // both are read and queued in one go
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_NOTIFY_ENUM_DIR);
  EXPECT_EQ(g_done.bytes, 0u);
  g_done = Completion{};
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME, 28));
  ASSERT_TRUE(AwaitCompletion());
  EXPECT_EQ(g_done.error, ERROR_SUCCESS);
  EXPECT_EQ(Parse(buffer_, g_done.bytes), (Entries{{1, u"short"}}));
}

// Names with a backslash are never reported and never take room in the
// queue: more of them than the queue holds lose nothing, and the next change
// arrives alone, without a lost-changes report.
TEST_F(DirWatchTest, UnreportableNamesTakeNoRoomInTheQueue) {
  setenv("NIVORAS_WATCH_QUEUE", "3", 1);
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME));
  unsetenv("NIVORAS_WATCH_QUEUE");
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\s0"), "");
  ASSERT_TRUE(AwaitCompletion());
  ASSERT_EQ(Parse(buffer_, g_done.bytes), (Entries{{1, u"s0"}}));
  // No read is outstanding while four unreportable names are made.
  ReaderGate gate(machine_.Host("C:\\top"));
  for (const char* name : {"a\\1", "a\\2", "a\\3", "a\\4"}) {
    nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top") + "/" + name, "");
  }
  ASSERT_TRUE(gate.AwaitReader());
  gate.Open();
  nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\top\\after"), "");
  DWORD error;
  Entries entries;
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(entries, (Entries{{1, u"after"}}));
}

// A reader that has fallen behind the kernel when its lost-changes marker is
// taken: the changes still in the kernel's queue come after the marker and
// can fill the queue again. A change made right after the report is then
// lost too, and a second report says so; the next change arrives.
TEST_F(DirWatchTest, ChangesLostBehindALaggingReaderAreReportedAgain) {
  auto names = [](const char* prefix, int from, int to) {
    Entries out;
    for (int i = from; i < to; ++i) {
      std::string n = prefix + std::to_string(i);
      out.emplace_back(FILE_ACTION_ADDED, std::u16string(n.begin(), n.end()));
    }
    return out;
  };
  auto make = [&](const char* prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      nvtest::PrivateMachine::WriteFile(
          machine_.Host("C:\\top") + "/" + prefix + std::to_string(i), "");
    }
  };
  setenv("NIVORAS_WATCH_QUEUE", "50", 1);
  ASSERT_TRUE(Start(FILE_NOTIFY_CHANGE_FILE_NAME));
  unsetenv("NIVORAS_WATCH_QUEUE");
  make("s", 0, 1);
  ASSERT_TRUE(AwaitCompletion());
  ASSERT_EQ(Parse(buffer_, g_done.bytes), names("s", 0, 1));

  ReaderGate gate(machine_.Host("C:\\top"));
  make("f", 0, 60);  // 50 are queued, then the marker
  ASSERT_TRUE(gate.AwaitReader());
  ASSERT_TRUE(gate.LetOneRead());
  make("g", 0, 100);  // these wait in the kernel behind the reader
  ASSERT_TRUE(gate.AwaitReader());
  DWORD error;
  Entries entries;
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(entries, names("f", 0, 50));
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_NOTIFY_ENUM_DIR);  // the first report
  make("after", 0, 1);
  ASSERT_TRUE(gate.LetOneRead());  // the g's and after0 in one read
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(entries, names("g", 0, 50));
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_NOTIFY_ENUM_DIR);  // after0 was lost: reported again
  gate.Open();
  make("after", 1, 2);
  ASSERT_TRUE(ReadOnce(&error, &entries));
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_EQ(entries, names("after", 1, 2));
}

TEST_F(DirWatchTest, BadCallsFailWithTheirErrors) {
  HANDLE file = CreateFileA("C:\\top\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  struct Case {
    HANDLE handle;
    void* buffer;
    DWORD length;
    DWORD filter;
    DWORD error;
  } cases[] = {
      {reinterpret_cast<HANDLE>(4000), buffer_, sizeof buffer_, 1, ERROR_INVALID_HANDLE},
      {file, buffer_, sizeof buffer_, 1, ERROR_DIRECTORY},
      {dir_, nullptr, sizeof buffer_, 1, ERROR_INVALID_PARAMETER},
      {dir_, buffer_, 8, 1, ERROR_INVALID_PARAMETER},
      {dir_, buffer_ + 1, 100, 1, ERROR_INVALID_PARAMETER},
      {dir_, buffer_, sizeof buffer_, 0, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(ReadDirectoryChangesW(c.handle, c.buffer, c.length, TRUE, c.filter, nullptr, &ov,
                                       OnDone));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A second read while one is outstanding.
  ASSERT_TRUE(Start());
  EXPECT_FALSE(ReadDirectoryChangesW(dir_, buffer_, sizeof buffer_, TRUE, 1, nullptr, &ov, OnDone));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(file);
}

}  // namespace
