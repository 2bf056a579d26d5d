// The headless user interface: window classes, windows, message queues,
// timers and menus.
//
// Windows are never drawn; everything else behaves as the system expects of
// a desktop window manager:
//   - every thread that creates a window or asks for messages has its own
//     queue; a window belongs to the thread that created it, and its window
//     procedure only ever runs on that thread;
//   - SendMessageA to a window of another thread (or process) waits until the
//     owning thread takes the message in GetMessageA/PeekMessageA or while it
//     waits in a SendMessageA of its own, and returns the procedure's result;
//   - WM_TIMER is made up when the queue holds nothing else and a timer is
//     due; it never piles up (one WM_TIMER per timer however late it is);
//   - top-level windows are listed machine-wide (the window directory under
//     the machine root, see window_remote.cc) and every process that creates
//     windows serves an owner-only Unix socket through which FindWindowA,
//     IsWindow, PostMessageA, SendMessageA and GetWindowTextA reach its
//     windows from other processes. A handle of a process that has ended is
//     not a window.
//
// HWND values are unique machine-wide and fit 32 bits (a process slot in the
// high half, a per-process sequence below), so a handle can be stored in a
// 4-byte profile structure and given to another process.
//
// Differences from the 32-bit platform, deliberate:
//   - GetWindowLongA/SetWindowLongA take and return LONG_PTR (pointer-sized),
//     because window procedures and user data are pointers on this host;
//     GetWindowLongPtrA/SetWindowLongPtrA are the same calls.
//   - Between processes only integer parameters cross: WM_SETTEXT and
//     WM_GETTEXT are carried as text; a message below WM_USER that is not
//     known to carry integers only (WM_CLOSE, WM_COMMAND, WM_SYSCOMMAND,
//     WM_TIMER, key and mouse messages, ...) is refused with
//     ERROR_ACCESS_DENIED, since the receiver would dereference an address
//     of another process. Messages from WM_USER up cross as integers.
//   - DispatchMessageA calls a WM_TIMER's procedure only if the receiving
//     thread registered it with SetTimer, never an lParam as given.
//   - The socket accepts only peers of the same user.
//   - Process-wide extension points for the controls, dialogs and hooks built
//     on this core are in namespace nvplat (nvplat/user.h); the input API through
//     which tests and tools act as a person is nvplat::input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

using HWND = struct HWND__*;
using HMENU = struct HMENU__*;
using HICON = struct HICON__*;
using HCURSOR = HICON;
using HBRUSH = struct HBRUSH__*;
using HFONT = struct HFONT__*;
using HBITMAP = struct HBITMAP__*;
using HDC = struct HDC__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);

constexpr WORD LOWORD(DWORD_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(DWORD_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
  return static_cast<WPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
constexpr LRESULT MAKELRESULT(WORD lo, WORD hi) { return MAKELPARAM(lo, hi); }
// An integer atom or resource number passed where a name is expected.
inline LPCSTR MAKEINTATOM(WORD atom) {
  return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(atom));
}
inline bool IS_INTRESOURCE(LPCSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

struct POINT {
  LONG x;
  LONG y;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

// Header of every WM_NOTIFY notification.
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// lParam of the HCBT_CREATEWND hook call.
struct CBT_CREATEWNDA {
  CREATESTRUCTA* lpcs;
  HWND hwndInsertAfter;
};

// Menu item description for InsertMenuItemA.
struct MENUITEMINFOA {
  UINT cbSize;
  UINT fMask;
  UINT fType;
  UINT fState;
  UINT wID;
  HMENU hSubMenu;
  HBITMAP hbmpChecked;
  HBITMAP hbmpUnchecked;
  ULONG_PTR dwItemData;
  LPSTR dwTypeData;
  UINT cch;
  HBITMAP hbmpItem;
};

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_INITMENUPOPUP = 0x0117;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_MINIMIZE = 0x20000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_MAXIMIZE = 0x01000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_DLGFRAME = 0x00400000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD WS_EX_TRANSPARENT = 0x00000020;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<intptr_t>(-3));

// GetWindowLongA indexes; indexes >= 0 address the window's extra bytes.
constexpr int GWL_WNDPROC = -4;
constexpr int GWL_HINSTANCE = -6;
constexpr int GWL_HWNDPARENT = -8;
constexpr int GWL_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWL_USERDATA = -21;
constexpr int GWLP_WNDPROC = GWL_WNDPROC;
constexpr int GWLP_ID = GWL_ID;
constexpr int GWLP_USERDATA = GWL_USERDATA;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_NORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWMINNOACTIVE = 7;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
constexpr int SW_SHOWDEFAULT = 10;

constexpr WPARAM SIZE_RESTORED = 0;

// PeekMessageA flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// ENDSESSION lParam flag.
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

// WM_SYSCOMMAND identifiers of the standard system menu.
constexpr UINT SC_SIZE = 0xF000;
constexpr UINT SC_MOVE = 0xF010;
constexpr UINT SC_MINIMIZE = 0xF020;
constexpr UINT SC_MAXIMIZE = 0xF030;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT SC_RESTORE = 0xF120;

// Menu flags (InsertMenuA / AppendMenuA / GetMenuState) and item info.
constexpr UINT MF_BYCOMMAND = 0x00000000;
constexpr UINT MF_BYPOSITION = 0x00000400;
constexpr UINT MF_STRING = 0x00000000;
constexpr UINT MF_ENABLED = 0x00000000;
constexpr UINT MF_UNCHECKED = 0x00000000;
constexpr UINT MF_GRAYED = 0x00000001;
constexpr UINT MF_DISABLED = 0x00000002;
constexpr UINT MF_BITMAP = 0x00000004;
constexpr UINT MF_CHECKED = 0x00000008;
constexpr UINT MF_POPUP = 0x00000010;
constexpr UINT MF_OWNERDRAW = 0x00000100;
constexpr UINT MF_SEPARATOR = 0x00000800;
constexpr UINT MF_DEFAULT = 0x00001000;
constexpr UINT MFT_STRING = MF_STRING;
constexpr UINT MFT_SEPARATOR = MF_SEPARATOR;
constexpr UINT MFS_ENABLED = 0x00000000;
constexpr UINT MFS_GRAYED = 0x00000003;
constexpr UINT MFS_DISABLED = MFS_GRAYED;
constexpr UINT MFS_CHECKED = MF_CHECKED;
constexpr UINT MFS_DEFAULT = MF_DEFAULT;
constexpr UINT MIIM_STATE = 0x00000001;
constexpr UINT MIIM_ID = 0x00000002;
constexpr UINT MIIM_SUBMENU = 0x00000004;
constexpr UINT MIIM_CHECKMARKS = 0x00000008;
constexpr UINT MIIM_TYPE = 0x00000010;
constexpr UINT MIIM_DATA = 0x00000020;
constexpr UINT MIIM_STRING = 0x00000040;
constexpr UINT MIIM_BITMAP = 0x00000080;
constexpr UINT MIIM_FTYPE = 0x00000100;
// TrackPopupMenu flags.
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_NONOTIFY = 0x0080;
constexpr UINT TPM_RETURNCMD = 0x0100;

// WH_CBT hook codes: the layer's hook points at window creation and
// destruction.
constexpr int WH_CBT = 5;
constexpr int HCBT_CREATEWND = 3;
constexpr int HCBT_DESTROYWND = 4;
constexpr int HCBT_SETFOCUS = 9;

// Virtual keys used by the input API.
constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_TAB = 0x09;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT MK_LBUTTON = 0x0001;

constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMER_NOT_FOUND = 1447;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_MENU_ITEM_NOT_FOUND = 1456;

extern "C" {

// --- Classes -------------------------------------------------------------
// Classes are per process and named without regard to case. Registering a
// name twice fails with ERROR_CLASS_ALREADY_EXISTS. Returns the class atom, 0
// on failure.
ATOM RegisterClassA(const WNDCLASSA* wc);
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a
// window of the class exists. Built-in classes cannot be unregistered.
BOOL UnregisterClassA(LPCSTR class_name, HINSTANCE instance);
BOOL GetClassInfoA(HINSTANCE instance, LPCSTR class_name, WNDCLASSA* wc);

// --- Windows -------------------------------------------------------------
// Creates a window owned by the calling thread. Sequence: the WH_CBT hook
// point (HCBT_CREATEWND; nonzero cancels), WM_NCCREATE (FALSE cancels),
// WM_CREATE (-1 cancels; the window is then destroyed with WM_DESTROY).
// For a WS_CHILD window `menu` is the child's id. A top-level window is
// listed machine-wide from the moment it exists. Null on failure
// (ERROR_CANNOT_FIND_WND_CLASS, ERROR_INVALID_WINDOW_HANDLE for a bad parent,
// ERROR_CANCELLED when a hook or the window itself refused).
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);
inline HWND CreateWindowA(LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y,
                          int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                          LPVOID param) {
  return CreateWindowExA(0, class_name, window_name, style, x, y, width, height, parent, menu,
                         instance, param);
}
// Destroys the window, its children and the windows it owns: WM_DESTROY to
// the window and then to its children (depth first, creation order), then
// WM_NCDESTROY from the innermost out. Only the owning thread may call it
// (ERROR_ACCESS_DENIED otherwise). Its timers end, its system menu copy is
// freed, and it leaves the machine-wide list.
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// TRUE for a window of this or another running process.
BOOL IsWindow(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);
// The parent of a child window, the owner of an owned top-level window.
HWND GetParent(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
int GetClassNameA(HWND hwnd, LPSTR buffer, int size);
// Text of a window of this process: sends WM_GETTEXT (so controls answer
// with their content). For a window of another process: its caption. Returns
// the length copied (the text is cut to size-1 bytes).
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND hwnd);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
// See the header comment: pointer-sized values.
LONG_PTR GetWindowLongA(HWND hwnd, int index);
LONG_PTR SetWindowLongA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
// Depth first over all descendants in creation order; stops when the
// callback returns FALSE. A null parent enumerates the process's top-level
// windows.
BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam);
BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam);
// Returns whether the window was visible before. Sends WM_SHOWWINDOW when
// the visibility changes.
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsWindowVisible(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// Rectangles are in a virtual screen's coordinates; a window has no
// non-client area, so the client rectangle is (0, 0, width, height).
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL GetClientRect(HWND hwnd, LPRECT rect);
// Sends WM_MOVE and WM_SIZE when the position or size changes.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
// Focus is per thread. Sends WM_KILLFOCUS to the old and WM_SETFOCUS to the
// new window; returns the previous focus window. Null with
// ERROR_INVALID_WINDOW_HANDLE for a window of another thread.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Top-level windows (this process first, then the machine) whose class and
// caption match, compared without regard to case; a null argument matches
// anything.
HWND FindWindowA(LPCSTR class_name, LPCSTR window_name);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD process_id);

// --- Messages ------------------------------------------------------------
// Waits for a message of the calling thread's queue. Returns 0 for WM_QUIT,
// -1 for a filter window that is not a window of this thread, else nonzero.
// Sent messages from other threads and processes are handled while it waits.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
// WM_KEYDOWN of a key that makes a character posts that WM_CHAR.
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
// FALSE with ERROR_INVALID_WINDOW_HANDLE for a handle that is not a window
// (also of an ended process). A null window posts to the calling thread.
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// The receiver's result; 0 (last error set) when the window does not exist
// or its process ended before answering.
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
// TRUE while the calling thread handles a message sent from another thread.
BOOL InSendMessage();
// Waits until the calling thread's queue has a message (or a sent message
// was handled) or the timeout passes.
BOOL WaitMessage();

// --- Timers --------------------------------------------------------------
// With a window: the timer (window, id) is created or replaced; returns id
// (1 for id 0). Without a window: a new thread timer; returns its id. 0 on
// failure (window of another thread). The first WM_TIMER is due `elapse` ms
// later (at least 10 ms).
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// --- Menus ---------------------------------------------------------------
// Menus belong to the process; a menu given to a window (SetMenu) or a
// window's system menu copy is destroyed with the window.
HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its submenus.
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// revert FALSE: the window's own copy of the standard system menu, made on
// first use (null for windows without WS_SYSMENU and for child windows);
// TRUE: drops the copy and returns null.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);
HMENU GetMenu(HWND hwnd);
BOOL SetMenu(HWND hwnd, HMENU menu);
// Inserts before the item at `position` (MF_BYPOSITION) or before the item
// with that command id (MF_BYCOMMAND, searching submenus). A position past
// the end (or -1) appends. `id_or_submenu` is the command id, or the submenu
// with MF_POPUP.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_submenu, LPCSTR text);
BOOL InsertMenuItemA(HMENU menu, UINT item, BOOL by_position, const MENUITEMINFOA* info);
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id_or_submenu, LPCSTR text);
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
// -1 with ERROR_INVALID_MENU_HANDLE for a menu that does not exist.
int GetMenuItemCount(HMENU menu);
// The command id at a position; -1 (as UINT) for a submenu or no such item.
UINT GetMenuItemID(HMENU menu, int position);
HMENU GetSubMenu(HMENU menu, int position);
// Copies the item's text; returns its length (0 when there is no such item).
// A null buffer returns the length only.
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);
// MF_* state bits of the item, or -1 (as UINT) when there is no such item.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
// Returns the previous state (MF_ENABLED/MF_GRAYED), -1 when not found.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);
// Headless stand-in for the user choosing from a shortcut menu: the choice
// comes from nvplat::SetPopupMenuChooser, else from a person on an attached
// display (nvplat::AttachDisplay), else the menu is dismissed. With
// TPM_RETURNCMD the chosen id is returned (0 when dismissed); otherwise the
// choice is posted to `owner` as WM_COMMAND and TRUE is returned.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                    const RECT* rect);


// --- Hooks ---------------------------------------------------------------
// WH_CBT hooks (the only kind this layer has). A hook procedure is called on
// the thread that owns the window, at HCBT_CREATEWND (before WM_NCCREATE;
// wparam = window, lparam = CBT_CREATEWNDA*), HCBT_DESTROYWND (wparam =
// window) and HCBT_ACTIVATE (a top-level window shown with a command that
// activates it; wparam = window, lparam = CBTACTIVATESTRUCT*). A nonzero
// result refuses the creation or destruction; the layer keeps no active
// window, so the answer at HCBT_ACTIVATE changes nothing. Procedures run
// newest first: the thread's own hooks, then the machine's; each passes
// the call on with CallNextHookEx, whose answer it usually returns.
//
// A machine-wide hook (thread id 0) names the library that holds its
// procedure; it is recorded in the machine root ("hooks"), and every process
// that creates a window afterwards loads that library (LoadLibraryA, so its
// DllMain runs) and calls the procedure. A process notices a hook set or
// removed by another at its next window creation, through a change counter
// it reads from a shared mapping. The hook ends with UnhookWindowsHookEx
// (from any process of the user) or when the process that set it ends;
// processes then drop it at their next window creation. Since a hook is
// code run in every program, a process loads only a library file that
// belongs to the user and that neither group nor others may write, in
// folders they may not change either; any other, a missing one, or one
// that fails to load is skipped with a debug line, and the process goes on.
using HHOOK = struct HHOOK__*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);

constexpr int HCBT_ACTIVATE = 5;
// lParam of the HCBT_ACTIVATE hook call.
struct CBTACTIVATESTRUCT {
  BOOL fMouse;
  HWND hWndActive;
};

// thread_id 0: a machine-wide hook whose procedure lies in `module`, a
// library (not the program): null with ERROR_HOOK_NEEDS_HMOD otherwise, or
// ERROR_ACCESS_DENIED for a library file the safety rule above refuses.
// thread_id nonzero: a hook of that thread of this process only (null with
// ERROR_INVALID_THREAD_ID for a thread of no other process); `module` may be
// null. ERROR_INVALID_HOOK_FILTER for a kind other than WH_CBT,
// ERROR_INVALID_FILTER_PROC for a null procedure, ERROR_NOT_ENOUGH_QUOTA
// when the machine's table of hooks (64) is full.
HHOOK SetWindowsHookExA(int id_hook, HOOKPROC proc, HINSTANCE module, DWORD thread_id);
// Removes the hook everywhere. FALSE with ERROR_INVALID_HOOK_HANDLE for a
// hook that does not exist (any more).
BOOL UnhookWindowsHookEx(HHOOK hook);
// Calls the next hook procedure of the chain being run on this thread and
// returns its answer; 0 at the end of the chain or outside a hook call.
// `hook` is not looked at (the chain position is the calling thread's).
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/user.h"  // the host-side extensions of this header
#include "win32/user_controls.h"  // the built-in controls EDIT, BUTTON and STATIC
