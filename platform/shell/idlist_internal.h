// The identifier-list layout of the desktop and of file-system folders
// (described in win32/shlobj.h), shared by this layer's sources.
#pragma once

#include <optional>
#include <string>

#include "win32/shlobj.h"

namespace nvplat {

enum class ItemKind : BYTE { kDrive = 0x31, kFolder = 0x32, kFile = 0x33, kExtension = 0x70 };

// One decoded item of ours.
struct Item {
  ItemKind kind;
  char letter = 0;    // kDrive
  std::string name;   // kFolder, kFile
  GUID clsid{};       // kExtension
};

// The byte count of a well-formed list at `list`, terminator included,
// reading no further than `limit` bytes; 0 when it is malformed.
size_t CheckedListSize(const void* list, size_t limit);
// The first item of `list` decoded, or nullopt when it is not one of ours
// or breaks the layout.
std::optional<Item> DecodeItem(PCUIDLIST_RELATIVE list);
// A new one-item list (task allocator).
PITEMID_CHILD MakeItem(const Item& item);
// Whether a name can be an item of a file-system folder.
bool ValidItemName(const std::string& name);
// A STRRET holding `text` (UTF-8) as STRRET_WSTR; E_OUTOFMEMORY.
HRESULT SetStrRet(STRRET* out, const std::string& text);
// UTF-16 to UTF-8 and back, replacing what cannot be converted.
std::string Narrow(const WCHAR* text);
std::u16string Widen(const std::string& text);

}  // namespace nvplat
