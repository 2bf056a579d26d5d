// TLabel: a line of text. With auto_size in its design it takes the width
// of its text whenever the text changes.
#pragma once

#include "forms/control.h"

namespace forms {

class TLabel : public TControl {
 public:
  explicit TLabel(ControlDesign design) : TControl(std::move(design)) {}
  void SetCaption(const std::string& text);

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
