/*
 * Keeps the notes tables one command works on and answers lookups, stores and removals by drive
 * path. One main table serves every non-removable drive and is keyed by the full drive path. Each
 * removable drive letter gets its own table, keyed by the path without its letter. Find picks the
 * table and key, then asks nvnotes::OwnerOfStoredKey whether the stored record is this item's.
 * Get, Set and Remove act on that verdict. The destructor ends and destroys every handle that was
 * opened.
 */
#include "notes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "notesdb/nvdb_exception.h"
#include "notesdb/settings.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace nvexp {

namespace {

constexpr char kAppName[] = "NVExp";

// Creates every prefix of a host path, ignoring mkdir failures such as an existing folder. The
// search starts at index 1 so the leading "/" is not an empty prefix. For "/m/c/system" it makes
// "/m", "/m/c", then the whole path on the npos pass.
void MakeDirectories(const std::string& host) {
  for (size_t slash = host.find('/', 1); ; slash = host.find('/', slash + 1)) {
    mkdir(host.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

// The drive letter's slot in removable_: "e:\x" gives 'E' - 'A' = 4. The path must start with a
// letter.
int DriveIndex(const std::string& drive_path) {
  return std::toupper(static_cast<unsigned char>(drive_path[0])) - 'A';
}

}  // namespace

// The directory of the main table as the notes database finds it: the
// registry's LocalPath, else the system directory. Read here rather than by
// opening the table, so that a damaged table is checked, not retried.
std::string MainTableDirectory() {
  HKEY key = nullptr;
  char dir[MAX_PATH + 1] = {};
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kConfigurationKey, 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    DWORD type = 0;
    // One byte less than the buffer, so a stored value without a terminating zero still ends in
    // the zeroed last byte.
    DWORD size = sizeof dir - 1;
    if (RegQueryValueExA(key, nvnotes::kLocalPathValue, nullptr, &type,
                         reinterpret_cast<BYTE*>(dir), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
      // A failed read or a non-string value falls back to the system directory below.
      dir[0] = '\0';
    }
    RegCloseKey(key);
  }
  if (dir[0] == '\0') GetSystemDirectoryA(dir, sizeof dir);
  return dir;
}

bool OnRemovableDrive(const std::string& drive_path) {
  // Anything that is not a letter followed by a colon counts as not removable, so it goes to the
  // main table.
  if (drive_path.size() < 2 || drive_path[1] != ':' || !std::isalpha(drive_path[0])) return false;
  std::string root = drive_path.substr(0, 2) + "\\";
  return GetDriveTypeA(root.c_str()) == DRIVE_REMOVABLE;
}

std::string LimitProblem(const std::string& key, const std::string& note) {
  if (key.size() > kMaxKeyLength) {
    return "the item's path is " + std::to_string(key.size()) + " characters long; a note key " +
           "may have at most " + std::to_string(kMaxKeyLength);
  }
  // The record holds the key and the note plus 2 bytes. For a 20-character key the note may have
  // at most kMaxRecordBytes - 22 bytes; an empty result means both fit.
  if (key.size() + 1 + note.size() + 1 > kMaxRecordBytes) {
    return "the note is " + std::to_string(note.size()) + " bytes long; for this item it may " +
           "have at most " + std::to_string(kMaxRecordBytes - key.size() - 2);
  }
  return "";
}

Notes::~Notes() {
  auto close = [](NVDBHANDLE db) {
    if (db == nullptr) return;
    // Exceptions from TerminateDB are swallowed so that each handle is still destroyed, and slots
    // never opened stay null and are skipped.
    try {
      TerminateDB(0, db);
    } catch (const QORNVDBException&) {
    }
    QORNVDBDestructor(db);
  };
  close(main_);
  for (NVDBHANDLE db : removable_) close(db);
}

NVDBHANDLE Notes::Main() {
  if (main_ == nullptr) {
    // On a new machine the system directory, where the table goes by
    // default, may not exist yet: make it, as an installation would.
    char system[MAX_PATH + 1] = {};
    GetSystemDirectoryA(system, sizeof system);
    // Only when the table would go to the system directory is that directory created; a LocalPath
    // from the registry is left as it is.
    if (MainTableDirectory() == system) {
      if (auto host = nvplat::DriveToHost(system)) MakeDirectories(*host);
    }
    main_ = QORNVDBConstructor2(kAppName, nullptr);
    if (main_ == nullptr) {
      throw QORNVDBException(QORNVDBException::kOpeningDatabase, ERROR_NOT_ENOUGH_MEMORY,
                             "Not enough memory");
    }
  }
  // StartDB runs on every call, not only when the handle is first made.
  StartDB("", main_);
  return main_;
}

NVDBHANDLE Notes::TableOf(const std::string& drive_path, std::string* key) {
  if (!OnRemovableDrive(drive_path)) {
    *key = drive_path;
    return Main();
  }
  *key = drive_path.substr(2);
  NVDBHANDLE& slot = removable_[DriveIndex(drive_path)];
  if (slot == nullptr) {
    slot = QORNVDBConstructor2(kAppName, drive_path.substr(0, 2).c_str());
    if (slot == nullptr) {
      throw QORNVDBException(QORNVDBException::kOpeningDatabase, ERROR_NOT_ENOUGH_MEMORY,
                             "Not enough memory");
    }
  }
  StartDB("nv", slot);
  return slot;
}

std::vector<NVDBHANDLE> Notes::AllTables() {
  std::vector<NVDBHANDLE> tables{Main()};
  DWORD drives = GetLogicalDrives();
  // Bit i of the mask is drive 'A'+i. A removable drive's table is opened only when nv.db exists
  // at its root.
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    std::string drive = std::string(1, static_cast<char>('A' + i)) + ":";
    if (!OnRemovableDrive(drive)) continue;
    auto host = nvplat::DriveToHost(drive + "\\nv.db");
    if (!host || access(host->c_str(), F_OK) != 0) continue;
    std::string key;
    // TableOf is called only to open the table; the key it fills is not used.
    tables.push_back(TableOf(drive + "\\", &key));
  }
  return tables;
}

std::string Notes::PathOfKey(NVDBHANDLE table, const std::string& key) const {
  for (int i = 0; i < 26; ++i) {
    // Reverses TableOf: a key from removable_[4] such as "\docs\a.txt" becomes "E:\docs\a.txt".
    // Keys of the main table are already full paths.
    if (removable_[i] == table) return std::string(1, static_cast<char>('A' + i)) + ":" + key;
  }
  return key;
}

Lookup Notes::Find(const std::string& drive_path, Lookup::Use use) {
  std::string key;
  NVDBHANDLE db = TableOf(drive_path, &key);
  Lookup found;
  // A key over the limit, or any SetKey result other than 2, returns found as default-constructed.
  if (key.size() > kMaxKeyLength || SetKey(key.c_str(), db) != 2) return found;
  found.stored = PathOfKey(db, GetKeyRef(db));
  nvnotes::StoredKeyOwner owner = nvnotes::OwnerOfStoredKey(drive_path, found.stored);
  // A record of another item is always a twin. A record known only by its stored key is shown on
  // read but refused for write, so a write never overwrites it.
  if (owner == nvnotes::StoredKeyOwner::kOtherItem ||
      (owner == nvnotes::StoredKeyOwner::kStoredOnly && use == Lookup::kWrite)) {
    found.result = Lookup::kTwin;
    return found;
  }
  found.result = Lookup::kMine;
  found.renamed = owner == nvnotes::StoredKeyOwner::kRenamedItem;
  found.note = GetNoteRef(db);
  return found;
}

std::optional<std::string> Notes::Get(const std::string& drive_path) {
  Lookup found = Find(drive_path, Lookup::kRead);
  if (found.result != Lookup::kMine) return std::nullopt;
  return found.note;
}

// On a twin nothing is stored: the result is 0 and the stored path goes to *twin. Otherwise the
// result is EditNote's.
int Notes::Set(const std::string& drive_path, const std::string& note, std::string* twin) {
  Lookup found = Find(drive_path, Lookup::kWrite);
  if (found.result == Lookup::kTwin) {
    *twin = found.stored;
    return 0;
  }
  std::string key;
  NVDBHANDLE db = TableOf(drive_path, &key);
  // Renamed by case only: the record found by Find is current; give it the
  // new spelling before storing, so that the key names the item that is.
  if (found.renamed) EditKey(key.c_str(), db);
  return EditNote(key.c_str(), note.c_str(), db);
}

int Notes::Remove(const std::string& drive_path, std::string* twin) {
  Lookup found = Find(drive_path, Lookup::kRead);
  // 3 means there was no record to remove; a twin's record is left alone and 0 is returned.
  if (found.result == Lookup::kNone) return 3;
  if (found.result == Lookup::kTwin) {
    *twin = found.stored;
    return 0;
  }
  std::string key;
  NVDBHANDLE db = TableOf(drive_path, &key);
  return DelNote(key.c_str(), db);
}

}  // namespace nvexp
