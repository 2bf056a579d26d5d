// TfrmFind: the modeless search form a notes list opens ("&Find Note").
// Each press of Find walks on through the folder's database to the next
// note whose text contains the search text, shows its key in the status
// line and makes the browser open that note's view. At the end of the
// notes the status reads "No Notes Found" and the next press starts over.
// The form frees itself when closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forms/form.h"
#include "nvdbx/nvdbx.h"
#include "win32/shlobj.h"

namespace nvspc {

class TShellFolderImpl;

class TfrmFind final : public forms::TForm {
 public:
  TfrmFind();
  ~TfrmFind() override;

  bool Create();
  void SetBrowser(IShellBrowser* browser);
  void SetFolder(TShellFolderImpl* folder);
  // Caption, database and identifier buffer for the folder given.
  void Initialize();
  // The Find button.
  void FindClick();

  int32_t State() const { return state_; }

 private:
  void OpenFound(const std::string& key);

  int32_t state_ = 0;
  std::string key_;
  IMalloc* malloc_ = nullptr;
  std::vector<uint8_t> ids_;  // the folder's absolute item and relative list
  bool have_ids_ = false;
  NVDBHANDLE db_ = nullptr;
  IShellBrowser* browser_ = nullptr;
  TShellFolderImpl* folder_ = nullptr;
};

}  // namespace nvspc
