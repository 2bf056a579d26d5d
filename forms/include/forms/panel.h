// TPanel: a plain area that holds other controls, drawn with a bevel. It
// passes its children's notifications on to its form.
#pragma once

#include "forms/control.h"

namespace forms {

class TPanel : public TControl {
 public:
  explicit TPanel(ControlDesign design) : TControl(std::move(design)) {}
 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
  DWORD ExStyle() const override;
};

}  // namespace forms
