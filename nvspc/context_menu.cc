/*
 * Gives a note item's shell shortcut menu its two commands. QueryContextMenu appends them at ids
 * first and first+1, and the shell later passes the chosen offset back to InvokeCommand, which
 * runs Go To or Launch on the path given at construction, with the invoking window as owner.
 */
#include "context_menu.h"

#include "item_commands.h"

namespace nvspc {

namespace {
constexpr UINT kGoToOffset = 0;
constexpr UINT kLaunchOffset = 1;
}  // namespace

void* TContextMenuImpl::Interface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IContextMenu) return static_cast<IContextMenu*>(this);
  return nullptr;
}

HRESULT TContextMenuImpl::QueryContextMenu(HMENU menu, UINT, UINT first, UINT, UINT flags) {
  // Only the low four bits are compared with CMF_NORMAL; other modes such as CMF_DEFAULTONLY add
  // nothing and report 0 items.
  bool normal = (flags & 0xF) == CMF_NORMAL;
  if (!normal && !(flags & (CMF_VERBSONLY | CMF_EXPLORE))) return MAKE_HRESULT(0, 0, 0);
  AppendMenuA(menu, MF_STRING, first + kGoToOffset, "&Go To");
  AppendMenuA(menu, MF_STRING, first + kLaunchOffset, "&Launch");
  // The code of the result is the count of items added.
  return MAKE_HRESULT(0, 0, 2);
}

HRESULT TContextMenuImpl::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (info == nullptr) return E_INVALIDARG;
  owner_ = info->hwnd;
  auto verb = reinterpret_cast<uintptr_t>(info->lpVerb);
  // A value up to 0xFFFF is a command offset; anything larger is a pointer to a verb string.
  if (verb > 0xFFFF) return E_INVALIDARG;  // a verb given as text
  if (verb == kGoToOffset) {
    // This menu is given no browser: the folder is only checked and named.
    PIDLIST_ABSOLUTE list = GoToList(owner_, path_);
    if (list != nullptr) ILFree(list);
    return S_OK;
  }
  if (verb == kLaunchOffset) {
    Launch(owner_, path_);
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT TContextMenuImpl::GetCommandString(UINT_PTR, UINT, UINT*, CHAR*, UINT) { return E_NOTIMPL; }

}  // namespace nvspc
