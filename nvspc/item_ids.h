// The notes folder's item identifiers: a wire format, since the shell keeps
// them, copies them and hands them back, also after a restart. Every item is
// one shell item; numbers are little-endian, texts zero-terminated and
// zero-padded to their field.
//
// Drive item (type 1), 78 bytes:
//   0   2  byte count, 78
//   2   4  type, 1
//   6  56  display text: "Removable (E:\)" or "Local [C, D]"
//   62  4  removable mark: 1 removable drive, 0 the local-drives item
//   66  4  reserved, 0
//   70  4  root "E:\" of a removable drive; zero for the local-drives item
//   74  4  drive class: 2 removable drive, 0 the local-drives item
//
// Note item (type 2), 266 bytes:
//   0   2  byte count, 266
//   2   4  type, 2
//   6 256  path: the note's key (main database), or "E:" + the drive-relative
//          key (a drive's own database)
//   262 4  root: "E:\" for a drive's own database; empty for the main one
//          (the enumerator leaves 0, 0, '\', 0 there, the search form zeros)
//
// Items that come from outside are read only through ReadItem, which checks
// the byte count against the type and finds every text's end inside its
// field; anything else is refused, never read past its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/shlobj.h"

namespace nvspc {

inline constexpr int32_t kDriveItemType = 1;
inline constexpr int32_t kNoteItemType = 2;
inline constexpr uint16_t kDriveItemSize = 78;
inline constexpr uint16_t kNoteItemSize = 266;
inline constexpr size_t kDriveTextField = 56;
inline constexpr size_t kPathField = 256;
inline constexpr size_t kRootField = 4;
// Drive class of a removable drive's item.
inline constexpr int32_t kRemovableDriveClass = 2;

#pragma pack(push, 1)
struct DriveItem {
  uint16_t cb;
  int32_t type;
  char text[kDriveTextField];
  int32_t removable;
  int32_t reserved;
  char root[kRootField];
  int32_t drive_class;
};
struct NoteItem {
  uint16_t cb;
  int32_t type;
  char path[kPathField];
  char root[kRootField];
};
#pragma pack(pop)
static_assert(sizeof(DriveItem) == kDriveItemSize && offsetof(DriveItem, removable) == 62 &&
              offsetof(DriveItem, root) == 70 && offsetof(DriveItem, drive_class) == 74);
static_assert(sizeof(NoteItem) == kNoteItemSize && offsetof(NoteItem, root) == 262);

// What a checked item says.
struct Item {
  int32_t type = 0;         // kDriveItemType or kNoteItemType
  std::string text;         // the drive item's text or the note's path
  std::string root;         // "" or "E:\"
  int32_t drive_class = 0;  // drive items only
};

// The first item of `list` checked as above: the byte count fits the type,
// each text ends inside its field and a root is empty or a drive letter
// A-Z with ":\". Nullopt for anything else (null, empty, foreign items).
std::optional<Item> ReadItem(PCUIDLIST_RELATIVE list);

// Walks a list of the folder's items: its last item and the sum of the byte
// counts. Nullopt when any item fails ReadItem or the list is empty.
struct ListInfo {
  PCUITEMID_CHILD last;
  size_t bytes;  // without the terminator
};
std::optional<ListInfo> WalkList(PCUIDLIST_RELATIVE list);

// New items from the task allocator, 4 bytes longer than their byte count
// and cleared (so a zero end follows). Texts are cut to their field.
PITEMID_CHILD MakeDriveItem(const std::string& text, bool removable, const std::string& root);
// `enumerated`: the enumerator's form (byte 264 is '\' for every item).
PITEMID_CHILD MakeNoteItem(const std::string& path, const std::string& root, bool enumerated);

// The byte images of the items (for building lists and for tests).
std::vector<uint8_t> DriveItemBytes(const std::string& text, bool removable, const std::string& root);
std::vector<uint8_t> NoteItemBytes(const std::string& path, const std::string& root, bool enumerated);

// The note key an item's path stands for: the path itself for the main
// database, the path without its drive letter and colon for a drive's own.
std::string KeyOf(const std::string& path, const std::string& root);

}  // namespace nvspc
