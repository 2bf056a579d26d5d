// Host-side extensions to win32/msgbox.h: calls of this layer that the real
// platform does not have (the host's own view, test hooks, tools).
#pragma once

#include <functional>
#include <string>

#include "win32/msgbox.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  int default_answer = IDOK;  // what the box answers without anyone
};

// Answers a box; returning 0 lets the box take its default answer.
using MessageBoxResponder = std::function<int(const MessageBoxRequest& box)>;
// Installs the responder for the whole process (an empty function removes
// it); returns the one installed before.
MessageBoxResponder SetMessageBoxResponder(MessageBoxResponder responder);

}  // namespace nvplat

NVPLAT_EXPORTS_END
