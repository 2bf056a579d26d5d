// Directory watching: ReadDirectoryChangesW over inotify.
//
// A folder opened with CreateFileA(..., FILE_LIST_DIRECTORY, ...,
// FILE_FLAG_BACKUP_SEMANTICS [| FILE_FLAG_OVERLAPPED]) can be watched. The
// first ReadDirectoryChangesW on a handle starts the watch and fixes its
// subtree flag and filter; from then on changes are recorded, also between
// reads, until the handle is closed. Each read hands back the changes recorded
// since the previous one.
//
// Buffer layout (what a read fills; every entry starts on a 4-byte boundary):
//
//   offset  size  field
//   0       4     NextEntryOffset  bytes to the next entry, 0 in the last one
//   4       4     Action           FILE_ACTION_ADDED .. FILE_ACTION_RENAMED_NEW_NAME
//   8       4     FileNameLength   length of FileName in bytes (not characters)
//   12      n     FileName         UTF-16, not zero-terminated
//
// Names are relative to the watched folder with '\' between components
// ("docs\a.txt"). They are converted exactly from the UTF-8 bytes Linux
// gives. A byte that is not part of valid UTF-8 becomes the single code unit
// 0xDC00 + byte (a lone low surrogate, which valid text never contains), so a
// reader that maps such code units back to their byte gets the name on disk
// exactly. Names containing a '\' cannot be written as drive paths and are
// not reported; a rename between such a name and one that can be written is
// reported as the removal of the old name or the addition of the new one.
//
// What is reported, by filter bit:
//   FILE_NOTIFY_CHANGE_FILE_NAME  additions, removals and renames of items that
//                                 are not folders
//   FILE_NOTIFY_CHANGE_DIR_NAME   the same for folders
//   ..._SIZE, ..._LAST_WRITE      content writes (FILE_ACTION_MODIFIED)
//   ..._ATTRIBUTES, ..._SECURITY, ..._CREATION
//                                 attribute, owner and mode changes (MODIFIED)
//   ..._LAST_ACCESS               reads (MODIFIED)
// A rename inside the watched tree gives RENAMED_OLD_NAME then
// RENAMED_NEW_NAME, one after the other; an item moved in from outside is
// ADDED, one moved out is REMOVED. With a subtree watch, a folder created or
// moved in is watched at once and whatever it already holds is reported as
// ADDED; a folder moved out is no longer watched. Changes inside the machine
// root are never reported (they are the platform's own).
//
// Completion: with an OVERLAPPED and a completion routine the call returns at
// once; when changes are available the buffer is filled and the routine is
// run on the calling thread during its next alertable wait (SleepEx(...,
// TRUE)). The error code it receives is
//   ERROR_SUCCESS          bytes > 0: entries in the buffer
//   ERROR_NOTIFY_ENUM_DIR  bytes = 0: changes were lost (the kernel's queue or
//                          watch limit overflowed, or too many changes piled
//                          up unread: more than $NIVORAS_WATCH_QUEUE, default
//                          1048576, per handle); the caller should look at the folder
//                          itself. The entries of earlier reads stay valid and
//                          the watch goes on.
//   ERROR_OPERATION_ABORTED  bytes = 0: the read was cancelled
//                          (nvplat::CancelDirectoryReads) or the handle closed
//   ERROR_ACCESS_DENIED    bytes = 0: the watched folder itself was deleted
// The OVERLAPPED's Internal receives the error code and InternalHigh the byte
// count; with an OVERLAPPED but no routine, its hEvent (if any) is set on
// completion. Without an OVERLAPPED the call blocks until changes are
// available and answers them directly (TRUE with 0 bytes and
// ERROR_NOTIFY_ENUM_DIR as last error after an overflow).
#pragma once

#include <string>

#include "win32/base.h"
#include "win32/files.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x00000004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x00000008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x00000020;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x00000040;
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x00000100;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
using PFILE_NOTIFY_INFORMATION = FILE_NOTIFY_INFORMATION*;

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error_code, DWORD bytes_transferred,
                                                 LPOVERLAPPED overlapped);

// Reads the changes of a watched folder (above). Returns FALSE with
//   ERROR_INVALID_HANDLE     the handle is not an open folder handle
//   ERROR_DIRECTORY          the handle is a file, not a folder
//   ERROR_INVALID_PARAMETER  no buffer, a buffer shorter than one entry or not
//                            4-byte aligned, an empty filter, or a read already
//                            outstanding on this handle
//   ERROR_ACCESS_DENIED      the watched folder has been deleted
//   ERROR_TOO_MANY_OPEN_FILES  no inotify instance left
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length,
                           BOOL watch_subtree, DWORD notify_filter, LPDWORD bytes_returned,
                           LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completion_routine);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/dirwatch.h"  // the host-side extensions of this header
