// Owner-only files and folders by name: what the layer keeps under the
// machine root (lock files, tables, socket folders) is created 0600/0700
// whatever the umask, opened close-on-exec, with interrupted calls retried.
#pragma once

#include <string>

#include "nvplat/modes.h"
#include "posix/fd.h"

namespace nvplat {

// Opens path with `flags` (O_RDWR, O_WRONLY | O_TRUNC, O_APPEND,
// O_NOFOLLOW, ...), creating it with kOwnerFileMode when missing. The
// descriptor, or -1 with errno set.
int OpenOwnerFile(const std::string& path, int flags);

// mkdir(path, kOwnerDirMode). 0, or -1 with errno set (EEXIST when something
// is there already).
int MakeOwnerDir(const std::string& path);
// mkdir -p: every missing folder on the way to path is made with
// kOwnerDirMode; folders already there are left as they are. Failures are
// not reported (the caller's next use of the path tells).
void MakeOwnerDirs(const std::string& path);
// Makes path an owner-only folder of this user: creates it when missing and
// takes the group's and others' bits away when it has any. 0, EACCES when
// something else is there (a file, a link, a folder of another user), or the
// errno of the failed call.
int EnsureOwnerDir(const std::string& path);

// Writes `data` to `temp` (created owner-only, truncated) and renames it over
// `path`, so a reader sees the old contents or the new, never a part. With
// `durable`, the data and then the rename reach the disk (fsync of the file
// and of its folder) before the call returns. 0, or the errno of the step
// that failed; the temporary file is then removed.
int ReplaceFileContents(const std::string& path, const std::string& temp, const std::string& data,
                        bool durable);

// An exclusive flock(2) on a lock file, taken at construction (waiting for
// other holders) and released with the object. The file is created
// owner-only when missing.
class ExclusiveFlock {
 public:
  explicit ExclusiveFlock(const std::string& path);
  // False when the lock file could not be opened (errno tells); the lock is
  // then not held.
  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace nvplat
