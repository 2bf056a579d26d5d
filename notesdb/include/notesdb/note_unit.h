// A run of note changes made as one unit: for its whole life the unit holds
// "NVBackup" and the table's write lock (with the record store's defer option
// on), so the changes gather in one journal transaction and reach the disk
// together at End, with one flush instead of one per change. Other processes
// wait meanwhile, as they would for each change, so a unit is kept short (a
// few hundred changes). The note operations of the object work inside a unit
// as outside (both the mutex and the lock are taken again recursively).
//
//   nvnotes::NoteUnit unit(db);
//   ... db->SetKey / EditKey / DelNote ...
//   if (!unit.End()) ... none of the unit's changes took place ...
//
// When the mutex or the lock cannot be had, the unit is inactive and every
// change commits on its own as usual. A process that dies inside a unit
// leaves none of its changes; the destructor ends an open unit.
#pragma once

#include "notesdb/named_mutex.h"
#include "notesdb/qornvdb.h"

namespace nvnotes {

class NoteUnit {
 public:
  explicit NoteUnit(QORNVDB* db);
  ~NoteUnit();
  NoteUnit(const NoteUnit&) = delete;
  NoteUnit& operator=(const NoteUnit&) = delete;

  bool active() const { return db_ != nullptr; }
  // Commits the unit and releases the lock and the mutex. false when the
  // changes could not be made durable: then none of them is in the table
  // and the caller may make them again one by one. true for an inactive
  // unit.
  bool End();

 private:
  NamedMutexHold hold_;
  QORNVDB* db_ = nullptr;
  int defer_ = 0;
  int noflush_ = 0;
};

}  // namespace nvnotes
