// The registry: a tree of keys holding named, typed values, kept machine-wide
// in one human-readable file, "registry", in the machine root (its format is
// described at the top of platform/system/registry_store.cc).
//
// Hives: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are separate trees;
// HKEY_CLASSES_ROOT is a view of HKEY_LOCAL_MACHINE\SOFTWARE\Classes (what is
// written through one is seen through the other).
//
// Names: key and value names compare without regard to ASCII case and keep the
// case they were created with. A key path is a '\'-separated list of names; a
// trailing '\' is ignored ("SOFTWARE\X\" and "SOFTWARE\X" are one key); a
// leading '\' or an empty component ("A\\B") is ERROR_BAD_PATHNAME. Key names
// are at most 255 bytes, value names at most 16383. A null or empty value name
// is the key's default value.
//
// Values: the bytes and the byte count are kept exactly as given; nothing is
// added or checked against the type (a REG_SZ written without its terminating
// zero is read back without it, a REG_DWORD may hold any number of bytes).
//
// Durability and sharing: every call sees the file's latest state (it is
// re-read when it changed). Every change is a read-modify-write made under an
// exclusive lock on "registry.lock", written to a temporary file, flushed to
// disk and renamed over the old file, so writers in several processes never
// lose an update and a crash never leaves a torn file. A change that changes
// nothing leaves the file untouched. A damaged file makes every call fail with
// ERROR_REGISTRY_CORRUPT (and one debug line naming the file); it is never
// replaced silently.
//
// Results: every Reg* call returns ERROR_SUCCESS or a platform error number
// (it does not set the last error). Access rights are checked: a key opened
// without KEY_SET_VALUE cannot have values set or deleted, and so on.
// REG_OPTION_VOLATILE is accepted and treated as non-volatile; class names and
// security attributes are accepted and ignored.
//
// Handles: HKEY is a pointer type. The predefined roots have the values
// 0x80000000 (HKCR), 0x80000001 (HKCU), 0x80000002 (HKLM); their sign-extended
// 64-bit forms are accepted too. Opened keys are distinct small values that are
// valid until RegCloseKey, in every thread of the process. A handle whose key
// was deleted (by any process) answers ERROR_KEY_DELETED.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "win32/base.h"
#include "win32/files.h"

NVPLAT_EXPORTS_BEGIN

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Key access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// The standard rights inside these masks (0x00020000 read control, ...) are
// spelled as numbers: their names belong to the headers of other objects.
constexpr REGSAM KEY_READ = 0x00020000 | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_WRITE = 0x00020000 | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

// RegCreateKeyExA options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

extern "C" {

// Opens sub_key below key, creating it and every missing key above it. On
// success stores the new handle in *result and, if disposition is given,
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. A null or empty sub_key
// opens key itself again. Fails with ERROR_ACCESS_DENIED when a key must be
// created below a key opened without KEY_CREATE_SUB_KEY.
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition);
// Short form: options 0, KEY_ALL_ACCESS.
LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
// Releases a handle; closing a predefined root is accepted and does nothing.
LONG RegCloseKey(HKEY key);
// Changes are on disk when the changing call returns; this only checks key.
LONG RegFlushKey(HKEY key);

// Reads a value (needs KEY_QUERY_VALUE). type, data and size may each be null.
// With data null and size given, stores the byte count. With data given, size
// is required (ERROR_INVALID_PARAMETER otherwise): on input the buffer size, on
// output the value's byte count; a buffer too small gives ERROR_MORE_DATA
// (the byte count is stored, the buffer is left alone). ERROR_FILE_NOT_FOUND
// when there is no such value.
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
// Stores a value of size bytes (needs KEY_SET_VALUE), replacing any value of
// that name. data may be null only when size is 0.
LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// Sets the default value of sub_key (created when missing) to the REG_SZ
// text data with its terminator; type must be REG_SZ. size is ignored.
LONG RegSetValueA(HKEY key, LPCSTR sub_key, DWORD type, LPCSTR data, DWORD size);
// Removes a value (needs KEY_SET_VALUE); ERROR_FILE_NOT_FOUND if missing.
LONG RegDeleteValueA(HKEY key, LPCSTR value_name);
// Removes the key sub_key below key, with its values. Refuses, with
// ERROR_ACCESS_DENIED, a key that still has subkeys and a hive root;
// ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key);

// The index-th subkey in case-insensitive name order (needs
// KEY_ENUMERATE_SUB_KEYS). *name_size: on input the buffer size in bytes
// including the terminator, on output the name's length without it.
// ERROR_MORE_DATA when the buffer is too small, ERROR_NO_MORE_ITEMS past the
// end. class_name (if given) receives "" and last_write (if given) the time
// of the call.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR class_name, LPDWORD class_size, FILETIME* last_write);
// The index-th value in the order the values were first created (needs
// KEY_QUERY_VALUE). Name as RegEnumKeyExA; type/data/size as RegQueryValueExA.
// ERROR_MORE_DATA when either buffer is too small.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_size,
                   LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Counts and longest lengths (names without terminator, data in bytes); any
// output may be null.
LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                      LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/registry.h"  // the host-side extensions of this header
