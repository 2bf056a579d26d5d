// Host-side extensions to win32/user.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

// --- Extension points and tools of the layer -----------------------------
namespace nvplat {

// Built-in control classes (EDIT, BUTTON, list views, dialogs, ...) register
// through this call: they exist in every process, are found without regard
// to the instance and cannot be unregistered. `describe` (optional) adds a
// class's own state to the window-tree dump (e.g. an edit's modified flag).
// `local_only` (optional) names the class's messages from WM_USER up that
// carry addresses (LVM_GETITEMTEXTA, ...): sent or posted from another
// process, they are refused with ERROR_ACCESS_DENIED, since the window would
// use an address of that process.
using WindowDescriber = std::function<std::string(HWND)>;
using LocalOnlyMessages = std::function<bool(UINT msg)>;
ATOM RegisterSystemClass(const WNDCLASSA& wc, WindowDescriber describe = nullptr,
                         LocalOnlyMessages local_only = nullptr);

// WH_CBT hook points: every installed function is called at HCBT_CREATEWND
// (wparam = window, lparam = CBT_CREATEWNDA*) before WM_NCCREATE, at
// HCBT_DESTROYWND (wparam = window) before WM_DESTROY and at HCBT_SETFOCUS
// (wparam = new focus, lparam = old focus). A nonzero result cancels the
// creation or destruction. Called on the window's thread, in install order.
using CbtHook = std::function<LRESULT(int code, WPARAM wparam, LPARAM lparam)>;
int AddCbtHook(CbtHook hook);
void RemoveCbtHook(int id);

// Routing helpers for controls: WM_COMMAND (id, code, child) and WM_NOTIFY
// (hwndFrom and idFrom filled in) sent to the control's parent.
LRESULT NotifyParentCommand(HWND control, UINT code);
LRESULT NotifyParent(HWND control, NMHDR* header);

// A readable dump of the window tree below `root` (all top-level windows of
// the process when null; a window of another process is dumped by that
// process): one line per window, indented by depth:
//   [0x00010004] nvexpClass "Notes Explorer" id=0 style=0x10cf0000 visible
//       sysmenu: "Backup Notes"=1026 | "&Restore"=61728 | ...
std::string DumpWindowTree(HWND root = nullptr);
// The menu's items in the dump's form.
std::string DumpMenu(HMENU menu);

// Every top-level window whose class and caption match, as FindWindowA
// compares them (a null argument matches anything): this process's first,
// then those of the machine's other processes. `first_only` stops at the
// first match.
std::vector<HWND> FindWindows(LPCSTR class_name, LPCSTR window_name, bool first_only = false);
// The same tree as structured text for a front end that draws it: a JSON
// object per window (an array of the process's top-level windows when root
// is null; "null" when root names no window):
//   {"hwnd": "0x00010004", "pid": 4711, "class": "EDIT", "text": "...",
//    "id": 1001, "style": 1342242944, "visible": true, "disabled": false,
//    "rect": [x, y, width, height], "state": "<the class's own state, as in
//    the text dump>", "menu": [...], "sysmenu": [...], "children": [...]}
// A top-level window whose class has an icon names it: "icon": "0xb10004"
// (nvplat::ImageOfWindow gives its picture).
// Menus are arrays of {"text", "id"} or {"text", "items": [...]} or
// {"separator": true}, with "grayed", "checked", "default" when they hold.
// Text that is not UTF-8 shows as U+FFFD. A window of another process is
// dumped by that process.
std::string DumpWindowTreeJson(HWND root = nullptr);

// Every top-level window of this machine (not message-only ones), this
// process's first, then those of the other processes of the user that have
// windows, as each process last published them.
struct MachineWindow {
  HWND hwnd;
  DWORD pid;
  std::string class_name;
  std::string title;
};
std::vector<MachineWindow> ListMachineWindows();

// Every process of this machine that has windows (this one included when it
// has), with its change counter: a number that grows whenever the process's
// windows may have changed (a window procedure ran, a top-level window came
// or went). Reading it costs the caller two small file reads per process and
// nothing to the process itself, so a front end may read it often and dump
// a process's windows only when its number moved. Dumps do not count.
struct WindowProcess {
  DWORD pid;
  uint64_t changes;
};
std::vector<WindowProcess> ListWindowProcesses();

// Ends the user's session for this process's top-level windows: each gets
// WM_QUERYENDSESSION; when all answer TRUE each then gets WM_ENDSESSION(TRUE)
// and the call returns TRUE (the caller then ends); otherwise each window
// already asked gets WM_ENDSESSION(FALSE) and the call returns FALSE. A
// window whose thread does not answer within 5 seconds counts as agreeing
// (as a hung program does not stop the session from ending). SIGTERM
// (when the program keeps its default disposition) runs the same sequence and
// then ends the process by that signal whatever the answers.
bool EndSession();
// The same for every process of the machine that has windows; processes
// whose windows all agreed end by SIGTERM. Returns TRUE when all agreed.
bool EndMachineSession();

// The headless TrackPopupMenu asks this function which item the user picks:
// it returns the command id, or 0 to dismiss. Process-wide; null resets.
// Without one, while a display is attached to the machine (AttachDisplay),
// the menu stays open for a person: the owner's structured dump shows it as
// "popupmenu" (a menu array, as "menu") and TrackPopupMenu runs the
// thread's messages until input::ChoosePopupMenuItem answers, the owner is
// destroyed or the display goes (then it is dismissed). Without a display
// it is dismissed at once.
using PopupMenuChooser = std::function<UINT(HMENU menu, HWND owner)>;
void SetPopupMenuChooser(PopupMenuChooser chooser);

// A display (a front end that shows the machine's windows to a person)
// attaches for as long as it runs: a lock in the window directory, released
// by DetachDisplay or when the process ends. AttachDisplay returns false
// when the lock cannot be had (another display holds it, or the window
// directory cannot be made).
bool AttachDisplay();
void DetachDisplay();

// Handles every message the calling thread has now (sent and posted, timers
// that are due) and returns when its queue is empty; FALSE if WM_QUIT came
// (it is posted again for the caller's loop).
bool PumpMessages();

}  // namespace nvplat

// The input API: everything outside a program that acts on its windows as a
// person would goes through these calls, which produce the messages the
// platform would. They work on windows of this and of other processes; they
// post (the window's thread handles the messages in its own loop) and return
// FALSE when the window or item does not exist or is disabled.
namespace nvplat::input {

// Chooses an item of the window's system menu: WM_SYSCOMMAND with its id.
bool ChooseSystemMenuItem(HWND hwnd, UINT id);
// Chooses an item of the window's menu bar: WM_COMMAND (id, 0, 0).
bool ChooseMenuItem(HWND hwnd, UINT id);
// The window's close box: WM_SYSCOMMAND SC_CLOSE.
bool Close(HWND hwnd);
// Gives the window the focus and types the text byte by byte: WM_KEYDOWN and
// WM_KEYUP per byte, the byte travelling in the key message's scan-code
// field, so that TranslateMessage in the program's loop makes the WM_CHAR,
// as the platform's keyboard layer does.
bool TypeText(HWND hwnd, const std::string& text);
// A key press (virtual key) on the window.
bool PressKey(HWND hwnd, UINT virtual_key);
// A left click at a client point (the centre when x, y are -1):
// WM_LBUTTONDOWN then WM_LBUTTONUP.
bool Click(HWND hwnd, int x = -1, int y = -1);
// The mouse rests on a client point: WM_MOUSEMOVE then WM_MOUSEHOVER.
bool Hover(HWND hwnd, int x, int y);
// Picks from the popup menu open for `owner` (see SetPopupMenuChooser): an
// enabled command id, or 0 to dismiss it; false when no menu is open there
// or the item cannot be chosen.
bool ChoosePopupMenuItem(HWND owner, UINT id);

// Actions that only a kind of control understands ("select" an item of a
// list view, "check" a box, ...) are registered by the control's class and
// run on a window of that class by Act, in the window's own process. The
// handler produces the messages a person's doing would, and returns whether
// the action was possible. Act returns false for a class without that action.
// An empty handler removes the action (a library withdraws the actions of
// its classes before it is unloaded).
using ActionHandler = std::function<bool(HWND hwnd, const std::string& argument)>;
void RegisterAction(const std::string& class_name, const std::string& action,
                    ActionHandler handler);
bool Act(HWND hwnd, const std::string& action, const std::string& argument = "");

}  // namespace nvplat::input

NVPLAT_EXPORTS_END
