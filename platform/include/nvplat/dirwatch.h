// Host-side extensions to win32/dirwatch.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <functional>
#include <string>

#include "win32/dirwatch.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// Completes the outstanding read on a watched folder handle with
// ERROR_OPERATION_ABORTED (its routine still runs, on its thread, at that
// thread's next alertable wait); a blocking read returns FALSE with that
// error. Changes recorded meanwhile are kept for the next read. Any thread
// may call it. FALSE with ERROR_NOT_FOUND when nothing was outstanding.
BOOL CancelDirectoryReads(HANDLE directory);

// Brings every directory watch of this process up to date, for a program
// that must not act on a state half-way: every change the kernel recorded
// before the call (both halves of a rename inside a watched tree are
// recorded before the rename returns) is read, a rename half still alone
// after its short pairing wait becomes a removal or an addition, and the call
// returns once all of it was answered to the watches' reads and their
// completion routines have run (or their handles were closed). The reads
// must be kept going meanwhile by their own threads, so the caller must hold
// nothing a completion routine waits for. TRUE when done; FALSE with
// ERROR_TIMEOUT when that took longer than timeout_ms (what was done stays).
BOOL SyncDirectoryWatches(DWORD timeout_ms);

// Tells whether a host folder is still the one it was when the object was
// made: Gone() once it was deleted or renamed away, or another folder (or
// anything else) took its path. Any thread.
class FolderPresence {
 public:
  explicit FolderPresence(const std::string& host_path);
  bool Gone() const;

 private:
  std::string path_;
  bool known_ = false;
  unsigned long long device_ = 0, inode_ = 0;
};

// Testing: `hook` (none by default) runs on each reader thread of the
// process with the watched root's real path: with handled = false right
// before the reader reads the kernel's queue, and with handled = true once
// what that read brought is queued (and the consumer told). A test blocks in
// the first call to hold one engine back while the kernel's queue fills
// behind it, as a reader starved of the processor is held back, and waits
// for the second to know that a read was handled. The hook must return
// before the watch is stopped.
void SetTreeWatchReadHook(std::function<void(const std::string& root, bool handled)> hook);

}  // namespace nvplat

NVPLAT_EXPORTS_END
