// TButton: a push button; OnClick runs when it is pressed.
#pragma once

#include <functional>

#include "forms/control.h"

namespace forms {

class TButton : public TControl {
 public:
  explicit TButton(ControlDesign design) : TControl(std::move(design)) {}
  std::function<void()> on_click;
  void Command(UINT code) override;

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
