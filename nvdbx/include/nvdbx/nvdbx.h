// libnvdbx.so: the notes database as plain C functions, for callers that
// cannot use the QORNVDB class (the notes folder, the notes explorer and
// programs that load the library at run time).
//
// A handle is a QORNVDB object made by one of the constructor functions and
// given back to QORNVDBDestructor of this same library. Every other function
// takes the handle as its last argument and forwards to the method of the
// same name with the other arguments unchanged; nothing is caught, so a
// QORNVDBException thrown by the method reaches the caller as it is.
//
// | function              | result                                           |
// |-----------------------|--------------------------------------------------|
// | QORNVDBConstructor1-3 | new handle, null when memory is short            |
// | QORNVDBDestructor     | none; a null handle is ignored                   |
// | StartDB, TerminateDB  | none                                             |
// | InitDB                | 1                                                |
// | BackupNotes           | 1 all done, else the failing note's result       |
// | FindFirstKey/NextKey  | 1 record loaded, -3 none / no more               |
// | SetKey                | 2 found, 3 not found                             |
// | GetKey / GetKeyRef    | copy of / pointer to the current key             |
// | EditKey               | none                                             |
// | SetNote               | 1, or the store's -2 / -3                        |
// | GetNote / GetNoteRef  | pointer to the current note (GetNote also copies)|
// | GetNoteLength         | length of the current note                       |
// | EditNote              | 1 stored, -1 failed                              |
// | DelNote               | 1 deleted, 3 not found, -1 failed                |
// | DelCurrentNote        | none                                             |
// | GetDBPath             | pointer to the table's directory                 |
// | GetNotesLocationX     | 0                                                |
// | BrowseDirectoriesX    | none (output: the chosen folder or "")           |
// | GetStatus             | 0                                                |
// | SetHandle             | nonzero when the menu items were inserted        |
//
// SetHandle(window) publishes the notes explorer's window: it keeps the
// handle, writes it to win.ini [NVEXP] IPC as a 4-byte structure (the
// note page finds the window there), and inserts into the window's own
// system menu a "Backup Notes" item (command 1026) at position 0 and a
// separator at position 2. Without a system menu nothing is inserted and
// the result is 0.
//
// No locking is added: the notes database's named mutexes apply. One handle
// must not be used by two threads at once.
#pragma once

#include <cstdint>

#include "win32/base.h"
#include "win32/user.h"

class QORNVDB;
using NVDBHANDLE = QORNVDB*;

// The system command of the "Backup Notes" item that SetHandle adds.
inline constexpr UINT kBackupNotesCommand = 1026;
// The message the note page sends the notes explorer's window after storing
// a note: wParam 0, lParam a global atom naming the item's path.
inline constexpr UINT kNoteChangedMessage = WM_USER + 1;

#define NVDBX_API extern "C" __attribute__((visibility("default")))

NVDBX_API NVDBHANDLE QORNVDBConstructor1();
NVDBX_API NVDBHANDLE QORNVDBConstructor2(const char* app_name, const char* db_dir);
NVDBX_API NVDBHANDLE QORNVDBConstructor3(const char* app_name, const char* db_dir,
                                         int32_t delete_on_destroy);
NVDBX_API void QORNVDBDestructor(NVDBHANDLE db);
NVDBX_API void StartDB(const char* name, NVDBHANDLE db);
NVDBX_API void TerminateDB(int32_t compact, NVDBHANDLE db);
NVDBX_API int32_t InitDB(NVDBHANDLE db);
NVDBX_API int32_t BackupNotes(char* target, NVDBHANDLE db);
NVDBX_API int32_t FindFirstKey(NVDBHANDLE db);
NVDBX_API int32_t FindNextKey(NVDBHANDLE db);
NVDBX_API int32_t SetKey(const char* key, NVDBHANDLE db);
NVDBX_API void GetKey(char* out, NVDBHANDLE db);
NVDBX_API char* GetKeyRef(NVDBHANDLE db);
NVDBX_API void EditKey(const char* new_key, NVDBHANDLE db);
NVDBX_API int32_t SetNote(NVDBHANDLE db);
NVDBX_API char* GetNote(char* out, NVDBHANDLE db);
NVDBX_API char* GetNoteRef(NVDBHANDLE db);
NVDBX_API int32_t GetNoteLength(NVDBHANDLE db);
NVDBX_API int32_t EditNote(const char* key, const char* note, NVDBHANDLE db);
NVDBX_API int32_t DelNote(const char* key, NVDBHANDLE db);
NVDBX_API void DelCurrentNote(NVDBHANDLE db);
NVDBX_API char* GetDBPath(NVDBHANDLE db);
NVDBX_API DWORD GetNotesLocationX();
NVDBX_API void BrowseDirectoriesX(char* output, const char* title);
NVDBX_API int32_t GetStatus();
NVDBX_API int32_t SetHandle(HWND window);
