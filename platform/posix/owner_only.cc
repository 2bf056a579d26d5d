/*
 * Creates owner-only files and folders and replaces files whole. MakeOwnerDirs and EnsureOwnerDir
 * build on MakeOwnerDir. ReplaceFileContents writes to a temporary file, closes it, then renames
 * it into place.
 */
#include "posix/owner_only.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nvplat {

int OpenOwnerFile(const std::string& path, int flags) {
  return OpenNoIntr(path.c_str(), flags | O_CREAT, kOwnerFileMode);
}

int MakeOwnerDir(const std::string& path) { return mkdir(path.c_str(), kOwnerDirMode); }

// Makes each prefix ending before a '/' and then the whole path: "/x/y" tries "/x" and "/x/y"; the
// empty prefix before a leading '/' is skipped, and errors such as EEXIST are ignored.
void MakeOwnerDirs(const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string partial = path.substr(0, next);
    if (!partial.empty()) MakeOwnerDir(partial);
    pos = next + 1;
  }
}

int EnsureOwnerDir(const std::string& path) {
  // EEXIST falls through so that whatever is already there gets checked.
  if (MakeOwnerDir(path) != 0 && errno != EEXIST) return errno;
  struct stat st;
  // lstat does not follow links, so a link to a folder is refused as not a folder.
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return EACCES;
  if ((st.st_mode & kGroupOtherBits) != 0 && chmod(path.c_str(), kOwnerDirMode) != 0) return errno;
  return 0;
}

namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int ReplaceFileContents(const std::string& path, const std::string& temp, const std::string& data,
                        bool durable) {
  UniqueFd fd(OpenOwnerFile(temp, O_WRONLY | O_TRUNC));
  if (!fd.valid()) return errno;
  int err = 0;
  if (WriteFull(fd.get(), data.data(), data.size()) < 0 || (durable && FsyncNoIntr(fd.get()) != 0)) {
    err = errno;
  }
  // The file is closed before the rename, so the name only ever points at finished contents.
  fd.reset();
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  if (durable) {
    UniqueFd dir(OpenNoIntr(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY));
    // Fsyncing the folder makes the rename itself durable. A failure to open or sync it is not
    // reported, because the new contents are already in place.
    if (dir.valid()) FsyncNoIntr(dir.get());  // makes the rename itself durable
  }
  return 0;
}

ExclusiveFlock::ExclusiveFlock(const std::string& path) : fd_(OpenOwnerFile(path, O_RDWR)) {
  if (fd_.valid()) FlockNoIntr(fd_.get(), LOCK_EX);
}

}  // namespace nvplat
