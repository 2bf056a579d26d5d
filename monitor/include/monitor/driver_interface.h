// The interface of the file-system driver NVSYS, the one definition shared by
// the monitor (which loads the driver and reads its events) and the driver
// program nvsys: service, device and image names, control codes, the event
// record and the event buffer. Everything here is fixed by what the monitor
// sends and reads, except IOCTL_NVSYS_REPORT and its answer, the driver's own
// way of being told about a file operation (its events come from reports).
//
// Control codes: device type 0x8FAA, buffered, any access.
//
//   code        name                      input              output (byte count)
//   0x8FAA0004  IOCTL_NVSYS_OPEN          4 bytes (0)        4 bytes: interface version 1 (4)
//   0x8FAA0008  IOCTL_NVSYS_GET_EVENTS    none               event buffer, >= 61568 bytes
//                                                            (0 when nothing is queued, else
//                                                            4 + 2052 * n)
//   0x8FAA000C  IOCTL_NVSYS_HOOK_DRIVE    1 byte: letter     1 byte: 1 (1) for a drive of the
//                                                            drive map; ERROR_INVALID_DRIVE
//                                                            for any other letter
//   0x8FAA0010  IOCTL_NVSYS_UNHOOK_DRIVE  1 byte: letter     as HOOK
//   0x8FAA2000  IOCTL_NVSYS_REPORT        one FileEvent      4 bytes: ReportResult (4)
//
// Hook answer rule (what the monitor checks): a hook succeeded when the byte
// count equals the returned byte read as a signed 8-bit value; a failed call
// counts as byte count 0 and leaves the letter in the buffer, so it fails.
//
// Wrong input sizes fail with ERROR_INVALID_PARAMETER, output buffers that are
// too small with ERROR_INSUFFICIENT_BUFFER, unknown codes with
// ERROR_INVALID_FUNCTION; none of them changes the driver's state.
//
// Event buffer (IOCTL_NVSYS_GET_EVENTS), 61568 bytes:
//
//   offset  size         field
//   0       4            n, records that follow (0..30), little-endian
//   4       30 * 2052    FileEvent records; only the first n are filled
//   61564   4            spare
//
// FileEvent, 2052 bytes:
//
//   offset  size  field
//   0       1024  source path, zero-terminated (at most 1023 bytes of text):
//                 the item before the event, or the only path of the event
//   1024    1024  destination path, zero-terminated, empty when the kind has none
//   2048    4     kind, unsigned 32-bit little-endian
//
// A path of 1024 bytes or more does not fit and is never cut: the event is
// skipped instead (a cut path names another item).
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/services.h"

namespace nvsys {

// The driver's service name, which is also its device's name.
constexpr char kServiceName[] = "NVSYS";
constexpr char kDeviceName[] = "NVSYS";
constexpr char kDevicePath[] = "\\\\.\\NVSYS";
// The driver's image in the machine's system directory.
constexpr char kImageName[] = "NVSYS.SYS";
constexpr DWORD kDeviceType = 0x8FAA;

constexpr DWORD IOCTL_NVSYS_OPEN = CTL_CODE(kDeviceType, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_NVSYS_GET_EVENTS = CTL_CODE(kDeviceType, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_NVSYS_HOOK_DRIVE = CTL_CODE(kDeviceType, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_NVSYS_UNHOOK_DRIVE =
    CTL_CODE(kDeviceType, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_NVSYS_REPORT = CTL_CODE(kDeviceType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_NVSYS_OPEN == 0x8FAA0004u && IOCTL_NVSYS_GET_EVENTS == 0x8FAA0008u &&
              IOCTL_NVSYS_HOOK_DRIVE == 0x8FAA000Cu && IOCTL_NVSYS_UNHOOK_DRIVE == 0x8FAA0010u);

constexpr DWORD kInterfaceVersion = 1;
constexpr size_t kPathSize = 1024;
constexpr size_t kMaxRecords = 30;

struct FileEvent {
  char source[kPathSize];
  char destination[kPathSize];
  uint32_t kind;
};
static_assert(sizeof(FileEvent) == 2052);
constexpr size_t kRecordSize = sizeof(FileEvent);
constexpr size_t kEventBufferSize = 61568;
static_assert(4 + kMaxRecords * kRecordSize + 4 == kEventBufferSize);

// Event kinds; the names are those of the monitor's trace lines.
enum Kind : uint32_t {
  FS_MOVE_INTRADRIVE = 1,
  FS_COPY_OR_MOVE = 3,  // driver only; the monitor resolves it to 1, 13 or 14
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

// Answer of IOCTL_NVSYS_REPORT.
enum class ReportResult : uint32_t {
  kQueued = 1,
  kNotHooked = 2,  // neither path lies on a hooked drive: dropped
  kQueueFull = 3,  // the queue is at its limit: dropped
};

}  // namespace nvsys
