// Structural check of a B+tree index file.
//
// Walks the whole file and checks every invariant of the format (btree.cc):
//   - control record: parity, block size, fields in range, depth, entry count;
//   - every node: header, entries inside the block, keys packed at the block
//     end in entry order, equal neighbouring keys sharing one copy;
//   - order: pairs strictly increasing by (key, item) within each node and
//     along the whole leaf chain;
//   - separators: each inner entry equals the first pair of its child's subtree;
//   - every level is one sibling chain in the order of its parents' children,
//     the first and last leaf are those of the control record;
//   - every block 1 ... highest is reachable exactly once as a node or lies on
//     the unused chain (which holds only unused blocks and has no cycle).
// Reads go through the I/O table; nothing outside a block is ever read.
#pragma once

#include <cstdint>
#include <string>

#include "recordstore/btree.h"

namespace nvstore {

struct IndexCheck {
  int error = 0;         // 0 sound; else a cb error number (16 parity, 25 structure,
                         // 6 a block could not be read, 2 the file could not be opened)
  std::string problem;   // the first problem found, for people
  int32_t entries = 0;
  int32_t leaves = 0;
  int32_t inner_nodes = 0;
  int32_t unused_blocks = 0;
  int32_t depth = 0;
  // The control record as read.
  int32_t root = 0;
  int32_t highest = 0;
  int32_t unused_head = 0;
  int32_t counter = 0;
};

// Checks the file behind an open handle as this process sees it (its pool
// and control record; a shared file is read under its read lock). 1 sound,
// -1 with *out describing the problem.
int VerifyTree(CbTree* tree, IndexCheck* out);

// Checks an index file on disk, opening it read-only (shared, or exclusive
// when that fails). compare: the file's comparison (nullptr = default).
int VerifyIndexFile(const char* path, CbCompareFn compare, IndexCheck* out);

}  // namespace nvstore
