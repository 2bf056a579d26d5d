/*
 * Reads a file, whole or up to a byte limit, along with a stamp of its device, inode, size and
 * modification and change times, so that two reads can be compared to tell whether the file
 * changed. A missing file reads as empty, with a stamp marked as not existing. ExclusiveFileLock
 * holds a write lock on the whole file through its own open file description until the object is
 * destroyed.
 */
#include "kernel/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/ofd_lock.h"
#include "posix/owner_only.h"

namespace nvplat {
namespace {

// Both outputs are cleared first, so every error return leaves them empty, and a missing file
// succeeds with exists false.
DWORD ReadImpl(const std::string& path, size_t limit, std::string* contents, FileStamp* stamp) {
  *stamp = FileStamp{};
  contents->clear();
  UniqueFd fd(OpenNoIntr(path.c_str(), O_RDONLY));
  if (!fd.valid()) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    return ErrorFromErrno(errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ErrorFromErrno(errno);
  // The stamp comes from the open descriptor, so it describes the file actually read even if the
  // path is replaced meanwhile.
  StampFrom(st, stamp);
  int err = ReadRest(fd.get(), contents, limit);
  return err == 0 ? ERROR_SUCCESS : ErrorFromErrno(err);
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  if (exists != o.exists) return false;
  // Two missing files compare equal whatever their other fields hold.
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) close(fd_);  // closing the description releases its lock
}

DWORD ExclusiveFileLock::Acquire(const std::string& path) {
  int fd = OpenOwnerFile(path, O_RDWR);
  if (fd < 0) return ErrorFromErrno(errno);
  if (!WaitOfdLock(fd, F_WRLCK, 0, 0)) {  // the whole file
    DWORD error = ErrorFromErrno(errno);
    close(fd);
    return error;
  }
  fd_ = fd;
  return ERROR_SUCCESS;
}

DWORD ReadFileWithStamp(const std::string& path, std::string* contents, FileStamp* stamp) {
  return ReadImpl(path, SIZE_MAX, contents, stamp);
}

DWORD ReadFileHead(const std::string& path, size_t head_size, std::string* head, FileStamp* stamp) {
  return ReadImpl(path, head_size, head, stamp);
}

DWORD ReplaceFileDurably(const std::string& path, const std::string& contents) {
  int err = ReplaceFileContents(path, path + ".new", contents, /*durable=*/true);
  if (err == ENOENT) return ERROR_PATH_NOT_FOUND;  // no folder
  return err == 0 ? ERROR_SUCCESS : ErrorFromErrno(err);
}

void StampFrom(const struct stat& st, FileStamp* stamp) {
  stamp->exists = true;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime = st.st_mtim;
  stamp->ctime = st.st_ctim;
}

}  // namespace nvplat
