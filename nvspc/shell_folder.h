// TShellFolderImpl: the notes folder at every level. The shell makes the
// root (the desktop's junction item) through the class factory and calls
// Initialize; every deeper level is made by BindToObject: a drive folder
// (kind 1) from a drive item, a note folder (kind 2) from a note item.
// Each level keeps the junction item as its absolute part and the list it
// was bound through as its relative part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forms/com_server.h"
#include "win32/shlobj.h"

namespace nvspc {

// The notes folder's class id.
extern const CLSID CLSID_NotesFolder;

inline constexpr int32_t kRootFolder = 0;
inline constexpr int32_t kDriveFolder = 1;
inline constexpr int32_t kNoteFolder = 2;

class TShellFolderImpl final : public forms::TComObject<IShellFolder, IPersistFolder> {
 public:
  TShellFolderImpl();

  // IPersistFolder
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT Initialize(PCIDLIST_ABSOLUTE list) override;
  // IShellFolder
  HRESULT ParseDisplayName(HWND owner, IBindCtx* bind, LPWSTR name, ULONG* eaten,
                           PIDLIST_RELATIVE* list, ULONG* attributes) override;
  HRESULT EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** items) override;
  HRESULT BindToObject(PCUIDLIST_RELATIVE list, IBindCtx* bind, REFIID riid, void** object) override;
  HRESULT BindToStorage(PCUIDLIST_RELATIVE list, IBindCtx* bind, REFIID riid, void** object) override;
  HRESULT CompareIDs(LPARAM param, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) override;
  HRESULT CreateViewObject(HWND owner, REFIID riid, void** object) override;
  HRESULT GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* in_out) override;
  HRESULT GetUIObjectOf(HWND owner, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid,
                        UINT* reserved, void** object) override;
  HRESULT GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF flags, STRRET* name) override;
  HRESULT SetNameOf(HWND owner, PCUITEMID_CHILD item, LPCWSTR name, SHGDNF flags,
                    PITEMID_CHILD* new_item) override;

  int32_t Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const std::string& Root() const { return root_; }
  // The junction item and the relative list, as bytes (no terminator).
  const std::vector<uint8_t>& AbsoluteItem() const { return absolute_; }
  const std::vector<uint8_t>& RelativeList() const { return relative_; }
  // The display text of a checked item ("" for one that fails the checks).
  static std::string DisplayText(PCUITEMID_CHILD item);

 private:
  ~TShellFolderImpl() override;
  void* Interface(REFIID riid) override;

  IEnumIDList* last_enumerator_ = nullptr;
  std::vector<uint8_t> absolute_;
  std::vector<uint8_t> relative_;
  int32_t kind_ = kRootFolder;
  std::string name_;
  std::string root_;
};

}  // namespace nvspc
