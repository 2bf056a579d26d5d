// Synchronisation, threads and time.
//
// Named mutexes work across processes: a name (which may contain '\') maps
// to a lock file under the machine root; a robust process-shared mutex in
// that file's shared mapping is what the threads of every process contend
// for, and an in-process table gives per-thread
// ownership with a recursion count. A mutex whose owning process dies, or
// whose owning thread ends without releasing it, is acquired by the next
// waiter with WAIT_ABANDONED (the waiter then owns it). Names are
// case-sensitive. Lock files live in the machine root's "mutexes" folder and
// stay there; a name "exists" (CreateMutexA reports ERROR_ALREADY_EXISTS,
// OpenMutexA succeeds) exactly while some process holds a handle to it. A
// wait for a named mutex alone sleeps in the kernel until the owner releases
// or dies; a wait for several objects, or an alertable wait, that includes
// one looks again every few milliseconds. Unnamed mutexes and events are
// in-process objects.
//
// Every waitable handle (mutex, event, thread) can be given to
// WaitForSingleObject and WaitForMultipleObjects.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"
#include "win32/files.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x4;

// Mutexes. CreateMutexA on an existing name opens it and sets
// ERROR_ALREADY_EXISTS; initial_owner then takes ownership only by waiting
// (as the platform does: the caller does not own an existing mutex
// unless it could take it at once).
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
// Opens an existing named mutex; null with ERROR_FILE_NOT_FOUND when no
// process holds a handle to that name.
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Events (in-process; a name is accepted and ignored).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

// Waits. WAIT_OBJECT_0 (+ index), WAIT_ABANDONED (+ index), WAIT_TIMEOUT,
// WAIT_FAILED (last error set: ERROR_INVALID_HANDLE for a handle that is not
// a mutex, event or thread, ERROR_INVALID_PARAMETER for 0 or more than
// MAXIMUM_WAIT_OBJECTS handles). When several are signalled the lowest index
// wins. wait_all is not supported (FALSE only; TRUE gives WAIT_FAILED with
// ERROR_NOT_SUPPORTED).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds);
// Alertable waits also return WAIT_IO_COMPLETION after running the calling
// thread's queued completion routines (QueueUserAPC and the layer's
// asynchronous I/O completions).
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                               DWORD milliseconds, BOOL alertable);
// SleepEx answers 0 when the time passed, WAIT_IO_COMPLETION when completion
// routines ran (then it returns at once, before the time is up).
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
void Sleep(DWORD milliseconds);

// Threads. The handle is signalled when the thread ends; thread_id (when
// given) receives the id at once. ExitThread ends a thread that CreateThread
// started by unwinding its stack (destructors run); GetExitCodeThread answers
// STILL_ACTIVE until the end. Stack size and security are ignored.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
DWORD ResumeThread(HANDLE thread);
void ExitThread(DWORD exit_code);
// Queues a completion routine to run on the target thread at its next
// alertable wait. 0 (failure) when the thread has ended.
using PAPCFUNC = void (*)(ULONG_PTR parameter);
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter);

// Critical sections (recursive, in-process).
struct CRITICAL_SECTION {
  void* impl;  // owned by the layer; set by InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

LONG InterlockedIncrement(LONG volatile* value);
LONG InterlockedDecrement(LONG volatile* value);
// Both answer the value the target held before.
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);

// Milliseconds since the machine started (wraps after 49.7 days).
DWORD GetTickCount();

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/sync.h"  // the host-side extensions of this header
