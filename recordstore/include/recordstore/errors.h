// The record store's numbered errors and their texts.
//
// Four process-wide numbers describe the last failure:
//   ISAM error number    0 ... 41   database layer (isam*)
//   cb operation number  0 ... 30   the B+tree operation entered last
//   cb context number    0 ... 56   what the B+tree layer was doing
//   cb error number      0 ... 32   what went wrong in the B+tree layer
// Each has a fixed table of texts; numbers outside a table give that
// table's "unknown" text. The accessors never fail. The texts are static.
//
// Threads: the numbers are plain process-wide variables; read them right
// after the failing call, before calling the store again.
#pragma once

#include <cstdint>

#include "recordstore/io.h"

// ISAM error numbers.
enum IsamErrorNumber : int {
  ISAM_NO_ERROR = 0,
  ISAM_BAD_DATABASE = 1,
  ISAM_BAD_INDEX = 2,
  ISAM_DATABASE_IN_USE = 3,
  ISAM_NO_CURRENT_RECORD = 4,
  ISAM_OUT_OF_MEMORY = 5,
  ISAM_NOT_FOR_THIS_INDEX = 6,
  ISAM_FILE_IO = 7,
  ISAM_UNKNOWN_INDEX = 8,
  ISAM_CB_ERROR = 9,
  ISAM_FILE_NOT_FOUND = 10,
  ISAM_KEY_TOO_LONG = 11,
  ISAM_INDEX_CORRUPT = 12,
  ISAM_TOO_MANY_INDEXES = 13,
  ISAM_NO_MARK = 14,
  ISAM_CANNOT_RENAME = 15,
  ISAM_BAD_FILE_NAME = 16,
  ISAM_DUPLICATE_INDEX_NAME = 17,
  ISAM_UNKNOWN_FIELD = 18,
  ISAM_COPY_TO_ITSELF = 19,
  ISAM_BLOCK_TOO_BIG = 20,
  ISAM_INDEX_EXISTS = 21,
  ISAM_ALREADY_INITIALISED = 22,
  ISAM_FIELD_TOO_LONG = 23,
  ISAM_FIELD_NUMBER = 24,
  ISAM_KEY_NUMBER = 25,
  ISAM_CANNOT_LOCK = 26,
  ISAM_CANNOT_UNLOCK = 27,
  ISAM_ALREADY_LOCKED = 28,
  ISAM_NO_MATCHING_LOCK = 29,
  ISAM_DATA_TOO_LARGE = 30,
  ISAM_READ_ONLY = 31,
  ISAM_MUST_BE_UNSHARED = 32,
  ISAM_TOO_MANY_LOCKS = 33,
  ISAM_BUFFER_TOO_SMALL = 34,
  ISAM_NULL_ARGUMENT = 35,
  ISAM_TYPE_MISMATCH = 36,
  ISAM_MUST_CLOSE = 37,
  ISAM_OUT_OF_RANGE = 38,
  ISAM_INDEX_NUMBER = 39,
  ISAM_NO_INSTANCE = 40,
  ISAM_NO_WINDOW = 41,
};

// cb operation numbers (5, 9, 21, 22 and 27 have no entry point here).
enum CbFunctionNumber : int {
  CBF_NONE = 0,
  CBF_INIT = 1,
  CBF_EXIT = 2,
  CBF_CLOSE = 3,
  CBF_CREATE = 4,
  CBF_SCREATE = 5,
  CBF_FLUSH = 6,
  CBF_OPEN = 7,
  CBF_OPEN_SHARED = 8,
  CBF_HEAD = 9,
  CBF_TAIL = 10,
  CBF_NEXT = 11,
  CBF_PREV = 12,
  CBF_CURR = 13,
  CBF_KEY = 14,
  CBF_KEYLEN = 15,
  CBF_INSERT = 16,
  CBF_DELETE = 17,
  CBF_MODIFY = 18,
  CBF_FIND = 19,
  CBF_FINDITEM = 20,
  CBF_MARK = 21,
  CBF_FINDMARK = 22,
  CBF_BUFCNT = 23,
  CBF_BUFSIZE = 24,
  CBF_ADDBUFS = 25,
  CBF_RMBUFS = 26,
  CBF_DEPTH = 27,
  CBF_BLKSIZE = 28,
  CBF_LOCK = 29,
  CBF_UNLOCK = 30,
};

// cb error numbers.
enum CbErrorNumber : int {
  CBE_NONE = 0,
  CBE_CREATE = 1,            // cannot create a btree file
  CBE_OPEN = 2,              // cannot open a btree file
  CBE_NO_POOL = 3,           // no buffer pool
  CBE_POOL = 4,              // buffer pool error
  CBE_MEMORY = 5,            // out of memory
  CBE_GET_BLOCK = 6,         // error getting disk block
  CBE_GET_EMPTY = 7,         // error getting empty block
  CBE_PUT_BLOCK = 8,         // error putting disk block
  CBE_RELEASE_BLOCK = 9,     // error releasing disk block
  CBE_PURGE_BLOCK = 10,      // error purging disk block
  CBE_FLUSH = 11,            // error flushing blocks to disk
  CBE_CLOSE_LRU = 12,        // error closing LRU buffered file
  CBE_PURGE_ALL = 13,        // error purging all disk blocks
  CBE_LOCK_BLOCK = 14,       // error locking disk block
  CBE_UNLOCK_BLOCK = 15,     // error unlocking disk block
  CBE_PARITY = 16,           // control record parity error
  CBE_BLOCK_SIZE = 17,       // btree block size error
  CBE_BAD_CONTROL = 18,      // invalid control record pointer
  CBE_BAD_TREE = 19,         // invalid tree pointer
  CBE_BAD_CURSOR = 20,       // invalid block or index cursor
  CBE_KEY_LENGTH = 21,       // invalid key length
  CBE_DUP_KEY = 22,          // duplicate key not allowed
  CBE_DUP_PAIR = 23,         // duplicate key/item pair
  CBE_EMPTY_TREE = 24,       // tree has no index entries
  CBE_CORRUPT = 25,          // node in tree is corrupted
  CBE_NOT_FOUND = 26,        // key not found
  CBE_NO_MARK = 27,          // no mark in index
  CBE_SHARE_CONFLICT = 28,   // file share/exclusive conflict
  CBE_LOCK = 29,             // unable to lock the file
  CBE_UNLOCK = 30,           // unable to unlock the file
  CBE_DELETED = 31,          // key has been deleted by another task
  CBE_READ_ONLY = 32,        // btree is read only
};

// cb context numbers (what the B+tree layer was doing).
enum CbContextNumber : int {
  CBC_NONE = 0,
  CBC_CREATING = 1,
  CBC_OPENING = 2,
  CBC_RELEASING_ALL = 3,
  CBC_ALLOC_POOL = 4,
  CBC_RELEASE_POOL = 5,
  CBC_ALLOC_CONTROL = 6,
  CBC_READ_CONTROL = 7,
  CBC_WRITE_CONTROL = 8,
  CBC_NEW_CONTROL = 9,
  CBC_VALIDATING = 10,
  CBC_EXITING = 11,
  CBC_ALLOC_TREE = 12,
  CBC_RELEASE_TREE = 13,
  CBC_ITEM_FROM_LEAF = 14,
  CBC_LAST_LEAF = 15,
  CBC_CURRENT_LEAF = 16,
  CBC_NEXT_KEY = 17,
  CBC_PREV_KEY = 18,
  CBC_CLOSING_FILE = 19,
  CBC_CURRENT_KEY = 20,
  CBC_FIND_LEAF = 21,
  CBC_INSERT_KEY = 22,
  CBC_FIRST_NODE = 23,
  CBC_NEW_BLOCK = 24,
  CBC_LOW_PATH = 25,
  CBC_DELETE_EMPTY = 26,
  CBC_DELETE_UNUSED = 27,
  CBC_DELETE_KEY = 28,
  CBC_SHIFT_RIGHT = 29,
  CBC_SHIFT_LEFT = 30,
  CBC_LOCATE_SUBTREE = 31,
  CBC_LOW_PATH_LEAF = 32,
  CBC_FIX_RIGHT = 33,
  CBC_FIX_LEFT = 34,
  CBC_MOVE_RIGHT = 35,
  CBC_MOVE_LEFT = 36,
  CBC_LOW_KEY_RIGHT = 37,
  CBC_LOW_KEY_LEFT = 38,
  CBC_NEW_ROOT = 39,
  CBC_RIGHT_SIBLING = 40,
  CBC_LEFT_SIBLING = 41,
  CBC_KEY_COUNT = 42,
  CBC_RESYNC_PARENT = 43,
  CBC_SWAP_KEY = 44,
  CBC_SAME_PARENT = 45,
  CBC_NODE_SPACE = 46,
  CBC_REMOVE_UNUSED = 47,
  CBC_JOIN = 48,
  CBC_REMOVE_ROOT = 49,
  CBC_FLUSH_TREE = 50,
  CBC_TO_MARK = 51,
  CBC_SYNC = 52,
  CBC_RESYNC = 53,
  CBC_LOCKING = 54,
  CBC_UNLOCKING = 55,
  CBC_FIRST_KEY = 56,
};

// The ISAM error number; set it; its text ("Unknown isam error number"
// outside 0 ... 41).
int isamerror();
void isamseterror(int number);
const char* isamerrmsg(int number);

// The three cb numbers.
int cbgetfunction();
int cbgetcontext();
int cbgeterror();
// Sets all three to 0; returns 0.
int cbclearerror();
// Texts; outside their tables "Unknown cbt function number", "Unknown cbt
// context number", "Unknown cbt error number".
const char* cbfuncname(int number);
const char* cbcontextname(int number);
const char* cberrorname(int number);
// Installs the text-output slot (7) of the I/O table; returns the previous
// function.
SysOutputFn cbsetoutput(SysOutputFn output);

namespace nvstore {

// Recording, for the store's own layers.
void SetCbFunction(int function);
// Sets the error number and, when context >= 0, the context number (pass
// -1 to leave the context as it is).
void SetCbError(int error, int context);
// Saves and restores all three cb numbers (an ISAM operation that undoes
// its own work keeps the diagnosis of the first failure).
struct CbNumbers {
  int function;
  int context;
  int error;
};
CbNumbers SaveCbNumbers();
void RestoreCbNumbers(const CbNumbers& numbers);
void SetCbContext(int context);

}  // namespace nvstore
