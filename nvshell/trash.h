// Deleting to the trash and restoring from it, in the freedesktop.org way:
// an item of drive X goes to the trash at the top of its drive,
// "X:\.Trash-<uid>", as "files\<name>" with "info\<name>.trashinfo" beside
// it:
//   [Trash Info]
//   Path=<the item's host path, percent-encoded>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
// Both moves stay on one drive, so they are renames: the monitor's directory
// watch sees the item leave and come back, and its note goes along. A name
// already in the trash gets a number ("a.txt.2"); the info file is created
// first and exclusively, which claims the name.
#pragma once

#include <string>

namespace nvshell {

// Moves `item` (a drive path) into its drive's trash. Returns "" on success,
// else the reason.
std::string MoveToTrash(const std::string& item);

// True when `item` lies in the files folder of a drive's trash.
bool IsInTrash(const std::string& item);

// Puts the trashed `item` ("X:\.Trash-<uid>\files\<name>") back where its
// info file says it came from and removes the info file. Returns "" on
// success, else the reason (no info, a place off every drive, the place
// taken).
std::string RestoreFromTrash(const std::string& item, std::string* restored_to);

}  // namespace nvshell
