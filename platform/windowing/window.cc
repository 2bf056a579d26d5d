// Window classes and windows: creation, destruction, properties, the tree,
// focus and the readable dump.
//
// All window state lives in one table (Manager) under one mutex; a window's
// procedure is looked up under the lock and called without it, always on
// the thread that created the window.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "hooks_internal.h"
#include "window_internal.h"
#include "windowing/dump_text.h"

namespace nvplat::ui {

Manager& M() {
  static Manager* manager = new Manager;  // never destroyed: used at exit
  return *manager;
}

// Caller must hold M().mu. A null handle is never found, even if the table has a key for value 0.
std::shared_ptr<Window> FindLocked(HWND hwnd) {
  auto& m = M();
  auto it = m.windows.find(HandleValue(hwnd));
  if (it == m.windows.end() || hwnd == nullptr) return nullptr;
  return it->second;
}

// The returned shared_ptr keeps the Window object alive after the lock is released, even if the
// window is destroyed meanwhile. Its fields must still be read under M().mu.
std::shared_ptr<Window> Find(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  return FindLocked(hwnd);
}

// Collects in pre-order, each window before its children and depth first. DestroyWindow sends
// WM_DESTROY in this order, and FinishDestroy walks it backwards for WM_NCDESTROY. A window
// missing from the table is skipped together with its subtree.
void SubtreeLocked(HWND hwnd, std::vector<HWND>* out) {
  auto w = FindLocked(hwnd);
  if (!w) return;
  out->push_back(hwnd);
  for (HWND child : w->children) SubtreeLocked(child, out);
}

// false when the message type never crosses processes, or when the window's class marks it
// local-only. An unknown window is judged by the first test alone.
bool MessageCrossesTo(HWND hwnd, UINT msg) {
  if (!MessageCrossesProcesses(msg)) return false;
  LocalOnlyMessages local_only;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    auto w = FindLocked(hwnd);
    if (w) local_only = w->cls->local_only;
  }
  return !(local_only && local_only(msg));
}

// Hooks are copied under the lock and called without it, so a hook may add or remove hooks or
// create windows. The first nonzero result is returned, and the SetWindowsHookExA chain runs only
// when every in-process hook returned 0.
LRESULT CallCbtHooks(int code, WPARAM wparam, LPARAM lparam) {
  std::vector<CbtHook> hooks;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    for (auto& [id, hook] : M().hooks) hooks.push_back(hook);
  }
  for (auto& hook : hooks) {
    LRESULT r = hook(code, wparam, lparam);
    if (r != 0) return r;
  }
  return CallHookChain(code, wparam, lparam);  // the SetWindowsHookExA hooks
}

// "%#lx" prints 0x1234 as "0x1234", but a null handle as plain "0", since the # flag adds no
// prefix to zero.
std::string HandleText(const void* handle) {
  char buf[32];
  snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
  return buf;
}

// Writes quote and backslash with a backslash before them, \n, \r and \t as escapes, and other
// bytes below 0x20 as \xNN. For example, a"b plus a newline becomes "a\"b\n". Bytes from 0x7F up
// pass through unchanged.
std::string QuoteDumpText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace nvplat::ui

using namespace nvplat::ui;

namespace {

// Class keys are lower-cased so that class lookups ignore case.
std::string Lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// An integer atom is found by scanning every class. A name is found by its lower-cased key. Caller
// must hold M().mu.
std::shared_ptr<WindowClass> FindClassLocked(LPCSTR name) {
  auto& m = M();
  if (name == nullptr) return nullptr;
  if (IS_INTRESOURCE(name)) {
    auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& [key, cls] : m.classes) {
      if (cls->atom == atom) return cls;
    }
    return nullptr;
  }
  auto it = m.classes.find(Lower(name));
  return it == m.classes.end() ? nullptr : it->second;
}

// Rejects a missing, atom-valued or empty name, a null procedure and negative extra sizes. A menu
// named by an integer resource is not kept.
ATOM RegisterClassImpl(const WNDCLASSA& wc, bool system, nvplat::WindowDescriber describe,
                       nvplat::LocalOnlyMessages local_only = nullptr) {
  if (wc.lpszClassName == nullptr || IS_INTRESOURCE(wc.lpszClassName) ||
      wc.lpszClassName[0] == '\0' || wc.lpfnWndProc == nullptr || wc.cbWndExtra < 0 ||
      wc.cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  std::string key = Lower(wc.lpszClassName);
  // Names differing only in case collide, so "Foo" after "foo" fails.
  if (m.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<WindowClass>();
  cls->name = wc.lpszClassName;
  // Atoms come from a counter that only grows, so an atom is not handed out again after
  // UnregisterClassA.
  cls->atom = m.next_class_atom++;
  cls->style = wc.style;
  cls->proc = wc.lpfnWndProc;
  cls->cls_extra = wc.cbClsExtra;
  cls->wnd_extra = wc.cbWndExtra;
  cls->instance = wc.hInstance;
  cls->icon = wc.hIcon;
  cls->cursor = wc.hCursor;
  cls->background = wc.hbrBackground;
  if (wc.lpszMenuName != nullptr && !IS_INTRESOURCE(wc.lpszMenuName)) {
    cls->menu_name = wc.lpszMenuName;
  }
  cls->system = system;
  cls->describe = std::move(describe);
  cls->local_only = std::move(local_only);
  m.classes[key] = cls;
  return cls->atom;
}

// Anything without WS_CHILD counts, including popups and message-only windows.
bool IsTopLevel(const Window& w) { return (w.style & WS_CHILD) == 0; }


// Destroys the windows in `subtree` (already announced with WM_DESTROY):
// WM_NCDESTROY from the innermost out, then out of the table.
// A window refused by a hook before it saw any message leaves silently.
void FinishDestroy(const std::vector<HWND>& subtree, bool announce = true) {
  // WM_NCDESTROY runs from the last window of the pre-order list back to the first, so children
  // finish before their parent. Windows already gone are skipped.
  for (auto it = subtree.rbegin(); announce && it != subtree.rend(); ++it) {
    if (Find(*it)) CallProc(*it, WM_NCDESTROY, 0, 0);
  }
  std::vector<std::pair<std::shared_ptr<ThreadQueue>, HWND>> timers;
  std::vector<HMENU> menus;
  std::vector<Endpoint*> republish;
  {
    auto& m = M();
    std::lock_guard<std::mutex> lock(m.mu);
    for (HWND hwnd : subtree) {
      auto w = FindLocked(hwnd);
      if (!w) continue;
      // Timers are collected with their queue and killed after the table lock is released.
      timers.emplace_back(w->queue, hwnd);
      if (w->system_menu) menus.push_back(w->system_menu);
      // Only a top-level window's menu slot holds a menu; a child's holds its control id.
      if (w->menu && IsTopLevel(*w)) menus.push_back(w->menu);
      if (w->parent) {
        if (auto p = FindLocked(w->parent)) {
          std::erase(p->children, hwnd);
        }
      }
      if (IsTopLevel(*w)) {
        std::erase(m.top_level, hwnd);
        // Endpoints whose top-level list changed are each published once after the lock,
        // deduplicated below.
        if (!w->message_only) republish.push_back(w->endpoint);
      }
      {
        // M().mu is already held here, so queue->mu is taken inside it; the order is M().mu first,
        // then the queue's lock.
        std::lock_guard<std::mutex> qlock(w->queue->mu);
        if (w->queue->focus == hwnd) w->queue->focus = nullptr;
      }
      // Lowers the class's live count so that UnregisterClassA can succeed once it reaches zero.
      --w->cls->windows;
      m.windows.erase(HandleValue(hwnd));
    }
  }
  KillWindowTimers(timers);
  for (HMENU menu : menus) DestroyMenu(menu);
  std::sort(republish.begin(), republish.end());
  republish.erase(std::unique(republish.begin(), republish.end()), republish.end());
  for (Endpoint* e : republish) PublishTopLevel(e);
}

// What the dumps show of one window, read on the caller's thread (a
// control of another thread is asked on its own thread by its describer).
struct WindowSnapshot {
  std::string text;
  std::vector<HWND> children;
  std::string class_name;
  DWORD style = 0;
  // The control id of a child window.
  LONG_PTR id = 0;
  HMENU sysmenu = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;  // a top-level window's class icon (its title bar's)
  HMENU popup = nullptr;  // a popup menu open for the window, waiting for a person
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string extra;  // the class's own state (RegisterSystemClass)
};

// Table fields are copied under the lock. On the window's own thread, the text is then replaced by
// the procedure's WM_GETTEXT reply. The describer and the open-popup lookup run without the lock.
// Returns false only for an unknown handle.
bool Snapshot(HWND hwnd, WindowSnapshot* s) {
  std::shared_ptr<Window> w = Find(hwnd);
  if (!w) return false;
  nvplat::WindowDescriber describe;
  bool own_thread;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    s->text = w->text;
    s->children = w->children;
    describe = w->cls->describe;
    s->class_name = w->cls->name;
    s->style = w->style;
    s->id = w->id;
    own_thread = w->thread_id == CurrentThreadId();
    s->sysmenu = w->system_menu;
    s->menu = IsTopLevel(*w) ? w->menu : nullptr;
    s->icon = IsTopLevel(*w) ? w->cls->icon : nullptr;
    s->x = w->x;
    s->y = w->y;
    s->cx = w->width;
    s->cy = w->height;
  }
  if (own_thread) {
    // What the window itself reports (a control answers with its content).
    int length = static_cast<int>(CallProc(hwnd, WM_GETTEXTLENGTH, 0, 0));
    if (length >= 0) {
      // One extra byte for WM_GETTEXT's terminator. The clamp keeps a negative or oversized reply
      // within 0..length.
      std::string buf(static_cast<size_t>(length) + 1, '\0');
      int got = static_cast<int>(CallProc(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data())));
      buf.resize(static_cast<size_t>(std::clamp(got, 0, length)));
      s->text = buf;
    }
  }
  if (describe) s->extra = describe(hwnd);
  s->popup = OpenPopupMenu(hwnd);
  return true;
}

// Writes one line per window, e.g. "[0x00010002] Button "OK" id=1 style=0x50000000 visible
// rect=(10,10 80x24)". Menus follow indented four more spaces, and each level of children adds
// two. The popup menu and icon appear only in the JSON dump.
void DumpOne(HWND hwnd, int depth, std::string* out) {
  WindowSnapshot s;
  if (!Snapshot(hwnd, &s)) return;
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  char head[160];
  snprintf(head, sizeof head, "[0x%08x] ", HandleValue(hwnd));
  *out += indent + head + s.class_name + " " + QuoteDumpText(s.text);
  snprintf(head, sizeof head, " id=%ld style=0x%08x %s rect=(%d,%d %dx%d)", static_cast<long>(s.id),
           s.style, (s.style & WS_VISIBLE) ? "visible" : "hidden", s.x, s.y, s.cx, s.cy);
  *out += head;
  if (s.style & WS_DISABLED) *out += " disabled";
  if (!s.extra.empty()) *out += " " + s.extra;
  *out += "\n";
  if (s.menu) *out += indent + "    menu: " + nvplat::DumpMenu(s.menu) + "\n";
  if (s.sysmenu) *out += indent + "    sysmenu: " + nvplat::DumpMenu(s.sysmenu) + "\n";
  for (HWND child : s.children) DumpOne(child, depth + 1, out);
}

// Always eight hex digits, unlike ui::HandleText, which is used for icons.
std::string HandleText(HWND hwnd) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", HandleValue(hwnd));
  return text;
}

// Gives null for a window that has gone, and callers leave it out. "state" is always present,
// though it may be empty; menu, sysmenu, popupmenu and icon appear only when set.
nlohmann::json DumpOneJson(HWND hwnd) {
  WindowSnapshot s;
  if (!Snapshot(hwnd, &s)) return nullptr;
  nlohmann::json j = {{"hwnd", HandleText(hwnd)},
                      {"pid", getpid()},
                      {"class", s.class_name},
                      {"text", s.text},
                      {"id", s.id},
                      {"style", s.style},
                      {"visible", (s.style & WS_VISIBLE) != 0},
                      {"disabled", (s.style & WS_DISABLED) != 0},
                      {"rect", {s.x, s.y, s.cx, s.cy}},
                      {"state", s.extra}};
  if (s.menu) j["menu"] = MenuJson(s.menu);
  if (s.sysmenu) j["sysmenu"] = MenuJson(s.sysmenu);
  if (s.popup) j["popupmenu"] = MenuJson(s.popup);
  if (s.icon) j["icon"] = nvplat::ui::HandleText(static_cast<const void*>(s.icon));
  nlohmann::json children = nlohmann::json::array();
  for (HWND child : s.children) {
    nlohmann::json c = DumpOneJson(child);
    if (!c.is_null()) children.push_back(std::move(c));
  }
  j["children"] = std::move(children);
  return j;
}

}  // namespace

namespace nvplat {

// A system class can carry a describer and a local-only test, and UnregisterClassA refuses it.
ATOM RegisterSystemClass(const WNDCLASSA& wc, WindowDescriber describe,
                         LocalOnlyMessages local_only) {
  return RegisterClassImpl(wc, true, std::move(describe), std::move(local_only));
}

// Ids only grow. Hooks run in the order they were added.
int AddCbtHook(CbtHook hook) {
  std::lock_guard<std::mutex> lock(M().mu);
  int id = M().next_hook_id++;
  M().hooks.emplace_back(id, std::move(hook));
  return id;
}

// An unknown id is ignored. A CallCbtHooks already running still holds its copy of the hook.
void RemoveCbtHook(int id) {
  std::lock_guard<std::mutex> lock(M().mu);
  std::erase_if(M().hooks, [id](const auto& h) { return h.first == id; });
}

// The id goes in the low word and the code in the high word: id 1001 and code 1 give 0x000103E9.
// The message is sent synchronously. With no parent the result is 0 and nothing is sent.
LRESULT NotifyParentCommand(HWND control, UINT code) {
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  int id = GetDlgCtrlID(control);
  return SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)),
                      reinterpret_cast<LPARAM>(control));
}

// Fills hwndFrom and idFrom before sending; the caller sets the rest, such as the code.
LRESULT NotifyParent(HWND control, NMHDR* header) {
  HWND parent = GetParent(control);
  if (parent == nullptr || header == nullptr) return 0;
  header->hwndFrom = control;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
  return SendMessageA(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// A null root dumps every top-level window of this process, message-only ones included. A handle
// of another process returns that process's dump. An unreachable or unknown handle gives an empty
// string.
std::string DumpWindowTree(HWND root) {
  std::string out;
  DumpScope reading;
  if (root == nullptr) {
    std::vector<HWND> tops;
    {
      std::lock_guard<std::mutex> lock(M().mu);
      tops = M().top_level;
    }
    for (HWND hwnd : tops) DumpOne(hwnd, 0, &out);
    return out;
  }
  if (Find(root)) {
    DumpOne(root, 0, &out);
    return out;
  }
  if (IsRemoteHandle(root)) {
    RemoteReply reply = CallRemote(root, RemoteOp::kDump, 0, 0, 0, "");
    if (reply.reached && reply.ok) return reply.text;
  }
  return out;
}

// A null root gives an array of this process's top-level windows without message-only ones. An
// unknown local handle leaves out as JSON null, and an unreachable remote one also gives "null".
std::string DumpWindowTreeJson(HWND root) {
  DumpScope reading;
  nlohmann::json out;
  if (root == nullptr) {
    std::vector<HWND> tops;
    {
      std::lock_guard<std::mutex> lock(M().mu);
      for (HWND top : M().top_level) {
        auto w = FindLocked(top);
        if (w && !w->message_only) tops.push_back(top);
      }
    }
    out = nlohmann::json::array();
    for (HWND hwnd : tops) {
      nlohmann::json one = DumpOneJson(hwnd);
      if (!one.is_null()) out.push_back(std::move(one));
    }
  } else if (Find(root)) {
    out = DumpOneJson(root);
  } else if (IsRemoteHandle(root)) {
    RemoteReply reply = CallRemote(root, RemoteOp::kDumpJson, 0, 0, 0, "");
    return reply.reached && reply.ok ? reply.text : "null";
  }
  // Window text is bytes: what is not UTF-8 shows as U+FFFD.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nvplat

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A plain class has no describer and no local-only test.
  return RegisterClassImpl(*wc, false, nullptr);
}

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  // cbSize must match exactly. The small icon is not kept, since WNDCLASSA has no field for it.
  if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSA plain{wc->style,   wc->lpfnWndProc,   wc->cbClsExtra,    wc->cbWndExtra,
                  wc->hInstance, wc->hIcon,       wc->hCursor,       wc->hbrBackground,
                  wc->lpszMenuName, wc->lpszClassName};
  return RegisterClassImpl(plain, false, nullptr);
}

// The instance is ignored. A system class fails with the same error as a missing one. The erased
// key is the stored name lower-cased, which also works when the class was given by atom.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE) {
  auto& m = M();
  std::lock_guard<std::mutex> lock(m.mu);
  auto cls = FindClassLocked(class_name);
  if (!cls || cls->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (cls->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  m.classes.erase(Lower(cls->name.c_str()));
  return TRUE;
}

// lpszMenuName always comes back null even if a menu name was registered. lpszClassName points
// into the class's own name string.
BOOL GetClassInfoA(HINSTANCE, LPCSTR class_name, WNDCLASSA* wc) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto cls = FindClassLocked(class_name);
  if (!cls || wc == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wc = WNDCLASSA{cls->style,      cls->proc,   cls->cls_extra, cls->wnd_extra, cls->instance,
                  cls->icon,       cls->cursor, cls->background, nullptr,       cls->name.c_str()};
  return TRUE;
}

// Steps, in order: insert the window into the table under the lock; run the HCBT_CREATEWND hooks,
// which may refuse or change position and size; publish; send WM_NCCREATE and WM_CREATE; then, for
// WS_VISIBLE, send WM_SHOWWINDOW and run the activation hook. The window is findable before any
// hook or message runs.
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
  auto& m = M();
  auto queue = CurrentQueue();
  Endpoint* endpoint = CurrentEndpoint();
  // HWND_MESSAGE makes a parentless top-level window that is never published or enumerated.
  bool message_only = parent == HWND_MESSAGE;
  if (message_only) parent = nullptr;
  if ((style & WS_CHILD) && parent == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // CW_USEDEFAULT for x sets both x and y to 0. For width it gives 640x480 to a top-level window
  // and 0x0 to a child.
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) {
    width = (style & WS_CHILD) ? 0 : 640;
    height = (style & WS_CHILD) ? 0 : 480;
  }
  HWND hwnd;
  std::shared_ptr<Window> w;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    auto cls = FindClassLocked(class_name);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    std::shared_ptr<Window> p;
    if (parent != nullptr) {
      p = FindLocked(parent);
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    // Handle numbers are tied to the creating thread's endpoint.
    uint32_t handle = NewHandleLocked(endpoint);
    if (handle == 0) {  // every handle value of this process is in use
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    w = std::make_shared<Window>();
    w->handle = handle;
    w->endpoint = endpoint;
    w->cls = cls;
    w->text = window_name ? window_name : "";
    w->style = style;
    w->ex_style = ex_style;
    w->proc = cls->proc;
    w->instance = instance;
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
    // cbWndExtra zero bytes; GetWindowLongA and SetWindowLongA index into them.
    w->extra.assign(static_cast<size_t>(cls->wnd_extra), 0);
    w->queue = queue;
    w->thread_id = queue->thread_id;
    w->message_only = message_only;
    // For a child, the menu argument is its control id, and it joins the end of the parent's
    // children, which is the order seen by dumps, GetDlgItem and EnumChildWindows. For a top-level
    // window, the parent argument becomes the owner.
    if (style & WS_CHILD) {
      w->parent = parent;
      w->id = static_cast<LONG_PTR>(reinterpret_cast<uintptr_t>(menu));
      p->children.push_back(ToHwnd(w->handle));
    } else {
      w->owner = parent;
      w->menu = menu;
      m.top_level.push_back(ToHwnd(w->handle));
    }
    ++cls->windows;
    hwnd = ToHwnd(w->handle);
    m.windows[w->handle] = w;
  }
  std::string class_text;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // The name is copied into a local string so cs.lpszClass stays valid during the hook and
    // creation calls.
    class_text = w->cls->name;
  }
  // param reaches the procedure as lpCreateParams.
  CREATESTRUCTA cs{param,  instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                   window_name, class_text.c_str(), ex_style};
  CBT_CREATEWNDA cbt{&cs, nullptr};
  if (CallCbtHooks(HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cbt)) !=
      0) {
    // A hook refusal removes the window without WM_NCDESTROY, since it has seen no message.
    FinishDestroy({hwnd}, false);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  {
    // A hook may have moved or resized the window.
    std::lock_guard<std::mutex> lock(m.mu);
    w->x = cs.x;
    w->y = cs.y;
    w->width = cs.cx;
    w->height = cs.cy;
  }
  // Published before WM_NCCREATE, so other processes can find the window while it is being
  // created.
  if ((style & WS_CHILD) == 0 && !message_only) PublishTopLevel(endpoint);
  // WM_NCCREATE returning 0 destroys the window with WM_NCDESTROY but no WM_DESTROY.
  if (CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
    FinishDestroy({hwnd});
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  // The procedure destroyed the window during WM_NCCREATE; null is returned without setting an
  // error.
  if (!Find(hwnd)) return nullptr;
  // -1 from WM_CREATE runs the full DestroyWindow, so the procedure sees WM_DESTROY and
  // WM_NCDESTROY.
  if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  if (!Find(hwnd)) {
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  if (style & WS_VISIBLE) {
    CallProc(hwnd, WM_SHOWWINDOW, TRUE, 0);
    // The activation hook runs only for visible top-level windows that are not message-only.
    if ((style & WS_CHILD) == 0 && !message_only) {
      CBTACTIVATESTRUCT activate{FALSE, nullptr};
      CallCbtHooks(HCBT_ACTIVATE, reinterpret_cast<WPARAM>(hwnd),
                   reinterpret_cast<LPARAM>(&activate));
    }
  }
  return hwnd;
}

// Works only on the creating thread. A live window of another process gives ERROR_ACCESS_DENIED
// rather than an invalid-handle error.
BOOL DestroyWindow(HWND hwnd) {
  auto& m = M();
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(IsRemoteHandle(hwnd) && IsWindow(hwnd) ? ERROR_ACCESS_DENIED
                                                        : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (w->thread_id != CurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // A window already being destroyed reports TRUE without repeating anything, for example when
    // its child calls DestroyWindow during WM_DESTROY.
    if (w->destroying) return TRUE;
  }
  // A hook may refuse; the window then stays as it was.
  if (CallCbtHooks(HCBT_DESTROYWND, reinterpret_cast<WPARAM>(hwnd), 0) != 0) return FALSE;
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
    for (HWND top : m.top_level) {
      auto t = FindLocked(top);
      if (t && t->owner == hwnd) owned.push_back(top);
    }
  }
  // Owned top-level windows go first, each through its own DestroyWindow and hooks. A refusal
  // there does not stop the owner.
  for (HWND o : owned) DestroyWindow(o);
  // WM_DESTROY goes to the window first, then to its children, depth first.
  std::vector<HWND> subtree;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    SubtreeLocked(hwnd, &subtree);
    for (HWND h : subtree) {
      // Marks the whole subtree first, so nested DestroyWindow calls made from WM_DESTROY return
      // early.
      if (auto c = FindLocked(h)) c->destroying = true;
    }
  }
  for (HWND h : subtree) {
    if (Find(h)) CallProc(h, WM_DESTROY, 0, 0);
  }
  FinishDestroy(subtree);
  return TRUE;
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    // TRUE lets creation continue.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SETTEXT: {
      auto w = Find(hwnd);
      if (!w) return FALSE;
      Endpoint* publish = nullptr;
      {
        std::lock_guard<std::mutex> lock(M().mu);
        // A top-level title change is republished so other processes see the new title.
        w->text = lparam ? reinterpret_cast<const char*>(lparam) : "";
        if (IsTopLevel(*w) && !w->message_only) publish = w->endpoint;
      }
      if (publish) PublishTopLevel(publish);
      return TRUE;
    }
    case WM_GETTEXT: {
      auto w = Find(hwnd);
      char* buf = reinterpret_cast<char*>(lparam);
      if (!w || buf == nullptr || wparam == 0) return 0;
      std::lock_guard<std::mutex> lock(M().mu);
      // wparam is the buffer size including the terminator. Size 5 with text "Hello" copies "Hell"
      // and returns 4.
      size_t n = std::min(w->text.size(), static_cast<size_t>(wparam) - 1);
      memcpy(buf, w->text.data(), n);
      buf[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      auto w = Find(hwnd);
      if (!w) return 0;
      std::lock_guard<std::mutex> lock(M().mu);
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked off, so variants of the same command
      // match.
      switch (wparam & 0xFFF0) {
        case SC_CLOSE:
          SendMessageA(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
        case SC_MAXIMIZE:
        case SC_RESTORE:
          // There is no minimized or maximized state; these commands only show the window.
          ShowWindow(hwnd, SW_SHOW);
          break;
        default:
          break;
      }
      return 0;
    default:
      return 0;
  }
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // A null procedure gives 0.
  if (proc == nullptr) return 0;
  return proc(hwnd, msg, wparam, lparam);
}

BOOL IsWindow(HWND hwnd) {
  if (hwnd == nullptr) return FALSE;
  if (Find(hwnd)) return TRUE;
  // A remote handle is checked by asking its process. If that process cannot be reached, the
  // answer is FALSE.
  if (!IsRemoteHandle(hwnd)) return FALSE;
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kIsWindow, 0, 0, 0, "");
  return reply.reached && reply.ok ? TRUE : FALSE;
}

// Follows the whole parent chain, so any ancestor counts; owners are not followed.
BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  while (w && w->parent) {
    if (w->parent == parent) return TRUE;
    w = FindLocked(w->parent);
  }
  return FALSE;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A child gives its parent and a popup its owner. Any other top-level window gives null without
  // setting an error.
  if (w->style & WS_CHILD) return w->parent;
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(dialog);
  if (w) {
    // Searches direct children only; the first with a matching id wins.
    for (HWND child : w->children) {
      auto c = FindLocked(child);
      if (c && c->id == id) return child;
    }
  }
  SetLastError(w ? ERROR_NOT_FOUND : ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  // A top-level window has no control id and gives 0 with ERROR_INVALID_WINDOW_HANDLE.
  if (!w || !(w->style & WS_CHILD)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<int>(w->id);
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    auto w = FindLocked(hwnd);
    if (w) name = w->cls->name;
  }
  // Falls back to the remote top-level list, so only top-level windows of other processes can be
  // named this way.
  if (name.empty()) {
    for (const auto& listed : ListRemoteTopLevel()) {
      if (listed.hwnd == hwnd) name = listed.class_name;
    }
  }
  if (name.empty() || buffer == nullptr || size <= 0) {
    SetLastError(name.empty() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The name is cut to size - 1 characters, and the count copied is returned.
  size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  // A local window is asked via WM_GETTEXT so that its procedure can answer. Remote text is
  // fetched whole and cut here.
  if (Find(hwnd)) {
    return static_cast<int>(
        SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
  }
  if (!IsRemoteHandle(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kGetText, 0, 0, 0, "");
  if (!reply.reached || !reply.ok) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  size_t n = std::min(reply.text.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, reply.text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int GetWindowTextLengthA(HWND hwnd) {
  if (Find(hwnd)) return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
  if (!IsRemoteHandle(hwnd)) return 0;
  // The whole remote text is fetched just to measure it.
  RemoteReply reply = CallRemote(hwnd, RemoteOp::kGetText, 0, 0, 0, "");
  return reply.reached && reply.ok ? static_cast<int>(reply.text.size()) : 0;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Returns TRUE when the procedure's WM_SETTEXT result is nonzero.
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE
                                                                                        : FALSE;
}

LONG_PTR GetWindowLongA(HWND hwnd, int index) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWL_HINSTANCE:
      return reinterpret_cast<LONG_PTR>(w->instance);
    case GWL_HWNDPARENT:
      return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWL_ID:
      return w->id;
    case GWL_STYLE:
      // The LONG cast sign-extends style values with the top bit set.
      return static_cast<LONG_PTR>(static_cast<LONG>(w->style));
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(static_cast<LONG>(w->ex_style));
    case GWL_USERDATA:
      return w->user_data;
    default:
      // Any other non-negative index reads a LONG_PTR from the extra bytes. With 16 extra bytes
      // and an 8-byte LONG_PTR, indexes 0 to 8 are valid.
      if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR value;
        memcpy(&value, w->extra.data() + index, sizeof value);
        return value;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

// Returns the old value and sets ERROR_SUCCESS, so a caller can tell an old value of 0 from
// failure. Changes take effect without sending any message. GWL_HWNDPARENT cannot be set and gives
// ERROR_INVALID_INDEX.
LONG_PTR SetWindowLongA(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWL_WNDPROC:
      if (value == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWL_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      break;
    case GWL_ID:
      old = w->id;
      w->id = value;
      break;
    case GWL_STYLE:
      old = static_cast<LONG>(w->style);
      w->style = static_cast<DWORD>(value);
      break;
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->ex_style);
      w->ex_style = static_cast<DWORD>(value);
      break;
    case GWL_USERDATA:
      old = w->user_data;
      w->user_data = value;
      break;
    default:
      if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
        memcpy(&old, w->extra.data() + index, sizeof old);
        memcpy(w->extra.data() + index, &value, sizeof value);
        break;
      }
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return old;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) { return GetWindowLongA(hwnd, index); }
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  return SetWindowLongA(hwnd, index, value);
}

// The list is taken under the lock and the callbacks run without it. A null parent lists this
// process's top-level windows except message-only ones. Otherwise every descendant is listed in
// pre-order, but not the parent itself. The result is TRUE even when a callback stops early.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam) {
  if (proc == nullptr) return FALSE;
  std::vector<HWND> list;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    if (parent == nullptr) {
      for (HWND top : M().top_level) {
        auto w = FindLocked(top);
        if (w && !w->message_only) list.push_back(top);
      }
    } else {
      auto w = FindLocked(parent);
      if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
      }
      for (HWND child : w->children) SubtreeLocked(child, &list);
    }
  }
  for (HWND hwnd : list) {
    if (!Find(hwnd)) continue;  // destroyed by an earlier callback
    if (!proc(hwnd, lparam)) break;
  }
  return TRUE;
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam) { return EnumChildWindows(nullptr, proc, lparam); }

BOOL ShowWindow(HWND hwnd, int command) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Every command except SW_HIDE shows the window; minimizing only changes whether activation
  // happens.
  bool show = command != SW_HIDE;
  bool was;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    was = (w->style & WS_VISIBLE) != 0;
    if (show) {
      w->style |= WS_VISIBLE;
    } else {
      w->style &= ~WS_VISIBLE;
    }
  }
  // WM_SHOWWINDOW is sent only when visibility actually changes. The return value is the previous
  // visibility.
  if (was != show) SendMessageA(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  bool activates = command != SW_HIDE && command != SW_SHOWNOACTIVATE && command != SW_SHOWNA &&
                   command != SW_MINIMIZE && command != SW_SHOWMINNOACTIVE;
  // Activation hooks run only when a hidden top-level window is shown by an activating command.
  if (!was && activates && (w->style & WS_CHILD) == 0 && !w->message_only) {
    CBTACTIVATESTRUCT activate{FALSE, nullptr};
    CallCbtHooks(HCBT_ACTIVATE, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&activate));
  }
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  // Visible only if the window and every ancestor have WS_VISIBLE. A parent missing from the table
  // makes it invisible.
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!w->parent) return TRUE;
    w = FindLocked(w->parent);
  }
  return FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool was_disabled;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    was_disabled = (w->style & WS_DISABLED) != 0;
    if (enable) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
    }
  }
  // The state changes exactly when was_disabled equals enable, e.g. a disabled window given TRUE;
  // WM_ENABLE is sent only then. The return value is the previous disabled state.
  if (was_disabled == static_cast<bool>(enable)) SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return was_disabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  LONG x = w->x, y = w->y;
  // A child's position is relative to its parent, so the positions of all ancestors are added.
  for (auto p = FindLocked(w->parent); p; p = FindLocked(p->parent)) {
    x += p->x;
    y += p->y;
  }
  *rect = RECT{x, y, x + w->width, y + w->height};
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = RECT{0, 0, w->width, w->height};
  return TRUE;
}

// The repaint flag is ignored. WM_MOVE and WM_SIZE are sent only for what changed, with
// coordinates cut to 16 bits.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  auto w = Find(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool moved, sized;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    moved = w->x != x || w->y != y;
    sized = w->width != width || w->height != height;
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
  }
  if (moved) {
    SendMessageA(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
  }
  if (sized) {
    SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED,
                 MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height)));
  }
  return TRUE;
}

// Focus belongs to each thread's queue, and only a window of the calling thread, or null to clear
// it, can receive it. The same window returns at once without messages, and a hook refusal returns
// null. The new focus is stored before WM_KILLFOCUS and WM_SETFOCUS, so both procedures already
// see it.
HWND SetFocus(HWND hwnd) {
  auto queue = CurrentQueue();
  if (hwnd != nullptr) {
    auto w = Find(hwnd);
    if (!w || w->thread_id != queue->thread_id) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  HWND old;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    old = queue->focus;
  }
  if (old == hwnd) return old;
  if (CallCbtHooks(HCBT_SETFOCUS, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(old)) !=
      0) {
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->focus = hwnd;
  }
  if (old && Find(old)) CallProc(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd && Find(hwnd)) CallProc(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  auto queue = CurrentQueue();
  // Only the calling thread's focus is returned.
  std::lock_guard<std::mutex> lock(queue->mu);
  return queue->focus;
}

HWND FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  std::vector<HWND> found = nvplat::FindWindows(class_name, window_name, true);
  if (found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Windows of this process come before those of other processes.
  return found.front();
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id) {
  if (auto w = Find(hwnd)) {
    if (process_id) *process_id = static_cast<DWORD>(getpid());
    return w->thread_id;
  }
  if (IsRemoteHandle(hwnd)) {
    RemoteReply reply = CallRemote(hwnd, RemoteOp::kIsWindow, 0, 0, 0, "");
    if (reply.reached && reply.ok) {
      if (process_id) *process_id = reply.pid;
      return reply.tid;
    }
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

}  // extern "C"

namespace nvplat {

// Both names match case-insensitively and exactly, and a null name matches anything. A class given
// as an atom never matches. Local top-level windows, except message-only ones, are checked in
// creation order, then the remote list.
std::vector<HWND> FindWindows(LPCSTR class_name, LPCSTR window_name, bool first_only) {
  auto matches = [&](const std::string& cls, const std::string& title) {
    if (class_name != nullptr) {
      if (IS_INTRESOURCE(class_name)) return false;
      if (strcasecmp(cls.c_str(), class_name) != 0) return false;
    }
    return window_name == nullptr || strcasecmp(title.c_str(), window_name) == 0;
  };
  std::vector<HWND> found;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    for (HWND top : M().top_level) {
      auto w = FindLocked(top);
      if (w && !w->message_only && matches(w->cls->name, w->text)) {
        found.push_back(top);
        if (first_only) return found;
      }
    }
  }
  for (const auto& listed : ListRemoteTopLevel()) {
    if (matches(listed.class_name, listed.title)) {
      found.push_back(listed.hwnd);
      if (first_only) return found;
    }
  }
  return found;
}

}  // namespace nvplat
