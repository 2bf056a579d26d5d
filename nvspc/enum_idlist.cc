/*
 * Builds the items of one folder level once, in the constructor: either drive items made from the
 * logical-drive mask, or one note item per key found by walking the level's database from first to
 * last. Next hands out copies from a cursor one at a time, Reset rewinds it, and the destructor
 * gives the acquired database back.
 */
#include "enum_idlist.h"

#include <cstring>

#include "databases.h"
#include "item_ids.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/msgbox.h"

namespace nvspc {
namespace {

// Display texts are cut to this many characters.
constexpr size_t kMaxDriveText = 55;

}  // namespace

// With A and E removable, C and D not, and the floppy bit clear, this gives "Removable (A:\)",
// "Removable (E:\)", then "Local [C, D]". With the bit set, A joins the local item as "Local [A,
// C, D]". The local item always comes last, and is "Local []" when no drive qualifies.
std::vector<std::vector<uint8_t>> DriveItems(uint32_t location) {
  std::vector<std::vector<uint8_t>> items;
  std::string local = "Local [";
  const size_t empty_local = local.size();
  DWORD mask = GetLogicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!(mask & (1u << (letter - 'A')))) continue;
    const std::string root = std::string(1, letter) + ":\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_REMOVABLE) {
      if (letter == 'A' && (location & kLocationFloppyIsLocal)) {
        local += "A";
      } else {
        items.push_back(DriveItemBytes(("Removable (" + root + ")").substr(0, kMaxDriveText), true, root));
      }
      continue;
    }
    if (local.size() != empty_local) local += ", ";
    local += letter;
  }
  local += "]";
  items.push_back(DriveItemBytes(local.substr(0, kMaxDriveText), false, ""));
  return items;
}

TEnumIDListImpl::TEnumIDListImpl(int32_t kind, const std::string& root) : kind_(kind) {
  uint32_t location = GetNotesLocationX();
  // Drives are listed only at kind 0 with the drives bit set; every other case lists notes.
  if ((location & kLocationDrives) && kind == 0) {
    items_ = DriveItems(location);
    return;
  }
  db_ = AcquireDatabase(root);
  ListNotes(root);
}

TEnumIDListImpl::~TEnumIDListImpl() { ReleaseDatabase(db_); }

void TEnumIDListImpl::ListNotes(const std::string& root) {
  if (db_ == nullptr) return;
  // "E:" from "E:\" turns a drive key "\file.txt" into "E:\file.txt"; the main root "" adds
  // nothing, because its keys already hold whole paths.
  const std::string prefix = root.substr(0, 2);
  for (int32_t rc = SafeFindFirst(db_); rc == 1; rc = SafeFindNext(db_)) {
    // A path that does not fit the item's field is left out: cut, it would
    // name another item, or another note whose key is the cut text.
    std::string path = prefix + SafeKey(db_);
    if (path.size() >= kPathField) {
      OutputDebugStringA(("NVSpc: a note key too long for the notes folder is not listed: " +
                          path.substr(0, 64) + "...").c_str());
      continue;
    }
    items_.push_back(NoteItemBytes(path, prefix, true));
  }
  SafeInit(db_);
}

void* TEnumIDListImpl::Interface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IEnumIDList) return static_cast<IEnumIDList*>(this);
  return nullptr;
}

HRESULT TEnumIDListImpl::Next(ULONG, PITEMID_CHILD* items, ULONG* fetched) {
  if (items == nullptr) return E_POINTER;
  // At the end, *items is set to null, fetched to 0, and S_FALSE is returned. Each call hands out
  // one item, whatever count is asked for.
  if (cursor_ >= items_.size()) {
    *items = nullptr;
    if (fetched) *fetched = 0;
    return S_FALSE;
  }
  const std::vector<uint8_t>& bytes = items_[cursor_];
  // Four zero bytes follow the copied item, so the copy ends in a list terminator. The caller owns
  // the task-memory block.
  auto* copy = static_cast<uint8_t*>(CoTaskMemAlloc(bytes.size() + 4));
  if (copy == nullptr) return E_OUTOFMEMORY;
  memset(copy, 0, bytes.size() + 4);
  memcpy(copy, bytes.data(), bytes.size());
  *items = reinterpret_cast<PITEMID_CHILD>(copy);
  ++cursor_;
  if (fetched) *fetched = 1;
  return S_OK;
}

HRESULT TEnumIDListImpl::Skip(ULONG) {
  MessageBoxA(nullptr, "TEnumIDListImpl.Skip", "", MB_OK);
  return E_NOTIMPL;
}

HRESULT TEnumIDListImpl::Reset() {
  cursor_ = 0;
  return S_OK;
}

HRESULT TEnumIDListImpl::Clone(IEnumIDList** copy) {
  if (copy) *copy = nullptr;
  MessageBoxA(nullptr, "TEnumIDListImpl.Clone", "", MB_OK);
  return E_NOTIMPL;
}

}  // namespace nvspc
