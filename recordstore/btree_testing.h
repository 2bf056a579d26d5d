// Test helpers for the record store's tests: files that never wait for the
// disk.
//
// Every change of a journaled table ends with one flush of its journal, so
// a test of thousands of changes waits for the disk thousands of times.
// Tests that check structure rather than durability turn flushing off (the
// noflush option, as any caller could) and open files without
// write-through; everything else still goes through the platform layer.
#pragma once

#include "recordstore/btree.h"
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

// Call after cbinit (which puts the defaults back; the noflush option
// stays until changed).
inline void UseFastFiles() {
  sysio.sysopen = OpenWithoutWriteThrough;
  sysio.syscreate = CreateWithoutWriteThrough;
  cbsetwritemode(0, 1);
}

}  // namespace nvtest
