// Modules: the program and the shared libraries loaded into it.
//
// A module handle (HMODULE, HINSTANCE) is the load base of the program or
// library, so the handle found from any address inside it (nvplat::
// ModuleFromAddress, through dladdr) is the handle LoadLibraryA returned.
// GetModuleHandleA(nullptr) is the program.
//
// A library loaded with LoadLibraryA is loaded once per process and counted:
// each LoadLibraryA adds one, each FreeLibrary takes one away, and the last
// FreeLibrary unloads it. Its exported entry
//     extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
// (optional) is called with DLL_PROCESS_ATTACH after the first load and with
// DLL_PROCESS_DETACH before the unload (reserved null), or at the end of the
// process for a library still loaded then (reserved non-null). An attach
// answering FALSE keeps the library out of the process: it gets its
// DLL_PROCESS_DETACH at once, is unloaded, and LoadLibraryA fails with
// ERROR_DLL_INIT_FAILED. Libraries a program is linked with at build time
// are modules too (GetModuleHandleA, GetProcAddress, their resources) but
// get no notifications. Thread notifications are never sent.
//
// The calls may be made from any thread; loading and unloading are
// serialised, and a DllMain may load or free other libraries.
#pragma once

#include <cstdint>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

// The address of an export, to be cast to its real type. It returns void
// here (the platform's returns an integer) because the compiler accepts a
// cast from void (*)() to any function type without a warning.
using FARPROC = void (*)();

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

extern "C" {

// Loads a library: a drive path ("C:\system\NVUtils.dll"), a host path
// ("/usr/lib/x.so", "./x.so"), or a bare file name, looked for in the
// program's folder and then in the system directory. Returns its module
// handle, or null with ERROR_MOD_NOT_FOUND (no such file, or a library it
// needs is missing), ERROR_BAD_EXE_FORMAT (not a shared library of this
// host), ERROR_ACCESS_DENIED (unreadable), ERROR_PATH_NOT_FOUND (a drive
// path off every drive) or ERROR_DLL_INIT_FAILED (its DllMain refused).
HMODULE LoadLibraryA(LPCSTR file_name);
// Takes one load away; the last one sends DLL_PROCESS_DETACH and unloads
// the library with its resources and shared sections. TRUE also for a
// module this process did not load with LoadLibraryA (the program, a linked
// library), which stays. FALSE with ERROR_MOD_NOT_FOUND for a handle that is
// no module.
BOOL FreeLibrary(HMODULE module);
// An exported function or variable of the module itself (not of the
// libraries it uses). Null with ERROR_PROC_NOT_FOUND (also for ordinals,
// which this host does not have) or ERROR_MOD_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
// Null: the program. A path: the loaded module of that file. A bare name:
// the loaded module whose file name matches, without regard to case. Does
// not count a load. Null with ERROR_MOD_NOT_FOUND when none is loaded.
HMODULE GetModuleHandleA(LPCSTR module_name);
// The module's file, as a drive path when it lies on a mapped drive and as
// its host path otherwise (a program in a build tree). Returns the length
// copied without the terminator; when the buffer is too small the name is
// cut to size-1 bytes, size is returned and the error is
// ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND for no module.
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
// Thread notifications are never sent; TRUE for any module.
BOOL DisableThreadLibraryCalls(HMODULE module);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/modules.h"  // the host-side extensions of this header
