// The event log: the file "eventlog" in the machine root, one line per event,
// appended:
//
//   2026-12-15T05:10:00.123Z error source="ZQT Nivoras" category=0 id=0 pid=4242 strings=["Hook failed"] data=
//
// Types are written error, warning, information, success, audit-success or
// audit-failure; strings are quoted with \\ \" \n \r \t and \xHH escapes, so
// an event never spans lines; raw data is written as hex. Each line goes out
// in one append, so lines of several processes never mix.
//
// Only the local machine's log exists: a server name other than null or ""
// fails with ERROR_NOT_SUPPORTED. Thread-safe; failures set the last error.
#pragma once

#include <string>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

using PSID = void*;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

extern "C" {
// A handle for reporting under `source` (a non-empty name); null on failure.
HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
// Releases a handle from RegisterEventSourceA.
BOOL DeregisterEventSource(HANDLE event_log);
// Appends one event. strings: num_strings texts (a null entry is written as
// null); raw_data: data_size bytes. FALSE with ERROR_INVALID_HANDLE for a
// handle that is not an event source, ERROR_INVALID_PARAMETER for an unknown
// type or missing arrays.
BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);
}

NVPLAT_EXPORTS_END

#include "nvplat/eventlog.h"  // the host-side extensions of this header
