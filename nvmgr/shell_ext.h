// The shell extension NVMgr: one COM object, CShellExt, that the shell
// loads as property sheet handler (the "Nivoras" page), context menu
// handler (the entry that starts the notes explorer), column handler, info
// tip handler and copy hook, and the module state they share.
//
// Module state (one per process that loaded the library; the shell calls
// the object on its user-interface thread, so none of it is locked):
//
// | what                | owner / life                                               |
// |---------------------|------------------------------------------------------------|
// | object count        | +1 per live class factory and extension object; also the  |
// |                     | property pages' reference parent, so an open page keeps    |
// |                     | the library loaded (DllCanUnloadNow)                       |
// | module instance     | saved at load; the page's template and icon come from it   |
// | main database       | "nv" in the configured folder, started at load, closed at  |
// |                     | unload                                                     |
// | removable databases | one per drive letter, made on first use of the letter,     |
// |                     | kept to the end (the store's files go with the library)    |
// | current database    | the one the last SelectDatabase chose                      |
// | explorer window     | the notes explorer's window, read from win.ini by the page |
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "notesdb/case_twins.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "win32/shobjidl.h"

namespace nvmgr {

// The class id from its one spelling in notesdb/settings.h.
constexpr GUID ParseGuid(const char* text) {
  auto hex = [](char c) -> uint32_t {
    return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
           : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                  : static_cast<uint32_t>(c - 'a' + 10);
  };
  auto field = [&](int at, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = value * 16 + hex(text[at + i]);
    return value;
  };
  GUID guid{field(1, 8), static_cast<uint16_t>(field(10, 4)), static_cast<uint16_t>(field(15, 4)),
            {}};
  const int bytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(field(bytes[i], 2));
  return guid;
}
inline constexpr GUID CLSID_ShellExtension = ParseGuid(nvnotes::kShellExtClsid);
static_assert(CLSID_ShellExtension.Data1 == 0x8D41B7E2 && CLSID_ShellExtension.Data4[7] == 0x46);

// The page's dialog template and icon (resources.json) and its controls.
inline constexpr WORD kPageTemplate = 132;
inline constexpr WORD kPageIcon = 148;
inline constexpr int kNoteControl = 1000;
inline constexpr int kPathControl = 1001;
// The item path field: 259 characters and the terminator.
inline constexpr size_t kItemPathSize = 260;
// The message the notes explorer's window is told a changed note with.
inline constexpr UINT kNoteChangedMessage = WM_USER + 1;

// --- module state (server.cc) ----------------------------------------------

HINSTANCE ModuleInstance();
// The object count, handed to property pages as their reference parent.
UINT* ObjectCount();
void ObjectBorn();
void ObjectEnded();
// The notes explorer's window as last read from win.ini (may be stale).
HWND& ExplorerWindow();

// Writes a fixed trace line to the debug output; the formatted form cuts
// its text at 1023 bytes.
void Trace(const char* text);
[[gnu::format(printf, 1, 2)]] void Tracef(const char* format, ...);

// Chooses the database for an item whose path starts with `letter`: the
// main one, or for a removable drive that drive's own table (made and
// started as needed). Returns the chosen object's isOpen (non-zero: usable)
// and leaves it current; 0 after the database's message box when it could
// not be made or started. Never throws.
int32_t SelectDatabase(char letter);
QORNVDB* CurrentDatabase();
// The note key of `path` in the current database: drive-relative (without
// "E:") in a drive's own table, else the whole path.
const char* KeyOf(const char* path);
// Looks the key of `path` up in the current database and leaves it on the
// record found. Keys ignore case and names on disk do not, so the note found
// may be a case twin's: the answer says whose it is (notesdb/case_twins.h),
// or nothing when no note has the key; `stored`, when given, gets the full
// path the note is stored under. Throws what SetKey throws.
std::optional<nvnotes::StoredKeyOwner> FindNote(const char* path, std::string* stored = nullptr);
// Whether a note found for an item may be shown for it: its own, or one left
// under an old spelling of its name, or (for a spelling that names no item)
// the existing item's. Never a twin's that still exists beside it.
inline bool ShownFor(nvnotes::StoredKeyOwner owner) {
  return owner != nvnotes::StoredKeyOwner::kOtherItem;
}
// Closes the current database again when it is a drive's own table, so that
// the medium can be taken out between two operations of the page. Never
// throws (a failure is shown).
void CloseDriveDatabase();

// --- the extension object ----------------------------------------------------

// Its interfaces in the order the shell's handlers expect; the first is also
// its IUnknown. The object is made by the class factory with a count of 0
// and ends with its last Release.
class CShellExt final : public IShellExtInit,
                        public IShellPropSheetExt,
                        public IContextMenu,
                        public ICopyHookA,
                        public IPersistFile,
                        public IQueryInfo,
                        public IColumnProvider,
                        public IDataObject {
 public:
  CShellExt();
  CShellExt(const CShellExt&) = delete;
  CShellExt& operator=(const CShellExt&) = delete;

  // IUnknown (shell_ext.cc)
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IShellExtInit (shell_ext.cc)
  HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY prog_id) override;

  // IShellPropSheetExt (property_page.cc)
  HRESULT AddPages(LPFNSVADDPROPSHEETPAGE add, LPARAM param) override;
  HRESULT ReplacePage(UINT page, LPFNSVADDPROPSHEETPAGE replace, LPARAM param) override;

  // IContextMenu (context_menu.cc)
  HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) override;
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name,
                           UINT size) override;

  // ICopyHookA (shell_ext.cc)
  UINT CopyCallback(HWND owner, UINT operation, UINT flags, LPCSTR source,
                    DWORD source_attributes, LPCSTR destination,
                    DWORD destination_attributes) override;

  // IPersistFile (shell_ext.cc)
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(LPCOLESTR file_name, DWORD mode) override;
  HRESULT Save(LPCOLESTR file_name, BOOL remember) override;
  HRESULT SaveCompleted(LPCOLESTR file_name) override;
  HRESULT GetCurFile(LPOLESTR* file_name) override;

  // IQueryInfo (column.cc)
  HRESULT GetInfoTip(DWORD flags, LPWSTR* tip) override;
  HRESULT GetInfoFlags(DWORD* flags) override;

  // IColumnProvider (column.cc)
  HRESULT Initialize(LPCSHCOLUMNINIT init) override;
  HRESULT GetColumnInfo(DWORD index, SHCOLUMNINFO* info) override;
  HRESULT GetItemData(LPCSHCOLUMNID column, LPCSHCOLUMNDATA data, VARIANT* value) override;

  // IDataObject (shell_ext.cc): answers the interface, produces no data.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT QueryGetData(FORMATETC* format) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
  HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
  HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
  HRESULT DUnadvise(DWORD connection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** advises) override;

  // The page's side (property_page.cc).
  const char* item_path() const { return item_path_; }
  void set_sheet_window(HWND sheet) { sheet_window_ = sheet; }
  HWND sheet_window() const { return sheet_window_; }

 private:
  ~CShellExt();
  // Reads the one selected item of the data object into item_path_; false
  // (no page) for no list, no item, several items or a path that does not
  // fit the field.
  bool ReadSelectedItem();

  // Raised and lowered by the shell and, while it exists, by the page.
  std::atomic<int32_t> refs_{0};
  char item_path_[kItemPathSize] = {};
  HPROPSHEETPAGE page_ = nullptr;
  HWND sheet_window_ = nullptr;
  IMalloc* malloc_ = nullptr;
  WCHAR tip_path_[256] = {};
  IDataObject* data_ = nullptr;
};

}  // namespace nvmgr
