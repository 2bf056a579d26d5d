// Files, folders and byte-range locks.
//
// Paths are drive paths (see machine.h); a path outside every mapped drive
// fails with ERROR_PATH_NOT_FOUND. "\\.\NAME" opens the device of a running
// driver (services.h).
//
// Sharing: CreateFileA enforces share modes between all open handles of the
// machine (across processes and within one process): an open whose access
// conflicts with the share mode of an existing handle, or whose share mode
// refuses the access of an existing handle, fails with
// ERROR_SHARING_VIOLATION. A handle opened with no data access (access 0)
// takes part in no sharing check. DeleteFileA and MoveFileExA fail with
// ERROR_SHARING_VIOLATION while some handle of the file does not share
// deletion (FILE_SHARE_DELETE), where the host would unlink a file in use.
//
// Locks: LockFile/UnlockFile are byte-range locks owned by the handle, kept
// in a table that every process of the machine maps (under the machine root),
// so they conflict between processes and between two handles of one process,
// and are freed when the handle is closed or the process dies. Taking a free
// range and releasing one make no system call.
// Locking a range that overlaps a range locked through another handle fails
// at once with ERROR_LOCK_VIOLATION, also when the overlapping range was
// locked through the same handle. UnlockFile must name a range exactly as it
// was locked through that handle, else it fails with ERROR_NOT_LOCKED.
// Ranges are 64-bit, non-empty, and end below 2^62 (ERROR_INVALID_PARAMETER
// otherwise): the bytes above belong to the sharing bookkeeping.
//
// Locks are advisory: ReadFile and WriteFile do not check them (the record
// store reads whole blocks that contain other processes' lock bytes).
#pragma once

#include <string>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD DELETE = 0x00010000u;
// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
// A symbolic link (the link itself, not what it points at).
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
// SetFilePointer origins.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// MoveFileExA flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
// CopyFileExA flags.
constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
constexpr DWORD COPY_FILE_COPY_SYMLINK = 0x800;
// WIN32_FIND_DATAA::dwReserved0 of a symbolic link.
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// Progress reports of CopyFileExA are not offered: the routine must be null.
using LPPROGRESS_ROUTINE = void*;

// Opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a folder for
// watching). FILE_FLAG_WRITE_THROUGH makes every write durable before it
// returns (O_DSYNC); FILE_FLAG_RANDOM_ACCESS is passed on as an access-pattern
// hint. INVALID_HANDLE_VALUE on failure. On success the last error is
// ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file,
// else ERROR_SUCCESS; a refused open changes nothing (no truncation).
// A file the call creates is owner-only: 0600, or 0400 with
// FILE_ATTRIBUTE_READONLY, whatever the umask (the security attributes are
// not used). A symbolic link is followed, as the platform does, except with
// FILE_FLAG_OPEN_REPARSE_POINT: then a path whose last part is a link is
// refused (ERROR_BAD_PATHNAME), since a link itself holds no data to read or
// write here; the folders above it may still be links.
// CREATE_NEW on an existing file: ERROR_FILE_EXISTS. A folder without
// FILE_FLAG_BACKUP_SEMANTICS: ERROR_ACCESS_DENIED. ReadFile needs
// GENERIC_READ, WriteFile and SetEndOfFile GENERIC_WRITE (else
// ERROR_ACCESS_DENIED); any handle may lock, except that on a file the user
// may not write the host cannot place an exclusive lock (ERROR_ACCESS_DENIED).
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
// Reads at the file pointer, or at overlapped->Offset when overlapped is
// given (positioned; the file pointer does not move). *read = bytes read;
// reading at or past the end gives TRUE with 0 bytes. Every call completes
// before it returns, also on handles opened with FILE_FLAG_OVERLAPPED; an
// overlapped->hEvent is then set and InternalHigh holds the byte count.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
// Moves the file pointer; the new low 32 bits (high bits in *distance_high
// when given), or INVALID_SET_FILE_POINTER with the last error set
// (ERROR_NEGATIVE_SEEK before the start). Success sets ERROR_SUCCESS, so a
// position whose low word is 0xFFFFFFFF can be told apart.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
// Low 32 bits of the size; high bits in *size_high when given.
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL LockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD count_low, DWORD count_high);
BOOL UnlockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD count_low,
                DWORD count_high);

// ERROR_ACCESS_DENIED for a folder. A symbolic link (to a file, to a folder or
// to nothing) is removed itself; what it points at is never touched.
BOOL DeleteFileA(LPCSTR path);
// Copies a file's bytes, permissions (the target gets the source's mode, also
// when it replaces a file) and modification time. A symbolic link as source
// is followed: the bytes it leads to are copied. The source is
// opened for reading with read sharing and the target for writing with no
// sharing, so both must be free as such opens need (a file copied onto
// itself gives ERROR_SHARING_VIOLATION). fail_if_exists and an existing
// target: ERROR_FILE_EXISTS. A copy that fails part-way removes the target.
BOOL CopyFileA(LPCSTR existing, LPCSTR destination, BOOL fail_if_exists);
// CopyFileA with flags: COPY_FILE_FAIL_IF_EXISTS, and COPY_FILE_COPY_SYMLINK,
// with which a symbolic link as source is copied as a link holding the same
// target text (never followed; a dangling link is copied too). Other flags
// are ignored. progress must be null and *cancel (when given) FALSE, else
// ERROR_INVALID_PARAMETER.
BOOL CopyFileExA(LPCSTR existing, LPCSTR destination, LPPROGRESS_ROUTINE progress, LPVOID data,
                 LPBOOL cancel, DWORD flags);
// MoveFileExA with MOVEFILE_COPY_ALLOWED.
BOOL MoveFileA(LPCSTR existing, LPCSTR destination);
// Renames a file or folder. An existing target: ERROR_ALREADY_EXISTS unless
// MOVEFILE_REPLACE_EXISTING, which replaces files but never a folder
// (ERROR_ACCESS_DENIED). To another file system only files move, and only
// with MOVEFILE_COPY_ALLOWED (copy, then delete), else ERROR_NOT_SAME_DEVICE.
// A symbolic link moves as a link: renamed, or across file systems recreated
// with the same target text and then removed; what it points at stays.
// A drive root never moves (ERROR_ACCESS_DENIED).
// With MOVEFILE_DELAY_UNTIL_REBOOT the move (or, with a null destination, the
// deletion) is recorded in the machine root and carried out at the next
// machine start, which the layer detects from the kernel's boot id (see
// nvplat::RunPendingMoves).
BOOL MoveFileExA(LPCSTR existing, LPCSTR destination, DWORD flags);
// FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_READONLY when the
// item has no write permission bit, FILE_ATTRIBUTE_HIDDEN for names that
// start with '.', FILE_ATTRIBUTE_NORMAL when none applies. A symbolic link
// is described itself, not followed: FILE_ATTRIBUTE_REPARSE_POINT, with
// FILE_ATTRIBUTE_DIRECTORY when it leads to a folder (as a folder link is on
// the platform), never read-only;
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
DWORD GetFileAttributesA(LPCSTR path);
// Only FILE_ATTRIBUTE_READONLY has an effect: set, it removes every write
// permission bit; clear, it gives the owner write permission back.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
// ERROR_ALREADY_EXISTS, or ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file; a drive root is refused
// with ERROR_ACCESS_DENIED. A symbolic link to a folder is removed itself
// (the folder and its contents stay); a link to anything else gives
// ERROR_DIRECTORY.
BOOL RemoveDirectoryA(LPCSTR path);
// Pattern: a folder path followed by "\*.*", "\*" or a name with '*' and '?'
// wildcards in its last component, matched without regard to case; a pattern
// ending in ".*" also matches names without a dot. The folder is read at
// FindFirstFileA (later changes do not show): "." and ".." first (a drive
// root has neither), then the names in byte order. Names with a '\' or too
// long for cFileName are skipped. Each entry's attributes are those
// GetFileAttributesA gives; a symbolic link has dwReserved0 =
// IO_REPARSE_TAG_SYMLINK and size 0. No match: INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND; a missing folder: ERROR_PATH_NOT_FOUND. FindNextFileA
// ends with FALSE and ERROR_NO_MORE_FILES. A find handle is closed with
// FindClose only (CloseHandle refuses it).
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
// The temporary folder as a drive path ending in '\': $TMPDIR (or $TMP,
// $TEMP) when it lies on a drive, else "Temp" beside the system directory
// (C:\Windows\Temp), created if missing. Returns the length without the
// terminator, or the size needed with it when the buffer is too small.
DWORD GetTempPathA(DWORD size, LPSTR buffer);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/files.h"  // the host-side extensions of this header
