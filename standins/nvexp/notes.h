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

  std::optional<std::string> Get(const std::string& drive_path);
  // 1 stored, -1 failed.
  int Set(const std::string& drive_path, const std::string& note);
  // 1 deleted, 3 not found, -1 failed.
  int Remove(const std::string& drive_path);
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
