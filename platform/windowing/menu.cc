// Menus: item lists owned by the process, the per-window system menu copy,
// and the headless stand-in for a shortcut menu the user picks from.
//
// A shortcut menu (TrackPopupMenu) is picked from by the process's chooser
// when one is set (tests, tools); otherwise, while a display serves the
// machine, it stays open for a person: it is listed under its owner in
// `open` (the owner's dump shows it), and TrackPopupMenu runs the thread's
// messages until the display's input answers, the owner goes or the display
// does. Without a display nobody could pick, so it is dismissed at once.
//
// A menu is a list of items; an item is a string (with a command id), a
// separator, or a submenu. States: MF_GRAYED / MF_DISABLED (not choosable),
// MF_CHECKED, MF_DEFAULT. Handles are 0x80000000 | (n << 2): never a window
// handle, never reused within a process.
#include <algorithm>
#include <cstring>
#include <map>

#include "window_internal.h"

namespace {

// One menu entry; type holds the kind bits, so a plain string item has type 0 (MF_STRING) and
// tests use `type & MF_POPUP` or `type & MF_SEPARATOR`. For a popup item `submenu` is the child
// and `id` is set to (UINT)-1 by Insert; `checked` and `unchecked` are only filled by
// InsertMenuItemA with MIIM_CHECKMARKS.
struct Item {
  UINT type = MF_STRING;  // MF_STRING, MF_SEPARATOR, MF_POPUP (+ MF_BITMAP / MF_OWNERDRAW)
  UINT state = 0;         // MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT
  UINT id = 0;
  HMENU submenu = nullptr;
  std::string text;
  ULONG_PTR data = 0;
  HBITMAP checked = nullptr;
  HBITMAP unchecked = nullptr;
};

// A menu's items in display order; `popup` records whether it came from CreatePopupMenu (or is a
// system menu) rather than CreateMenu.
struct Menu {
  bool popup = false;
  std::vector<Item> items;
};

// A shortcut menu open for a person, by its owner's handle value.
struct OpenPopup {
  // `answered` goes true once ChooseFromOpenPopup accepts a pick; TrackPopupMenu's loop reads
  // `chosen` only after that.
  HMENU menu = nullptr;
  bool answered = false;
  UINT chosen = 0;  // 0: dismissed
};

// Process-wide menu state. The mutex is recursive because locked code calls other locking
// functions: DumpMenu and MenuJson recurse into submenus, and ChooseFromOpenPopup calls
// MenuHasEnabledCommand while holding it. `menus` holds shared_ptrs so a Menu stays usable by a
// caller that found it even after DestroyLocked erases its entry.
struct MenuTable {
  std::recursive_mutex mu;
  std::map<uint32_t, std::shared_ptr<Menu>> menus;
  uint32_t next = 1;
  nvplat::PopupMenuChooser chooser;
  std::map<uint32_t, OpenPopup> open;
};

// The owner's timer that has TrackPopupMenu look whether the display is
// still there; swallowed by the menu's loop, never seen by the owner.
constexpr UINT_PTR kDisplayCheckTimer = 0x4E56504D;  // "NVPM"
// At 250 ms a display that goes away ends an open shortcut menu within about a quarter of a
// second.
constexpr UINT kDisplayCheckMs = 250;

MenuTable& T() {
  static auto* table = new MenuTable;  // never destroyed: used at exit
  return *table;
}

// The item bits that are state, not kind; FromFlags and InsertMenuItemA mask incoming flags with
// this, so stray bits never reach `state`.
constexpr UINT kStateBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT;

// Menu handles are kept in 32 bits; NewMenu only makes values below 2^32.
uint32_t Value(HMENU menu) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(menu)); }

// Looks the handle up in the table; the caller must hold T().mu. On a miss it sets
// ERROR_INVALID_MENU_HANDLE, which callers such as RemoveItem and GetMenuItemCount leave as the
// last error.
std::shared_ptr<Menu> Get(HMENU menu) {
  auto it = T().menus.find(Value(menu));
  if (menu == nullptr || it == T().menus.end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return it->second;
}

// Handles count up from 1 and never go back: the first menu is 0x80000000 | (1 << 2) = 0x80000004,
// the next 0x80000008. The high bit keeps them apart from window handles.
HMENU NewMenu(bool popup) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  uint32_t value = 0x80000000u | (T().next++ << 2);
  auto menu = std::make_shared<Menu>();
  menu->popup = popup;
  T().menus[value] = menu;
  return reinterpret_cast<HMENU>(static_cast<uintptr_t>(value));
}

// The menu and index of an item addressed by position or by command id
// (searching submenus depth first). Caller holds the lock.
bool Locate(HMENU menu, UINT item, UINT flags, std::shared_ptr<Menu>* owner, size_t* index) {
  // By position only the given menu is indexed, never its submenus; by command the loop below
  // walks submenus depth first.
  auto m = Get(menu);
  if (!m) return false;
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return false;
    *owner = m;
    *index = item;
    return true;
  }
  for (size_t i = 0; i < m->items.size(); ++i) {
    const Item& it = m->items[i];
    // Separators and popup items never match a command id, so a popup's (UINT)-1 id cannot be
    // found by command.
    if (!(it.type & MF_POPUP) && !(it.type & MF_SEPARATOR) && it.id == item) {
      *owner = m;
      *index = i;
      return true;
    }
    // The recursion passes the same flags; only the by-command branch reaches here, so submenus
    // are always searched by command.
    if ((it.type & MF_POPUP) && Locate(it.submenu, item, flags, owner, index)) return true;
  }
  return false;
}

// Shared by InsertMenuA, AppendMenuA and InsertMenuItemA. A popup item is refused unless its
// submenu is a live menu.
bool Insert(HMENU menu, UINT position, bool by_position, Item item) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto m = Get(menu);
  if (!m) return false;
  if (item.type & MF_POPUP) {
    if (!Get(item.submenu)) return false;
    item.id = static_cast<UINT>(-1);
  }
  // By command the item lands in whichever menu holds the found item, which may be a submenu. In
  // the test, inserting before command 300 puts "In sub" into the child ahead of "Deep".
  std::shared_ptr<Menu> owner = m;
  size_t index = m->items.size();
  if (by_position) {
    // A position past the end appends: position 99 in a 4-item menu gives index 4.
    index = std::min<size_t>(position, m->items.size());
  } else if (position != static_cast<UINT>(-1) &&
             !Locate(menu, position, MF_BYCOMMAND, &owner, &index)) {
    // By command with (UINT)-1, the item is appended to the top menu, as for AppendMenuA.
    SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
    return false;
  }
  owner->items.insert(owner->items.begin() + static_cast<ptrdiff_t>(index), std::move(item));
  return true;
}

// Turns MF_* flags into an Item. With MF_POPUP the UINT_PTR argument is the submenu handle,
// otherwise the command id. Text is kept only for text items; for separators, bitmaps and
// owner-drawn items it is ignored.
Item FromFlags(UINT flags, UINT_PTR id_or_submenu, LPCSTR text) {
  Item item;
  item.type = flags & (MF_SEPARATOR | MF_POPUP | MF_BITMAP | MF_OWNERDRAW);
  item.state = flags & kStateBits;
  if (item.type & MF_POPUP) {
    item.submenu = reinterpret_cast<HMENU>(id_or_submenu);
  } else {
    item.id = static_cast<UINT>(id_or_submenu);
  }
  if (!(item.type & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)) && text != nullptr) {
    item.text = text;
  }
  return item;
}

// Erases the entry before walking its items, so a menu reachable again through its own submenus is
// already gone from the table and the recursion stops. The local shared_ptr keeps the items alive
// while they are walked.
void DestroyLocked(uint32_t value) {
  auto it = T().menus.find(value);
  if (it == T().menus.end()) return;
  auto m = it->second;
  T().menus.erase(it);
  for (const Item& item : m->items) {
    if (item.type & MF_POPUP) DestroyLocked(Value(item.submenu));
  }
}

// Built through AppendMenuA, which takes T().mu itself, so this runs without the lock. The result
// has seven entries, separator included, with Restore grayed and Close as the default item.
HMENU MakeStandardSystemMenu() {
  HMENU menu = NewMenu(true);
  AppendMenuA(menu, MF_STRING | MF_GRAYED, SC_RESTORE, "&Restore");
  AppendMenuA(menu, MF_STRING, SC_MOVE, "&Move");
  AppendMenuA(menu, MF_STRING, SC_SIZE, "&Size");
  AppendMenuA(menu, MF_STRING, SC_MINIMIZE, "Mi&nimize");
  AppendMenuA(menu, MF_STRING, SC_MAXIMIZE, "Ma&ximize");
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING | MF_DEFAULT, SC_CLOSE, "&Close\tAlt+F4");
  return menu;
}

// Only tab, double quote and backslash are escaped. "&Close\tAlt+F4" is written as "&Close" with a
// backslash-t, so a dump line stays on one line.
std::string QuoteItem(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

namespace nvplat::ui {

// Yields null once the pick is answered, so the owner's dump drops the menu even before
// TrackPopupMenu's loop erases the entry.
HMENU OpenPopupMenu(HWND owner) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto it = T().open.find(HandleValue(owner));
  return it == T().open.end() || it->second.answered ? nullptr : it->second.menu;
}

// Id 0 means dismiss and is always accepted. Any other id must be an enabled command of the open
// menu or one of its submenus. Only the first answer counts; later calls return false.
bool ChooseFromOpenPopup(HWND owner, UINT id) {
  {
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    auto it = T().open.find(HandleValue(owner));
    if (it == T().open.end() || it->second.answered) return false;
    if (id != 0 && !MenuHasEnabledCommand(it->second.menu, id)) return false;
    it->second.answered = true;
    it->second.chosen = id;
  }
  // Posted after the lock is released. The loop in WaitForPersonsChoice rereads `answered` under
  // the lock once GetMessageA returns.
  PostLocal(owner, WM_NULL, 0, 0);  // wakes the menu's loop
  return true;
}

// Searches submenus too. A command that is missing, or whose item has MF_GRAYED or MF_DISABLED,
// gives false.
bool MenuHasEnabledCommand(HMENU menu, UINT id) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  if (!Locate(menu, id, MF_BYCOMMAND, &owner, &index)) return false;
  return (owner->items[index].state & (MF_GRAYED | MF_DISABLED)) == 0;
}

}  // namespace nvplat::ui

namespace nvplat {

// An empty chooser clears it. TrackPopupMenu copies it under the lock and calls the copy after
// releasing it.
void SetPopupMenuChooser(PopupMenuChooser chooser) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  T().chooser = std::move(chooser);
}

// Example: a bar with "Open" (40) and a submenu "Sub" holding "Deep" (300) dumps as "Open"=40 |
// "Sub" -> ["Deep"=300], with each text quoted. A grayed or disabled item gets " grayed".
std::string DumpMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto m = Get(menu);
  if (!m) return "(no menu)";
  std::string out;
  for (const Item& item : m->items) {
    if (!out.empty()) out += " | ";
    if (item.type & MF_SEPARATOR) {
      out += "---";
      continue;
    }
    out += QuoteItem(item.text);
    if (item.type & MF_POPUP) {
      out += " -> [" + DumpMenu(item.submenu) + "]";
    } else {
      out += "=" + std::to_string(item.id);
    }
    if (item.state & (MF_GRAYED | MF_DISABLED)) out += " grayed";
    if (item.state & MF_CHECKED) out += " checked";
    if (item.state & MF_DEFAULT) out += " default";
  }
  return out;
}

}  // namespace nvplat

namespace nvplat::ui {

// The same walk as DumpMenu, as JSON. An unknown handle gives an empty array instead of DumpMenu's
// "(no menu)".
nlohmann::json MenuJson(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  nlohmann::json out = nlohmann::json::array();
  auto m = Get(menu);
  if (!m) return out;
  for (const Item& item : m->items) {
    nlohmann::json j;
    if (item.type & MF_SEPARATOR) {
      j["separator"] = true;
      out.push_back(std::move(j));
      continue;
    }
    j["text"] = item.text;
    if (item.type & MF_POPUP) {
      j["items"] = MenuJson(item.submenu);
    } else {
      j["id"] = item.id;
    }
    if (item.state & (MF_GRAYED | MF_DISABLED)) j["grayed"] = true;
    if (item.state & MF_CHECKED) j["checked"] = true;
    if (item.state & MF_DEFAULT) j["default"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace nvplat::ui

using namespace nvplat::ui;

extern "C" {

HMENU CreateMenu() { return NewMenu(false); }
HMENU CreatePopupMenu() { return NewMenu(true); }

// Submenus reachable from the menu are destroyed with it (see DestroyLocked).
BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  if (!Get(menu)) return FALSE;
  DestroyLocked(Value(menu));
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  // The nullptr test keeps a null handle from counting as a menu even if value 0 were in the
  // table.
  return T().menus.count(Value(menu)) && menu != nullptr ? TRUE : FALSE;
}

// Each top-level window with WS_SYSMENU gets its own copy, made on first request. The copy is
// built outside the window lock, and the window's field is set afterward only if it still holds
// what was read first or a dead menu. If another thread stored a live copy in the meantime, the
// one made here is destroyed and theirs returned.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  HMENU existing = nullptr;
  {
    std::lock_guard<std::mutex> lock(M().mu);
    auto w = FindLocked(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // Child windows and windows without WS_SYSMENU have no system menu; null is returned without
    // setting an error.
    if ((w->style & WS_CHILD) || !(w->style & WS_SYSMENU)) return nullptr;
    existing = w->system_menu;
    // With revert, the field is cleared under the window lock and the old copy destroyed after it
    // is released. The call returns null, and the next non-revert call builds a fresh standard
    // menu.
    if (revert) w->system_menu = nullptr;
  }
  if (revert) {
    if (existing) DestroyMenu(existing);
    return nullptr;
  }
  // A stored handle whose menu was already destroyed is replaced, not returned.
  if (existing && IsMenu(existing)) return existing;
  HMENU made = MakeStandardSystemMenu();
  {
    std::lock_guard<std::mutex> lock(M().mu);
    auto w = FindLocked(hwnd);
    if (w && (w->system_menu == existing || !IsMenu(w->system_menu))) {
      w->system_menu = made;
      return made;
    }
    if (w) existing = w->system_menu;  // another thread made it meanwhile
  }
  DestroyMenu(made);
  return existing;
}

HMENU GetMenu(HWND hwnd) {
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  // Child windows cannot carry a menu bar, so they always report none.
  if (!w || (w->style & WS_CHILD)) return nullptr;
  return w->menu;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
  // The menu is checked before the window lock is taken. A null menu is allowed and removes the
  // bar.
  if (menu != nullptr && !IsMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(M().mu);
  auto w = FindLocked(hwnd);
  if (!w || (w->style & WS_CHILD)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  w->menu = menu;
  return TRUE;
}

BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_submenu, LPCSTR text) {
  return Insert(menu, position, (flags & MF_BYPOSITION) != 0, FromFlags(flags, id_or_submenu, text))
             ? TRUE
             : FALSE;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id_or_submenu, LPCSTR text) {
  // Position (UINT)-1 by position is clamped in Insert to the item count, so the item always goes
  // last.
  return Insert(menu, static_cast<UINT>(-1), true, FromFlags(flags, id_or_submenu, text)) ? TRUE
                                                                                           : FALSE;
}

BOOL InsertMenuItemA(HMENU menu, UINT position, BOOL by_position, const MENUITEMINFOA* info) {
  // cbSize must match exactly; a smaller or larger structure is refused with
  // ERROR_INVALID_PARAMETER.
  if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Item item;
  const UINT mask = info->fMask;
  // Without MIIM_TYPE or MIIM_FTYPE the item is a text item. MF_POPUP is never taken from fType,
  // only from MIIM_SUBMENU with a non-null hSubMenu below.
  UINT type = (mask & (MIIM_TYPE | MIIM_FTYPE)) ? info->fType : MFT_STRING;
  item.type = type & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW);
  bool text_item = !(item.type & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW));
  if (text_item && (mask & (MIIM_TYPE | MIIM_STRING)) && info->dwTypeData != nullptr) {
    item.text = info->dwTypeData;
  }
  if (mask & MIIM_STATE) item.state = info->fState & kStateBits;
  if (mask & MIIM_ID) item.id = info->wID;
  if ((mask & MIIM_SUBMENU) && info->hSubMenu != nullptr) {
    item.type |= MF_POPUP;
    item.submenu = info->hSubMenu;
  }
  if (mask & MIIM_CHECKMARKS) {
    item.checked = info->hbmpChecked;
    item.unchecked = info->hbmpUnchecked;
  }
  if (mask & MIIM_DATA) item.data = info->dwItemData;
  return Insert(menu, position, by_position != FALSE, std::move(item)) ? TRUE : FALSE;
}

// The item is copied before erase because the erase invalidates any reference into the vector.
// ERROR_MENU_ITEM_NOT_FOUND is set only when the menu itself is valid; otherwise Get's
// ERROR_INVALID_MENU_HANDLE stays.
static BOOL RemoveItem(HMENU menu, UINT position, UINT flags, bool destroy_submenu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  if (!Locate(menu, position, flags, &owner, &index)) {
    if (Get(menu)) SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
    return FALSE;
  }
  Item item = owner->items[index];
  owner->items.erase(owner->items.begin() + static_cast<ptrdiff_t>(index));
  if (destroy_submenu && (item.type & MF_POPUP)) DestroyLocked(Value(item.submenu));
  return TRUE;
}

// Detaches the item; a submenu it pointed to stays a live menu.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
  return RemoveItem(menu, position, flags, false);
}
// Also destroys the item's submenu and everything under it.
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  return RemoveItem(menu, position, flags, true);
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto m = Get(menu);
  // -1 for an invalid handle, with ERROR_INVALID_MENU_HANDLE set by Get.
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto m = Get(menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) {
    return static_cast<UINT>(-1);
  }
  const Item& item = m->items[static_cast<size_t>(position)];
  // Popup items and out-of-range positions both give (UINT)-1, so a caller cannot tell them apart
  // from this value alone.
  return (item.type & MF_POPUP) ? static_cast<UINT>(-1) : item.id;
}

HMENU GetSubMenu(HMENU menu, int position) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  auto m = Get(menu);
  if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
  const Item& item = m->items[static_cast<size_t>(position)];
  return (item.type & MF_POPUP) ? item.submenu : nullptr;
}

// With no buffer (or size <= 0) this returns the full text length. Otherwise it copies at most
// size-1 chars plus a terminator and returns the count copied. For "Past the end" (12 chars) and
// size 6, it copies "Past " and returns 5. An item that is not found gives 0 and an empty buffer.
int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  if (!Locate(menu, item, flags, &owner, &index)) {
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
  }
  const std::string& text = owner->items[index].text;
  if (buffer == nullptr || size <= 0) return static_cast<int>(text.size());
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  if (!Locate(menu, item, flags, &owner, &index)) return static_cast<UINT>(-1);
  const Item& it = owner->items[index];
  // For a popup item, the submenu's item count goes in bits 8 and up, with only the low byte of
  // flags kept. A submenu of 2 items with MF_POPUP (0x10) gives 0x210.
  UINT state = it.type | it.state;
  if (it.type & MF_POPUP) {
    auto sub = Get(it.submenu);
    state = (static_cast<UINT>(sub ? sub->items.size() : 0) << 8) | (state & 0xFF);
  }
  return state;
}

BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  // `enable` doubles as the lookup flags, so MF_BYPOSITION in it addresses by position. Only the
  // MF_GRAYED and MF_DISABLED bits of the old state are returned; MF_ENABLED (0) clears both. A
  // grayed item passed MF_ENABLED returns MF_GRAYED and becomes choosable.
  if (!Locate(menu, item, enable, &owner, &index)) return -1;
  Item& it = owner->items[index];
  UINT old = it.state & (MF_GRAYED | MF_DISABLED);
  it.state = (it.state & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return static_cast<BOOL>(old);
}

// As EnableMenuItem but for MF_CHECKED: `check` carries the lookup flags, the old checked bit is
// returned, and an item that is not found gives (DWORD)-1.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check) {
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::shared_ptr<Menu> owner;
  size_t index;
  if (!Locate(menu, item, check, &owner, &index)) return static_cast<DWORD>(-1);
  Item& it = owner->items[index];
  DWORD old = it.state & MF_CHECKED;
  it.state = (it.state & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

}  // extern "C"

namespace {

using nvplat::ui::HandleValue;

// The menu open for a person on the display until they pick or dismiss it;
// the id picked, 0 when dismissed (or when it cannot be shown: an owner of
// another thread, or a menu already open for the owner).
UINT WaitForPersonsChoice(HMENU menu, HWND owner) {
  // The owner must belong to the calling thread, because the loop below pumps this thread's queue
  // to see the owner's messages.
  nvplat::ui::Endpoint* endpoint = nullptr;
  {
    auto w = nvplat::ui::Find(owner);
    if (!w) return 0;
    std::lock_guard<std::mutex> lock(nvplat::ui::M().mu);
    if (w->thread_id != nvplat::ui::CurrentThreadId()) return 0;
    endpoint = w->endpoint;
  }
  const uint32_t key = HandleValue(owner);
  {
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    // One open menu per owner: a second TrackPopupMenu for the same owner while one is open
    // returns 0 at once.
    if (!T().open.emplace(key, OpenPopup{menu, false, 0}).second) return 0;
  }
  // Tells the display side the window tree changed, so the owner's dump now shows the open menu;
  // the same call after the loop shows it gone.
  nvplat::ui::NoteWindowChange(endpoint);
  SetTimer(owner, kDisplayCheckTimer, kDisplayCheckMs, nullptr);
  UINT chosen = 0;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(T().mu);
      const OpenPopup& open = T().open[key];
      if (open.answered) {
        chosen = open.chosen;
        break;
      }
    }
    MSG msg;
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT ends the menu as dismissed. It is posted again so the thread's own message loop
      // still sees it and exits.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // A queue error or the owner's destruction also dismisses the menu with 0.
    if (got < 0 || !IsWindow(owner)) break;
    if (msg.message == WM_TIMER && msg.hwnd == owner && msg.wParam == kDisplayCheckTimer) {
      // The check timer is swallowed here; if the display has gone, the wait ends as dismissed.
      if (!nvplat::ui::DisplayAttached()) break;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // The timer belongs to the owner; if the owner is gone, no timer is left to kill.
  if (IsWindow(owner)) KillTimer(owner, kDisplayCheckTimer);
  {
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    T().open.erase(key);
  }
  nvplat::ui::NoteWindowChange(endpoint);
  return chosen;
}

}  // namespace

extern "C" {

// WM_INITMENUPOPUP is sent synchronously first, so the owner can gray or check items before anyone
// picks. The pick comes from the chooser if one is set; otherwise from a person when there is an
// owner and a display; otherwise it is 0.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const RECT*) {
  if (!IsMenu(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  if (owner != nullptr && Find(owner)) {
    SendMessageA(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  }
  nvplat::PopupMenuChooser chooser;
  {
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    chooser = T().chooser;
  }
  UINT id = 0;
  if (chooser) {
    id = chooser(menu, owner);
  } else if (owner != nullptr && nvplat::ui::DisplayAttached()) {
    id = WaitForPersonsChoice(menu, owner);
  }
  // Every source is checked the same way: a grayed item, or an id not in the menu, counts as
  // nothing chosen.
  if (id != 0 && !MenuHasEnabledCommand(menu, id)) id = 0;  // not an item the user could pick
  // With TPM_RETURNCMD the id itself is returned (0 when none) and no WM_COMMAND is posted.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(id);
  if (id == 0) return FALSE;
  // The command is posted, not sent, so the owner sees it only when its queue is next pumped, as
  // Pump does in the tests.
  if (!(flags & TPM_NONOTIFY) && owner != nullptr) PostMessageA(owner, WM_COMMAND, id, 0);
  return TRUE;
}

}  // extern "C"
