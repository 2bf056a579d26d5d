// Whole-file operations: copy, move (with the delayed form recorded by
// pending_moves.cc), attributes, folders and the temporary folder.
//
// Attributes come from the host: FILE_ATTRIBUTE_DIRECTORY for folders,
// FILE_ATTRIBUTE_READONLY when no write bit is set, FILE_ATTRIBUTE_HIDDEN for
// names that start with '.', FILE_ATTRIBUTE_NORMAL when none of these holds.
// A symbolic link is described, copied, moved and removed as the link itself
// (FILE_ATTRIBUTE_REPARSE_POINT), as the platform treats its links, so that
// no walk over a tree leaves the tree through one.
// SetFileAttributesA changes only the read-only state (it clears every write
// bit, or gives the owner write permission back); hidden follows the name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files_internal.h"
#include "posix/owner_only.h"
#include "win32/machine.h"

namespace nvplat {

bool RecordPendingMove(const std::string& source_host, const std::string& target_host,
                       bool replace);  // pending_moves.cc

namespace {

// A drive root ("C:\") is where a host directory is mapped; removing or
// moving it would take the whole drive away.
bool IsDriveRoot(const std::string& host) {
  for (const Drive& d : Drives()) {
    if (d.host_dir == host) return true;
  }
  return false;
}

bool LastComponentHidden(const std::string& host) {
  size_t slash = host.find_last_of('/');
  std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  return name.size() > 1 && name[0] == '.' && name != "..";
}

// Copies a regular file's bytes, permissions and modification time from one
// host path to another. The target is created (or replaced when `replace`);
// a failed copy removes what it wrote. The last error is set on failure.
bool CopyHostFile(const std::string& from, const std::string& to, bool replace,
                  bool write_through) {
  // Opening through CreateFileA honours the share modes of other handles.
  auto from_drive = HostToDrive(from);
  auto to_drive = HostToDrive(to);
  if (!from_drive || !to_drive) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  HANDLE in = CreateFileA(from_drive->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  struct stat st;
  fstat(FileDescriptor(in), &st);
  if (!S_ISREG(st.st_mode)) {
    CloseHandle(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  HANDLE out = CreateFileA(to_drive->c_str(), GENERIC_WRITE, 0, nullptr,
                           replace ? CREATE_ALWAYS : CREATE_NEW,
                           write_through ? FILE_FLAG_WRITE_THROUGH : 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(in);
    SetLastError(error);
    return false;
  }
  int in_fd = FileDescriptor(in), out_fd = FileDescriptor(out);
  bool ok = true;
  int err = 0;
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    ssize_t n = ReadFull(in_fd, buffer, sizeof buffer, offset);
    if (n < 0 || (n > 0 && WriteFull(out_fd, buffer, size_t(n), offset) != n)) {
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    offset += n;
  }
  if (ok) {
    fchmod(out_fd, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out_fd, times);
  }
  CloseHandle(out);
  CloseHandle(in);
  if (!ok) {
    unlink(to.c_str());
    SetLastErrorFromErrno(err);
  }
  return ok;
}

// The target text of the symbolic link at `host`, as stored (never
// resolved); nullopt with the last error set when it cannot be read.
std::optional<std::string> LinkText(const std::string& host) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = readlink(host.c_str(), text.data(), text.size());
    if (n < 0) {
      SetLastError(ErrorForPath(errno, host));
      return std::nullopt;
    }
    if (size_t(n) < text.size()) {
      text.resize(size_t(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Makes `to` a symbolic link with the same target text as the link `from`,
// as cp -a does; the target is neither followed nor required to exist.
// An existing `to` is replaced only when `replace` (and never a folder): the
// new link is made aside and renamed over it, so `to` is never missing.
bool CopyHostLink(const std::string& from, const std::string& to, bool replace) {
  auto text = LinkText(from);
  if (!text) return false;
  if (symlink(text->c_str(), to.c_str()) == 0) return true;
  int err = errno;
  struct stat dst;
  if (err != EEXIST || !replace || lstat(to.c_str(), &dst) != 0 || S_ISDIR(dst.st_mode)) {
    SetLastError(err == EEXIST ? (replace ? ERROR_ACCESS_DENIED : ERROR_FILE_EXISTS)
                               : ErrorForPath(err, to));
    return false;
  }
  std::string aside = to + ".nvlink." + std::to_string(getpid());
  unlink(aside.c_str());
  if (symlink(text->c_str(), aside.c_str()) != 0 || rename(aside.c_str(), to.c_str()) != 0) {
    err = errno;
    unlink(aside.c_str());
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

}  // namespace

DWORD AttributesOf(const std::string& host_path, const struct stat& st, bool hidden) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    // The link itself; a folder link is still a folder to whoever lists it,
    // but one to remove as a link, never to walk into.
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (stat(host_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else {
    if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (hidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace nvplat

extern "C" {

BOOL CopyFileA(LPCSTR existing, LPCSTR destination, BOOL fail_if_exists) {
  return CopyFileExA(existing, destination, nullptr, nullptr, nullptr,
                     fail_if_exists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL CopyFileExA(LPCSTR existing, LPCSTR destination, LPPROGRESS_ROUTINE progress,
                 LPVOID /*data*/, LPBOOL cancel, DWORD flags) {
  if (progress != nullptr || (cancel != nullptr && *cancel)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto from = nvplat::HostPathArg(existing);
  if (!from) return FALSE;
  auto to = nvplat::HostPathArg(destination);
  if (!to) return FALSE;
  const bool replace = !(flags & COPY_FILE_FAIL_IF_EXISTS);
  struct stat st;
  bool link = (flags & COPY_FILE_COPY_SYMLINK) && lstat(from->c_str(), &st) == 0 &&
              S_ISLNK(st.st_mode);
  bool ok = link ? nvplat::CopyHostLink(*from, *to, replace)
                 : nvplat::CopyHostFile(*from, *to, replace, false);
  if (!ok) return FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR destination, DWORD flags) {
  auto from = nvplat::HostPathArg(existing);
  if (!from) return FALSE;
  std::optional<std::string> to;
  if (destination != nullptr) {
    to = nvplat::HostPathArg(destination);
    if (!to) return FALSE;
  } else if (!(flags & MOVEFILE_DELAY_UNTIL_REBOOT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (nvplat::IsDriveRoot(*from) || (to && nvplat::IsDriveRoot(*to))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // Carried out at the next machine start, when whatever keeps the file in
    // use now has ended; the source may be missing by then.
    if (!nvplat::RecordPendingMove(*from, to ? *to : std::string(), replace)) return FALSE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  struct stat src;
  if (lstat(from->c_str(), &src) != 0) {
    SetLastError(nvplat::ErrorForPath(errno, *from));
    return FALSE;
  }
  if (*from == *to) return TRUE;
  struct stat dst;
  bool target_exists = lstat(to->c_str(), &dst) == 0;
  if (target_exists) {
    // The same item under another spelling is a rename in place; anything
    // else needs permission to replace, and never replaces a folder.
    bool same = dst.st_ino == src.st_ino && dst.st_dev == src.st_dev;
    if (!same && (!replace || S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode))) {
      SetLastError(replace ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (!same && !nvplat::DeletionAllowed(*to)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
  }
  if (S_ISREG(src.st_mode) && !nvplat::DeletionAllowed(*from)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (!target_exists || replace) {
    // Without REPLACE_EXISTING the rename must not replace a target that
    // appeared since the look above.
    unsigned rename_flags = target_exists ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), rename_flags) == 0) {
      return TRUE;
    }
  }
  int err = errno;
  if (err == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (err != EXDEV) {
    SetLastError(nvplat::ErrorForPath(err, *to));
    return FALSE;
  }
  // Another file system: files may be copied and the original removed, and
  // a symbolic link is made again there (never followed); folders cannot
  // move there, as on the platform.
  const bool link = S_ISLNK(src.st_mode);
  if (!(flags & MOVEFILE_COPY_ALLOWED) || !(S_ISREG(src.st_mode) || link)) {
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return FALSE;
  }
  bool copied = link ? nvplat::CopyHostLink(*from, *to, replace)
                     : nvplat::CopyHostFile(*from, *to, replace, flags & MOVEFILE_WRITE_THROUGH);
  if (!copied) return FALSE;
  if (unlink(from->c_str()) != 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR destination) {
  return MoveFileExA(existing, destination, MOVEFILE_COPY_ALLOWED);
}

DWORD GetFileAttributesA(LPCSTR path) {
  auto host = nvplat::HostPathArg(path);
  if (!host) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (lstat(host->c_str(), &st) != 0) {
    SetLastError(nvplat::ErrorForPath(errno, *host));
    return INVALID_FILE_ATTRIBUTES;
  }
  return nvplat::AttributesOf(*host, st,
                              nvplat::LastComponentHidden(*host) && !nvplat::IsDriveRoot(*host));
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  auto host = nvplat::HostPathArg(path);
  if (!host) return FALSE;
  struct stat st;
  if (stat(host->c_str(), &st) != 0) {
    SetLastError(nvplat::ErrorForPath(errno, *host));
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    mode &= ~mode_t(0222);
  } else if ((mode & 0222) == 0) {
    mode |= S_IWUSR;
  }
  if (mode != (st.st_mode & 07777) && chmod(host->c_str(), mode) != 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES /*security*/) {
  auto host = nvplat::HostPathArg(path);
  if (!host) return FALSE;
  if (mkdir(host->c_str(), 0777) != 0) {
    int err = errno;
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : nvplat::ErrorForPath(err, *host));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
  auto host = nvplat::HostPathArg(path);
  if (!host) return FALSE;
  if (nvplat::IsDriveRoot(*host)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat st;
  if (lstat(host->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A folder link goes as a link; rmdir() would refuse it and anything
    // that follows it would reach the folder it points at.
    struct stat target;
    if (stat(host->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    if (unlink(host->c_str()) != 0) {
      SetLastError(nvplat::ErrorForPath(errno, *host));
      return FALSE;
    }
    return TRUE;
  }
  if (rmdir(host->c_str()) != 0) {
    int err = errno;
    SetLastError(err == ENOTDIR ? ERROR_DIRECTORY : nvplat::ErrorForPath(err, *host));
    return FALSE;
  }
  return TRUE;
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  // The host's temporary folder when it lies on a drive, else the Temp
  // folder beside the system directory (C:\Windows\Temp), created on demand.
  std::optional<std::string> drive_path;
  for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = getenv(var);
    if (value != nullptr && value[0] == '/') {
      drive_path = nvplat::HostToDrive(value);
      if (drive_path) break;
    }
  }
  if (!drive_path) {
    std::string system = nvplat::SystemDirectory();
    size_t slash = system.find_last_of('\\');
    std::string parent = system.substr(0, slash == std::string::npos ? system.size() : slash);
    if (parent.size() == 2) parent += '\\';
    drive_path = parent + (parent.back() == '\\' ? "" : "\\") + "Temp";
    if (auto host = nvplat::DriveToHost(*drive_path)) {
      nvplat::MakeOwnerDir(*host);
    } else {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return 0;
    }
  }
  std::string text = *drive_path;
  if (text.back() != '\\') text += '\\';
  if (buffer == nullptr || size < text.size() + 1) return DWORD(text.size() + 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return DWORD(text.size());
}

}  // extern "C"
