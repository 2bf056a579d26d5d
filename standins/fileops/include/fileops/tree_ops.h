// Copying and moving items so that their notes follow: the file operations
// that the notes explorer (nvexp copy, move) and the shell host (nvshell)
// share. Each copied item is reported to the driver NVSYS as FS_COPY_OR_MOVE
// (destination created from source), so that the monitor gives each copy
// its source's note; a move within one drive is a plain rename, which the
// monitor's directory watch sees by itself.
//
// All or nothing: when a copy fails half-way, what it created is removed
// again and nothing is reported; a move's source is deleted only after the
// whole copy succeeded. Symbolic links are items of their own, as cp -a and
// mv treat them: copied as links with the same target text, removed as
// links, never entered.
//
// Failures are written to stderr as "<program>: <what>", one line each.
#pragma once

#include <string>

namespace fileops {

enum class Outcome {
  kDone,         // done, and every report reached the driver
  kFailed,       // nothing changed (or, for a move, see the message)
  kNotFollowed,  // done, but the driver was not told: the notes did not follow
};

// Copies `source` (a file, link or folder with its contents) to
// `destination`; both are full drive paths and `destination` must not exist.
Outcome CopyTree(const std::string& source, const std::string& destination, const char* program);

// Moves `source` to `destination` (full drive paths, `destination` not
// existing): a rename within one drive; across drives a copy as above, the
// reports, then the source's removal.
Outcome MoveTree(const std::string& source, const std::string& destination, const char* program);

}  // namespace fileops
