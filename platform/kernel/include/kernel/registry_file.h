// Durable, shared rewriting of the machine's small text files (the registry
// and the profiles).
//
// Every change is a read-modify-write: take the exclusive lock on a lock file
// (an open-file-description lock, so two handles of one process exclude each
// other just as two processes do), read the current file, write the new
// contents to "<file>.new", fsync it, rename it over the file and fsync the
// directory. Readers need no lock: the rename replaces the whole file at once,
// so they see either the old or the new contents, never a torn mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "win32/base.h"

namespace nvplat {

// Holds an exclusive lock on a lock file for its lifetime.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  // Opens (creating, mode 0600) and locks path, waiting for other holders.
  // ERROR_SUCCESS or the platform error number.
  DWORD Acquire(const std::string& path);

 private:
  int fd_ = -1;
};

// What identifies one version of a file cheaply.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const;
};
// The stamp of the file `st` describes.
void StampFrom(const struct stat& st, FileStamp* stamp);

// Reads the whole file. A missing file gives ERROR_SUCCESS with
// stamp->exists false and empty contents. Other failures give their error
// number.
DWORD ReadFileWithStamp(const std::string& path, std::string* contents, FileStamp* stamp);
// The stamp of a file and its first bytes (up to `head_size`), with one open.
DWORD ReadFileHead(const std::string& path, size_t head_size, std::string* head, FileStamp* stamp);
// Replaces path with contents durably (temp file, fsync, rename, fsync of the
// folder); mode 0600. REQUIRES: the caller holds the file's lock.
DWORD ReplaceFileDurably(const std::string& path, const std::string& contents);

}  // namespace nvplat
