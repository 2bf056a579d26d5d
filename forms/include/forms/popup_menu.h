// TPopupMenu: a shortcut menu of TMenuItems. Popup builds the platform
// menu from the items that are visible (disabled ones greyed), lets the
// user choose through TrackPopupMenu and runs the chosen item's OnClick.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "forms/menu_item.h"
#include "win32/user.h"

namespace forms {

class TPopupMenu {
 public:
  explicit TPopupMenu(const std::vector<MenuItemDesign>& items);

  // Opens when the user right-clicks the control that uses it.
  bool auto_popup = true;

  TMenuItem* Find(const std::string& name);
  const std::vector<std::unique_ptr<TMenuItem>>& Items() const { return items_; }
  // Shows the menu at a screen point for `owner`; true when an item ran.
  bool Popup(HWND owner, int x, int y);
  // Runs the item with that command id, as when it is picked from the
  // menu: only a visible, enabled item. True when one ran.
  bool Choose(UINT command);

 private:
  std::vector<std::unique_ptr<TMenuItem>> items_;
};

}  // namespace forms
