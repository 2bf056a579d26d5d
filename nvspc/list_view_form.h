// TfrmQMNVListView: the list form of the notes view. In the root it lists
// the drives (or the notes of the main database) under one column
// "Drives"; in a drive folder the notes with their paths and texts, with a
// popup menu: Go To, Launch, View Note, Find Note.
#pragma once

#include <cstdint>
#include <string>

#include "forms/form.h"
#include "forms/image_list.h"
#include "forms/list_view.h"
#include "win32/shlobj.h"

namespace nvspc {

class TShellFolderImpl;
class TEnumIDListImpl;

// Images of the list, in the order of ImageList1.
enum ListImage { kImageFile = 0, kImageFolder = 1, kImageMissing = 2, kImageLocal = 3, kImageRemovable = 4 };

class TfrmQMNVListView final : public forms::TForm {
 public:
  TfrmQMNVListView(TShellFolderImpl* folder, IShellView* view, IShellBrowser* browser);
  ~TfrmQMNVListView() override;

  // Makes the form below `parent` with the list of its folder's kind.
  bool Create(HWND parent, int32_t kind);

  forms::TListView* List() const { return list_; }
  void SetEnumerator(TEnumIDListImpl* enumerator) { enumerator_ = enumerator; }
  bool focus_mark = false;

  // The handlers of the list and its menu.
  void Open();
  void GoToSelected();
  void LaunchSelected();
  void FindNote();

 private:
  std::string SelectedCaption() const;

  IShellBrowser* browser_;
  IShellView* view_;
  TShellFolderImpl* folder_;
  forms::TImageList images_;
  forms::TListView* list_ = nullptr;
  TEnumIDListImpl* enumerator_ = nullptr;
};

}  // namespace nvspc
