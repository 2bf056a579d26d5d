// Message queues inside one process: order, filters, quit, sending between
// threads, timers under load, and typed input through TranslateMessage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/user.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keystroke messages in the order Proc saw them, for the typing test.
std::vector<std::string> g_seen;
// The thread id of the thread that ran the last WM_USER handler.
std::atomic<DWORD> g_handler_thread{0};
HWND g_peer = nullptr;  // a window of the other thread, for nested sends

// WM_USER answers wp*10. With lp == 1 it sends WM_USER+2 (answered wp*100) to g_peer and adds 1,
// so wp 5 gives 501.
LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_USER:
      g_handler_thread = GetWindowThreadProcessId(hwnd, nullptr);
      if (g_peer != nullptr && lp == 1) {
        // Sends back to the thread that is waiting for this very answer.
        return SendMessageA(g_peer, WM_USER + 2, wp, 0) + 1;
      }
      return static_cast<LRESULT>(wp) * 10;
    case WM_USER + 2:
      return static_cast<LRESULT>(wp) * 100;
    case WM_KEYDOWN:
      g_seen.push_back("down " + std::to_string(wp));
      return 0;
    case WM_KEYUP:
      g_seen.push_back("up " + std::to_string(wp));
      return 0;
    case WM_CHAR:
      g_seen.push_back(std::string("char ") + static_cast<char>(wp));
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

class MessageTest : public nvtest::MachineTest {
 protected:
  // The queue is drained so messages left from creating the window do not reach the tests.
  void SetUp() override {
    g_seen.clear();
    g_peer = nullptr;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "MsgClass";
    RegisterClassA(&wc);  // once per process; later calls fail harmlessly
    window_ = CreateWindowExA(0, "MsgClass", "m", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
    ASSERT_NE(window_, nullptr);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void TearDown() override { DestroyWindow(window_); }
  HWND window_ = nullptr;
};

// The quit is posted second but returned last, after every posted message; the thread message
// passes because a null filter matches all.
TEST_F(MessageTest, PostedMessagesComeInOrderAndQuitComesLast) {
  PostMessageA(window_, WM_USER + 10, 1, 0);
  PostQuitMessage(7);
  PostMessageA(window_, WM_USER + 11, 2, 0);
  PostThreadMessageA(GetWindowThreadProcessId(window_, nullptr), WM_USER + 12, 3, 0);
  MSG msg;
  std::vector<UINT> got;
  BOOL r;
  while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) got.push_back(msg.message);
  EXPECT_EQ(r, FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 10, WM_USER + 11, WM_USER + 12}));
}

// Case by case: peeking without remove finds WM_USER+5 in range; -1 gives only the thread message;
// then WM_USER+5 is removed; nothing else is in range; a null filter takes WM_USER+1; and the
// queue is then empty.
TEST_F(MessageTest, FiltersLeaveOtherMessagesQueued) {
  PostMessageA(window_, WM_USER + 1, 0, 0);
  PostMessageA(window_, WM_USER + 5, 0, 0);
  PostThreadMessageA(GetWindowThreadProcessId(window_, nullptr), WM_USER + 6, 0, 0);
  MSG msg;
  struct Case {
    HWND hwnd;
    UINT min, max;
    UINT remove;
    bool found;
    UINT expected;
  } cases[] = {
      {window_, WM_USER + 4, WM_USER + 9, PM_NOREMOVE, true, WM_USER + 5},
      {reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), 0, 0, PM_REMOVE, true, WM_USER + 6},
      {window_, WM_USER + 4, WM_USER + 9, PM_REMOVE, true, WM_USER + 5},
      {window_, WM_USER + 4, WM_USER + 9, PM_REMOVE, false, 0},
      {nullptr, 0, 0, PM_REMOVE, true, WM_USER + 1},
      {nullptr, 0, 0, PM_REMOVE, false, 0},
  };
  for (const auto& c : cases) {
    BOOL found = PeekMessageA(&msg, c.hwnd, c.min, c.max, c.remove);
    EXPECT_EQ(found != FALSE, c.found);
    if (found) {
      EXPECT_EQ(msg.message, c.expected);
    }
  }
  EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x7FFC), 0, 0), -1);  // not a window
}

// Expected answers: 4*10 = 40 for the plain send, and 5*100+1 = 501 for the nested one.
TEST_F(MessageTest, SentFromAnotherThreadRunsOnTheOwnerAndNestedSendsDoNotDeadlock) {
  DWORD owner = GetWindowThreadProcessId(window_, nullptr);
  std::atomic<LRESULT> plain{0}, nested{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    plain = SendMessageA(window_, WM_USER, 4, 0);
    // A window of this thread, to which the owner sends back while this
    // thread waits in SendMessageA.
    HWND mine = CreateWindowExA(0, "MsgClass", "peer", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    g_peer = mine;
    nested = SendMessageA(window_, WM_USER, 5, 1);
    DestroyWindow(mine);
    done = true;
    // GetMessageA would otherwise keep sleeping; the post lets the loop see done.
    PostMessageA(window_, WM_NULL, 0, 0);  // wakes the loop below
  });
  MSG msg;
  while (!done && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  worker.join();
  EXPECT_EQ(plain, 40);
  EXPECT_EQ(nested, 501);
  EXPECT_EQ(g_handler_thread, owner);
}

// Thread exit destroys the thread's windows: sends then return 0 and posts fail.
TEST_F(MessageTest, WindowsOfAnEndedThreadAreGoneAndSendsToThemFail) {
  HWND orphan = nullptr;
  std::thread([&] {
    orphan = CreateWindowExA(0, "MsgClass", "orphan", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
  }).join();
  ASSERT_NE(orphan, nullptr);
  EXPECT_FALSE(IsWindow(orphan));
  EXPECT_EQ(SendMessageA(orphan, WM_USER, 1, 0), 0);
  EXPECT_FALSE(PostMessageA(orphan, WM_USER, 1, 0));
}

// A 500 ms timer under a queue kept busy for 1300 ms; WM_TIMER appears only when nothing else is
// queued.
TEST_F(MessageTest, TimerWaitsForAnEmptyQueueAndNeverPilesUp) {
  ASSERT_EQ(SetTimer(window_, 1, 500, nullptr), 1u);
  auto start = Clock::now();
  MSG msg;
  int timers = 0, busy = 0;
  // Keep the queue busy for well over two periods: no WM_TIMER may appear.
  while (Clock::now() - start < std::chrono::milliseconds(1300)) {
    PostMessageA(window_, WM_USER + 20, 0, 0);
    ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
    if (msg.message == WM_TIMER) ++timers;
    if (msg.message == WM_USER + 20) ++busy;
  }
  EXPECT_EQ(timers, 0);
  EXPECT_GT(busy, 100);
  // The queue empties: exactly one WM_TIMER at once, then the next a full
  // period later (the missed periods are not delivered).
  auto idle = Clock::now();
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, window_);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_LT(Clock::now() - idle, std::chrono::milliseconds(100));
  auto first = Clock::now();
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_TIMER);
  // 450 rather than 500 leaves some slack for clock timing.
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(450));
  EXPECT_TRUE(KillTimer(window_, 1));
  EXPECT_FALSE(KillTimer(window_, 1));
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

int g_proc_calls = 0;
void CALLBACK CountingTimerProc(HWND, UINT, UINT_PTR, DWORD) { ++g_proc_calls; }

// A thread timer with a procedure is called once through DispatchMessageA.
TEST_F(MessageTest, TimerProceduresRunOnlyForTimersThisThreadSet) {
  g_proc_calls = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 10, CountingTimerProc);
  ASSERT_NE(id, 0u);
  MSG msg;
  ASSERT_GT(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_TIMER);
  DispatchMessageA(&msg);
  EXPECT_EQ(g_proc_calls, 1);
  KillTimer(nullptr, id);
  // A WM_TIMER whose lParam names a procedure nobody set is not a call.
  MSG forged{window_, WM_TIMER, 9, reinterpret_cast<LPARAM>(&CountingTimerProc), 0, {0, 0}};
  DispatchMessageA(&forged);
  EXPECT_EQ(g_proc_calls, 1);
}

// Carriage return 13 comes out for "\n". Each WM_CHAR lands between its key down and key up
// because TranslateMessage puts it at the front of the queue.
TEST_F(MessageTest, TypedTextBecomesKeysAndTranslatedCharacters) {
  ASSERT_TRUE(nvplat::input::TypeText(window_, "Hi\n"));
  EXPECT_EQ(GetFocus(), window_);
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  EXPECT_EQ(g_seen, (std::vector<std::string>{"down 72", "char H", "up 72", "down 73", "char i",
                                              "up 73", "down 13", "char \r", "up 13"}));
}

}  // namespace
