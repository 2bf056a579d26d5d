// The page's files, compiled into the program (page/ in the source tree;
// embed_assets.cmake writes assets.cc at build time). Only these are served.
#pragma once

#include <cstddef>
#include <vector>

namespace nvdesktop {

struct Asset {
  const char* path;  // the URL path: "/", "/desktop.js", ...
  const char* type;  // its Content-Type
  const char* data;
  size_t size;
};

const std::vector<Asset>& Assets();

}  // namespace nvdesktop
