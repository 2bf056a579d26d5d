// Note lookups and changes of the dialog hook: the database for a path, the
// key form, and the rule that a removable drive's table is open only during
// one operation.
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hook_state.h"
#include "notesdb/case_twins.h"
#include "notesdb/settings.h"
#include "nvutils/nvutils.h"
#include "win32/debug.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/msgbox.h"
#include "win32/registry.h"

namespace nvutils {
namespace {

constexpr char kAppName[] = "NVUtils";

// A removable drive's table keys its notes without the drive letter and
// colon.
const char* KeyOf(const QORNVDB* db, const std::string& path) {
  return db->explicitDir && path.size() >= 2 ? path.c_str() + 2 : path.c_str();
}

// The full path of the record the database is positioned on.
std::string StoredPath(QORNVDB* db) {
  const char* key = db->GetKey();
  if (key == nullptr) return std::string();
  return db->explicitDir ? std::string(db->GetDBPath()) + key : std::string(key);
}

// Closes a removable drive's table after one operation.
void CloseIfExplicit(QORNVDB* db) {
  if (db != nullptr && db->explicitDir && db->isOpen) {
    try {
      db->TerminateDB(0);
    } catch (const QORNVDBException& e) {
      nvnotes::ShowNotesError(e, kCaption);
    }
  }
}

// Positions the current database on the note of `path`: true when the note
// found is that item's own (a note stored under a case twin that still
// exists belongs to the twin).
bool FindOwnNote(const std::string& path) {
  QORNVDB* db = State().current;
  if (db->SetKey(KeyOf(db, path)) != 2) return false;
  return nvnotes::OwnerOfStoredKey(path, StoredPath(db)) != nvnotes::StoredKeyOwner::kOtherItem;
}

// A path the notes database and the monitor can carry: a file-system path
// of at most MAX_PATH - 1 characters. A longer one is never cut, since the
// cut path would name another item.
bool Usable(const std::string& path) { return !path.empty() && path.size() < MAX_PATH; }

}  // namespace

bool ChooseDatabase(char first) {
  ProcessState& s = State();
  try {
    char root[4] = {first, ':', '\\', '\0'};
    if (!isalpha(static_cast<unsigned char>(first)) || GetDriveTypeA(root) != DRIVE_REMOVABLE) {
      s.current = s.main_db;
      return s.current != nullptr && s.current->isOpen != 0;
    }
    int slot = toupper(static_cast<unsigned char>(first)) - 'A';
    if (s.removable[slot] == nullptr) {
      char drive[3] = {first, ':', '\0'};
      s.removable[slot] = new (std::nothrow) QORNVDB(kAppName, drive);
      if (s.removable[slot] == nullptr) return false;
    }
    s.current = s.removable[slot];
    if (!s.current->isOpen) s.current->StartDB("nv");
    return s.current->isOpen != 0;
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, kCaption);
    return false;
  }
}

bool LookUpNote(const std::string& path, std::string* note) {
  if (!Usable(path) || !ChooseDatabase(path[0])) return false;
  QORNVDB* db = State().current;
  bool found = false;
  try {
    if (FindOwnNote(path)) {
      db->SetNote();
      std::vector<char> text(static_cast<size_t>(db->GetNoteLength()) + 2, '\0');
      db->GetNote(text.data());
      note->assign(text.data());
      found = true;
    }
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, kCaption);
  }
  CloseIfExplicit(db);
  return found;
}

bool HasNote(const std::string& path) {
  if (!Usable(path) || !ChooseDatabase(path[0])) return false;
  QORNVDB* db = State().current;
  bool found = false;
  try {
    found = FindOwnNote(path);
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, kCaption);
  }
  CloseIfExplicit(db);
  return found;
}

bool StoreNote(const std::string& path, const std::string& note) {
  if (!Usable(path)) {
    std::string text = "The note was not stored: the path is longer than " +
                       std::to_string(MAX_PATH - 1) + " characters.\n" + path;
    MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK);
    return false;
  }
  if (!ChooseDatabase(path[0])) return false;  // the reason was shown
  QORNVDB* db = State().current;
  bool stored = false;
  try {
    // A different item whose name differs only in case already has this
    // key's note; storing would overwrite that item's note.
    if (db->SetKey(KeyOf(db, path)) == 2 &&
        nvnotes::OwnerOfStoredKey(path, StoredPath(db)) == nvnotes::StoredKeyOwner::kOtherItem) {
      std::string text = "The note was not stored: " + StoredPath(db) +
                         " has a note, and names that differ only in case cannot both have one.";
      MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK);
    } else if (db->EditNote(KeyOf(db, path), note.c_str()) == 1) {
      stored = true;
    } else {
      std::string text = "The note for " + path + " could not be stored.";
      MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK);
    }
  } catch (const QORNVDBException& e) {
    nvnotes::ShowNotesError(e, kCaption);
  }
  CloseIfExplicit(db);
  return stored;
}

void HandOverToMonitor(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKeySlash, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    OutputDebugStringA("NVUtils: the SaveAs key cannot be written\n");
    return;
  }
  // Stored without its terminator, as the monitor reads it.
  RegSetValueExA(key, nvnotes::kFileSpecValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.data()),
                 static_cast<DWORD>(path.size()));
  RegFlushKey(key);
  RegCloseKey(key);
}

std::string PathIn(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

}  // namespace nvutils
