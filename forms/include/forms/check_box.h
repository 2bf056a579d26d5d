// TCheckBox: a box the user ticks; Checked tells its state.
#pragma once

#include "forms/control.h"

namespace forms {

class TCheckBox : public TControl {
 public:
  explicit TCheckBox(ControlDesign design) : TControl(std::move(design)) {}
  bool Checked() const;
  void SetChecked(bool checked);

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
