// TRichEdit: a multi-line text control; read-only with a vertical scroll
// bar as the note view uses it. It is the platform's EDIT control, which
// holds text of any length; OnEnter runs when it gets the focus.
#pragma once

#include <functional>

#include "forms/control.h"

namespace forms {

class TRichEdit : public TControl {
 public:
  explicit TRichEdit(ControlDesign design) : TControl(std::move(design)) {}
  std::function<void()> on_enter;
  bool ReadOnly() const;
  void Command(UINT code) override;

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
