#include "kernel/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nvplat {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}


DWORD ReadAll(int fd, size_t limit, std::string* out) {
  out->clear();
  char buffer[65536];
  while (out->size() < limit) {
    size_t want = std::min(sizeof buffer, limit - out->size());
    ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  return ERROR_SUCCESS;
}

DWORD ReadImpl(const std::string& path, size_t limit, std::string* contents, FileStamp* stamp) {
  *stamp = FileStamp{};
  contents->clear();
  int fd = OpenRetry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    return ErrorFromErrno(errno);
  }
  struct stat st;
  DWORD result = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    result = ErrorFromErrno(errno);
  } else {
    StampFrom(st, stamp);
    result = ReadAll(fd, limit, contents);
  }
  close(fd);
  return result;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  if (exists != o.exists) return false;
  if (!exists) return true;
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) close(fd_);  // closing the description releases its lock
}

DWORD ExclusiveFileLock::Acquire(const std::string& path) {
  int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return ErrorFromErrno(errno);
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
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
  std::string temp = path + ".new";
  int fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);  // no folder
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      DWORD error = ErrorFromErrno(errno);
      close(fd);
      unlink(temp.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    DWORD error = ErrorFromErrno(errno);
    close(fd);
    unlink(temp.c_str());
    return error;
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    DWORD error = ErrorFromErrno(errno);
    unlink(temp.c_str());
    return error;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0                ? std::string("/")
                                                : path.substr(0, slash);
  int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);  // makes the rename itself durable
    close(dfd);
  }
  return ERROR_SUCCESS;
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
