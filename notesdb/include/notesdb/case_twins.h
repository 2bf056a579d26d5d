// Case twins: two items whose paths differ only in the case of letters.
//
// Note keys compare without regard to case (the key index folds ASCII
// letters, a fixed property of the table), while Linux names do not: a
// folder may hold both "Report.txt" and "report.txt", and both map to one
// key. The table cannot hold a note for each, so before a caller stores,
// shows, moves or removes a note found for an item whose stored key is
// spelled differently, it asks whose note it is:
//
// | verdict       | when                                        | the caller            |
// |---------------|---------------------------------------------|-----------------------|
// | kThisItem     | the spellings are equal, or both name the   | uses the note         |
// |               | same file (a case-insensitive file system,  |                       |
// |               | hard links)                                 |                       |
// | kRenamedItem  | nothing exists any more under the stored    | uses the note; a      |
// |               | spelling: the item was renamed by case only | write stores it under |
// |               |                                             | the new spelling      |
// | kOtherItem    | a different item exists under the stored    | leaves the note alone:|
// |               | spelling, and one under the asked spelling  | it is that item's     |
// | kStoredOnly   | an item exists under the stored spelling,   | may read or remove it |
// |               | none under the asked one                    | (a path spelled in    |
// |               |                                             | another case, as      |
// |               |                                             | drive paths allow);   |
// |               |                                             | never gives it to the |
// |               |                                             | asked path            |
//
// Existence is asked of the host file system without following a final
// symbolic link, so a link is an item of its own.
#pragma once

#include <string>

namespace nvnotes {

enum class StoredKeyOwner { kThisItem, kRenamedItem, kOtherItem, kStoredOnly };

// Whose note the table holds under `stored` when `wanted` was looked up.
// Both are full drive paths ("C:\docs\a.txt"; for a removable drive's own
// table, the drive letter and colon put back before its key) whose keys
// compare equal. Reads only; any thread.
StoredKeyOwner OwnerOfStoredKey(const std::string& wanted, const std::string& stored);

// Two keys the table takes for one ("C:\A.txt", "c:\a.TXT"): equal after
// folding ASCII letters, as the key index compares them.
bool SameKey(const std::string& a, const std::string& b);

}  // namespace nvnotes
