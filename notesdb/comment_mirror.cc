/*
 * Mirrors notes into a comment attribute of the item each key names, switched by a registry DWORD.
 * The note hooks turn a key into a drive path with ItemPathOfKey, then pass the attribute change
 * as a closure to Carry. Carry runs the closure at once unless DeferComments has opened a deferral
 * for that table, in which case it queues it. EndDeferral closes the deferral: it runs the queue
 * in order if the unit committed and drops it otherwise. The queue map is the only shared state,
 * and a mutex guards it.
 */
#include "notesdb/comment_mirror.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "nvplat/machine.h"
#include "win32/debug.h"
#include "win32/registry.h"

namespace nvnotes {
namespace {

// Attribute changes waiting for the commit of a unit, per table.
std::mutex g_deferred_mutex;
// An entry present for a table means its changes are being held. The closures copy everything they
// need, so they can run after the caller's data is gone.
std::map<const QORNVDB*, std::vector<std::function<void()>>> g_deferred;

void Debug(const std::string& text) { OutputDebugStringA(("Nivoras: " + text + "\n").c_str()); }

// Runs change now, or keeps it for the end of db's unit.
void Carry(const QORNVDB* db, std::function<void()> change) {
  {
    // The lock is released before change runs, so a change is never executed while the map is
    // held.
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    auto waiting = g_deferred.find(db);
    if (waiting != g_deferred.end()) {
      waiting->second.push_back(std::move(change));
      return;
    }
  }
  change();
}

// Accepts only "C:" or "C:\". The short-circuit means dir[3] is read only when dir[2] is a
// backslash.
bool IsDriveRoot(const char* dir) {
  return std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
         (dir[2] == '\0' || (dir[2] == '\\' && dir[3] == '\0'));
}

void RemoveMirrored(const std::string& path, const std::string& note) {
  nvplat::CommentResult r = nvplat::RemoveItemComment(path, note);
  // A missing item counts as done, because there is no comment left to remove. Other failures are
  // only logged.
  if (r != nvplat::CommentResult::kDone && r != nvplat::CommentResult::kNoItem) {
    Debug("comment of " + path + " not removed: " + nvplat::CommentResultText(r));
  }
}

}  // namespace

// Defaults to on: a missing key, a failed read or a value that is not a DWORD all give true. Only
// a stored DWORD 0 turns mirroring off.
bool CommentMirrorOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return true;
  }
  DWORD value = 1;
  DWORD type = 0;
  DWORD size = sizeof value;
  LONG rc = RegQueryValueExA(key, kCommentMirrorValue, nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc != ERROR_SUCCESS || type != REG_DWORD || value != 0;
}

bool SetCommentMirror(bool on) {
  HKEY key = nullptr;
  // Creates the key when it is absent. Returns false if either the create or the write fails.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = on ? 1 : 0;
  LONG rc = RegSetValueExA(key, kCommentMirrorValue, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Only the default table's keys name items; any other table name gives an empty path, which
// callers take as "do nothing".
std::string ItemPathOfKey(const QORNVDB* db, const char* key) {
  if (db == nullptr || key == nullptr || db->dbName == nullptr ||
      strcasecmp(db->dbName, kDefaultTable) != 0) {
    return "";
  }
  if (!db->explicitDir) {
    // Full drive paths; anything else (a damaged or foreign key) names nothing.
    if (!(std::isalpha(static_cast<unsigned char>(key[0])) && key[1] == ':' && key[2] == '\\')) {
      return "";
    }
    return key;
  }
  // A table in an explicit directory must sit at a drive root, and its keys then start at the
  // backslash. For example, "E:" and "\docs\e.txt" give "E:\docs\e.txt".
  if (!IsDriveRoot(db->dbDir) || key[0] != '\\') return "";
  return std::string(db->dbDir, 2) + key;
}

nvplat::CommentResult MirrorNote(const std::string& path, const std::string& note,
                                 const std::string* previous) {
  // With mirroring off, nothing is written and the result reads as done.
  if (!CommentMirrorOn()) return nvplat::CommentResult::kDone;
  nvplat::CommentResult r = nvplat::WriteItemComment(path, note);
  switch (r) {
    case nvplat::CommentResult::kDone:
    case nvplat::CommentResult::kNoItem:
    case nvplat::CommentResult::kNotEligible:
    case nvplat::CommentResult::kUnsupported:
      break;
    default:
      Debug("note of " + path + " not mirrored into " + nvplat::kItemCommentAttribute + ": " +
            nvplat::CommentResultText(r));
      // The comment must not go on showing a note that was replaced.
      if (previous != nullptr) RemoveMirrored(path, *previous);
      break;
  }
  return r;
}

void NoteStored(const QORNVDB* db, const char* key, const std::string& note,
                const std::string* previous) {
  std::string path = ItemPathOfKey(db, key);
  if (path.empty()) return;
  // The previous note is copied into the closure, together with a flag for whether there was one.
  // A deferred run must not read through the caller's pointer.
  std::string before = previous ? *previous : std::string();
  bool had = previous != nullptr;
  Carry(db, [path, note, before, had] { MirrorNote(path, note, had ? &before : nullptr); });
}

void NoteRemoved(const QORNVDB* db, const char* key, const std::string& note) {
  std::string path = ItemPathOfKey(db, key);
  if (path.empty()) return;
  // Removed with the setting off too: `nvexp xattr off` relies on it, and
  // a comment left behind would show a note that no longer exists.
  Carry(db, [path, note] { RemoveMirrored(path, note); });
}

void NoteRekeyed(const QORNVDB* db, const std::string& old_key, const char* new_key,
                 const std::string& note) {
  std::string from = ItemPathOfKey(db, old_key.c_str());
  std::string to = ItemPathOfKey(db, new_key);
  // Only the new path is required. An old key that names no item just skips the removal.
  if (to.empty()) return;
  Carry(db, [from, to, note] {
    // A rename took the attribute along; a note given to another item by
    // hand leaves the old item's comment behind, which goes.
    if (!from.empty() && from != to) RemoveMirrored(from, note);
    MirrorNote(to, note, nullptr);
  });
}

void RefreshComment(QORNVDB* db, const char* key) {
  if (ItemPathOfKey(db, key).empty() || !CommentMirrorOn()) return;
  // Quietly does nothing if the key is not found. The stored key is read back because its spelling
  // may differ from the one asked for.
  if (db->SetKey(key) != 2) return;
  std::string stored = db->GetKey();
  std::string note = db->GetNote();
  NoteStored(db, stored.c_str(), note, nullptr);
}

void DeferComments(const QORNVDB* db) {
  std::lock_guard<std::mutex> lock(g_deferred_mutex);
  // emplace leaves an existing entry alone, so a second call does not drop changes already queued.
  g_deferred.emplace(db, std::vector<std::function<void()>>());
}

void EndDeferral(const QORNVDB* db, bool committed) {
  std::vector<std::function<void()>> changes;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    auto waiting = g_deferred.find(db);
    if (waiting == g_deferred.end()) return;
    // The queue is moved out and the entry erased under the lock. Changes made while the queue
    // runs, and after it, are then applied immediately. Running happens outside the lock.
    changes.swap(waiting->second);
    g_deferred.erase(waiting);
  }
  if (!committed) return;
  for (auto& change : changes) change();
}

}  // namespace nvnotes
