// The notes tables' files as nvexp checks them: for `check`, for `export`
// (which must not call a damaged table's notes good), and to explain a
// database failure of any command.
//
// Checks read the files through nvexp's own copy of the record store, beside
// (never through) the handles of libnvdbx.so: callers close their notes
// handles first, so that the two copies do not stand in each other's way.
#pragma once

#include <string>
#include <vector>

namespace nvexp {

// The tables that exist: the base (drive path without extension, such as
// "C:\Windows\System32\nv" or "E:\nv") of the main table and of each
// removable drive's table whose nv.db is there.
std::vector<std::string> ExistingTables();

struct TableCheck {
  // What is wrong, each once, each starting with the file it is about
  // ("C:\Windows\System32\nv.idx: ..."); empty when the table is sound.
  std::vector<std::string> problems;
  int notes = 0;  // records, when the data file could be checked
  // Why the files could not be checked at all although nothing shows them
  // damaged (a file that is a symbolic link, is missing or may not be read,
  // a table another program keeps locked), each with what to do; the
  // table's backup copy is no answer to these.
  std::vector<std::string> obstacles;
};

// Checks one table's files: the key index through the opened table (in the
// table's own key order) and the data file against it, even when the index
// has problems; the index file alone when the table cannot be opened.
// complete_pending: first complete a change whose writer was killed after
// committing it to the journal (a writable open, as every user would do).
TableCheck CheckTableFiles(const std::string& base, bool complete_pending);

// What to do about a damaged table, for people: where its backup copy is and
// how to put it back (several lines, each ending in '\n').
std::string RepairAdvice(const std::string& base);

// After a database failure (its notes handles closed): checks every table
// and, for each damaged one or one that cannot be read, prints to stderr
// what is wrong and what to do. True when it found such a table.
bool ExplainDamage();

}  // namespace nvexp
