// FileEvent: one file-system event as the monitor handles it, and as the
// driver NVSYS hands it over in its event buffer.
//
//   offset  size  field
//   0       1024  source path, zero-terminated: the item before the event (or
//                 the only path of the event)
//   1024    1024  destination path, zero-terminated; empty when the kind has none
//   2048    4     kind, unsigned 32-bit little-endian
//
// Records the monitor builds itself are zero-filled before the paths are
// written. A path of 1024 bytes or more does not fit and is never cut: the
// event is skipped instead (a cut path names another item).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvmon {

constexpr size_t kPathSize = 1024;

struct FileEvent {
  char source[kPathSize];
  char destination[kPathSize];
  uint32_t kind;
};
static_assert(sizeof(FileEvent) == 2052);

// Event kinds; the names are those of the trace lines.
enum Kind : uint32_t {
  FS_MOVE_INTRADRIVE = 1,
  FS_COPY_OR_MOVE = 3,  // driver only; resolved to 1, 13 or 14 before dispatch
  FS_RENAME_LOCAL_DIR = 5,
  FS_RENAME_LOCAL_FILE = 6,
  FS_RENAME_REMOTE_FILE = 7,
  FS_DELETE = 8,
  FS_ADD = 9,
  FS_RECYCLE = 10,
  FS_RESTORE = 11,
  FS_DEBUGINFO = 12,
  FS_MOVE = 13,
  FS_COPY = 14,
};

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
