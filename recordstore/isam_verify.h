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

#include "recordstore/isam.h"

namespace nvstore {

struct DatabaseCheck {
  std::vector<std::string> problems;  // empty when the database is sound
  int records = 0;
  int free_slots = 0;
  int64_t free_bytes = 0;
  int index_entries = 0;              // keys of secondary indexes
};

// 1 when the database is sound; -1 with the problems listed (at most 50),
// or when the handle is not an open database (ISAM error 1).
int VerifyDatabase(IsamDb* db, DatabaseCheck* out);

}  // namespace nvstore
