// Telling the running driver about a file operation (IOCTL_NVSYS_REPORT), for
// programs that carry out file operations themselves (nvexp, nvsys report).
#pragma once

#include <cstdint>
#include <string>

namespace nvsys {

enum class ReportStatus {
  kQueued,     // the driver queued the event
  kNotHooked,  // the driver runs but watches neither path's drive
  kQueueFull,  // the driver's queue is full; the event was dropped
  kNoDriver,   // no driver runs (the device cannot be opened)
  kFailed,     // the request failed (a path of 1024 bytes or more, ...)
};

// Sends one event of `kind` with the two paths (drive paths; the
// destination may be empty). Opens and closes the device for the call.
ReportStatus Report(uint32_t kind, const std::string& source, const std::string& destination);

// A short English text for a status ("queued", "the driver is not running", ...).
const char* ReportStatusText(ReportStatus status);

}  // namespace nvsys
