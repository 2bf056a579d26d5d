// tooltips_class32: a hidden top-level popup that shows one tool's tip.
//
// State: the tools (window and id with their text), which tool's tip shows
// (the window text is the shown tip, the window is visible while it shows)
// and whether tips are active at all (TTM_ACTIVATE). The list view owns one
// for its info tips.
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

  HWND hwnd_;
  std::vector<Tool> tools_;
  bool active_ = true;
  int shown_ = -1;  // index of the tool whose tip shows
};

}  // namespace nvplat::controls
