/*
 * Keeps menu items, each with its own command id; Popup builds a temporary Win32 menu of the
 * visible ones, waits for the user's choice, and clicks the chosen item through Choose.
 */
#include "forms/popup_menu.h"

#include "win32/user.h"

namespace forms {

namespace {
// Command ids of the items: the first, then one up per item.
constexpr UINT kFirstCommand = 0x100;
}  // namespace

// Ids follow list order: three items get 0x100, 0x101 and 0x102.
TPopupMenu::TPopupMenu(const std::vector<MenuItemDesign>& items) {
  UINT command = kFirstCommand;
  for (const MenuItemDesign& item : items) {
    items_.push_back(std::make_unique<TMenuItem>(item, command++));
  }
}

TMenuItem* TPopupMenu::Find(const std::string& name) {
  for (auto& item : items_) {
    if (item->Name() == name) return item.get();
  }
  return nullptr;
}

bool TPopupMenu::Popup(HWND owner, int x, int y) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return false;
  for (auto& item : items_) {
    if (!item->Visible()) continue;
    AppendMenuA(menu, MF_STRING | (item->Enabled() ? MF_ENABLED : MF_GRAYED), item->Command(),
                item->Caption().c_str());
  }
  // TPM_RETURNCMD makes the call return the chosen id instead of posting WM_COMMAND to the owner;
  // 0 means the menu was dismissed or failed.
  UINT chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, x, y, 0, owner, nullptr));
  DestroyMenu(menu);
  return chosen != 0 && Choose(chosen);
}

bool TPopupMenu::Choose(UINT command) {
  for (auto& item : items_) {
    if (item->Command() == command && item->Visible() && item->Enabled()) {
      item->Click();
      return true;
    }
  }
  return false;
}

}  // namespace forms
