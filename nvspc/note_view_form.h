// TfrmQMNVNoteView: one note, read-only, in a rich edit that fills a
// lowered panel; its popup menu offers Go To and Launch on the note's item.
#pragma once

#include "forms/form.h"
#include "forms/rich_edit.h"
#include "win32/shlobj.h"

namespace nvspc {

class TShellFolderImpl;

class TfrmQMNVNoteView final : public forms::TForm {
 public:
  TfrmQMNVNoteView(TShellFolderImpl* folder, IShellView* view, IShellBrowser* browser);
  ~TfrmQMNVNoteView() override;

  bool Create(HWND parent);
  forms::TRichEdit* Text() { return Get<forms::TRichEdit>("RichEdit1"); }
  // Set while the view is active with the focus or after a click into it.
  bool focus_mark = false;

 private:
  void FormShow();
  void FormActivate();

  IShellBrowser* browser_;
  IShellView* view_;
  TShellFolderImpl* folder_;
};

}  // namespace nvspc
