// The note of an item mirrored into the item's comment attribute
// (user.xdg.comment, see nvplat/item_comment.h), where file managers show it.
//
// The notes table stays the source of truth: the attribute is written after
// a change is in the table and never decides anything; a failed attribute
// write never fails the note's change (a debug line says why). Only tables
// whose keys name real items are mirrored: the main table "nv" (full drive
// paths) and a removable drive's own table (keys without the drive, opened
// with the drive "E:" as its directory). The monitor's temporary table of
// parked notes, and tables in other folders, are not.
//
// An attribute is removed only while it still holds the text of the note it
// mirrored: a comment somebody else set stays.
//
// The setting (registry HKLM Configuration "CommentMirror", REG_DWORD, see
// notesdb/settings.h) is on unless it is 0.
//
// Inside a unit of changes (notesdb/note_unit.h) the attribute changes wait
// for the unit's commit and are dropped when it fails (its changes are then
// made again one by one, and mirrored then).
//
// Thread-safe.
#pragma once

#include <string>

#include "nvplat/item_comment.h"

class QORNVDB;

namespace nvnotes {

// Whether notes are mirrored (the setting; on when it cannot be read).
bool CommentMirrorOn();
// Writes the setting; false when the registry refused.
bool SetCommentMirror(bool on);

// The drive path of the item that key names in db, or "" when db's keys name
// no items (see above) or the key is not of db's form.
std::string ItemPathOfKey(const QORNVDB* db, const char* key);

// Mirrors note into the item at path: written when it fits, else a comment
// holding `previous` (the item's note before, when it had one) is removed.
// Does nothing with the setting off. Returns what the write did.
nvplat::CommentResult MirrorNote(const std::string& path, const std::string& note,
                                 const std::string* previous);

// Called by QORNVDB after a change of db is stored (db's key form).
void NoteStored(const QORNVDB* db, const char* key, const std::string& note,
                const std::string* previous);
void NoteRemoved(const QORNVDB* db, const char* key, const std::string& note);
void NoteRekeyed(const QORNVDB* db, const std::string& old_key, const char* new_key,
                 const std::string& note);

// Writes again the attribute of the item whose note db holds under key (or
// under the key that differs from it in case only), as the note now reads:
// for the monitor, after an event that may have put a new file in the place
// of a noted one (an editor that saves by renaming a new file over the old).
// Changes db's current record. Database failures leave as QORNVDBException.
void RefreshComment(QORNVDB* db, const char* key);

// Units (called by NoteUnit): from DeferComments on, db's attribute changes
// wait; EndDeferral carries them out when committed, else drops them.
void DeferComments(const QORNVDB* db);
void EndDeferral(const QORNVDB* db, bool committed);

}  // namespace nvnotes
