// The desktop as the page draws it: every visible top-level window of the
// machine's processes with its controls, kept current by one watcher thread.
//
// The watcher reads each process's change counter (nvplat::ListWindowProcesses)
// every kPollMs and dumps the windows of a process only when its counter
// moved, so an idle desktop costs a few file reads per tick and a change
// reaches the page within one tick plus the dump. Every kRefreshMs it dumps
// everything anyway, for a change no counter saw (one made while a dump of
// that process was under way). Each process is dumped on its own thread: a
// process that does not answer (stopped, or stuck in a window procedure)
// keeps its last windows on the page while the others stay current.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace nvdesktop {

class DesktopState {
 public:
  static constexpr int kPollMs = 20;
  static constexpr int kRefreshMs = 1000;
  static constexpr int kDumpWaitMs = 200;

  DesktopState() = default;
  ~DesktopState();
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  // Starts the watcher thread. Call once.
  void Start();
  // Stops it and wakes every waiter (they then get their last state).
  void Stop();

  // The current desktop, serialized, and its version (1 after the first
  // scan, one more for every change the page can see).
  // Waits up to `timeout` for a version newer than `seen`; returns the
  // version it has (== seen when none came or the state stopped).
  uint64_t WaitNewer(uint64_t seen, std::chrono::milliseconds timeout, std::string* text);

  // Whether Stop was called (a waiter then ends its stream).
  bool Stopping();

  // Whether hwnd (as the dump writes it, "0x0001000c") is a window of the
  // last desktop (a top-level window or one of its descendants); input is
  // only ever sent to those.
  bool Knows(const std::string& hwnd);

  // Whether the last desktop showed the image `handle` ("0xb10004") in the
  // window hwnd (its "icon", a static's icon= or bitmap=, a list row's
  // icon=); only those are ever asked of a program.
  bool Shows(const std::string& hwnd, const std::string& handle);

 private:
  void Run();
  void Scan(bool everything);

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;            // guarded by mu_
  uint64_t version_ = 0;             // guarded by mu_
  std::string text_;                 // guarded by mu_
  std::set<std::string> known_;      // guarded by mu_
  std::set<std::pair<std::string, std::string>> images_;  // (hwnd, image); guarded by mu_
  std::thread thread_;

  // Watcher thread only.
  struct Dump {
    uint64_t changes;  // the process's counter before the dump began
    bool fresh;        // begun by this scan (waited for a moment; older ones are not)
    std::future<nlohmann::json> windows;
  };
  std::map<uint32_t, uint64_t> seen_changes_;      // pid -> counter last dumped at
  std::map<uint32_t, nlohmann::json> windows_of_;  // pid -> its top-level windows
  std::map<uint32_t, Dump> dumping_;               // pid -> its dump under way
};

}  // namespace nvdesktop
