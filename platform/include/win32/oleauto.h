// Automation strings and values: BSTR and VARIANT.
//
// A BSTR points at UTF-16 text that ends in a zero WCHAR and is preceded by
// a 4-byte count of its bytes (without the terminator); the text may hold
// zeros. Null is the empty string for every call here. BSTRs come from
// SysAllocString* and go back through SysFreeString, never another
// allocator.
//
// A VARIANT holds one value tagged with its type (vt). VariantClear frees
// what the variant owns (a BSTR, a reference to an object) and leaves it
// VT_EMPTY.
#pragma once

#include "win32/objbase.h"

NVPLAT_EXPORTS_BEGIN

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_FILETIME = 64,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    LPSTR pszVal;
    LPWSTR pwszVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);

extern "C" {

// A new BSTR holding the zero-terminated `text` (null: null).
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from `text` (which may hold
// zeros), or left zero when `text` is null. Null when out of memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// A new BSTR of `bytes` bytes copied from `data` (zeros when null).
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes);
// Replaces *bstr with a copy of `text` (freeing the old one). FALSE when
// out of memory (*bstr unchanged).
INT SysReAllocString(BSTR* bstr, const OLECHAR* text);
void SysFreeString(BSTR bstr);
// Characters (bytes / 2) and bytes of the text; 0 for null.
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);

// Sets vt to VT_EMPTY (the value is not read: it may be garbage).
void VariantInit(VARIANTARG* variant);
// Frees what the variant owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE
// (variant unchanged) for a type this runtime does not know, arrays and
// references included; E_INVALIDARG for null.
HRESULT VariantClear(VARIANTARG* variant);
// Clears `dest`, then makes it a copy of `source`: a BSTR copied, an
// object reference counted. E_OUTOFMEMORY when the copy cannot be made
// (dest left VT_EMPTY); DISP_E_BADVARTYPE for an unknown type.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source);

}  // extern "C"

NVPLAT_EXPORTS_END
