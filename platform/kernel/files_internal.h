// File handles and helpers shared by the file, find and pending-move sources
// of the layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/handles.h"
#include "nvplat/modes.h"
#include "posix/fd.h"
#include "range_locks.h"
#include "win32/files.h"

namespace nvplat {

// Error number for a call that failed with `err` on `host_path`: ENOENT
// becomes ERROR_FILE_NOT_FOUND when the parent folder exists and
// ERROR_PATH_NOT_FOUND when it does not; anything else goes through
// ErrorFromErrno.
DWORD ErrorForPath(int err, const std::string& host_path);
// The host path of a drive path given to a file call, or nullopt with
// ERROR_PATH_NOT_FOUND (null, empty, UNC or outside every drive).
std::optional<std::string> HostPathArg(LPCSTR path);

// An open file or folder. One host descriptor per handle, so each handle is
// its own open file description: its byte-range locks and its share-mode
// claims belong to it alone.
class FileObject : public KernelObject {
 public:
  FileObject(int fd, std::string host_path, DWORD access, bool directory, bool delete_on_close)
      : fd_(fd),
        host_path_(std::move(host_path)),
        access_(access),
        directory_(directory),
        delete_on_close_(delete_on_close) {}
  ~FileObject() override;

  int fd() const { return fd_; }
  const std::string& host_path() const { return host_path_; }
  DWORD access() const { return access_; }
  bool directory() const { return directory_; }

  // Byte ranges locked through this handle (LockFile), kept so that an
  // overlapping second lock through the same handle fails and an unlock must
  // name a range exactly as it was locked.
  struct Range {
    uint64_t offset;
    uint64_t count;
  };
  std::mutex locks_mu;
  std::vector<Range> locks;
  // The same ranges in the machine's lock table. Under locks_mu.
  RangeLockOwner range_owner;

 private:
  int fd_;
  std::string host_path_;
  DWORD access_;
  bool directory_;
  bool delete_on_close_;
};

// FALSE with ERROR_SHARING_VIOLATION when an open handle anywhere on the
// machine refuses deletion of the file (opened without FILE_SHARE_DELETE).
// TRUE when nothing stands in the way (also when the file cannot be opened to
// look, e.g. it is missing; the caller's own call then reports that).
bool DeletionAllowed(const std::string& host_path);

// The attributes of the item at host_path, described by its own lstat()
// result `st` (a symbolic link is not followed): FILE_ATTRIBUTE_REPARSE_POINT
// for a link, plus FILE_ATTRIBUTE_DIRECTORY when it leads to a folder;
// FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_READONLY from the mode
// otherwise; FILE_ATTRIBUTE_HIDDEN when `hidden`; FILE_ATTRIBUTE_NORMAL when
// none applies. Defined in files_ops.cc; find.cc describes its entries with it.
DWORD AttributesOf(const std::string& host_path, const struct stat& st, bool hidden);

}  // namespace nvplat
