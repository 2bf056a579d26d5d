// Host-side extension to win32/resources.h: what a front end needs to show
// an icon, a bitmap or a pattern brush.
#pragma once

#include <optional>
#include <string>

#include "win32/base.h"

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

}  // namespace nvplat

NVPLAT_EXPORTS_END
