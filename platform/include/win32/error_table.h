// The platform's error numbers and their message texts: one row each, in
// increasing order of number. The ERROR_* constants of win32/base.h and the
// texts FormatMessageA answers are both made from this list, so a number
// cannot be added without its text nor listed twice. A row whose text is
// null has no message of its own (FormatMessageA fails for it).
//
// X(name, number, text)
#pragma once

// clang-format off
#define NVPLAT_ERROR_TABLE(X) \
  X(ERROR_SUCCESS, 0, "The operation completed successfully.") \
  X(ERROR_INVALID_FUNCTION, 1, "Incorrect function.") \
  X(ERROR_FILE_NOT_FOUND, 2, "The system cannot find the file specified.") \
  X(ERROR_PATH_NOT_FOUND, 3, "The system cannot find the path specified.") \
  X(ERROR_TOO_MANY_OPEN_FILES, 4, "The system cannot open the file.") \
  X(ERROR_ACCESS_DENIED, 5, "Access is denied.") \
  X(ERROR_INVALID_HANDLE, 6, "The handle is invalid.") \
  X(ERROR_NOT_ENOUGH_MEMORY, 8, "Not enough storage is available to process this command.") \
  X(ERROR_BAD_FORMAT, 11, "An attempt was made to load a program with an incorrect format.") \
  X(ERROR_INVALID_ACCESS, 12, "The access code is invalid.") \
  X(ERROR_INVALID_DATA, 13, "The data is invalid.") \
  X(ERROR_OUTOFMEMORY, 14, "Not enough storage is available to complete this operation.") \
  X(ERROR_INVALID_DRIVE, 15, "The system cannot find the drive specified.") \
  X(ERROR_NOT_SAME_DEVICE, 17, "The system cannot move the file to a different disk drive.") \
  X(ERROR_NO_MORE_FILES, 18, "There are no more files.") \
  X(ERROR_WRITE_PROTECT, 19, "The media is write protected.") \
  X(ERROR_NOT_READY, 21, "The device is not ready.") \
  X(ERROR_GEN_FAILURE, 31, "A device attached to the system is not functioning.") \
  X(ERROR_SHARING_VIOLATION, 32, \
    "The process cannot access the file because it is being used by another " \
    "process.") \
  X(ERROR_LOCK_VIOLATION, 33, \
    "The process cannot access the file because another process has locked " \
    "a portion of the file.") \
  X(ERROR_HANDLE_EOF, 38, "Reached the end of the file.") \
  X(ERROR_HANDLE_DISK_FULL, 39, "The disk is full.") \
  X(ERROR_NOT_SUPPORTED, 50, "The request is not supported.") \
  X(ERROR_FILE_EXISTS, 80, "The file exists.") \
  X(ERROR_INVALID_PARAMETER, 87, "The parameter is incorrect.") \
  X(ERROR_BROKEN_PIPE, 109, "The pipe has been ended.") \
  X(ERROR_DISK_FULL, 112, "There is not enough space on the disk.") \
  X(ERROR_CALL_NOT_IMPLEMENTED, 120, "This function is not supported on this system.") \
  X(ERROR_INSUFFICIENT_BUFFER, 122, "The data area passed to a system call is too small.") \
  X(ERROR_INVALID_NAME, 123, "The filename, directory name, or volume label syntax is incorrect.") \
  X(ERROR_MOD_NOT_FOUND, 126, "The specified module could not be found.") \
  X(ERROR_PROC_NOT_FOUND, 127, "The specified procedure could not be found.") \
  X(ERROR_NEGATIVE_SEEK, 131, \
    "An attempt was made to move the file pointer before the beginning of " \
    "the file.") \
  X(ERROR_DIR_NOT_EMPTY, 145, "The directory is not empty.") \
  X(ERROR_NOT_LOCKED, 158, /* UnlockFile of a range not locked */ \
    "The segment is already unlocked.") \
  X(ERROR_BAD_PATHNAME, 161, "The specified path is invalid.") \
  X(ERROR_BUSY, 170, "The requested resource is in use.") \
  X(ERROR_ALREADY_EXISTS, 183, "Cannot create a file when that file already exists.") \
  X(ERROR_BAD_EXE_FORMAT, 193, "The file is not a valid application.") \
  X(ERROR_FILENAME_EXCED_RANGE, 206, "The filename or extension is too long.") \
  X(ERROR_MORE_DATA, 234, "More data is available.") \
  X(WAIT_TIMEOUT, 258, "The wait operation timed out.") \
  X(ERROR_NO_MORE_ITEMS, 259, "No more data is available.") \
  X(ERROR_DIRECTORY, 267, "The directory name is invalid.") \
  X(ERROR_NOT_OWNER, 288, "Attempt to release mutex not owned by caller.") \
  X(ERROR_MR_MID_NOT_FOUND, 317, nullptr) \
  X(ERROR_OPERATION_ABORTED, 995, \
    "The I/O operation has been aborted because of either a thread exit or " \
    "an application request.") \
  X(ERROR_IO_INCOMPLETE, 996, "Overlapped I/O event is not in a signaled state.") \
  X(ERROR_IO_PENDING, 997, "Overlapped I/O operation is in progress.") \
  X(ERROR_NOACCESS, 998, "Invalid access to memory location.") \
  X(ERROR_INVALID_FLAGS, 1004, "Invalid flags.") \
  X(ERROR_BADDB, 1009, "The configuration registry database is corrupt.") \
  X(ERROR_BADKEY, 1010, "The configuration registry key is invalid.") \
  X(ERROR_CANTOPEN, 1011, "The configuration registry key could not be opened.") \
  X(ERROR_CANTREAD, 1012, "The configuration registry key could not be read.") \
  X(ERROR_CANTWRITE, 1013, "The configuration registry key could not be written.") \
  X(ERROR_REGISTRY_CORRUPT, 1015, \
    "One of the files containing the system's Registry data had to be " \
    "recovered by use of a log or alternate copy. The recovery was " \
    "successful.") \
  X(ERROR_KEY_DELETED, 1018, \
    "Illegal operation attempted on a registry key that has been marked for " \
    "deletion.") \
  X(ERROR_KEY_HAS_CHILDREN, 1020, \
    "Cannot create a symbolic link in a registry key that already has " \
    "subkeys or values.") \
  X(ERROR_NOTIFY_ENUM_DIR, 1022, \
    "A notify change request is being completed and the information is not " \
    "being returned in the caller's buffer. The caller now needs to " \
    "enumerate the files to find the changes.") \
  X(ERROR_INVALID_SERVICE_CONTROL, 1052, "The requested control is not valid for this service.") \
  X(ERROR_SERVICE_REQUEST_TIMEOUT, 1053, \
    "The service did not respond to the start or control request in a " \
    "timely fashion.") \
  X(ERROR_SERVICE_ALREADY_RUNNING, 1056, "An instance of the service is already running.") \
  X(ERROR_SERVICE_DOES_NOT_EXIST, 1060, \
    "The specified service does not exist as an installed service.") \
  X(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 1061, \
    "The service cannot accept control messages at this time.") \
  X(ERROR_SERVICE_NOT_ACTIVE, 1062, "The service has not been started.") \
  X(ERROR_SERVICE_MARKED_FOR_DELETE, 1072, "The specified service has been marked for deletion.") \
  X(ERROR_SERVICE_EXISTS, 1073, "The specified service already exists.") \
  X(ERROR_NO_UNICODE_TRANSLATION, 1113, \
    "No mapping for the Unicode character exists in the target multi-byte code page.") \
  X(ERROR_DLL_INIT_FAILED, 1114, \
    "A dynamic link library (DLL) initialization routine failed.") \
  X(ERROR_IO_DEVICE, 1117, "The request could not be performed because of an I/O device error.") \
  X(ERROR_DEVICE_NOT_CONNECTED, 1167, "The device is not connected.") \
  X(ERROR_NOT_FOUND, 1168, "Element not found.") \
  X(ERROR_CANCELLED, 1223, "The operation was canceled by the user.") \
  X(ERROR_FILE_CORRUPT, 1392, "The file or directory is corrupted and unreadable.") \
  X(ERROR_DISK_CORRUPT, 1393, "The disk structure is corrupted and unreadable.") \
  X(ERROR_INVALID_WINDOW_HANDLE, 1400, "Invalid window handle.") \
  X(ERROR_INVALID_MENU_HANDLE, 1401, "Invalid menu handle.") \
  X(ERROR_INVALID_HOOK_HANDLE, 1404, "Invalid hook handle.") \
  X(ERROR_CLASS_ALREADY_EXISTS, 1410, "Class already exists.") \
  X(ERROR_CLASS_DOES_NOT_EXIST, 1411, "Class does not exist.") \
  X(ERROR_CLASS_HAS_WINDOWS, 1412, "Class still has open windows.") \
  X(ERROR_INVALID_HOOK_FILTER, 1426, "Invalid hook procedure type.") \
  X(ERROR_INVALID_FILTER_PROC, 1427, "Invalid hook procedure.") \
  X(ERROR_HOOK_NEEDS_HMOD, 1428, "Cannot set nonlocal hook without a module handle.") \
  X(ERROR_TIMEOUT, 1460, "This operation returned because the timeout period expired.") \
  X(ERROR_RESOURCE_DATA_NOT_FOUND, 1812, \
    "The specified image file did not contain a resource section.") \
  X(ERROR_RESOURCE_TYPE_NOT_FOUND, 1813, \
    "The specified resource type cannot be found in the image file.") \
  X(ERROR_RESOURCE_NAME_NOT_FOUND, 1814, \
    "The specified resource name cannot be found in the image file.") \
  X(ERROR_NOT_ENOUGH_QUOTA, 1816, /* a fixed-size table (file locks) is full */ \
    "Not enough quota is available to process this command.")
// clang-format on
