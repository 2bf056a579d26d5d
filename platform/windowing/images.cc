// Icons, bitmaps and pattern brushes: objects holding a PNG, made from a
// module's resources (win32/resources.h).
//
// All objects of the process live in one table under one lock, keyed by the
// handle value. An icon from LoadIconA is the module's shared icon: made on
// the first call, found again by (module, name) on the next ones, and
// dropped when the module's resources are withdrawn (the next LoadIconA of
// a module whose resources went away no longer finds them; a handle kept
// past the unload still answers ImageOf with its own copy of the PNG, so a
// front end never reads freed memory).
#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/modules.h"
#include "win32/resources.h"
#include "nvplat/images.h"
#include "window_internal.h"

namespace {

enum class Kind { kIcon, kBitmap, kBrush };

struct ImageObject {
  Kind kind;
  bool shared = false;
  nvplat::Image image;
};

struct ImageState {
  std::mutex mu;
  std::map<uintptr_t, ImageObject> objects;
  // Shared icons by module and name ("#n" for numbers, names lower-case).
  std::map<std::pair<uintptr_t, std::string>, uintptr_t> shared_icons;
  uintptr_t next = 0x00B10000;
};

ImageState& Images() {
  static ImageState* state = new ImageState;
  return *state;
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The image of a PNG resource; false for data that is not a PNG.
bool ImageFromPng(const unsigned char* data, size_t size, nvplat::Image* out) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (data == nullptr || size < 24 || memcmp(data, kSignature, 8) != 0 ||
      memcmp(data + 12, "IHDR", 4) != 0) {
    return false;
  }
  uint32_t width = BigEndian32(data + 16);
  uint32_t height = BigEndian32(data + 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
  out->png.assign(reinterpret_cast<const char*>(data), size);
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  return true;
}

std::string NameKey(LPCSTR name) {
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  std::string key = name;
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// The PNG resource of the module as an image; false (last error set) when
// it is missing or not a PNG.
bool LoadImageResource(HMODULE module, LPCSTR name, LPCSTR type, nvplat::Image* out) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return false;
  HGLOBAL data = LoadResource(module, found);
  DWORD size = SizeofResource(module, found);
  if (!ImageFromPng(static_cast<const unsigned char*>(LockResource(data)), size, out)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

uintptr_t AddLocked(ImageState& state, ImageObject object) {
  uintptr_t handle = state.next;
  state.next += 4;
  state.objects[handle] = std::move(object);
  return handle;
}

// The module whose resources hold the system's icons: this library.
HMODULE PlatformModule() {
  static HMODULE module = nvplat::ModuleFromAddress(reinterpret_cast<const void*>(&Images));
  return module;
}

}  // namespace

extern "C" {

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = instance;
  if (module == nullptr) {
    // Without an instance only the system's icons are found.
    if (!IS_INTRESOURCE(name)) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    module = PlatformModule();
  }
  auto& state = Images();
  auto key = std::make_pair(reinterpret_cast<uintptr_t>(module), NameKey(name));
  {
    std::lock_guard<std::mutex> lock(state.mu);
    auto it = state.shared_icons.find(key);
    // A shared icon is valid while its module still holds the resource.
    if (it != state.shared_icons.end() && FindResourceA(module, name, RT_GROUP_ICON) != nullptr) {
      return reinterpret_cast<HICON>(it->second);
    }
  }
  ImageObject object{Kind::kIcon, true, {}};
  if (!LoadImageResource(module, name, RT_GROUP_ICON, &object.image)) return nullptr;
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.shared_icons.find(key);
  if (it != state.shared_icons.end()) {
    // The module was unloaded and loaded again: its icon is made afresh.
    state.objects[it->second] = std::move(object);
    return reinterpret_cast<HICON>(it->second);
  }
  uintptr_t handle = AddLocked(state, std::move(object));
  state.shared_icons[key] = handle;
  return reinterpret_cast<HICON>(handle);
}

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ImageObject object{Kind::kBitmap, false, {}};
  if (!LoadImageResource(instance, name, RT_BITMAP, &object.image)) return nullptr;
  auto& state = Images();
  std::lock_guard<std::mutex> lock(state.mu);
  return reinterpret_cast<HBITMAP>(AddLocked(state, std::move(object)));
}

HBRUSH CreatePatternBrush(HBITMAP bitmap) {
  auto& state = Images();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.objects.find(reinterpret_cast<uintptr_t>(bitmap));
  if (it == state.objects.end() || it->second.kind != Kind::kBitmap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ImageObject brush{Kind::kBrush, false, it->second.image};
  return reinterpret_cast<HBRUSH>(AddLocked(state, std::move(brush)));
}

BOOL DestroyIcon(HICON icon) {
  auto& state = Images();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.objects.find(reinterpret_cast<uintptr_t>(icon));
  if (it == state.objects.end() || it->second.kind != Kind::kIcon) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!it->second.shared) state.objects.erase(it);
  return TRUE;
}

BOOL DeleteObject(HGDIOBJ object) {
  auto& state = Images();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.objects.find(reinterpret_cast<uintptr_t>(object));
  if (it == state.objects.end() || it->second.kind == Kind::kIcon) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  state.objects.erase(it);
  return TRUE;
}

}  // extern "C"

namespace nvplat {

std::optional<Image> ImageOf(const void* handle) {
  auto& state = Images();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == state.objects.end()) return std::nullopt;
  return it->second.image;
}

std::optional<Image> ImageOfWindow(HWND hwnd, const void* handle) {
  if (hwnd == nullptr) return std::nullopt;
  if (!ui::IsRemoteHandle(hwnd)) {
    if (!ui::Find(hwnd)) return std::nullopt;
    return ImageOf(handle);
  }
  ui::RemoteReply r = ui::CallRemote(hwnd, ui::RemoteOp::kImage, 0,
                                     static_cast<WPARAM>(reinterpret_cast<uintptr_t>(handle)), 0, "");
  Image image;
  // What the other process sent is checked as any PNG is before it is used.
  if (!r.reached || !r.ok ||
      !ImageFromPng(reinterpret_cast<const unsigned char*>(r.text.data()), r.text.size(), &image)) {
    return std::nullopt;
  }
  return image;
}

}  // namespace nvplat
