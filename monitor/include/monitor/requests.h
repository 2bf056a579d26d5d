// What other programs use to reach a running monitor: its window's names and
// the one private request it answers beyond those of the stop protocol.
//
// Settling. A program that is about to read or write notes asks the monitor
// to settle first, so that it never acts on a state half-way through the
// changes made before it started (`mv a b && nvexp set b "new"` must not see
// b without a's note, and "new" must not be replaced by a's note a moment
// later). The monitor answers kSettleRequest (sent with SendMessageA,
// wParam and lParam 0) on its main thread: it reads every watch's kernel
// events recorded up to the request (inotify records both halves of a
// rename inside a watched tree before the rename returns), hands them to the
// dispatcher in order, handles every pending rename at once instead of after
// its half-second pause, polls the driver, and only then answers kSettled.
// Items removed stay pending deletions (the driver may still report them as
// moved). kNotReady: its start (the walk that makes its watches live) has not
// ended; ask again. A program finds no window when no monitor runs: nothing
// to wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "win32/user.h"

namespace nvmon {

inline constexpr char kWindowClass[] = "nvmonClass";
inline constexpr char kWindowTitle[] = "Nivoras Monitor";

inline constexpr UINT kSettleRequest = WM_APP + 0x117;
inline constexpr LRESULT kSettled = 1;
inline constexpr LRESULT kNotReady = 2;

enum class SettleResult { kSettled, kNoMonitor, kNoAnswer };

// Asks the running monitor to settle and waits for its answer, asking again
// while it is still starting, for at most `timeout`. The request runs on a
// thread of its own, so that a monitor that does not answer (stopped,
// stuck) costs the caller no more than the timeout; that thread is left to
// end with the answer or the process.
inline SettleResult AskMonitorToSettle(std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    SettleResult result = SettleResult::kNoAnswer;
  };
  auto shared = std::make_shared<Shared>();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::thread([shared, deadline] {
    SettleResult result = SettleResult::kNoAnswer;
    for (;;) {
      HWND window = FindWindowA(kWindowClass, kWindowTitle);
      if (window == nullptr) {
        result = SettleResult::kNoMonitor;
        break;
      }
      LRESULT answer = SendMessageA(window, kSettleRequest, 0, 0);
      if (answer == kSettled) {
        result = SettleResult::kSettled;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      // Still starting, or ending: look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = result;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
  return shared->done ? shared->result : SettleResult::kNoAnswer;
}

}  // namespace nvmon
