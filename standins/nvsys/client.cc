/*
 * Builds a zeroed FileEvent from a kind and two paths, sends it to the device as one REPORT
 * request, and maps the driver's four-byte answer onto a ReportStatus. ReportStatusText turns each
 * status into a short message. The device is opened and closed inside each call, so calls share no
 * handle.
 */
#include "nvsys/client.h"

#include <cstring>

#include "monitor/driver_interface.h"
#include "win32/files.h"

namespace nvsys {

ReportStatus Report(uint32_t kind, const std::string& source, const std::string& destination) {
  // Each path must leave room for its terminator. A path of kPathSize-1 bytes fits, but one of
  // kPathSize bytes is refused before the device is touched.
  if (source.size() >= kPathSize || destination.size() >= kPathSize) return ReportStatus::kFailed;
  FileEvent event;
  // Zeroing first terminates both paths and pads the unused bytes, because the memcpy calls below
  // copy no terminator.
  memset(&event, 0, sizeof event);
  memcpy(event.source, source.data(), source.size());
  memcpy(event.destination, destination.data(), destination.size());
  event.kind = kind;
  HANDLE device = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return ReportStatus::kNoDriver;
  uint32_t answer = 0;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_NVSYS_REPORT, &event, sizeof event, &answer,
                            sizeof answer, &returned, nullptr);
  CloseHandle(device);
  // A short reply counts as a failure. So does any answer outside the three ReportResult cases,
  // which falls out of the switch to kFailed.
  if (!ok || returned != sizeof answer) return ReportStatus::kFailed;
  switch (static_cast<ReportResult>(answer)) {
    case ReportResult::kQueued: return ReportStatus::kQueued;
    case ReportResult::kNotHooked: return ReportStatus::kNotHooked;
    case ReportResult::kQueueFull: return ReportStatus::kQueueFull;
  }
  return ReportStatus::kFailed;
}

const char* ReportStatusText(ReportStatus status) {
  switch (status) {
    case ReportStatus::kQueued: return "queued";
    case ReportStatus::kNotHooked: return "dropped: the driver does not watch that drive";
    case ReportStatus::kQueueFull: return "dropped: the driver's event queue is full";
    case ReportStatus::kNoDriver: return "the driver NVSYS is not running";
    case ReportStatus::kFailed: return "the driver refused the event";
  }
  return "unknown";
}

}  // namespace nvsys
