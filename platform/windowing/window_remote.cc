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
//   <n>.changes    the owner's change counter: 8 bytes, a native-endian
//                  uint64 the owner keeps mapped and increments whenever its
//                  windows may have changed; readers only read it, so a
//                  front end learns of a change without asking the process
//   display.lock   flock'ed (exclusive) by the display that shows the windows
//                  to a person (nvplat::AttachDisplay) for as long as it runs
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
//            (a dump's text, or the PNG of an image asked for by handle)
// Only peers of the same user are served (SO_PEERCRED); payloads are
// limited to 1 MiB.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "posix/owner_only.h"
#include "nvplat/images.h"
#include "posix/unix_socket.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "window_internal.h"

namespace nvplat::ui {

struct Endpoint {
  std::string root;
  std::string dir;
  uint32_t slot = 0;
  int owner_fd = -1;
  UnixSocketServer server;
  uint32_t next_sequence = 1;
  std::mutex publish_mu;
  std::atomic<uint64_t>* changes = nullptr;  // <n>.changes, mapped; null if it cannot be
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
std::atomic<int> g_dumps{0};       // dumps of this process's windows under way

// The whole of `size` bytes, or false (an error or the end came first).
bool ReadExactly(int fd, void* data, size_t size) {
  return ReadFull(fd, data, size) == static_cast<ssize_t>(size);
}

std::string SlotFile(const std::string& dir, uint32_t slot, const char* suffix) {
  return dir + "/" + std::to_string(slot) + suffix;
}

std::string SocketName(uint32_t slot) { return std::to_string(slot) + ".sock"; }

bool SlotAlive(const std::string& dir, uint32_t slot) {
  int fd = open(SlotFile(dir, slot, ".owner").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return alive;
}

// Claims a free slot for this process; 0 when none can be had.
uint32_t ClaimSlot(const std::string& dir, int* owner_fd) {
  ExclusiveFlock lock(dir + "/slots.lock");
  if (!lock.ok()) return 0;
  uint32_t start = 1;
  if (FILE* f = fopen((dir + "/next").c_str(), "re")) {
    unsigned value = 0;
    if (fscanf(f, "%u", &value) == 1 && value >= 1 && value <= kSlots) start = value;
    fclose(f);
  }
  uint32_t claimed = 0;
  for (uint32_t i = 0; i < kSlots && claimed == 0; ++i) {
    uint32_t slot = (start - 1 + i) % kSlots + 1;
    int fd = OpenOwnerFile(SlotFile(dir, slot, ".owner"), O_RDWR);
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
    ReplaceFileContents(dir + "/next", dir + "/next.tmp",
                        std::to_string(claimed % kSlots + 1) + "\n", /*durable=*/false);
  }
  return claimed;
}

RemoteReply Handle(const Header& h, const std::string& payload);

void ServeConnection(int fd) {
  Header h{};
  std::string payload;
  if (!ReadExactly(fd, &h, sizeof h) || h.magic != kMagic || h.length > kMaxPayload) {
    close(fd);
    return;
  }
  payload.resize(h.length);
  if (h.length > 0 && !ReadExactly(fd, payload.data(), h.length)) {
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
  SendFull(fd, out.data(), out.size());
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
    // Peers of another user are turned away here, unanswered.
    int fd = e->server.Accept();
    if (fd < 0) {
      if (errno == EPERM) continue;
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
  ReadFull(g_term_pipe[0], &byte, 1);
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
    unlink(SlotFile(e->dir, e->slot, ".changes").c_str());
  }
}

// The slot's change counter, zeroed and mapped; null when it cannot be made
// (the windows still work, a front end then sees changes late).
std::atomic<uint64_t>* MapChangeCounter(const std::string& path) {
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) &&
                std::atomic<uint64_t>::is_always_lock_free);
  UniqueFd fd(OpenOwnerFile(path, O_RDWR | O_TRUNC));
  if (!fd.valid() || ftruncate(fd.get(), sizeof(uint64_t)) != 0) return nullptr;
  void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(p);
}

// A live slot's owner pid and change count, read from its files.
bool ReadSlot(const std::string& dir, uint32_t slot, DWORD* pid, uint64_t* changes) {
  std::string text;
  UniqueFd owner(OpenNoIntr(SlotFile(dir, slot, ".owner").c_str(), O_RDONLY));
  if (!owner.valid()) return false;
  ReadRest(owner.get(), &text);
  unsigned long value = 0;
  if (sscanf(text.c_str(), "%lu", &value) != 1 || value == 0) return false;
  *pid = static_cast<DWORD>(value);
  *changes = 0;
  UniqueFd counter(OpenNoIntr(SlotFile(dir, slot, ".changes").c_str(), O_RDONLY));
  uint64_t count = 0;
  if (counter.valid() && pread(counter.get(), &count, sizeof count, 0) == sizeof count) {
    *changes = count;
  }
  return true;
}

Endpoint* MakeEndpoint(const std::string& root) {
  auto* e = new Endpoint;  // lives as long as the process
  e->root = root;
  e->dir = root + "/windows";
  if (MakeOwnerDir(e->dir) != 0 && errno != EEXIST) {
    OutputDebugStringA("window directory cannot be made: windows stay private to this process\n");
    return e;
  }
  uint32_t slot = ClaimSlot(e->dir, &e->owner_fd);
  if (slot == 0) {
    OutputDebugStringA("no free window slot: windows stay private to this process\n");
    return e;
  }
  UnixSocketServer::Options options;
  options.backlog = 64;
  // A socket file there was left by an ended owner of the slot.
  options.existing = UnixSocketServer::Existing::kReplace;
  if (!e->server.Listen(e->dir, SocketName(slot), options)) {
    OutputDebugStringA("window socket cannot be served: windows stay private to this process\n");
    close(e->owner_fd);
    e->owner_fd = -1;
    return e;
  }
  e->slot = slot;
  e->changes = MapChangeCounter(SlotFile(e->dir, slot, ".changes"));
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
      if (!MessageCrossesTo(hwnd, h.msg)) {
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
      } else if (!MessageCrossesTo(hwnd, h.msg)) {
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
    case RemoteOp::kDumpJson:
      r.text = nvplat::DumpWindowTreeJson(hwnd);
      r.ok = true;
      break;
    case RemoteOp::kImage:
      // Only this process's own images: a handle is a key of its image
      // table, never a pointer, so any other value is refused unread.
      if (auto image = nvplat::ImageOf(reinterpret_cast<const void*>(static_cast<uintptr_t>(h.wparam)))) {
        r.text = std::move(image->png);
        r.ok = true;
      } else {
        r.error = ERROR_INVALID_HANDLE;
      }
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
  int fd = ConnectUnixSocket(dir, SocketName(slot));
  if (fd < 0) return r;
  Header h{kMagic, static_cast<uint32_t>(op), hwnd, msg, static_cast<uint64_t>(wparam),
           static_cast<int64_t>(lparam), static_cast<uint32_t>(payload.size()), 0};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += payload;
  if (payload.size() > kMaxPayload || !SendFull(fd, out.data(), out.size())) {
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
  if (!ReadExactly(fd, &rh, sizeof rh) || rh.length > kMaxPayload) {
    close(fd);
    return r;
  }
  r.text.resize(rh.length);
  if (rh.length > 0 && !ReadExactly(fd, r.text.data(), rh.length)) {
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

DumpScope::DumpScope() { ++g_dumps; }
DumpScope::~DumpScope() { --g_dumps; }

void NoteWindowChange(Endpoint* e) {
  if (e != nullptr && e->changes != nullptr && g_dumps.load(std::memory_order_relaxed) == 0) {
    e->changes->fetch_add(1, std::memory_order_relaxed);
  }
}

void PublishTopLevel(Endpoint* e) {
  if (e == nullptr || e->slot == 0) return;
  NoteWindowChange(e);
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
  ReplaceFileContents(path, path + ".tmp", data, /*durable=*/false);
}

bool DisplayAttached() {
  UniqueFd fd(OpenNoIntr((WindowsDir() + "/display.lock").c_str(), O_RDONLY));
  // A lock taken by this process through another descriptor conflicts too.
  return fd.valid() && flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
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
    UniqueFd fd(OpenNoIntr(SlotFile(dir, slot, ".top").c_str(), O_RDONLY));
    if (!fd.valid()) continue;
    std::string data;
    ReadRest(fd.get(), &data);
    fd.reset();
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
      // Exactly one blank before the title: a title may be empty or start
      // with blanks, and its length says where it ends.
      if (sscanf(head.c_str(), " %zu%n", &title_len, &used2) != 1 || used2 == 0 ||
          pos + used2 >= data.size() || data[pos + used2] != ' ') {
        break;
      }
      ++used2;
      if (pos + used2 + title_len >= data.size() || data[pos + used2 + title_len] != '\n') break;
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

std::vector<MachineWindow> ListMachineWindows() {
  using namespace nvplat::ui;
  std::vector<MachineWindow> out;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    for (HWND top : M().top_level) {
      auto w = FindLocked(top);
      if (!w || w->message_only) continue;
      out.push_back({top, static_cast<DWORD>(getpid()), w->cls->name, w->text});
    }
  }
  for (ListedWindow& lw : ListRemoteTopLevel()) {
    out.push_back({lw.hwnd, lw.pid, std::move(lw.class_name), std::move(lw.title)});
  }
  return out;
}

std::vector<WindowProcess> ListWindowProcesses() {
  using namespace nvplat::ui;
  std::vector<WindowProcess> out;
  if (Endpoint* own = ExistingEndpoint(); own != nullptr && own->slot != 0) {
    out.push_back({static_cast<DWORD>(getpid()),
                   own->changes ? own->changes->load(std::memory_order_relaxed) : 0});
  }
  std::string dir = WindowsDir();
  for (uint32_t slot : OtherLiveSlots()) {
    WindowProcess p{};
    if (ReadSlot(dir, slot, &p.pid, &p.changes)) out.push_back(p);
  }
  return out;
}

namespace {
std::mutex g_display_mu;
int g_display_fd = -1;  // guarded by g_display_mu
}  // namespace

bool AttachDisplay() {
  std::lock_guard<std::mutex> lock(g_display_mu);
  if (g_display_fd >= 0) return true;
  std::string dir = nvplat::ui::WindowsDir();
  if (MakeOwnerDir(dir) != 0 && errno != EEXIST) return false;
  int fd = OpenOwnerFile(dir + "/display.lock", O_RDWR);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g_display_fd = fd;
  return true;
}

void DetachDisplay() {
  std::lock_guard<std::mutex> lock(g_display_mu);
  if (g_display_fd >= 0) close(g_display_fd);
  g_display_fd = -1;
}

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
