// What a running monitor says about itself, for `nvmon --status`.
//
// The monitor rewrites the file "nvmon.status" in the machine root (owner
// only, replaced by rename so a reader never sees half of it) when it has
// started, when a counter or its last error changed (checked every timer
// tick) and when it stops. One "key: value" line each:
//
//   pid: 4711
//   started: 2026-12-15 21:54:52          (local time)
//   drives: C: E:                          (drives whose watches are live)
//   events: 12                             (file events handed to the dispatcher)
//   notes moved: 3                         (notes that followed a move or rename)
//   last error: HOOK FAILED FOR DRIVE:D    ("" when none)
//   state: running | stopped
//
// Whether a monitor runs is not read from the file (a killed monitor cannot
// rewrite it) but from the monitor's single-instance mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nvmon {

struct MonitorStatus {
  long pid = 0;
  std::string started;
  std::string drives;
  uint64_t events = 0;
  uint64_t notes_moved = 0;
  std::string last_error;
  bool running = false;

  bool operator==(const MonitorStatus&) const = default;
};

// Host path of the status file of the current machine.
std::string StatusFilePath();
// Writes the status file; false when it could not be written.
bool WriteStatus(const MonitorStatus& status);
// The status file's contents; nullopt when there is none (no monitor has run
// on this machine since it was made) or it cannot be read.
std::optional<MonitorStatus> ReadStatus();

}  // namespace nvmon
