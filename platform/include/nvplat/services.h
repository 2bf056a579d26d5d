// Host-side extensions to win32/services.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "win32/services.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

constexpr DWORD kMaxDeviceInput = 64 * 1024;
constexpr DWORD kMaxDeviceOutput = 1024 * 1024;

// Called by a service's program once it runs (a driver: once its device is
// open); StartServiceA waits for it. Takes the service's run lock; does
// nothing in a program that was not started by the service manager. Returns
// false when the service is already running elsewhere (the program should end).
bool ReportServiceRunning();

// The driver side of a device. Not thread-safe except Stop().
class DeviceServer {
 public:
  // Answers one request: returns the error number (0 for success) and, on
  // success, the reply bytes in *output (at most output_size; a longer reply
  // is refused with ERROR_INSUFFICIENT_BUFFER). `input` holds input_size
  // bytes, already checked against kMaxDeviceInput.
  using Handler = std::function<DWORD(DWORD code, const BYTE* input, DWORD input_size,
                                      DWORD output_size, std::string* output)>;

  DeviceServer();
  ~DeviceServer();  // closes and removes the device
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Creates the device NAME (letters, digits, '_' and '-', at most 64; the
  // name is case-insensitive). false with the last error set:
  // ERROR_ALREADY_EXISTS when a live driver serves that name,
  // ERROR_INVALID_NAME for a bad name.
  bool Create(const std::string& name);
  // Serves connections on the calling thread, one request at a time, until
  // Stop() is called or the device's socket is removed or replaced (the
  // machine went away). A connection from another user is closed unanswered;
  // a malformed request gets an error reply (bad sizes: ERROR_INVALID_PARAMETER)
  // and its connection is closed.
  void Serve(const Handler& handler);
  // Makes Serve return. Async-signal-safe: may be called from a signal handler.
  void Stop();
  // The host path of the device's socket ("" before Create).
  const std::string& socket_path() const;

 private:
  struct Connection;
  struct Listener;  // the listening socket
  std::string name_;
  std::unique_ptr<Listener> listener_;
  int wake_pipe_[2] = {-1, -1};
};

// Host path of the socket of device NAME, "" for an invalid name.
std::string DeviceSocketPath(const std::string& name);

}  // namespace nvplat

NVPLAT_EXPORTS_END
