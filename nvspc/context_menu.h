// TContextMenuImpl: the shell's shortcut menu for an item of the notes
// folder: "&Go To" and "&Launch" appended at the end.
#pragma once

#include <string>

#include "forms/com_server.h"
#include "win32/shlobj.h"

namespace nvspc {

class TContextMenuImpl final : public forms::TComObject<IContextMenu> {
 public:
  // `path`: the display text of the first selected item (a note's path).
  explicit TContextMenuImpl(std::string path) : path_(std::move(path)) {}

  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) override;
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name,
                           UINT size) override;

 private:
  ~TContextMenuImpl() override = default;
  void* Interface(REFIID riid) override;

  HWND owner_ = nullptr;
  std::string path_;
};

}  // namespace nvspc
