// SysListView32: the list view (see win32/commctrl.h for what it answers and
// the notifications it sends, in which order).
//
// State, all on the window's own thread:
//   items_    in display order: text (or "ask the parent"), image, state
//             bits, lParam, indent, sub-item texts by sub-item number
//   columns_  in display order: heading, width, format, sub-item number
//   focused_  the one item with LVIS_FOCUSED (-1: none); anchor_ the item a
//             shift-click selects from
//   top_      the first item shown; geometry is fixed (row height, column
//             widths, cell sizes), so each item's rectangle follows from its
//             index and top_
//   tip_      the tooltip window showing an info tip, made on first use
//   dirty_    items to "paint" (ask the parent for callback text and images)
//             when WM_PAINT comes; a paint is posted once per batch
#pragma once

#include <set>
#include <string>
#include <vector>

#include "control.h"

namespace nvplat::controls {

class ListView {
 public:
  ListView(HWND hwnd, const CREATESTRUCTA& cs);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  std::string Describe();

 private:
  struct Item {
    std::string text;
    bool text_callback = false;
    int image = 0;
    UINT state = 0;
    LPARAM lparam = 0;
    int indent = 0;
    std::vector<std::string> sub;  // by sub-item number (index 0 unused)
    std::vector<bool> sub_callback;
  };
  struct Column {
    std::string text;
    int width = 0;
    int fmt = LVCFMT_LEFT;
    int subitem = 0;
  };
  struct Hit {
    int item = -1;
    int subitem = 0;
    UINT flags = LVHT_NOWHERE;
    int column = -1;  // a column heading (report view), else -1
  };

  DWORD Style() const;
  DWORD View() const { return Style() & LVS_TYPEMASK; }
  bool Valid(int i) const { return i >= 0 && i < static_cast<int>(items_.size()); }
  int Count() const { return static_cast<int>(items_.size()); }
  RECT Client() const;
  int HeaderHeight() const;
  int ColumnsWidth() const;
  // Items per row (icon views) or per column (list view); rows shown.
  int PerLine() const;
  int LinesShown() const;
  RECT ItemRect(int i, int part) const;
  Hit HitTest(POINT pt) const;
  void EnsureVisible(int i);
  // Scrolls by whole lines (report view: rows), clamped to the items.
  void ScrollLines(int lines);
  std::pair<int, int> ShownRange() const;

  // Text and image as shown: callback ones asked from the parent.
  std::string TextOf(int i, int subitem);
  int ImageOf(int i);
  void AskDisplayInfo(int i, int subitem, UINT mask, std::string* text, int* image);

  LRESULT Notify(UINT code, NMHDR* header);
  // Changes item i's state under mask with LVN_ITEMCHANGING/LVN_ITEMCHANGED;
  // one focused item, one selected item with LVS_SINGLESEL. False when the
  // parent refused.
  bool SetState(int i, UINT state, UINT mask);
  void SelectOnly(int i);
  void SelectRange(int from, int to);
  void ClickItem(const Hit& hit, WPARAM keys);
  void SendItemActivate(UINT code, const Hit& hit, POINT pt, WPARAM keys);
  void KeyDown(UINT key);
  void TypeAhead(unsigned char ch);
  void Hover(POINT pt);
  void HideTip();
  void MarkDirty(int first, int last);
  void Paint();

  LRESULT InsertItem(const LVITEMA* item);
  bool DeleteItem(int i);
  LRESULT DeleteAll();
  bool GetItem(LVITEMA* item);
  bool SetItem(const LVITEMA* item);
  LRESULT GetNextItem(int start, UINT flags) const;
  LRESULT FindItem(int start, const LVFINDINFOA* find);
  bool Sort(LPARAM sort, PFNLVCOMPARE compare);
  void FixIndexes();

  HWND hwnd_;
  std::vector<Item> items_;
  std::vector<Column> columns_;
  DWORD ex_style_ = 0;
  HIMAGELIST lists_[3] = {nullptr, nullptr, nullptr};
  bool unicode_ = false;
  int focused_ = -1;
  int anchor_ = -1;
  int top_ = 0;
  HWND tip_ = nullptr;
  int tip_item_ = -1;
  std::string tip_text_;
  Hit left_down_;
  bool left_pressed_ = false;
  bool right_pressed_ = false;
  std::string search_;
  DWORD search_time_ = 0;
  std::set<int> dirty_;
  bool dirty_all_ = false;
  bool paint_posted_ = false;
  int painting_ = -1;
};

}  // namespace nvplat::controls
