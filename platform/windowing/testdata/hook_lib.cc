// A hook library for the hook tests, shaped as a system-wide hook library
// is: it keeps its hook handle in a section shared by every process that
// loads it, so any process can remove the hook another set. Its hook
// procedure writes one line per call to standard output:
//   hook create CLASS PARAM   (PARAM: the creation data's lpCreateParams)
//   hook destroy
//   hook activate
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win32/modules.h"
#include "win32/user.h"

namespace {

HINSTANCE g_instance = nullptr;
HHOOK* g_shared_hook = nullptr;

void Say(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) LRESULT CbtProc(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) {
    auto* cs = reinterpret_cast<CBT_CREATEWNDA*>(lparam)->lpcs;
    Say(std::string("hook create ") + cs->lpszClass + " " +
        std::to_string(reinterpret_cast<uintptr_t>(cs->lpCreateParams)));
  } else if (code == HCBT_DESTROYWND) {
    Say("hook destroy");
  } else if (code == HCBT_ACTIVATE) {
    Say("hook activate");
  }
  return CallNextHookEx(g_shared_hook ? *g_shared_hook : nullptr, code, wparam, lparam);
}

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_instance = instance;
    DisableThreadLibraryCalls(instance);
    g_shared_hook = static_cast<HHOOK*>(nvplat::SharedSection(instance, "hook", sizeof(HHOOK)));
    return g_shared_hook != nullptr;
  }
  return TRUE;
}

// flag nonzero: sets the machine-wide hook; 0: removes it. Returns whether
// the call succeeded.
__attribute__((visibility("default"))) int InstallHook(int flag) {
  if (flag) {
    *g_shared_hook = SetWindowsHookExA(WH_CBT, CbtProc, g_instance, 0);
    return *g_shared_hook != nullptr;
  }
  BOOL ok = UnhookWindowsHookEx(*g_shared_hook);
  *g_shared_hook = nullptr;
  return ok;
}

}  // extern "C"
