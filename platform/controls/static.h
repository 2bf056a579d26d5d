// STATIC: a label (its window text), an icon (SS_ICON) or a bitmap
// (SS_BITMAP). The image is a handle the program gives with STM_SETICON or
// STM_SETIMAGE; the control keeps it and never frees it. With SS_NOTIFY a
// click sends STN_CLICKED.
#pragma once

#include <string>

#include "control.h"

namespace nvplat::controls {

class Static {
 public:
  Static(HWND hwnd, const CREATESTRUCTA& cs);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  std::string Describe() const;

 private:
  DWORD Kind() const;

  HWND hwnd_;
  HICON icon_ = nullptr;
  HBITMAP bitmap_ = nullptr;
};

}  // namespace nvplat::controls
