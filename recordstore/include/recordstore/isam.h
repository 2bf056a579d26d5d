// Databases of the record store: typed, variable-length records in a data
// file (<name>.db) with every index, the index definitions and the map of free
// space in one B+tree index file (<name>.idx).
//
// Results: 1 success; -1 failure with the ISAM error number set (isamerror(),
// texts from isamerrmsg(), errors.h); handle-returning calls give nullptr on
// failure. Record calls also pass through the index's cursor state: -2 not
// positioned, -3 past the last record (no error number). Lock calls give -4
// for a lock conflict after the retry budget (cb error number 29, ISAM number
// unchanged). Searches give 2 for an exact match and 3 for a greater key.
//
// Threads: the store is not reentrant; a process serialises its calls. All
// state (open databases, error numbers, buffer pool) is per process.
//
// Names: a database name is a path (drive path such as "C:\notes\nv"); the
// data and index paths are its full path with ".db" and ".idx" in place of
// its extension (or appended when it has none).
//
// Ownership: handles belong to the store and are freed by isamclose (index
// handles also by isamdropindex and isamreindex). Lists returned by
// isamfieldnames belong to the database handle; lists returned by
// isamindexnames and isamindexspec belong to the store and stay valid until
// the next call of the same function.
//
// Field values: one pointer per field, in field order: a zero-terminated
// string for string fields, a pointer to the value for numbers, a pointer to
// the declared number of bytes for binary fields. Buffers handed to
// isamreadrec for string fields must come from malloc: the store grows them
// with realloc and stores the new size.
#pragma once

#include <cstdint>

// One open database; opaque.
struct IsamDb;
// One index of an open database ("Physical Index" or a secondary index).
struct IsamIndex;

// Field type codes reported by isamfieldtype.
enum IsamFieldType : int {
  kIsamString = 0,     // zero-terminated, compared without regard to case
  kIsamCString = 1,    // zero-terminated, compared byte by byte
  kIsamInt16 = 2,
  kIsamUInt16 = 3,
  kIsamInt32 = 4,
  kIsamFloat = 5,
  kIsamDouble = 6,
  kIsamBinary = 7,     // declared number of bytes
};

// Largest record data (all field values together) a slot can hold. Adding or
// changing a record to more bytes fails with 30 "Data is larger than buffer"
// before anything is written.
constexpr int kIsamMaxRecord = 32767;

// Starts the layer: buffer pool of `buffers` blocks of `block_size` bytes.
// 22 when already started; 9 when the pool cannot be made. isamcreate,
// isamopen and isamcopy start it with (16, 512) when needed.
int isaminit(int buffers, int block_size);
// Closes every open database and the pool (also run at process exit).
// -1 reports the first failure; the layer is stopped all the same.
int isamexit();

// Creates a new database (existing files are replaced) and opens it
// exclusively. `specs`: null-terminated list of field declarations
// ("Path", "Count,L", "Blob,B:300"). 3 open in this process; 16 bad name;
// 7 data-file failure; 20 block size above the pool's; 9 index-file failure.
IsamDb* isamcreate(const char* name, int block_size, const char* const* specs);
// Opens a database: shared (other processes may open it at once) and/or
// read-only. A missing or damaged index file leaves the "Physical Index"
// alone (records readable in file order and appendable; index calls fail).
// 3 open already; 10 data file missing; 7 unreadable header; 26 locked.
IsamDb* isamopen(const char* name, int shared, int read_only);
// Flushes and closes; every step runs even after a failure.
int isamclose(IsamDb* db);
// Deletes both files. 3 when open in this process; 10 when a delete fails.
int isamremove(const char* name);

int isamfieldcount(IsamDb* db);
// Field declarations as declared (suffix included); null-terminated.
const char* const* isamfieldnames(IsamDb* db);
int isamfieldtype(IsamDb* db, int field);
// Declared length of a binary field; 0 for other types; -1 (24) out of range.
int isamfieldlen(IsamDb* db, int field);
// Full path of the data file, or nullptr (1).
const char* isamdbname(IsamDb* db);

// Damage: a record that fails its own checks is never read or changed. A
// read (isamreadrec, isamreadfixed, isamgetrec) fails with 12 when the
// record's fields do not all lie inside its slot or, through a secondary
// index, when the record's key is not the key of the entry that names it;
// isammodrec and isamdelrec fail with 12, before writing anything, also when
// an index does not name the record or its slot overlaps other slots; every
// change fails with 12 while the data file is shorter than its last commit
// left it (bytes cut off outside the store). A slot that runs past the end
// of the file reads as 7.

// Reads the current record of `index` into the field buffers (see above).
int isamreadrec(IsamDb* db, IsamIndex* index, void** buffers, int* sizes);
// As isamreadrec but never grows a buffer; `sizes` may be null (unchecked).
int isamreadfixed(IsamDb* db, IsamIndex* index, void* const* buffers, const int* sizes);
// Reads the record's bytes into `buffer` and points fields[i] at each field
// inside it (nullptr for fields beyond the bytes read). A record longer than
// size is cut to size - 1 bytes plus a zero byte and fails with 34.
int isamgetrec(IsamDb* db, IsamIndex* index, void* buffer, int size, void** fields);
// Stored length L of the current record.
int isamreclen(IsamDb* db, IsamIndex* index, int* length);
// Adds a record; `index` (optional) is positioned on it.
int isamaddrec(IsamDb* db, IsamIndex* index, const void* const* values);
// Replaces the current record of `index`.
int isammodrec(IsamDb* db, IsamIndex* index, const void* const* values);
// Deletes the current record of `index` (4 when not positioned).
int isamdelrec(IsamDb* db, IsamIndex* index);

// Record locks of a shared database (an exclusive database returns 1 and
// leaves *lock untouched). The lock follows the record when a change moves it.
int isamlockrec(IsamDb* db, IsamIndex* index, int* lock);
int isamunlockrec(IsamDb* db, int lock);
// Database locks (1 read, 2 write) that make several calls one unit for other
// processes.
int isamlock(IsamDb* db, int type);
int isamunlock(IsamDb* db, int type);
// Retry parameters of record and header locks (default 25, 50 ms, 10000 ms).
void isamlockretry(int attempts, int sleep_ms, int budget_ms);

// Indexes ------------------------------------------------------------------

// All index names, "Physical Index" included, newest first; null-terminated.
const char* const* isamindexnames(IsamDb* db);
// 8 unknown name; 12 when the database opened without its index file.
IsamIndex* isamindex(IsamDb* db, const char* name);
int isamkeycount(IsamDb* db, IsamIndex* index);
int isamkeyfield(IsamDb* db, IsamIndex* index, int part);
int isamkeystart(IsamDb* db, IsamIndex* index, int part);
int isamkeylen(IsamDb* db, IsamIndex* index, int part);
// Key-field declarations rebuilt from the handle; null-terminated.
const char* const* isamindexspec(IsamDb* db, IsamIndex* index);
// Defines an index ("Name" or "Name,U" for unique) over the key fields
// ("Field", "Field:n", "Field:s,n") and builds its keys. Exclusive only (32).
int isamaddindex(IsamDb* db, const char* name, const char* const* key_fields);
int isamdropindex(IsamDb* db, const char* name);
int isamfirst(IsamDb* db, IsamIndex* index);
int isamnext(IsamDb* db, IsamIndex* index);
// One value pointer per key part, nullptr to stop early (a prefix search).
// 2 exact match; 3 the index stands on the next greater key or past the end.
int isamfind(IsamDb* db, IsamIndex* index, const void* const* values);
// Rebuilds the index file from the data file: only the "Physical Index" and
// the free-space map remain. Exclusive only.
int isamreindex(IsamDb* db, int block_size, int overwrite);
// Copies every record into a new database with the same fields and indexes,
// in the order of `index_name` (nullptr: file order). block_size 0 keeps the
// source's. A source record that fails its checks (see Damage) stops the
// copy with 12.
int isamcopy(const char* source, const char* destination, const char* index_name,
             int block_size);
int isamcopyshared(const char* source, const char* destination, const char* index_name,
                   int block_size);
