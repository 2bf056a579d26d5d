// Test helper for directory watches: a gate in front of the engine's reader
// of one watched folder (header-only, used by the platform's and the watch
// library's tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "nvplat/dirwatch.h"

namespace nvtest {

// Holds the reader of one watched folder before each read of the kernel's
// queue and lets it through one read at a time, so that the test decides
// which changes the watch has taken in when. While it waits, changes pile up
// in the kernel behind it, as behind a reader that gets no processor.
class ReaderGate {
 public:
  explicit ReaderGate(const std::string& host_dir) {
    s_->root = std::filesystem::canonical(host_dir).string();
    nvplat::SetTreeWatchReadHook([s = s_](const std::string& root, bool handled) {
      if (root != s->root) return;
      std::unique_lock<std::mutex> lock(s->mu);
      if (handled) {
        ++s->handled;
        s->cv.notify_all();
        return;
      }
      ++s->arrivals;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->armed || s->passes > 0; });
      if (s->armed) --s->passes;
    });
  }
  ~ReaderGate() {
    Open();
    nvplat::SetTreeWatchReadHook(nullptr);
  }
  // Waits until the reader stands at the gate again (a change must be on
  // its way to it); false after 10 s.
  bool AwaitReader() {
    std::unique_lock<std::mutex> lock(s_->mu);
    int seen = s_->arrivals_seen;
    bool came = s_->cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return s_->arrivals > seen; });
    s_->arrivals_seen = s_->arrivals;
    return came;
  }
  // Lets the reader read once and waits until what it read is queued (and
  // an outstanding read answered); false after 10 s.
  bool LetOneRead() {
    std::unique_lock<std::mutex> lock(s_->mu);
    int handled = s_->handled;
    ++s_->passes;
    s_->cv.notify_all();
    return s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->handled > handled; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->armed = false;
    s_->cv.notify_all();
  }

 private:
  struct State {  // shared with the hook, which may run a little past the gate's end
    std::string root;
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true;
    int passes = 0;
    int arrivals = 0;
    int arrivals_seen = 0;
    int handled = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace nvtest
