#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qorutils.h"
#include "support/child_process.h"
#include "win32/debug.h"
#include "win32/sync.h"

namespace {

// What the callbacks saw, shared with the test.
struct Log {
  std::mutex mu;
  std::vector<DWORD> ids;  // record callbacks, in order
  int any_calls = 0;
  DWORD worker = 0;
  std::map<DWORD, int> per_id;
};
Log* g_log = nullptr;

DWORD RecordCallback(void* parameter) {
  auto* record = static_cast<QMEventRecord*>(parameter);
  std::lock_guard<std::mutex> lock(g_log->mu);
  g_log->ids.push_back(record->id);
  ++g_log->per_id[record->id];
  g_log->worker = GetCurrentThreadId();
  return 0;
}

DWORD AnyCallback(void* parameter) {
  EXPECT_EQ(parameter, nullptr);
  std::lock_guard<std::mutex> lock(g_log->mu);
  ++g_log->any_calls;
  return 0;
}

class QMEventTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(log_.mu);
    return log_.ids.size();
  }
  Log log_;
};

// The state letter of a thread of this process ('S' sleeping, 'R' running).
char ThreadState(DWORD tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// CPU time a thread of this process has used, in clock ticks.
long ThreadCpuTicks(DWORD tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(QMEventTest, IdentifiersEnumerationAndStatuses) {
  QMEvent events;
  EXPECT_EQ(events.GetNextEventID(), 0u);  // no enumeration started
  EXPECT_EQ(events.GetFirstEventID(), 0u);
  EXPECT_EQ(events.AddEvent(1, nullptr), 1u);
  EXPECT_EQ(events.AddEvent(0, RecordCallback), 2u);
  EXPECT_EQ(events.AddEvent(1, RecordCallback), 3u);
  EXPECT_EQ(events.GetEventCount(), 3u);
  std::vector<DWORD> order{events.GetFirstEventID()};
  while (DWORD id = events.GetNextEventID()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<DWORD>{3, 2, 1}));  // newest first
  EXPECT_EQ(events.GetNextEventID(), 0u);           // and 0 from then on
  struct Case {
    DWORD id;
    int active;
  } cases[] = {{1, 1}, {2, 0}, {3, 1}, {4, 0}, {0, 0}};
  for (auto& c : cases) EXPECT_EQ(events.GetActiveStatus(c.id), c.active) << c.id;
  // Known events may already carry the wake-up mark 1 (the worker may have
  // reached its wait before the later additions); unknown ones read 0.
  for (DWORD id : {1u, 2u, 3u}) EXPECT_LE(events.GetSignalStatus(id), 1) << id;
  for (DWORD id : {4u, 0u}) EXPECT_EQ(events.GetSignalStatus(id), 0) << id;
  events.ActivateEvent(2, 1);
  events.ActivateEvent(99, 1);  // unknown: nothing
  EXPECT_EQ(events.GetActiveStatus(2), 1);
  events.ActivateEvent(0, 0);
  for (DWORD id : {1u, 2u, 3u}) EXPECT_EQ(events.GetActiveStatus(id), 0);
  events.SignalEvent(99, 5);
  EXPECT_EQ(events.GetSignalStatus(99), 0);
}

TEST_F(QMEventTest, ASignalRunsTheCallbacksOnTheWorker) {
  std::vector<std::string> debug;
  std::mutex debug_mu;
  int capture = nvplat::AddDebugCapture([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(debug_mu);
    debug.push_back(text);
  });
  {
    QMEvent events(AnyCallback);
    DWORD a = events.AddEvent(1, RecordCallback);
    DWORD b = events.AddEvent(0, RecordCallback);
    // An inactive event keeps its status but runs nothing, not even once it
    // becomes active later.
    events.SignalEvent(b, 7);
    EXPECT_EQ(events.GetSignalStatus(b), 7);
    events.SignalEvent(a, 3);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
    events.ActivateEvent(b, 1);
    events.SignalEvent(a, 4);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 2; }));
    EXPECT_EQ(log_.ids, (std::vector<DWORD>{a, a}));
    EXPECT_EQ(log_.any_calls, 2);
    EXPECT_NE(log_.worker, GetCurrentThreadId());
    EXPECT_EQ(events.GetSignalStatus(a), 4);
    events.SignalEvent(b, 8);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 3; }));
    EXPECT_EQ(log_.ids.back(), b);
  }
  nvplat::RemoveDebugCapture(capture);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "NOT RESET\n"), 3);
}

TEST_F(QMEventTest, AddingWhileTheWorkerWaitsSetsEveryStatusAndRunsNothing) {
  QMEvent events(AnyCallback);
  DWORD a = events.AddEvent(1, RecordCallback);
  events.SignalEvent(a, 2);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
  DWORD worker = log_.worker;
  // Back in its wait: the worker sleeps.
  ASSERT_TRUE(nvtest::WaitUntil([&] { return ThreadState(worker) == 'S'; }));
  DWORD b = events.AddEvent(1, RecordCallback);
  EXPECT_EQ(events.GetSignalStatus(a), 1);
  EXPECT_EQ(events.GetSignalStatus(b), 1);
  // Proof that the worker has rebuilt its wait and runs callbacks again,
  // with none for the wake-up signals.
  DWORD c = events.AddEvent(1, RecordCallback);
  events.SignalEvent(c, 9);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 2; }));
  EXPECT_EQ(log_.ids, (std::vector<DWORD>{a, c}));
  EXPECT_EQ(log_.any_calls, 2);
}

TEST_F(QMEventTest, ManyMoreThanSixtyFourActiveEventsEachRunOncePerSignal) {
  QMEvent events;
  std::vector<DWORD> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(events.AddEvent(1, RecordCallback));
  std::vector<DWORD> shuffled = ids;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(8));
  for (DWORD id : shuffled) events.SignalEvent(id, 1);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() >= 200; }));
  // Signals sent while the worker was busy with others were kept, not lost.
  for (DWORD id : ids) EXPECT_EQ(log_.per_id[id], 1) << id;
  // And one at a time, waiting for each.
  for (DWORD id : {ids[0], ids[63], ids[64], ids[127], ids[199]}) {
    size_t before = Calls();
    events.SignalEvent(id, 2);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == before + 1; }));
    EXPECT_EQ(log_.ids.back(), id);
  }
  EXPECT_EQ(Calls(), 205u);
}

TEST_F(QMEventTest, AnIdleWorkerSleeps) {
  QMEvent events;
  DWORD a = events.AddEvent(1, RecordCallback);
  events.SignalEvent(a, 1);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
  DWORD worker = log_.worker;
  events.ActivateEvent(0, 0);  // nothing left to wait on
  ASSERT_TRUE(nvtest::WaitUntil([&] { return ThreadState(worker) == 'S'; }));
  long before = ThreadCpuTicks(worker);
  timespec pause{0, 300 * 1000 * 1000};  // a window in which a spinning worker would burn
  nanosleep(&pause, nullptr);
  EXPECT_LE(ThreadCpuTicks(worker) - before, 2);  // ticks are 10 ms
  EXPECT_EQ(ThreadState(worker), 'S');
  events.ActivateEvent(a, 1);
  events.SignalEvent(a, 1);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 2; }));
}

std::atomic<bool> g_slow_started{false};
std::atomic<bool> g_slow_done{false};
DWORD SlowCallback(void*) {
  g_slow_started = true;
  timespec pause{0, 150 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  g_slow_done = true;
  return 0;
}

TEST_F(QMEventTest, DestructionWaitsForTheWorker) {
  // Destroyed at once, before the worker has got anywhere.
  for (int i = 0; i < 200; ++i) {
    QMEvent events;
    if (i % 2) events.AddEvent(1, RecordCallback);
  }
  // Destroyed while a callback runs: the callback finishes first.
  g_slow_started = false;
  g_slow_done = false;
  {
    QMEvent events;
    DWORD id = events.AddEvent(1, SlowCallback);
    events.SignalEvent(id, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return g_slow_started.load(); }));
  }
  EXPECT_TRUE(g_slow_done.load());
}

TEST_F(QMEventTest, AClosedEventHandleIsLeftOutAndTheOthersGoOn) {
  std::vector<std::string> debug;
  std::mutex debug_mu;
  int capture = nvplat::AddDebugCapture([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(debug_mu);
    debug.push_back(text);
  });
  {
    QMEvent events;
    DWORD a = events.AddEvent(1, RecordCallback);
    DWORD b = events.AddEvent(1, RecordCallback);
    HANDLE a_event = nullptr;
    // The record is reachable through the callback's pointer only; find it
    // by letting its callback run once.
    struct Grab {
      static DWORD Run(void* p) {
        *static_cast<HANDLE*>(grabbed()) = static_cast<QMEventRecord*>(p)->event;
        return RecordCallback(p);
      }
      static void*& grabbed() {
        static void* where = nullptr;
        return where;
      }
    };
    Grab::grabbed() = &a_event;
    DWORD g = events.AddEvent(1, Grab::Run);
    events.SignalEvent(g, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
    ASSERT_NE(a_event, nullptr);
    CloseHandle(a_event);  // the event of g is gone now
    events.ActivateEvent(a, 1);  // wake the worker: its next wait fails
    ASSERT_TRUE(nvtest::WaitUntil([&] { return events.GetActiveStatus(g) == 0; }));
    EXPECT_EQ(events.GetActiveStatus(a), 1);
    events.SignalEvent(b, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 2; }));
    EXPECT_EQ(log_.ids.back(), b);
  }
  nvplat::RemoveDebugCapture(capture);
  bool reported = false;
  for (auto& line : debug) reported |= line.find("has no valid handle") != std::string::npos;
  EXPECT_TRUE(reported);
}

}  // namespace
