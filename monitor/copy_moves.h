// Moves the file system makes as a copy followed by a deletion: `mv` to
// another file system, `rsync --remove-source-files`, a file manager moving
// to another disk. No rename reaches the watches, only an item appearing at
// the destination and, before or after it, the source's removal. CopyMoves
// pairs the two:
//
//   a noted item is removed, and an item with the same name (exact bytes),
//   the same kind (file or folder), the same size (files only) and the same
//   modification time (to within kMtimeSlackS, the coarsest clock of the file
//   systems people carry: FAT's two seconds) appears at another path, on the
//   same or another drive, within kWindowMs of it, in either order.
//
// Exactly one such item must be found; with two or more candidates the move
// is ambiguous and nothing is paired (the note is parked as for any removal).
//
// A removed item cannot be looked at any more, so its size and time are the
// ones seen before: the dispatcher records them for every noted item each
// tick (Remember), and a removal pairs with any stamp its item had within
// the window (a folder's time changes while a move empties it).
//
// Not thread-safe: the dispatcher's members run under the monitor lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nvmon {

// What identifies an item's content well enough to pair a copy with its
// source.
struct ItemStamp {
  bool folder = false;
  uint64_t size = 0;
  int64_t mtime_s = 0;  // seconds since the epoch
  bool operator==(const ItemStamp&) const = default;
};

// The stamp of the item at a drive path now; nullopt when it is not there
// (or has no host path).
std::optional<ItemStamp> StampOf(const std::string& drive_path);

// True when b may be a copy of a made by a move: same kind, same size for
// files, and times at most kMtimeSlackS apart.
bool SameContent(const ItemStamp& a, const ItemStamp& b);

class CopyMoves {
 public:
  // How long an arrival waits for its source's removal and a removal for its
  // arrival. A copy of a large file can take minutes between the creation
  // of the destination and the removal of the source.
  static constexpr uint32_t kWindowMs = 120000;
  static constexpr int64_t kMtimeSlackS = 2;
  // Entries kept at most per list (the oldest go first).
  static constexpr size_t kMaxEntries = 10000;

  // An item appeared at path (a drive path) at now_ms.
  void Arrived(const std::string& path, uint32_t now_ms);
  // A noted item at path was removed and its note parked in the temporary
  // table under path; stamps: the ones it had (Stamps).
  void Departed(const std::string& path, const std::vector<ItemStamp>& stamps, uint32_t now_ms);

  // The one arrival that pairs with the removal of gone (its stamps), taken
  // off the list; nullopt when none or more than one does.
  std::optional<std::string> TakeArrival(const std::string& gone,
                                         const std::vector<ItemStamp>& stamps, uint32_t now_ms);
  // The one removal that pairs with the arrival at path (stamp now), taken
  // off the list; nullopt when none or more than one does.
  std::optional<std::string> TakeDeparture(const std::string& path, const ItemStamp& now,
                                           uint32_t now_ms);

  // Stamps of noted items, by drive path (exact bytes): the stamp seen now
  // at now_ms, and the ones the item had within the window, oldest first.
  void Remember(const std::string& path, const ItemStamp& stamp, uint32_t now_ms);
  std::vector<ItemStamp> Stamps(const std::string& path) const;
  // Keeps only the stamps of these paths (the noted items now).
  void KeepOnly(const std::vector<std::string>& paths);
  size_t known() const { return stamps_.size(); }

  // Drops the arrivals and removals older than the window.
  void ForgetOld(uint32_t now_ms);

 private:
  struct Entry {
    std::string path;
    std::vector<ItemStamp> stamps;  // removals only
    uint32_t at;
  };
  struct Seen {
    ItemStamp stamp;
    uint32_t since;  // when it was first seen
  };
  // Stamps kept per item at most: the oldest within the window and the
  // latest ones.
  static constexpr size_t kStampsPerItem = 6;
  std::deque<Entry> arrivals_;
  std::deque<Entry> departures_;
  std::map<std::string, std::vector<Seen>> stamps_;
};

// The last element of a drive path (after its last '\').
std::string LeafOf(const std::string& path);

}  // namespace nvmon
