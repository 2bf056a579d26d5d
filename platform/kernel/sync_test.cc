#include "win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Events, ManualAndAutoResetAndTimeouts) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  // An auto-reset event lets one wait through, then resets.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  // A manual-reset event stays set until reset.
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual));
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(manual, 60), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 60);
  // A pulse with nobody waiting leaves the event unset.
  ASSERT_TRUE(PulseEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(automatic);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(manual));
}

DWORD SetAfterDelay(LPVOID event) {
  Sleep(30);
  SetEvent(event);
  return 7;
}

DWORD ReturnParameter(LPVOID value) { return DWORD(reinterpret_cast<uintptr_t>(value)); }

DWORD ExitEarly(LPVOID) {
  ExitThread(42);
  return 1;
}

TEST(Threads, HandleSignalledAtEndWithExitCode) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, SetAfterDelay, event, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);

  HANDLE early = CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(early, 5000), WAIT_OBJECT_0);
  GetExitCodeThread(early, &code);
  EXPECT_EQ(code, 42u);
  CloseHandle(early);

  HANDLE suspended = CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(5),
                                  CREATE_SUSPENDED, nullptr);
  EXPECT_EQ(WaitForSingleObject(suspended, 50), WAIT_TIMEOUT);
  GetExitCodeThread(suspended, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(suspended), 1u);
  EXPECT_EQ(WaitForSingleObject(suspended, 5000), WAIT_OBJECT_0);
  GetExitCodeThread(suspended, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(suspended);
}

TEST(Waits, WaitAnyReportsTheLowestSignalledIndex) {
  std::vector<HANDLE> events;
  for (int i = 0; i < 64; ++i) events.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 20), WAIT_TIMEOUT);
  SetEvent(events[63]);
  SetEvent(events[40]);
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 40);
  EXPECT_EQ(WaitForMultipleObjects(64, events.data(), FALSE, 0), WAIT_OBJECT_0 + 63);
  // An event and a thread: the thread's end wakes the wait.
  HANDLE thread = CreateThread(nullptr, 0, ReturnParameter, nullptr, 0, nullptr);
  HANDLE pair[] = {events[0], thread};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 5000), WAIT_OBJECT_0 + 1);
  // A set event wakes a thread that waits with no limit.
  HANDLE waiter_pair[] = {events[1], events[2]};
  std::atomic<DWORD> got{WAIT_FAILED};
  std::thread waiter([&] { got = WaitForMultipleObjects(2, waiter_pair, FALSE, INFINITE); });
  Sleep(20);
  SetEvent(events[2]);
  waiter.join();
  EXPECT_EQ(got.load(), WAIT_OBJECT_0 + 1);
  // Bad requests.
  EXPECT_EQ(WaitForMultipleObjects(65, events.data(), FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, events.data(), FALSE, 0), WAIT_FAILED);
  HANDLE with_bad[] = {events[0], reinterpret_cast<HANDLE>(uintptr_t(0x7FFFFFF0))};
  EXPECT_EQ(WaitForMultipleObjects(2, with_bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE e : events) CloseHandle(e);
  CloseHandle(thread);
}

// A release or a set wakes a thread asleep in the common wait every time,
// also when it comes just as the thread goes to sleep: two threads hand an
// unnamed mutex and an event back and forth, each wait bounded so that a lost
// wake-up fails instead of hanging.
TEST(Waits, EveryReleaseAndSetWakesTheCommonWait) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);  // unnamed: the common wait
  HANDLE took = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE again = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE back = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 2000;
  std::atomic<bool> failed{false};
  auto wait = [&](HANDLE h) {
    if (!failed && WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) failed = true;
  };
  std::thread worker([&] {
    for (int i = 0; i < kRounds && !failed; ++i) {
      wait(mutex);
      SetEvent(took);
      wait(again);
      ReleaseMutex(mutex);
      wait(back);  // the main thread has the mutex again
    }
  });
  for (int i = 0; i < kRounds && !failed; ++i) {
    ReleaseMutex(mutex);  // the worker may already sleep on it, or not yet
    wait(took);
    SetEvent(again);
    wait(mutex);  // released by the worker, maybe as this thread goes to sleep
    SetEvent(back);
  }
  worker.join();
  EXPECT_FALSE(failed);
  for (HANDLE h : {mutex, took, again, back}) CloseHandle(h);
}

// A handle of one class stays refused where another class is needed, also
// once the lookups have learned the classes they usually meet.
TEST(Handles, ObjectsOfAnotherClassAreRefused) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ResetEvent(event));
  }
  CloseHandle(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);  // closed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mutex);
}

char ThreadState(DWORD tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A closed handle's number, given to a new object, names that object for
// the thread that looked the old one up before, also while the old object
// lives on in a wait of another thread.
TEST(Handles, AReusedNumberNamesTheNewObjectWhileTheOldOneLives) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // looked up by this thread
  ASSERT_TRUE(ReleaseMutex(mutex));
  std::atomic<DWORD> keeper_tid{0};
  std::atomic<DWORD> keeper_result{WAIT_FAILED};
  std::thread keeper([&] {
    keeper_tid = GetCurrentThreadId();
    HANDLE both[] = {mutex, stop};
    keeper_result = WaitForMultipleObjects(2, both, FALSE, INFINITE);  // holds the mutex object
  });
  ASSERT_TRUE(nvtest::WaitUntil([&] { return keeper_tid != 0 && ThreadState(keeper_tid) == 'S'; }));
  ASSERT_TRUE(CloseHandle(mutex));
  std::vector<HANDLE> events;
  while (events.size() < 100000 && (events.empty() || events.back() != mutex)) {
    events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  }
  ASSERT_EQ(events.back(), mutex);
  EXPECT_TRUE(SetEvent(mutex));  // the event now
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetEvent(stop);
  keeper.join();
  EXPECT_EQ(keeper_result.load(), WAIT_OBJECT_0 + 1);
  for (HANDLE e : events) CloseHandle(e);
  CloseHandle(stop);
}

std::atomic<int> g_apc_sum{0};
std::atomic<DWORD> g_apc_thread{0};
void AddApc(ULONG_PTR value) {
  g_apc_sum += int(value);
  g_apc_thread = GetCurrentThreadId();
}

struct SleeperState {
  std::atomic<bool> ready{false};
  std::atomic<int> completions{0};
  DWORD results[3] = {};
};

DWORD AlertableSleeper(LPVOID param) {
  auto* state = static_cast<SleeperState*>(param);
  state->ready = true;
  // The first two waits end through queued routines; the last one times out.
  state->results[0] = SleepEx(INFINITE, TRUE);
  state->results[1] = SleepEx(INFINITE, TRUE);
  state->results[2] = SleepEx(10, TRUE);
  return 0;
}

TEST(Completions, RunOnTheWaitingThreadDuringAlertableWaits) {
  SleeperState state;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, AlertableSleeper, &state, 0, &id);
  while (!state.ready) Sleep(1);
  g_apc_sum = 0;
  ASSERT_EQ(QueueUserAPC(AddApc, thread, 5), 1u);
  while (g_apc_sum.load() != 5) Sleep(1);  // ran in the first SleepEx
  ASSERT_TRUE(nvplat::QueueCompletion(id, [] {}));  // wakes the second SleepEx
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(state.results[0], WAIT_IO_COMPLETION);
  EXPECT_EQ(state.results[1], WAIT_IO_COMPLETION);
  EXPECT_EQ(state.results[2], 0u);
  EXPECT_EQ(g_apc_sum.load(), 5);
  EXPECT_EQ(g_apc_thread.load(), id);
  // A thread that has ended takes no more routines.
  EXPECT_EQ(QueueUserAPC(AddApc, thread, 1), 0u);
  CloseHandle(thread);

  // Routines queued to this thread wait for an alertable wait: a plain wait
  // does not run them.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_apc_sum = 0;
  ASSERT_TRUE(nvplat::QueueCompletion(GetCurrentThreadId(), [] { g_apc_sum += 100; }));
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  EXPECT_EQ(g_apc_sum.load(), 0);
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObjectEx(event, 1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apc_sum.load(), 100);
  EXPECT_EQ(WaitForSingleObjectEx(event, 1000, TRUE), WAIT_OBJECT_0);
  CloseHandle(event);
  EXPECT_FALSE(nvplat::QueueCompletion(0x7FFFFFF0u, [] {}));
}

TEST(CriticalSections, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // recursive for the owner
  std::atomic<bool> other_got{true};
  std::thread([&] { other_got = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other_got.load());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other_got = TryEnterCriticalSection(&cs);
    if (other_got) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other_got.load());
  DeleteCriticalSection(&cs);

  LONG volatile counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(InterlockedDecrement(&counter), 39999);
  EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 39999), 39999);
  EXPECT_EQ(InterlockedExchange(&counter, 9), 5);
}

TEST(Time, TickCountAndLocalTimeText) {
  DWORD t0 = GetTickCount();
  struct timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  DWORD boot_ms = DWORD(uint64_t(boot.tv_sec) * 1000 + uint64_t(boot.tv_nsec) / 1000000);
  int32_t behind = int32_t(boot_ms - t0);  // the boot clock, read just after
  EXPECT_GE(behind, 0);
  EXPECT_LE(behind, 5);
  Sleep(25);
  EXPECT_GE(GetTickCount() - t0, 25u);

  setenv("TZ", "UTC", 1);
  tzset();
  time_t before = time(nullptr);
  std::string text = nvplat::LocalTimeText();
  time_t after = time(nullptr);
  ASSERT_EQ(text.size(), 24u) << text;
  struct tm tm = {};
  ASSERT_NE(strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm), nullptr) << text;
  time_t parsed = timegm(&tm);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  EXPECT_NE(text[8], ' ');  // the day has a leading zero, never a space

  SYSTEMTIME local, system;
  GetLocalTime(&local);
  GetSystemTime(&system);
  EXPECT_EQ(local.wHour, system.wHour);  // TZ=UTC
  EXPECT_GE(system.wYear, 2024);
  EXPECT_LT(system.wMilliseconds, 1000);
  unsetenv("TZ");
  tzset();
}

}  // namespace
