// tooltips_class32: a hidden top-level popup that shows one tool's tip.
//
// State: the tools (window and id with their text), which tool's tip shows
// (the window is visible while it shows, and WM_GETTEXT answers the shown
// tip) and whether tips are active at all (TTM_ACTIVATE). The list view owns
// one for its info tips. The tip is not the window's listed caption: a
// top-level caption is written to the machine-wide window list on every
// change, too slow for a pointer moving over a list.
#pragma once

#include <string>
#include <vector>

#include "control.h"

namespace nvplat::controls {

class ToolTip {
 public:
  ToolTip(HWND hwnd, const CREATESTRUCTA& cs);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  std::string Describe() const;

 private:
  struct Tool {
    HWND hwnd;
    UINT_PTR id;
    std::string text;
  };
  Tool* FindTool(const TTTOOLINFOA* info);
  void Show(const Tool* tool);
  void Hide();
  std::string ShownText() const;

  HWND hwnd_;
  std::vector<Tool> tools_;
  bool active_ = true;
  int shown_ = -1;  // index of the tool whose tip shows
};

}  // namespace nvplat::controls
