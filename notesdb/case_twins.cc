#include "notesdb/case_twins.h"

#include <strings.h>
#include <sys/stat.h>

#include "win32/machine.h"

namespace nvnotes {

namespace {

// lstat of a drive path's host file; false when it has none or is not there.
bool Look(const std::string& drive_path, struct stat* st) {
  auto host = nvplat::DriveToHost(drive_path);
  return host && lstat(host->c_str(), st) == 0;
}

}  // namespace

bool SameKey(const std::string& a, const std::string& b) {
  // The table folds 'A'-'Z' only; strcasecmp does the same in the C locale,
  // which the programs of the system never leave.
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

StoredKeyOwner OwnerOfStoredKey(const std::string& wanted, const std::string& stored) {
  if (wanted == stored) return StoredKeyOwner::kThisItem;
  struct stat old_item, new_item;
  if (!Look(stored, &old_item)) return StoredKeyOwner::kRenamedItem;
  // On a file system that ignores case both spellings find the same file;
  // so do two hard links. Either way it is one item, and its note.
  if (!Look(wanted, &new_item)) return StoredKeyOwner::kStoredOnly;
  if (new_item.st_dev == old_item.st_dev && new_item.st_ino == old_item.st_ino) {
    return StoredKeyOwner::kThisItem;
  }
  return StoredKeyOwner::kOtherItem;
}

}  // namespace nvnotes
