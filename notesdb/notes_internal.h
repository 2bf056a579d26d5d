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

// What a person should do about a damaged table, as the last line of an
// error's detail.
inline constexpr char kDamageAdvice[] =
    "Run nvexp check; restore nv.db and nv.idx from nvbak.db and nvbak.idx or from a backup "
    "(and delete nv.jnl).";

// Whether a store failure (ISAM error number, and for 9 the B+tree layer's
// error number) means the table's files are damaged, not merely busy or
// misused.
bool MeansDamage(int32_t isam_error, int32_t cb_error);

// Writes win.ini [Nivoras] MODIFIED.
void SetModified(const char* value);

}  // namespace nvnotes
