/*
 * Drives a report-style list view window entirely through list-view messages sent to Handle(), so
 * each method works only once Create has made the window. Items and columns are addressed by
 * zero-based index, and captions are passed as pointers into the caller's strings for the length
 * of each call. The form routes this window's WM_NOTIFY headers to Notify, which turns them into
 * the on_... events.
 */
#include "forms/list_view.h"

#include <vector>

#include "win32/commctrl.h"

namespace forms {

const char* TListView::ClassName() const { return WC_LISTVIEWA; }

DWORD TListView::Style() const {
  DWORD style = LVS_REPORT | LVS_SHOWSELALWAYS | WS_TABSTOP;
  // Single selection is the default; only multi_select lifts it.
  if (!multi_select) style |= LVS_SINGLESEL;
  if (!show_column_headers) style |= LVS_NOCOLUMNHEADER;
  if (border_single) style |= WS_BORDER;
  return style;
}

int TListView::AddColumn(const std::string& caption) {
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.pszText = const_cast<char*>(caption.c_str());
  column.cx = 150;  // auto size: sized to its caption and the items below
  // An index past the last column makes the control append, so the returned index is the column
  // count before the call.
  int index = static_cast<int>(SendMessageA(Handle(), LVM_INSERTCOLUMNA, 0x7FFF,
                                            reinterpret_cast<LPARAM>(&column)));
  return index;
}

void TListView::SetImages(const TImageList& images) {
  SendMessageA(Handle(), LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images.Handle()));
  SendMessageA(Handle(), LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(images.Handle()));
}

int TListView::AddItem(const std::string& caption, int image, LPARAM data) {
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  // Inserting at the current count appends; the message gives back the new index or -1.
  item.iItem = Count();
  item.pszText = const_cast<char*>(caption.c_str());
  item.iImage = image;
  item.lParam = data;
  return static_cast<int>(
      SendMessageA(Handle(), LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

void TListView::SetSubItem(int item, int column, const std::string& text) {
  LVITEMA sub{};
  // Only iSubItem and pszText are read by LVM_SETITEMTEXTA; column 0 replaces the caption.
  sub.iSubItem = column;
  sub.pszText = const_cast<char*>(text.c_str());
  SendMessageA(Handle(), LVM_SETITEMTEXTA, static_cast<WPARAM>(item),
               reinterpret_cast<LPARAM>(&sub));
}

void TListView::Clear() { SendMessageA(Handle(), LVM_DELETEALLITEMS, 0, 0); }
void TListView::DeleteItem(int item) {
  SendMessageA(Handle(), LVM_DELETEITEM, static_cast<WPARAM>(item), 0);
}
int TListView::Count() const {
  return static_cast<int>(SendMessageA(Handle(), LVM_GETITEMCOUNT, 0, 0));
}

std::string TListView::Caption(int item) const {
  // The text may be of any length: grow the buffer until it fits.
  for (size_t size = 256;; size *= 4) {
    std::vector<char> buffer(size);
    LVITEMA text{};
    text.iSubItem = 0;
    text.pszText = buffer.data();
    text.cchTextMax = static_cast<int>(size);
    LRESULT length = SendMessageA(Handle(), LVM_GETITEMTEXTA, static_cast<WPARAM>(item),
                                  reinterpret_cast<LPARAM>(&text));
    if (length < 0) return "";
    // A returned length filling the buffer means the text may have been cut. Past 16M characters
    // the loop gives up and returns what it has.
    if (static_cast<size_t>(length) + 1 < size || size > (1u << 24)) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
  }
}

LPARAM TListView::Data(int item) const {
  LVITEMA query{};
  query.mask = LVIF_PARAM;
  query.iItem = item;
  // A failed lookup yields 0, the same as an item stored with data 0.
  if (!SendMessageA(Handle(), LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&query))) return 0;
  return query.lParam;
}

bool TListView::Selected(int item) const {
  return (SendMessageA(Handle(), LVM_GETITEMSTATE, static_cast<WPARAM>(item), LVIS_SELECTED) &
          LVIS_SELECTED) != 0;
}

int TListView::NextSelected(int item) const {
  // Passing -1 starts the search before the first item.
  return static_cast<int>(
      SendMessageA(Handle(), LVM_GETNEXTITEM, static_cast<WPARAM>(item), LVNI_SELECTED));
}

int TListView::SelectedCount() const {
  return static_cast<int>(SendMessageA(Handle(), LVM_GETSELECTEDCOUNT, 0, 0));
}

void TListView::Command(UINT) {}

LRESULT TListView::Notify(NMHDR* header) {
  if (header->code == NM_DBLCLK) {
    if (on_dbl_click) on_dbl_click();
  } else if (header->code == NM_RCLICK) {
    if (on_right_click) on_right_click(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
  } else if (header->code == LVN_KEYDOWN) {
    if (on_key_down) on_key_down(reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey);
  } else if (header->code == LVN_COLUMNCLICK) {
    if (on_column_click) on_column_click(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem);
  }
  // Every handled and unhandled notification answers 0 to the control.
  return 0;
}

}  // namespace forms
