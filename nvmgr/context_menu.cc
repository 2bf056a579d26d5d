// The context-menu entry "&Nivoras", which starts the notes explorer.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "shell_ext.h"
#include "win32/shell.h"

namespace nvmgr {
namespace {

// Starts the notes explorer, by its bare name as the installer placed it,
// without arguments whatever item was clicked. A missing program is no
// error the user is told of.
void DoQORMenu() {
  Trace("CShellExt::DoQORMenu()\r\n");
  WinExec("NVExp.exe", SW_SHOWDEFAULT);
}

}  // namespace

HRESULT CShellExt::QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT flags) {
  Trace("CShellExt::QueryContextMenu()\r\n");
  const UINT low = flags & 0xF;
  const char* trace = nullptr;
  if (low == CMF_NORMAL) {
    trace = "CMF_NORMAL...\r\n";
  } else if (low & CMF_VERBSONLY) {
    trace = "CMF_VERBSONLY...\r\n";
  } else if (low & CMF_EXPLORE) {
    trace = "CMF_EXPLORE...\r\n";
  } else if (low & CMF_DEFAULTONLY) {
    Trace("CMF_DEFAULTONLY...\r\n");
    return MAKE_HRESULT(0, 0, 0);
  } else {
    return MAKE_HRESULT(0, 0, 0);  // CMF_NOVERBS alone
  }
  Trace(trace);
  char text[64] = "&Nivoras";
  InsertMenuA(menu, index, MF_BYPOSITION | MF_STRING, first, text);
  return MAKE_HRESULT(0, 0, 1);
}

HRESULT CShellExt::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  Trace("CShellExt::InvokeCommand()\r\n");
  if (info == nullptr) return E_INVALIDARG;
  // A verb given by name, or a command other than the first, is not ours.
  const auto verb = reinterpret_cast<uintptr_t>(info->lpVerb);
  if ((verb >> 16) != 0 || (verb & 0xFFFF) != 0) return E_INVALIDARG;
  DoQORMenu();
  return S_OK;
}

HRESULT CShellExt::GetCommandString(UINT_PTR command, UINT, UINT*, CHAR* name, UINT size) {
  Trace("CShellExt::GetCommandString()\r\n");
  // The same ANSI text for every kind asked; never more than `size` bytes.
  static constexpr char kText[] = "New menu item number 1";
  if (command == 0 && name != nullptr && size > 0) {
    size_t n = std::min<size_t>(size - 1, sizeof kText - 1);
    memcpy(name, kText, n);
    name[n] = '\0';
  }
  return S_OK;
}

}  // namespace nvmgr
