// Last-error storage, the errno mapping and the system's error texts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/base.h"

namespace {

// Initial-exec: every program that uses the layer links it, so its
// thread-locals sit in the static TLS block and are reached at a fixed offset
// from the thread pointer, without the __tls_get_addr call the default model
// of a shared library makes on every access (every file call sets the last
// error).
__attribute__((tls_model("initial-exec"))) thread_local DWORD g_last_error = ERROR_SUCCESS;

// One row of the message table: an error number and the fixed text FormatMessageA returns for it.
// ErrorText scans the rows in order and stops at the first match, so a code listed twice would
// always get its first text.
struct ErrorEntry {
  DWORD code;
  const char* text;
};

// Message texts of the error numbers the layer produces.
constexpr ErrorEntry kErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_ACCESS, "The access code is invalid."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT,
     "One of the files containing the system's Registry data had to be recovered by use of a "
     "log or alternate copy. The recovery was successful."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN,
     "Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {ERROR_NOTIFY_ENUM_DIR,
     "A notify change request is being completed and the information is not being returned in "
     "the caller's buffer. The caller now needs to enumerate the files to find the changes."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable."},
    {ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable."},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {ERROR_INVALID_MENU_HANDLE, "Invalid menu handle."},
    {ERROR_INVALID_HOOK_HANDLE, "Invalid hook handle."},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
    {ERROR_CLASS_HAS_WINDOWS, "Class still has open windows."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
};

}  // namespace

namespace nvplat {

// Folds errno values into the nearest Win32 code, and several errnos share one code: EMFILE and
// ENFILE both give ERROR_TOO_MANY_OPEN_FILES. Zero gives ERROR_SUCCESS, and any errno not listed
// gives ERROR_GEN_FAILURE, so the original errno cannot be recovered from the result.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    // A directory opened or written as a file reports ERROR_ACCESS_DENIED, the same code as a
    // permission failure.
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    // Every EAGAIN becomes ERROR_LOCK_VIOLATION, whichever call produced it.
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

// Pass errno right after the failing host call; any libc call in between may overwrite it. The
// result lands in the calling thread's last error.
void SetLastErrorFromErrno(int err) { SetLastError(ErrorFromErrno(err)); }

// Linear search over the table; the texts are string literals, so the caller must neither free nor
// change them. A code without a row gives nullptr, which FormatMessageA reports as
// ERROR_MR_MID_NOT_FOUND.
const char* ErrorText(DWORD error) {
  for (const ErrorEntry& entry : kErrorTexts) {
    if (entry.code == error) return entry.text;
  }
  return nullptr;
}

}  // namespace nvplat

extern "C" {

// Reads the calling thread's own value. A new thread starts at ERROR_SUCCESS, and the functions
// here leave it unchanged when they succeed.
DWORD GetLastError() { return g_last_error; }

void SetLastError(DWORD error) { g_last_error = error; }

// Only system messages are served: source, language and arguments are ignored, so no inserts are
// expanded, and "\r\n" is appended to the table text. Returns the characters written without the
// terminator, or 0 with the last error set.
DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD message_id, DWORD /*language_id*/,
                     LPSTR buffer, DWORD size, void* /*arguments*/) {
  // The buffer is required even with FORMAT_MESSAGE_ALLOCATE_BUFFER, because that is where the
  // allocated pointer is stored.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = nvplat::ErrorText(message_id);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // For ERROR_INVALID_DATA, "The data is invalid." has 20 characters, so length is 22 and 23 bytes
  // are needed with the terminator.
  size_t length = strlen(text) + 2;  // with "\r\n"
  char* out;
  // In this mode buffer is really a char** that receives a malloc'd block of length+1 bytes, and
  // size is ignored. The block is released with LocalFree, which calls free.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    out = static_cast<char*>(malloc(length + 1));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<char**>(buffer) = out;
  } else {
    // size counts characters, including the terminator. When it is too small, nothing is written
    // and the caller learns only the error, not the size it needs.
    if (size < length + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  // The bound length+1 fits the text, CRLF and terminator exactly, so snprintf never truncates
  // here.
  snprintf(out, length + 1, "%s\r\n", text);
  return static_cast<DWORD>(length);
}

// Calls free, so it pairs only with malloc'd blocks such as FormatMessageA's; free(nullptr) does
// nothing. Returns nullptr, which means success.
HANDLE LocalFree(HANDLE block) {
  free(block);
  return nullptr;
}

}  // extern "C"
