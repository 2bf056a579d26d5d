// Before a command reads or writes notes, nvexp lets a running monitor
// settle (monitor/requests.h): the monitor handles every file change made
// before the command started, so the command never sees a note half-way
// through a rename (`mv a b && nvexp show b` shows a's note under b) and a
// note it stores is not replaced a moment later by a rename made before it
// (`mv a b && nvexp set b new` keeps "new").
#pragma once

namespace nvexp {

// Returns once the monitor has settled, at once when no monitor runs, and
// after kSettleTimeoutMs with a warning on stderr when the monitor does not
// answer (the command then goes on).
void SettleMonitor();

inline constexpr int kSettleTimeoutMs = 5000;

}  // namespace nvexp
