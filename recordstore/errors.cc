// The store's four message tables and the process-wide error numbers.
//
// The tables are data, indexed by number; each has a sentinel text for
// numbers outside it. See errors.h for who sets which number when.
#include "recordstore/errors.h"

namespace {

// Texts for the isam-level error numbers, indexed by number. Lookup takes its range check from the
// 42-entry bound, so the bound and the initializer must stay in step.
const char* const kIsamTexts[42] = {
    "No error",  // 0
    "Invalid database handle",  // 1
    "Invalid index handle",  // 2
    "Database in use; cannot perform operation",  // 3
    "No current record",  // 4
    "Out of memory",  // 5
    "Operation not allowed for this index",  // 6
    "Error reading or writing file",  // 7
    "Unknown index name",  // 8
    "Error from cbt level",  // 9
    "File not found",  // 10
    "Key too long for current buffer size",  // 11
    "Isam index file possibly corrupted",  // 12
    "Too many indexes for one database",  // 13
    "No marked record",  // 14
    "Cannot rename data base",  // 15
    "Cannot construct name of file",  // 16
    "New index name duplicates existing index name",  // 17
    "Field name is not name of existing field",  // 18
    "Cannot copy database to itself",  // 19
    "Block size too big for buffer pool",  // 20
    "Cannot overwrite existing index file",  // 21
    "Isaminit already called",  // 22
    "Field longer than specified maximum length",  // 23
    "Field number >= field count",  // 24
    "key number >= key count",  // 25
    "Unable to lock a record",  // 26
    "Unable to unlock a record",  // 27
    "Database is already locked",  // 28
    "No locks match the handle",  // 29
    "Data is larger than buffer",  // 30
    "Cannot modify a read only file",  // 31
    "File must be unshared for this function",  // 32
    "Too many records are locked",  // 33
    "Buffer is too small for record",  // 34
    "Invalid NULL pointer argument passed",  // 35
    "Argument type does not match field type",  // 36
    "Database(s) must be closed before exiting",  // 37
    "Numeric argument out of range",  // 38
    "Index number >= index count",  // 39
    "No Window instance handle defined",  // 40
    "No Window created for output",  // 41
};

// Texts for the cb-level error numbers 0 to 32, returned by cberrorname.
const char* const kCbErrorTexts[33] = {
    "no error",  // 0
    "cannot create a btree file",  // 1
    "cannot open a btree file",  // 2
    "no buffer pool",  // 3
    "buffer pool error",  // 4
    "out of memory",  // 5
    "error getting disk block",  // 6
    "error getting empty block",  // 7
    "error putting disk block",  // 8
    "error releasing disk block",  // 9
    "error purging disk block",  // 10
    "error flushing blocks to disk",  // 11
    "error closing LRU buffered file",  // 12
    "error purging all disk blocks",  // 13
    "error locking disk block",  // 14
    "error unlocking disk block",  // 15
    "control record parity error",  // 16
    "btree block size error",  // 17
    "invalid control record pointer",  // 18
    "invalid tree pointer",  // 19
    "invalid block or index cursor",  // 20
    "invalid key length",  // 21
    "duplicate key not allowed",  // 22
    "duplicate key/item pair",  // 23
    "tree has no index entries",  // 24
    "node in tree is corrupted",  // 25
    "key not found",  // 26
    "no mark in index",  // 27
    "file share/exclusive conflict",  // 28
    "unable to lock the file",  // 29
    "unable to unlock the file",  // 30
    "key has been deleted by another task",  // 31
    "btree is read only",  // 32
};

// Names for the cb function numbers, indexed by the number stored with SetCbFunction.
const char* const kCbFunctionNames[31] = {
    "no function set",  // 0
    "cbinit",  // 1
    "cbexit",  // 2
    "cbclose",  // 3
    "cbcreate",  // 4
    "cbscreate",  // 5
    "cbflush",  // 6
    "cbopen",  // 7
    "cbopen_shared",  // 8
    "cbhead",  // 9
    "cbtail",  // 10
    "cbnext",  // 11
    "cbprev",  // 12
    "cbcurr",  // 13
    "cbkey",  // 14
    "cbkeylen",  // 15
    "cbinsert",  // 16
    "cbdelete",  // 17
    "cbmodify",  // 18
    "cbfind",  // 19
    "cbfinditem",  // 20
    "cbmark",  // 21
    "cbfindmark",  // 22
    "cbbufcnt",  // 23
    "cbbufsize",  // 24
    "cbaddbufs",  // 25
    "cbrmbufs",  // 26
    "cbdepth",  // 27
    "cbblksize",  // 28
    "cblock",  // 29
    "cbunlock",  // 30
};

// Texts for the cb context numbers set with SetCbContext or SetCbError.
const char* const kCbContextTexts[57] = {
    "no context set",  // 0
    "creating new btree file",  // 1
    "opening btree file for read/write",  // 2
    "releasing all resources",  // 3
    "allocating buffer pool",  // 4
    "releasing buffer pool",  // 5
    "allocating control record",  // 6
    "reading control record",  // 7
    "writing control record",  // 8
    "making new control record",  // 9
    "validating arguments",  // 10
    "exiting cb routine",  // 11
    "allocating a new tree",  // 12
    "releasing tree structure space",  // 13
    "getting item from leaf",  // 14
    "positioning to last leaf",  // 15
    "positioning to current leaf",  // 16
    "positioning to next key",  // 17
    "positioning to previous key",  // 18
    "physically closing file",  // 19
    "getting current key",  // 20
    "finding leaf containing key",  // 21
    "inserting key into node",  // 22
    "making first node in a tree",  // 23
    "getting unused or new empty block",  // 24
    "getting low path value",  // 25
    "deleting from empty tree",  // 26
    "deleting from unused block",  // 27
    "deleting key from node",  // 28
    "shifting keys to right sibling",  // 29
    "shifting keys to left sibling",  // 30
    "locating sub-tree containing key",  // 31
    "locating leaf at end of low path",  // 32
    "fixing right sibling pointer",  // 33
    "fixing left sibling pointer",  // 34
    "moving keys to right sibling",  // 35
    "moving keys to left sibling",  // 36
    "moving low path key to the right",  // 37
    "moving low path key to the left",  // 38
    "making new root node",  // 39
    "getting block number of right sibling",  // 40
    "getting block number of left sibling",  // 41
    "get key count from node",  // 42
    "re-syncronizing parent and child nodes",  // 43
    "swapping key in parent for new key",  // 44
    "checking for same parent",  // 45
    "checking node space",  // 46
    "removing unused keys in parent",  // 47
    "joining two nodes",  // 48
    "removing root node",  // 49
    "flushing btree to disk",  // 50
    "positioning to mark in index",  // 51
    "syncronizing buffers and disk",  // 52
    "resyncronizing buffers with disk",  // 53
    "locking the file",  // 54
    "unlocking the file",  // 55
    "finding first key",  // 56
};

// One process-wide set of numbers. Each setter overwrites the previous value, and nothing here
// synchronises access.
int g_isam_error = ISAM_NO_ERROR;
// The function, context and error numbers together describe the last cb failure. cbclearerror and
// RestoreCbNumbers change all three at once.
int g_cb_function = CBF_NONE;
int g_cb_context = CBC_NONE;
int g_cb_error = CBE_NONE;

// N is deduced from the array's declared size, so a table's range check cannot drift from its
// length.
template <int N>
const char* Lookup(const char* const (&table)[N], int number, const char* unknown) {
  // Negative and too-large numbers both get the sentinel. With kCbErrorTexts, 32 gives "btree is
  // read only", while 33 and -1 give "Unknown cbt error number".
  return number >= 0 && number < N ? table[number] : unknown;
}

}  // namespace

int isamerror() { return g_isam_error; }
// Stores the number unchecked; the range is applied only when isamerrmsg turns it into text.
void isamseterror(int number) { g_isam_error = number; }
// Any number outside 0..41 yields the isam sentinel text.
const char* isamerrmsg(int number) {
  return Lookup(kIsamTexts, number, "Unknown isam error number");
}

int cbgetfunction() { return g_cb_function; }
int cbgetcontext() { return g_cb_context; }
int cbgeterror() { return g_cb_error; }
// Resets the three cb numbers but leaves the isam number alone, and always returns 0.
int cbclearerror() {
  g_cb_function = CBF_NONE;
  g_cb_context = CBC_NONE;
  g_cb_error = CBE_NONE;
  return 0;
}
// Any number outside 0..30 yields the function sentinel text.
const char* cbfuncname(int number) {
  return Lookup(kCbFunctionNames, number, "Unknown cbt function number");
}
const char* cbcontextname(int number) {
  return Lookup(kCbContextTexts, number, "Unknown cbt context number");
}
const char* cberrorname(int number) {
  return Lookup(kCbErrorTexts, number, "Unknown cbt error number");
}

// Swaps the output slot of the shared sysio table and returns the previous function, so the caller
// can put it back.
SysOutputFn cbsetoutput(SysOutputFn output) {
  SysOutputFn previous = sysio.sysoutput;
  sysio.sysoutput = output;
  return previous;
}

namespace nvstore {

// Records only the function number; context and error keep their values.
void SetCbFunction(int function) { g_cb_function = function; }
void SetCbContext(int context) { g_cb_context = context; }
// A negative context leaves the stored context as it is, so an error can be recorded without
// losing the context set earlier. The function number is never touched here.
void SetCbError(int error, int context) {
  g_cb_error = error;
  if (context >= 0) g_cb_context = context;
}
// Takes a snapshot of all three cb numbers. RestoreCbNumbers writes them back, undoing whatever
// later calls changed.
CbNumbers SaveCbNumbers() { return {g_cb_function, g_cb_context, g_cb_error}; }
void RestoreCbNumbers(const CbNumbers& numbers) {
  g_cb_function = numbers.function;
  g_cb_context = numbers.context;
  g_cb_error = numbers.error;
}

}  // namespace nvstore
