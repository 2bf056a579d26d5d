// Host-side extensions to win32/files.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <string>

#include "win32/files.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Carries out the delayed moves and deletions recorded by MoveFileExA when
// the kernel's boot id differs from the one recorded with them (or always,
// with force = true, which tests use to simulate a restart). Returns the
// number carried out (an entry whose source is already gone needs nothing
// and is not counted); entries that fail are reported on the debug channel
// and dropped.
// Entries recorded during the current boot stay. Called at the start of every program that uses the
// layer's machine-start services (nvmon, the installer).
int RunPendingMoves(bool force = false);

// Drops every delayed move or deletion whose source or target is host_path,
// so a file put in place again (a program reinstalled before the restart that
// would delete it) survives. Returns the number of entries dropped.
int CancelPendingMoves(const std::string& host_path);

// The host file descriptor behind a file handle, or -1 (for the layer's own
// services, such as directory watching).
int FileDescriptor(HANDLE file);
// The host path a file or folder handle was opened with, or "".
std::string FileHostPath(HANDLE file);

// The number of system calls this process has made for byte-range locks so
// far: joining the machine's lock table once, and checking whether the
// holder of a range that stands in the way is still alive. Taking a free
// range and releasing one cost none. For measurements; thread-safe.
uint64_t RangeLockSystemCalls();

// Change stamps: one number per file (by device and inode) in the machine's
// lock table, for processes that share a file to learn cheaply whether
// anyone changed it. A writer calls NewFileChangeStamp before it changes
// the file (while it holds the lock that keeps readers out); a reader that
// gets the stamp it saw last, not 0, knows that no writer has started since.
// NewFileChangeStamp returns the new stamp, which no file had before, or 0
// when the table cannot be used. FileChangeStamp returns the current stamp,
// or 0 when the file has none (the table keeps a limited number and may
// drop a file's stamp; its readers then look at the file). Neither makes a
// system call once the handle has taken part in the table.
uint64_t FileChangeStamp(HANDLE file);
uint64_t NewFileChangeStamp(HANDLE file);

}  // namespace nvplat

NVPLAT_EXPORTS_END
