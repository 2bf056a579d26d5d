#include "dispatcher.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "notesdb/comment_mirror.h"
#include "notesdb/note_unit.h"
#include "nvplat/machine.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "recordstore/btree.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/msgbox.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace nvmon {
namespace {

// How long, and how many, handled folder moves and events that found no note
// are remembered to put right events that the two watches reported in
// another order than they happened.
// A burst of folder renames can hand over hundreds of moves between an
// event and the one it must be put right with, so the counts are generous.
constexpr uint32_t kRecentMs = 30000;
constexpr size_t kRecentFolderMoves = 10000;
constexpr size_t kRecentUnresolved = 10000;
// Notes a folder's walk moves under one lock and one flush: other processes
// wait for the table about as long as such a run takes (tens of ms).
constexpr size_t kUnitNotes = 256;

// A failing call counts as a folder too; its walk then finds nothing.
bool IsFolder(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// The line each handled kind writes; null for kinds that are not handled.
const char* LineFormat(uint32_t kind) {
  switch (kind) {
    case FS_MOVE_INTRADRIVE: return "FS_MOVE_INTRADRIVE: %s -> %s\n";
    case FS_RENAME_LOCAL_DIR: return "FS_RENAME_LOCAL_DIR: %s -> %s\n";
    case FS_RENAME_LOCAL_FILE: return "FS_RENAME_LOCAL_FILE: %s -> %s\n";
    case FS_RENAME_REMOTE_FILE: return "FS_RENAME_REMOTE_FILE: %s -> %s\n";
    case FS_DELETE: return "FS_DELETE: %s\n";
    case FS_ADD: return "FS_ADD: %s\n";
    case FS_RECYCLE: return "FS_RECYCLE: %s -> %s\n";
    case FS_RESTORE: return "FS_RESTORE: %s -> %s\n";
    case FS_DEBUGINFO: return "FS_DEBUGINFO: %s\n";
    case FS_MOVE: return "FS_MOVE: %s -> %s\n";
    case FS_COPY: return "FS_COPY: %s -> %s\n";
    default: return nullptr;
  }
}

// Reads and empties SaveAs "FileSpec"; false when the key cannot be opened.
bool TakeFileSpec(char value[MAX_PATH]) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKey, 0, KEY_ALL_ACCESS, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  memset(value, 0, MAX_PATH);
  DWORD size = MAX_PATH;
  DWORD type = 0;
  if (RegQueryValueExA(key, nvnotes::kFileSpecValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    memset(value, 0, MAX_PATH);
  }
  // A value of MAX_PATH bytes without a terminator is cut, never overrun.
  value[MAX_PATH - 1] = '\0';
  static const BYTE kEmpty[2] = {0, 0};
  RegSetValueExA(key, nvnotes::kFileSpecValue, 0, REG_SZ, kEmpty, 2);
  RegFlushKey(key);
  RegCloseKey(key);
  return true;
}

// Whether the added item is the file a save dialog named: its path, or its
// path with an extension added when the name typed had none (as a program
// adds its default extension). A longer name that merely starts with the
// path ("letter.txt.bak" for "letter.txt", "abc.txt" for "a") is another
// file, and must not take the note of a save that failed.
bool NamesSavedFile(const char* added, const char* saved) {
  size_t n = strlen(saved);
  if (strncasecmp(added, saved, n) != 0) return false;
  const char* rest = added + n;
  if (*rest == '\0') return true;
  const char* slash = strrchr(saved, '\\');
  const char* leaf = slash != nullptr ? slash + 1 : saved;
  return *rest == '.' && rest[1] != '\0' && strchr(leaf, '.') == nullptr && strpbrk(rest + 1, ".\\") == nullptr;
}

}  // namespace

const char* KeyFor(const QORNVDB* db, const char* path) {
  return db->explicitDir && path[0] != '\0' && path[1] != '\0' ? path + 2 : path;
}

std::string Dispatcher::PathOf(QORNVDB* db, const char* key) {
  return db->explicitDir ? std::string(db->GetDBPath()) + key : std::string(key);
}

bool Dispatcher::TwinsNote(QORNVDB* db, const char* key) {
  const char* stored = db->GetKey();
  if (stored == nullptr || strcmp(stored, key) == 0) return false;
  std::string twin = PathOf(db, stored);
  if (!Exists(twin.c_str())) return false;
  Trace("Note of %s left with its item (names differ in case only from %s)\n", twin.c_str(),
        PathOf(db, key).c_str());
  return true;
}

Dispatcher::Dispatcher(QORNVDB* main, QORNVDB* temp, FailureFn on_failure)
    : main_(main), temp_(temp), on_failure_(std::move(on_failure)) {}

Dispatcher::~Dispatcher() { CloseRemovableDatabases(); }

QORNVDB* Dispatcher::DatabaseFor(const char* path) {
  if (path[0] == '\0' || path[1] != ':' || !isalpha(static_cast<unsigned char>(path[0]))) {
    return main_;
  }
  char root[4] = {path[0], ':', '\\', '\0'};
  if (GetDriveTypeA(root) != DRIVE_REMOVABLE) return main_;
  int i = toupper(static_cast<unsigned char>(path[0])) - 'A';
  if (removable_[i] == nullptr) {
    char dir[3] = {path[0], ':', '\0'};
    removable_[i] = new (std::nothrow) QORNVDB("NVMon", dir);
    if (removable_[i] == nullptr) return nullptr;
  }
  if (!removable_[i]->isOpen) removable_[i]->StartDB(nvnotes::kDefaultTable);
  return removable_[i];
}

void Dispatcher::DispatchTogether(const std::vector<std::pair<FileEvent, uint32_t>>& events) {
  if (events.size() > 1) {
    nvnotes::NoteUnit unit(main_);
    in_unit_ = unit.active();
    for (const auto& [event, reported_ms] : events) Dispatch(event, reported_ms);
    in_unit_ = false;
    if (unit.End()) return;
    Trace("Changes due together could not be stored together; storing them one by one\n");
  }
  for (const auto& [event, reported_ms] : events) Dispatch(event, reported_ms);
}

void Dispatcher::Dispatch(const FileEvent& event, uint32_t reported_ms) {
  // Records from the driver are trusted no further than their fields.
  FileEvent e = event;
  e.source[kPathSize - 1] = '\0';
  e.destination[kPathSize - 1] = '\0';
  ForgetOld();
  if (strlen(e.source) > MaxKeyLength() || strlen(e.destination) > MaxKeyLength()) {
    // No note can be stored under such a path (nor parked, which keys it in
    // full): the item goes on without one and the monitor keeps running.
    Trace("Path too long for the notes table: %s -> %s: event skipped\n", e.source,
          e.destination);
    return;
  }
  try {
    QORNVDB* s = DatabaseFor(e.source);
    QORNVDB* d = s == nullptr ? nullptr : DatabaseFor(e.destination);
    if (s == nullptr || d == nullptr) {
      Trace("No notes database for %s -> %s: event skipped\n", e.source, e.destination);
    } else {
      Handle(e, s, d, reported_ms);
      // The item now at the event's target may be a new file (an editor
      // saves by renaming a new file over the old one): its comment
      // attribute is written again from its note.
      if (e.kind == FS_ADD) {
        nvnotes::RefreshComment(s, KeyFor(s, e.source));
      } else if (e.destination[0] != '\0' && e.kind != FS_DELETE && e.kind != FS_DEBUGINFO) {
        nvnotes::RefreshComment(d, KeyFor(d, e.destination));
      }
    }
  } catch (const QORNVDBException& error) {
    MessageBoxA(nullptr, error.text, nvnotes::kMessageCaption, MB_OK);
    if (on_failure_) on_failure_();
    return;
  }
  CloseRemovableTables();
}

void Dispatcher::Handle(const FileEvent& e, QORNVDB* s, QORNVDB* d, uint32_t reported_ms) {
  const char* format = LineFormat(e.kind);
  if (format == nullptr) return;
  Trace(format, e.source, e.destination);
  switch (e.kind) {
    case FS_MOVE_INTRADRIVE:
    case FS_RECYCLE:
    case FS_RESTORE:
      Move(e, s, d, true);
      break;
    case FS_MOVE:
      Move(e, s, d, false);
      break;
    case FS_RENAME_LOCAL_DIR:
    case FS_RENAME_LOCAL_FILE:
    case FS_RENAME_REMOTE_FILE:
      Rename(e, s, d, reported_ms);
      break;
    case FS_COPY:
      Copy(e, s, d);
      break;
    case FS_DELETE:
      Delete(e, s);
      break;
    case FS_ADD:
      Add(e, s);
      break;
    default:  // FS_DEBUGINFO: the line only
      break;
  }
}

void Dispatcher::Move(const FileEvent& e, QORNVDB* s, QORNVDB* d, bool walk) {
  if (e.destination[0] == '\0') return;
  Follow(e, s, d, walk);
}

void Dispatcher::Copy(const FileEvent& e, QORNVDB* s, QORNVDB* d) {
  if (e.destination[0] == '\0' || s->SetKey(KeyFor(s, e.source)) != 2 ||
      TwinsNote(s, KeyFor(s, e.source))) {
    return;
  }
  std::string note = s->GetNote();
  if (d->SetKey(KeyFor(d, e.destination)) == 2 && TwinsNote(d, KeyFor(d, e.destination))) return;
  d->EditNote(KeyFor(d, e.destination), note.c_str());
}

// Editors' saves. Editors replace a file in ways the watches report as
// renames, additions and removals:
//   - a new file written under a temporary name and renamed over the
//     original (sed -i, atomic writes): the temporary file has no note, so
//     the original's note stays where it is;
//   - the original renamed aside, a new file written under its name, the
//     aside file then removed or kept as a backup (vim, cp --backup);
//   - the original removed and a new one made under its name: the removal is
//     a pending deletion for a tick or two, and finds the item there again.
// The rule that tells the rename aside from a real rename: a file renamed
// within its folder whose old name is there again when the rename is
// handled (half a second after it was reported, kRenamePauseMs), or comes
// back within kSaveMs after the rename moved its note, was saved. Its note
// stays with (or comes back to) the old name, the name the user sees, and
// the renamed-aside file gets none, whether it is then removed or kept. A
// rename to another folder, or one whose old name stays free for longer, is
// a rename, and the note follows it. A folder is never saved: its old name
// back makes a copy, as when another program made it again at once.
namespace {

constexpr uint32_t kSaveMs = 3000;

bool SameFolder(const char* a, const char* b) {
  const char* sa = strrchr(a, '\\');
  const char* sb = strrchr(b, '\\');
  return sa != nullptr && sb != nullptr && sa - a == sb - b && strncmp(a, b, sa - a) == 0;
}

}  // namespace

void Dispatcher::Rename(const FileEvent& e, QORNVDB* s, QORNVDB* d, uint32_t reported_ms) {
  if (e.destination[0] == '\0') return;
  int32_t left = static_cast<int32_t>(reported_ms + kRenamePauseMs - GetTickCount());
  if (left > 0) Sleep(static_cast<DWORD>(left > static_cast<int32_t>(kRenamePauseMs)
                                              ? static_cast<int32_t>(kRenamePauseMs)
                                              : left));
  // Decided now, after the pause: an editor writes the new file only after
  // its rename aside was reported.
  bool file = e.kind != FS_RENAME_LOCAL_DIR;
  bool in_folder = s == d && SameFolder(e.source, e.destination);
  if (Exists(e.source)) {
    if (file && in_folder) {
      Trace("Saved in place: %s (the old file went to %s)\n", e.source, e.destination);
      asides_.push_back(Recent{e.source, e.destination, 0, s, GetTickCount()});
      return;
    }
    Copy(e, s, d);
    return;
  }
  if (file && in_folder) KeepReplacedNote(e, s);
  uint64_t moved = notes_moved_;
  Follow(e, s, d, true);
  if (notes_moved_ != moved) {
    if (file && in_folder) asides_.push_back(Recent{e.source, e.destination, 0, s, GetTickCount()});
  } else {
    Arrival(e.destination);
  }
}

void Dispatcher::KeepReplacedNote(const FileEvent& e, QORNVDB* s) {
  for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) {
    if (it->db != s || it->from != e.destination) continue;
    // Only a note that the rename is about to replace needs a new home.
    const std::string aside = it->to;
    if (!Exists(aside.c_str()) || s->SetKey(KeyFor(s, aside.c_str())) == 2 ||
        s->SetKey(KeyFor(s, e.source)) != 2 || TwinsNote(s, KeyFor(s, e.source)) ||
        s->SetKey(KeyFor(s, e.destination)) != 2 || TwinsNote(s, KeyFor(s, e.destination))) {
      return;
    }
    Trace("The note of %s goes to %s, which it was saved from\n", e.destination, aside.c_str());
    MoveCurrent(s, KeyFor(s, e.destination), s, KeyFor(s, aside.c_str()), false);
    return;
  }
}

bool Dispatcher::TakeBackFromAside(const std::string& path, QORNVDB* s) {
  for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) {
    if (it->db != s || it->from != path) continue;
    std::string aside = it->to;
    asides_.erase(std::next(it).base());
    const char* key = KeyFor(s, path.c_str());
    const char* aside_key = KeyFor(s, aside.c_str());
    if (s->SetKey(key) == 2 || s->SetKey(aside_key) != 2 || TwinsNote(s, aside_key)) return false;
    Trace("Saved in place: %s (its note comes back from %s)\n", path.c_str(), aside.c_str());
    MoveCurrent(s, aside_key, s, key, false);
    return true;
  }
  return false;
}

void Dispatcher::Arrival(const std::string& path) {
  uint32_t now = GetTickCount();
  copies_.Arrived(path, now);
  std::optional<ItemStamp> stamp = StampOf(path);
  if (!stamp) return;
  std::optional<std::string> gone = copies_.TakeDeparture(path, *stamp, now);
  if (!gone) return;
  // The removal came first: its note is parked under its full path.
  if (temp_->SetKey(gone->c_str()) != 2 || TwinsNote(temp_, gone->c_str())) return;
  std::string note = temp_->GetNote();
  QORNVDB* d = DatabaseFor(path.c_str());
  if (d == nullptr) return;
  const char* key = KeyFor(d, path.c_str());
  if (d->SetKey(key) == 2 && TwinsNote(d, key)) return;
  Trace("Moved by a copy and a removal: %s -> %s\n", gone->c_str(), path.c_str());
  if (d->EditNote(key, note.c_str()) == 1) {
    ++notes_moved_;
    if (temp_->SetKey(gone->c_str()) == 2) temp_->DelNote();
  }
}

void Dispatcher::HandOver(QORNVDB* s, const std::string& gone_key, const std::string& to,
                          bool folder) {
  std::string gone = PathOf(s, gone_key.c_str());
  QORNVDB* d = DatabaseFor(to.c_str());
  if (d == nullptr) return;
  Trace("Moved by a copy and a removal: %s -> %s\n", gone.c_str(), to.c_str());
  if (folder) Walk(s, d, gone, to);
  const char* to_key = KeyFor(d, to.c_str());
  bool dst_has_note = s == d && d->SetKey(to_key) == 2;
  if (s->SetKey(gone_key.c_str()) != 2) return;
  MoveCurrent(s, gone_key.c_str(), d, to_key, dst_has_note);
}

void Dispatcher::Follow(const FileEvent& event, QORNVDB* s, QORNVDB* d, bool walk) {
  FileEvent e = event;
  if (s == d && !Exists(e.destination)) {
    // Moved into a folder whose own move, which came after on disk, was
    // handled first: the item is below that folder's new path now.
    std::string dst = AfterFolderMoves(d, e.destination);
    FileEvent moved;
    if (strcasecmp(dst.c_str(), e.destination) != 0 &&
        MakeEvent(e.kind, e.source, dst.c_str(), &moved)) {
      e = moved;
    }
  }
  if (Carry(e, s, d, walk) || s != d) return;
  // Nothing found under src: the event may have happened before a move of a
  // folder above src that was handled first (it was reported by the other
  // watch a moment later); src then reads as that folder's new path.
  std::string src = AfterFolderMoves(s, e.source);
  if (strcasecmp(src.c_str(), e.source) != 0 && !Exists(src.c_str())) {
    std::string dst = AfterFolderMoves(s, e.destination);
    FileEvent moved;
    if (MakeEvent(e.kind, src.c_str(), dst.c_str(), &moved) && Carry(moved, s, d, walk)) return;
  }
  // Or it happened after a move of a folder above src that is still to be
  // handled: kept, and carried out after that folder's walk.
  unresolved_.push_back(Recent{e.source, e.destination, e.kind, s, GetTickCount()});
  if (unresolved_.size() > kRecentUnresolved) unresolved_.pop_front();
}

bool Dispatcher::Carry(const FileEvent& e, QORNVDB* s, QORNVDB* d, bool walk) {
  size_t walked = walk && IsFolder(e.destination) ? Walk(s, d, e.source, e.destination) : 0;
  if (IsRenameKind(e.kind)) {
    // Within one table the destination is looked up first (as for a move),
    // so that the usual rename, onto a name without a note, costs two
    // lookups.
    bool dst_has_note = s == d && d->SetKey(KeyFor(d, e.destination)) == 2;
    if (s->SetKey(KeyFor(s, e.source)) != 2) return walked > 0;
    if (TwinsNote(s, KeyFor(s, e.source))) return true;
    MoveCurrent(s, KeyFor(s, e.source), d, KeyFor(d, e.destination), dst_has_note);
    return true;
  }
  // The destination is looked up first, so that S's current note is the
  // source's afterwards.
  int32_t rd = d->SetKey(KeyFor(d, e.destination));
  bool dst_twin = rd == 2 && TwinsNote(d, KeyFor(d, e.destination));
  int32_t rs = s->SetKey(KeyFor(s, e.source));
  if (rs != 2) return walked > 0;
  if (TwinsNote(s, KeyFor(s, e.source)) || dst_twin) return true;
  if (rd == 2) {
    std::string note = s->GetNote();
    d->EditNote(KeyFor(d, e.destination), note.c_str());
    return true;
  }
  MoveCurrent(s, KeyFor(s, e.source), d, KeyFor(d, e.destination), false);
  return true;
}

std::string Dispatcher::AfterFolderMoves(QORNVDB* s, const std::string& path) const {
  std::string p = path;
  for (const Recent& m : folder_moves_) {
    if (m.db != s || p.size() <= m.from.size() || p[m.from.size()] != '\\' ||
        strncasecmp(p.c_str(), m.from.c_str(), m.from.size()) != 0) {
      continue;
    }
    p = m.to + p.substr(m.from.size());
  }
  return p;
}

void Dispatcher::FolderMoved(QORNVDB* s, const std::string& old_dir, const std::string& new_dir) {
  folder_moves_.push_back(Recent{old_dir, new_dir, 0, s, GetTickCount()});
  if (folder_moves_.size() > kRecentFolderMoves) folder_moves_.pop_front();
  Replay(s, new_dir);
}

void Dispatcher::Replay(QORNVDB* s, const std::string& made) {
  // Events of the item at `made` or below it that found nothing: their notes
  // may have come with the walk or move that made it.
  std::vector<FileEvent> ready;
  for (auto it = unresolved_.begin(); it != unresolved_.end();) {
    const std::string& src = it->from;
    size_t n = made.size();
    FileEvent e;
    if (it->db == s && src.size() >= n && (src.size() == n || src[n] == '\\') &&
        strncasecmp(src.c_str(), made.c_str(), n) == 0) {
      if (MakeEvent(it->kind, it->from.c_str(), it->to.c_str(), &e)) ready.push_back(e);
      it = unresolved_.erase(it);
    } else {
      ++it;
    }
  }
  for (const FileEvent& e : ready) {
    if (Exists(e.source)) continue;  // the item is there: its note stays
    QORNVDB* d = DatabaseFor(e.destination);
    if (d == nullptr) continue;
    Trace("Carried out after the move that made its source: %s -> %s\n", e.source,
          e.destination);
    if (!Carry(e, s, d, e.kind != FS_MOVE)) {
      // Its note comes later still (the walk that made the source runs
      // before the moved folder's own note moves).
      unresolved_.push_back(Recent{e.source, e.destination, e.kind, s, GetTickCount()});
    } else if (d == s) {
      Replay(s, e.destination);
    }
  }
}

void Dispatcher::ForgetOld() {
  uint32_t now = GetTickCount();
  while (!folder_moves_.empty() && now - folder_moves_.front().at > kRecentMs) {
    folder_moves_.pop_front();
  }
  while (!unresolved_.empty() && now - unresolved_.front().at > kRecentMs) {
    unresolved_.pop_front();
  }
  while (!asides_.empty() && (now - asides_.front().at > kSaveMs || asides_.size() > kRecentUnresolved)) {
    asides_.pop_front();
  }
}

size_t Dispatcher::MaxKeyLength() {
  // The index holds the key with its terminator and a length byte.
  int largest = nvstore::CbLargestKey();
  return largest > 2 ? static_cast<size_t>(largest - 2) : 0;
}

void Dispatcher::MoveCurrent(QORNVDB* s, const char* src_key, QORNVDB* d, const char* dst_key,
                             bool dst_has_note) {
  std::string from = src_key;  // src_key may point into S's buffers
  std::string to = dst_key;
  if (to.size() > MaxKeyLength()) {
    // The table cannot hold such a key: the note stays where it is and the
    // monitor goes on (an item may be given any path the host allows).
    Trace("Key too long for the notes table (%zu characters): note left under %s\n", to.size(),
          from.c_str());
    return;
  }
  if (s != d) {
    std::string note = s->GetNote();
    // A note under a key that differs from dst in case only belongs to a
    // case twin that still exists: both notes stay.
    if (d->SetKey(to.c_str()) == 2 && TwinsNote(d, to.c_str())) return;
    if (d->EditNote(to.c_str(), note.c_str()) == 1) {
      ++notes_moved_;
      if (s->SetKey(from.c_str()) == 2) s->DelNote();
    }
    return;
  }
  if (dst_has_note && strcasecmp(from.c_str(), to.c_str()) != 0) {
    // The item now at dst replaced the one that had this note, unless that
    // note is a case twin's that still exists: then both notes stay.
    if (s->SetKey(to.c_str()) == 2) {
      if (TwinsNote(s, to.c_str())) return;
      s->DelNote();
    }
    // The lookup of dst moved the current record: find the source again.
    if (s->SetKey(from.c_str()) != 2) return;
  }
  s->EditKey(to.c_str());
  ++notes_moved_;
}

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Every key of db that starts with prefix (without regard to case), in key
// order: one search for the first key not below prefix, then the index in
// order while the keys still start with it (letters compare folded, so the
// keys with one prefix stand together).
std::vector<std::string> KeysUnder(QORNVDB* db, const std::string& prefix) {
  std::vector<std::string> keys;
  int32_t rc = db->SetKey(prefix.c_str()) == 2 ? 1 : db->SetNote();
  for (; rc == 1; rc = db->FindNextKey()) {
    const char* key = db->GetKey();
    if (key == nullptr || !StartsWithNoCase(key, prefix)) break;
    keys.emplace_back(key);
  }
  return keys;
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

}  // namespace

size_t Dispatcher::Walk(QORNVDB* s, QORNVDB* d, const std::string& old_dir,
                        const std::string& new_dir) {
  std::string old_prefix = std::string(KeyFor(s, old_dir.c_str())) + "\\";
  std::string new_prefix = std::string(KeyFor(d, new_dir.c_str())) + "\\";
  bool same_place = s == d && strcasecmp(old_prefix.c_str(), new_prefix.c_str()) == 0;
  if (s == d && !same_place &&
      (StartsWithNoCase(new_prefix, old_prefix) || StartsWithNoCase(old_prefix, new_prefix))) {
    // A folder cannot move into itself nor onto a folder it is inside of.
    Trace("Folder moved into itself, its contents' notes stay: %s -> %s\n", old_dir.c_str(),
          new_dir.c_str());
    return 0;
  }
  size_t moved = 0;
  std::vector<std::string> keys = KeysUnder(s, old_prefix);
  // Notes already under the new folder's keys belong to items the moved
  // contents replaced; looked up once here instead of once per note.
  std::set<std::string, NoCaseLess> taken;
  if (s == d && !same_place && !keys.empty()) {
    for (std::string& key : KeysUnder(d, new_prefix)) taken.insert(std::move(key));
  }
  // Items removed before the folder moved wait as pending deletions under
  // their old paths; their notes stay there for their FS_DELETE to park, as
  // do the notes inside a removed folder.
  std::set<std::string, NoCaseLess> removed;
  for (const Pending& p : pending_) removed.insert(p.path);
  // Within one table the notes move in units of kUnitNotes changes, each
  // made durable with one flush. A unit whose commit fails left nothing
  // behind, so its notes are moved again one by one.
  struct Step {
    std::string from, to;
    bool replaces;
  };
  std::unique_ptr<nvnotes::NoteUnit> unit;
  std::vector<Step> in_unit;
  auto end_unit = [&] {
    if (!unit) return;
    bool committed = unit->End();
    unit.reset();
    if (!committed) {
      Trace("Notes of a moved folder could not be stored together; moving them one by one\n");
      for (const Step& step : in_unit) {
        if (s->SetKey(step.from.c_str()) == 2) {
          MoveCurrent(s, step.from.c_str(), d, step.to.c_str(), step.replaces);
        }
      }
    }
    in_unit.clear();
  };
  for (const std::string& from : keys) {
    std::string rest = from.substr(old_prefix.size());
    std::string to = new_prefix + rest;
    bool was_removed = false;
    for (size_t end = rest.find('\\'); !removed.empty(); end = rest.find('\\', end + 1)) {
      if (removed.count(old_dir + "\\" + rest.substr(0, end)) != 0) {
        was_removed = true;
        break;
      }
      if (end == std::string::npos) break;
    }
    if (was_removed) continue;
    // Keys compare without regard to case, so the search also found the notes
    // of a folder whose name differs from the moved one's in case only; as
    // long as their items are there, they were not moved.
    if (strncmp(from.c_str(), old_prefix.c_str(), old_prefix.size()) != 0 &&
        Exists(PathOf(s, from.c_str()).c_str())) {
      continue;
    }
    // Inside the unit of events due together, the notes go into that unit
    // (and are redone with its events if it fails).
    if (s == d && !unit && !(in_unit_ && s == main_)) unit = std::make_unique<nvnotes::NoteUnit>(s);
    if (s->SetKey(from.c_str()) != 2) continue;  // gone meanwhile
    bool replaces = taken.count(to) != 0;
    MoveCurrent(s, from.c_str(), d, to.c_str(), replaces);
    ++moved;
    if (unit) {
      in_unit.push_back(Step{from, to, replaces});
      if (in_unit.size() >= kUnitNotes) end_unit();
    }
  }
  end_unit();
  if (s == d) FolderMoved(s, old_dir, new_dir);
  return moved;
}

void Dispatcher::Delete(const FileEvent& e, QORNVDB* s) {
  if (Exists(e.source)) return;
  std::string path = e.source;
  if (s->SetKey(KeyFor(s, path.c_str())) != 2) {
    // Removed before a move of a folder above it that was handled first:
    // the note went with the folder's walk.
    path = AfterFolderMoves(s, e.source);
    if (path == e.source || Exists(path.c_str()) || s->SetKey(KeyFor(s, path.c_str())) != 2) {
      return;
    }
  }
  // Deleting report.txt must not park the note of Report.txt.
  if (TwinsNote(s, KeyFor(s, path.c_str()))) return;
  std::string parked = s->explicitDir ? std::string(s->GetDBPath()) + s->GetKey() : s->GetKey();
  std::vector<ItemStamp> stamps = copies_.Stamps(parked);
  if (!stamps.empty()) {
    // A copy of it that appeared elsewhere a moment ago: it was moved.
    std::optional<std::string> to = copies_.TakeArrival(parked, stamps, GetTickCount());
    if (to) {
      HandOver(s, s->GetKey(), *to, stamps.back().folder);
      return;
    }
  }
  std::string note = s->GetNote();
  // The note leaves S only once it is parked: a failed write loses nothing.
  if (temp_->EditNote(parked.c_str(), note.c_str()) == 1 &&
      s->SetKey(KeyFor(s, path.c_str())) == 2) {
    s->DelNote();
    // Its copy may still appear.
    if (!stamps.empty()) copies_.Departed(parked, stamps, GetTickCount());
  }
}

void Dispatcher::Add(const FileEvent& e, QORNVDB* s) {
  char value[MAX_PATH];
  if (TakeFileSpec(value)) {
    Trace("SaveAs contains %s\n", value);
    int32_t result = value[0] == '\0' ? 3 : s->SetKey(KeyFor(s, value));
    Trace("Result for findKey, %s = %d\n", value, result);
    if (result == 2) {
      if (!NamesSavedFile(e.source, value)) return;
      Trace("FS_ADD: %s, %s\n", e.source, value);
      bool dst_has_note = s->SetKey(KeyFor(s, e.source)) == 2;
      if (s->SetKey(KeyFor(s, value)) != 2) return;  // removed meanwhile by another program
      MoveCurrent(s, KeyFor(s, value), s, KeyFor(s, e.source), dst_has_note);
      return;
    }
  }
  if (temp_->SetKey(e.source) == 2 && !TwinsNote(temp_, e.source)) {
    temp_->SetNote();
    Trace("Found in dbtmp: %s\n", e.source);
    std::string key = temp_->GetKey();
    if (s->explicitDir) key = key.size() >= 2 ? key.substr(2) : std::string();
    std::string note = temp_->GetNote();
    if (s->SetKey(key.c_str()) == 2 && TwinsNote(s, key.c_str())) return;
    s->EditNote(key.c_str(), note.c_str());
    return;
  }
  if (TakeBackFromAside(e.source, s)) return;
  if (s->SetKey(KeyFor(s, e.source)) != 2) Arrival(e.source);
}

bool Dispatcher::AddPendingDeletion(const char* path) {
  try {
    pending_.push_back(Pending{path, 0});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

uint32_t Dispatcher::FindPendingDeletion(const char* path) const {
  for (const Pending& p : pending_) {
    if (strcasecmp(p.path.c_str(), path) == 0) return FS_MOVE;
  }
  return FS_COPY;
}

void Dispatcher::AgePendingDeletions() {
  RecordNotedItems();
  // The deletions due at this tick are stored together, as other events due
  // together are: the main table's changes in units of kUnitEvents with one
  // flush each. Each note is parked (and its park made durable) before the
  // unit that takes it out of the main table commits.
  std::vector<std::pair<FileEvent, uint32_t>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (++it->age < 2) {
      ++it;
      continue;
    }
    FileEvent e;
    if (MakeEvent(FS_DELETE, it->path.c_str(), nullptr, &e)) due.emplace_back(e, GetTickCount());
    it = pending_.erase(it);
  }
  for (size_t first = 0; first < due.size(); first += kUnitEvents) {
    size_t last = std::min(due.size(), first + kUnitEvents);
    DispatchTogether({due.begin() + static_cast<long>(first), due.begin() + static_cast<long>(last)});
  }
}

namespace {

// How many noted items one tick looks at, at most: the rest on the next ones.
constexpr size_t kStampsPerTick = 2048;

// What changes when a table's index file is written ("" when it is missing).
std::string IndexState(const std::string& index_drive_path) {
  std::optional<std::string> host = nvplat::DriveToHost(index_drive_path);
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0) return std::string();
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

void Dispatcher::RecordNotedItemsOf(QORNVDB* db, std::vector<std::string>* paths) {
  for (int32_t rc = db->FindFirstKey(); rc == 1; rc = db->FindNextKey()) {
    const char* key = db->GetKey();
    if (key != nullptr) paths->push_back(PathOf(db, key));
  }
}

void Dispatcher::RecordNotedItems() {
  try {
    // The keys are read again only when a table's index changed: another
    // program stored a note, or a move here did.
    bool changed = false;
    std::string state = IndexState(std::string(main_->dbBasePath) + ".idx");
    changed |= state != index_state_[0];
    index_state_[0] = state;
    DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      char root[4] = {static_cast<char>('A' + i), ':', '\\', '\0'};
      bool removable = (drives & (1u << i)) != 0 && GetDriveTypeA(root) == DRIVE_REMOVABLE;
      state = removable ? IndexState(std::string(root) + "nv.idx") : std::string();
      changed |= state != index_state_[1 + i];
      index_state_[1 + i] = state;
    }
    if (changed) {
      std::vector<std::string> paths;
      RecordNotedItemsOf(main_, &paths);
      for (int i = 0; i < 26; ++i) {
        if (index_state_[1 + i].empty()) continue;  // no table there: never made here
        char root[4] = {static_cast<char>('A' + i), ':', '\\', '\0'};
        QORNVDB* db = DatabaseFor(root);
        if (db != nullptr) RecordNotedItemsOf(db, &paths);
      }
      CloseRemovableTables();
      copies_.KeepOnly(paths);
      noted_ = std::move(paths);
      next_stamp_ = 0;
      Trace("Noted items recorded: %zu\n", noted_.size());
    }
  } catch (const QORNVDBException& error) {
    // Only the pairing of copies misses what could not be read.
    CloseRemovableTables();
    Trace("Reading the noted items: %s\n", error.text);
  }
  uint32_t now = GetTickCount();
  for (size_t n = 0; n < kStampsPerTick && n < noted_.size(); ++n) {
    if (next_stamp_ >= noted_.size()) next_stamp_ = 0;
    const std::string& path = noted_[next_stamp_++];
    // A removed item keeps the stamps it had.
    if (std::optional<ItemStamp> stamp = StampOf(path)) copies_.Remember(path, *stamp, now);
  }
}

void Dispatcher::CloseRemovableTables() {
  for (QORNVDB* db : removable_) {
    if (db != nullptr && db->isOpen) db->TerminateDB(0);
  }
}

void Dispatcher::CloseRemovableDatabases() {
  for (QORNVDB*& db : removable_) {
    if (db == nullptr) continue;
    try {
      db->TerminateDB(0);
    } catch (const QORNVDBException& error) {
      Trace("Closing %s: %s\n", db->dbDir, error.text);
    }
    delete db;
    db = nullptr;
  }
}

bool Dispatcher::IsOwnFile(const char* path) const {
  size_t n = strlen(path);
  if (n < 4) return false;
  const char* ext = path + n - 4;
  bool table_file = strcasecmp(ext, ".idx") == 0 || strcasecmp(ext + 1, ".db") == 0;
  if (!table_file) return false;
  std::string base(path, strcasecmp(ext, ".idx") == 0 ? n - 4 : n - 3);
  for (const QORNVDB* db : {main_, temp_}) {
    if (db->dbBasePath[0] != '\0' && strcasecmp(db->dbBasePath, base.c_str()) == 0) return true;
  }
  // A removable drive's own table: "<X>:\nv".
  if (base.size() == 5 && base[1] == ':' && strcasecmp(base.c_str() + 2, "\\nv") == 0) {
    char root[4] = {base[0], ':', '\\', '\0'};
    return GetDriveTypeA(root) == DRIVE_REMOVABLE;
  }
  return false;
}

}  // namespace nvmon
