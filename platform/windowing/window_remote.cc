// Windows between processes: the window directory and each process's socket.
//
// Directory "windows" in the machine root (0700):
//
//   slots.lock     flock held while a process claims a slot
//   next           the slot number to try next (decimal); slots are handed out
//                  round-robin so a slot is reused as late as possible
//   <n>.owner      slot n's owner file, flock'ed (exclusive) by the owning
//                  process for its whole life: a slot whose lock can be taken
//                  belongs to an ended process; content: "<pid>\n"
//   <n>.sock       the owner's Unix socket (0600); a process that ended leaves
//                  a socket nobody accepts on, so connecting fails
//   <n>.top        the owner's top-level windows, rewritten (temporary file
//                  and rename) on every change, one line per window:
//                  "<hwnd hex> <pid> <len> <class> <len> <title>\n"
//                  (class and title are taken by length: any byte may appear)
//
// Handle values: (slot << 16) | (sequence << 2), slot 1..65535, sequence
// 1..16383, so every HWND fits 32 bits and names its process.
//
// Socket protocol: one request per connection, then one reply.
//   request  Header (magic, op, hwnd, msg, wparam, lparam, payload length)
//            + payload bytes (text of WM_SETTEXT, text to type)
//   reply    ReplyHeader (ok, error, result, pid, tid, text length) + text
// Only peers of the same user are served (SO_PEERCRED); payloads are
// limited to 1 MiB.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "win32/debug.h"
#include "win32/machine.h"
#include "window_internal.h"

namespace nvplat::ui {

struct Endpoint {
  std::string root;
  std::string dir;
  uint32_t slot = 0;
  int owner_fd = -1;
  int listen_fd = -1;
  uint32_t next_sequence = 1;
  std::mutex publish_mu;
};

namespace {

constexpr uint32_t kMagic = 0x4E565731;  // "NVW1"
constexpr uint32_t kMaxPayload = 1 << 20;
constexpr uint32_t kSlots = 65535;
constexpr uint32_t kSequences = 16383;

struct Header {
  uint32_t magic;
  uint32_t op;
  uint32_t hwnd;
  uint32_t msg;
  uint64_t wparam;
  int64_t lparam;
  uint32_t length;
  uint32_t reserved;
};
struct ReplyHeader {
  uint32_t ok;
  uint32_t error;
  int64_t result;
  uint32_t pid;
  uint32_t tid;
  uint32_t length;
  uint32_t reserved;
};

std::mutex& EndpointsMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::map<std::string, Endpoint*>& Endpoints() {
  static auto* endpoints = new std::map<std::string, Endpoint*>;
  return *endpoints;
}
uint32_t g_unlisted_sequence = 1;  // handles of windows without an endpoint

bool ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string SlotFile(const std::string& dir, uint32_t slot, const char* suffix) {
  return dir + "/" + std::to_string(slot) + suffix;
}

// Fills a socket address for a path; a path too long for sun_path is
// reached through an open descriptor of its directory (kept in *dir_fd,
// which the caller closes after bind/connect).
bool SocketAddress(const std::string& dir, uint32_t slot, sockaddr_un* addr, int* dir_fd) {
  *dir_fd = -1;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string path = SlotFile(dir, slot, ".sock");
  if (path.size() >= sizeof addr->sun_path) {
    *dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + std::to_string(slot) + ".sock";
    if (path.size() >= sizeof addr->sun_path) return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SlotAlive(const std::string& dir, uint32_t slot) {
  int fd = open(SlotFile(dir, slot, ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return alive;
}

// Claims a free slot for this process; 0 when none can be had.
uint32_t ClaimSlot(const std::string& dir, int* owner_fd) {
  int lock_fd = open((dir + "/slots.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return 0;
  while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  uint32_t start = 1;
  if (FILE* f = fopen((dir + "/next").c_str(), "re")) {
    unsigned value = 0;
    if (fscanf(f, "%u", &value) == 1 && value >= 1 && value <= kSlots) start = value;
    fclose(f);
  }
  uint32_t claimed = 0;
  for (uint32_t i = 0; i < kSlots && claimed == 0; ++i) {
    uint32_t slot = (start - 1 + i) % kSlots + 1;
    int fd = open(SlotFile(dir, slot, ".owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      // The lock is what counts; the pid is for people looking.
    }
    // What an ended owner of the slot left behind is not ours to show.
    unlink(SlotFile(dir, slot, ".top").c_str());
    *owner_fd = fd;
    claimed = slot;
  }
  if (claimed != 0) {
    std::string tmp = dir + "/next.tmp";
    std::string next = std::to_string(claimed % kSlots + 1) + "\n";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool ok = write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
      close(fd);
      if (ok) rename(tmp.c_str(), (dir + "/next").c_str());
    }
  }
  close(lock_fd);
  return claimed;
}

RemoteReply Handle(const Header& h, const std::string& payload);

void ServeConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  Header h{};
  std::string payload;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid() ||
      !ReadFull(fd, &h, sizeof h) || h.magic != kMagic || h.length > kMaxPayload) {
    close(fd);
    return;
  }
  payload.resize(h.length);
  if (h.length > 0 && !ReadFull(fd, payload.data(), h.length)) {
    close(fd);
    return;
  }
  std::vector<MSG> deferred;
  t_deferred_posts = &deferred;
  RemoteReply r = Handle(h, payload);
  t_deferred_posts = nullptr;
  // A client's next request may come on another thread as soon as it has
  // this reply; held from before the reply until this request's posts are
  // queued, this keeps a person's actions in the order they were made (the
  // keys typed before the click on OK).
  static auto* post_order = new std::mutex;  // never destroyed: used at exit
  std::lock_guard<std::mutex> order(*post_order);
  ReplyHeader rh{r.ok ? 1u : 0u, r.error, r.result, r.pid, r.tid,
                 static_cast<uint32_t>(r.text.size()), 0};
  std::string out(reinterpret_cast<const char*>(&rh), sizeof rh);
  out += r.text;
  WriteFull(fd, out.data(), out.size());
  close(fd);
  if (r.in_flight) --RepliesInFlight();
  for (const MSG& m : deferred) PostLocal(m.hwnd, m.message, m.wParam, m.lParam);
  if (static_cast<RemoteOp>(h.op) == RemoteOp::kEndSession && h.wparam != 0) {
    // The session ends for everyone: this process ends as on SIGTERM.
    signal(SIGTERM, SIG_DFL);
    kill(getpid(), SIGTERM);
  }
}

void ServeLoop(Endpoint* e) {
  for (;;) {
    int fd = accept4(e->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 50);
        continue;
      }
      return;
    }
    // One thread per request: a sent message may wait for its window's thread
    // while further requests (even nested ones) must still be answered.
    std::thread(ServeConnection, fd).detach();
  }
}

// SIGTERM ends the session: the handler only writes to a pipe; a thread then
// asks the windows and ends the process by the signal.
int g_term_pipe[2] = {-1, -1};

void OnTerm(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t r = write(g_term_pipe[1], &byte, 1);
}

void WatchTerm() {
  char byte;
  while (read(g_term_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  nvplat::EndSession();
  signal(SIGTERM, SIG_DFL);
  kill(getpid(), SIGTERM);
}

void InstallTermHandler() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction old{};
  if (sigaction(SIGTERM, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  if (pipe2(g_term_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  std::thread(WatchTerm).detach();
}

void RemoveFilesAtExit() {
  // Answers to other processes that are ready go out before the process ends.
  for (int i = 0; i < 200 && RepliesInFlight() > 0; ++i) poll(nullptr, 0, 5);
  std::lock_guard<std::mutex> lock(EndpointsMu());
  for (auto& [root, e] : Endpoints()) {
    if (e->slot == 0) continue;
    unlink(SlotFile(e->dir, e->slot, ".sock").c_str());
    unlink(SlotFile(e->dir, e->slot, ".top").c_str());
  }
}

Endpoint* MakeEndpoint(const std::string& root) {
  auto* e = new Endpoint;  // lives as long as the process
  e->root = root;
  e->dir = root + "/windows";
  if (mkdir(e->dir.c_str(), 0700) != 0 && errno != EEXIST) {
    OutputDebugStringA("window directory cannot be made: windows stay private to this process\n");
    return e;
  }
  uint32_t slot = ClaimSlot(e->dir, &e->owner_fd);
  if (slot == 0) {
    OutputDebugStringA("no free window slot: windows stay private to this process\n");
    return e;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  int dir_fd;
  bool ok = fd >= 0 && SocketAddress(e->dir, slot, &addr, &dir_fd);
  if (ok) {
    unlink(SlotFile(e->dir, slot, ".sock").c_str());  // left by an ended owner of the slot
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         chmod(SlotFile(e->dir, slot, ".sock").c_str(), 0600) == 0 && listen(fd, 64) == 0;
  }
  if (dir_fd >= 0) close(dir_fd);
  if (!ok) {
    if (fd >= 0) close(fd);
    OutputDebugStringA("window socket cannot be served: windows stay private to this process\n");
    close(e->owner_fd);
    e->owner_fd = -1;
    return e;
  }
  e->slot = slot;
  e->listen_fd = fd;
  std::thread(ServeLoop, e).detach();
  return e;
}

Endpoint* ExistingEndpoint() {
  std::string root = nvplat::MachineRoot();
  std::lock_guard<std::mutex> lock(EndpointsMu());
  auto it = Endpoints().find(root);
  return it == Endpoints().end() ? nullptr : it->second;
}

std::string WindowsDir() { return nvplat::MachineRoot() + "/windows"; }

RemoteReply Handle(const Header& h, const std::string& payload) {
  RemoteReply r;
  r.reached = true;
  HWND hwnd = ToHwnd(h.hwnd);
  auto op = static_cast<RemoteOp>(h.op);
  if (op == RemoteOp::kQueryEndSession) {
    r.ok = true;
    r.result = QueryEndSessionLocally() ? TRUE : FALSE;
    return r;
  }
  if (op == RemoteOp::kEndSession) {
    EndSessionLocally(h.wparam != 0);
    r.ok = true;
    return r;
  }
  auto w = Find(hwnd);
  if (!w) {
    r.error = ERROR_INVALID_WINDOW_HANDLE;
    return r;
  }
  r.pid = static_cast<DWORD>(getpid());
  r.tid = w->thread_id;
  switch (op) {
    case RemoteOp::kIsWindow:
      r.ok = true;
      break;
    case RemoteOp::kPost:
      if (!MessageCrossesProcesses(h.msg)) {
        r.error = ERROR_ACCESS_DENIED;
      } else if (PostLocal(hwnd, h.msg, h.wparam, h.lparam)) {
        r.ok = true;
      } else {
        r.error = ERROR_INVALID_WINDOW_HANDLE;
      }
      break;
    case RemoteOp::kSend: {
      auto s = std::make_shared<SentMessage>();
      s->remote = true;
      LPARAM lparam = h.lparam;
      if (h.msg == WM_SETTEXT || h.msg == WM_GETTEXT) {
        s->marshal_text = true;
        s->text = payload;
        lparam = 0;
      } else if (!MessageCrossesProcesses(h.msg)) {
        r.error = ERROR_ACCESS_DENIED;
        break;
      }
      LRESULT result = 0;
      bool answered = SendLocal(hwnd, h.msg, h.wparam, lparam, INFINITE, &result, s);
      r.in_flight = s->counted;
      if (answered) {
        r.ok = true;
        r.result = result;
        if (h.msg == WM_GETTEXT) r.text = s->text;
      } else {
        r.error = ERROR_INVALID_WINDOW_HANDLE;
      }
      break;
    }
    case RemoteOp::kGetText: {
      std::lock_guard<std::mutex> lock(M().mu);
      r.text = w->text;
      r.ok = true;
      break;
    }
    case RemoteOp::kDump:
      r.text = nvplat::DumpWindowTree(hwnd);
      r.ok = true;
      break;
    case RemoteOp::kInput:
      r.ok = PerformInputLocally(hwnd, static_cast<InputAction>(h.msg), h.wparam, h.lparam, payload);
      if (!r.ok) r.error = ERROR_INVALID_PARAMETER;
      break;
    default:
      r.error = ERROR_INVALID_FUNCTION;
      break;
  }
  return r;
}

// One request to a slot's socket.
RemoteReply Call(uint32_t slot, uint32_t hwnd, RemoteOp op, UINT msg, WPARAM wparam,
                 LPARAM lparam, const std::string& payload) {
  RemoteReply r;
  std::string dir = WindowsDir();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_un addr;
  int dir_fd;
  bool ok = SocketAddress(dir, slot, &addr, &dir_fd);
  if (ok) {
    while ((ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) == false &&
           errno == EINTR) {
    }
  }
  if (dir_fd >= 0) close(dir_fd);
  if (!ok) {
    close(fd);
    return r;
  }
  Header h{kMagic, static_cast<uint32_t>(op), hwnd, msg, static_cast<uint64_t>(wparam),
           static_cast<int64_t>(lparam), static_cast<uint32_t>(payload.size()), 0};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += payload;
  if (payload.size() > kMaxPayload || !WriteFull(fd, out.data(), out.size())) {
    close(fd);
    return r;
  }
  // While the other process works on it, messages sent to this thread (for
  // instance by the very window procedure being called) are handled.
  // Only a sent message (and the session question) waits for the other
  // process's window procedures; every other request is answered by its
  // socket thread at once, so a process that does not answer within the
  // limit (stopped, or stuck) is taken as gone.
  auto self = CurrentQueue();
  bool waits_for_window = op == RemoteOp::kSend || op == RemoteOp::kQueryEndSession ||
                          op == RemoteOp::kEndSession;
  auto deadline = waits_for_window ? Clock::time_point::max()
                                   : Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (self->Wait(deadline, fd)) break;
    ProcessSentMessages(*self);
    if (Clock::now() >= deadline) {
      close(fd);
      return r;
    }
  }
  ReplyHeader rh{};
  if (!ReadFull(fd, &rh, sizeof rh) || rh.length > kMaxPayload) {
    close(fd);
    return r;
  }
  r.text.resize(rh.length);
  if (rh.length > 0 && !ReadFull(fd, r.text.data(), rh.length)) {
    close(fd);
    return RemoteReply{};
  }
  close(fd);
  r.reached = true;
  r.ok = rh.ok != 0;
  r.error = rh.error;
  r.result = rh.result;
  r.pid = rh.pid;
  r.tid = rh.tid;
  return r;
}

// Live slots of other processes in the current machine's directory.
std::vector<uint32_t> OtherLiveSlots() {
  std::vector<uint32_t> slots;
  std::string dir = WindowsDir();
  Endpoint* own = ExistingEndpoint();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return slots;
  while (dirent* entry = readdir(d)) {
    unsigned slot = 0;
    char suffix[16] = {0};
    if (sscanf(entry->d_name, "%u.%15s", &slot, suffix) != 2 || strcmp(suffix, "owner") != 0) {
      continue;
    }
    if (slot == 0 || slot > kSlots || (own && own->slot == slot)) continue;
    if (SlotAlive(dir, slot)) slots.push_back(slot);
  }
  closedir(d);
  return slots;
}

}  // namespace

Endpoint* CurrentEndpoint() {
  std::string root = nvplat::MachineRoot();
  std::lock_guard<std::mutex> lock(EndpointsMu());
  auto it = Endpoints().find(root);
  if (it != Endpoints().end()) return it->second;
  if (Endpoints().empty()) {
    atexit(RemoveFilesAtExit);
    InstallTermHandler();
  }
  Endpoint* e = MakeEndpoint(root);
  Endpoints()[root] = e;
  return e;
}

uint32_t NewHandleLocked(Endpoint* e) {
  uint32_t slot = e ? e->slot : 0;
  uint32_t& next = e ? e->next_sequence : g_unlisted_sequence;
  for (uint32_t i = 0; i < kSequences; ++i) {
    uint32_t sequence = (next - 1 + i) % kSequences + 1;
    uint32_t value = (slot << 16) | (sequence << 2);
    if (!M().windows.count(value)) {
      next = sequence % kSequences + 1;
      return value;
    }
  }
  return 0;
}

void PublishTopLevel(Endpoint* e) {
  if (e == nullptr || e->slot == 0) return;
  std::lock_guard<std::mutex> publish(e->publish_mu);
  std::string data;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    char head[64];
    for (HWND top : M().top_level) {
      auto w = FindLocked(top);
      if (!w || w->message_only || w->endpoint != e) continue;
      snprintf(head, sizeof head, "%08x %d %zu ", w->handle, getpid(), w->cls->name.size());
      data += head;
      data += w->cls->name;
      data += " " + std::to_string(w->text.size()) + " ";
      data += w->text;
      data += "\n";
    }
  }
  std::string path = SlotFile(e->dir, e->slot, ".top");
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  if (ok) {
    rename(tmp.c_str(), path.c_str());
  } else {
    unlink(tmp.c_str());
  }
}

bool IsRemoteHandle(HWND hwnd) {
  auto value = reinterpret_cast<uintptr_t>(hwnd);
  if (value > 0xFFFFFFFFu || (value & 3) != 0) return false;
  uint32_t slot = static_cast<uint32_t>(value >> 16);
  uint32_t sequence = static_cast<uint32_t>((value & 0xFFFF) >> 2);
  if (slot == 0 || sequence == 0) return false;
  Endpoint* own = ExistingEndpoint();
  return own == nullptr || own->slot != slot;
}

RemoteReply CallRemote(HWND hwnd, RemoteOp op, UINT msg, WPARAM wparam, LPARAM lparam,
                       const std::string& payload) {
  uint32_t value = HandleValue(hwnd);
  return Call(value >> 16, value, op, msg, wparam, lparam, payload);
}

std::vector<ListedWindow> ListRemoteTopLevel() {
  std::vector<ListedWindow> out;
  std::string dir = WindowsDir();
  for (uint32_t slot : OtherLiveSlots()) {
    int fd = open(SlotFile(dir, slot, ".top").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t pos = 0;
    while (pos < data.size()) {
      unsigned handle = 0;
      int pid = 0;
      size_t class_len = 0, title_len = 0;
      int used = 0;
      std::string head = data.substr(pos, 64);
      if (sscanf(head.c_str(), "%8x %d %zu %n", &handle, &pid, &class_len, &used) != 3 ||
          used == 0 || pos + used + class_len > data.size()) {
        break;
      }
      ListedWindow lw{ToHwnd(handle), static_cast<DWORD>(pid), data.substr(pos + used, class_len),
                      ""};
      pos += used + class_len;
      int used2 = 0;
      head = data.substr(pos, 32);
      if (sscanf(head.c_str(), " %zu %n", &title_len, &used2) != 1 || used2 == 0 ||
          pos + used2 + title_len >= data.size() || data[pos + used2 + title_len] != '\n') {
        break;
      }
      lw.title = data.substr(pos + used2, title_len);
      pos += used2 + title_len + 1;
      if ((handle >> 16) == slot) out.push_back(std::move(lw));
    }
  }
  return out;
}

bool MessageCrossesProcesses(UINT msg) {
  if (msg >= WM_USER) return true;
  switch (msg) {
    case WM_NULL:
    case WM_MOVE:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_GETTEXTLENGTH:
    case WM_PAINT:
    case WM_CLOSE:
    case WM_QUERYENDSESSION:
    case WM_QUIT:
    case WM_ENDSESSION:
    case WM_SHOWWINDOW:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_COMMAND:
    case WM_SYSCOMMAND:
    case WM_TIMER:
    case WM_MOUSEHOVER:
      return true;
    default:
      return msg >= WM_MOUSEMOVE && msg <= 0x020E;  // mouse buttons and wheel
  }
}

}  // namespace nvplat::ui

namespace nvplat {

bool EndMachineSession() {
  using namespace nvplat::ui;
  std::vector<uint32_t> slots = OtherLiveSlots();
  bool all = QueryEndSessionLocally();
  for (uint32_t slot : slots) {
    RemoteReply r = Call(slot, slot << 16, RemoteOp::kQueryEndSession, 0, 0, 0, "");
    if (r.reached && r.ok && r.result == 0) all = false;
  }
  for (uint32_t slot : slots) Call(slot, slot << 16, RemoteOp::kEndSession, 0, all ? 1 : 0, 0, "");
  EndSessionLocally(all);
  return all;
}

}  // namespace nvplat
