// Devices of running drivers: the client side (OpenDevice, DeviceIoControl)
// and the driver side (DeviceServer) of the request/reply protocol described
// in win32/services.h.
//
// Why a socket: a device must be reachable by any process of the machine's
// user and by no one else, and must vanish with the driver. A Unix socket in
// an owner-only folder gives both; SO_PEERCRED lets each end check the other
// end's uid, which guards against a socket planted by someone with looser
// permissions than ours.
//
// A machine root too deep for a socket path is reached through the devices
// folder's descriptor (posix/unix_socket.h).
#include "devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/device_opener.h"
#include "kernel/handles.h"
#include "posix/owner_only.h"
#include "posix/unix_socket.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/services.h"

namespace nvplat {
namespace {

constexpr uint32_t kMagic = 0x4F49564Eu;  // "NVIO" read as little-endian bytes
constexpr size_t kHeaderSize = 16;        // request header; a reply header is 12
constexpr size_t kReplyHeaderSize = 12;
constexpr int kClientTimeoutSeconds = 30;
constexpr size_t kMaxConnections = 64;
constexpr size_t kReceiveChunk = 8192;  // bytes of a request read at once

bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string DeviceKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// The devices folder, created owner-only; "" (last error set) when it exists
// but is not an owner-only folder of ours.
std::string DevicesDir() {
  std::string dir = MachinePath("devices");
  int err = EnsureOwnerDir(dir);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return "";
  }
  return dir;
}

void PutU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
uint32_t GetU32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Client end: one connection per handle. Requests on one handle are
// serialised; a connection that lost its place in the protocol (timeout,
// short reply) is not used again.
class DeviceObject : public KernelObject {
 public:
  explicit DeviceObject(int fd) : fd_(fd) {}
  ~DeviceObject() override { close(fd_); }

  BOOL Control(DWORD code, const void* input, DWORD input_size, void* output, DWORD output_size,
               DWORD* returned) {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD announced = output_size < kMaxDeviceOutput ? output_size : kMaxDeviceOutput;
    std::string request;
    request.reserve(kHeaderSize + input_size);
    PutU32(&request, kMagic);
    PutU32(&request, code);
    PutU32(&request, input_size);
    PutU32(&request, announced);
    if (input_size > 0) request.append(static_cast<const char*>(input), input_size);
    DWORD error = SendAll(request.data(), request.size());
    if (error != 0) return Broken(error);
    char header[kReplyHeaderSize];
    error = ReceiveAll(header, sizeof header);
    if (error != 0) return Broken(error);
    DWORD status = GetU32(header + 4);
    DWORD count = GetU32(header + 8);
    if (GetU32(header) != kMagic || count > announced || (status != 0 && count != 0)) {
      return Broken(ERROR_IO_DEVICE);
    }
    if (count > 0) {
      error = ReceiveAll(output, count);
      if (error != 0) return Broken(error);
    }
    if (status != 0) return Fail(status);
    if (returned != nullptr) *returned = count;
    return TRUE;
  }

 private:
  static BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
  }
  BOOL Broken(DWORD error) {
    broken_ = true;
    return Fail(error);
  }
  static DWORD FromErrno(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return ERROR_TIMEOUT;
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return ERROR_DEVICE_NOT_CONNECTED;
    return ErrorFromErrno(err);
  }
  DWORD SendAll(const char* p, size_t n) { return SendFull(fd_, p, n) ? 0 : FromErrno(errno); }
  DWORD ReceiveAll(void* buffer, size_t n) {
    ssize_t r = ReadFull(fd_, buffer, n);
    if (r < 0) return FromErrno(errno);
    return static_cast<size_t>(r) < n ? ERROR_DEVICE_NOT_CONNECTED : 0;  // the driver hung up
  }

  std::mutex mu_;
  int fd_;
  bool broken_ = false;
};

}  // namespace

std::string DeviceSocketPath(const std::string& name) {
  if (!ValidDeviceName(name)) return "";
  return MachinePath("devices") + "/" + DeviceKey(name);
}

HANDLE OpenDevice(const std::string& name, DWORD /*access*/) {
  if (!ValidDeviceName(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string dir = DevicesDir();
  if (dir.empty()) return INVALID_HANDLE_VALUE;
  int fd = ConnectUnixSocket(dir, DeviceKey(name));
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
      SetLastErrorFromErrno(err);
    }
    return INVALID_HANDLE_VALUE;
  }
  if (!PeerIsSameUser(fd)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  timeval timeout{kClientTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return InsertHandle(std::make_shared<DeviceObject>(fd));
}

namespace {
// CreateFileA reaches OpenDevice through the kernel's device hook.
[[maybe_unused]] const bool g_device_opener_set = (SetDeviceOpener(&OpenDevice), true);
}  // namespace

// ---------------------------------------------------------------------------
// Driver side.

struct DeviceServer::Connection {
  int fd = -1;
  std::string in;        // bytes of the request being read
  size_t need = kHeaderSize;
  std::string out;       // reply being written
  size_t out_done = 0;
  bool close_after_reply = false;
  bool header_done = false;
  uint32_t code = 0, input_size = 0, output_size = 0;
};

struct DeviceServer::Listener {
  UnixSocketServer socket;
};

DeviceServer::DeviceServer() = default;

DeviceServer::~DeviceServer() {
  listener_.reset();  // stops listening and removes the socket while it is ours
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

const std::string& DeviceServer::socket_path() const {
  static const std::string none;
  return listener_ ? listener_->socket.path() : none;
}

bool DeviceServer::Create(const std::string& name) {
  if (!ValidDeviceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string dir = DevicesDir();
  if (dir.empty()) return false;
  name_ = DeviceKey(name);
  auto listener = std::make_unique<Listener>();
  UnixSocketServer::Options options;
  options.backlog = 16;
  options.nonblocking = true;
  options.existing = UnixSocketServer::Existing::kReplaceUnlessServed;
  if (!listener->socket.Listen(dir, name_, options)) {
    if (errno == EADDRINUSE) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else {
      SetLastErrorFromErrno(errno);
    }
    return false;
  }
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    SetLastErrorFromErrno(errno);
    return false;  // the listener's destructor removes the socket
  }
  listener_ = std::move(listener);
  return true;
}

void DeviceServer::Stop() {
  if (wake_pipe_[1] >= 0) {
    char c = 's';
    ssize_t ignored = write(wake_pipe_[1], &c, 1);
    (void)ignored;
  }
}

void DeviceServer::Serve(const Handler& handler) {
  if (!listener_) return;
  UnixSocketServer& listening = listener_->socket;
  std::vector<std::unique_ptr<Connection>> connections;
  auto reply = [](Connection* c, DWORD error, const std::string& data) {
    c->out.clear();
    PutU32(&c->out, kMagic);
    PutU32(&c->out, error);
    PutU32(&c->out, error == 0 ? static_cast<uint32_t>(data.size()) : 0);
    if (error == 0) c->out += data;
    c->out_done = 0;
  };
  // Reads what the connection's request still needs; false when it must close.
  auto read_some = [&](Connection* c) {
    char buf[kReceiveChunk];
    size_t want = c->need - c->in.size();
    if (want > sizeof buf) want = sizeof buf;
    ssize_t r = recv(c->fd, buf, want, 0);
    if (r == 0) return false;
    if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    c->in.append(buf, static_cast<size_t>(r));
    if (c->in.size() < c->need) return true;
    if (!c->header_done) {
      if (GetU32(c->in.data()) != kMagic) return false;  // not our protocol
      c->code = GetU32(c->in.data() + 4);
      c->input_size = GetU32(c->in.data() + 8);
      c->output_size = GetU32(c->in.data() + 12);
      if (c->input_size > kMaxDeviceInput || c->output_size > kMaxDeviceOutput) {
        // Refused on its header: the body is never read.
        reply(c, ERROR_INVALID_PARAMETER, "");
        c->close_after_reply = true;
        return true;
      }
      c->header_done = true;
      c->need = kHeaderSize + c->input_size;
      if (c->in.size() < c->need) return true;
    }
    std::string output;
    DWORD error = handler(c->code, reinterpret_cast<const BYTE*>(c->in.data()) + kHeaderSize,
                          c->input_size, c->output_size, &output);
    if (error == 0 && output.size() > c->output_size) error = ERROR_INSUFFICIENT_BUFFER;
    reply(c, error, output);
    c->in.clear();
    c->need = kHeaderSize;
    c->header_done = false;
    return true;
  };
  auto write_some = [](Connection* c) {
    ssize_t w = send(c->fd, c->out.data() + c->out_done, c->out.size() - c->out_done,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    c->out_done += static_cast<size_t>(w);
    if (c->out_done == c->out.size()) {
      c->out.clear();
      c->out_done = 0;
      if (c->close_after_reply) return false;
    }
    return true;
  };

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    fds.push_back({listening.fd(), POLLIN, 0});
    for (auto& c : connections) {
      short events = c->out.empty() ? POLLIN : POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // Stop()
    if (n <= 0) {
      // Idle: end when the device's socket is gone or another took its place.
      if (!listening.StillOurs()) break;
      continue;
    }
    std::vector<bool> keep(connections.size(), true);
    for (size_t i = 0; i < connections.size(); ++i) {
      short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      Connection* c = connections[i].get();
      if (!c->out.empty()) {
        keep[i] = (revents & (POLLERR | POLLNVAL)) == 0 && write_some(c);
      } else if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        keep[i] = read_some(c);
      }
    }
    for (size_t i = connections.size(); i-- > 0;) {
      if (!keep[i]) {
        close(connections[i]->fd);
        connections.erase(connections.begin() + static_cast<long>(i));
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      int fd = listening.Accept();
      if (fd >= 0) {
        if (connections.size() >= kMaxConnections) {
          close(fd);
        } else {
          auto c = std::make_unique<Connection>();
          c->fd = fd;
          connections.push_back(std::move(c));
        }
      } else if (errno == EPERM) {
        OutputDebugStringA(("device " + name_ + ": refused a connection of another user\n").c_str());
      }
    }
  }
  for (auto& c : connections) close(c->fd);
}

}  // namespace nvplat

extern "C" BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size,
                                LPVOID output, DWORD output_size, LPDWORD bytes_returned,
                                LPOVERLAPPED /*overlapped*/) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  auto any = nvplat::LookupHandle(device);
  if (!any) return FALSE;
  auto object = std::dynamic_pointer_cast<nvplat::DeviceObject>(any);
  if (!object) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (input_size > nvplat::kMaxDeviceInput || (input == nullptr && input_size != 0) ||
      (output == nullptr && output_size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->Control(code, input, input_size, output, output_size, bytes_returned);
}
