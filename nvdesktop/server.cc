/*
 * Serves the desktop page with cpp-httplib on 127.0.0.1. The constructor binds a port and then
 * installs a check that runs on every request before any route: Host, Origin, and then the token
 * or the session cookie. The routes are the embedded assets, a Server-Sent Events stream fed by
 * DesktopState::WaitNewer, window images as PNG, and POST /input, which is passed to PerformInput.
 * The cookie's value is the token itself, so HasSession compares the cookie against the token.
 * Serve blocks on the socket that is already bound until Stop is called.
 */
#include "server.h"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "assets.h"
#include "desktop_state.h"
#include "input.h"
#include "nvplat/images.h"

namespace nvdesktop {

namespace {

// Comparison that takes as long whatever the first differing byte.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length mismatch returns at once; after that, every byte difference is OR-ed into diff, so
  // the loop always runs to the end.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of one cookie of the Cookie header, or "".
std::string CookieValue(const std::string& header, const std::string& name) {
  // Splits the header on ';' and strips leading spaces from each pair; the first exact name match
  // wins. For example, "a=1; nvdesktop_8080=abc" with that name gives "abc". An empty value
  // "name=" returns "", the same as a missing cookie.
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair = pair.substr(first);
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return "";
}

// An image handle as the dump writes it ("0xb10004"); 0 for anything else.
uintptr_t ParseImageHandle(const std::string& text) {
  // Requires "0x" followed by 1 to 16 lowercase hex digits, so strtoull cannot overflow 64 bits;
  // "0x0" still parses to 0, which means refused.
  if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0 ||
      text.find_first_not_of("0123456789abcdef", 2) != std::string::npos) {
    return 0;
  }
  return static_cast<uintptr_t>(strtoull(text.c_str() + 2, nullptr, 16));
}

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// What every answer carries: nothing of it may be framed, cached or read by
// another site, and the page runs only its own script.
void SetCommonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; "
                 "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

}  // namespace

bool HostAllowed(const std::string& host, int port) {
  std::string p = ":" + std::to_string(port);
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool OriginAllowed(const std::string& origin, int port) {
  std::string p = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

struct Server::Impl {
  httplib::Server http;
  DesktopState* state;
  std::string token;
  std::string cookie;
  int port = 0;

  bool HasSession(const httplib::Request& req) const {
    return SameSecret(CookieValue(req.get_header_value("Cookie"), cookie), token);
  }
};

Server::Server(DesktopState* state, std::string token) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->state = state;
  impl->token = std::move(token);
  // Every open page holds one thread on its event stream, and a browser keeps
  // a few more connections open: more threads than the default few.
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->http.set_keep_alive_max_count(100);
  impl->http.set_payload_max_length(64 * 1024);
  // Binds here so that port() is known before Serve; on failure port stays 0 and no handler is
  // registered.
  port_ = impl->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl->port = port_;
  // Browsers do not separate cookies by port, so putting the port in the name keeps servers on
  // different ports from sharing one.
  impl->cookie = "nvdesktop_" + std::to_string(port_);

  // Checks every request before its route: Host (no DNS rebinding), Origin
  // (no other site), then the session.
  impl->http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    SetCommonHeaders(res);
    if (!HostAllowed(req.get_header_value("Host"), impl->port)) {
      Refuse(res, 403, "refused: unknown Host");
      return httplib::Server::HandlerResponse::Handled;
    }
    bool has_origin = req.has_header("Origin");
    if (has_origin && !OriginAllowed(req.get_header_value("Origin"), impl->port)) {
      Refuse(res, 403, "refused: foreign Origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A POST without an Origin is refused even when it has a valid cookie.
    if (req.method == "POST" && !has_origin) {
      Refuse(res, 403, "refused: a change needs the page's Origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A token load skips the session check: the right token sets the cookie and redirects with 303
    // to "/", and a wrong token gets 403.
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      if (!SameSecret(req.get_param_value("token"), impl->token)) {
        Refuse(res, 403, "refused: wrong token");
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Set-Cookie", impl->cookie + "=" + impl->token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!impl->HasSession(req)) {
      Refuse(res, 403, "refused: no session (open the address nvdesktop --url prints)");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const Asset& asset : Assets()) {
    std::string path = asset.path;
    impl->http.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(asset.data, asset.size), asset.type);
    });
  }

  impl->http.Get("/events", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Accel-Buffering", "no");
    // Each stream has its own last-sent version, starting at 0, so the first newer version sends
    // the whole state.
    auto seen = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [impl, seen](size_t, httplib::DataSink& sink) {
          std::string text;
          // Waits up to 15 seconds for a version newer than seen; otherwise a comment line goes
          // out. Returning false ends the stream and frees its thread.
          uint64_t version = impl->state->WaitNewer(*seen, std::chrono::seconds(15), &text);
          if (impl->state->Stopping()) return false;  // the server is ending
          std::string event;
          if (version > *seen) {
            *seen = version;
            event = "event: state\ndata: " + text + "\n\n";
          } else {
            event = ": still here\n\n";  // keeps proxies and the browser from timing out
          }
          return sink.is_writable() && sink.write(event.data(), event.size());
        });
  });

  // An image a window shows, as PNG from the window's own process; only
  // (window, image) pairs of the last desktop are asked for.
  impl->http.Get("/image", [impl](const httplib::Request& req, httplib::Response& res) {
    std::string hwnd = req.get_param_value("hwnd");
    std::string handle = req.get_param_value("handle");
    HWND window = ParseWindowHandle(hwnd);
    uintptr_t value = ParseImageHandle(handle);
    // Null from ParseWindowHandle and 0 from ParseImageHandle both mean the text could not be
    // parsed.
    if (window == nullptr || value == 0) {
      Refuse(res, 400, "an image needs a window and an image handle");
      return;
    }
    if (!impl->state->Shows(hwnd, handle)) {
      Refuse(res, 404, "no such image in that window");
      return;
    }
    auto image = nvplat::ImageOfWindow(window, reinterpret_cast<const void*>(value));
    if (!image) {
      Refuse(res, 404, "the window's program has no such image");
      return;
    }
    res.set_content(std::move(image->png), "image/png");
  });

  impl->http.Post("/input", [impl](const httplib::Request& req, httplib::Response& res) {
    // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      Refuse(res, 415, "input is JSON");
      return;
    }
    // With exceptions turned off, bad JSON becomes a discarded value, which then fails is_object.
    nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
    std::string error;
    if (!request.is_object() || !request.contains("hwnd") || !request["hwnd"].is_string()) {
      Refuse(res, 400, "input needs a window");
      return;
    }
    // Only a window the state knows reaches PerformInput; a failure there gives 422 with its error
    // in the JSON.
    if (!impl->state->Knows(request["hwnd"].get<std::string>())) {
      Refuse(res, 404, "no such window on the desktop");
      return;
    }
    bool ok = PerformInput(request, &error);
    nlohmann::json answer = {{"ok", ok}};
    if (!ok) answer["error"] = error;
    res.status = ok ? 200 : 422;
    res.set_content(answer.dump(), "application/json");
  });
}

Server::~Server() = default;

void Server::Serve() { impl_->http.listen_after_bind(); }

void Server::Stop() { impl_->http.stop(); }

}  // namespace nvdesktop
