/*
 * Answers the device's control codes. Handle passes each code to a handler, which checks the input
 * and output sizes, writes its reply into *output, and returns 0 or an error number. Hooking sets
 * one bit per drive letter in hooked_. Report uses those bits to decide whether to queue an event,
 * and GetEvents drains the queue in batches that start with a 32-bit record count. Every check in
 * Hook and Report comes before their state change, so a refused request leaves the hooks and the
 * queue as they were.
 */
#include "driver.h"

#include <cstdio>
#include <cstring>

#include "win32/debug.h"
#include "win32/machine.h"

namespace nvsys {
namespace {

// Returns the upper-case letter of a path such as "c:\x" (here 'C'), or 0 when the path does not
// start with a letter and a colon. An empty path stops at the range check, so path[1] is never
// read.
char DriveLetter(const char* path) {
  char c = path[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return (c >= 'A' && c <= 'Z' && path[1] == ':') ? c : 0;
}

// Appends v's four bytes in host order, the layout the reading side copies back with memcpy.
void PutU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

// Copies a zero-terminated path out of a fixed field; false when the field
// holds no terminator.
bool CopyField(const char* field, char* to) {
  // The search is bounded by kPathSize, so an unterminated field is never read past its end. n
  // excludes the terminator, which the memset supplies.
  const void* end = memchr(field, '\0', kPathSize);
  if (end == nullptr) return false;
  size_t n = static_cast<const char*>(end) - field;
  memset(to, 0, kPathSize);
  memcpy(to, field, n);
  return true;
}

}  // namespace

DWORD Driver::Handle(DWORD code, const BYTE* input, DWORD input_size, DWORD output_size,
                     std::string* output) {
  switch (code) {
    case IOCTL_NVSYS_OPEN:
      // OPEN takes exactly four input bytes, whose value is ignored, and answers
      // kInterfaceVersion.
      if (input_size != 4) return ERROR_INVALID_PARAMETER;
      if (output_size < 4) return ERROR_INSUFFICIENT_BUFFER;
      PutU32(output, kInterfaceVersion);
      return 0;
    case IOCTL_NVSYS_GET_EVENTS:
      return GetEvents(input_size, output_size, output);
    case IOCTL_NVSYS_HOOK_DRIVE:
      return Hook(true, input, input_size, output_size, output);
    case IOCTL_NVSYS_UNHOOK_DRIVE:
      return Hook(false, input, input_size, output_size, output);
    case IOCTL_NVSYS_REPORT:
      return Report(input, input_size, output_size, output);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

DWORD Driver::Hook(bool hook, const BYTE* input, DWORD input_size, DWORD output_size,
                   std::string* output) {
  // Hook and unhook take exactly one byte, the drive letter, and answer one byte.
  if (input_size != 1) return ERROR_INVALID_PARAMETER;
  if (output_size < 1) return ERROR_INSUFFICIENT_BUFFER;
  char letter = static_cast<char>(input[0]);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return ERROR_INVALID_PARAMETER;
  // A letter in range can still fail here: an unmapped drive such as 'D' gives ERROR_INVALID_DRIVE
  // and leaves hooked_ unchanged.
  if (!nvplat::FindDrive(letter)) return ERROR_INVALID_DRIVE;
  // Setting a bit is idempotent, so hooking twice or unhooking an unhooked drive also succeeds.
  hooked_.set(letter - 'A', hook);
  char line[64];
  snprintf(line, sizeof line, "NVSYS: %s drive %c:\n", hook ? "hooked" : "unhooked", letter);
  OutputDebugStringA(line);
  output->push_back('\1');  // byte count 1 == returned byte 1: the hook answer rule holds
  return 0;
}

DWORD Driver::GetEvents(DWORD input_size, DWORD output_size, std::string* output) {
  if (input_size != 0) return ERROR_INVALID_PARAMETER;
  // The caller must offer a full kEventBufferSize buffer even when only a few records are waiting.
  if (output_size < kEventBufferSize) return ERROR_INSUFFICIENT_BUFFER;
  if (queue_.empty()) return 0;  // nothing: byte count 0
  // At most kMaxRecords records leave per call, and the rest stay queued in order. With 30 per
  // batch, 65 queued events come out as 30, 30 and 5.
  uint32_t n = static_cast<uint32_t>(queue_.size() < kMaxRecords ? queue_.size() : kMaxRecords);
  output->reserve(4 + n * kRecordSize);
  PutU32(output, n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each record is the raw FileEvent, kRecordSize bytes, taken oldest first.
    output->append(reinterpret_cast<const char*>(&queue_.front()), kRecordSize);
    queue_.pop_front();
  }
  return 0;
}

bool Driver::Hooked(const char* path) const {
  char letter = DriveLetter(path);
  return letter != 0 && hooked_.test(letter - 'A');
}

DWORD Driver::Report(const BYTE* input, DWORD input_size, DWORD output_size,
                     std::string* output) {
  // A report must be exactly one record. An unterminated path field or an empty source is refused
  // before anything is queued.
  if (input_size != kRecordSize) return ERROR_INVALID_PARAMETER;
  if (output_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  const auto* raw = reinterpret_cast<const char*>(input);
  FileEvent event;
  if (!CopyField(raw, event.source) || !CopyField(raw + kPathSize, event.destination) ||
      event.source[0] == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  // The kind is the four bytes that follow the two path fields.
  memcpy(&event.kind, raw + 2 * kPathSize, 4);
  // An event belongs to the drives its paths lie on; a debug text to any.
  bool wanted = event.kind == FS_DEBUGINFO ? hooked_.any()
                                           : Hooked(event.source) || Hooked(event.destination);
  // A drop is still a successful call: its reason travels in the four-byte answer, and only a full
  // queue also writes a debug line.
  ReportResult result = ReportResult::kQueued;
  if (!wanted) {
    result = ReportResult::kNotHooked;
  } else if (queue_.size() >= limit_) {
    result = ReportResult::kQueueFull;
    std::string line = "NVSYS: event queue full (" + std::to_string(queue_.size()) +
                       " events), dropped kind " + std::to_string(event.kind) + ": " +
                       event.source + (event.destination[0] ? " -> " : "") + event.destination +
                       "\n";
    OutputDebugStringA(line.c_str());
  } else {
    queue_.push_back(event);
  }
  PutU32(output, static_cast<uint32_t>(result));
  return 0;
}

}  // namespace nvsys
