// TListView: a SysListView32 in report style with columns and items. Each
// item has a caption, sub-items, an image index and a data value.
// Double clicks, key presses and column clicks arrive as events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "forms/control.h"
#include "forms/image_list.h"

namespace forms {

class TListView : public TControl {
 public:
  explicit TListView(ControlDesign design) : TControl(std::move(design)) {}

  // Settings, taken when the window is made.
  bool multi_select = false;
  bool show_column_headers = true;
  bool border_single = true;

  std::function<void()> on_dbl_click;
  std::function<void(UINT virtual_key)> on_key_down;
  std::function<void(int column)> on_column_click;
  std::function<void(int item)> on_right_click;

  // A column with an automatic width; its index.
  int AddColumn(const std::string& caption);
  void SetImages(const TImageList& images);

  // Appends an item; its index, -1 when refused.
  int AddItem(const std::string& caption, int image, LPARAM data = 0);
  void SetSubItem(int item, int column, const std::string& text);
  void Clear();
  void DeleteItem(int item);
  int Count() const;
  std::string Caption(int item) const;
  LPARAM Data(int item) const;
  bool Selected(int item) const;
  // The first selected item, or -1; the next selected after `item`, or -1.
  int Selection() const { return NextSelected(-1); }
  int NextSelected(int item) const;
  int SelectedCount() const;

  void Command(UINT code) override;
  LRESULT Notify(NMHDR* header) override;

 protected:
  const char* ClassName() const override;
  DWORD Style() const override;
};

}  // namespace forms
