// QORNVDBException: the one value the notes database throws.
//
// A plain value (no base type) carrying a numbered kind, the record store's
// error number and the finished message. Every catcher shows `text` the same
// way (ShowNotesError below).
//
// Kinds and their formats, filled with (error, detail):
//
// | kind | first line of the message                                   |
// |------|-------------------------------------------------------------|
// | 104  | Error Creating Nivoras Database:                            |
// | 108  | Error Creating Index for the Nivoras Database:              |
// | 112  | Invalid Path Specified for the Nivoras Database: (Path: %s) |
// | 116  | Error Opening Nivoras Database:                             |
// | 118  | Error Closing Nivoras Database:                             |
// | 120  | Error Selecting Index for the Nivoras Database:             |
// | 124  | Error Setting Search Field for the Nivoras Database:        |
// | 128  | Error Searching the Nivoras Database:                       |
// | 132  | Error Locking Nivoras Database:                             |
// | 136  | Error Copying Nivoras Database:                             |
// | 140  | Error Unlocking Nivoras Database:                           |
// | 144  | Error Reindexing Nivoras Database:                          |
// | 148  | Error Finding First Record in the Nivoras Database:         |
// | 152  | Error Finding Next Record in the Nivoras Database:          |
// | 156  | Error Locking Record in the Nivoras Database:               |
// | 160  | Error Unlocking Record in the Nivoras Database:             |
// | 164  | Error Modifying Record in the Nivoras Database:             |
// | 166  | Error Deleting Record in the Nivoras Database:              |
// | 168  | Error Getting Record from the Nivoras Database:             |
// | 204  | Error Opening Registry Key:      (..., Key: %s)             |
// | 208  | Error Querying Registry Value:   (..., Value: %s)           |
// | 212  | Error Creating Registry:         (..., Key: %s)             |
//
// followed by "\nError %i\n%s" (the number and the detail). Any other kind
// leaves the text empty.
//
// The registry formats end in a second text ("Key: %s", "Value: %s") for
// which no separate value exists: the detail of every registry failure ends
// with the key's full name, so that last line of the detail fills it.
#pragma once

#include <cstdint>

#include "win32/base.h"

#define NV_NOTESDB_EXPORT __attribute__((visibility("default")))

class NV_NOTESDB_EXPORT QORNVDBException {
 public:
  // The kinds by name, in the order of the table above.
  enum Kind : int32_t {
    kCreatingDatabase = 104,
    kCreatingIndex = 108,
    kInvalidPath = 112,
    kOpeningDatabase = 116,
    kClosingDatabase = 118,
    kSelectingIndex = 120,
    kSettingSearchField = 124,
    kSearching = 128,
    kLockingDatabase = 132,
    kCopyingDatabase = 136,
    kUnlockingDatabase = 140,
    kReindexing = 144,
    kFindingFirstRecord = 148,
    kFindingNextRecord = 152,
    kLockingRecord = 156,
    kUnlockingRecord = 160,
    kModifyingRecord = 164,
    kDeletingRecord = 166,
    kGettingRecord = 168,
    kOpeningRegistryKey = 204,
    kQueryingRegistryValue = 208,
    kCreatingRegistry = 212,
  };

  static constexpr int kTextSize = 512;    // text holds at most 511 characters
  static constexpr int kDetailSize = MAX_PATH;  // details are cut to 259 characters

  // Stores kind and error and formats text; a text longer than 511
  // characters is cut. A null detail counts as empty.
  QORNVDBException(int32_t kind, int32_t error, const char* detail);

  int32_t kind;
  int32_t error;
  char text[kTextSize];
};

namespace nvnotes {

// The format of a kind, or null for a number that is no kind.
const char* ExceptionFormat(int32_t kind);

// Shows a caught exception the way every deliverable does: its text in a
// message box with no owner and a single OK button, titled `caption`
// ("QOR Nivoras" unless the caller's Part says otherwise).
NV_NOTESDB_EXPORT void ShowNotesError(const QORNVDBException& error, const char* caption);

}  // namespace nvnotes
