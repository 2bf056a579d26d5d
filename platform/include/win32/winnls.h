// Text conversions between the "ANSI" code page and UTF-16.
//
// On this host the ANSI code page (CP_ACP, also CP_OEMCP and CP_THREAD_ACP)
// is UTF-8, so both calls convert exactly between UTF-8 and UTF-16; other
// code pages are refused with ERROR_INVALID_PARAMETER.
#pragma once

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

// Refuse invalid input (ERROR_NO_UNICODE_TRANSLATION) instead of replacing it.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

extern "C" {

// Converts `in_size` bytes of `in` (-1: up to and including its zero, which
// is then converted and counted too) into `out`, `out_size` WCHARs. With
// out_size 0 only counts. Returns the WCHARs written (or needed); 0 on
// failure with the last error:
//   ERROR_INVALID_PARAMETER   null `in`, in_size 0 or below -1, out null
//                             with out_size > 0, another code page;
//   ERROR_INVALID_FLAGS       flags other than MB_ERR_INVALID_CHARS;
//   ERROR_NO_UNICODE_TRANSLATION  invalid UTF-8 with MB_ERR_INVALID_CHARS;
//   ERROR_INSUFFICIENT_BUFFER out_size too small (out holds what fitted).
// Without MB_ERR_INVALID_CHARS each maximal invalid subsequence (a stray
// byte, a truncated, overlong or surrogate sequence, a value above
// U+10FFFF) becomes one U+FFFD.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR in, int in_size, LPWSTR out,
                        int out_size);
// Converts `in_size` WCHARs (-1: up to and including the zero) into UTF-8
// bytes. A lone surrogate becomes U+FFFD (EF BF BD), or with
// WC_ERR_INVALID_CHARS fails with ERROR_NO_UNICODE_TRANSLATION.
// `default_char` and `used_default` must be null (ERROR_INVALID_PARAMETER),
// as for UTF-8 on the platform. Results and other errors as above.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR in, int in_size, LPSTR out,
                        int out_size, LPCSTR default_char, LPBOOL used_default);

}  // extern "C"

NVPLAT_EXPORTS_END
