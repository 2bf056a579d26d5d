// Basic types, error numbers and handles of the platform layer.
//
// The system is written against a 32-bit desktop platform's C interface. This
// header gives that interface's fundamental types and constants, as our own
// definitions, for a 64-bit Linux host:
//   - integer types keep their sizes (DWORD and LONG are 32 bits even though
//     a Linux `long` is 64 bits);
//   - HANDLE is a pointer-sized value whose numeric value is a small integer
//     (a multiple of 4), so code that keeps a handle in an int32 field works;
//   - "ANSI" text (char*) is UTF-8 and passes through as bytes; wide text
//     (WCHAR) is UTF-16.
//
// Every call that fails stores a platform error number for GetLastError();
// one table (ErrorFromErrno) maps errno values onto those numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/error_table.h"

// libnvplatform.so builds with hidden visibility: it exports exactly what
// its public headers (win32/, nvplat/) declare between these two marks,
// and whatever no public header declares stays inside the library.
#define NVPLAT_EXPORTS_BEGIN _Pragma("GCC visibility push(default)")
#define NVPLAT_EXPORTS_END _Pragma("GCC visibility pop")

NVPLAT_EXPORTS_BEGIN

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using CHAR = char;
using UCHAR = unsigned char;
using WCHAR = char16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HMODULE = struct HINSTANCE__*;
using HINSTANCE = HMODULE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Platform error numbers (the values GetLastError() answers): one constant
// per row of the error table.
#define NVPLAT_ERROR_CONSTANT(name, number, text) constexpr DWORD name = number;
NVPLAT_ERROR_TABLE(NVPLAT_ERROR_CONSTANT)
#undef NVPLAT_ERROR_CONSTANT
constexpr DWORD NO_ERROR = ERROR_SUCCESS;

extern "C" {
DWORD GetLastError();
void SetLastError(DWORD error);
// Closes any handle the layer hands out (files, mutexes, events, threads,
// devices, find handles are closed by FindClose). FALSE with
// ERROR_INVALID_HANDLE for a handle that is not open.
BOOL CloseHandle(HANDLE handle);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// The system's message text for message_id, ending in "\r\n", into buffer
// (or, with FORMAT_MESSAGE_ALLOCATE_BUFFER, into a block stored at
// *(char**)buffer that the caller frees with LocalFree). Only
// FORMAT_MESSAGE_FROM_SYSTEM is supported; inserts are never expanded.
// Returns the number of characters stored without the terminator, 0 on
// failure.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPSTR buffer, DWORD size, void* arguments);
// Frees a block that FormatMessageA allocated; returns null.
HANDLE LocalFree(HANDLE block);
}

NVPLAT_EXPORTS_END

#include "nvplat/base.h"  // the host-side extensions of this header
