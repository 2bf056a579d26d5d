#include "forms/image_list.h"

#include "win32/resources.h"

namespace forms {

namespace {
constexpr int kImageSize = 16;
}  // namespace

TImageList::TImageList() : list_(ImageList_Create(kImageSize, kImageSize, ILC_COLOR32 | ILC_MASK, 5, 5)) {}

TImageList::~TImageList() {
  if (list_ != nullptr) ImageList_Destroy(list_);
  for (HICON icon : icons_) DestroyIcon(icon);
}

int TImageList::AddIcon(HINSTANCE module, LPCSTR name) {
  HICON icon = LoadIconA(module, name);
  if (icon == nullptr || list_ == nullptr) return -1;
  // The list keeps the handle it is given, so the icon lives as long as it.
  icons_.push_back(icon);
  return ImageList_AddIcon(list_, icon);
}

int TImageList::Count() const { return list_ ? ImageList_GetImageCount(list_) : 0; }

}  // namespace forms
