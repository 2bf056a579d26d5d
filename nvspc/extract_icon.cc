/*
 * Gives the shell one icon per item. GetIconLocation only sets flags saying there is no file to
 * load from and that the icon is per instance, so the shell calls Extract, which loads a resource
 * of this library chosen by the folder kind and returns the same handle for both sizes.
 */
#include "extract_icon.h"

#include "library.h"
#include "win32/resources.h"

namespace nvspc {

void* TExtractIconImpl::Interface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IExtractIconA) return static_cast<IExtractIconA*>(this);
  return nullptr;
}

HRESULT TExtractIconImpl::GetIconLocation(UINT, LPSTR, UINT, int*, UINT* out_flags) {
  if (out_flags != nullptr) *out_flags = GIL_NOTFILENAME | GIL_PERINSTANCE;
  return S_OK;
}

HRESULT TExtractIconImpl::Extract(LPCSTR, UINT, HICON* large, HICON* small, UINT) {
  HICON icon = LoadIconA(LibraryModule(), kind_ == 0 ? "DISKICON" : "NIVORA");
  if (large != nullptr) *large = icon;
  if (small != nullptr) *small = icon;
  return S_OK;
}

}  // namespace nvspc
