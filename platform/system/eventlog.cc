// The event log file (format in win32/eventlog.h).
#include "win32/eventlog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kernel/handles.h"
#include "posix/owner_only.h"
#include "registry_store.h"
#include "win32/machine.h"

namespace nvplat {

// The log is the file eventlog in the machine directory, which the tests check as root plus
// "/eventlog".
std::string EventLogPath() { return MachinePath("eventlog"); }

namespace {

// The kernel object behind a handle from RegisterEventSourceA; it carries only the source name,
// and calls find it by handle type.
class EventSource : public KernelObject {
 public:
  explicit EventSource(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Any type outside these six gives null, which ReportEventA refuses with ERROR_INVALID_PARAMETER.
const char* TypeWord(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return nullptr;
  }
}

// A fixed-width UTC stamp to the millisecond, "YYYY-MM-DDTHH:MM:SS.mmmZ", 24 characters.
std::string UtcNow() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm parts;
  gmtime_r(&tv.tv_sec, &parts);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  return buffer;
}

}  // namespace
}  // namespace nvplat

extern "C" {

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  // Only the local machine: a null or empty server is accepted, any other name gives
  // ERROR_NOT_SUPPORTED.
  if (server != nullptr && server[0] != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (source == nullptr || source[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return nvplat::InsertHandle(std::make_shared<nvplat::EventSource>(source));
}

BOOL DeregisterEventSource(HANDLE event_log) {
  // Nothing is set here on failure; the last error callers see is left by the lookup.
  if (!nvplat::LookupHandleAs<nvplat::EventSource>(event_log)) return FALSE;
  nvplat::RemoveHandle(event_log);
  return TRUE;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID, WORD num_strings,
                  DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
  auto source = nvplat::LookupHandleAs<nvplat::EventSource>(event_log);
  if (!source) return FALSE;
  const char* word = nvplat::TypeWord(type);
  // All checks come before the line is built or the file opened, so a refused call writes nothing.
  if (word == nullptr || (num_strings > 0 && strings == nullptr) || (data_size > 0 && raw_data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string line = nvplat::UtcNow() + " " + word + " source=" + nvplat::reg::Quote(source->name()) +
                     " category=" + std::to_string(category) + " id=" + std::to_string(event_id) +
                     " pid=" + std::to_string(getpid()) + " strings=[";
  for (WORD i = 0; i < num_strings; ++i) {
    if (i > 0) line += ", ";
    // A null entry is written as a bare null; other strings are quoted, so CR, LF and quotes are
    // escaped and the event stays one line.
    line += strings[i] == nullptr ? std::string("null") : nvplat::reg::Quote(strings[i]);
  }
  line += "] data=";
  // Raw data as two lowercase hex digits per byte: 00 A0 FF becomes "00a0ff".
  static const char digits[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(raw_data);
  for (DWORD i = 0; i < data_size; ++i) {
    line += digits[bytes[i] >> 4];
    line += digits[bytes[i] & 15];
  }
  line += '\n';
  std::string path = nvplat::EventLogPath();
  int fd = nvplat::OpenOwnerFile(path, O_WRONLY | O_APPEND);
  if (fd < 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // One write per line: appends of other processes land before or after it.
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which could overwrite it.
  int saved = errno;
  close(fd);
  // A short write that reported no error is turned into ERROR_DISK_FULL.
  if (n != static_cast<ssize_t>(line.size())) {
    if (n < 0) {
      nvplat::SetLastErrorFromErrno(saved);
    } else {
      SetLastError(ERROR_DISK_FULL);
    }
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
