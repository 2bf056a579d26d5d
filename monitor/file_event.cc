/*
 * Builds fixed-size event records from a kind and two paths, writes formatted trace lines to the
 * debugger output, and logs error messages to the system event log under the notes program's event
 * source.
 */
#include "file_event.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "notesdb/settings.h"
#include "win32/debug.h"
#include "win32/eventlog.h"

namespace nvmon {

bool MakeEvent(uint32_t kind, const char* source, const char* destination, FileEvent* event) {
  memset(event, 0, sizeof *event);
  if (destination == nullptr) destination = "";
  // The check uses >= so the terminating zero fits: a 1023-byte path is accepted and a 1024-byte
  // one is rejected.
  if (strlen(source) >= kPathSize || strlen(destination) >= kPathSize) return false;
  strcpy(event->source, source);
  strcpy(event->destination, destination);
  event->kind = kind;
  return true;
}

void Trace(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer text to 4095 characters and always ends the line with a zero.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  OutputDebugStringA(line);
}

unsigned long ReportErrorEvent(const char* message) {
  HANDLE source = RegisterEventSourceA(nullptr, nvnotes::kEventSource);
  if (source == nullptr) return GetLastError();
  LPCSTR strings[1] = {message};
  BOOL ok = ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  // The error code is read before DeregisterEventSource runs, so that call cannot change it.
  unsigned long result = ok ? static_cast<unsigned long>(ok) : GetLastError();
  DeregisterEventSource(source);
  return result;
}

}  // namespace nvmon
