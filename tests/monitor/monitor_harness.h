// Running the built monitor on a private machine: the driver NVSYS.SYS in the
// machine's system directory, nvmon as a separate process whose trace lines
// are collected, and note lookups made the way any other program makes them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor_observer.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace nvmon_test {

using namespace std::chrono_literals;

// Links the built driver into C:\Windows\System32\NVSYS.SYS.
void InstallDriver(const nvtest::PrivateMachine& machine);

// nvmon as a child process with NIVORAS_DEBUG=1; a reader thread collects
// its trace lines (without the "[nivoras PID] " prefix).
class MonitorProcess {
 public:
  explicit MonitorProcess(const std::vector<std::string>& args = {});
  ~MonitorProcess();
  // Waits for a trace line equal to `line` (searching every line so far).
  bool WaitForTrace(const std::string& line, std::chrono::milliseconds timeout = 20s);
  // Number of trace lines equal to `line` so far.
  int CountTrace(const std::string& line);
  // Waits until the monitor's watches report C: and E: (a probe file and
  // folder on each drive are seen).
  bool WaitUntilWatching(const nvtest::PrivateMachine& machine);
  int Wait();  // exit code
  void Kill() { child_.Kill(9); }
  pid_t pid() const { return child_.pid(); }

 private:
  void StopReader();
  nvtest::Child child_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Notes of a table, read by a separate object each time: the main table
// (drive 0) or a removable drive's own table ('E').
Notes ReadNotes(char drive = 0);
std::optional<std::string> NoteOf(const std::string& key, char drive = 0);
void SetNote(const std::string& key, const std::string& text, char drive = 0);
bool WaitForNote(const std::string& key, const std::string& text, char drive = 0,
                 std::chrono::milliseconds timeout = 20s);
bool WaitForNoNote(const std::string& key, char drive = 0,
                   std::chrono::milliseconds timeout = 20s);

// Runs a shell command line (ordinary tools: mv, cp, rm, mkdir); its status.
int Shell(const std::string& command);

}  // namespace nvmon_test
