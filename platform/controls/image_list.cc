// Image lists: numbered lists of icon and bitmap handles of one size.
//
// A list keeps the handles it is given (the image objects belong to their
// maker; a list never copies or frees them). HIMAGELIST values are keys of
// one process-wide table, so a handle that is not a live list is refused
// without being dereferenced.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "control.h"

namespace {

struct Image {
  HICON icon = nullptr;
  HBITMAP bitmap = nullptr;
  HBITMAP mask = nullptr;
};

struct ImageList {
  int cx = 0;
  int cy = 0;
  UINT flags = 0;
  std::vector<Image> images;
};

struct Lists {
  std::mutex mu;
  std::map<uintptr_t, ImageList> lists;
  uintptr_t next = 0x1000;
};

Lists& L() {
  static auto* lists = new Lists;  // never destroyed: lists may be used at exit
  return *lists;
}

// The list behind a handle (caller holds L().mu); null, with the error set,
// for a handle that is not a live list.
ImageList* FindLocked(HIMAGELIST handle) {
  auto it = L().lists.find(reinterpret_cast<uintptr_t>(handle));
  if (it == L().lists.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

extern "C" {

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int) {
  if (cx <= 0 || cy <= 0 || initial < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(L().mu);
  uintptr_t key = L().next;
  L().next += 4;
  ImageList& list = L().lists[key];
  list.cx = cx;
  list.cy = cy;
  list.flags = flags;
  list.images.reserve(static_cast<size_t>(std::min(initial, 1 << 16)));
  return reinterpret_cast<HIMAGELIST>(key);
}

BOOL ImageList_Destroy(HIMAGELIST handle) {
  std::lock_guard<std::mutex> lock(L().mu);
  if (FindLocked(handle) == nullptr) return FALSE;
  L().lists.erase(reinterpret_cast<uintptr_t>(handle));
  return TRUE;
}

int ImageList_GetImageCount(HIMAGELIST handle) {
  std::lock_guard<std::mutex> lock(L().mu);
  ImageList* list = FindLocked(handle);
  return list ? static_cast<int>(list->images.size()) : 0;
}

int ImageList_ReplaceIcon(HIMAGELIST handle, int index, HICON icon) {
  std::lock_guard<std::mutex> lock(L().mu);
  ImageList* list = FindLocked(handle);
  if (list == nullptr) return -1;
  if (icon == nullptr || index < -1 || index >= static_cast<int>(list->images.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (index == -1) {
    list->images.push_back(Image{icon, nullptr, nullptr});
    return static_cast<int>(list->images.size()) - 1;
  }
  list->images[static_cast<size_t>(index)] = Image{icon, nullptr, nullptr};
  return index;
}

int ImageList_Add(HIMAGELIST handle, HBITMAP image, HBITMAP mask) {
  std::lock_guard<std::mutex> lock(L().mu);
  ImageList* list = FindLocked(handle);
  if (list == nullptr) return -1;
  if (image == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  list->images.push_back(Image{nullptr, image, mask});
  return static_cast<int>(list->images.size()) - 1;
}

BOOL ImageList_Remove(HIMAGELIST handle, int index) {
  std::lock_guard<std::mutex> lock(L().mu);
  ImageList* list = FindLocked(handle);
  if (list == nullptr) return FALSE;
  if (index == -1) {
    list->images.clear();
    return TRUE;
  }
  if (index < 0 || index >= static_cast<int>(list->images.size())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  list->images.erase(list->images.begin() + index);
  return TRUE;
}

BOOL ImageList_GetIconSize(HIMAGELIST handle, int* cx, int* cy) {
  std::lock_guard<std::mutex> lock(L().mu);
  ImageList* list = FindLocked(handle);
  if (list == nullptr || cx == nullptr || cy == nullptr) return FALSE;
  *cx = list->cx;
  *cy = list->cy;
  return TRUE;
}

}  // extern "C"

namespace nvplat::controls {

const void* ImageListEntry(HIMAGELIST handle, int index) {
  std::lock_guard<std::mutex> lock(L().mu);
  auto it = L().lists.find(reinterpret_cast<uintptr_t>(handle));
  if (it == L().lists.end() || index < 0 || static_cast<size_t>(index) >= it->second.images.size()) {
    return nullptr;
  }
  const Image& image = it->second.images[static_cast<size_t>(index)];
  return image.icon != nullptr ? static_cast<const void*>(image.icon) : static_cast<const void*>(image.bitmap);
}

}  // namespace nvplat::controls
