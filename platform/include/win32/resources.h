// Resources held as data in a module: found through the module handle of
// the program or library that holds them.
//
// A module's resources come from its resource description, which the build
// step turns into data compiled into the module (cmake/resources.cmake).
// What this host stores differs from the 32-bit platform's format where the
// format is an image's:
//   - an icon (RT_GROUP_ICON; FindResourceA also finds it as RT_ICON) and a
//     bitmap (RT_BITMAP) are each one PNG file, whatever its size;
//   - a string of a string table (RT_STRING) is found by its own id, not as
//     a block of sixteen;
//   - every other type (dialog templates, RT_RCDATA, types named by text) is
//     the bytes given, whose format their users define.
// Icons, bitmaps and pattern brushes are objects holding their PNG; a front
// end asks for it with nvplat::ImageOf (nvplat/images.h).
#pragma once

#include <cstdint>

#include "win32/base.h"
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

using HRSRC = struct HRSRC__*;
using HGLOBAL = HANDLE;
using HGDIOBJ = void*;

// A resource number passed where a name is expected.
inline LPSTR MAKEINTRESOURCEA(WORD id) {
  return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(id));
}

inline const LPCSTR RT_CURSOR = MAKEINTRESOURCEA(1);
inline const LPCSTR RT_BITMAP = MAKEINTRESOURCEA(2);
inline const LPCSTR RT_ICON = MAKEINTRESOURCEA(3);
inline const LPCSTR RT_MENU = MAKEINTRESOURCEA(4);
inline const LPCSTR RT_DIALOG = MAKEINTRESOURCEA(5);
inline const LPCSTR RT_STRING = MAKEINTRESOURCEA(6);
inline const LPCSTR RT_RCDATA = MAKEINTRESOURCEA(10);
inline const LPCSTR RT_GROUP_CURSOR = MAKEINTRESOURCEA(12);
inline const LPCSTR RT_GROUP_ICON = MAKEINTRESOURCEA(14);
inline const LPCSTR RT_VERSION = MAKEINTRESOURCEA(16);

// The system's own icons, for LoadIconA with a null instance.
inline const LPCSTR IDI_APPLICATION = MAKEINTRESOURCEA(32512);
inline const LPCSTR IDI_HAND = MAKEINTRESOURCEA(32513);
inline const LPCSTR IDI_QUESTION = MAKEINTRESOURCEA(32514);
inline const LPCSTR IDI_EXCLAMATION = MAKEINTRESOURCEA(32515);
inline const LPCSTR IDI_ASTERISK = MAKEINTRESOURCEA(32516);
inline const LPCSTR IDI_WINLOGO = MAKEINTRESOURCEA(32517);
inline const LPCSTR IDI_SHIELD = MAKEINTRESOURCEA(32518);
inline const LPCSTR IDI_WARNING = IDI_EXCLAMATION;
inline const LPCSTR IDI_ERROR = IDI_HAND;
inline const LPCSTR IDI_INFORMATION = IDI_ASTERISK;

extern "C" {

// --- Raw resources (any type) --------------------------------------------
// The resource of that name and type in the module (null: the program).
// Null with ERROR_RESOURCE_TYPE_NOT_FOUND when the module has no resource of
// the type, ERROR_RESOURCE_NAME_NOT_FOUND when none of the name,
// ERROR_RESOURCE_DATA_NOT_FOUND when the module has no resources at all, or
// ERROR_MOD_NOT_FOUND.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
// The resource's data, valid while the module stays loaded (never to be
// written); null for a resource handle that is not one of the module's.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
// Bytes of the resource; 0 for a handle that is not one of the module's.
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);  // nothing to free: FALSE, as the platform answers

// --- Strings -------------------------------------------------------------
// Copies string `id` of the module's string table, cut to size-1 bytes and
// terminated; returns the bytes copied. 0 (ERROR_RESOURCE_NAME_NOT_FOUND)
// when there is no such string, 0 (ERROR_INVALID_PARAMETER) for a null
// buffer or a size below 1.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);

// --- Images --------------------------------------------------------------
// The module's icon; with a null instance one of the system's icons
// (IDI_*). The handle is the module's shared icon: the same on every call,
// gone with the module, and DestroyIcon leaves it. Null with the errors of
// FindResourceA.
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
// A new bitmap object holding the module's bitmap; free it with
// DeleteObject. Null with the errors of FindResourceA.
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
// A new brush painting with (a copy of) the bitmap, which may be deleted
// afterwards; free it with DeleteObject. Null (ERROR_INVALID_HANDLE) for a
// handle that is not a bitmap.
HBRUSH CreatePatternBrush(HBITMAP bitmap);
// Frees an icon that is not shared; TRUE for a shared one, which stays.
// FALSE (ERROR_INVALID_HANDLE) for a handle that is no icon.
BOOL DestroyIcon(HICON icon);
// Frees a bitmap or brush. FALSE for anything else (an icon included).
BOOL DeleteObject(HGDIOBJ object);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/images.h"  // the host-side extensions of this header
