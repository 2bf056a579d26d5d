// The file-event dispatcher: turns one FileEvent into changes of the notes
// databases so that each note follows its item, and keeps the list of
// pending deletions reported by the directory watches.
//
// Databases: the main table (full keys "C:\dir\file"), the temporary table
// that parks notes of deleted items (full keys), and one table per removable
// drive in the drive's root, made on the first event that touches the drive,
// whose keys drop the drive letter and colon ("\dir\file"). A removable
// drive's table is open only while one event is handled.
//
// How each kind is handled (src, dst: the event's paths; S, D: the databases
// of src and dst):
//   1, 10, 11  move within a drive, to or from the recycle bin: a folder's
//              contents first (walk), then the item's own note moves to dst;
//              when dst already has a note, dst gets the source's text and the
//              source keeps its note (its later FS_DELETE parks it).
//   13         move to another drive: as 1 without the walk.
//   5, 6, 7    rename: waits until half a second after the rename was
//              reported, then decides: when the old name is there again it
//              was a file saved in place (same folder) or a copy (else, as
//              14); otherwise it walks a folder's contents and moves the
//              note. A rename onto an item that has a note replaces that
//              note: the item itself was replaced. See "Editors' saves" in
//              dispatcher.cc for the rule that tells a save from a rename.
//   14         copy: dst gets the source's text.
//   8          delete: when src is really gone, its note goes to the item
//              that pairs with it as a move made by a copy and a removal
//              (copy_moves.h), else to the temporary table (full key).
//   9          add: a save dialog's "FileSpec" note moves to the new file;
//              else a parked note of that path is given back; else the note
//              of a file renamed aside by a save comes back to it, or the
//              parked note of a removed item it pairs with as a copy.
//   12         trace line only. Any other kind: ignored, no line.
// After an event that leaves an item at a path (every kind but 8 and 12: at
// dst, for 9 at src), the item's comment attribute is written again from its
// note, for a new file put in the place of a noted one (notesdb/
// comment_mirror.h).
// Whenever a note moves between two databases (the main table and a
// removable drive's, or two drives), it is written into D under D's key form
// and removed from S only once written: a note never lands under a key of the
// other table's form. A key that moves onto a key with a note (a rename or
// walk over an existing item) replaces that note instead of failing.
//
// The walk of a moved folder re-keys the notes whose keys lie below the
// folder's old path, found with one search in the index, rather than the
// notes of the items the folder holds when the event is handled: events are
// handled in the order they were seen, up to seconds later, and an item that
// was moved out of the folder or renamed inside it meanwhile must have its
// note under the folder's new path when its own event comes. Parents are
// re-keyed before their contents, the folder's own note last. Notes of items
// that wait as pending deletions (and of what lies inside them) stay under
// their old paths, where their FS_DELETE looks for them.
//
// Case twins: keys compare without regard to case, names on disk do not, so
// a lookup may find the note of another item whose name differs in case
// only (Report.txt for report.txt). A note is never parked, moved, copied
// or overwritten for an event about another name than its stored key's
// exact one while the item of that stored key exists: both notes stay and
// a trace line says so.
//
// REQUIRES: every member runs with the monitor lock held (the notes
// database is not reentrant).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "copy_moves.h"
#include "file_event.h"

class QORNVDB;

namespace nvmon {

class Dispatcher {
 public:
  // Called after a database failure was shown; the monitor ends itself.
  using FailureFn = std::function<void()>;
  // A rename is handled no earlier than this after it was reported.
  static constexpr uint32_t kRenamePauseMs = 500;

  // main and temp are opened by the caller and outlive the dispatcher.
  Dispatcher(QORNVDB* main, QORNVDB* temp, FailureFn on_failure);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one event. reported_ms: GetTickCount() when the event was
  // reported; a rename is handled no earlier than 500 ms after that (the
  // remaining time is slept here, with the lock held).
  void Dispatch(const FileEvent& event, uint32_t reported_ms);
  // Events due at the same time (event, reported_ms), handled in order with
  // the main table's changes stored as one unit (one flush); a unit whose
  // commit fails left nothing behind, and its events are handled again one
  // by one. A folder walk among them stores its notes in that unit too.
  void DispatchTogether(const std::vector<std::pair<FileEvent, uint32_t>>& events);
  // Events stored together at most (a unit holds the table's lock).
  static constexpr size_t kUnitEvents = 256;

  // Pending deletions. Add: false when no memory was left (nothing added).
  bool AddPendingDeletion(const char* path);
  // FS_MOVE when a pending deletion has this path (case-insensitive), else
  // FS_COPY. The entry stays.
  uint32_t FindPendingDeletion(const char* path) const;
  // One timer tick: every entry ages by one; entries of age 2 become an
  // FS_DELETE and leave the list.
  // Before ageing, records the size and time of every noted item
  // (copy_moves.h), reading a table's keys again only when it changed.
  void AgePendingDeletions();
  size_t PendingCount() const { return pending_.size(); }
  // Notes that followed a move or rename so far (for the monitor's status).
  uint64_t notes_moved() const { return notes_moved_; }

  // Closes and frees every removable drive's table (stop sequence).
  void CloseRemovableDatabases();

  // True when path is one of the files of a notes table the dispatcher
  // writes (main, temporary, a removable drive's nv.db / nv.idx): such
  // changes are the monitor's own and are not events.
  bool IsOwnFile(const char* path) const;

 private:
  struct Pending {
    std::string path;
    uint32_t age = 0;
  };
  // A folder move handled lately (from: old folder, to: new folder), or an
  // event that found no note (its source, destination and kind).
  struct Recent {
    std::string from, to;
    uint32_t kind;
    QORNVDB* db;  // the table of the paths
    uint32_t at;  // GetTickCount() when handled
  };

  uint64_t notes_moved_ = 0;

  QORNVDB* DatabaseFor(const char* path);
  // True while DispatchTogether holds its unit of the main table.
  bool in_unit_ = false;

  void Handle(const FileEvent& e, QORNVDB* s, QORNVDB* d, uint32_t reported_ms);
  void Move(const FileEvent& e, QORNVDB* s, QORNVDB* d, bool walk);
  // A move or rename of src to dst (a folder's contents first with walk);
  // when src has no note, tries src as it reads after the folder moves
  // handled lately, else keeps the event for the next walk that makes src.
  void Follow(const FileEvent& e, QORNVDB* s, QORNVDB* d, bool walk);
  // Carries the notes once; true when a note moved.
  bool Carry(const FileEvent& e, QORNVDB* s, QORNVDB* d, bool walk);
  // path as it reads after the folder moves of S handled lately, oldest first.
  std::string AfterFolderMoves(QORNVDB* s, const std::string& path) const;
  // Remembers a walk of S and carries out the kept events below new_dir.
  void FolderMoved(QORNVDB* s, const std::string& old_dir, const std::string& new_dir);
  // Carries out the kept events of the item at `made` or below it.
  void Replay(QORNVDB* s, const std::string& made);
  void ForgetOld();
  void Rename(const FileEvent& e, QORNVDB* s, QORNVDB* d, uint32_t reported_ms);
  void Delete(const FileEvent& e, QORNVDB* s);
  void Add(const FileEvent& e, QORNVDB* s);
  // dst gets the source's text (FS_COPY).
  void Copy(const FileEvent& e, QORNVDB* s, QORNVDB* d);
  // An item appeared at path without a note of its own: it may be the copy
  // of a noted item removed a moment ago (copy_moves.h), whose parked note
  // it then gets.
  void Arrival(const std::string& path);
  // The note of the removed item at gone (key gone_key of S) goes to the
  // item at `to` that pairs with it; a folder's notes inside go along.
  void HandOver(QORNVDB* s, const std::string& gone_key, const std::string& to, bool folder);
  // Before a rename of src onto dst in one folder: when dst is a file saved
  // in place a moment ago and the item that comes onto it has a note, dst's
  // note goes to the file the save renamed aside.
  void KeepReplacedNote(const FileEvent& e, QORNVDB* s);
  // After an addition: when path is the old name of a file renamed aside a
  // moment ago that took its note, the note comes back. True when it did.
  bool TakeBackFromAside(const std::string& path, QORNVDB* s);
  void RecordNotedItems();
  void RecordNotedItemsOf(QORNVDB* db, std::vector<std::string>* paths);
  // The notes inside a folder that moved from old_dir to new_dir: every note
  // of S whose key lies below old_dir moves to the same place below new_dir
  // (in D), parents before their contents. Taken from S's keys, not from
  // the folder's present contents, so that an item that left the folder or
  // was renamed in it before this event was handled still has its note where
  // its own later event looks for it.
  // Returns the number of notes it moved.
  size_t Walk(QORNVDB* s, QORNVDB* d, const std::string& old_dir, const std::string& new_dir);
  // S's current note (found under src_key) goes to dst_key in D.
  // dst_has_note: D holds a note under dst_key (looked up by the caller); in
  // one table that note is replaced, as its item was.
  // The longest key the notes tables accept, in characters.
  static size_t MaxKeyLength();
  void MoveCurrent(QORNVDB* s, const char* src_key, QORNVDB* d, const char* dst_key,
                   bool dst_has_note);
  void CloseRemovableTables();
  // The drive path of the item a key of db names (a removable drive's keys
  // lack the drive).
  static std::string PathOf(QORNVDB* db, const char* key);
  // After db->SetKey(key) returned 2: true (and a trace line) when the note
  // found is a case twin's, stored under a key that differs from key and
  // whose item exists.
  bool TwinsNote(QORNVDB* db, const char* key);

  QORNVDB* main_;
  QORNVDB* temp_;
  FailureFn on_failure_;
  QORNVDB* removable_[26] = {};
  std::list<Pending> pending_;
  std::deque<Recent> folder_moves_;
  std::deque<Recent> unresolved_;
  // Files renamed aside in their folder lately (from: the name the user
  // sees, to: the aside name; kind unused): the renames a save makes.
  std::deque<Recent> asides_;
  CopyMoves copies_;
  // The noted items whose stamps are recorded, and where the next tick's
  // recording goes on.
  std::vector<std::string> noted_;
  size_t next_stamp_ = 0;
  // The state of each table's index file when its keys were read
  // (0: the main table, 1 + n: drive A + n's own table).
  std::string index_state_[27];
};

// key(db, path): the path without its drive letter and colon in a table
// with an explicit directory (a removable drive's), else the path itself.
const char* KeyFor(const QORNVDB* db, const char* path);

}  // namespace nvmon
