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

NVPLAT_EXPORTS_BEGIN

extern "C" {
void OutputDebugStringA(LPCSTR text);
}

NVPLAT_EXPORTS_END

#include "nvplat/debug.h"  // the host-side extensions of this header
