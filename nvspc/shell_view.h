// TShellViewImpl: the view the shell puts into its window for one level of
// the notes folder: a list of drives or notes (TfrmQMNVListView) for the
// root and drive folders, the read-only note (TfrmQMNVNoteView) for a note
// folder. The view holds its folder, the browser and, for lists, the
// enumerator its rows come from.
#pragma once

#include <cstdint>

#include "forms/com_server.h"
#include "nvdbx/nvdbx.h"
#include "win32/shlobj.h"

namespace nvspc {

class TShellFolderImpl;
class TEnumIDListImpl;
class TfrmQMNVListView;
class TfrmQMNVNoteView;

class TShellViewImpl final : public forms::TComObject<IShellView> {
 public:
  TShellViewImpl(int32_t kind, TShellFolderImpl* folder);

  // IOleWindow
  HRESULT GetWindow(HWND* window) override;
  HRESULT ContextSensitiveHelp(BOOL enter) override;
  // IShellView
  HRESULT TranslateAccelerator(MSG* message) override;
  HRESULT EnableModeless(BOOL enable) override;
  HRESULT UIActivate(UINT state) override;
  HRESULT Refresh() override;
  HRESULT CreateViewWindow(IShellView* previous, LPCFOLDERSETTINGS settings, IShellBrowser* browser,
                           RECT* area, HWND* window) override;
  HRESULT DestroyViewWindow() override;
  HRESULT GetCurrentInfo(LPFOLDERSETTINGS settings) override;
  HRESULT AddPropertySheetPages(DWORD reserved, LPFNSVADDPROPSHEETPAGE add, LPARAM param) override;
  HRESULT SaveViewState() override;
  HRESULT SelectItem(PCUITEMID_CHILD item, UINT flags) override;
  HRESULT GetItemObject(UINT item, REFIID riid, void** object) override;

  // The view's enumerator (made by the first Refresh of a list).
  TEnumIDListImpl* Enumerator() const { return enumerator_; }

 private:
  ~TShellViewImpl() override;
  void* Interface(REFIID riid) override;
  void RefreshRoot();
  void RefreshDrive();
  bool DeleteListed();
  bool DeleteShown();

  FOLDERSETTINGS settings_{};
  IShellBrowser* browser_ = nullptr;
  HWND browser_window_ = nullptr;
  TfrmQMNVListView* list_form_ = nullptr;
  TfrmQMNVNoteView* note_form_ = nullptr;
  TEnumIDListImpl* enumerator_ = nullptr;
  int32_t kind_;
  TShellFolderImpl* folder_;
};

}  // namespace nvspc
