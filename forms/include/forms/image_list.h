// TImageList: small images for a list view, loaded from a module's icon
// resources in the order given.
#pragma once

#include <vector>

#include "win32/commctrl.h"

namespace forms {

class TImageList {
 public:
  TImageList();
  ~TImageList();
  TImageList(const TImageList&) = delete;
  TImageList& operator=(const TImageList&) = delete;

  // Appends the icon `name` of `module`; its index, -1 when missing.
  int AddIcon(HINSTANCE module, LPCSTR name);
  int Count() const;
  HIMAGELIST Handle() const { return list_; }

 private:
  HIMAGELIST list_;
  std::vector<HICON> icons_;
};

}  // namespace forms
