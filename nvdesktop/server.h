// The desktop's web server: the page, its push channel and its input.
//
// Requests and what they need (every one: a Host of this server, no foreign
// Origin; everything but the first load: the session cookie):
//   GET  /?token=T     the page; sets the cookie "nvdesktop_<port>" (HttpOnly,
//                      SameSite=Strict) and redirects to "/", so the token
//                      leaves the address bar
//   GET  /             the page (cookie)
//   GET  /desktop.js, /desktop.css   the page's own assets, nothing else
//   GET  /events       Server-Sent Events: "state" with the whole desktop
//                      (DesktopState's JSON) at once and at every change
//   GET  /image?hwnd=W&handle=H   the PNG of an image the last desktop showed
//                      in window W (asked of W's process, which answers from
//                      its own images only); 404 for any other pair
//   POST /input        one action of a person, JSON (see input.h); needs an
//                      Origin of this server
// Anything else is 404; a request failing a check is 403 with a short reason.
#pragma once

#include <memory>
#include <string>

namespace nvdesktop {

class DesktopState;

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system chooses; port() is 0 when that
  // failed.
  Server(DesktopState* state, std::string token);
  ~Server();
  int port() const { return port_; }
  // Serves until Stop (from another thread or a signal watcher).
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The Host headers and Origins of this server: 127.0.0.1 or localhost at
// its port, nothing else (another name that resolves here is a rebinding).
bool HostAllowed(const std::string& host, int port);
bool OriginAllowed(const std::string& origin, int port);

}  // namespace nvdesktop
