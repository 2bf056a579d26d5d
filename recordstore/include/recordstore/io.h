// The record store's system I/O table.
//
// Every byte the record store reads or writes, every byte-range lock it
// takes and every pause it makes goes through the fifteen slots of this
// table, so tests and benchmarks can wrap or replace single slots (fault
// injection, call counting) without touching the store.
//
//   slot  name          arguments                                   result
//   ----  ------------  ------------------------------------------  ---------------------------
//    0    sysclose      handle                                      0 ok (not 1), -1 failure
//    1    sysflush      handle                                      1 / -1; 1 at once when noflush
//    2    syscreate     path                                        new handle / -1 (must not exist)
//    3    syssleep      milliseconds                                1
//    4    sysfilesize   handle, out size (low 32 bits)              1 / -1
//    5    syslock       handle, offset, count, attempts, sleep, ms  1 / -1 (retry rules below)
//    6    sysopen       path, write flag, share flag                handle / -1
//    7    sysoutput     text                                        1 / -1 (standard output)
//    8    sysreadat     handle, offset, count, buffer               1 / -1 (short read = -1)
//    9    sysreadblk    handle, block number, block size, buffer    sysreadat at number x size
//   10    sysdelete     path                                        1 / -1
//   11    syswriteat    handle, offset, count, buffer               1 / -1 (short write = -1)
//   12    syswriteblk   handle, block number, block size, buffer    syswriteat at number x size
//   13    sysunlock     handle, offset, count                       1 / -1
//   14    sysidle       none                                        1 (does nothing)
//
// Handles are int32: the platform's file handles are small multiples of 4,
// so (int32_t)(intptr_t)handle round-trips. Files are opened with the
// random-access hint and without write-through: a write may wait in the
// system's cache until sysflush, and the table's journal (journal.h) decides
// what must be flushed when. Without the share flag the open allows no other
// opener, with it others may read and write at once.
// Offsets and counts are 32-bit; files above 2 GiB are not supported.
//
// syslock(h, off, n, attempts, sleep_ms, budget_ms): one attempt; on failure
// note the tick count and, while attempts remain (attempts - 1 more), sleep
// and retry, giving up once more than budget_ms passed since the note. One
// attempt never sleeps; a budget of 0 stops after the second attempt. Failed
// attempts leave no platform error behind.
//
// Threads: the table and the two options are process-wide and unguarded,
// like the rest of the store; callers serialise.
#pragma once

#include <cstdint>

using SysCloseFn = int (*)(int32_t handle);
using SysFlushFn = int (*)(int32_t handle);
using SysCreateFn = int32_t (*)(const char* path);
using SysSleepFn = int (*)(int32_t milliseconds);
using SysFileSizeFn = int (*)(int32_t handle, int32_t* size);
using SysLockFn = int (*)(int32_t handle, int32_t offset, int32_t count, int32_t attempts,
                          int32_t sleep_ms, int32_t budget_ms);
using SysOpenFn = int32_t (*)(const char* path, int32_t write, int32_t share);
using SysOutputFn = int (*)(const char* text);
using SysReadAtFn = int (*)(int32_t handle, int32_t offset, int32_t count, void* buffer);
using SysReadBlkFn = int (*)(int32_t handle, int32_t block, int32_t block_size, void* buffer);
using SysDeleteFn = int (*)(const char* path);
using SysWriteAtFn = int (*)(int32_t handle, int32_t offset, int32_t count, const void* buffer);
using SysWriteBlkFn = int (*)(int32_t handle, int32_t block, int32_t block_size,
                              const void* buffer);
using SysUnlockFn = int (*)(int32_t handle, int32_t offset, int32_t count);
using SysIdleFn = int (*)();

// The fifteen slots, in table order.
struct SysIoTable {
  SysCloseFn sysclose;
  SysFlushFn sysflush;
  SysCreateFn syscreate;
  SysSleepFn syssleep;
  SysFileSizeFn sysfilesize;
  SysLockFn syslock;
  SysOpenFn sysopen;
  SysOutputFn sysoutput;
  SysReadAtFn sysreadat;
  SysReadBlkFn sysreadblk;
  SysDeleteFn sysdelete;
  SysWriteAtFn syswriteat;
  SysWriteBlkFn syswriteblk;
  SysUnlockFn sysunlock;
  SysIdleFn sysidle;
};

// The process's table. It holds the defaults from the start; cbinit puts
// them back. Call through it: sysio.sysreadat(h, off, n, buf).
extern SysIoTable sysio;

namespace nvstore {

// The default table (each slot calls the platform layer).
const SysIoTable& DefaultSysIo();
// Puts every slot back to its default.
void ResetSysIo();

// Process-wide options, both off by default (set together by cbsetwritemode).
// defer: a shared index file may postpone writing its control record while
// the caller holds the file's write lock. noflush: sysflush does nothing.
extern int g_defer_option;
extern int g_noflush_option;

// Change stamps of a shared file (win32/files.h), kept beside the table of
// slots because they move no byte of the file: a writer takes a new stamp
// before it changes the file, and a reader that finds the stamp it saw last
// knows that nobody changed the file since. 0: no stamp known (the caller
// then looks at the file itself); also for handles that are not the
// platform's.
uint64_t ChangeStamp(int32_t handle);
uint64_t NewChangeStamp(int32_t handle);

// Cuts a file back to `size` bytes (the journal drops appends that belong to
// nothing). Beside the table too: the store never shortens a file
// otherwise. 1 / -1.
int TruncateFile(int32_t handle, int32_t size);

}  // namespace nvstore
