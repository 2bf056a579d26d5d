// Unix stream sockets between processes of one user, written once: the
// address (with a detour for long paths), the client's connect, and a server
// that binds an owner-only socket file and accepts only peers of its own
// user. The devices of drivers and the remote windows both stand on it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "posix/fd.h"

namespace nvplat {

// The address of the socket file `file` in folder `dir`. Socket paths are
// limited to sizeof sun_path (108) bytes; a longer one is reached through
// /proc/self/fd/<descriptor of dir>/<file>, which the kernel resolves like
// the real path, so the object holds that descriptor while it lives.
class UnixSocketAddress {
 public:
  // False with errno set: ENAMETOOLONG when even the detour does not fit,
  // or the errno of opening dir.
  bool Set(const std::string& dir, const std::string& file);
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t len() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  UniqueFd dir_fd_;
};

// Whether the peer of a connected Unix socket runs as this process's
// effective user (SO_PEERCRED). False when the kernel cannot tell.
bool PeerIsSameUser(int fd);

// A stream socket (close-on-exec) connected to dir/file, connect retried
// when a signal interrupts it. The descriptor, or -1 with errno set (ENOENT
// or ECONNREFUSED when nobody serves there).
int ConnectUnixSocket(const std::string& dir, const std::string& file);

// The listening end. Its socket file is owner-only (kOwnerFileMode), on top
// of the owner-only folder the callers keep it in.
class UnixSocketServer {
 public:
  // What Listen does with a socket file already at the path.
  enum class Existing {
    kReplace,              // removed unseen: the caller knows its owner ended
    kReplaceUnlessServed,  // removed when nobody accepts on it (the leftover
                           // of a server that died), else EADDRINUSE
  };
  struct Options {
    int backlog = 16;
    bool nonblocking = false;  // for the listening socket and what it accepts
    Existing existing = Existing::kReplaceUnlessServed;
  };

  UnixSocketServer() = default;
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;
  // Close().
  ~UnixSocketServer();

  // Binds dir/file, makes the socket file owner-only and listens. False with
  // errno set (EADDRINUSE: another server is live there); nothing the call
  // made is then left behind. REQUIRES: not listening already.
  bool Listen(const std::string& dir, const std::string& file, const Options& options);

  // Accepts one connection, retrying interrupted calls and connections
  // aborted before they were taken. A peer of another user is closed at once
  // and answered with -1 and errno EPERM; otherwise the descriptor
  // (close-on-exec), or -1 with accept's errno (EAGAIN when nonblocking and
  // nobody waits).
  int Accept();

  // Whether the socket file at the path is still the one Listen bound: false
  // once it was removed or another server took its place.
  bool StillOurs() const;

  // Stops listening and removes the socket file when it is still ours.
  void Close();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  ino_t inode_ = 0;
  bool nonblocking_ = false;
};

}  // namespace nvplat
