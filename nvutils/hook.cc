// The library's entry points: loading into a process, installing the hook,
// and the hook procedure that recognises file dialogs and two-pane folder
// windows as their list views are created.
#include <strings.h>

#include <cstring>
#include <new>

#include "hook_state.h"
#include "layouts.h"
#include "nvutils/nvutils.h"
#include "win32/debug.h"
#include "win32/modules.h"
#include "win32/resources.h"

namespace nvutils {
namespace {

// Resource ids (resources/resources.json).
constexpr WORD kNoteIcon = 103;
constexpr WORD kMarkIcon = 105;
constexpr WORD kBackgroundBitmap = 110;
// Class names are read up to this many characters.
constexpr int kClassNameSize = 64;

// The hook handle every process that loads the library sees: InstallHook
// writes it, CBTHookProc passes it on.
SharedData* g_shared = nullptr;

ProcessState g_state;

SharedData* Shared() {
  if (g_shared == nullptr && g_state.instance != nullptr) {
    g_shared = static_cast<SharedData*>(nvplat::SharedSection(g_state.instance, kSharedSection, sizeof(SharedData)));
  }
  return g_shared;
}

HHOOK SharedHook() {
  SharedData* shared = Shared();
  return shared != nullptr ? shared->hook : nullptr;
}

bool ClassIs(HWND hwnd, const char* name) {
  char text[kClassNameSize + 1] = {};
  return hwnd != nullptr && GetClassNameA(hwnd, text, kClassNameSize) > 0 && strcasecmp(text, name) == 0;
}

BOOL CALLBACK FeedLayout(HWND child, LPARAM matcher) {
  auto id = static_cast<int>(GetWindowLongA(child, GWL_ID));
  return reinterpret_cast<LayoutMatcher*>(matcher)->Feed(id) ? TRUE : FALSE;
}

bool IsFileDialog(HWND hwnd) {
  if (hwnd == nullptr) return false;
  LayoutMatcher matcher;
  EnumChildWindows(hwnd, FeedLayout, reinterpret_cast<LPARAM>(&matcher));
  return matcher.Recognized();
}

WNDPROC TakeOver(HWND hwnd, WNDPROC proc) {
  return reinterpret_cast<WNDPROC>(SetWindowLongA(hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
}

void ListViewCreated(HWND list, HWND parent) {
  ProcessState& s = g_state;
  HWND grand = parent != nullptr ? GetParent(parent) : nullptr;
  s.list_view = list;
  // The list asks its parent for info tips from now on. At this hook point
  // the list view is not made yet (its WM_NCCREATE comes next) and drops
  // what is sent to it, so the same request is also posted, to be handled
  // once the list exists.
  SendMessageA(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  PostMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  if (IsFileDialog(grand)) {
    // One dialog at a time per process: a later one waits until the first
    // is gone.
    if (s.dialog == nullptr) {
      s.dialog = grand;
      s.dialog_proc = TakeOver(grand, DialogProc);
    }
    if (s.list_parent == nullptr) {
      s.list_view = list;
      s.list_parent = parent;
      s.list_parent_proc = TakeOver(parent, DialogListParentProc);
    }
  }
  if (ClassIs(grand, "ExploreWClass")) {
    auto current = reinterpret_cast<WNDPROC>(GetWindowLongA(parent, GWL_WNDPROC));
    if (s.explorer_proc == nullptr || current == s.explorer_proc) {
      s.list_view = list;
      s.explorer_proc = TakeOver(parent, ExplorerListParentProc);
      SetFocus(list);
    }
  }
}

}  // namespace

ProcessState& State() { return g_state; }

}  // namespace nvutils

using nvutils::g_state;

extern "C" {

__attribute__((visibility("default"))) LRESULT CBTHookProc(int code, WPARAM wparam, LPARAM lparam) {
  using namespace nvutils;
  if (code < 0) return CallNextHookEx(SharedHook(), code, wparam, lparam);
  if (code == HCBT_CREATEWND) {
    auto hwnd = reinterpret_cast<HWND>(wparam);
    auto* create = reinterpret_cast<CBT_CREATEWNDA*>(lparam);
    HWND parent = create != nullptr && create->lpcs != nullptr ? create->lpcs->hwndParent : nullptr;
    bool list = ClassIs(hwnd, WC_LISTVIEWA);
    if (!list && create != nullptr && create->lpcs != nullptr && create->lpcs->lpszClass != nullptr &&
        reinterpret_cast<uintptr_t>(create->lpcs->lpszClass) > 0xFFFF) {
      list = strcasecmp(create->lpcs->lpszClass, WC_LISTVIEWA) == 0;
    }
    if (list) ListViewCreated(hwnd, parent);
  } else if (code == HCBT_DESTROYWND) {
    auto hwnd = reinterpret_cast<HWND>(wparam);
    if (g_state.list_view != nullptr && ClassIs(hwnd, "SHELLDLL_DefView") &&
        ClassIs(GetParent(hwnd), "ExploreWClass")) {
      g_state.list_view = nullptr;
    }
  }
  return CallNextHookEx(SharedHook(), code, wparam, lparam);
}

__attribute__((visibility("default"))) int InstallHook(int flag) {
  using namespace nvutils;
  SharedData* shared = Shared();
  if (shared == nullptr) {
    OutputDebugStringA("NVUtils: the shared section cannot be mapped\n");
    return 0;
  }
  if (flag != 0) {
    shared->hook = SetWindowsHookExA(WH_CBT, CBTHookProc, g_state.instance, 0);
  } else {
    if (shared->hook != nullptr) UnhookWindowsHookEx(shared->hook);
    shared->hook = nullptr;
  }
  return 0;
}

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID at_exit) {
  using namespace nvutils;
  if (reason == DLL_PROCESS_DETACH) {
    if (g_state.main_db != nullptr) {
      try {
        g_state.main_db->TerminateDB(0);
      } catch (const QORNVDBException&) {
        // Leaving the process: nobody is left to tell.
      }
      // At the end of the process the objects are left to it: the static
      // objects they may use could already be gone.
      if (at_exit == nullptr) delete g_state.main_db;
    }
    // A removable drive's table is open only during one operation.
    if (at_exit == nullptr) {
      for (QORNVDB* db : g_state.removable) delete db;
    }
    // Unregistered so that a later load into this process registers it
    // again instead of failing.
    UnregisterClassA(kNoteWindowClass, g_state.instance);
    if (g_state.images != nullptr) ImageList_Destroy(g_state.images);
    g_state = ProcessState();
    g_shared = nullptr;
    return TRUE;
  }
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  g_state = ProcessState();
  g_state.instance = instance;
  g_state.main_db = new (std::nothrow) QORNVDB("NVUtils", nullptr);
  if (g_state.main_db == nullptr) return FALSE;

  g_state.images = ImageList_Create(16, 16, 0, 2, 2);
  ImageList_ReplaceIcon(g_state.images, -1, LoadIconA(instance, MAKEINTRESOURCEA(kNoteIcon)));
  g_state.note_image = ImageList_ReplaceIcon(g_state.images, -1, LoadIconA(instance, MAKEINTRESOURCEA(kMarkIcon)));

  WNDCLASSA wc{};
  wc.lpfnWndProc = NoteWindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kNoteIcon));
  HBITMAP background = LoadBitmapA(instance, MAKEINTRESOURCEA(kBackgroundBitmap));
  wc.hbrBackground = CreatePatternBrush(background);
  if (background != nullptr) DeleteObject(background);
  wc.lpszClassName = kNoteWindowClass;
  if (RegisterClassA(&wc) == 0) {
    OutputDebugStringA("NVUtils: the note window class cannot be registered\n");
    return FALSE;
  }
  try {
    g_state.main_db->StartDB("nv");
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, kCaption);
    UnregisterClassA(kNoteWindowClass, instance);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
