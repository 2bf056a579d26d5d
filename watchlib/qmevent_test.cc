#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
  std::map<DWORD, QMEventRecord*> records;  // every record whose callback ran
};
Log* g_log = nullptr;

DWORD RecordCallback(void* parameter) {
  auto* record = static_cast<QMEventRecord*>(parameter);
  std::lock_guard<std::mutex> lock(g_log->mu);
  g_log->ids.push_back(record->id);
  ++g_log->per_id[record->id];
  g_log->records[record->id] = record;
  g_log->worker = GetCurrentThreadId();
  return 0;
}

// A callback that holds the worker until the test opens the gate.
struct Gate {
  HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> entered{false};
  ~Gate() { CloseHandle(open); }
};
Gate* g_gate = nullptr;

DWORD GateCallback(void* parameter) {
  g_gate->entered = true;
  WaitForSingleObject(g_gate->open, INFINITE);
  return RecordCallback(parameter);
}

// The debug lines traced while it exists. Declared before the objects under
// test, so that it outlives their threads.
class DebugLines {
 public:
  DebugLines()
      : id_(nvplat::AddDebugCapture([this](const std::string& text) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(text);
        })) {}
  ~DebugLines() { nvplat::RemoveDebugCapture(id_); }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return int(std::count(lines_.begin(), lines_.end(), text));
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int id_;
};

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
  int CallsOf(DWORD id) {
    std::lock_guard<std::mutex> lock(log_.mu);
    return int(std::count(log_.ids.begin(), log_.ids.end(), id));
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
  DebugLines debug;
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
  EXPECT_EQ(debug.Count("NOT RESET\n"), 3);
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

// Opens a gate when the scope ends, before the worker is waited for, also
// when an assertion returns early.
struct OpenOnExit {
  HANDLE open;
  ~OpenOnExit() { SetEvent(open); }
};

// What a signal is worth, with the worker held in a callback while signals
// come in. The marker is the oldest event, so the worker's wait looks at it
// last: once its callback has run, nothing signalled before it is left.
TEST_F(QMEventTest, SignalsBeforeACallbackBeginsAreOneAndASignalWhileItRunsIsKept) {
  Gate gate;
  g_gate = &gate;
  {
    QMEvent events;
    OpenOnExit open_on_exit{gate.open};
    DWORD marker = events.AddEvent(1, RecordCallback);
    DWORD x = events.AddEvent(1, RecordCallback);
    DWORD y = events.AddEvent(1, RecordCallback);
    DWORD hold = events.AddEvent(1, GateCallback);
    events.SignalEvent(hold, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return gate.entered.load(); }));
    events.SignalEvent(hold, 2);  // while its callback runs: once more
    events.SignalEvent(hold, 3);
    events.SignalEvent(x, 1);     // twice before its callback: once
    events.SignalEvent(x, 2);
    events.SignalEvent(y, 1);     // deactivated before its callback: never
    events.ActivateEvent(y, 0);
    SetEvent(gate.open);
    events.SignalEvent(marker, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 4; }));
    EXPECT_EQ(log_.ids, (std::vector<DWORD>{hold, hold, x, marker}));
    EXPECT_EQ(events.GetSignalStatus(x), 2);
    // Active again, y starts non-signalled.
    events.ActivateEvent(y, 1);
    events.SignalEvent(marker, 2);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return CallsOf(marker) == 2; }));
    EXPECT_EQ(log_.ids, (std::vector<DWORD>{hold, hold, x, marker, marker}));
  }
  g_gate = nullptr;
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
  // A failed assertion below must not leave the capture behind: it would
  // write into this frame after it is gone.
  DebugLines debug;
  {
    QMEvent events;
    DWORD a = events.AddEvent(1, RecordCallback);
    DWORD b = events.AddEvent(1, RecordCallback);
    DWORD g = events.AddEvent(1, RecordCallback);
    // The record is reachable through the callback's pointer only; find it
    // by letting its callback run once.
    events.SignalEvent(g, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
    CloseHandle(log_.records.at(g)->event);  // the event of g is gone now
    events.ActivateEvent(a, 1);  // wake the worker: its next wait fails
    ASSERT_TRUE(nvtest::WaitUntil([&] { return events.GetActiveStatus(g) == 0; }));
    EXPECT_EQ(events.GetActiveStatus(a), 1);
    events.SignalEvent(b, 1);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 2; }));
    EXPECT_EQ(log_.ids.back(), b);
  }
  EXPECT_TRUE(debug.Contains("has no valid handle"));
}

// The wait that finds a closed handle must not swallow a signal that is
// pending on another event, whether the closed event is in the worker's own
// wait or in a helper's (more than 63 active events). The signal is made
// pending while the worker is held in a callback, so the very next wait is
// the one that fails.
TEST_F(QMEventTest, AClosedEventHandleCostsNoSignalOfAnotherEvent) {
  for (int fillers : {0, 150}) {
    SCOPED_TRACE(fillers);
    log_.ids.clear();
    DebugLines debug;
    Gate gate;
    g_gate = &gate;
    {
      QMEvent events;
      OpenOnExit open_on_exit{gate.open};
      DWORD g = events.AddEvent(1, RecordCallback);  // the oldest: last in the wait set
      for (int i = 0; i < fillers; ++i) events.AddEvent(1, RecordCallback);
      DWORD b = events.AddEvent(1, RecordCallback);
      DWORD hold = events.AddEvent(1, GateCallback);
      events.SignalEvent(g, 1);
      ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 1; }));
      events.SignalEvent(hold, 1);
      ASSERT_TRUE(nvtest::WaitUntil([&] { return gate.entered.load(); }));
      CloseHandle(log_.records.at(g)->event);
      events.SignalEvent(b, 1);
      SetEvent(gate.open);
      ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 3; }, std::chrono::seconds(5)));
      EXPECT_EQ(log_.ids, (std::vector<DWORD>{g, hold, b}));
      ASSERT_TRUE(nvtest::WaitUntil([&] { return events.GetActiveStatus(g) == 0; },
                                    std::chrono::seconds(5)));
      // The closed event is out of the waits for good: the worker sleeps
      // instead of failing the same wait again and again.
      DWORD worker = log_.worker;
      ASSERT_TRUE(nvtest::WaitUntil([&] { return ThreadState(worker) == 'S'; }));
      long before = ThreadCpuTicks(worker);
      timespec pause{0, 150 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      EXPECT_LE(ThreadCpuTicks(worker) - before, 2);
      events.SignalEvent(b, 2);
      ASSERT_TRUE(nvtest::WaitUntil([&] { return Calls() == 4; }));
    }
    g_gate = nullptr;
    EXPECT_TRUE(debug.Contains("has no valid handle"));
  }
}

// AddEvent wakes a waiting worker by signalling every event; those signals
// must never run a callback, however the wake-up and the worker's rebuild
// of its wait interleave. Past 63 events the worker takes longest between
// publishing its wait and waiting (it hands groups to helpers), so that is
// where additions go on; six objects at once keep both cores busy switching
// between adders and workers, which is what lets the worker and an addition
// cross. (A worker that took such a signal as a real one failed this test
// in every one of 120 runs on two cores.)
TEST_F(QMEventTest, TheWakeUpSignalsOfAdditionsNeverRunACallback) {
  std::vector<std::thread> adders;
  for (int t = 0; t < 6; ++t) {
    adders.emplace_back([] {
      for (int round = 0; round < 30; ++round) {
        QMEvent events;
        for (int i = 0; i < 160; ++i) events.AddEvent(1, RecordCallback);
      }
    });
  }
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(Calls(), 0u);
}

}  // namespace
