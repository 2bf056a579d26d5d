// Internals of the window manager shared by window.cc, message.cc,
// window_remote.cc, menu.cc and user_input.cc.
//
// Lock order: Manager::mu, then a ThreadQueue::mu, then MenuTable's lock.
// Window procedures, hooks and describers are never called with any of
// these held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "win32/user.h"

namespace nvplat::ui {

using Clock = std::chrono::steady_clock;

struct ThreadQueue;
struct Endpoint;

struct WindowClass {
  std::string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int cls_extra = 0;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::string menu_name;
  bool system = false;
  WindowDescriber describe;
  LocalOnlyMessages local_only;
  int windows = 0;  // live windows of the class
};

struct Window {
  uint32_t handle = 0;
  std::shared_ptr<WindowClass> cls;
  std::string text;
  DWORD style = 0;
  DWORD ex_style = 0;
  LONG_PTR id = 0;
  LONG_PTR user_data = 0;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  HWND parent = nullptr;  // WS_CHILD windows
  HWND owner = nullptr;   // owned top-level windows
  std::vector<HWND> children;  // creation order
  int x = 0, y = 0, width = 0, height = 0;  // relative to the parent
  std::vector<unsigned char> extra;
  std::shared_ptr<ThreadQueue> queue;
  DWORD thread_id = 0;
  HMENU menu = nullptr;
  HMENU system_menu = nullptr;
  bool message_only = false;
  bool destroying = false;
  Endpoint* endpoint = nullptr;
};

struct Manager {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
  std::map<std::string, std::shared_ptr<WindowClass>> classes;  // lower-case name
  std::vector<HWND> top_level;  // creation order
  ATOM next_class_atom = 0xC000;
  std::vector<std::pair<int, CbtHook>> hooks;
  int next_hook_id = 1;
  std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> queues;
};
Manager& M();

// A message sent to a window of another thread, or from another process.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  // Text carried for a message from another process (WM_SETTEXT in,
  // WM_GETTEXT out); `marshal_text` tells the receiver to use it.
  bool marshal_text = false;
  std::string text;
  LRESULT result = 0;
  bool done = false;
  bool failed = false;
  std::shared_ptr<ThreadQueue> sender;  // woken on completion
  // From another process: its answer still has to be written to the socket
  // (counted in RepliesInFlight from completion on).
  bool remote = false;
  bool counted = false;  // counted in RepliesInFlight
};

// Answers to other processes that are complete but not yet written; the
// process waits for them (briefly) before it exits.
std::atomic<int>& RepliesInFlight();
// While set on a thread, PostLocal collects instead of posting: a request
// from another process is answered first and its posts follow, so that a
// post that ends this process cannot cut off the answer.
extern thread_local std::vector<MSG>* t_deferred_posts;

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT elapse = 0;
  TIMERPROC proc = nullptr;
  Clock::time_point due;
};

struct ThreadQueue {
  ThreadQueue();
  ~ThreadQueue();
  void Wake();
  // Waits until woken or the deadline (none: max()) passes; extra_fd, when
  // >= 0, also ends the wait when readable. Returns true if extra_fd is
  // readable.
  bool Wait(Clock::time_point deadline, int extra_fd = -1);

  DWORD thread_id = 0;
  int event_fd = -1;
  std::mutex mu;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  UINT_PTR next_thread_timer = 0x7FF0;
  bool quit = false;
  int quit_code = 0;
  bool dead = false;
  HWND focus = nullptr;
  int handling_sent = 0;  // depth of sent messages from other threads in progress
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();
DWORD CurrentThreadId();

inline uint32_t HandleValue(HWND hwnd) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
}
inline HWND ToHwnd(uint32_t value) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
}
// The window of this process behind a handle (caller holds M().mu).
std::shared_ptr<Window> FindLocked(HWND hwnd);
// The same, taking the lock.
std::shared_ptr<Window> Find(HWND hwnd);
// hwnd and all its descendants, depth first in creation order (caller holds
// M().mu).
void SubtreeLocked(HWND hwnd, std::vector<HWND>* out);

// Calls the window's procedure on the calling thread (which must own it),
// handling the layer's private messages first.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Sends to a window of this process, from any thread; false when the window
// went away or the timeout passed (INFINITE: no timeout).
bool SendLocal(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms,
               LRESULT* result, std::shared_ptr<SentMessage> prepared = nullptr);
// Handles the sent messages waiting in the calling thread's queue.
void ProcessSentMessages(ThreadQueue& queue);
// Posts to a window of this process; false when it does not exist.
bool PostLocal(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Drops the timers of the windows given (they are being destroyed).
void KillWindowTimers(const std::vector<std::pair<std::shared_ptr<ThreadQueue>, HWND>>& windows);
LRESULT CallCbtHooks(int code, WPARAM wparam, LPARAM lparam);

// Layer-private messages handled before the window procedure sees them.
constexpr UINT kPrivateSetFocus = 0x03F0;

// --- Machine-wide part (window_remote.cc) ---
// The endpoint of the current machine root: made (slot claimed, socket
// served) on first use; null when the machine root cannot be used.
Endpoint* CurrentEndpoint();
// A new handle value for a window of this process (caller holds M().mu).
uint32_t NewHandleLocked(Endpoint* endpoint);
// Rewrites the machine-wide list of this process's top-level windows.
void PublishTopLevel(Endpoint* endpoint);
// Whether a handle could name a window of another process.
bool IsRemoteHandle(HWND hwnd);
// Counts a change of this process's windows in its change counter (a window
// procedure ran, or the list of top-level windows changed). Calls made while
// this process dumps its windows are not counted: a dump only reads, and a
// front end that redraws on every change would otherwise dump for ever.
void NoteWindowChange(Endpoint* endpoint);
// Brackets a dump of this process's windows (see NoteWindowChange).
struct DumpScope {
  DumpScope();
  ~DumpScope();
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

struct RemoteReply {
  bool reached = false;  // the owning process answered
  bool ok = false;
  DWORD error = 0;
  LRESULT result = 0;
  DWORD pid = 0;
  DWORD tid = 0;
  std::string text;
  bool in_flight = false;  // counted in RepliesInFlight until written
};
enum class RemoteOp : uint32_t {
  kIsWindow = 1,
  kPost = 2,
  kSend = 3,
  kGetText = 4,
  kDump = 5,
  kInput = 6,
  kQueryEndSession = 7,
  kEndSession = 8,
  kDumpJson = 9,
  kImage = 10,  // wparam: an image handle of the process; reply: its PNG
};
// One request to the process owning hwnd (or, for the session ops, to the
// process of `slot`); pumps the calling thread's sent messages while it waits.
RemoteReply CallRemote(HWND hwnd, RemoteOp op, UINT msg, WPARAM wparam, LPARAM lparam,
                       const std::string& payload);
// Top-level windows of other processes, from the window directory.
struct ListedWindow {
  HWND hwnd;
  DWORD pid;
  std::string class_name;
  std::string title;
};
std::vector<ListedWindow> ListRemoteTopLevel();

// Messages that may cross a process boundary as integers.
bool MessageCrossesProcesses(UINT msg);
// The same for one window of this process: its class may keep some of its
// own messages in the process (RegisterSystemClass).
bool MessageCrossesTo(HWND hwnd, UINT msg);

// The input API's actions, also run for other processes (window_remote.cc).
enum class InputAction : UINT {
  kChooseSystemMenu = 1,
  kChooseMenu = 2,
  kClose = 3,
  kTypeText = 4,
  kPressKey = 5,
  kClick = 6,
  kHover = 7,
  kAct = 8,  // payload: action, NUL, argument
  kChoosePopup = 9,  // a: the command id (0: dismiss)
};
bool PerformInputLocally(HWND hwnd, InputAction action, WPARAM a, LPARAM b,
                         const std::string& text);
// WM_QUERYENDSESSION to every top-level window of the process; agreement of all.
bool QueryEndSessionLocally();
void EndSessionLocally(bool ending);

// Menus (menu.cc).
// Whether the menu has an enabled command item with this id (searching
// submenus).
bool MenuHasEnabledCommand(HMENU menu, UINT id);
// The menu's items as the structured dump shows them: an array of
// {"text", "id"} or {"text", "items": [...]} or {"separator": true}, with
// "grayed", "checked" and "default" when they hold.
nlohmann::json MenuJson(HMENU menu);
// The popup menu TrackPopupMenu shows for `owner` while a display picks
// from it; null when none is open.
HMENU OpenPopupMenu(HWND owner);
// A person's choice from the popup menu open for `owner`: an enabled
// command of it, or 0 to dismiss it. False when no menu is open for the
// owner or the id is not a choosable item.
bool ChooseFromOpenPopup(HWND owner, UINT id);

// Whether a display (nvplat::AttachDisplay) serves the current machine.
bool DisplayAttached();

}  // namespace nvplat::ui
