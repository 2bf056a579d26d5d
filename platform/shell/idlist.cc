// Identifier lists, STRRET, CF_HDROP and the list layout of our folders
// (contracts in win32/shlobj.h and nvplat/shell.h).
#include <cstring>
#include <string>

#include "idlist_internal.h"
#include "nvplat/shell.h"
#include "win32/winnls.h"

namespace {

constexpr size_t kTerminator = sizeof(USHORT);
constexpr size_t kMinItem = 3;  // cb and at least the kind byte
// Longest name an item may carry, in bytes; ValidItemName enforces it.
constexpr size_t kMaxName = 255;

// The count is copied out with memcpy because items follow one another at arbitrary byte offsets,
// so a cb field may be unaligned.
USHORT CbAt(const BYTE* p) {
  USHORT cb;
  memcpy(&cb, p, sizeof cb);
  return cb;
}

const BYTE* Bytes(PCUIDLIST_RELATIVE list) { return reinterpret_cast<const BYTE*>(list); }

PIDLIST_RELATIVE Allocate(size_t size) {
  return static_cast<PIDLIST_RELATIVE>(CoTaskMemAlloc(size));
}

}  // namespace

namespace nvplat {

bool ValidItemName(const std::string& name) {
  // The set of forbidden characters is built with an explicit length of 3 so that it holds the
  // NUL; a plain literal would stop before it. This rejects backslash, slash and an embedded NUL.
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find_first_of(std::string("\\/\0", 3)) == std::string::npos;
}

// Walks item by item, checking room for each cb field before reading it, then requires kMinItem <=
// cb <= remaining bytes. With limit 10 and items of cb 5 then 0: offset 0 reads 5, offset 5 has 5
// bytes left and reads 0, giving 7. Offset never exceeds limit, so `limit - offset` cannot wrap.
size_t CheckedListSize(const void* list, size_t limit) {
  const BYTE* p = static_cast<const BYTE*>(list);
  size_t offset = 0;
  while (true) {
    if (limit - offset < kTerminator) return 0;
    USHORT cb = CbAt(p + offset);
    if (cb == 0) return offset + kTerminator;
    if (cb < kMinItem || cb > limit - offset) return 0;
    offset += cb;
  }
}

// Reads only the first item, trusting that its cb bytes are readable; callers that take foreign
// bytes check the whole list with CheckedListSize first.
std::optional<Item> DecodeItem(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return std::nullopt;
  const BYTE* p = Bytes(list);
  USHORT cb = CbAt(p);
  if (cb < kMinItem) return std::nullopt;
  const BYTE* data = p + sizeof(USHORT);
  // length counts the kind byte plus the payload: a drive item with cb 4 has length 2.
  size_t length = cb - sizeof(USHORT);
  Item item;
  item.kind = static_cast<ItemKind>(data[0]);
  switch (item.kind) {
    case ItemKind::kDrive:
      // A drive item is exactly the kind byte and one uppercase letter A–Z.
      if (length != 2 || data[1] < 'A' || data[1] > 'Z') return std::nullopt;
      item.letter = static_cast<char>(data[1]);
      return item;
    case ItemKind::kFolder:
    case ItemKind::kFile:
      // The name is every byte after the kind byte, stored without a terminator: "a.txt" gives cb
      // 8, length 6, name length 5.
      item.name.assign(reinterpret_cast<const char*>(data + 1), length - 1);
      if (!ValidItemName(item.name)) return std::nullopt;
      return item;
    case ItemKind::kExtension:
      // An extension item is the kind byte followed by the raw GUID bytes, so cb is 2 + 1 +
      // sizeof(GUID).
      if (length != 1 + sizeof(GUID)) return std::nullopt;
      memcpy(&item.clsid, data + 1, sizeof(GUID));
      return item;
  }
  // A kind byte matching no enumerator falls out of the switch and is rejected here.
  return std::nullopt;
}

// Builds the kind byte and payload in a string, then makes one task-allocator block of cb plus the
// terminator. Drive 'C' has 2 data bytes, cb 4, and allocates 6. The caller frees it with ILFree.
PITEMID_CHILD MakeItem(const Item& item) {
  std::string data(1, static_cast<char>(item.kind));
  if (item.kind == ItemKind::kDrive) {
    data += item.letter;
  } else if (item.kind == ItemKind::kExtension) {
    data.append(reinterpret_cast<const char*>(&item.clsid), sizeof(GUID));
  } else {
    data += item.name;
  }
  size_t cb = sizeof(USHORT) + data.size();
  PITEMID_CHILD list = Allocate(cb + kTerminator);
  if (list == nullptr) return nullptr;
  BYTE* p = reinterpret_cast<BYTE*>(list);
  // Written into the first two bytes with memcpy, the same encoding that CbAt reads back.
  USHORT cb16 = static_cast<USHORT>(cb);
  memcpy(p, &cb16, sizeof cb16);
  memcpy(p + sizeof cb16, data.data(), data.size());
  memset(p + cb, 0, kTerminator);
  return list;
}

// The first call, with length -1, returns the size including the NUL; the resize drops that NUL
// from the string. A null or empty input, or a failed conversion, gives "".
std::string Narrow(const WCHAR* text) {
  if (text == nullptr || text[0] == 0) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Passing an explicit length makes the count exclude any terminator, so `out` holds exactly the
// converted units. A failed conversion gives an empty string.
std::u16string Widen(const std::string& text) {
  if (text.empty()) return u"";
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// The copy includes the terminator. The STRRET owns it afterwards; StrRetToBufA frees it with
// CoTaskMemFree.
HRESULT SetStrRet(STRRET* out, const std::string& text) {
  std::u16string wide = Widen(text);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  out->uType = STRRET_WSTR;
  out->pOleStr = copy;
  return S_OK;
}

// The list must be well formed within `size`. An item at offset 0 must be a drive unless it is an
// extension, and no later item may be a drive. Checking stops at the first extension item, so its
// followers are only size-checked. A bare terminator passes and yields the empty (desktop) list.
PIDLIST_ABSOLUTE IDListFromBytes(const void* data, size_t size) {
  if (data == nullptr) return nullptr;
  size_t used = CheckedListSize(data, size);
  if (used == 0) return nullptr;
  // Every item of the desktop's and of file-system folders must decode;
  // items below an extension are the extension's.
  const BYTE* p = static_cast<const BYTE*>(data);
  for (size_t offset = 0; CbAt(p + offset) != 0; offset += CbAt(p + offset)) {
    std::optional<Item> item = DecodeItem(reinterpret_cast<PCUIDLIST_RELATIVE>(p + offset));
    if (!item) return nullptr;
    if (item->kind == ItemKind::kExtension) break;
    if ((offset == 0) != (item->kind == ItemKind::kDrive)) return nullptr;
  }
  // Only the `used` bytes are copied; anything after the terminator is dropped.
  PIDLIST_ABSOLUTE copy = Allocate(used);
  if (copy != nullptr) memcpy(copy, data, used);
  return copy;
}

}  // namespace nvplat

extern "C" {

// Walks without a bound, so the list must be terminated. Null gives 0 and an empty list gives 2.
UINT ILGetSize(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return 0;
  const BYTE* p = Bytes(list);
  size_t size = 0;
  while (CbAt(p + size) != 0) size += CbAt(p + size);
  return static_cast<UINT>(size + kTerminator);
}

// Null means "no further item", both at the end and when the following item is the terminator.
PCUIDLIST_RELATIVE ILGetNext(PCUIDLIST_RELATIVE item) {
  if (item == nullptr || item->mkid.cb == 0) return nullptr;
  auto next = reinterpret_cast<PCUIDLIST_RELATIVE>(Bytes(item) + item->mkid.cb);
  return next->mkid.cb == 0 ? nullptr : next;
}

// For an empty or one-item list this returns `list` itself.
PCUITEMID_CHILD ILFindLastID(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return nullptr;
  PCUIDLIST_RELATIVE last = list;
  for (PCUIDLIST_RELATIVE next = ILGetNext(list); next != nullptr; next = ILGetNext(next)) {
    last = next;
  }
  return last;
}

BOOL ILIsEmpty(PCUIDLIST_RELATIVE list) { return list == nullptr || list->mkid.cb == 0; }

PIDLIST_RELATIVE ILClone(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return nullptr;
  UINT size = ILGetSize(list);
  PIDLIST_RELATIVE copy = Allocate(size);
  if (copy != nullptr) memcpy(copy, list, size);
  return copy;
}

// Copies the first item and adds a terminator. An empty list has cb 0 and yields a fresh empty
// list of 2 bytes.
PITEMID_CHILD ILCloneFirst(PCUIDLIST_RELATIVE list) {
  if (list == nullptr) return nullptr;
  size_t cb = list->mkid.cb;
  PITEMID_CHILD copy = Allocate(cb + kTerminator);
  if (copy == nullptr) return nullptr;
  memcpy(copy, list, cb);
  memset(reinterpret_cast<BYTE*>(copy) + cb, 0, kTerminator);
  return copy;
}

// Drops first's terminator and keeps second's. A 6-byte list (one drive item) plus a 10-byte list
// allocates 4 + 10 = 14. When one side is null, the result is a clone of the other.
PIDLIST_ABSOLUTE ILCombine(PCIDLIST_ABSOLUTE first, PCUIDLIST_RELATIVE second) {
  if (first == nullptr && second == nullptr) return nullptr;
  if (first == nullptr) return ILClone(second);
  if (second == nullptr) return ILClone(first);
  size_t a = ILGetSize(first) - kTerminator;
  size_t b = ILGetSize(second);
  PIDLIST_ABSOLUTE list = Allocate(a + b);
  if (list == nullptr) return nullptr;
  memcpy(list, first, a);
  memcpy(reinterpret_cast<BYTE*>(list) + a, second, b);
  return list;
}

// Truncates in place by zeroing the last item's cb. The block keeps its size, and ILGetSize then
// reports the shorter list.
BOOL ILRemoveLastID(PIDLIST_RELATIVE list) {
  if (ILIsEmpty(list)) return FALSE;
  auto last = const_cast<ITEMIDLIST*>(ILFindLastID(list));
  last->mkid.cb = 0;
  return TRUE;
}

// Two nulls are equal, and null is never equal to a non-null list. Sizes are compared first, so
// memcmp never reads past the shorter list.
BOOL ILIsEqual(PCIDLIST_ABSOLUTE a, PCIDLIST_ABSOLUTE b) {
  if (a == nullptr || b == nullptr) return a == b;
  UINT size = ILGetSize(a);
  return size == ILGetSize(b) && memcmp(a, b, size) == 0;
}

void ILFree(PIDLIST_RELATIVE list) { CoTaskMemFree(list); }

HRESULT SHGetMalloc(IMalloc** malloc) { return CoGetMalloc(1, malloc); }

// A STRRET_WSTR is consumed: its string is freed and the pointer cleared, so converting the same
// STRRET again yields "".
HRESULT StrRetToBufA(STRRET* name, PCUITEMID_CHILD item, LPSTR buffer, UINT size) {
  if (name == nullptr || buffer == nullptr || size == 0) return E_INVALIDARG;
  std::string text;
  switch (name->uType) {
    case STRRET_WSTR:
      text = nvplat::Narrow(name->pOleStr);
      CoTaskMemFree(name->pOleStr);
      name->pOleStr = nullptr;
      break;
    case STRRET_CSTR:
      // cStr need not be terminated; strnlen bounds the read to the array.
      text.assign(name->cStr, strnlen(name->cStr, sizeof name->cStr));
      break;
    case STRRET_OFFSET: {
      // The offset must fall inside the item, and the text runs to a NUL or to the item's end,
      // whichever comes first.
      if (item == nullptr || name->uOffset >= item->mkid.cb) return E_INVALIDARG;
      const char* start = reinterpret_cast<const char*>(item) + name->uOffset;
      text.assign(start, strnlen(start, item->mkid.cb - name->uOffset));
      break;
    }
    default:
      return E_INVALIDARG;
  }
  size_t length = text.size();
  // Truncation keeps size - 1 bytes, then backs off continuation bytes. "abcé" (5 bytes) with size
  // 5 gives length 4; text[4] is a continuation byte, so 3 bytes ("abc") are copied.
  if (length >= size) {
    length = size - 1;
    // Never end inside a UTF-8 sequence.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return S_OK;
}

// Names follow the header at pFiles, each ending in NUL, with an empty name closing the list.
// Index 0xFFFFFFFF returns the count, and an index past the end returns 0. A null `file` returns
// the name's length in bytes without its terminator.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT size) {
  SIZE_T block_size = GlobalSize(drop);
  auto* header = static_cast<const DROPFILES*>(GlobalLock(drop));
  if (header == nullptr || block_size < sizeof(DROPFILES) || header->pFiles < sizeof(DROPFILES) ||
      header->pFiles >= block_size) {
    return 0;
  }
  // The names, read no further than the block; the list must end in it.
  const BYTE* base = reinterpret_cast<const BYTE*>(header);
  size_t offset = header->pFiles;
  size_t unit = header->fWide ? sizeof(WCHAR) : 1;
  // Reads one character unit; wide units are copied out because pFiles may leave them unaligned.
  auto at = [&](size_t o) -> uint32_t {
    if (unit == 1) return base[o];
    WCHAR c;
    memcpy(&c, base + o, sizeof c);
    return c;
  };
  UINT count = 0;
  while (true) {
    // Together with the check after the inner loop, this requires each name's terminator and the
    // final empty name to lie inside the block; otherwise 0 is returned.
    if (offset + unit > block_size) return 0;  // runs past the block
    if (at(offset) == 0) break;
    size_t start = offset;
    while (offset + unit <= block_size && at(offset) != 0) offset += unit;
    if (offset + unit > block_size) return 0;
    if (count == index) {
      std::string name;
      if (unit == 1) {
        name.assign(reinterpret_cast<const char*>(base + start), offset - start);
      } else {
        // Wide names are converted to UTF-8, so lengths are UTF-8 byte counts.
        std::u16string wide((offset - start) / unit, u'\0');
        memcpy(wide.data(), base + start, offset - start);
        name = nvplat::Narrow(wide.c_str());
      }
      if (file == nullptr) return static_cast<UINT>(name.size());
      if (size == 0) return 0;
      // A name that does not fit is cut to size - 1 bytes, and the number of bytes copied is
      // returned.
      size_t length = name.size() < size ? name.size() : size - 1;
      memcpy(file, name.data(), length);
      file[length] = '\0';
      return static_cast<UINT>(length);
    }
    ++count;
    offset += unit;
  }
  return index == 0xFFFFFFFFu ? count : 0;
}

// pUnkForRelease takes precedence over freeing hGlobal; other media without one are only cleared.
// Clearing the fields makes a second call do nothing.
void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr) return;
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    GlobalFree(medium->hGlobal);
  }
  medium->tymed = TYMED_NULL;
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

}  // extern "C"
