// FileEvent: one file-system event as the monitor handles it, and as the
// driver NVSYS hands it over in its event buffer (the record and its kinds
// are the driver's, monitor/driver_interface.h). Records the monitor builds
// itself are zero-filled before the paths are written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/driver_interface.h"

namespace nvmon {

using nvsys::FileEvent;
using nvsys::Kind;
using nvsys::kPathSize;
using enum nvsys::Kind;

inline bool IsRenameKind(uint32_t kind) {
  return kind == FS_RENAME_LOCAL_DIR || kind == FS_RENAME_LOCAL_FILE ||
         kind == FS_RENAME_REMOTE_FILE;
}

// Fills a zero-filled event; false (event left empty) when a path does not
// fit. A null destination is empty.
bool MakeEvent(uint32_t kind, const char* source, const char* destination, FileEvent* event);

// Writes one trace line (printf conventions) to the debug channel. The line
// is formatted in a buffer of its own call; a longer line is cut.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports one message to the event log as an error of the source
// "ZQT Nivoras". The nonzero result of ReportEventA, or GetLastError() when
// reporting failed.
unsigned long ReportErrorEvent(const char* message);

}  // namespace nvmon
