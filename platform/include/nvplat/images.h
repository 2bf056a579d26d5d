// Host-side extension to win32/resources.h: what a front end needs to show
// an icon, a bitmap or a pattern brush.
#pragma once

#include <optional>
#include <string>

#include "win32/base.h"
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

struct Image {
  std::string png;  // the PNG file's bytes
  int width = 0;    // from the PNG's header
  int height = 0;
};

// The image of an icon (HICON), bitmap (HBITMAP) or pattern brush (HBRUSH)
// of this process; nullopt for any other value. Any thread.
std::optional<Image> ImageOf(const void* handle);

// The image `handle` of the process that owns the window `hwnd`, which may
// be another process of the machine: a front end asks for the icons and
// bitmaps a window's dump names (a static's icon=, a list row's icon=, a
// window's "icon"). That process answers from its own image objects only,
// so a handle of any other process, a value that is no image there, or a
// window that does not exist gives nullopt; so does an image whose PNG is
// larger than the window socket carries (1 MiB). Any thread; may wait up to
// 10 seconds for a process that does not answer.
std::optional<Image> ImageOfWindow(HWND hwnd, const void* handle);

}  // namespace nvplat

NVPLAT_EXPORTS_END
