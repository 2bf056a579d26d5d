// Replacing a table's files as one unit, so that a process killed at any
// moment leaves either the old table or the complete new one.
//
// A table is three files: <base>.db, <base>.idx and the journal <base>.jnl.
// A new table (a first creation, a compaction's rebuild, a refreshed backup
// pair) is built complete under the aside name <base>_new, made durable, and
// then put in place:
//
//   step                                     a process killed after it leaves
//   1 both aside files flushed; the aside    <base> untouched; the aside pair
//     journal deleted (the aside table was   (both files) is dropped by the
//     closed, so its journal holds nothing)  next FinishReplace
//   2 <base>.jnl deleted (callers replace    <base> untouched and without a
//     only a closed table: nothing pending)  journal (a writer makes a new one)
//   3 <base>_new.db renamed over <base>.db,  the new data file in place and
//     folder flushed                         <base>_new.idx alone: the next
//                                            FinishReplace renames it too
//   4 <base>_new.idx renamed over <base>.idx, the new table, complete
//     folder flushed
//
// So the aside index file without its data file means "half-way through
// step 3 to 4, finish", and anything else left aside means "not begun,
// drop". Leftovers are always deleted index file first, so a kill while
// dropping them never looks like a replacement to finish.
//
// Names are drive paths without extension, as the record store takes them.
// None of this takes a lock: callers hold "NVBackup" and the table's own
// mutex, and nobody has <base> open (a compaction checks that first).
#pragma once

#include <string>

namespace nvnotes {

// <base>_new: where a replacement of <base> is built.
std::string AsideName(const std::string& base);

// Deletes what is left of an aside table of <base> (index file first).
void DropAside(const std::string& base);

// Puts the complete, closed aside table of <base> in place (steps 1 to 4
// above). false when a step failed (the platform's last error tells why);
// what was done stays done, and FinishReplace completes or drops it.
bool ReplaceWithAside(const std::string& base);

// Completes a replacement of <base> cut short after step 3, or drops an
// aside table that was never put in place. Call before anything opens <base>.
// false when a file could not be renamed or deleted.
bool FinishReplace(const std::string& base);

// Copies both files of the closed table <from> to the aside name of <to> and
// puts them in place of <to>. false on failure (the aside files are dropped).
bool CopyTableFiles(const std::string& from, const std::string& to);

// Test hook: called with the name of each step of a replacement ("aside-
// durable", "journal-deleted", "data-replaced", "index-replaced"), so a
// test can stop the process exactly there. Returns the previous hook.
using ReplaceStepHook = void (*)(const char* step);
ReplaceStepHook SetReplaceStepHook(ReplaceStepHook hook);

}  // namespace nvnotes
