// TExtractIconImpl: the icons of the notes folder's items. The icon depends
// on the kind of the folder that shows the items: the disk icon in the
// root, the note icon in a drive folder.
#pragma once

#include <cstdint>
#include <string>

#include "forms/com_server.h"
#include "win32/shlobj.h"

namespace nvspc {

class TExtractIconImpl final : public forms::TComObject<IExtractIconA> {
 public:
  TExtractIconImpl(std::string name, std::string root, int32_t kind)
      : name_(std::move(name)), root_(std::move(root)), kind_(kind) {}

  HRESULT GetIconLocation(UINT flags, LPSTR icon_file, UINT size, int* index, UINT* out_flags) override;
  HRESULT Extract(LPCSTR icon_file, UINT index, HICON* large, HICON* small, UINT sizes) override;

 private:
  ~TExtractIconImpl() override = default;
  void* Interface(REFIID riid) override;

  std::string name_;
  std::string root_;
  int32_t kind_;
};

}  // namespace nvspc
