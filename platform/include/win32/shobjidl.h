// The shell's interfaces: the namespace (item identifier lists, folders and
// their enumerators), data objects, and the interfaces the shell's extension
// libraries implement (property sheets, context menus, columns, copy hooks,
// info tips, views). Each is declared with its real id and its methods in
// the platform's order, so an extension built apart from its host agrees
// with it.
#pragma once

#include "win32/objbase.h"
#include "win32/oleauto.h"
#include "win32/prsht.h"
#include "win32/registry.h"
#include "win32/resources.h"
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

// --- item identifier lists -----------------------------------------------

// One item of a path through the namespace: `cb` bytes, cb included. The
// bytes after cb are the owning folder's own; a list of items ends with a
// zero cb (two zero bytes).
struct SHITEMID {
  USHORT cb;
  BYTE abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
using LPSHITEMID = SHITEMID*;
using LPCSHITEMID = const SHITEMID*;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
// Absolute (from the desktop), relative (from some folder) and child (one
// item) lists share one layout.
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using PIDLIST_RELATIVE = ITEMIDLIST*;
using PCUIDLIST_RELATIVE = const ITEMIDLIST*;
using PITEMID_CHILD = ITEMIDLIST*;
using PCUITEMID_CHILD = const ITEMIDLIST*;
using PCUITEMID_CHILD_ARRAY = const PCUITEMID_CHILD*;

// --- data transfer -------------------------------------------------------

using CLIPFORMAT = WORD;
constexpr CLIPFORMAT CF_TEXT = 1;
constexpr CLIPFORMAT CF_HDROP = 15;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD DATADIR_GET = 1;

struct DVTARGETDEVICE;
struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    LPOLESTR lpszFileName;
    void* pstm;
  };
  IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;

// CF_HDROP's block: this header, then at pFiles the names, each ending in a
// zero, the list ending in one more zero. fWide: the names are UTF-16;
// otherwise UTF-8.
struct DROPFILES {
  DWORD pFiles;
  POINT pt;
  BOOL fNC;
  BOOL fWide;
};
using HDROP = struct HDROP__*;

constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069u);
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003u);

DEFINE_GUID(IID_IDataObject, 0x0000010E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IOleWindow, 0x00000114, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IShellFolder, 0x000214E6, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IEnumIDList, 0x000214F2, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IPersistFolder, 0x000214EA, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
DEFINE_GUID(IID_IExtractIconA, 0x000214EB, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
DEFINE_GUID(IID_IShellExtInit, 0x000214E8, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
DEFINE_GUID(IID_IShellPropSheetExt, 0x000214E9, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
DEFINE_GUID(IID_IContextMenu, 0x000214E4, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_ICopyHookA, 0x000214EF, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IQueryInfo, 0x00021500, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IColumnProvider, 0xE8025004, 0x1C42, 0x11D2, 0xBE, 0x2C, 0x00, 0xA0, 0xC9, 0xA8,
            0x3D, 0xA1);
DEFINE_GUID(IID_IShellView, 0x000214E3, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IShellBrowser, 0x000214E2, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
// The desktop folder's class.
DEFINE_GUID(CLSID_ShellDesktop, 0x00021400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);

struct IEnumFORMATETC;
struct IAdviseSink;
struct IEnumSTATDATA;

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** advises) = 0;

 protected:
  ~IDataObject() = default;
};
using LPDATAOBJECT = IDataObject*;

// --- folders -------------------------------------------------------------

struct IBindCtx;

using SHCONTF = DWORD;
constexpr SHCONTF SHCONTF_FOLDERS = 0x0020;
constexpr SHCONTF SHCONTF_NONFOLDERS = 0x0040;
constexpr SHCONTF SHCONTF_INCLUDEHIDDEN = 0x0080;

using SFGAOF = ULONG;
constexpr SFGAOF SFGAO_CANCOPY = 0x00000001;
constexpr SFGAOF SFGAO_CANMOVE = 0x00000002;
constexpr SFGAOF SFGAO_CANLINK = 0x00000004;
constexpr SFGAOF SFGAO_CANRENAME = 0x00000010;
constexpr SFGAOF SFGAO_CANDELETE = 0x00000020;
constexpr SFGAOF SFGAO_HASPROPSHEET = 0x00000040;
constexpr SFGAOF SFGAO_LINK = 0x00010000;
constexpr SFGAOF SFGAO_READONLY = 0x00040000;
constexpr SFGAOF SFGAO_HIDDEN = 0x00080000;
constexpr SFGAOF SFGAO_STREAM = 0x00400000;
constexpr SFGAOF SFGAO_REMOVABLE = 0x02000000;
constexpr SFGAOF SFGAO_FILESYSANCESTOR = 0x10000000;
constexpr SFGAOF SFGAO_FOLDER = 0x20000000;
constexpr SFGAOF SFGAO_FILESYSTEM = 0x40000000;
constexpr SFGAOF SFGAO_HASSUBFOLDER = 0x80000000;

using SHGDNF = DWORD;
constexpr SHGDNF SHGDN_NORMAL = 0x0000;
constexpr SHGDNF SHGDN_INFOLDER = 0x0001;
constexpr SHGDNF SHGDN_FOREDITING = 0x1000;
constexpr SHGDNF SHGDN_FORADDRESSBAR = 0x4000;
constexpr SHGDNF SHGDN_FORPARSING = 0x8000;

constexpr UINT STRRET_WSTR = 0;
constexpr UINT STRRET_OFFSET = 1;
constexpr UINT STRRET_CSTR = 2;
// A name a folder hands out: UTF-16 text from the task allocator
// (STRRET_WSTR, freed by whoever reads it), an offset into the item's own
// bytes (STRRET_OFFSET), or UTF-8 text in place (STRRET_CSTR).
struct STRRET {
  UINT uType;
  union {
    LPWSTR pOleStr;
    UINT uOffset;
    char cStr[MAX_PATH];
  };
};

struct IEnumIDList : IUnknown {
  // Up to `count` child lists (the caller frees each with ILFree); S_FALSE
  // when fewer remain.
  virtual HRESULT Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumIDList** copy) = 0;

 protected:
  ~IEnumIDList() = default;
};

struct IShellFolder : IUnknown {
  virtual HRESULT ParseDisplayName(HWND owner, IBindCtx* bind, LPWSTR name, ULONG* eaten,
                                   PIDLIST_RELATIVE* list, ULONG* attributes) = 0;
  virtual HRESULT EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** items) = 0;
  virtual HRESULT BindToObject(PCUIDLIST_RELATIVE list, IBindCtx* bind, REFIID riid,
                               void** object) = 0;
  virtual HRESULT BindToStorage(PCUIDLIST_RELATIVE list, IBindCtx* bind, REFIID riid,
                                void** object) = 0;
  // Negative, zero or positive in the code of the result. lParam's low
  // word: the column to compare by.
  virtual HRESULT CompareIDs(LPARAM param, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) = 0;
  virtual HRESULT CreateViewObject(HWND owner, REFIID riid, void** object) = 0;
  // *in_out: on input the attributes asked about, on output those that all
  // `count` items have.
  virtual HRESULT GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY items, SFGAOF* in_out) = 0;
  virtual HRESULT GetUIObjectOf(HWND owner, UINT count, PCUITEMID_CHILD_ARRAY items, REFIID riid,
                                UINT* reserved, void** object) = 0;
  virtual HRESULT GetDisplayNameOf(PCUITEMID_CHILD item, SHGDNF flags, STRRET* name) = 0;
  virtual HRESULT SetNameOf(HWND owner, PCUITEMID_CHILD item, LPCWSTR name, SHGDNF flags,
                            PITEMID_CHILD* new_item) = 0;

 protected:
  ~IShellFolder() = default;
};
using LPSHELLFOLDER = IShellFolder*;

struct IPersistFolder : IPersist {
  // The folder's own absolute list (the caller keeps it; the folder copies).
  virtual HRESULT Initialize(PCIDLIST_ABSOLUTE list) = 0;

 protected:
  ~IPersistFolder() = default;
};

constexpr UINT GIL_OPENICON = 0x0001;
constexpr UINT GIL_FORSHELL = 0x0002;
constexpr UINT GIL_SIMULATEDOC = 0x0001;
constexpr UINT GIL_PERINSTANCE = 0x0002;
constexpr UINT GIL_PERCLASS = 0x0004;
constexpr UINT GIL_NOTFILENAME = 0x0008;
constexpr UINT GIL_DONTCACHE = 0x0010;

struct IExtractIconA : IUnknown {
  virtual HRESULT GetIconLocation(UINT flags, LPSTR icon_file, UINT size, int* index,
                                  UINT* out_flags) = 0;
  virtual HRESULT Extract(LPCSTR icon_file, UINT index, HICON* large, HICON* small,
                          UINT sizes) = 0;

 protected:
  ~IExtractIconA() = default;
};

// --- extension handlers --------------------------------------------------

struct IShellExtInit : IUnknown {
  // The folder (context menus of a folder's background) or the selection as
  // CF_HDROP, and the class key of the item.
  virtual HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY prog_id) = 0;

 protected:
  ~IShellExtInit() = default;
};

// A property page as the property sheet layer makes it (win32/prsht.h).
using LPFNSVADDPROPSHEETPAGE = LPFNADDPROPSHEETPAGE;

struct IShellPropSheetExt : IUnknown {
  virtual HRESULT AddPages(LPFNSVADDPROPSHEETPAGE add, LPARAM param) = 0;
  virtual HRESULT ReplacePage(UINT page, LPFNSVADDPROPSHEETPAGE replace, LPARAM param) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};

constexpr UINT CMF_NORMAL = 0x00000000;
constexpr UINT CMF_DEFAULTONLY = 0x00000001;
constexpr UINT CMF_VERBSONLY = 0x00000002;
constexpr UINT CMF_EXPLORE = 0x00000004;
constexpr UINT CMF_NOVERBS = 0x00000008;
constexpr UINT CMF_CANRENAME = 0x00000010;
constexpr UINT CMF_NODEFAULT = 0x00000020;
constexpr UINT CMF_INCLUDESTATIC = 0x00000040;
constexpr UINT CMF_EXTENDEDVERBS = 0x00000100;
constexpr UINT CMF_RESERVED = 0xFFFF0000;

constexpr UINT GCS_VERBA = 0x00000000;
constexpr UINT GCS_HELPTEXTA = 0x00000001;
constexpr UINT GCS_VALIDATEA = 0x00000002;
constexpr UINT GCS_VERBW = 0x00000004;
constexpr UINT GCS_HELPTEXTW = 0x00000005;
constexpr UINT GCS_VALIDATEW = 0x00000006;
constexpr UINT GCS_UNICODE = 0x00000004;

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;  // a verb, or MAKEINTRESOURCEA(command offset)
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
};
using LPCMINVOKECOMMANDINFO = CMINVOKECOMMANDINFO*;

struct IContextMenu : IUnknown {
  // Adds the handler's entries to `menu` at `index` with ids from `first` to
  // `last`; the code of the result is the largest offset used plus one.
  virtual HRESULT QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(UINT_PTR command, UINT type, UINT* reserved, CHAR* name,
                                   UINT size) = 0;

 protected:
  ~IContextMenu() = default;
};

// Operations a copy hook is asked about, and its answers (IDYES lets the
// operation go on, IDNO skips this item, IDCANCEL stops the whole operation).
constexpr UINT FO_MOVE = 0x0001;
constexpr UINT FO_COPY = 0x0002;
constexpr UINT FO_DELETE = 0x0003;
constexpr UINT FO_RENAME = 0x0004;

struct ICopyHookA : IUnknown {
  virtual UINT CopyCallback(HWND owner, UINT operation, UINT flags, LPCSTR source,
                            DWORD source_attributes, LPCSTR destination,
                            DWORD destination_attributes) = 0;

 protected:
  ~ICopyHookA() = default;
};

struct IQueryInfo : IUnknown {
  // The tip, UTF-16 from the task allocator (the caller frees it).
  virtual HRESULT GetInfoTip(DWORD flags, LPWSTR* tip) = 0;
  virtual HRESULT GetInfoFlags(DWORD* flags) = 0;

 protected:
  ~IQueryInfo() = default;
};

constexpr UINT MAX_COLUMN_NAME_LEN = 80;
constexpr UINT MAX_COLUMN_DESC_LEN = 128;
constexpr DWORD SHCOLSTATE_TYPE_STR = 0x00000001;
constexpr DWORD SHCOLSTATE_TYPE_INT = 0x00000002;
constexpr DWORD SHCOLSTATE_ONBYDEFAULT = 0x00000010;
constexpr DWORD SHCOLSTATE_SLOW = 0x00000020;
constexpr DWORD LVCFMT_LEFT_COLUMN = 0x0000;

// A column: the property set and the property within it.
struct SHCOLUMNID {
  GUID fmtid;
  DWORD pid;
};
using LPCSHCOLUMNID = const SHCOLUMNID*;

struct SHCOLUMNINIT {
  ULONG dwFlags;
  ULONG dwReserved;
  WCHAR wszFolder[MAX_PATH];  // the folder listed
};
using LPCSHCOLUMNINIT = const SHCOLUMNINIT*;

struct SHCOLUMNINFO {
  SHCOLUMNID scid;
  VARTYPE vt;
  DWORD fmt;
  UINT cChars;
  DWORD csFlags;
  WCHAR wszTitle[MAX_COLUMN_NAME_LEN];
  WCHAR wszDescription[MAX_COLUMN_DESC_LEN];
};

struct SHCOLUMNDATA {
  ULONG dwFlags;
  DWORD dwFileAttributes;
  ULONG dwReserved;
  WCHAR* pwszExt;
  WCHAR wszFile[MAX_PATH];  // the item's full path
};
using LPCSHCOLUMNDATA = const SHCOLUMNDATA*;

struct IColumnProvider : IUnknown {
  virtual HRESULT Initialize(LPCSHCOLUMNINIT init) = 0;
  // The column at `index`; S_FALSE past the last one.
  virtual HRESULT GetColumnInfo(DWORD index, SHCOLUMNINFO* info) = 0;
  // The cell of `column` for the item; S_FALSE (value VT_EMPTY) when none.
  virtual HRESULT GetItemData(LPCSHCOLUMNID column, LPCSHCOLUMNDATA data, VARIANT* value) = 0;

 protected:
  ~IColumnProvider() = default;
};

// --- views ---------------------------------------------------------------

struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(HWND* window) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;

 protected:
  ~IOleWindow() = default;
};

struct FOLDERSETTINGS {
  UINT ViewMode;
  UINT fFlags;
};
using LPFOLDERSETTINGS = FOLDERSETTINGS*;
using LPCFOLDERSETTINGS = const FOLDERSETTINGS*;

constexpr UINT SVUIA_DEACTIVATE = 0;
constexpr UINT SVUIA_ACTIVATE_NOFOCUS = 1;
constexpr UINT SVUIA_ACTIVATE_FOCUS = 2;
constexpr UINT SVUIA_INPLACEACTIVATE = 3;

// IShellView::SelectItem flags.
constexpr UINT SVSI_DESELECT = 0x0000;
constexpr UINT SVSI_SELECT = 0x0001;
constexpr UINT SVSI_ENSUREVISIBLE = 0x0008;
constexpr UINT SVSI_FOCUSED = 0x0010;

constexpr UINT SBSP_DEFBROWSER = 0x0000;
constexpr UINT SBSP_SAMEBROWSER = 0x0001;
constexpr UINT SBSP_NEWBROWSER = 0x0002;
constexpr UINT SBSP_DEFMODE = 0x0000;
constexpr UINT SBSP_OPENMODE = 0x0010;
constexpr UINT SBSP_EXPLOREMODE = 0x0020;
constexpr UINT SBSP_ABSOLUTE = 0x0000;
constexpr UINT SBSP_RELATIVE = 0x1000;
constexpr UINT SBSP_PARENT = 0x2000;
constexpr UINT SBSP_NAVIGATEBACK = 0x4000;
constexpr UINT SBSP_NAVIGATEFORWARD = 0x8000;

struct IShellBrowser;
struct IStream;
struct TBBUTTON;
struct OLEMENUGROUPWIDTHS {
  LONG width[6];
};
using HOLEMENU = HGLOBAL;

struct IShellView : IOleWindow {
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;
  virtual HRESULT UIActivate(UINT state) = 0;
  virtual HRESULT Refresh() = 0;
  virtual HRESULT CreateViewWindow(IShellView* previous, LPCFOLDERSETTINGS settings,
                                   IShellBrowser* browser, RECT* area, HWND* window) = 0;
  virtual HRESULT DestroyViewWindow() = 0;
  virtual HRESULT GetCurrentInfo(LPFOLDERSETTINGS settings) = 0;
  virtual HRESULT AddPropertySheetPages(DWORD reserved, LPFNSVADDPROPSHEETPAGE add,
                                        LPARAM param) = 0;
  virtual HRESULT SaveViewState() = 0;
  virtual HRESULT SelectItem(PCUITEMID_CHILD item, UINT flags) = 0;
  virtual HRESULT GetItemObject(UINT item, REFIID riid, void** object) = 0;

 protected:
  ~IShellView() = default;
};

struct IShellBrowser : IOleWindow {
  virtual HRESULT InsertMenusSB(HMENU shared, OLEMENUGROUPWIDTHS* widths) = 0;
  virtual HRESULT SetMenuSB(HMENU shared, HOLEMENU descriptor, HWND active_object) = 0;
  virtual HRESULT RemoveMenusSB(HMENU shared) = 0;
  virtual HRESULT SetStatusTextSB(LPCWSTR text) = 0;
  virtual HRESULT EnableModelessSB(BOOL enable) = 0;
  virtual HRESULT TranslateAcceleratorSB(MSG* message, WORD id) = 0;
  virtual HRESULT BrowseObject(PCUIDLIST_RELATIVE list, UINT flags) = 0;
  virtual HRESULT GetViewStateStream(DWORD mode, IStream** stream) = 0;
  virtual HRESULT GetControlWindow(UINT id, HWND* window) = 0;
  virtual HRESULT SendControlMsg(UINT id, UINT message, WPARAM wparam, LPARAM lparam,
                                 LRESULT* result) = 0;
  virtual HRESULT QueryActiveShellView(IShellView** view) = 0;
  virtual HRESULT OnViewWindowActive(IShellView* view) = 0;
  virtual HRESULT SetToolbarItems(TBBUTTON* buttons, UINT count, UINT flags) = 0;

 protected:
  ~IShellBrowser() = default;
};

NVPLAT_EXPORTS_END
