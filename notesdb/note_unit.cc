/*
 * Holds the backup mutex for its lifetime and, when the table is open and its Lock(2) succeeds,
 * sets B+tree write mode 1 and calls DeferComments. End undoes these steps and returns whether
 * Unlock(2) succeeded.
 */
#include "notesdb/note_unit.h"

#include "notesdb/comment_mirror.h"
#include "notesdb/isam_table.h"
#include "recordstore/btree.h"

namespace nvnotes {

NoteUnit::NoteUnit(QORNVDB* db) : hold_(NamedMutexHold::BackupTag{}, INFINITE) {
  if (db == nullptr || !db->isOpen || db->table == nullptr || !hold_.owned()) return;
  cbgetwritemode(&defer_, &noflush_);
  cbsetwritemode(1, noflush_);
  if (db->table->Lock(2) != 1) {
    // A failed lock puts back the saved write mode and leaves db_ unassigned, so End only releases
    // the mutex.
    cbsetwritemode(defer_, noflush_);
    return;
  }
  db_ = db;
  DeferComments(db);
}

NoteUnit::~NoteUnit() { End(); }

bool NoteUnit::End() {
  bool committed = true;
  if (db_ != nullptr) {
    committed = db_->table->Unlock(2) == 1;
    cbsetwritemode(defer_, noflush_);
    EndDeferral(db_, committed);
    db_ = nullptr;
  }
  hold_.Release();
  return committed;
}

}  // namespace nvnotes
