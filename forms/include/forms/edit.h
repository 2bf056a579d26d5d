// TEdit: a one-line text field.
#pragma once

#include "forms/control.h"

namespace forms {

class TEdit : public TControl {
 public:
  explicit TEdit(ControlDesign design) : TControl(std::move(design)) {}

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
