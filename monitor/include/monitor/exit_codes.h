// The exit statuses of nvmon (NVMon.exe), for the programs that start it
// (the login entries tell a failure worth a restart from a stop).
#pragma once

namespace nvmon {

// Another monitor runs on this machine; nothing was touched.
inline constexpr int kExitAlreadyRuns = 0;
// The monitor ran and was stopped (WM_CLOSE, the stop prompt, a database
// failure, its machine root deleted).
inline constexpr int kExitStopped = 1;
// Bad command line.
inline constexpr int kExitUsage = 2;
// The machine is not set up: the installer has not placed the driver.
inline constexpr int kExitNotInstalled = 3;
// The machine root cannot be written.
inline constexpr int kExitRootUnwritable = 4;

}  // namespace nvmon
