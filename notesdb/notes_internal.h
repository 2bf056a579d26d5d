// Helpers shared by the notes database's own sources; not part of any
// deliverable's interface.
#pragma once

#include <cstdint>

#include "win32/base.h"

namespace nvnotes {

// Formats a detail text (cut to 259 characters) and throws
// QORNVDBException(kind, error, detail).
[[noreturn]] void RaiseWithDetail(int32_t kind, int32_t error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The pause before a retried open, index selection or index creation.
void RetryPause();

// Writes win.ini [Nivoras] MODIFIED.
void SetModified(const char* value);

}  // namespace nvnotes
