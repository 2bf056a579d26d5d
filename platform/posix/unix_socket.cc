/*
 * Connects and serves Unix stream sockets by folder and file name. UnixSocketAddress builds the
 * address and keeps the folder's descriptor open when the path needs the /proc detour. The server
 * binds, makes its socket file owner-only and records its inode. Accept filters out peers of other
 * users. StillOurs compares the inode at the path, so Close never unlinks a socket file that
 * another server put in its place.
 */
#include "posix/unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/owner_only.h"

namespace nvplat {

bool UnixSocketAddress::Set(const std::string& dir, const std::string& file) {
  std::string path = dir + "/" + file;
  // The check uses >= so that a zero byte still fits after the path in sun_path.
  if (path.size() >= sizeof addr_.sun_path) {
    // O_PATH opens the folder only to name it; the number in the detour stays valid while dir_fd_
    // holds it.
    dir_fd_.reset(OpenNoIntr(dir.c_str(), O_PATH | O_DIRECTORY));
    if (!dir_fd_.valid()) return false;
    path = "/proc/self/fd/" + std::to_string(dir_fd_.get()) + "/" + file;
    if (path.size() >= sizeof addr_.sun_path) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  // Zeroing first leaves the copied path terminated.
  memset(&addr_, 0, sizeof addr_);
  addr_.sun_family = AF_UNIX;
  memcpy(addr_.sun_path, path.data(), path.size());
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials that the peer had when it connected.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

namespace {

// connect(2), retried when a signal interrupts it.
int ConnectNoIntr(int fd, const UnixSocketAddress& address) {
  int rc;
  do {
    rc = connect(fd, address.addr(), address.len());
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int ConnectUnixSocket(const std::string& dir, const std::string& file) {
  UnixSocketAddress address;
  if (!address.Set(dir, file)) return -1;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ConnectNoIntr(fd.get(), address) != 0) return -1;
  return fd.release();
}

UnixSocketServer::~UnixSocketServer() { Close(); }

bool UnixSocketServer::Listen(const std::string& dir, const std::string& file,
                              const Options& options) {
  UnixSocketAddress address;
  if (!address.Set(dir, file)) return false;
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0),
                     0));
  if (!fd.valid()) return false;
  std::string path = dir + "/" + file;
  // kReplace unlinks before binding, even when a live server is using the path.
  if (options.existing == Existing::kReplace) unlink(path.c_str());
  if (bind(fd.get(), address.addr(), address.len()) != 0) {
    if (errno != EADDRINUSE || options.existing != Existing::kReplaceUnlessServed) return false;
    // A socket file is there: a live server, or the leftover of one that died.
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connect succeeds only when something still listens there; a leftover file answers
    // ECONNREFUSED.
    if (probe.valid() && connect(probe.get(), address.addr(), address.len()) == 0) {
      errno = EADDRINUSE;
      return false;
    }
    // The leftover is removed and the bind is tried once more; a second failure is returned as it
    // stands.
    unlink(path.c_str());
    if (bind(fd.get(), address.addr(), address.len()) != 0) return false;
  }
  struct stat st;
  // Every failure after the bind unlinks the socket file and keeps the errno of the failing step.
  if (chmod(path.c_str(), kOwnerFileMode) != 0 || listen(fd.get(), options.backlog) != 0 ||
      stat(path.c_str(), &st) != 0) {
    int err = errno;
    unlink(path.c_str());
    errno = err;
    return false;
  }
  // Members change only on success, so a failed Listen leaves the server closed.
  fd_ = std::move(fd);
  path_ = path;
  // StillOurs compares against this inode: a server that replaces the file has a different one.
  inode_ = st.st_ino;
  nonblocking_ = options.nonblocking;
  return true;
}

int UnixSocketServer::Accept() {
  for (;;) {
    int fd = accept4(fd_.get(), nullptr, nullptr,
                     SOCK_CLOEXEC | (nonblocking_ ? SOCK_NONBLOCK : 0));
    if (fd < 0) {
      // ECONNABORTED means the peer went away while queued, so the next connection is taken.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (!PeerIsSameUser(fd)) {
      close(fd);
      errno = EPERM;
      return -1;
    }
    return fd;
  }
}

bool UnixSocketServer::StillOurs() const {
  struct stat st;
  return fd_.valid() && stat(path_.c_str(), &st) == 0 && st.st_ino == inode_;
}

void UnixSocketServer::Close() {
  if (!fd_.valid()) return;
  // Checked while still listening; unlinks only the file this server bound.
  bool ours = StillOurs();
  fd_.reset();
  if (ours) unlink(path_.c_str());
}

}  // namespace nvplat
