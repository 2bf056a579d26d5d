// Test helpers for the record store's tests: I/O slots without write-through.
//
// The store opens its files write-through, so every block write waits for
// the disk. Tests that check structure rather than durability swap the open
// and create slots for ones that leave the flag out (through the I/O table,
// exactly as any caller could); everything else still goes through the
// platform layer.
#pragma once

#include "recordstore/io.h"
#include "win32/files.h"

namespace nvtest {

inline int32_t OpenWithoutWriteThrough(const char* path, int32_t write, int32_t share) {
  HANDLE h = CreateFileA(path, write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                         share ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_RANDOM_ACCESS, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

inline int32_t CreateWithoutWriteThrough(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_FLAG_RANDOM_ACCESS, nullptr);
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

// Call after cbinit (which puts the defaults back).
inline void UseFastFiles() {
  sysio.sysopen = OpenWithoutWriteThrough;
  sysio.syscreate = CreateWithoutWriteThrough;
}

}  // namespace nvtest
