// Integrity check of an open database (data file against index file).
//
// Walks the data file slot by slot from the first slot and checks:
//   - slots: every length prefix lies inside the file and the slots fill it
//     exactly; a record holds all of its fields;
//   - free space: every free slot has exactly its two map entries (size entry
//     0xFF, position entry 0xFE) and no map entry lacks its free slot;
//   - indexes: every record has exactly its key in every secondary index
//     (built by the key rules, item = slot position) and no key of an index
//     names anything else; a unique index holds no two equal keys; every
//     index definition in the file belongs to an open index handle;
//   - the B+tree itself (VerifyTree of btree_verify.h): structure and order.
// Reads only; the handles' cursors of the indexes are not moved (the check
// uses the free-space handle's cursor). A shared database is checked under
// its read lock.
#pragma once

#include <string>
#include <vector>

#include "recordstore/btree_verify.h"
#include "recordstore/isam.h"

namespace nvstore {

struct DatabaseCheck {
  std::vector<std::string> problems;  // empty when the database is sound
  int records = 0;
  int free_slots = 0;
  int64_t free_bytes = 0;
  int index_entries = 0;              // keys of secondary indexes
};

// 1 when the database is sound; -1 with the problems listed (at most 50,
// each once), or when the handle is not an open database (ISAM error 1).
// `required`: null-terminated names of indexes the table must have (null:
// none), compared as index names are, without regard to case; a table that
// lost one (its definition gone from the index file) is not sound. A
// database open without its index file is reported with the reason the
// file cannot be used; its data file is still checked slot by slot.
int VerifyDatabase(IsamDb* db, DatabaseCheck* out, const char* const* required = nullptr);

// Checks the index file of the table `name` (a database name, as for
// isamopen) on disk, as VerifyIndexFile does, in the table's own key order:
// keys of an index over a plain string field compare without regard to case,
// which only the table's index definitions and field types tell, so the
// table is opened shared and read-only for them and closed again. 1 sound;
// -1 with *out describing the problem: the file's own problem, or "index
// definitions cannot be read" (error 25) when the file is whole but the
// table cannot use it, or the table's open failure (error 2, the ISAM number
// left set). REQUIRES: the table is not open in this process.
int VerifyTableIndexFile(const char* name, IndexCheck* out);

}  // namespace nvstore
