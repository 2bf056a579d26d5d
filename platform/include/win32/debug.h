// The debug channel: the trace lines the system writes with
// OutputDebugStringA.
//
// Lines go to stderr when the environment variable NIVORAS_DEBUG is set (to
// anything but "0"), and to every installed capture hook (tests use one to see
// what was traced). Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"

extern "C" {
void OutputDebugStringA(LPCSTR text);
}

namespace nvplat {

using DebugCapture = std::function<void(const std::string& text)>;
// Installs a hook that receives every text; returns an id for removal.
int AddDebugCapture(DebugCapture capture);
void RemoveDebugCapture(int id);

}  // namespace nvplat
