// The notes of items, as nvexp reaches them through libnvdbx.so.
//
// An item on a removable drive has its note in that drive's own table
// (nv.db / nv.idx in the drive's root) under its path without the drive
// letter and colon ("\docs\a.txt"); every other item has it in the main
// table under its full drive path. Notes opens a table on first use and
// closes every table when it ends.
//
// Database failures leave the calls as QORNVDBException.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notesdb/case_twins.h"
#include "nvdbx/nvdbx.h"

namespace nvexp {

// The longest key a note may have (the key index's limit for 512-byte blocks).
inline constexpr size_t kMaxKeyLength = 482;
// The most bytes a record (key and note with their terminators) may have.
inline constexpr size_t kMaxRecordBytes = 32767;

struct NoteEntry {
  std::string path;  // full drive path ("E:\docs\a.txt")
  std::string note;
};

// What the table holds under an item's key (see notesdb/case_twins.h).
struct Lookup {
  enum Result {
    kNone,   // no note under the key
    kMine,   // the item's note, in `note`
    kTwin,   // the note of another item, `stored`, whose path differs only in case
  } result = kNone;
  // What the lookup is for. Reading (and removing) takes a path spelled in
  // another case for the stored item's own when nothing exists under it, as
  // drive paths allow; writing never hands an existing item's note to it.
  enum Use { kRead, kWrite };
  std::string stored;  // kMine, kTwin: the full drive path as the table spells it
  std::string note;    // kMine
  bool renamed = false;  // kMine: nothing exists under `stored` any more (a case-only rename)
};

class Notes {
 public:
  Notes() = default;
  ~Notes();
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  // The table of a drive path and the key of the path in it.
  NVDBHANDLE TableOf(const std::string& drive_path, std::string* key);
  // The main table, started.
  NVDBHANDLE Main();
  // Every table that exists: the main one and each removable drive's that
  // has its files. Never creates a removable drive's table.
  std::vector<NVDBHANDLE> AllTables();
  // The drive path of a key read from a table.
  std::string PathOfKey(NVDBHANDLE table, const std::string& key) const;

  Lookup Find(const std::string& drive_path, Lookup::Use use);
  // The item's note; nullopt when it has none (also when its key's note is
  // a case twin's).
  std::optional<std::string> Get(const std::string& drive_path);
  // Stores the item's note: 1 stored; 0 refused, a different item (*twin)
  // owns the note of the key; -1 failed. The note of an item renamed by case
  // only is stored under the new spelling.
  int Set(const std::string& drive_path, const std::string& note, std::string* twin);
  // 1 deleted; 3 no note; 0 refused, the note is a case twin's (*twin); -1
  // failed.
  int Remove(const std::string& drive_path, std::string* twin);
  // Every note of a table in key order; `each` is called per note.
  template <typename F>
  void ForEach(NVDBHANDLE table, F each) {
    for (int32_t rc = FindFirstKey(table); rc == 1; rc = FindNextKey(table)) {
      each(NoteEntry{PathOfKey(table, GetKeyRef(table)), GetNoteRef(table)});
    }
  }

 private:
  NVDBHANDLE main_ = nullptr;
  NVDBHANDLE removable_[26] = {};
};

// The main table's directory as the notes database finds it: the
// registry's LocalPath, else the system directory. Read without opening the
// table, so that a damaged table can still be checked.
std::string MainTableDirectory();
// True for a drive path on a removable drive.
bool OnRemovableDrive(const std::string& drive_path);
// Why a note for key/note cannot be stored, or "" when it can.
std::string LimitProblem(const std::string& key, const std::string& note);

}  // namespace nvexp
