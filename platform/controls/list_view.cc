// SysListView32: see list_view.h and win32/commctrl.h.
#include "list_view.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace nvplat::controls {
namespace {

// Longest text asked from the parent in one display-info or info-tip call.
constexpr int kTextBuffer = 1024;
// A pause longer than this starts a new type-ahead search.
constexpr DWORD kTypeAheadPause = 1000;
// Width given to an inserted column whose LVCOLUMNA lacks LVCF_WIDTH.
constexpr int kDefaultColumnWidth = 100;

// Milliseconds from the steady clock, cut to 32 bits. TypeAhead only subtracts two readings as
// unsigned values, so the difference stays right even when the 32-bit value wraps between them.
DWORD NowMs() {
  using namespace std::chrono;
  return static_cast<DWORD>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Coordinates are read as signed 16-bit words, so a point left of or above the client area comes
// out negative (0xFFFF becomes -1). That lets HitTest report LVHT_TOLEFT and LVHT_ABOVE.
POINT PointOf(LPARAM lparam) {
  return POINT{static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lparam))),
               static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lparam)))};
}

bool Inside(const RECT& r, POINT pt) {
  return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
}

// Bytes of a string the parent answered with: bounded, for a buffer of ours,
// by its size.
std::string Answer(const char* text, const char* ours, int size) {
  // Null or the callback marker yields "". Text left in our own buffer is read no further than its
  // size, because the parent may not terminate it. Text the parent points at elsewhere is read up
  // to 65536 bytes.
  if (text == nullptr || text == LPSTR_TEXTCALLBACKA) return "";
  if (text == ours) return std::string(text, strnlen(text, static_cast<size_t>(size)));
  return std::string(text, strnlen(text, 1 << 16));
}

}  // namespace

// The create parameters are ignored. Every other field starts from its default, so a new view is
// empty, with no focus, anchor or tip.
ListView::ListView(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

DWORD ListView::Style() const { return static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE)); }

RECT ListView::Client() const {
  RECT r{};
  GetClientRect(hwnd_, &r);
  return r;
}

// Only report view without LVS_NOCOLUMNHEADER reserves the header strip. Rows and hit tests
// subtract this height, so in every other view it is 0.
int ListView::HeaderHeight() const {
  return View() == LVS_REPORT && !(Style() & LVS_NOCOLUMNHEADER) ? kListViewHeaderHeight : 0;
}

int ListView::ColumnsWidth() const {
  int width = 0;
  for (const auto& c : columns_) width += c.width;
  return width;
}

// Number of items in one line of the layout. List view fills columns from top to bottom, so it is
// the rows that fit in the height. The icon views fill rows from left to right, so it is the cells
// that fit across. Report view is always 1. The minimum of 1 keeps the later divisions by per safe
// when the client area is empty.
int ListView::PerLine() const {
  RECT c = Client();
  switch (View()) {
    case LVS_LIST: return std::max<int>(1, c.bottom / kListViewRowHeight);
    case LVS_SMALLICON: return std::max<int>(1, c.right / kListViewListWidth);
    case LVS_ICON: return std::max<int>(1, c.right / kListViewIconCellWidth);
    default: return 1;
  }
}

// Number of lines that fit: rows for report, small-icon and icon views, columns for list view. It
// is at least 1, so paging and scrolling always move.
int ListView::LinesShown() const {
  RECT c = Client();
  switch (View()) {
    case LVS_REPORT: return std::max<int>(1, (c.bottom - HeaderHeight()) / kListViewRowHeight);
    case LVS_LIST: return std::max<int>(1, c.right / kListViewListWidth);
    case LVS_SMALLICON: return std::max<int>(1, c.bottom / kListViewRowHeight);
    default: return std::max<int>(1, c.bottom / kListViewIconCellHeight);
  }
}

// First and one-past-last index on screen. The first is top_ rounded down to the start of its
// line. For example, with per 4, top_ 6 and 3 lines shown, this gives first 4 and last min(Count,
// 16).
std::pair<int, int> ListView::ShownRange() const {
  int per = View() == LVS_REPORT ? 1 : PerLine();
  int first = top_ - top_ % per;
  int last = std::min(Count(), first + per * LinesShown());
  return {first, last};
}

// Places item i relative to the top line, so items above it get negative coordinates. `part` is an
// LVIR_ code. Any value it does not name returns the whole cell, as LVIR_BOUNDS does.
RECT ListView::ItemRect(int i, int part) const {
  RECT r{};
  int per = PerLine();
  switch (View()) {
    case LVS_REPORT: {
      int y = HeaderHeight() + (i - top_) * kListViewRowHeight;
      int width = columns_.empty() ? Client().right : ColumnsWidth();
      r = RECT{0, y, width, y + kListViewRowHeight};
      break;
    }
    case LVS_LIST: {
      // In list view items run down a column, so i / per is the item's column, counted from the
      // top item's column.
      int column = i / per - top_ / per;
      int x = column * kListViewListWidth, y = (i % per) * kListViewRowHeight;
      r = RECT{x, y, x + kListViewListWidth, y + kListViewRowHeight};
      break;
    }
    case LVS_SMALLICON: {
      int row = i / per - top_ / per;
      int x = (i % per) * kListViewListWidth, y = row * kListViewRowHeight;
      r = RECT{x, y, x + kListViewListWidth, y + kListViewRowHeight};
      break;
    }
    default: {
      int row = i / per - top_ / per;
      int x = (i % per) * kListViewIconCellWidth, y = row * kListViewIconCellHeight;
      r = RECT{x, y, x + kListViewIconCellWidth, y + kListViewIconCellHeight};
      break;
    }
  }
  // The state image, then the icon, then the label, left to right.
  LONG left = r.left;
  if (lists_[LVSIL_STATE] != nullptr) left += kListViewImageWidth;
  LONG icon_end = left + kListViewImageWidth;
  // In report view with columns, the label ends at the first column's edge, so subitem text does
  // not count as the label.
  LONG label_end = View() == LVS_REPORT && !columns_.empty() ? columns_[0].width : r.right;
  switch (part) {
    case LVIR_ICON: return RECT{left, r.top, std::min<LONG>(icon_end, r.right), r.bottom};
    // The label starts after the icon, but never past label_end, so a narrow first column gives an
    // empty label instead of an inverted one.
    case LVIR_LABEL: return RECT{std::min<LONG>(icon_end, label_end), r.top, label_end, r.bottom};
    case LVIR_SELECTBOUNDS: return RECT{left, r.top, label_end, r.bottom};
    default: return r;
  }
}

// Points above, left of or below the client area are rejected first. Below is tested only when the
// client has a height, so a zero-size view still hit-tests rows.
ListView::Hit ListView::HitTest(POINT pt) const {
  Hit hit;
  RECT client = Client();
  if (pt.y < 0) {
    hit.flags = LVHT_ABOVE;
    return hit;
  }
  if (pt.x < 0) {
    hit.flags = LVHT_TOLEFT;
    return hit;
  }
  if (pt.y >= client.bottom && client.bottom > 0) {
    hit.flags = LVHT_BELOW;
    return hit;
  }
  int per = PerLine();
  int i = -1;
  switch (View()) {
    case LVS_REPORT: {
      // A point in the header sets only `column` and leaves the item at -1. The button handlers
      // use column >= 0 to tell a header click from an item click.
      if (pt.y < HeaderHeight()) {
        int x = 0;
        for (size_t c = 0; c < columns_.size(); ++c) {
          if (pt.x >= x && pt.x < x + columns_[c].width) hit.column = static_cast<int>(c);
          x += columns_[c].width;
        }
        return hit;
      }
      i = top_ + (pt.y - HeaderHeight()) / kListViewRowHeight;
      break;
    }
    case LVS_LIST:
      // The screen column comes from x and the row within it from y. For example, with per 5 and
      // top_ 10, the second column's third row gives (2 + 1) * 5 + 2 = 17.
      i = (top_ / per + pt.x / kListViewListWidth) * per + pt.y / kListViewRowHeight;
      break;
    case LVS_SMALLICON:
      // A point right of the last whole cell hits nothing. Without this check the index would wrap
      // into the next row.
      if (pt.x / kListViewListWidth < per) {
        i = (top_ / per + pt.y / kListViewRowHeight) * per + pt.x / kListViewListWidth;
      }
      break;
    default:
      if (pt.x / kListViewIconCellWidth < per) {
        i = (top_ / per + pt.y / kListViewIconCellHeight) * per + pt.x / kListViewIconCellWidth;
      }
      break;
  }
  // The computed index may lie past the end or outside the item's own rectangle, so the bounds
  // rectangle confirms the hit.
  if (!Valid(i) || !Inside(ItemRect(i, LVIR_BOUNDS), pt)) return hit;
  hit.item = i;
  // The first image width of the bounds counts as the state icon, except in icon view. ClickItem
  // toggles check boxes only on this flag.
  if (lists_[LVSIL_STATE] != nullptr &&
      pt.x < ItemRect(i, LVIR_BOUNDS).left + kListViewImageWidth && View() != LVS_ICON) {
    hit.flags = LVHT_ONITEMSTATEICON;
  } else if (Inside(ItemRect(i, LVIR_ICON), pt)) {
    hit.flags = LVHT_ONITEMICON;
  } else {
    hit.flags = LVHT_ONITEMLABEL;
  }
  // Reports the subitem of the column under x rather than its position. Columns can map to any
  // subitem, and later columns overwrite earlier ones if they overlap.
  if (View() == LVS_REPORT) {
    int x = 0;
    for (const auto& c : columns_) {
      if (pt.x >= x && pt.x < x + c.width) hit.subitem = c.subitem;
      x += c.width;
    }
  }
  return hit;
}

// Scrolls by whole lines and by the least amount: an item above the top becomes the top line, and
// one below becomes the last shown line. For example, with per 1, 10 lines shown, top 0 and i 25,
// top becomes 16.
void ListView::EnsureVisible(int i) {
  int per = View() == LVS_REPORT ? 1 : PerLine();
  int lines = LinesShown();
  int line = i / per, top_line = top_ / per;
  if (line < top_line) top_line = line;
  if (line >= top_line + lines) top_line = line - lines + 1;
  if (top_line * per != top_) {
    top_ = top_line * per;
    // The tip belongs to an item that may no longer be under the pointer, and every shown row
    // moves, so all of them are repainted.
    HideTip();
    dirty_all_ = true;
    MarkDirty(0, -1);
  }
}

// Clamps the top line to between 0 and total_lines minus LinesShown, so the last page stays full.
// For example, with 23 items, per 1 and 10 lines shown, the top can go no lower than 13.
void ListView::ScrollLines(int lines) {
  int per = View() == LVS_REPORT ? 1 : PerLine();
  int total_lines = (Count() + per - 1) / per;
  int top_line = std::clamp(top_ / per + lines, 0, std::max(0, total_lines - LinesShown()));
  if (top_line * per != top_) {
    top_ = top_line * per;
    HideTip();
    dirty_all_ = true;
    MarkDirty(0, -1);
  }
}

// Writes the code into the caller's header, which NotifyParent sends. The parent's reply is the
// return value, and SetState and SetItem treat a nonzero reply to LVN_ITEMCHANGING as a veto.
LRESULT ListView::Notify(UINT code, NMHDR* header) {
  header->code = code;
  return NotifyParent(hwnd_, header);
}

// Sends LVN_GETDISPINFOW or LVN_GETDISPINFOA, as unicode_ selects. It offers a zeroed stack buffer
// of kTextBuffer units together with the item's stored state, image, lparam and indent. The parent
// may fill the buffer or point pszText elsewhere. The mask is read back so that an LVIF_DI_SETITEM
// the parent adds is seen.
void ListView::AskDisplayInfo(int i, int subitem, UINT mask, std::string* text, int* image) {
  Item& item = items_[static_cast<size_t>(i)];
  if (unicode_) {
    NMLVDISPINFOW info{};
    WCHAR buffer[kTextBuffer] = {};
    info.item = LVITEMW{mask,   i,           subitem,    item.state,  0,
                        buffer, kTextBuffer, item.image, item.lparam, item.indent};
    Notify(LVN_GETDISPINFOW, &info.hdr);
    if ((mask & LVIF_TEXT) && text) {
      // Only our buffer has a known size. An answer elsewhere is read up to 65536 units.
      size_t max = info.item.pszText == buffer ? kTextBuffer : (1 << 16);
      *text = info.item.pszText == LPSTR_TEXTCALLBACKW ? "" : Utf16ToUtf8(info.item.pszText, max);
    }
    if ((mask & LVIF_IMAGE) && image) *image = info.item.iImage;
    mask = info.item.mask;
  } else {
    NMLVDISPINFOA info{};
    char buffer[kTextBuffer] = {};
    info.item = LVITEMA{mask,   i,           subitem,    item.state,  0,
                        buffer, kTextBuffer, item.image, item.lparam, item.indent};
    Notify(LVN_GETDISPINFOA, &info.hdr);
    if ((mask & LVIF_TEXT) && text) *text = Answer(info.item.pszText, buffer, kTextBuffer);
    if ((mask & LVIF_IMAGE) && image) *image = info.item.iImage;
    mask = info.item.mask;
  }
  // The parent may have deleted items while it answered.
  if (!Valid(i)) return;
  // With LVIF_DI_SETITEM the parent asks the view to keep its answer. The item's text then stops
  // being a callback, and a kept image replaces I_IMAGECALLBACK. Subitem text is never kept.
  if (mask & LVIF_DI_SETITEM) {
    Item& kept = items_[static_cast<size_t>(i)];
    if ((mask & LVIF_TEXT) && text && subitem == 0) {
      kept.text = *text;
      kept.text_callback = false;
    }
    if ((mask & LVIF_IMAGE) && image) kept.image = *image;
  }
}

// Returns stored text, or the parent's answer when the item or subitem is marked as a callback. A
// subitem never set is empty and never asked for. Because the parent may delete items while
// answering, callers check Valid(i) again afterwards.
std::string ListView::TextOf(int i, int subitem) {
  const Item& item = items_[static_cast<size_t>(i)];
  bool callback;
  std::string text;
  if (subitem == 0) {
    callback = item.text_callback;
    text = item.text;
  } else {
    auto s = static_cast<size_t>(subitem);
    callback = s < item.sub_callback.size() && item.sub_callback[s];
    if (s < item.sub.size()) text = item.sub[s];
  }
  if (callback) AskDisplayInfo(i, subitem, LVIF_TEXT, &text, nullptr);
  return text;
}

int ListView::ImageOf(int i) {
  int image = items_[static_cast<size_t>(i)].image;
  if (image == I_IMAGECALLBACK) AskDisplayInfo(i, 0, LVIF_IMAGE, nullptr, &image);
  return image;
}

// Applies `state` under `mask`. For example, old SELECTED with state 0 and mask FOCUSED leaves
// SELECTED unchanged, which returns true with no notice. Otherwise it sends LVN_ITEMCHANGING,
// stores the state and LVN_ITEMCHANGED follows, in that order.
bool ListView::SetState(int i, UINT state, UINT mask) {
  UINT old = items_[static_cast<size_t>(i)].state;
  UINT now = (old & ~mask) | (state & mask);
  if (now == old) return true;
  // The old focus, and with LVS_SINGLESEL the old selection, go first.
  if ((now & LVIS_FOCUSED) && !(old & LVIS_FOCUSED) && Valid(focused_) && focused_ != i) {
    SetState(focused_, 0, LVIS_FOCUSED);
  }
  if ((now & LVIS_SELECTED) && !(old & LVIS_SELECTED) && (Style() & LVS_SINGLESEL)) {
    for (int k = 0; k < Count(); ++k) {
      if (k != i && (items_[static_cast<size_t>(k)].state & LVIS_SELECTED))
        SetState(k, 0, LVIS_SELECTED);
    }
  }
  // The recursive calls notify the parent, which may delete items, so i is checked before it is
  // used again.
  if (!Valid(i)) return false;
  NMLISTVIEW change{};
  change.iItem = i;
  change.uNewState = now;
  change.uOldState = old;
  change.uChanged = LVIF_STATE;
  change.lParam = items_[static_cast<size_t>(i)].lparam;
  // A nonzero reply vetoes the change and leaves the state as it was. The parent may also delete
  // the item while answering.
  if (Notify(LVN_ITEMCHANGING, &change.hdr) != 0 || !Valid(i)) return false;
  items_[static_cast<size_t>(i)].state = now;
  if (now & LVIS_FOCUSED)
    focused_ = i;
  else if (focused_ == i)
    focused_ = -1;
  MarkDirty(i, i);
  Notify(LVN_ITEMCHANGED, &change.hdr);
  return true;
}

// Clears every other selection, each with its own notices, and then selects and focuses i. With i
// = -1 it only clears.
void ListView::SelectOnly(int i) {
  for (int k = 0; k < Count(); ++k) {
    if (k != i && (items_[static_cast<size_t>(k)].state & LVIS_SELECTED))
      SetState(k, 0, LVIS_SELECTED);
  }
  if (Valid(i)) SetState(i, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

// The range is inclusive in either order. Only items whose selection actually differs are changed
// and notified.
void ListView::SelectRange(int from, int to) {
  if (from > to) std::swap(from, to);
  for (int k = 0; k < Count(); ++k) {
    bool want = k >= from && k <= to;
    if (want != ((items_[static_cast<size_t>(k)].state & LVIS_SELECTED) != 0)) {
      SetState(k, want ? LVIS_SELECTED : 0, LVIS_SELECTED);
    }
  }
}

// Cases are tried in order: a checkbox state-icon click, ctrl toggling one item, shift selecting
// from the anchor to the item, then a plain click. With LVS_SINGLESEL, ctrl and shift act like a
// plain click.
void ListView::ClickItem(const Hit& hit, WPARAM keys) {
  bool multi = !(Style() & LVS_SINGLESEL);
  if (!Valid(hit.item)) {
    // A click on empty space clears the selection, unless ctrl or shift is held.
    if (!(keys & (MK_CONTROL | MK_SHIFT))) SelectOnly(-1);
    return;
  }
  int i = hit.item;
  if ((ex_style_ & LVS_EX_CHECKBOXES) && hit.flags == LVHT_ONITEMSTATEICON) {
    // State image 2 counts as checked, and any other value as unchecked. A click sets 1 if the
    // item was checked and 2 otherwise, without touching the selection.
    UINT checked =
        (items_[static_cast<size_t>(i)].state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
    SetState(i, INDEXTOSTATEIMAGEMASK(checked ? 1 : 2), LVIS_STATEIMAGEMASK);
    return;
  }
  if (multi && (keys & MK_CONTROL)) {
    UINT selected = items_[static_cast<size_t>(i)].state & LVIS_SELECTED;
    SetState(i, (selected ? 0 : LVIS_SELECTED) | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    anchor_ = i;
  } else if (multi && (keys & MK_SHIFT) && Valid(anchor_)) {
    SelectRange(anchor_, i);
    if (Valid(i)) SetState(i, LVIS_FOCUSED, LVIS_FOCUSED);
  } else {
    SelectOnly(i);
    anchor_ = i;
  }
}

// Activation changes no state, so the old and new states are both the current one. uKeyFlags
// carries only ctrl and shift, and an item of -1 sends zero state and lparam.
void ListView::SendItemActivate(UINT code, const Hit& hit, POINT pt, WPARAM keys) {
  NMITEMACTIVATE info{};
  info.iItem = hit.item;
  info.iSubItem = hit.subitem;
  info.ptAction = pt;
  if (Valid(hit.item)) {
    info.uNewState = info.uOldState = items_[static_cast<size_t>(hit.item)].state;
    info.lParam = items_[static_cast<size_t>(hit.item)].lparam;
  }
  info.uKeyFlags = static_cast<UINT>(keys & (MK_CONTROL | MK_SHIFT));
  Notify(code, &info.hdr);
}

// LVN_KEYDOWN is sent for every key, even when the list is empty. Down moves one line (per items)
// in the icon views and one item otherwise. Right moves a column (per items) in list view, one
// item in the icon views, and does nothing in report view. For example, in list view with per 5,
// VK_RIGHT from 7 goes to 12.
void ListView::KeyDown(UINT key) {
  NMLVKEYDOWN down{};
  down.wVKey = static_cast<WORD>(key);
  Notify(LVN_KEYDOWN, &down.hdr);
  if (Count() == 0) return;
  int from = Valid(focused_) ? focused_ : -1;
  int per = PerLine();
  int step_down = View() == LVS_ICON || View() == LVS_SMALLICON ? per : 1;
  int step_right = View() == LVS_LIST ? per : View() == LVS_REPORT ? 0 : 1;
  int page = View() == LVS_REPORT ? LinesShown() : per * LinesShown();
  int to = from;
  switch (key) {
    // With nothing focused, every arrow goes to item 0.
    case VK_DOWN: to = from < 0 ? 0 : from + step_down; break;
    case VK_UP: to = from < 0 ? 0 : from - step_down; break;
    case VK_RIGHT: to = from < 0 ? 0 : from + step_right; break;
    case VK_LEFT: to = from < 0 ? 0 : from - step_right; break;
    case VK_HOME: to = 0; break;
    case VK_END: to = Count() - 1; break;
    // A page is LinesShown rows in report view, or per * LinesShown items elsewhere. Page down
    // stops at the last item and page up at 0.
    case VK_NEXT: to = std::min(Count() - 1, std::max(from, 0) + page); break;
    case VK_PRIOR: to = std::max(0, from - page); break;
    // Space toggles the focused item's check box, or selects it without clearing other selections,
    // and does not scroll.
    case VK_SPACE:
      if (!Valid(from)) return;
      if (ex_style_ & LVS_EX_CHECKBOXES) {
        bool checked = (items_[static_cast<size_t>(from)].state & LVIS_STATEIMAGEMASK) ==
                       INDEXTOSTATEIMAGEMASK(2);
        SetState(from, INDEXTOSTATEIMAGEMASK(checked ? 1 : 2), LVIS_STATEIMAGEMASK);
      } else {
        SetState(from, LVIS_SELECTED, LVIS_SELECTED);
      }
      return;
    case VK_RETURN: {
      NMHDR header{};
      Notify(NM_RETURN, &header);
      if (Valid(focused_)) {
        Hit hit;
        hit.item = focused_;
        SendItemActivate(LVN_ITEMACTIVATE, hit, POINT{0, 0}, 0);
      }
      return;
    }
    default: return;
  }
  // A move past either end is ignored rather than clamped to the last item.
  if (to == from || !Valid(to)) return;
  SelectOnly(to);
  anchor_ = to;
  EnsureVisible(to);
}

// Collects characters into a case-insensitive prefix search while each arrives within
// kTypeAheadPause ms of the last. It scans every item once, wrapping past the end, and selects,
// anchors and scrolls to the first match.
void ListView::TypeAhead(unsigned char ch) {
  // Characters below 0x20, such as Enter and Backspace, never start or extend a search.
  if (ch < 0x20 || Count() == 0) return;
  DWORD now = NowMs();
  if (now - search_time_ > kTypeAheadPause) search_.clear();
  search_time_ = now;
  search_ += static_cast<char>(ch);
  // A new search starts after the focused item; a longer one may stay on it.
  int start = Valid(focused_) ? focused_ + (search_.size() == 1 ? 1 : 0) : 0;
  for (int n = 0; n < Count(); ++n) {
    int i = (start + n) % Count();
    std::string text = TextOf(i, 0);
    if (text.size() >= search_.size() &&
        strncasecmp(text.c_str(), search_.c_str(), search_.size()) == 0) {
      SelectOnly(i);
      anchor_ = i;
      EnsureVisible(i);
      return;
    }
  }
}

// Forgets the tip's item and text and pops the tooltip if one exists. Its window is kept for the
// next hover.
void ListView::HideTip() {
  tip_item_ = -1;
  tip_text_.clear();
  if (tip_ != nullptr) SendMessageA(tip_, TTM_POP, 0, 0);
}

// Only with LVS_EX_INFOTIP. The parent is asked for the hovered item's tip, and an empty answer
// hides any tip shown.
void ListView::Hover(POINT pt) {
  if (!(ex_style_ & LVS_EX_INFOTIP)) return;
  Hit hit = HitTest(pt);
  if (!Valid(hit.item)) {
    HideTip();
    return;
  }
  int i = hit.item;
  // The A and W requests differ only in the width of the text.
  auto ask = [&](auto& info, auto* buffer, UINT code) {
    info.dwFlags = LVGIT_UNFOLDED;
    info.pszText = buffer;
    info.cchTextMax = kTextBuffer;
    info.iItem = i;
    info.lParam = items_[static_cast<size_t>(i)].lparam;
    Notify(code, &info.hdr);
  };
  std::string tip;
  if (unicode_) {
    WCHAR buffer[kTextBuffer] = {};
    NMLVGETINFOTIPW info{};
    ask(info, buffer, LVN_GETINFOTIPW);
    tip = Utf16ToUtf8(buffer, kTextBuffer);
  } else {
    char buffer[kTextBuffer] = {};
    NMLVGETINFOTIPA info{};
    ask(info, buffer, LVN_GETINFOTIPA);
    tip = std::string(buffer, strnlen(buffer, kTextBuffer));
  }
  // The parent may delete the item while answering, so the tip is shown only for an item that
  // still exists.
  if (tip.empty() || !Valid(i)) {
    HideTip();
    return;
  }
  // The tooltip is created on the first tip and gets one tool bound to the view. Later hovers only
  // replace its text and reactivate tracking.
  if (tip_ == nullptr) {
    tip_ = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0,
                           0, hwnd_, nullptr, nullptr, nullptr);
    if (tip_ == nullptr) return;
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = hwnd_;
    SendMessageA(tip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  }
  TTTOOLINFOA tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = hwnd_;
  tool.lpszText = tip.data();
  SendMessageA(tip_, TTM_UPDATETIPTEXTA, 0, reinterpret_cast<LPARAM>(&tool));
  SendMessageA(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
  tip_item_ = i;
  tip_text_ = tip;
}

// last < first marks every item. Single items are kept up to 4096, after which everything is
// marked. The item whose display info is being asked for is skipped, so a redraw the parent
// requests while answering does not queue it again. At most one WM_PAINT is posted until Paint
// runs.
void ListView::MarkDirty(int first, int last) {
  if (last < first) {
    dirty_all_ = true;
  } else if (!dirty_all_) {
    for (int i = first; i <= last && dirty_.size() < 4096; ++i) {
      if (i != painting_) dirty_.insert(i);
    }
    if (dirty_.size() >= 4096) dirty_all_ = true;
  }
  // If the post fails, paint_posted_ stays false, so the next mark tries again.
  if (!paint_posted_) paint_posted_ = PostMessageA(hwnd_, WM_PAINT, 0, 0) != FALSE;
}

// Paint here means asking the parent for callback text and images of dirty items in the shown
// range. Marks outside that range are discarded.
void ListView::Paint() {
  paint_posted_ = false;
  auto [first, last] = ShownRange();
  std::vector<int> todo;
  for (int i = first; i < last; ++i) {
    if (dirty_all_ || dirty_.count(i)) todo.push_back(i);
  }
  // The marks are cleared before asking the parent, so marks it makes while answering survive for
  // the next WM_PAINT, which MarkDirty posts again.
  dirty_.clear();
  dirty_all_ = false;
  // Drawing an item asks the parent for what it supplies itself; a redraw
  // the parent asks for while answering is already being served.
  for (int i : todo) {
    if (!Valid(i)) continue;
    const Item& item = items_[static_cast<size_t>(i)];
    UINT mask =
        (item.text_callback ? LVIF_TEXT : 0) | (item.image == I_IMAGECALLBACK ? LVIF_IMAGE : 0);
    if (mask == 0) continue;
    painting_ = i;
    std::string text;
    int image = 0;
    AskDisplayInfo(i, 0, mask, &text, &image);
    painting_ = -1;
  }
}

// Recomputes focused_ from the item states after items have moved; if several are marked, the last
// one wins. An anchor past the end is dropped, and a top past the end resets to 0.
void ListView::FixIndexes() {
  focused_ = -1;
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<size_t>(i)].state & LVIS_FOCUSED) focused_ = i;
  }
  if (!Valid(anchor_)) anchor_ = -1;
  if (top_ >= Count()) top_ = 0;
}

// Inserts only at subitem 0, and an iItem past the end appends. With a sort style and stored text,
// iItem is ignored: the item goes before the first item it sorts ahead of, after any equal ones.
// For example, ascending "b" and "d" with "C" inserted gives index 1.
LRESULT ListView::InsertItem(const LVITEMA* in) {
  if (in == nullptr || in->iSubItem != 0 || in->iItem < 0) return -1;
  Item item;
  if (in->mask & LVIF_TEXT) {
    if (in->pszText == LPSTR_TEXTCALLBACKA) {
      item.text_callback = true;
    } else if (in->pszText != nullptr) {
      item.text = in->pszText;
    }
  }
  if (in->mask & LVIF_IMAGE) item.image = in->iImage;
  if (in->mask & LVIF_PARAM) item.lparam = in->lParam;
  if (in->mask & LVIF_INDENT) item.indent = in->iIndent;
  UINT state = (in->mask & LVIF_STATE) ? in->state & in->stateMask : 0;
  int at = std::min(in->iItem, Count());
  DWORD style = Style();
  if ((style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) && !item.text_callback) {
    bool down = (style & LVS_SORTDESCENDING) != 0;
    auto before = [&](const Item& other) {
      int c = strcasecmp(item.text.c_str(), other.text.c_str());
      return down ? c > 0 : c < 0;
    };
    at = static_cast<int>(std::find_if(items_.begin(), items_.end(), before) - items_.begin());
  }
  items_.insert(items_.begin() + at, std::move(item));
  // Items at or after the insertion point shift down one, so the focus and anchor indexes follow
  // them.
  if (focused_ >= at) ++focused_;
  if (anchor_ >= at) ++anchor_;
  NMLISTVIEW inserted{};
  inserted.iItem = at;
  inserted.lParam = items_[static_cast<size_t>(at)].lparam;
  Notify(LVN_INSERTITEM, &inserted.hdr);
  // The initial state is applied after LVN_INSERTITEM through SetState, so it brings change
  // notices and single-selection rules. The parent may have deleted the item while handling the
  // insert notice.
  if (Valid(at) && state != 0) SetState(at, state, state);
  auto [first, last] = ShownRange();
  // Every shown row from the insertion point down moves, so all of them are repainted.
  if (at < last) MarkDirty(std::max(at, first), last - 1);
  return at;
}

// The parent learns of the deletion first and may delete items itself, so the index is checked
// again before erasing.
bool ListView::DeleteItem(int i) {
  if (!Valid(i)) return false;
  NMLISTVIEW deleted{};
  deleted.iItem = i;
  deleted.lParam = items_[static_cast<size_t>(i)].lparam;
  Notify(LVN_DELETEITEM, &deleted.hdr);
  if (!Valid(i)) return false;
  items_.erase(items_.begin() + i);
  if (tip_item_ == i) HideTip();
  if (tip_item_ > i) --tip_item_;
  if (anchor_ == i) anchor_ = -1;
  if (anchor_ > i) --anchor_;
  FixIndexes();
  MarkDirty(0, -1);
  return true;
}

// A nonzero reply to LVN_DELETEALLITEMS suppresses the per-item LVN_DELETEITEM notices. The items
// are cleared either way, and the result is always TRUE.
LRESULT ListView::DeleteAll() {
  NMLISTVIEW all{};
  all.iItem = -1;
  bool each = Notify(LVN_DELETEALLITEMS, &all.hdr) == 0;
  // Count() is read on each pass because the parent may delete items while handling a notice.
  for (int i = 0; each && i < Count(); ++i) {
    NMLISTVIEW deleted{};
    deleted.iItem = i;
    deleted.lParam = items_[static_cast<size_t>(i)].lparam;
    Notify(LVN_DELETEITEM, &deleted.hdr);
  }
  items_.clear();
  HideTip();
  focused_ = anchor_ = -1;
  top_ = 0;
  MarkDirty(0, -1);
  return TRUE;
}

// Text is fetched first because answering it may make the parent delete items, so i is checked
// again after it and after the image. Text is copied only into a real buffer of the caller's, and
// the state is masked by stateMask.
bool ListView::GetItem(LVITEMA* out) {
  if (out == nullptr || !Valid(out->iItem) || out->iSubItem < 0) return false;
  int i = out->iItem;
  if (out->mask & LVIF_TEXT) {
    std::string text = TextOf(i, out->iSubItem);
    if (!Valid(i)) return false;
    if (out->pszText != nullptr && out->pszText != LPSTR_TEXTCALLBACKA)
      CopyOut(text, out->pszText, out->cchTextMax);
  }
  if (out->mask & LVIF_IMAGE) out->iImage = ImageOf(i);
  if (!Valid(i)) return false;
  const Item& item = items_[static_cast<size_t>(i)];
  if (out->mask & LVIF_PARAM) out->lParam = item.lparam;
  if (out->mask & LVIF_STATE) out->state = item.state & out->stateMask;
  if (out->mask & LVIF_INDENT) out->iIndent = item.indent;
  return true;
}

// A subitem above 0 takes text only, growing its vectors to hold index s. For example, on subitem
// 2, mask LVIF_IMAGE returns false while mask 0 returns true. Item fields change under one
// vetoable LVN_ITEMCHANGING, and state goes through SetState with its own notices.
bool ListView::SetItem(const LVITEMA* in) {
  if (in == nullptr || !Valid(in->iItem) || in->iSubItem < 0) return false;
  int i = in->iItem;
  if (in->iSubItem > 0) {
    if (!(in->mask & LVIF_TEXT)) return in->mask == 0;
    Item& item = items_[static_cast<size_t>(i)];
    auto s = static_cast<size_t>(in->iSubItem);
    if (item.sub.size() <= s) {
      item.sub.resize(s + 1);
      item.sub_callback.resize(s + 1);
    }
    item.sub_callback[s] = in->pszText == LPSTR_TEXTCALLBACKA;
    item.sub[s] = in->pszText && in->pszText != LPSTR_TEXTCALLBACKA ? in->pszText : "";
    MarkDirty(i, i);
    return true;
  }
  UINT changed = in->mask & (LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM | LVIF_INDENT);
  if (changed) {
    NMLISTVIEW change{};
    change.iItem = i;
    change.uChanged = changed;
    change.uNewState = change.uOldState = items_[static_cast<size_t>(i)].state;
    change.lParam = items_[static_cast<size_t>(i)].lparam;
    if (Notify(LVN_ITEMCHANGING, &change.hdr) != 0 || !Valid(i)) return false;
    Item& item = items_[static_cast<size_t>(i)];
    if (in->mask & LVIF_TEXT) {
      item.text_callback = in->pszText == LPSTR_TEXTCALLBACKA;
      item.text = in->pszText && !item.text_callback ? in->pszText : "";
    }
    if (in->mask & LVIF_IMAGE) item.image = in->iImage;
    if (in->mask & LVIF_PARAM) item.lparam = in->lParam;
    if (in->mask & LVIF_INDENT) item.indent = in->iIndent;
    MarkDirty(i, i);
    Notify(LVN_ITEMCHANGED, &change.hdr);
  }
  if ((in->mask & LVIF_STATE) && Valid(i)) return SetState(i, in->state, in->stateMask);
  return true;
}

// Every wanted LVNI_ state flag must be set on the item. Without direction flags the search runs
// forward from start + 1, so -1 begins at item 0. Direction flags need a real start. For example,
// in icon view with per 4, LVNI_BELOW from 5 tries 9, 13 and so on.
LRESULT ListView::GetNextItem(int start, UINT flags) const {
  UINT want = flags & (LVNI_FOCUSED | LVNI_SELECTED | LVNI_CUT | LVNI_DROPHILITED);
  auto matches = [&](int i) {
    UINT state = items_[static_cast<size_t>(i)].state;
    return ((want & LVNI_FOCUSED) == 0 || (state & LVIS_FOCUSED)) &&
           ((want & LVNI_SELECTED) == 0 || (state & LVIS_SELECTED)) &&
           ((want & LVNI_CUT) == 0 || (state & LVIS_CUT)) &&
           ((want & LVNI_DROPHILITED) == 0 || (state & LVIS_DROPHILITED));
  };
  if (start < -1 || start >= Count()) return -1;
  int step = 1;
  int per = PerLine();
  if (flags & (LVNI_ABOVE | LVNI_BELOW | LVNI_TOLEFT | LVNI_TORIGHT)) {
    if (start < 0) return -1;
    bool icons = View() == LVS_ICON || View() == LVS_SMALLICON;
    if (flags & LVNI_BELOW) step = icons ? per : 1;
    if (flags & LVNI_ABOVE) step = icons ? -per : -1;
    // Horizontal flags are applied last, so they override a vertical one. In report view left and
    // right have no step and return -1.
    if (flags & LVNI_TORIGHT) step = View() == LVS_LIST ? per : icons ? 1 : 0;
    if (flags & LVNI_TOLEFT) step = View() == LVS_LIST ? -per : icons ? -1 : 0;
    if (step == 0) return -1;
  }
  for (int i = start + step; i >= 0 && i < Count(); i += step) {
    if (matches(i)) return i;
  }
  return -1;
}

// Searches after start, stopping at the end unless LVFI_WRAP is set. With wrap it checks n items
// and reaches start last: for 5 items from 3, the order is 4, 0, 1, 2, 3. Without a string flag or
// text, LVFI_PARAM alone decides, or the first item tried matches.
LRESULT ListView::FindItem(int start, const LVFINDINFOA* find) {
  if (find == nullptr || start < -1 || start >= Count() || Count() == 0) return -1;
  bool by_text = (find->flags & (LVFI_STRING | LVFI_PARTIAL)) && find->psz != nullptr;
  std::string wanted = by_text ? find->psz : "";
  int n = Count();
  int limit = (find->flags & LVFI_WRAP) ? n : n - (start + 1);
  for (int k = 0; k < limit; ++k) {
    int i = (start + 1 + k) % n;
    // TextOf may lead the parent to delete items, which ends the search.
    if (!Valid(i)) return -1;
    if ((find->flags & LVFI_PARAM) && items_[static_cast<size_t>(i)].lparam != find->lParam)
      continue;
    if (by_text) {
      std::string text = TextOf(i, 0);
      bool hit = (find->flags & LVFI_PARTIAL)
                     ? strncasecmp(text.c_str(), wanted.c_str(), wanted.size()) == 0
                     : strcasecmp(text.c_str(), wanted.c_str()) == 0;
      if (!hit) continue;
    }
    return i;
  }
  return -1;
}

// Sorts by comparing lParams copied beforehand, so the callback never sees items mid-move. The
// stable sort keeps equal items in order. The anchor is dropped and the focus is recomputed from
// the states.
bool ListView::Sort(LPARAM sort, PFNLVCOMPARE compare) {
  if (compare == nullptr) return false;
  // The callback may read the list while it sorts; the items move only
  // once the order is known.
  std::vector<size_t> order(items_.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<LPARAM> params(items_.size());
  for (size_t k = 0; k < items_.size(); ++k) params[k] = items_[k].lparam;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare(params[a], params[b], sort) < 0; });
  // If the callback changed the number of items while sorting, the computed order no longer fits,
  // so nothing moves.
  if (order.size() != items_.size()) return false;  // the callback changed the list
  std::vector<Item> sorted;
  sorted.reserve(items_.size());
  for (size_t k : order) sorted.push_back(std::move(items_[k]));
  items_ = std::move(sorted);
  anchor_ = -1;
  HideTip();
  FixIndexes();
  MarkDirty(0, -1);
  return true;
}

// wparam is read as a signed index, so -1 reaches the "all items" and "from the start" forms.
LRESULT ListView::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  int index = static_cast<int>(static_cast<LONG_PTR>(wparam));
  switch (msg) {
    case WM_DESTROY:
      if (tip_ != nullptr) DestroyWindow(tip_);
      tip_ = nullptr;
      return 0;
    case WM_PAINT: Paint(); return 0;
    case WM_SHOWWINDOW:
    // Any size or visibility change marks every item, and default processing still runs.
    case WM_SIZE: MarkDirty(0, -1); return DefWindowProcA(hwnd_, msg, wparam, lparam);
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      NMHDR header{};
      Notify(msg == WM_SETFOCUS ? NM_SETFOCUS : NM_KILLFOCUS, &header);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd_);
      left_down_ = HitTest(PointOf(lparam));
      left_pressed_ = true;
      // An item click selects on button down. A header click waits for button up, which decides
      // the column click.
      if (left_down_.column < 0) ClickItem(left_down_, wparam);
      return 0;
    }
    case WM_LBUTTONUP: {
      // An up with no matching down, such as the one that ends a double click, is ignored.
      if (!left_pressed_) return 0;
      left_pressed_ = false;
      POINT pt = PointOf(lparam);
      if (left_down_.column >= 0) {
        Hit up = HitTest(pt);
        // LVN_COLUMNCLICK is sent only when the button goes up over the same column and
        // LVS_NOSORTHEADER is not set. The notice carries the column's subitem.
        if (up.column == left_down_.column && !(Style() & LVS_NOSORTHEADER)) {
          NMLISTVIEW click{};
          click.iItem = -1;
          click.iSubItem = columns_[static_cast<size_t>(up.column)].subitem;
          click.ptAction = pt;
          Notify(LVN_COLUMNCLICK, &click.hdr);
        }
        return 0;
      }
      // NM_CLICK reports the item hit at button down, together with the point of release.
      SendItemActivate(NM_CLICK, left_down_, pt, wparam);
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      SetFocus(hwnd_);
      left_pressed_ = false;  // the button going up ends the double click, no second NM_CLICK
      POINT pt = PointOf(lparam);
      Hit hit = HitTest(pt);
      if (hit.column >= 0) return 0;
      SendItemActivate(NM_DBLCLK, hit, pt, wparam);
      if (Valid(hit.item)) SendItemActivate(LVN_ITEMACTIVATE, hit, pt, wparam);
      return 0;
    }
    case WM_RBUTTONDOWN: {
      SetFocus(hwnd_);
      Hit hit = HitTest(PointOf(lparam));
      // Right-clicking an unselected item selects it alone. Right-clicking a selected item keeps
      // the whole current selection.
      if (Valid(hit.item) && !(items_[static_cast<size_t>(hit.item)].state & LVIS_SELECTED)) {
        SelectOnly(hit.item);
        anchor_ = hit.item;
      }
      right_pressed_ = true;
      return 0;
    }
    case WM_RBUTTONUP: {
      if (!right_pressed_) return 0;
      right_pressed_ = false;
      POINT pt = PointOf(lparam);
      SendItemActivate(NM_RCLICK, HitTest(pt), pt, wparam);
      return 0;
    }
    case WM_MOUSEMOVE:
      // The tip hides once the pointer moves off the item it describes.
      if (tip_item_ >= 0 && HitTest(PointOf(lparam)).item != tip_item_) HideTip();
      return 0;
    case WM_MOUSEHOVER: Hover(PointOf(lparam)); return 0;
    case WM_MOUSELEAVE: HideTip(); return 0;
    case WM_KEYDOWN: KeyDown(static_cast<UINT>(wparam)); return 0;
    case WM_CHAR: TypeAhead(static_cast<unsigned char>(wparam)); return 0;

    case LVM_GETITEMCOUNT: return Count();
    // With LVS_OWNERDATA, the count resizes the list with callback items, up to 100000000, and can
    // grow or shrink it. Otherwise it only reserves room and the count is unchanged.
    case LVM_SETITEMCOUNT:
      if (Style() & LVS_OWNERDATA) {
        // A virtual list: the parent supplies every item's text and image.
        Item blank;
        blank.text_callback = true;
        blank.image = I_IMAGECALLBACK;
        items_.resize(std::min<size_t>(wparam, 100'000'000), blank);
        FixIndexes();
        MarkDirty(0, -1);
      } else {
        items_.reserve(std::min<size_t>(wparam, 100'000'000));
      }
      return TRUE;
    case LVM_INSERTITEMA: return InsertItem(reinterpret_cast<const LVITEMA*>(lparam));
    case LVM_DELETEITEM: return DeleteItem(index) ? TRUE : FALSE;
    case LVM_DELETEALLITEMS: return DeleteAll();
    case LVM_GETITEMA: return GetItem(reinterpret_cast<LVITEMA*>(lparam)) ? TRUE : FALSE;
    case LVM_SETITEMA: return SetItem(reinterpret_cast<const LVITEMA*>(lparam)) ? TRUE : FALSE;
    case LVM_GETITEMTEXTA: {
      auto* item = reinterpret_cast<LVITEMA*>(lparam);
      if (item == nullptr || !Valid(index) || item->iSubItem < 0) return 0;
      std::string text = TextOf(index, item->iSubItem);
      return CopyOut(text, item->pszText, item->cchTextMax);
    }
    case LVM_SETITEMTEXTA: {
      auto* item = reinterpret_cast<const LVITEMA*>(lparam);
      if (item == nullptr || !Valid(index)) return FALSE;
      LVITEMA change{};
      change.mask = LVIF_TEXT;
      change.iItem = index;
      change.iSubItem = item->iSubItem;
      change.pszText = item->pszText;
      return SetItem(&change) ? TRUE : FALSE;
    }
    case LVM_SETITEMSTATE: {
      auto* item = reinterpret_cast<const LVITEMA*>(lparam);
      if (item == nullptr) return FALSE;
      // Index -1 applies the state to every item, one notice each, and always returns TRUE even if
      // some were vetoed.
      if (index == -1) {
        for (int i = 0; i < Count(); ++i) SetState(i, item->state, item->stateMask);
        return TRUE;
      }
      if (!Valid(index)) return FALSE;
      return SetState(index, item->state, item->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE:
      return Valid(index) ? static_cast<LRESULT>(items_[static_cast<size_t>(index)].state &
                                                 static_cast<UINT>(lparam))
                          : 0;
    case LVM_GETSELECTEDCOUNT:
      return std::count_if(items_.begin(), items_.end(),
                           [](const Item& it) { return (it.state & LVIS_SELECTED) != 0; });
    case LVM_GETNEXTITEM: return GetNextItem(index, static_cast<UINT>(lparam));
    case LVM_FINDITEMA: return FindItem(index, reinterpret_cast<const LVFINDINFOA*>(lparam));
    // The caller's rect->left carries the LVIR_ part on input, and the answer replaces the whole
    // rectangle.
    case LVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      if (rect == nullptr || !Valid(index)) return FALSE;
      *rect = ItemRect(index, rect->left);
      return TRUE;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
      auto* info = reinterpret_cast<LVHITTESTINFO*>(lparam);
      if (info == nullptr) return -1;
      Hit hit = HitTest(info->pt);
      info->flags = hit.flags;
      info->iItem = hit.item;
      if (msg == LVM_SUBITEMHITTEST) info->iSubItem = hit.subitem;
      return hit.item;
    }
    // lparam is a pixel distance, cut to whole lines toward zero. A distance smaller than one line
    // does not scroll.
    case LVM_SCROLL: {
      // Report and list views scroll by rows of kListViewRowHeight pixels,
      // the icon views by their cells.
      int line = View() == LVS_ICON ? kListViewIconCellHeight : kListViewRowHeight;
      ScrollLines(static_cast<int>(lparam) / line);
      return TRUE;
    }
    case LVM_ENSUREVISIBLE:
      if (!Valid(index)) return FALSE;
      EnsureVisible(index);
      return TRUE;
    case LVM_REDRAWITEMS: {
      int last = static_cast<int>(lparam);
      if (!Valid(index) || last < index) return FALSE;
      // The range end is clamped to the last item, so a large lParam marks through the end.
      MarkDirty(index, std::min(last, Count() - 1));
      return TRUE;
    }
    // Only report and list views report a top index. The icon views always answer 0.
    case LVM_GETTOPINDEX: return View() == LVS_REPORT || View() == LVS_LIST ? top_ : 0;
    case LVM_INSERTCOLUMNA: {
      auto* in = reinterpret_cast<const LVCOLUMNA*>(lparam);
      if (in == nullptr || index < 0) return -1;
      Column column;
      // An index past the end appends. Without LVCF_SUBITEM, the column shows the subitem equal to
      // its insertion position.
      int at = std::min<int>(index, static_cast<int>(columns_.size()));
      column.width = (in->mask & LVCF_WIDTH) ? std::max(0, in->cx) : kDefaultColumnWidth;
      if ((in->mask & LVCF_TEXT) && in->pszText != nullptr) column.text = in->pszText;
      if (in->mask & LVCF_FMT) column.fmt = in->fmt;
      column.subitem = (in->mask & LVCF_SUBITEM) ? std::max(0, in->iSubItem) : at;
      columns_.insert(columns_.begin() + at, column);
      MarkDirty(0, -1);
      return at;
    }
    case LVM_GETCOLUMNA: {
      auto* out = reinterpret_cast<LVCOLUMNA*>(lparam);
      if (out == nullptr || index < 0 || index >= static_cast<int>(columns_.size())) return FALSE;
      const Column& c = columns_[static_cast<size_t>(index)];
      if (out->mask & LVCF_WIDTH) out->cx = c.width;
      if (out->mask & LVCF_FMT) out->fmt = c.fmt;
      if (out->mask & LVCF_SUBITEM) out->iSubItem = c.subitem;
      if (out->mask & LVCF_TEXT) CopyOut(c.text, out->pszText, out->cchTextMax);
      return TRUE;
    }
    case LVM_SETCOLUMNA: {
      auto* in = reinterpret_cast<const LVCOLUMNA*>(lparam);
      if (in == nullptr || index < 0 || index >= static_cast<int>(columns_.size())) return FALSE;
      Column& c = columns_[static_cast<size_t>(index)];
      if (in->mask & LVCF_WIDTH) c.width = std::max(0, in->cx);
      if (in->mask & LVCF_FMT) c.fmt = in->fmt;
      if (in->mask & LVCF_SUBITEM) c.subitem = std::max(0, in->iSubItem);
      if ((in->mask & LVCF_TEXT) && in->pszText != nullptr) c.text = in->pszText;
      MarkDirty(0, -1);
      return TRUE;
    }
    case LVM_DELETECOLUMN:
      if (index < 0 || index >= static_cast<int>(columns_.size())) return FALSE;
      columns_.erase(columns_.begin() + index);
      MarkDirty(0, -1);
      return TRUE;
    case LVM_GETCOLUMNWIDTH:
      // In list view every column has the fixed width kListViewListWidth, whatever the index.
      if (View() == LVS_LIST) return kListViewListWidth;
      if (index < 0 || index >= static_cast<int>(columns_.size())) return 0;
      return columns_[static_cast<size_t>(index)].width;
    case LVM_SETCOLUMNWIDTH:
      if (index < 0 || index >= static_cast<int>(columns_.size())) return FALSE;
      columns_[static_cast<size_t>(index)].width =
          std::max(0, static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lparam)))));
      MarkDirty(0, -1);
      return TRUE;
    case LVM_SORTITEMS:
      return Sort(static_cast<LPARAM>(wparam), reinterpret_cast<PFNLVCOMPARE>(lparam)) ? TRUE
                                                                                       : FALSE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      DWORD old = ex_style_;
      // A wparam of 0 means every bit may change. The previous extended style is returned.
      DWORD mask = wparam == 0 ? 0xFFFFFFFFu : static_cast<DWORD>(wparam);
      ex_style_ = (ex_style_ & ~mask) | (static_cast<DWORD>(lparam) & mask);
      if (!(ex_style_ & LVS_EX_INFOTIP)) HideTip();
      if ((ex_style_ & LVS_EX_CHECKBOXES) && !(old & LVS_EX_CHECKBOXES)) {
        // Every item shows an empty box (state image 1) from now on.
        for (auto& item : items_) {
          if ((item.state & LVIS_STATEIMAGEMASK) == 0) item.state |= INDEXTOSTATEIMAGEMASK(1);
        }
      }
      return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: return ex_style_;
    case LVM_SETIMAGELIST: {
      // Only the indexes LVSIL_NORMAL through LVSIL_STATE are accepted. The list handle is stored
      // as given and not checked.
      if (index < LVSIL_NORMAL || index > LVSIL_STATE) return 0;
      HIMAGELIST old = lists_[index];
      lists_[index] = reinterpret_cast<HIMAGELIST>(lparam);
      MarkDirty(0, -1);
      return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETIMAGELIST:
      if (index < LVSIL_NORMAL || index > LVSIL_STATE) return 0;
      return reinterpret_cast<LRESULT>(lists_[index]);
    case CCM_SETUNICODEFORMAT: {
      bool old = unicode_;
      // Only chooses which form of the display-info and info-tip notices the parent gets. The
      // previous setting is returned.
      unicode_ = wparam != 0;
      return old ? TRUE : FALSE;
    }
    case CCM_GETUNICODEFORMAT: return unicode_ ? TRUE : FALSE;
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

// One summary line, then a line for each shown row, indented below the control. Asking for text or
// images may make the parent delete items, so Valid(i) is checked after each request.
std::string ListView::Describe() {
  // Indexed by View(): LVS_ICON 0, LVS_REPORT 1, LVS_SMALLICON 2 and LVS_LIST 3.
  static const char* const kViews[] = {"icon", "report", "small-icon", "list"};
  std::string out = std::string("view=") + kViews[View()] + " items=" + std::to_string(Count());
  if (ex_style_ != 0) {
    char buf[24];
    snprintf(buf, sizeof buf, " ex=0x%x", ex_style_);
    out += buf;
  }
  if (tip_item_ >= 0 && tip_ != nullptr && IsWindowVisible(tip_)) {
    out += " tip=" + Quote(tip_text_) + " on " + std::to_string(tip_item_);
  }
  // Rows below the control's line, one deeper than it.
  int depth = 0;
  // Counts this window and each child ancestor, so rows sit two levels deeper than the control's
  // own depth.
  for (HWND h = hwnd_; h != nullptr && (GetWindowLongA(h, GWL_STYLE) & WS_CHILD); h = GetParent(h))
    ++depth;
  std::string indent(static_cast<size_t>(depth + 2) * 2, ' ');
  if (View() == LVS_REPORT && !columns_.empty()) {
    out += "\n" + indent + "columns:";
    for (const auto& c : columns_) out += " " + Quote(c.text) + "(" + std::to_string(c.width) + ")";
  }
  auto [first, last] = ShownRange();
  for (int i = first; i < last && Valid(i); ++i) {
    std::string row = "\n" + indent + "row " + std::to_string(i) + ":";
    row += " " + Quote(TextOf(i, 0));
    if (!Valid(i)) break;
    if (View() == LVS_REPORT) {
      for (size_t c = 1; c < columns_.size(); ++c) {
        row += " | " + Quote(TextOf(i, columns_[c].subitem));
        if (!Valid(i)) break;
      }
    }
    if (!Valid(i)) break;
    const Item& item = items_[static_cast<size_t>(i)];
    // The state image index lives in bits 12 to 15 of the state.
    UINT state_image = (item.state & LVIS_STATEIMAGEMASK) >> 12;
    if (state_image != 0) row += " state-image=" + std::to_string(state_image);
    if (lists_[LVSIL_SMALL] != nullptr || lists_[LVSIL_NORMAL] != nullptr) {
      int image = ImageOf(i);
      row += " image=" + std::to_string(image);
      // The entry's own icon or bitmap, from the list this view draws with,
      // so a front end can ask for its picture.
      HIMAGELIST shown = lists_[View() == LVS_ICON ? LVSIL_NORMAL : LVSIL_SMALL];
      // If the list this view draws with is missing, the other one is used.
      if (shown == nullptr) shown = lists_[View() == LVS_ICON ? LVSIL_SMALL : LVSIL_NORMAL];
      if (const void* entry = ImageListEntry(shown, image)) row += " icon=" + HandleText(entry);
    }
    if (!Valid(i)) break;
    if (items_[static_cast<size_t>(i)].state & LVIS_SELECTED) row += " selected";
    if (items_[static_cast<size_t>(i)].state & LVIS_FOCUSED) row += " focused";
    out += row;
  }
  // Reports how many items lie past the shown range.
  if (last < Count())
    out += "\n" + indent + "(" + std::to_string(Count() - last) + " more rows below)";
  return out;
}

namespace {

// "N", "N ctrl" or "N shift": an item number and the keys held.
bool ParseItem(const std::string& argument, int* item, WPARAM* keys) {
  // Reads up to 9 digits, which keeps stoi from overflowing, then an optional " ctrl" or " shift".
  // "12 shift" gives 12 with MK_SHIFT, and "12 alt" fails. With keys null, only a bare number is
  // accepted.
  size_t end = 0;
  while (end < argument.size() && isdigit(static_cast<unsigned char>(argument[end]))) ++end;
  if (end == 0 || end > 9) return false;
  *item = std::stoi(argument.substr(0, end));
  std::string rest = argument.substr(end);
  if (keys == nullptr) return rest.empty();
  *keys = 0;
  if (rest == " ctrl")
    *keys = MK_CONTROL;
  else if (rest == " shift")
    *keys = MK_SHIFT;
  else if (!rest.empty())
    return false;
  return true;
}

// Scrolls item i into view and gives the centre of one part of it.
bool ItemPoint(HWND hwnd, int item, int part, POINT* pt, int dx = 0) {
  // Scrolls the item into view, then asks for the rectangle of `part`, passed in left. A nonzero
  // dx puts x that far from the left edge instead of at the centre. An empty rectangle counts as
  // failure.
  if (item < 0 || item >= static_cast<int>(SendMessageA(hwnd, LVM_GETITEMCOUNT, 0, 0)))
    return false;
  SendMessageA(hwnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), FALSE);
  RECT r{};
  r.left = part;
  if (!SendMessageA(hwnd, LVM_GETITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&r)))
    return false;
  *pt = POINT{dx ? r.left + dx : (r.left + r.right) / 2, (r.top + r.bottom) / 2};
  return r.right > r.left && r.bottom > r.top;
}

bool Mouse(HWND hwnd, const std::string& argument, bool double_click, bool right,
           bool only_selected) {
  int item;
  WPARAM keys = 0;
  if (!ParseItem(argument, &item, &keys)) return false;
  POINT pt;
  if (!ItemPoint(hwnd, item, LVIR_LABEL, &pt)) return false;
  if (only_selected) {  // "deselect": a ctrl-click on a selected item
    // An item that is not selected needs no deselecting, so the action succeeds without a click.
    if (!(SendMessageA(hwnd, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_SELECTED) &
          LVIS_SELECTED))
      return true;
    keys = MK_CONTROL;
  }
  return PostClick(hwnd, pt, keys, double_click, right);
}

// Clicks the state-image area, half an image width in from the item's left, only when the check
// differs from the one wanted. It fails if the view has no check boxes.
bool Check(HWND hwnd, const std::string& argument, bool checked) {
  int item;
  if (!ParseItem(argument, &item, nullptr)) return false;
  if (!(SendMessageA(hwnd, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_CHECKBOXES)) return false;
  POINT pt;
  if (!ItemPoint(hwnd, item, LVIR_BOUNDS, &pt, kListViewImageWidth / 2)) return false;
  UINT state = static_cast<UINT>(
      SendMessageA(hwnd, LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_STATEIMAGEMASK));
  if ((state == INDEXTOSTATEIMAGEMASK(2)) == checked) return true;
  return PostClick(hwnd, pt, 0, false, false);
}

// Every list-view message but those that carry only integers stays in the
// process: the rest carry item structures, buffers or a compare function.
bool ListViewLocalOnly(UINT msg) {
  switch (msg) {
    case LVM_GETITEMCOUNT:
    case LVM_SETITEMCOUNT:
    case LVM_DELETEITEM:
    case LVM_DELETEALLITEMS:
    case LVM_GETNEXTITEM:
    case LVM_ENSUREVISIBLE:
    case LVM_SCROLL:
    case LVM_REDRAWITEMS:
    case LVM_DELETECOLUMN:
    case LVM_GETCOLUMNWIDTH:
    case LVM_SETCOLUMNWIDTH:
    case LVM_GETTOPINDEX:
    case LVM_GETITEMSTATE:
    case LVM_GETSELECTEDCOUNT:
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
    case LVM_GETIMAGELIST:
    case LVM_SETIMAGELIST:
    case CCM_SETUNICODEFORMAT:
    case CCM_GETUNICODEFORMAT: return false;
    // Every other message from LVM_FIRST up to CCM_FIRST + 0x100 stays in the process; messages
    // outside that range do not.
    default: return msg >= LVM_FIRST && msg < CCM_FIRST + 0x100;
  }
}

}  // namespace

// Registers the class with the messages that stay in its process, then the named actions. Each
// action finds points through messages to the view and posts mouse input, so the view reacts as it
// does to a person.
void RegisterListView() {
  RegisterControl<ListView>(WC_LISTVIEWA, ListViewLocalOnly);
  using nvplat::input::RegisterAction;
  RegisterAction(WC_LISTVIEWA, "select",
                 [](HWND h, const std::string& a) { return Mouse(h, a, false, false, false); });
  RegisterAction(WC_LISTVIEWA, "deselect",
                 [](HWND h, const std::string& a) { return Mouse(h, a, false, false, true); });
  // "scroll N": the rows from N on come into view, as dragging the
  // scroll bar's thumb there would show them.
  RegisterAction(WC_LISTVIEWA, "scroll", [](HWND h, const std::string& a) {
    int item;
    if (!ParseItem(a, &item, nullptr)) return false;
    int top = static_cast<int>(SendMessageA(h, LVM_GETTOPINDEX, 0, 0));
    // The distance from the current top is sent in pixels of kListViewRowHeight. In report view,
    // where a line is one item, this scrolls exactly item minus top rows.
    return PostMessageA(h, LVM_SCROLL, 0, (item - top) * kListViewRowHeight) != FALSE;
  });
  RegisterAction(WC_LISTVIEWA, "double-click",
                 [](HWND h, const std::string& a) { return Mouse(h, a, true, false, false); });
  RegisterAction(WC_LISTVIEWA, "right-click",
                 [](HWND h, const std::string& a) { return Mouse(h, a, false, true, false); });
  RegisterAction(WC_LISTVIEWA, "check",
                 [](HWND h, const std::string& a) { return Check(h, a, true); });
  RegisterAction(WC_LISTVIEWA, "uncheck",
                 [](HWND h, const std::string& a) { return Check(h, a, false); });
  RegisterAction(WC_LISTVIEWA, "hover", [](HWND h, const std::string& a) {
    int item;
    POINT pt;
    return ParseItem(a, &item, nullptr) && ItemPoint(h, item, LVIR_LABEL, &pt) &&
           nvplat::input::Hover(h, pt.x, pt.y);
  });
  RegisterAction(WC_LISTVIEWA, "column-click", [](HWND h, const std::string& a) {
    int column;
    if (!ParseItem(a, &column, nullptr)) return false;
    if ((GetWindowLongA(h, GWL_STYLE) & LVS_TYPEMASK) != LVS_REPORT) return false;
    int x = 0;
    // x adds up the widths of the columns before the target. The click lands at the middle of the
    // target's header cell and fails for a zero-width column.
    for (int c = 0; c <= column; ++c) {
      LVCOLUMNA info{};
      info.mask = LVCF_WIDTH;
      if (!SendMessageA(h, LVM_GETCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&info)))
        return false;
      if (c == column)
        return info.cx > 0 &&
               PostClick(h, POINT{x + info.cx / 2, kListViewHeaderHeight / 2}, 0, false, false);
      x += info.cx;
    }
    return false;
  });
}

}  // namespace nvplat::controls
