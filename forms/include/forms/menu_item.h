// TMenuItem: one entry of a popup menu: a caption ('&' marks the access
// key), enabled and visible states, and OnClick.
#pragma once

#include <functional>
#include <string>

#include "forms/design.h"
#include "win32/user.h"

namespace forms {

class TMenuItem {
 public:
  TMenuItem(MenuItemDesign design, UINT command) : design_(std::move(design)), command_(command) {}

  const std::string& Name() const { return design_.name; }
  const std::string& Caption() const { return design_.caption; }
  bool Enabled() const { return design_.enabled; }
  bool Visible() const { return design_.visible; }
  void SetEnabled(bool enabled) { design_.enabled = enabled; }
  void SetVisible(bool visible) { design_.visible = visible; }
  // The command id the item carries in the menu the popup builds.
  UINT Command() const { return command_; }

  std::function<void()> on_click;
  void Click() {
    if (design_.enabled && on_click) on_click();
  }

 private:
  MenuItemDesign design_;
  UINT command_;
};

}  // namespace forms
