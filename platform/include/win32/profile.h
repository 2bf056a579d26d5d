// Profiles: win.ini and private profile files, INI text files of [sections]
// holding key=value lines.
//
// Files: win.ini is the file "win.ini" in the machine root, which is this
// machine's windows directory for profiles. A private profile file name
// without a folder ("nv.ini") means that file in the machine root; a drive
// path ("C:\cfg\nv.ini") names the file it maps to; a relative name with a
// folder is taken below the machine root and may not contain "..". A null or
// empty file name means win.ini.
//
// Reading: section and key names compare without regard to ASCII case;
// blanks around names and values are dropped, and one pair of matching
// quotes around a value is removed. Lines starting with ';' and lines that
// are neither headers nor key=value are kept untouched by writes.
//
// Writing: a change is made under the machine-wide lock "profile.lock" in the
// machine root, written to a temporary file, flushed and renamed over the old
// one, so concurrent writers in several processes never lose an update and a
// crash never leaves a torn file. A write that changes nothing leaves the
// file untouched, and takes no lock when the file's stamp shows that it still
// holds what this process last read. Names and values that would break the
// line structure (a line break anywhere, ']' in a section name, '=' in a key,
// a key starting with '[' or ';') are refused with ERROR_INVALID_PARAMETER
// rather than written.
//
// Reading: each process keeps the last parse of each profile file and uses it
// while the file's identity, size and times are those it was read with, so a
// repeated read costs one stat; a change by any process or by hand is seen at
// the next call.
//
// Thread-safe. Failures set the last error.
#pragma once

#include <optional>
#include <string>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

// The value of section/key read as an unsigned decimal number (an optional
// sign, then digits; reading stops at the first other character; no digits
// gives 0); `default_value` when the key is missing.
UINT GetProfileIntA(LPCSTR section, LPCSTR key, INT default_value);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT default_value, LPCSTR file);

// Copies the value of section/key (or `default_value`, "" when null) into
// buffer, cut to size - 1 bytes, and returns the number of bytes copied
// without the terminator. With key null: the names of the section's keys, and
// with section null: the names of all sections, each ending in a zero byte and
// the list in one more; a list cut short ends in two zero bytes and answers
// size - 2. size 0 copies nothing and answers 0.
DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer,
                               DWORD size, LPCSTR file);

// Sets section/key to value (creating the section at the end of the file and
// the key at the end of its section). value null removes the key; key null
// removes the whole section. TRUE on success.
BOOL WriteProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// Structures: size bytes stored as 2 * size upper-case hex digits followed by
// a checksum byte (the sum of the bytes modulo 256) in two more. Reading
// fails (FALSE, ERROR_INVALID_DATA) when the text is not of that form, is of
// another length, or its checksum does not match, and FALSE with
// ERROR_FILE_NOT_FOUND when the entry is missing; the buffer is then left
// unchanged. Writing with data null removes the key.
BOOL GetPrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file);
BOOL WritePrivateProfileStructA(LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/profile.h"  // the host-side extensions of this header
