// Files: CreateFileA with machine-wide share modes, reads and writes,
// the file pointer, size, flush and byte-range locks.
//
// Share modes. The host has no share modes, so every handle records what it
// does and what it refuses as shared open-file-description locks on single
// bytes of the file itself, far beyond any range LockFile accepts:
//
//   offset 2^62 + 1   has read access        2^62 + 4   refuses readers
//          2^62 + 2   has write access       2^62 + 5   refuses writers
//          2^62 + 3   has delete access      2^62 + 6   refuses deletion
//
// An opener looks for a lock on the opposite byte of each thing it wants and
// each thing it refuses (F_OFD_GETLK sees the locks of every other open file
// description, in this process or any other) and then takes its own bytes.
// Look and take happen under flock() on the same file (the "gate"), which
// excludes other openers but no reader or writer. The claims vanish with the
// descriptor: at CloseHandle, or when the process dies.
//
// Byte-range locks (LockFile) are entries of the machine's lock table
// (range_locks.cc), owned by the handle, so two handles of one process
// conflict as two processes do, closing another handle of the same file does
// not drop them, and a process's locks vanish when it dies.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kernel/device_opener.h"
#include "files_internal.h"
#include "posix/ofd_lock.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace nvplat {
namespace {

constexpr off_t kShareBase = off_t{1} << 62;
constexpr int kHasRead = 1, kHasWrite = 2, kHasDelete = 3;
constexpr int kDenyRead = 4, kDenyWrite = 5, kDenyDelete = 6;
// LockFile ranges must end below the share bytes.
constexpr uint64_t kLockLimit = uint64_t{1} << 62;

bool ByteClaimedByOthers(int fd, int byte) {
  return OfdLockedByOthers(fd, F_WRLCK, kShareBase + byte, 1, /*if_unknown=*/false);
}

bool ClaimByte(int fd, int byte) { return SetOfdLock(fd, F_RDLCK, kShareBase + byte, 1); }

class Gate {
 public:
  explicit Gate(int fd) : fd_(fd) { FlockNoIntr(fd_, LOCK_EX); }
  ~Gate() { flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// What a handle does and refuses.
struct ShareClaims {
  bool read, write, del;
  bool deny_read, deny_write, deny_delete;
};

// Under the gate: checks the claims against every other handle of the file
// and records them. False (sharing violation) when they conflict.
bool CheckAndClaim(int fd, const ShareClaims& c) {
  Gate gate(fd);
  if ((c.read && ByteClaimedByOthers(fd, kDenyRead)) ||
      (c.write && ByteClaimedByOthers(fd, kDenyWrite)) ||
      (c.del && ByteClaimedByOthers(fd, kDenyDelete)) ||
      (c.deny_read && ByteClaimedByOthers(fd, kHasRead)) ||
      (c.deny_write && ByteClaimedByOthers(fd, kHasWrite)) ||
      (c.deny_delete && ByteClaimedByOthers(fd, kHasDelete))) {
    return false;
  }
  // A shared lock needs a readable descriptor; every descriptor this file
  // opens is readable except the rare write-only fallback, whose claims then
  // go unrecorded.
  const std::pair<bool, int> bytes[] = {{c.read, kHasRead},         {c.write, kHasWrite},
                                        {c.del, kHasDelete},        {c.deny_read, kDenyRead},
                                        {c.deny_write, kDenyWrite}, {c.deny_delete, kDenyDelete}};
  for (const auto& [wanted, byte] : bytes) {
    if (wanted) ClaimByte(fd, byte);
  }
  return true;
}

std::shared_ptr<FileObject> LookupFile(HANDLE file) {
  return LookupHandleAs<FileObject>(file);
}

std::atomic<DeviceOpener> g_device_opener{nullptr};

bool IsDevicePath(const char* path) {
  return strncmp(path, "\\\\.\\", 4) == 0 || strncmp(path, "//./", 4) == 0;
}

// Opens a file for a handle. Descriptors are opened read-write whenever the
// file allows it, even for a read-only handle: an exclusive byte-range lock
// needs a writable descriptor on the host, while the platform lets any handle
// lock. The handle's own access is enforced by ReadFile and WriteFile.
int OpenForHandle(const std::string& host, int extra, mode_t mode, bool want_read,
                  bool want_write) {
  int fd = OpenNoIntr(host.c_str(), O_RDWR | extra, mode);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
    int saved = errno;
    if (!want_write) {
      fd = OpenNoIntr(host.c_str(), O_RDONLY | extra, mode);
    } else if (!want_read) {
      fd = OpenNoIntr(host.c_str(), O_WRONLY | extra, mode);
    }
    if (fd < 0 && errno == ENOENT) errno = saved;
  }
  return fd;
}

}  // namespace

void SetDeviceOpener(DeviceOpener opener) { g_device_opener.store(opener); }

FileObject::~FileObject() {
  if (delete_on_close_ && !directory_) unlink(host_path_.c_str());
  if (fd_ >= 0) close(fd_);  // never retried: the descriptor is gone either way
}

DWORD ErrorForPath(int err, const std::string& host_path) {
  if (err == ENOENT) {
    size_t slash = host_path.find_last_of('/');
    std::string parent(host_path, 0, slash == 0 || slash == std::string::npos ? 1 : slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return ErrorFromErrno(err);
}

std::optional<std::string> HostPathArg(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  auto host = DriveToHost(path);
  if (!host) SetLastError(ERROR_PATH_NOT_FOUND);
  return host;
}

bool DeletionAllowed(const std::string& host_path) {
  int fd = OpenNoIntr(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd < 0) return true;
  bool allowed;
  {
    Gate gate(fd);
    allowed = !ByteClaimedByOthers(fd, kDenyDelete);
  }
  close(fd);
  return allowed;
}

int FileDescriptor(HANDLE file) {
  auto object = LookupFile(file);
  return object ? object->fd() : -1;
}

std::string FileHostPath(HANDLE file) {
  auto object = LookupFile(file);
  return object ? object->host_path() : std::string();
}

}  // namespace nvplat

using nvplat::FileObject;

extern "C" {

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD disposition, DWORD flags, HANDLE /*template_file*/) {
  if (path != nullptr && nvplat::IsDevicePath(path)) {
    nvplat::DeviceOpener open_device = nvplat::g_device_opener.load();
    if (open_device == nullptr) {  // the device layer is always linked in
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return open_device(path + 4, access);
  }
  auto host = nvplat::HostPathArg(path);
  if (!host) return INVALID_HANDLE_VALUE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE | DELETE;
  const bool want_read = access & (GENERIC_READ | GENERIC_EXECUTE);
  const bool want_write = access & GENERIC_WRITE;
  if (disposition == TRUNCATE_EXISTING && !want_write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }

  const bool no_follow = flags & FILE_FLAG_OPEN_REPARSE_POINT;
  const int follow = no_follow ? O_NOFOLLOW : 0;
  struct stat st;
  bool existed = (no_follow ? lstat(host->c_str(), &st) : stat(host->c_str(), &st)) == 0;
  if (existed && no_follow && S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  bool directory = existed && S_ISDIR(st.st_mode);
  if (directory) {
    // A folder opens only for its own sake (watching), never for data.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_NEW ||
        disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    fd = nvplat::OpenNoIntr(host->c_str(), O_RDONLY | O_DIRECTORY, 0);
  } else {
    if (existed && disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    // A missing file is created exclusively, so that the owner-only mode is
    // set on a file this call made and never on one that appeared meanwhile.
    const bool may_create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                            disposition == OPEN_ALWAYS;
    bool creating = may_create && !existed;
    const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? nvplat::kOwnerReadOnlyFileMode
                                                          : nvplat::kOwnerFileMode;
    const int sync = ((flags & FILE_FLAG_WRITE_THROUGH) ? O_DSYNC : 0) | follow;
    fd = nvplat::OpenForHandle(*host, (creating ? O_CREAT | O_EXCL : 0) | sync, mode, want_read,
                               want_write);
    if (fd < 0 && creating && errno == EEXIST && disposition != CREATE_NEW) {
      creating = false;
      existed = true;
      fd = nvplat::OpenForHandle(*host, sync, mode, want_read, want_write);
    }
    // The mode given to open() is narrowed by the umask; a new file gets
    // exactly its owner-only mode.
    if (fd >= 0 && creating) fchmod(fd, mode);
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      SetLastError(nvplat::ErrorForPath(err, *host));
    }
    return INVALID_HANDLE_VALUE;
  }

  nvplat::ShareClaims claims;
  claims.read = want_read;
  claims.write = want_write;
  claims.del = access & DELETE;
  claims.deny_read = !(share_mode & FILE_SHARE_READ);
  claims.deny_write = !(share_mode & FILE_SHARE_WRITE);
  claims.deny_delete = !(share_mode & FILE_SHARE_DELETE);
  if (!claims.read && !claims.write && !claims.del) {
    // A handle without data access (attributes only) neither conflicts nor
    // refuses anything, as on the platform.
    claims.deny_read = claims.deny_write = claims.deny_delete = false;
  }
  if (!nvplat::CheckAndClaim(fd, claims)) {
    close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // Truncation only after the sharing check, so a refused open changes
  // nothing.
  if (!directory && existed &&
      (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (nvplat::FtruncateNoIntr(fd, 0) != 0) {
      int err = errno;
      close(fd);
      nvplat::SetLastErrorFromErrno(err);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (!directory) {
    if (flags & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  auto object = std::make_shared<FileObject>(fd, *host, access, directory,
                                             (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  HANDLE handle = nvplat::InsertHandle(std::move(object));
  bool report_existing =
      existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(report_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // extern "C"

namespace {

// ReadFile and WriteFile differ only in the access they need and the call
// that moves the bytes; everything around it is shared here.
template <class Transfer>
BOOL TransferFile(HANDLE file, DWORD needed_access, LPDWORD done, LPOVERLAPPED overlapped,
                  Transfer transfer) {
  if (done) *done = 0;
  auto object = nvplat::LookupFile(file);
  if (!object) return FALSE;
  if (object->directory() || !(object->access() & needed_access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t offset = -1;
  if (overlapped) {
    offset = off_t((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset);
  }
  ssize_t n = transfer(object->fd(), offset);
  if (n < 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (done) *done = DWORD(n);
  if (overlapped) {
    overlapped->Internal = 0;
    overlapped->InternalHigh = ULONG_PTR(n);
    // Done at once: an event the caller waits on is signalled now.
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

extern "C" {

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
  return TransferFile(file, GENERIC_READ | GENERIC_EXECUTE, read, overlapped,
                      [&](int fd, off_t offset) { return nvplat::ReadFull(fd, buffer, count, offset); });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
               LPOVERLAPPED overlapped) {
  return TransferFile(file, GENERIC_WRITE, written, overlapped,
                      [&](int fd, off_t offset) { return nvplat::WriteFull(fd, buffer, count, offset); });
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method) {
  auto object = nvplat::LookupFile(file);
  if (!object) return INVALID_SET_FILE_POINTER;
  int64_t move = distance_high
                     ? int64_t((uint64_t(uint32_t(*distance_high)) << 32) | uint32_t(distance))
                     : int64_t(distance);
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = lseek(object->fd(), 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    base = fstat(object->fd(), &st) == 0 ? st.st_size : -1;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = base + move;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(object->fd(), off_t(target), SEEK_SET) < 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = LONG(uint64_t(target) >> 32);
  SetLastError(ERROR_SUCCESS);  // callers tell 0xFFFFFFFF apart by this
  return DWORD(uint64_t(target) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = nvplat::LookupFile(file);
  if (!object) return FALSE;
  if (!(object->access() & GENERIC_WRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t here = lseek(object->fd(), 0, SEEK_CUR);
  if (here < 0 || nvplat::FtruncateNoIntr(object->fd(), here) != 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// The file's data and what is needed to read it back (its size) reach the
// disk; its times do not need to, which saves writing the inode on every
// flush of a file rewritten in place.
BOOL FlushFileBuffers(HANDLE file) {
  auto object = nvplat::LookupFile(file);
  if (!object) return FALSE;
  if (nvplat::FdatasyncNoIntr(object->fd()) != 0 && errno != EINVAL) {  // EINVAL: a file that cannot be synced
    nvplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  auto object = nvplat::LookupFile(file);
  if (!object) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(object->fd(), &st) != 0) {
    nvplat::SetLastErrorFromErrno(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = uint64_t(st.st_size);
  if (size_high) *size_high = DWORD(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return DWORD(size & 0xFFFFFFFFu);
}

BOOL LockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD count_low,
              DWORD count_high) {
  auto object = nvplat::LookupFile(file);
  if (!object) return FALSE;
  uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  uint64_t count = (uint64_t(count_high) << 32) | count_low;
  // A zero count would mean "to the end of the file" to the host.
  if (count == 0 || offset >= nvplat::kLockLimit || count > nvplat::kLockLimit - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(object->locks_mu);
  for (const auto& r : object->locks) {
    if (offset < r.offset + r.count && r.offset < offset + count) {
      // The host would merge this into the handle's own lock; the platform
      // refuses an overlap even through the same handle.
      SetLastError(ERROR_LOCK_VIOLATION);
      return FALSE;
    }
  }
  if (!object->range_owner.Lock(object->fd(), offset, count,
                                 (object->access() & GENERIC_WRITE) != 0)) return FALSE;
  object->locks.push_back({offset, count});
  return TRUE;
}

BOOL UnlockFile(HANDLE file, DWORD offset_low, DWORD offset_high, DWORD count_low,
                DWORD count_high) {
  auto object = nvplat::LookupFile(file);
  if (!object) return FALSE;
  uint64_t offset = (uint64_t(offset_high) << 32) | offset_low;
  uint64_t count = (uint64_t(count_high) << 32) | count_low;
  std::lock_guard<std::mutex> guard(object->locks_mu);
  auto it = std::find_if(object->locks.begin(), object->locks.end(),
                         [&](const FileObject::Range& r) {
                           return r.offset == offset && r.count == count;
                         });
  if (it == object->locks.end()) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (!object->range_owner.Unlock(offset, count)) return FALSE;
  object->locks.erase(it);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR path) {
  auto host = nvplat::HostPathArg(path);
  if (!host) return FALSE;
  struct stat st;
  if (lstat(host->c_str(), &st) != 0) {
    SetLastError(nvplat::ErrorForPath(errno, *host));
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A symbolic link is not a folder here (lstat), whatever it points at, so
  // the link itself goes.
  // The host would unlink a file that another handle still uses; the
  // platform refuses while a handle does not share deletion.
  if (S_ISREG(st.st_mode) && !nvplat::DeletionAllowed(*host)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (unlink(host->c_str()) != 0) {
    SetLastError(nvplat::ErrorForPath(errno, *host));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
