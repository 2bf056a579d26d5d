/*
 * Asks a running monitor to settle within kSettleTimeoutMs, warning on stderr only when no answer
 * came; every other result goes on silently.
 */
#include "settle.h"

#include <chrono>
#include <cstdio>

#include "monitor/requests.h"

namespace nvexp {

void SettleMonitor() {
  nvmon::SettleResult result =
      nvmon::AskMonitorToSettle(std::chrono::milliseconds(kSettleTimeoutMs));
  if (result == nvmon::SettleResult::kNoAnswer) {
    fprintf(stderr,
            "nvexp: warning: the monitor did not answer within %d s; changes to files made "
            "just before may not have reached their notes yet\n",
            kSettleTimeoutMs / 1000);
  }
}

}  // namespace nvexp
