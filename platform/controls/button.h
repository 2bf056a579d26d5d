// BUTTON: push and default push buttons, check boxes (plain, automatic,
// three-state), radio buttons (plain and automatic) and group boxes.
//
// State: the check state (BST_UNCHECKED, BST_CHECKED, BST_INDETERMINATE) and
// whether it is held down. A click is the button going down and then up
// over it (mouse, or Space pressed and released while it has the focus);
// it toggles automatic kinds and sends BN_CLICKED to the parent. Group
// boxes take no clicks.
#pragma once

#include <string>

#include "control.h"

namespace nvplat::controls {

class Button {
 public:
  Button(HWND hwnd, const CREATESTRUCTA& cs);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  std::string Describe() const;

 private:
  DWORD Kind() const;
  bool Checkable() const;
  void Clicked();
  // An automatic radio button that gets checked unchecks the other radio
  // buttons of its group (the siblings between WS_GROUP marks).
  void UncheckGroup();

  HWND hwnd_;
  WPARAM check_ = BST_UNCHECKED;
  bool pushed_ = false;
};

}  // namespace nvplat::controls
