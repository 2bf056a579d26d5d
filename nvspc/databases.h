// The notes databases of the library, reached only through libnvdbx.so.
//
// The main database ("nv" of the directory the registry names) is made on
// first use and closed when the library is unloaded. Each removable drive's
// own database sits in a table of 26 slots (slot = letter - 'A') with a use
// count: Acquire fills a slot on first use, Release empties it when the
// count falls to 0 (TerminateDB(0), then the destructor).
//
// The notes database throws on failures; none of that may leave a COM
// method, so every call here catches it, writes a debug line and answers
// as the comments say. Calls come on the thread of the folder's window.
#pragma once

#include <cstdint>
#include <string>

#include "nvdbx/nvdbx.h"

namespace nvspc {

// The main database, or null when it cannot be opened.
NVDBHANDLE MainDatabase();
// The database for a root: the main one for "", else the drive's own one
// (acquired: give it back with ReleaseDatabase). Null when it cannot be
// opened or the root names no drive.
NVDBHANDLE AcquireDatabase(const std::string& root);
// Gives back a database from AcquireDatabase; the main one and null are
// ignored.
void ReleaseDatabase(NVDBHANDLE db);
// Closes the main database (at unload).
void CloseMainDatabase();
// Use count of a drive's database (tests).
int DriveDatabaseUsers(char letter);

// The flat calls, with a notes-database exception turned into a result.
// Walk results: 1 positioned, -3 no (more) notes, -1 a database error.
int32_t SafeFindFirst(NVDBHANDLE db);
int32_t SafeFindNext(NVDBHANDLE db);
void SafeInit(NVDBHANDLE db);
// The current note's key; "" on error. Keys of any length the store holds.
std::string SafeKey(NVDBHANDLE db);
// The note stored under `key`, or nullopt when there is none (or on error).
bool SafeNoteOf(NVDBHANDLE db, const std::string& key, std::string* note);
// The current note's text (after a walk step); "" on error.
std::string SafeCurrentNote(NVDBHANDLE db);
// DelNote: 1 deleted, 3 not found, -1 failed.
int32_t SafeDelete(NVDBHANDLE db, const std::string& key);

}  // namespace nvspc
