// What any other program sees of a running monitor: the driver's service
// entry and the notes tables. Shared by the end-to-end tests (through
// monitor_harness.h) and the monitor benchmark; no test framework here.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "notesdb/qornvdb.h"

namespace nvmon_test {

// Stops and deletes the service NVSYS if it exists (after a killed monitor).
void RemoveDriverService();
// True while the service entry NVSYS exists.
bool DriverServiceExists();

using Notes = std::map<std::string, std::string>;

// One open of a notes table for a few operations: the main table (drive 0)
// or a removable drive's own table ('E'). `app_name` names the opener in
// error details. Close() ends it and throws as TerminateDB does; the
// destructor ends a table still open and swallows what that throws.
class NotesTable {
 public:
  explicit NotesTable(char drive = 0, const char* app_name = "MonitorTest");
  ~NotesTable();
  NotesTable(const NotesTable&) = delete;
  NotesTable& operator=(const NotesTable&) = delete;

  QORNVDB& db() { return db_; }
  // Every note of the table, by key.
  Notes All();
  // The note under `key`, or nullopt when it has none.
  std::optional<std::string> NoteOf(const std::string& key);
  void Close();

 private:
  char dir_[3];  // "E:" for a drive's own table
  QORNVDB db_;
  bool open_ = false;
};

}  // namespace nvmon_test
