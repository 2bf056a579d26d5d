// Host-side extensions to win32/sync.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <functional>
#include <string>

#include "win32/sync.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Local time in the platform's 24-character date form
// "Wed Jan 02 02:03:55 1980" (no line break): English names whatever the
// locale, and the day of the month with a leading zero where the host's
// ctime would pad it with a space.
std::string LocalTimeText();

// Queues a routine to the thread with this id (GetCurrentThreadId of that
// thread, in this process); it runs on that thread during its next alertable
// wait (SleepEx, WaitForSingleObjectEx, ... with alertable TRUE), which then
// returns WAIT_IO_COMPLETION. Queueing a routine that does nothing is the way
// to wake a thread blocked in SleepEx(INFINITE, TRUE) so that it can end.
// False with ERROR_INVALID_PARAMETER when no such thread runs. Thread-safe.
bool QueueCompletion(DWORD thread_id, std::function<void()> routine);

// The same as WaitForSingleObject for a mutex, which now also sleeps in the
// kernel for a named mutex that another process owns; kept for its callers.
DWORD WaitForNamedMutex(HANDLE mutex, DWORD milliseconds);

// The number of system calls this process has made for named mutexes so far
// (creating and opening names, taking, releasing, abandoning). Taking a free
// named mutex costs none and releasing it none; a wait that sleeps costs one,
// and so does a release that wakes a sleeper. For measurements; thread-safe.
uint64_t NamedMutexSystemCalls();

}  // namespace nvplat

NVPLAT_EXPORTS_END
