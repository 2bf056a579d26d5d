// Last-error storage, the errno mapping and the system's error texts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "win32/base.h"

namespace {

// Initial-exec: every program that uses the layer links it, so its
// thread-locals sit in the static TLS block and are reached at a fixed offset
// from the thread pointer, without the __tls_get_addr call the default model
// of a shared library makes on every access (every file call sets the last
// error).
__attribute__((tls_model("initial-exec"))) thread_local DWORD g_last_error = ERROR_SUCCESS;

struct ErrorEntry {
  DWORD code;
  const char* text;
};

// Message texts of the error numbers, in order of number.
constexpr ErrorEntry kErrorTexts[] = {
#define NVPLAT_ERROR_ENTRY(name, number, text) {name, text},
    NVPLAT_ERROR_TABLE(NVPLAT_ERROR_ENTRY)
#undef NVPLAT_ERROR_ENTRY
};

constexpr bool StrictlyOrdered() {
  for (size_t i = 1; i < std::size(kErrorTexts); ++i) {
    if (kErrorTexts[i - 1].code >= kErrorTexts[i].code) return false;
  }
  return true;
}
static_assert(StrictlyOrdered(), "the error table must list each number once, in order");

}  // namespace

namespace nvplat {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ELOOP: return ERROR_BAD_PATHNAME;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED:
    case ENOTCONN:
    case ECONNRESET: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

void SetLastErrorFromErrno(int err) { SetLastError(ErrorFromErrno(err)); }

const char* ErrorText(DWORD error) {
  const ErrorEntry* end = std::end(kErrorTexts);
  const ErrorEntry* entry = std::lower_bound(
      std::begin(kErrorTexts), end, error,
      [](const ErrorEntry& e, DWORD code) { return e.code < code; });
  return entry != end && entry->code == error ? entry->text : nullptr;
}

}  // namespace nvplat

extern "C" {

DWORD GetLastError() { return g_last_error; }

void SetLastError(DWORD error) { g_last_error = error; }

DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD message_id, DWORD /*language_id*/,
                     LPSTR buffer, DWORD size, void* /*arguments*/) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = nvplat::ErrorText(message_id);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  size_t length = strlen(text) + 2;  // with "\r\n"
  char* out;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    out = static_cast<char*>(malloc(length + 1));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<char**>(buffer) = out;
  } else {
    if (size < length + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  snprintf(out, length + 1, "%s\r\n", text);
  return static_cast<DWORD>(length);
}

HANDLE LocalFree(HANDLE block) {
  free(block);
  return nullptr;
}

}  // extern "C"
