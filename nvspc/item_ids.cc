#include "item_ids.h"

#include <cstring>

#include "win32/objbase.h"

namespace nvspc {
namespace {

// A text field's contents up to its zero; nullopt when it has none.
std::optional<std::string> FieldText(const char* field, size_t size) {
  const void* end = memchr(field, '\0', size);
  if (end == nullptr) return std::nullopt;
  return std::string(field, static_cast<const char*>(end) - field);
}

// Readers take the root as a text of at most four characters; a root that
// is not a drive's ("E:\") would choose no drive, or a slot past the table.
std::optional<std::string> RootText(const char* field) {
  std::string root(field, strnlen(field, kRootField));
  if (root.empty()) return root;
  if (root.size() != 3 || root[0] < 'A' || root[0] > 'Z' || root[1] != ':' || root[2] != '\\') {
    return std::nullopt;
  }
  return root;
}

void CopyField(char* field, size_t size, const std::string& text) {
  memcpy(field, text.data(), std::min(text.size(), size - 1));
}

PITEMID_CHILD Allocate(const std::vector<uint8_t>& bytes) {
  // 4 bytes more than the item, cleared: the list's zero end follows.
  auto* item = static_cast<uint8_t*>(CoTaskMemAlloc(bytes.size() + 4));
  if (item == nullptr) return nullptr;
  memset(item, 0, bytes.size() + 4);
  memcpy(item, bytes.data(), bytes.size());
  return reinterpret_cast<PITEMID_CHILD>(item);
}

}  // namespace

std::optional<Item> ReadItem(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  uint16_t cb;
  memcpy(&cb, bytes, sizeof cb);
  if (cb < sizeof(uint16_t) + sizeof(int32_t)) return std::nullopt;
  int32_t type;
  memcpy(&type, bytes + 2, sizeof type);
  Item item;
  item.type = type;
  if (type == kDriveItemType && cb == kDriveItemSize) {
    DriveItem drive;
    memcpy(&drive, bytes, sizeof drive);
    auto text = FieldText(drive.text, sizeof drive.text);
    auto root = RootText(drive.root);
    if (!text || !root) return std::nullopt;
    item.text = *text;
    item.root = *root;
    item.drive_class = drive.drive_class;
    return item;
  }
  if (type == kNoteItemType && cb == kNoteItemSize) {
    NoteItem note;
    memcpy(&note, bytes, sizeof note);
    auto path = FieldText(note.path, sizeof note.path);
    auto root = RootText(note.root);
    if (!path || !root) return std::nullopt;
    item.text = *path;
    item.root = *root;
    return item;
  }
  return std::nullopt;
}

std::optional<ListInfo> WalkList(PCUIDLIST_RELATIVE list) {
  if (list == nullptr || list->mkid.cb == 0) return std::nullopt;
  ListInfo info{list, 0};
  // A drive item and a note item are the deepest a list of the folder goes;
  // a few more are tolerated, an endless one is not walked.
  constexpr int kMaxDepth = 8;
  const auto* at = reinterpret_cast<const uint8_t*>(list);
  for (int depth = 0;; ++depth) {
    auto item = reinterpret_cast<PCUITEMID_CHILD>(at);
    if (item->mkid.cb == 0) return info;
    if (depth == kMaxDepth || !ReadItem(item)) return std::nullopt;
    info.last = item;
    info.bytes += item->mkid.cb;
    at += item->mkid.cb;
  }
}

std::vector<uint8_t> DriveItemBytes(const std::string& text, bool removable,
                                    const std::string& root) {
  DriveItem drive{};
  drive.cb = kDriveItemSize;
  drive.type = kDriveItemType;
  CopyField(drive.text, sizeof drive.text, text);
  drive.removable = removable ? 1 : 0;
  CopyField(drive.root, sizeof drive.root, root);
  drive.drive_class = removable ? kRemovableDriveClass : 0;
  std::vector<uint8_t> bytes(sizeof drive);
  memcpy(bytes.data(), &drive, sizeof drive);
  return bytes;
}

std::vector<uint8_t> NoteItemBytes(const std::string& path, const std::string& root,
                                   bool enumerated) {
  NoteItem note{};
  note.cb = kNoteItemSize;
  note.type = kNoteItemType;
  CopyField(note.path, sizeof note.path, path);
  // The enumerator's form: the prefix (empty or "E:") and a backslash in
  // byte 264 whatever the prefix; read as a text, "E:\" or "".
  if (enumerated) {
    CopyField(note.root, sizeof note.root, root.substr(0, 2));
    note.root[2] = '\\';
  } else {
    CopyField(note.root, sizeof note.root, root);
  }
  std::vector<uint8_t> bytes(sizeof note);
  memcpy(bytes.data(), &note, sizeof note);
  return bytes;
}

PITEMID_CHILD MakeDriveItem(const std::string& text, bool removable, const std::string& root) {
  return Allocate(DriveItemBytes(text, removable, root));
}

PITEMID_CHILD MakeNoteItem(const std::string& path, const std::string& root, bool enumerated) {
  return Allocate(NoteItemBytes(path, root, enumerated));
}

std::string KeyOf(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  return path.size() > 2 ? path.substr(2) : "";
}

}  // namespace nvspc
