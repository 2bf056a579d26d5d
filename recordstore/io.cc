// Default slots of the system I/O table: thin calls into the platform layer.
#include "recordstore/io.h"

#include <cstdio>

#include "win32/files.h"
#include "win32/sync.h"

namespace {

// The store's int32 handles are the platform HANDLE values themselves; this widens one back
// through intptr_t and is the inverse of FromHandle.
HANDLE ToHandle(int32_t handle) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

// Both platform failure values become -1, the failure result of every handle-returning slot, so
// callers test a single value; any other handle is kept as its low 32 bits.
int32_t FromHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return -1;
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(handle));
}

// No write-through: a change reaches the disk through the table's journal,
// with one flush, instead of waiting for every block write (journal.cc).
// A table file is never reached through a link in its own name: a link
// planted in a table's folder (a removable drive's root is anyone's) would
// otherwise have the store write its blocks into whatever file it names.
constexpr DWORD kFlags = FILE_FLAG_RANDOM_ACCESS | FILE_FLAG_OPEN_REPARSE_POINT;

// Success is 0 here, not 1 as in the other slots; callers such as isamclose and isamcreate compare
// the result with 0.
int DefClose(int32_t handle) { return CloseHandle(ToHandle(handle)) ? 0 : -1; }

// While g_noflush_option is set, every flush reports success without touching the handle, even an
// invalid one (the noflush test flushes handle 12345).
int DefFlush(int32_t handle) {
  if (nvstore::g_noflush_option) return 1;
  return FlushFileBuffers(ToHandle(handle)) ? 1 : -1;
}

// CREATE_NEW fails when the path exists, so callers that replace a file delete it first; share
// mode 0 keeps any other open out until this handle closes.
int32_t DefCreate(const char* path) {
  return FromHandle(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                kFlags, nullptr));
}

// A negative time is clamped to 0 because the DWORD cast would turn -1 into 4294967295 ms.
int DefSleep(int32_t milliseconds) {
  Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
  return 1;
}

// INVALID_FILE_SIZE is also a possible low half of a real size, so the last error is cleared first
// and only an error set by the call marks failure; only the low 32 bits of the size are reported.
int DefFileSize(int32_t handle, int32_t* size) {
  SetLastError(NO_ERROR);
  DWORD high = 0;
  DWORD low = GetFileSize(ToHandle(handle), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
  *size = static_cast<int32_t>(low);
  return 1;
}

// One non-blocking attempt on count bytes at offset; the high halves are 0, so offset and count
// are taken as 32-bit values.
bool LockOnce(int32_t handle, int32_t offset, int32_t count) {
  return LockFile(ToHandle(handle), static_cast<DWORD>(offset), 0, static_cast<DWORD>(count), 0);
}

// The first attempt runs without sleeping; each of the up to attempts - 1 retries follows a sleep
// through the table's sleep slot, so a replaced slot sees every sleep. With attempts 4 and a large
// budget a held range costs four attempts and three sleeps, then -1.
int DefLock(int32_t handle, int32_t offset, int32_t count, int32_t attempts, int32_t sleep_ms,
            int32_t budget_ms) {
  // A failed attempt is an expected outcome here, not a platform error the
  // caller should see afterwards.
  DWORD saved = GetLastError();
  if (LockOnce(handle, offset, count)) return 1;
  // The clock starts after the first failed attempt; the unsigned subtraction stays right across a
  // wrap of the tick counter, and the budget is checked only after a retry, so budget 0 still
  // allows one retry.
  DWORD start = GetTickCount();
  for (int32_t left = attempts - 1; left > 0; --left) {
    sysio.syssleep(sleep_ms);
    if (LockOnce(handle, offset, count)) return 1;
    if (static_cast<int64_t>(GetTickCount() - start) > budget_ms) break;
  }
  // The error present before the call is put back, so a failed attempt leaves no lock-violation
  // code behind for the caller.
  SetLastError(saved);
  return -1;
}

// With share set, other opens may read and write at the same time; share 0 makes the open fail
// while any other handle is open and keeps later opens out. OPEN_EXISTING makes a missing file
// fail with -1.
int32_t DefOpen(const char* path, int32_t write, int32_t share) {
  DWORD access = write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  DWORD share_mode = share ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : 0;
  return FromHandle(CreateFileA(path, access, share_mode, nullptr, OPEN_EXISTING, kFlags, nullptr));
}

// stdout is flushed after every text so the output appears at once.
int DefOutput(const char* text) {
  if (std::fputs(text, stdout) < 0) return -1;
  return std::fflush(stdout) == 0 ? 1 : -1;
}

// A positioned read through the OVERLAPPED offset (high half 0); a short read counts as failure,
// e.g. 6 bytes from offset 5 of a 10-byte file give -1.
int DefReadAt(int32_t handle, int32_t offset, int32_t count, void* buffer) {
  if (offset < 0 || count < 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  if (!ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(count), &done, &at)) return -1;
  return done == static_cast<DWORD>(count) ? 1 : -1;
}

// The byte offset is computed in 64 bits so a product past INT32_MAX is refused: block 5000000 of
// 512 bytes is 2560000000 and gives -1. The read goes through the table's read slot.
int DefReadBlk(int32_t handle, int32_t block, int32_t block_size, void* buffer) {
  int64_t offset = static_cast<int64_t>(block) * block_size;
  if (block < 0 || offset > INT32_MAX) return -1;
  return sysio.sysreadat(handle, static_cast<int32_t>(offset), block_size, buffer);
}

int DefDelete(const char* path) { return DeleteFileA(path) ? 1 : -1; }

// As DefReadAt; a write past the end of the file makes the file longer, and a short write counts
// as failure.
int DefWriteAt(int32_t handle, int32_t offset, int32_t count, const void* buffer) {
  if (offset < 0 || count < 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD done = 0;
  if (!WriteFile(ToHandle(handle), buffer, static_cast<DWORD>(count), &done, &at)) return -1;
  return done == static_cast<DWORD>(count) ? 1 : -1;
}

// Same overflow guard as DefReadBlk, then the table's write slot.
int DefWriteBlk(int32_t handle, int32_t block, int32_t block_size, const void* buffer) {
  int64_t offset = static_cast<int64_t>(block) * block_size;
  if (block < 0 || offset > INT32_MAX) return -1;
  return sysio.syswriteat(handle, static_cast<int32_t>(offset), block_size, buffer);
}

// UnlockFile releases only a range locked with exactly this offset and count.
int DefUnlock(int32_t handle, int32_t offset, int32_t count) {
  return UnlockFile(ToHandle(handle), static_cast<DWORD>(offset), 0, static_cast<DWORD>(count), 0)
             ? 1
             : -1;
}

int DefIdle() { return 1; }

// Positional initialisation: the order must follow the member order of SysIoTable.
const SysIoTable kDefaults = {DefClose,  DefFlush,   DefCreate,  DefSleep,    DefFileSize,
                              DefLock,   DefOpen,    DefOutput,  DefReadAt,   DefReadBlk,
                              DefDelete, DefWriteAt, DefWriteBlk, DefUnlock, DefIdle};

}  // namespace

// Process-wide and writable: a slot may be replaced (the lock tests replace the sleep) and
// ResetSysIo copies the defaults back.
SysIoTable sysio = kDefaults;

namespace nvstore {

int g_defer_option = 0;
// Read by DefFlush: while non-zero, flushes are skipped and reported as done.
int g_noflush_option = 0;

// Lets a replacement slot call through to the default behaviour, as the tests' counting sleep
// does.
const SysIoTable& DefaultSysIo() { return kDefaults; }
void ResetSysIo() { sysio = kDefaults; }

}  // namespace nvstore

namespace nvstore {

// A negative handle, the failure value of the open slots, gives stamp 0 without calling the
// platform.
uint64_t ChangeStamp(int32_t handle) {
  return handle < 0 ? 0 : nvplat::FileChangeStamp(ToHandle(handle));
}

uint64_t NewChangeStamp(int32_t handle) {
  return handle < 0 ? 0 : nvplat::NewFileChangeStamp(ToHandle(handle));
}

// Moves the handle's file pointer to size and ends the file there, so the file is cut or extended
// to exactly size; the positioned reads and writes above do not use that pointer.
int TruncateFile(int32_t handle, int32_t size) {
  if (handle < 0 || size < 0) return -1;
  HANDLE h = ToHandle(handle);
  if (SetFilePointer(h, size, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return -1;
  return SetEndOfFile(h) ? 1 : -1;
}

}  // namespace nvstore
