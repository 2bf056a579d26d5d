// nvshell's two-pane window (contract in shell_window.h).
//
// The window is the platform's own "ExploreWClass" window, subclassed: the
// platform's class draws nothing of its own until it is told to open a
// folder, so nvshell replaces its folder pane by the desktop tree and brings
// its own folder list and menus. Work that destroys the list view (showing
// another folder) is posted, never done inside the list's own notification.
#include "shell_window.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fileops/tree_ops.h"
#include "handlers.h"
#include "nvplat/com.h"
#include "nvplat/dialogs.h"
#include "nvplat/shell.h"
#include "nvplat/user.h"
#include "trash.h"
#include "win32/atoms.h"
#include "win32/commctrl.h"
#include "win32/files.h"
#include "win32/shell.h"
#include "win32/shlobj.h"

namespace nvshell {
namespace {

// Width in pixels of the left pane. MakeList, LayOut and ShowExtension all start the right pane at
// this x, so changing it moves the folder list and any extension view together.
constexpr int kPaneWidth = 180;
// The tree list is created under this id after the platform's pane is destroyed, so
// GetDlgItem(hwnd_, kTreeId) finds the tree and not the old pane.
constexpr int kTreeId = 100;  // the platform's folder pane id, kept
// Child id of the folder list inside its SHELLDLL_DefView frame. OnNotify matches list
// notifications by hwndFrom, not by this id.
constexpr int kListId = 1;
// Private messages, all posted to hwnd_ and handled in Handle. Posting them lets the work run
// after the current notification or call has returned.
constexpr UINT kNavigate = WM_APP + 1;  // show pending_ (posted)
constexpr UINT kDumpNow = WM_APP + 2;   // print the tree, then end (posted)
constexpr UINT kRefresh = WM_APP + 3;   // list the folder again (posted)
// Posted by the "resize" action that RegisterResize installs, with the width in wParam and the
// height in lParam.
constexpr UINT kResize = WM_APP + 4;    // take the size wParam x lParam (posted)

// Menu command ids: nvshell's own verbs, then the range handed to the
// context menu handlers.
enum Command : UINT {
  // nvshell's own ids start at 0x7001, above kLastHandlerCommand (0x6FFF). Execute can therefore
  // try the handler ranges first and fall through to these without overlap. WM_COMMAND hands over
  // only LOWORD, so every id must fit in 16 bits.
  kCmdOpen = 0x7001,
  kCmdExplore,
  kCmdCut,
  kCmdCopy,
  kCmdPaste,
  kCmdDelete,
  kCmdRename,
  kCmdRestore,
  kCmdProperties,
  kCmdRefresh,
  kCmdUp,
  kCmdClose,
};
// The id range given to context menu handlers. BuildFileMenu hands each handler a consecutive
// slice that starts where the previous one ended.
constexpr UINT kFirstHandlerCommand = 0x1000;
constexpr UINT kLastHandlerCommand = 0x6FFF;

// The General page and the rename box, held as data.
constexpr char kGeneralTemplate[] = "NVSHELL_GENERAL";
// Registered under kGeneralTemplate. GeneralProc fills the five STATIC controls 3001 to 3005, top
// to bottom, with name, type, location, size and modified time.
constexpr char kGeneralPage[] = R"({
  "style": 1350565952, "rect": [0, 0, 215, 120],
  "items": [
    {"class": "STATIC", "id": 3001, "text": "", "style": 1342177280, "rect": [10, 10, 195, 10]},
    {"class": "STATIC", "id": 3002, "text": "", "style": 1342177280, "rect": [10, 24, 195, 10]},
    {"class": "STATIC", "id": 3003, "text": "", "style": 1342177280, "rect": [10, 38, 195, 10]},
    {"class": "STATIC", "id": 3004, "text": "", "style": 1342177280, "rect": [10, 52, 195, 10]},
    {"class": "STATIC", "id": 3005, "text": "", "style": 1342177280, "rect": [10, 66, 195, 10]}]})";
// Registered under this name by RegisterTemplates; RenameItem opens it with DialogBoxParamA.
constexpr char kRenameTemplate[] = "NVSHELL_RENAME";
// The EDIT control (kRenameEdit) holds the name. The buttons use ids 1 and 2, IDOK and IDCANCEL,
// the two commands on which RenameProc ends the dialog.
constexpr char kRenameBox[] = R"({
  "style": 2160591040, "caption": "Rename", "rect": [0, 0, 200, 60],
  "items": [
    {"class": "STATIC", "id": 4001, "text": "New name:", "style": 1342177280, "rect": [5, 5, 190, 10]},
    {"class": "EDIT", "id": 4002, "text": "", "style": 1350631552, "rect": [5, 18, 190, 12]},
    {"class": "BUTTON", "id": 1, "text": "OK", "style": 1342242817, "rect": [85, 38, 50, 14]},
    {"class": "BUTTON", "id": 2, "text": "Cancel", "style": 1342242816, "rect": [140, 38, 50, 14]}]})";
constexpr int kRenameEdit = 4002;

// Adds a backslash only when `folder` does not already end in one. For example, "C:\" plus "a"
// gives "C:\a", and "C:\docs" plus "a" gives "C:\docs\a".
std::string Join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// The text after the last backslash, or the whole path if there is none. "C:\" gives "", which
// ShowProperties replaces by the whole path.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// When the last backslash sits at index 2 or earlier, or there is none, the parent is the drive
// root formed from the first two characters. For example, "C:\a.txt" gives "C:\", while
// "C:\docs\a.txt" gives "C:\docs".
std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos || slash <= 2) return path.substr(0, 2) + "\\";
  return path.substr(0, slash);
}

// True only when the attributes can be read and carry the directory bit. A missing path gives
// false.
bool IsFolderPath(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Uses the text after the last dot, upper-cased: "notes.txt" gives "TXT File" and "a.tar.gz" gives
// "GZ File". A name with no dot, with its only dot first (".profile") or ending in a dot ("a.") is
// a plain "File".
std::string TypeText(const std::string& name, bool folder) {
  if (folder) return "File folder";
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "File";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return ext + " File";
}

// Joins the two 32-bit halves into one tick count. A zero time gives "", which FillRows leaves
// blank. Otherwise the result is local time as "YYYY-MM-DD HH:MM".
std::string TimeText(const FILETIME& time) {
  uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  if (ticks == 0) return "";
  // FILETIME counts 100 ns since 1601-01-01; the epoch is 11644473600 s later.
  time_t seconds = static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL;
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return "";
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Only a string and four integer variant types are rendered. Any other type gives "", which
// FillRows' `set` skips, so the cell stays empty.
std::string VariantText(const VARIANT& value) {
  switch (value.vt) {
    case VT_BSTR: return Narrow(value.bstrVal);
    case VT_I4: return std::to_string(value.lVal);
    case VT_UI4: return std::to_string(value.ulVal);
    case VT_I8: return std::to_string(value.llVal);
    case VT_UI8: return std::to_string(value.ullVal);
    default: return "";
  }
}

// Flushes at once so that a script reading a pipe sees each line as soon as it is said.
void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// The handle zero-padded to at least eight hex digits, as printed on the "ready" line.
std::string HexHandle(HWND hwnd) {
  char text[32];
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  return text;
}

// Ctrl-C and SIGTERM become WM_CLOSE to `hwnd`, so that the loop ends and
// every handler is released. Every thread started later (the platform's
// included) inherits the blocked signals.
void CloseOnSignals(HWND hwnd) {
  // sigwait receives only signals that every thread keeps blocked, which is why RunWindow calls
  // BlockSignals before anything else. The thread is detached and lives until the process ends;
  // each further signal posts one more WM_CLOSE.
  std::thread([hwnd] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int signal_number = 0;
    while (sigwait(&signals, &signal_number) == 0) PostMessageA(hwnd, WM_CLOSE, 0, 0);
  }).detach();
}

// Blocks SIGINT and SIGTERM in the calling thread. Threads made afterwards inherit the mask, so it
// must run before any other thread starts.
void BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// --- the General page ----------------------------------------------------

struct GeneralInfo {
  // Lives on ShowProperties' stack and reaches GeneralProc through the page's lParam. It must
  // outlive PropertySheetA.
  std::string name, type, location, size, modified;
};

// Acts only on WM_INITDIALOG. There lparam is the PROPSHEETPAGEA whose own lParam ShowProperties
// set to the GeneralInfo.
INT_PTR CALLBACK GeneralProc(HWND page, UINT msg, WPARAM, LPARAM lparam) {
  if (msg != WM_INITDIALOG) return FALSE;
  auto* info = reinterpret_cast<const GeneralInfo*>(reinterpret_cast<PROPSHEETPAGEA*>(lparam)->lParam);
  SetDlgItemTextA(page, 3001, info->name.c_str());
  SetDlgItemTextA(page, 3002, ("Type: " + info->type).c_str());
  SetDlgItemTextA(page, 3003, ("Location: " + info->location).c_str());
  SetDlgItemTextA(page, 3004, ("Size: " + info->size).c_str());
  SetDlgItemTextA(page, 3005, ("Modified: " + info->modified).c_str());
  return TRUE;
}

// Passed to each handler's AddPages, which may call it once per page. `param` is the pages vector,
// and TRUE accepts every page.
BOOL AddPage(HPROPSHEETPAGE page, LPARAM param) {
  reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param)->push_back(page);
  return TRUE;
}

// Makes both template names resolvable with a null instance. Create and RunProperties each call it
// before a sheet or the rename box can be opened.
void RegisterTemplates() {
  nvplat::RegisterDialogTemplate(nullptr, kGeneralTemplate, kGeneralPage);
  nvplat::RegisterDialogTemplate(nullptr, kRenameTemplate, kRenameBox);
}

// Shows the sheet of `item` over `owner` (may be null): the General page and
// the pages of every property sheet handler. -1 when no sheet could be made.
INT_PTR ShowProperties(HWND owner, const std::string& item) {
  // Zeroed, so when FindFirstFileA fails the size reads as 0 and TimeText gives "".
  WIN32_FIND_DATAA data{};
  DWORD attributes = GetFileAttributesA(item.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  HANDLE find = FindFirstFileA(item.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
  // The find data supplies only the size and the time. The attributes come from
  // GetFileAttributesA, which already succeeded above.
  data.dwFileAttributes = attributes;
  bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The size text is empty for folders; a 1536-byte file gives "1536 bytes".
  GeneralInfo info{BaseName(item), TypeText(BaseName(item), folder), Parent(item),
                   folder ? "" : std::to_string((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) +
                                     " bytes",
                   TimeText(data.ftLastWriteTime)};
  // A path ending in a backslash, such as "C:\", has an empty base name, so the whole path is
  // shown instead.
  if (info.name.empty()) info.name = item;
  std::vector<HPROPSHEETPAGE> pages;
  PROPSHEETPAGEA general{};
  general.dwSize = sizeof general;
  general.dwFlags = PSP_USETITLE;
  general.pszTemplate = kGeneralTemplate;
  general.pszTitle = "General";
  general.pfnDlgProc = GeneralProc;
  general.lParam = reinterpret_cast<LPARAM>(&info);
  HPROPSHEETPAGE page = CreatePropertySheetPageA(&general);
  // When even the General page cannot be made, no handler is created and the caller gets -1.
  if (page == nullptr) return -1;
  pages.push_back(page);
  std::vector<IUnknown*> handlers =
      InitializedHandlers(nvplat::HandlerKind::kPropertySheet, item, IID_IShellPropSheetExt);
  for (IUnknown* handler : handlers) {
    // Marks where this handler's pages begin, so a failing AddPages drops only its own pages and
    // keeps the earlier ones.
    size_t before = pages.size();
    HRESULT hr = static_cast<IShellPropSheetExt*>(handler)->AddPages(AddPage, reinterpret_cast<LPARAM>(&pages));
    if (FAILED(hr)) {
      // Pages it handed over before failing are not shown.
      for (size_t i = before; i < pages.size(); ++i) DestroyPropertySheetPage(pages[i]);
      pages.resize(before);
      Trace("a property sheet handler failed for " + item);
    }
  }
  // The pages hold their own references to their handlers.
  ReleaseAll(&handlers);
  // PSH_PROPTITLE treats pszCaption as the name of the item the sheet is about, not as the whole
  // title.
  PROPSHEETHEADERA header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_PROPTITLE;
  header.hwndParent = owner;
  header.pszCaption = info.name.c_str();
  header.nPages = static_cast<UINT>(pages.size());
  header.phpage = pages.data();
  // Modal: runs its own message loop until the sheet closes. A negative result reaches
  // RunProperties and Execute as "no sheet".
  INT_PTR result = PropertySheetA(&header);
  // By now the sheet has closed and its pages have let their handlers go. Libraries with no live
  // objects left may unload.
  CoFreeUnusedLibraries();
  return result;
}

// --- the window ----------------------------------------------------------

struct Row {
  std::string name;
  bool folder;
  uint64_t size;
  FILETIME modified;
  DWORD attributes;
};

// Each column holds its own reference to the provider. Releasing every entry of columns_ therefore
// releases the provider once per column it named.
struct HandlerColumn {
  IColumnProvider* provider;  // counted, one reference per column
  SHCOLUMNID id;
  std::string title;
  int width;
};

// A context menu handler together with the id slice [first, first + count) it added. Execute turns
// an id back into an offset within the slice.
struct MenuHandler {
  IContextMenu* menu;
  UINT first;
  UINT count;
};

// One row of the left pane, at the same index as in tree_entries_. OnNotify clones `list` when
// that row is selected.
struct TreeEntry {
  std::string label;
  PIDLIST_ABSOLUTE list;  // owned
};

// The IShellBrowser that extension views talk to. Only one exists at a time, reached through
// g_window. Its reference count never frees it; RunWindow owns it on the stack.
class ShellWindow final : public IShellBrowser {
 public:
  explicit ShellWindow(const Options& options) : options_(options) {}
  // Loop already calls Cleanup. Cleanup empties every container and nulls every pointer it frees,
  // so this second call finds nothing left to release.
  ~ShellWindow() { Cleanup(); }

  bool Create();
  int Loop();
  // Selects the item `child` of the place a browse under way shows, once
  // it is shown. E_FAIL when no browse is under way.
  HRESULT SelectWhenShown(PCUITEMID_CHILD child);
  // Lets a person (the input API) resize the window: Act(window, "resize",
  // "WIDTH HEIGHT") moves nothing and gives it that size.
  static void RegisterResize();

  // IUnknown: the object lives as long as the window; counts are kept for
  // views that check them.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    // Answers for IUnknown, IOleWindow and IShellBrowser with the same pointer, adding a
    // reference. Every other interface gets null and E_NOINTERFACE.
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOleWindow || riid == IID_IShellBrowser) {
      *object = static_cast<IShellBrowser*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count only goes up and down; the object is never deleted at zero.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // IOleWindow
  HRESULT GetWindow(HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = hwnd_;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // IShellBrowser
  HRESULT InsertMenusSB(HMENU, OLEMENUGROUPWIDTHS*) override { return E_NOTIMPL; }
  HRESULT SetMenuSB(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  HRESULT RemoveMenusSB(HMENU) override { return E_NOTIMPL; }
  // Keeps the view's status text as UTF-8.
  HRESULT SetStatusTextSB(LPCWSTR text) override {
    status_ = Narrow(text);
    return S_OK;
  }
  HRESULT EnableModelessSB(BOOL) override { return S_OK; }
  HRESULT TranslateAcceleratorSB(MSG*, WORD) override { return S_FALSE; }
  HRESULT BrowseObject(PCUIDLIST_RELATIVE list, UINT flags) override;
  // Each out pointer is set to null before E_NOTIMPL, so a caller that reads it anyway finds null.
  HRESULT GetViewStateStream(DWORD, IStream** stream) override {
    if (stream != nullptr) *stream = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetControlWindow(UINT, HWND* window) override {
    if (window != nullptr) *window = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SendControlMsg(UINT, UINT, WPARAM, LPARAM, LRESULT* result) override {
    if (result != nullptr) *result = 0;
    return E_NOTIMPL;
  }
  // While a browse is under way, the view to come (PendingView below).
  HRESULT QueryActiveShellView(IShellView** view) override;
  HRESULT OnViewWindowActive(IShellView*) override { return S_OK; }
  HRESULT SetToolbarItems(TBBUTTON*, UINT, UINT) override { return S_OK; }

 private:
  // Messages reach Handle only when hwnd is the live window's. Others go to DefWindowProcA.
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void OnNotify(NMHDR* header, LRESULT* result);

  // `tell` chooses whether a failure is shown in a message box (a person navigated) or left to the
  // caller (start-up, where Create prints to stderr).
  bool Show(PCIDLIST_ABSOLUTE list, bool tell);
  bool ShowFolder(const std::string& folder, bool tell);
  bool ShowExtension(PCIDLIST_ABSOLUTE list, bool tell);
  // Prints "nvshell: showing <identifier list in hex> <title>" for what is
  // shown now, so that a script can keep the list and hand it back later
  // (--idlist).
  void SayLocation();
  void CloseView();
  HWND MakeList(DWORD extra_style);
  // Lays the panes out on the window's client area: the tree on the left,
  // the folder's list or the extension's view in the rest.
  void LayOut();
  // Shows the folder that holds the file `item`, with the file selected.
  bool ShowItemInFolder(const std::string& item, bool tell);
  void FillColumns();
  void FillRows();
  void FillTree();
  void Select(const std::string& name);
  void BuildFileMenu();
  void ReleaseMenuHandlers();
  void Execute(UINT id);
  std::string Selected() const;  // drive path of the selected item, or ""
  void DeleteItem(const std::string& item);
  void RenameItem(const std::string& item);
  void PasteInto(const std::string& folder);
  void Tell(const std::string& text) {
    nvplat::DialogMessageBox(hwnd_, text, "nvshell", MB_OK | MB_ICONERROR);
  }
  void Cleanup();

  Options options_;
  HWND hwnd_ = nullptr;
  HWND tree_ = nullptr;
  HWND frame_ = nullptr;  // our SHELLDLL_DefView, or null while an extension's view shows
  HWND list_ = nullptr;
  HMENU bar_ = nullptr;
  HMENU file_menu_ = nullptr;
  WNDPROC base_proc_ = nullptr;
  // Set while the lists are filled or selected programmatically, so that OnNotify ignores the
  // LVN_ITEMCHANGED these raise. Without it FillTree's selection would navigate again, and each
  // inserted row would rebuild the menu.
  bool filling_ = false;
  // True while the right pane belongs to an extension, including its fallback name list.
  // ShowFolder then builds a new list rather than reusing that one.
  bool extension_shown_ = false;
  std::string folder_;                  // the file-system folder shown ("" for an extension)
  PIDLIST_ABSOLUTE current_ = nullptr;  // what is shown, absolute (owned)
  PIDLIST_ABSOLUTE pending_ = nullptr;  // what kNavigate shows (owned)
  IShellView* view_ = nullptr;          // an extension's view
  HWND view_window_ = nullptr;
  std::vector<Row> rows_;
  std::vector<HandlerColumn> columns_;
  std::vector<MenuHandler> menu_handlers_;
  std::vector<TreeEntry> tree_entries_;
  std::string clipboard_;
  bool clipboard_cut_ = false;
  std::string status_;
  std::string select_after_;  // the name to select once pending_ is shown
  bool ready_ = false;  // the ready line is out: say every new location
  ULONG refs_ = 1;
};

// The one live window. Proc routes its messages, and PendingView checks it before passing a
// selection on. Set in Create; RunWindow clears it after the window object is gone.
ShellWindow* g_window = nullptr;

// The view of a place the window is about to show: a view that browses the
// window elsewhere and then asks for the active view (to select an item
// there, as Go To does) gets this one; it passes SelectItem on to the
// window and answers nothing else.
class PendingView final : public IShellView {
 public:
  // `window` is not counted; SelectItem checks it against g_window before use.
  explicit PendingView(ShellWindow* window) : window_(window) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOleWindow || riid == IID_IShellView) {
      *object = static_cast<IShellView*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Frees itself at zero. The private destructor means it can only be made with new and ended by
  // Release.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Has no window of its own, so it answers E_FAIL with a null handle.
  HRESULT GetWindow(HWND* window) override {
    if (window != nullptr) *window = nullptr;
    return E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT UIActivate(UINT) override { return E_NOTIMPL; }
  HRESULT Refresh() override { return E_NOTIMPL; }
  HRESULT CreateViewWindow(IShellView*, LPCFOLDERSETTINGS, IShellBrowser*, RECT*, HWND* window) override {
    if (window != nullptr) *window = nullptr;
    return E_NOTIMPL;
  }
  HRESULT DestroyViewWindow() override { return E_NOTIMPL; }
  HRESULT GetCurrentInfo(LPFOLDERSETTINGS) override { return E_NOTIMPL; }
  HRESULT AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }
  HRESULT SaveViewState() override { return E_NOTIMPL; }
  // Only SVSI_SELECT has an effect; other flags are accepted and ignored. A null item is an error.
  HRESULT SelectItem(PCUITEMID_CHILD item, UINT flags) override {
    if (item == nullptr) return E_INVALIDARG;
    if (!(flags & SVSI_SELECT)) return S_OK;
    // A PendingView kept after its window has gone gets E_FAIL instead of touching the freed
    // window.
    return window_ == g_window ? window_->SelectWhenShown(item) : E_FAIL;
  }
  HRESULT GetItemObject(UINT, REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~PendingView() = default;
  ShellWindow* window_;
  ULONG refs_ = 1;
};

// While a browse is posted but not yet shown, a new PendingView with one reference is handed out;
// the caller's Release deletes it. Otherwise the extension's view is returned with a reference.
// When there is none, *view is null and the result is E_FAIL.
HRESULT ShellWindow::QueryActiveShellView(IShellView** view) {
  if (view == nullptr) return E_POINTER;
  if (pending_ != nullptr) {
    *view = new PendingView(this);
    return S_OK;
  }
  *view = view_;
  if (view_ == nullptr) return E_FAIL;
  view_->AddRef();
  return S_OK;
}

// Joins pending_ with the child to get a full path and keeps only its base name for kNavigate to
// select after Show. For example, pending "C:\docs" with child "a.txt" stores "a.txt".
// BrowseObject clears select_after_, so the browse must come before this call. A child that names
// no file-system path gives E_INVALIDARG.
HRESULT ShellWindow::SelectWhenShown(PCUITEMID_CHILD child) {
  if (pending_ == nullptr) return E_FAIL;
  PIDLIST_ABSOLUTE item = ILCombine(pending_, child);
  char path[MAX_PATH];
  bool named = item != nullptr && SHGetPathFromIDListA(item, path);
  ILFree(item);
  if (!named) return E_INVALIDARG;
  select_after_ = BaseName(path);
  return S_OK;
}

LRESULT CALLBACK ShellWindow::Proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (g_window != nullptr && g_window->hwnd_ == hwnd) return g_window->Handle(msg, wparam, lparam);
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

// "%d %d %c" must match exactly two numbers. "640 480" passes; "640" matches one field, and "640
// 480 x" matches three, so both are refused. Each side must be between 0 and 32767.
void ShellWindow::RegisterResize() {
  nvplat::input::RegisterAction(nvplat::kShellWindowClass, "resize", [](HWND hwnd, const std::string& argument) {
    int width = -1, height = -1;
    char rest = 0;
    if (sscanf(argument.c_str(), "%d %d %c", &width, &height, &rest) != 2 || width < 0 || height < 0 ||
        width > 32767 || height > 32767) {
      return false;
    }
    // Done by the window's own thread, from its queue.
    return PostMessageA(hwnd, kResize, static_cast<WPARAM>(width), static_cast<LPARAM>(height)) != FALSE;
  });
}

// Order matters here. The templates come first, then the window, the subclass, the tree replacing
// the platform pane and the menu bar, and only then the first Show, which needs tree_ and
// file_menu_ to exist.
bool ShellWindow::Create() {
  RegisterTemplates();
  hwnd_ = CreateWindowExA(0, nvplat::kShellWindowClass, "nvshell", WS_OVERLAPPEDWINDOW, 0, 0, 800, 500,
                          nullptr, nullptr, nullptr, nullptr);
  if (hwnd_ == nullptr) {
    fprintf(stderr, "nvshell: cannot create the window: %s\n", nvplat::ErrorText(GetLastError()));
    return false;
  }
  // Set before subclassing, so that Proc finds the window from the first message routed through
  // it.
  g_window = this;
  // The platform class's own procedure, which Handle's default case forwards every unhandled
  // message to.
  base_proc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Proc)));
  // The platform's folder pane gives way to the desktop tree, at its id.
  if (HWND pane = GetDlgItem(hwnd_, kTreeId)) DestroyWindow(pane);
  // A one-column report list stands in for the tree. FillTree shows depth by indenting labels with
  // spaces.
  tree_ = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                          LVS_SHOWSELALWAYS, 0, 0, kPaneWidth, 500, hwnd_,
                          reinterpret_cast<HMENU>(static_cast<intptr_t>(kTreeId)), nullptr, nullptr);
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = kPaneWidth;
  column.pszText = const_cast<char*>("Desktop");
  SendMessageA(tree_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
  // The bar holds only File. BuildFileMenu refills its popup on every selection change.
  bar_ = CreateMenu();
  file_menu_ = CreatePopupMenu();
  AppendMenuA(bar_, MF_POPUP, reinterpret_cast<UINT_PTR>(file_menu_), "&File");
  SetMenu(hwnd_, bar_);

  // main has already checked the bytes' shape. Show is called with tell false, so a failure is
  // printed here, and no item is selected afterwards.
  if (!options_.idlist.empty()) {
    auto list = reinterpret_cast<PCIDLIST_ABSOLUTE>(options_.idlist.data());
    if (!Show(list, false)) {
      fprintf(stderr, "nvshell: the identifier list names nothing that can be shown\n");
      return false;
    }
    RegisterResize();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    return true;
  }
  std::string folder = options_.folder.empty() ? "C:\\" : options_.folder;
  PIDLIST_ABSOLUTE list = ILCreateFromPathA(folder.c_str());
  // Both checks are needed: a path can yield an identifier list without being an existing folder.
  if (list == nullptr || !IsFolderPath(folder)) {
    fprintf(stderr, "nvshell: %s: not a folder of a drive\n", folder.c_str());
    ILFree(list);
    return false;
  }
  bool shown = Show(list, false);
  ILFree(list);
  if (!shown) {
    // ShowFolder restores the find error with SetLastError before failing, so ErrorText reports
    // why the folder could not be listed.
    fprintf(stderr, "nvshell: %s: %s\n", folder.c_str(), nvplat::ErrorText(GetLastError()));
    return false;
  }
  // Checked only after the folder is shown. Select does nothing for a name that is not among the
  // rows, such as one starting with '.'.
  if (!options_.select.empty()) {
    if (GetFileAttributesA(options_.select.c_str()) == INVALID_FILE_ATTRIBUTES) {
      fprintf(stderr, "nvshell: %s: no such item\n", options_.select.c_str());
      return false;
    }
    Select(BaseName(options_.select));
  }
  RegisterResize();
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  return true;
}

// The signal thread starts only once the window exists to receive WM_CLOSE. In dump mode ready_
// stays false, so no "showing" lines appear, and kDumpNow runs only once the loop dispatches it,
// after the window is shown.
int ShellWindow::Loop() {
  CloseOnSignals(hwnd_);
  Say("nvshell: window " + HexHandle(hwnd_) + " ready");
  if (options_.dump) {
    PostMessageA(hwnd_, kDumpNow, 0, 0);
  } else {
    ready_ = true;
    SayLocation();
  }
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    // An extension's view has the first go at the keys typed into it (its
    // Delete key, say); what it handles goes no further.
    bool key = msg.message == WM_KEYDOWN || msg.message == WM_KEYUP || msg.message == WM_CHAR;
    if (key && view_ != nullptr && view_window_ != nullptr &&
        (msg.hwnd == view_window_ || IsChild(view_window_, msg.hwnd))) {
      // The extra reference keeps the view alive while its TranslateAccelerator runs, even if
      // view_ is released meanwhile.
      IShellView* view = view_;
      view->AddRef();
      HRESULT handled = view->TranslateAccelerator(&msg);
      view->Release();
      // S_OK means the view used the key. S_FALSE or a failure lets the key go through normal
      // translation and dispatch.
      if (handled == S_OK) continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // WM_DESTROY already closed the view; this releases the menu handlers, columns, tree lists and
  // identifier lists as well.
  Cleanup();
  CoFreeUnusedLibraries();
  Say("nvshell: closed");
  return 0;
}

// The view goes first, while its window still exists, then the handlers held for menus and
// columns, then the owned identifier lists.
void ShellWindow::Cleanup() {
  CloseView();
  ReleaseMenuHandlers();
  for (HandlerColumn& c : columns_) c.provider->Release();
  columns_.clear();
  for (TreeEntry& e : tree_entries_) ILFree(e.list);
  tree_entries_.clear();
  ILFree(current_);
  current_ = nullptr;
  ILFree(pending_);
  pending_ = nullptr;
}

LRESULT ShellWindow::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (lparam != 0) OnNotify(reinterpret_cast<NMHDR*>(lparam), &result);
      return result;
    }
    case WM_COMMAND:
      // Only menu commands (lParam zero) are handled; control notifications sent as WM_COMMAND are
      // dropped.
      if (lparam == 0) Execute(LOWORD(wparam));
      return 0;
    // Takes ownership of pending_ and nulls it before Show, so that a browse requested during Show
    // stores a new pending_ this case does not free. The name to select is taken first, and it is
    // used only when a file-system folder was shown, since an extension has no rows.
    case kNavigate:
      if (pending_ != nullptr) {
        PIDLIST_ABSOLUTE list = pending_;
        pending_ = nullptr;
        std::string select = std::move(select_after_);
        select_after_.clear();
        if (Show(list, true) && !select.empty() && !folder_.empty()) Select(select);
        ILFree(list);
      }
      return 0;
    // Lists the same folder again and reselects the previous selection by name. While an extension
    // is shown this does nothing.
    case kRefresh:
      if (!folder_.empty()) {
        std::string selected = Selected();
        ShowFolder(folder_, false);
        if (!selected.empty()) Select(BaseName(selected));
      }
      return 0;
    case kDumpNow:
      printf("%s", nvplat::DumpWindowTree(hwnd_).c_str());
      fflush(stdout);
      PostMessageA(hwnd_, WM_CLOSE, 0, 0);
      return 0;
    // lParam is a global atom naming the changed folder. It is read and then deleted here. A zero
    // atom or an empty name refreshes whatever folder is shown. Otherwise only a case-insensitive
    // exact match with folder_ refreshes, so a change inside a subfolder does not.
    case nvplat::kShellChangeMessage: {
      std::string changed;
      if (lparam != 0) {
        char name[MAX_PATH] = "";
        UINT n = GlobalGetAtomNameA(static_cast<ATOM>(lparam), name, sizeof name);
        changed.assign(name, n);
        GlobalDeleteAtom(static_cast<ATOM>(lparam));
      }
      if (!folder_.empty() && (changed.empty() || strcasecmp(changed.c_str(), folder_.c_str()) == 0)) {
        PostMessageA(hwnd_, kRefresh, 0, 0);
      }
      return 0;
    }
    case WM_ENDSESSION:
      // The session ends and the process with it: let go of every handler
      // now, as after WM_CLOSE.
      if (wparam) {
        Cleanup();
        CoFreeUnusedLibraries();
      }
      return 0;
    case WM_SIZE:
      LayOut();
      return 0;
    // Keeps the window's top-left corner and sets its outer size. MoveWindow sends WM_SIZE, so
    // LayOut follows.
    case kResize: {
      RECT r{};
      GetWindowRect(hwnd_, &r);
      MoveWindow(hwnd_, r.left, r.top, static_cast<int>(wparam), static_cast<int>(lparam), TRUE);
      return 0;
    }
    // Destroying the window leads to WM_DESTROY, whose quit message ends Loop's GetMessageA.
    case WM_CLOSE:
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      CloseView();
      PostQuitMessage(0);
      return 0;
    default:
      return CallWindowProcA(base_proc_, hwnd_, msg, wparam, lparam);
  }
}

void ShellWindow::OnNotify(NMHDR* header, LRESULT* result) {
  if (filling_) return;
  // Reacts only to a row becoming selected. Showing the new place rebuilds the tree and may
  // destroy the folder list, so it is posted rather than done inside this notification.
  if (header->hwndFrom == tree_ && header->code == LVN_ITEMCHANGED) {
    auto* change = reinterpret_cast<NMLISTVIEW*>(header);
    if ((change->uNewState & LVIS_SELECTED) && !(change->uOldState & LVIS_SELECTED) && change->iItem >= 0 &&
        static_cast<size_t>(change->iItem) < tree_entries_.size()) {
      ILFree(pending_);
      pending_ = ILClone(tree_entries_[static_cast<size_t>(change->iItem)].list);
      PostMessageA(hwnd_, kNavigate, 0, 0);
    }
    return;
  }
  if (list_ == nullptr || header->hwndFrom != list_) return;
  switch (header->code) {
    // A change of selection changes which handlers the menu needs, so the File menu is rebuilt for
    // the new item.
    case LVN_ITEMCHANGED:
      BuildFileMenu();
      break;
    case NM_DBLCLK:
    case NM_RETURN:
      if (!Selected().empty()) Execute(kCmdOpen);
      break;
    // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND, or 0 when the menu is
    // dismissed.
    case NM_RCLICK: {
      BuildFileMenu();
      UINT id = static_cast<UINT>(TrackPopupMenu(file_menu_, TPM_RETURNCMD, 0, 0, 0, hwnd_, nullptr));
      if (id != 0) Execute(id);
      break;
    }
    case LVN_KEYDOWN: {
      WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
      if (key == VK_BACK) Execute(kCmdUp);
      if (key == VK_DELETE && !Selected().empty()) Execute(kCmdDelete);
      if (key == VK_F5) Execute(kCmdRefresh);
      break;
    }
    // Each info tip handler is made as IPersistFile, loaded with the item's path, and then asked
    // through IQueryInfo for its tip. The text is copied, truncated to cchTextMax, and freed with
    // CoTaskMemFree. The loop stops at the first handler after which the buffer holds text.
    case LVN_GETINFOTIPA: {
      auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(header);
      if (folder_.empty() || tip->iItem < 0 || static_cast<size_t>(tip->iItem) >= rows_.size() ||
          tip->pszText == nullptr || tip->cchTextMax <= 0) {
        break;
      }
      std::string item = Join(folder_, rows_[static_cast<size_t>(tip->iItem)].name);
      for (const nvplat::ShellHandler& handler : nvplat::ShellHandlers(nvplat::HandlerKind::kInfoTip, item)) {
        auto* file = static_cast<IPersistFile*>(CreateHandler(handler, IID_IPersistFile));
        if (file == nullptr) continue;
        IQueryInfo* info = nullptr;
        LPWSTR text = nullptr;
        std::u16string wide = Wide(item);
        if (SUCCEEDED(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), STGM_READ)) &&
            SUCCEEDED(file->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&info))) &&
            SUCCEEDED(info->GetInfoTip(0, &text)) && text != nullptr) {
          snprintf(tip->pszText, static_cast<size_t>(tip->cchTextMax), "%s", Narrow(text).c_str());
        }
        if (text != nullptr) CoTaskMemFree(text);
        if (info != nullptr) info->Release();
        file->Release();
        if (tip->pszText[0] != '\0') break;
      }
      break;
    }
    default:
      break;
  }
  (void)result;
}

// SBSP_PARENT is tested before SBSP_RELATIVE. The parent of the desktop (an empty list) is
// refused, a relative list is joined onto current_, and an absolute one is cloned. Nothing is
// shown here; kNavigate does that later.
HRESULT ShellWindow::BrowseObject(PCUIDLIST_RELATIVE list, UINT flags) {
  PIDLIST_ABSOLUTE target = nullptr;
  if (flags & SBSP_PARENT) {
    if (current_ == nullptr || ILIsEmpty(current_)) return E_FAIL;
    target = ILClone(current_);
    ILRemoveLastID(target);
  } else if (flags & SBSP_RELATIVE) {
    if (list == nullptr) return E_INVALIDARG;
    target = ILCombine(current_, list);
  } else {
    if (list == nullptr) return E_INVALIDARG;
    target = ILClone(list);
  }
  if (target == nullptr) return E_OUTOFMEMORY;
  // The caller is usually the view that showing something else destroys.
  ILFree(pending_);
  pending_ = target;
  select_after_.clear();
  PostMessageA(hwnd_, kNavigate, 0, 0);
  return S_OK;
}

// A file-system path is shown as a folder, or as a file's folder with the file selected. The empty
// desktop list is refused. Anything else is an extension's namespace. current_ changes only on
// success.
bool ShellWindow::Show(PCIDLIST_ABSOLUTE list, bool tell) {
  char path[MAX_PATH];
  bool ok;
  if (SHGetPathFromIDListA(list, path)) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A file is shown where it lies: its folder, with the file selected.
      return ShowItemInFolder(path, tell);
    }
    ok = ShowFolder(path, tell);
  } else if (ILIsEmpty(list)) {
    ok = false;  // the desktop itself: its items are the tree
  } else {
    ok = ShowExtension(list, tell);
  }
  if (ok) {
    // The copy is taken before current_ is freed, so it holds even when `list` is current_ itself.
    // FillTree runs after this because it marks the row equal to current_ and indents by folder_.
    PIDLIST_ABSOLUTE copy = ILClone(list);
    ILFree(current_);
    current_ = copy;
    FillTree();
    if (ready_) SayLocation();
  }
  return ok;
}

// Show is given the parent folder's list, which is a folder, so this does not recurse again. The
// inner Show sets current_ to the folder, not to the file.
bool ShellWindow::ShowItemInFolder(const std::string& item, bool tell) {
  PIDLIST_ABSOLUTE folder = ILCreateFromPathA(Parent(item).c_str());
  if (folder == nullptr) return false;
  bool ok = Show(folder, tell);
  ILFree(folder);
  if (ok) Select(BaseName(item));
  return ok;
}

// The right pane takes the client width minus kPaneWidth, never less than zero; an 800-pixel
// client area leaves 620. The list is the frame's child, so it sits at 0,0 inside the frame.
void ShellWindow::LayOut() {
  RECT r{};
  GetClientRect(hwnd_, &r);
  int width = std::max(0, static_cast<int>(r.right) - kPaneWidth);
  int height = std::max(0, static_cast<int>(r.bottom));
  if (tree_ != nullptr) MoveWindow(tree_, 0, 0, kPaneWidth, height, TRUE);
  if (frame_ != nullptr) MoveWindow(frame_, kPaneWidth, 0, width, height, TRUE);
  if (frame_ != nullptr && list_ != nullptr) MoveWindow(list_, 0, 0, width, height, TRUE);
  if (view_window_ != nullptr && IsWindow(view_window_)) MoveWindow(view_window_, kPaneWidth, 0, width, height, TRUE);
}

// Prints all ILGetSize bytes, including the final zero count, in lower-case hex. This is exactly
// the form IdListOf in main accepts for --idlist. The title is the window text: the folder path or
// the extension's name.
void ShellWindow::SayLocation() {
  if (current_ == nullptr) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(current_);
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (UINT i = 0, size = ILGetSize(current_); i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  char title[MAX_PATH] = "";
  GetWindowTextA(hwnd_, title, sizeof title);
  Say("nvshell: showing " + hex + " " + title);
}

// The view is deactivated before its window is destroyed and before it is released. Destroying
// frame_ also destroys list_, its child, so list_ is only nulled.
void ShellWindow::CloseView() {
  if (view_ != nullptr) {
    view_->UIActivate(SVUIA_DEACTIVATE);
    view_->DestroyViewWindow();
    view_->Release();
    view_ = nullptr;
    view_window_ = nullptr;
  }
  if (frame_ != nullptr && IsWindow(frame_)) DestroyWindow(frame_);
  frame_ = nullptr;
  list_ = nullptr;
}

// The list is a child of the frame, so destroying the frame removes both. LVS_EX_INFOTIP makes the
// list send the LVN_GETINFOTIPA that OnNotify answers.
HWND ShellWindow::MakeList(DWORD extra_style) {
  RECT r{};
  GetClientRect(hwnd_, &r);
  int width = std::max(0, static_cast<int>(r.right) - kPaneWidth);
  frame_ = CreateWindowExA(0, "SHELLDLL_DefView", "", WS_CHILD | WS_VISIBLE, kPaneWidth, 0, width, r.bottom, hwnd_,
                           nullptr, nullptr, nullptr);
  if (frame_ == nullptr) return nullptr;
  list_ = CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SINGLESEL |
                              extra_style,
                          0, 0, width, r.bottom, frame_, reinterpret_cast<HMENU>(static_cast<intptr_t>(kListId)),
                          nullptr, nullptr);
  if (list_ != nullptr) SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
  return list_;
}

// Lists before changing anything, so an unreadable folder leaves the current view as it was. A
// folder with no entries (FILE_NOT_FOUND or NO_MORE_FILES) is shown with no rows. The error is
// restored after Tell so that Create's ErrorText sees it.
bool ShellWindow::ShowFolder(const std::string& folder, bool tell) {
  std::vector<Row> rows;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(Join(folder, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
      if (tell) Tell(folder + " is not accessible.\n\n" + nvplat::ErrorText(error));
      SetLastError(error);
      return false;
    }
  } else {
    do {
      std::string name = data.cFileName;
      // "." and "..", and the hidden names of the drive's host (the trash).
      if (name.empty() || name[0] == '.') continue;
      rows.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                      (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, data.ftLastWriteTime,
                      data.dwFileAttributes});
    } while (FindNextFileA(find, &data));
    FindClose(find);
  }
  // Folders come before files, then case-insensitive order. Names equal but for case fall back to
  // byte order, so "A" comes before "a" and the order never depends on how the sort placed them.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.folder != b.folder) return a.folder;
    int c = strcasecmp(a.name.c_str(), b.name.c_str());
    return c != 0 ? c < 0 : a.name < b.name;
  });
  // The menu handlers were initialised for the old selection, so they are let go before the rows
  // change.
  ReleaseMenuHandlers();
  // The same folder again (a refresh) keeps its list view, so that whoever
  // holds the list's handle (a person's pointer, a script) keeps it too.
  bool again = !extension_shown_ && list_ != nullptr && folder == folder_;
  if (!again) CloseView();
  extension_shown_ = false;
  folder_ = folder;
  rows_ = std::move(rows);
  SetWindowTextA(hwnd_, folder_.c_str());
  filling_ = true;
  if (again) {
    SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0);
    // Deletes column 0 until the list answers FALSE, so that FillColumns starts from an empty
    // header.
    while (SendMessageA(list_, LVM_DELETECOLUMN, 0, 0)) {
    }
  }
  // If the list cannot be made, the title and rows are still updated and the folder counts as
  // shown.
  if (again || MakeList(0) != nullptr) {
    FillColumns();
    FillRows();
  }
  filling_ = false;
  BuildFileMenu();
  if (list_ != nullptr) SetFocus(list_);
  return true;
}

// The four fixed columns take subitems 0 to 3, and the handlers' columns take 4 upward in provider
// order. FillRows writes provider column c into subitem 4 + c. The width is cChars clamped to
// 4..60, times 7: 20 gives 140, 0 gives 28 and 100 gives 420.
void ShellWindow::FillColumns() {
  for (HandlerColumn& c : columns_) c.provider->Release();
  columns_.clear();
  const char* names[] = {"Name", "Size", "Type", "Modified"};
  const int widths[] = {200, 80, 120, 120};
  int at = 0;
  for (int c = 0; c < 4; ++c, ++at) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    column.fmt = c == 1 ? LVCFMT_RIGHT : LVCFMT_LEFT;
    column.cx = widths[c];
    column.pszText = const_cast<char*>(names[c]);
    column.iSubItem = at;
    SendMessageA(list_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&column));
  }
  SHCOLUMNINIT init{};
  std::u16string wide = Wide(folder_);
  // At most MAX_PATH - 1 characters are copied. The last element of wszFolder stays zero from the
  // {} initialisation, so a longer folder is cut off but still terminated.
  std::copy_n(wide.c_str(), std::min<size_t>(wide.size() + 1, MAX_PATH - 1), init.wszFolder);
  for (const nvplat::ShellHandler& handler : nvplat::ShellHandlers(nvplat::HandlerKind::kColumn, folder_)) {
    auto* provider = static_cast<IColumnProvider*>(CreateHandler(handler, IID_IColumnProvider));
    if (provider == nullptr) continue;
    if (FAILED(provider->Initialize(&init))) {
      Trace("column handler " + nvplat::GuidToString(handler.clsid) + " refused " + folder_);
      provider->Release();
      continue;
    }
    // A provider names its columns until S_FALSE; a bounded number, so that
    // one that never stops cannot hold the window.
    for (DWORD index = 0; index < 64; ++index) {
      SHCOLUMNINFO info{};
      if (provider->GetColumnInfo(index, &info) != S_OK) break;
      // One reference per column named. The Release after the loop drops the creation reference,
      // so a provider that named no column is let go entirely.
      provider->AddRef();
      int width = static_cast<int>(std::clamp<UINT>(info.cChars, 4, 60)) * 7;
      columns_.push_back({provider, info.scid, Narrow(info.wszTitle), width});
    }
    provider->Release();
  }
  for (const HandlerColumn& h : columns_) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    column.fmt = LVCFMT_LEFT;
    column.cx = h.width;
    column.pszText = const_cast<char*>(h.title.c_str());
    column.iSubItem = at;
    SendMessageA(list_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&column));
    ++at;
  }
}

// `data` is reused for every row. wszFile is overwritten and terminated each time, and pwszExt is
// reset to null before the search.
void ShellWindow::FillRows() {
  SHCOLUMNDATA data{};
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = static_cast<int>(i);
    item.pszText = const_cast<char*>(row.name.c_str());
    item.lParam = static_cast<LPARAM>(i);
    // The list returns the new row's index, or a negative number when the insert fails; that row
    // is then skipped.
    int at = static_cast<int>(SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    if (at < 0) continue;
    auto set = [&](int column, const std::string& text) {
      if (text.empty()) return;
      LVITEMA sub{};
      sub.iSubItem = column;
      sub.pszText = const_cast<char*>(text.c_str());
      SendMessageA(list_, LVM_SETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
    };
    if (!row.folder) set(1, std::to_string(row.size));
    set(2, TypeText(row.name, row.folder));
    set(3, TimeText(row.modified));
    if (columns_.empty()) continue;
    std::u16string path = Wide(Join(folder_, row.name));
    size_t length = std::min<size_t>(path.size(), MAX_PATH - 1);
    std::copy_n(path.c_str(), length, data.wszFile);
    data.wszFile[length] = 0;
    data.dwFileAttributes = row.attributes;
    data.pwszExt = nullptr;
    // Searches back from the end, stopping at the last backslash. "C:\docs\a.tar.gz" gives ".gz",
    // while "C:\docs.d\readme" gives no extension.
    for (size_t k = length; k-- > 0 && data.wszFile[k] != u'\\';) {
      if (data.wszFile[k] == u'.') {
        data.pwszExt = data.wszFile + k;
        break;
      }
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
      VARIANT value;
      VariantInit(&value);
      // Only S_OK counts as data. VariantClear after every call frees any string the provider put
      // in `value`.
      if (columns_[c].provider->GetItemData(&columns_[c].id, &data, &value) == S_OK) {
        set(static_cast<int>(4 + c), VariantText(value));
      }
      VariantClear(&value);
    }
  }
}

// Binds the list from the desktop. The title is the display name of the list's first item only.
// Nothing shown is torn down until the bind has succeeded, so a failure keeps the current view.
bool ShellWindow::ShowExtension(PCIDLIST_ABSOLUTE list, bool tell) {
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop))) return false;
  IShellFolder* folder = nullptr;
  HRESULT hr = desktop->BindToObject(list, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
  std::string title;
  STRRET name{};
  PCUITEMID_CHILD first = list;
  if (SUCCEEDED(desktop->GetDisplayNameOf(first, SHGDN_NORMAL, &name))) {
    char text[MAX_PATH];
    if (SUCCEEDED(StrRetToBufA(&name, first, text, sizeof text))) title = text;
  }
  desktop->Release();
  if (FAILED(hr) || folder == nullptr) {
    Trace("cannot browse into " + title);
    if (tell) Tell(title + " cannot be opened.");
    return false;
  }
  CloseView();
  ReleaseMenuHandlers();
  for (HandlerColumn& c : columns_) c.provider->Release();
  columns_.clear();
  rows_.clear();
  folder_.clear();
  extension_shown_ = true;
  SetWindowTextA(hwnd_, title.c_str());
  IShellView* view = nullptr;
  // On success view_ keeps the reference CreateViewObject returned, with this window as its
  // browser.
  if (SUCCEEDED(folder->CreateViewObject(hwnd_, IID_IShellView, reinterpret_cast<void**>(&view))) && view) {
    RECT r{};
    GetClientRect(hwnd_, &r);
    RECT area{kPaneWidth, 0, r.right, r.bottom};
    FOLDERSETTINGS settings{4 /* details */, 0};
    HWND window = nullptr;
    if (SUCCEEDED(view->CreateViewWindow(nullptr, &settings, this, &area, &window)) && window != nullptr) {
      // A view may make its window anywhere (the notes folder's ignores
      // the area): the browser lays it out in the right pane itself.
      MoveWindow(window, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      view_ = view;
      view_window_ = window;
      view_->UIActivate(SVUIA_ACTIVATE_FOCUS);
      folder->Release();
      BuildFileMenu();
      return true;
    }
    Trace("the view of " + title + " could not be made");
    view->Release();
  }
  // No view of its own: its items by name.
  filling_ = true;
  if (MakeList(0) != nullptr) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 200;
    column.pszText = const_cast<char*>("Name");
    SendMessageA(list_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    IEnumIDList* items = nullptr;
    // Only S_OK is used. Any other result, including S_FALSE, leaves the list with just its
    // header.
    if (folder->EnumObjects(hwnd_, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items) == S_OK && items != nullptr) {
      PITEMID_CHILD child = nullptr;
      ULONG fetched = 0;
      for (int i = 0; i < 100000 && items->Next(1, &child, &fetched) == S_OK && fetched == 1; ++i) {
        STRRET item_name{};
        char text[MAX_PATH] = "";
        if (SUCCEEDED(folder->GetDisplayNameOf(child, SHGDN_INFOLDER, &item_name))) {
          StrRetToBufA(&item_name, child, text, sizeof text);
        }
        // The child is freed once its name is read; an item with no display name gets an empty
        // row.
        ILFree(child);
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.pszText = text;
        SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
      }
      items->Release();
    }
  }
  filling_ = false;
  folder->Release();
  BuildFileMenu();
  return true;
}

// Lists the desktop's folders. After the one whose path shares folder_'s first two characters (its
// drive), it adds one row per path segment, two more spaces deep each time. For example,
// "C:\docs\work" adds "  docs" and "    work". A drive root such as "C:\" adds none.
void ShellWindow::FillTree() {
  for (TreeEntry& e : tree_entries_) ILFree(e.list);
  tree_entries_.clear();
  IShellFolder* desktop = nullptr;
  if (SUCCEEDED(SHGetDesktopFolder(&desktop))) {
    IEnumIDList* items = nullptr;
    if (desktop->EnumObjects(hwnd_, SHCONTF_FOLDERS, &items) == S_OK && items != nullptr) {
      PITEMID_CHILD child = nullptr;
      ULONG fetched = 0;
      while (items->Next(1, &child, &fetched) == S_OK && fetched == 1) {
        STRRET name{};
        char text[MAX_PATH] = "";
        if (SUCCEEDED(desktop->GetDisplayNameOf(child, SHGDN_NORMAL, &name))) {
          StrRetToBufA(&name, child, text, sizeof text);
        }
        // tree_entries_ now owns `child` and frees it in the next FillTree or in Cleanup.
        tree_entries_.push_back({text, child});
        // The folders from this drive down to the one shown, indented.
        char path[MAX_PATH];
        if (!folder_.empty() && SHGetPathFromIDListA(child, path) &&
            strncasecmp(path, folder_.c_str(), 2) == 0) {
          std::string depth = "  ";
          for (size_t start = 3; start < folder_.size();) {
            size_t end = folder_.find('\\', start);
            if (end == std::string::npos) end = folder_.size();
            PIDLIST_ABSOLUTE list = ILCreateFromPathA(folder_.substr(0, end).c_str());
            if (list != nullptr) tree_entries_.push_back({depth + folder_.substr(start, end - start), list});
            depth += "  ";
            start = end + 1;
          }
        }
      }
      items->Release();
    }
    desktop->Release();
  }
  // The row equal to current_ is selected below, and without filling_ that selection would post
  // another navigation.
  filling_ = true;
  SendMessageA(tree_, LVM_DELETEALLITEMS, 0, 0);
  for (size_t i = 0; i < tree_entries_.size(); ++i) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = const_cast<char*>(tree_entries_[i].label.c_str());
    SendMessageA(tree_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    if (current_ != nullptr && ILIsEqual(tree_entries_[i].list, current_)) {
      LVITEMA state{};
      state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
      state.state = LVIS_SELECTED | LVIS_FOCUSED;
      SendMessageA(tree_, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
    }
  }
  filling_ = false;
}

// Matches the name exactly, case included. Because rows were inserted in order, the row index is
// the list item index. A name not found changes nothing.
void ShellWindow::Select(const std::string& name) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].name != name) continue;
    LVITEMA state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list_, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
    SendMessageA(list_, LVM_ENSUREVISIBLE, i, FALSE);
    BuildFileMenu();
    return;
  }
}

// The first selected row's full path. It is "" with no list, with no selection, or while an
// extension is shown (folder_ empty).
std::string ShellWindow::Selected() const {
  if (list_ == nullptr || folder_.empty()) return "";
  int i = static_cast<int>(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  if (i < 0 || static_cast<size_t>(i) >= rows_.size()) return "";
  return Join(folder_, rows_[static_cast<size_t>(i)].name);
}

void ShellWindow::ReleaseMenuHandlers() {
  for (MenuHandler& h : menu_handlers_) h.menu->Release();
  menu_handlers_.clear();
}

// Each handler gets `next` as its first id and kLastHandlerCommand as its last, and its items go
// at the current end of the menu. The code of a successful HRESULT is the count of ids it used,
// clamped to what is left. For example, a first handler answering 3 takes 0x1000 to 0x1002, and
// the next starts at 0x1003. A handler that finds the range used up is released unasked.
void ShellWindow::BuildFileMenu() {
  ReleaseMenuHandlers();
  while (GetMenuItemCount(file_menu_) > 0) DeleteMenu(file_menu_, 0, MF_BYPOSITION);
  std::string item = Selected();
  if (item.empty()) {
    if (!folder_.empty()) {
      AppendMenuA(file_menu_, MF_STRING | (clipboard_.empty() ? MF_GRAYED : 0), kCmdPaste, "&Paste");
      AppendMenuA(file_menu_, MF_STRING, kCmdRefresh, "Re&fresh");
    }
    AppendMenuA(file_menu_, MF_STRING, kCmdUp, "&Up One Level");
    AppendMenuA(file_menu_, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(file_menu_, MF_STRING, kCmdClose, "&Close");
    return;
  }
  bool folder = IsFolderPath(item);
  AppendMenuA(file_menu_, MF_STRING, kCmdOpen, "&Open");
  if (folder) AppendMenuA(file_menu_, MF_STRING, kCmdExplore, "&Explore");
  AppendMenuA(file_menu_, MF_SEPARATOR, 0, nullptr);
  UINT next = kFirstHandlerCommand;
  std::vector<IUnknown*> handlers = InitializedHandlers(nvplat::HandlerKind::kContextMenu, item, IID_IContextMenu);
  for (IUnknown* object : handlers) {
    auto* menu = static_cast<IContextMenu*>(object);
    if (next > kLastHandlerCommand) {
      menu->Release();
      continue;
    }
    HRESULT hr = menu->QueryContextMenu(file_menu_, static_cast<UINT>(GetMenuItemCount(file_menu_)), next,
                                        kLastHandlerCommand, CMF_NORMAL | CMF_EXPLORE | CMF_CANRENAME);
    if (FAILED(hr)) {
      Trace("a context menu handler failed for " + item);
      menu->Release();
      continue;
    }
    UINT used = std::min<UINT>(HRESULT_CODE(hr), kLastHandlerCommand + 1 - next);
    menu_handlers_.push_back({menu, next, used});
    next += used;
  }
  // `next` moved only if some handler used ids, and only then do its items need a closing
  // separator.
  if (next != kFirstHandlerCommand) AppendMenuA(file_menu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(file_menu_, MF_STRING, kCmdCut, "Cu&t");
  AppendMenuA(file_menu_, MF_STRING, kCmdCopy, "&Copy");
  // A selected folder can take a paste; Execute pastes into it rather than into the shown folder.
  if (folder) AppendMenuA(file_menu_, MF_STRING | (clipboard_.empty() ? MF_GRAYED : 0), kCmdPaste, "&Paste");
  AppendMenuA(file_menu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(file_menu_, MF_STRING, kCmdDelete, "&Delete");
  AppendMenuA(file_menu_, MF_STRING, kCmdRename, "Rena&me");
  if (IsInTrash(item)) AppendMenuA(file_menu_, MF_STRING, kCmdRestore, "R&estore");
  AppendMenuA(file_menu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(file_menu_, MF_STRING, kCmdProperties, "P&roperties");
}

// Handler ids are tried first. lpVerb carries the offset within the handler's slice, and the verb
// text is fetched only for the debug line. A refresh is posted afterwards, since the verb may have
// changed files.
void ShellWindow::Execute(UINT id) {
  std::string item = Selected();
  for (const MenuHandler& h : menu_handlers_) {
    if (id < h.first || id >= h.first + h.count) continue;
    UINT offset = id - h.first;
    char verb[64] = "";
    if (FAILED(h.menu->GetCommandString(offset, GCS_VERBA, nullptr, verb, sizeof verb))) verb[0] = '\0';
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = hwnd_;
    info.lpVerb = MAKEINTRESOURCEA(static_cast<WORD>(offset));
    info.lpDirectory = folder_.empty() ? nullptr : folder_.c_str();
    info.nShow = SW_SHOWNORMAL;
    HRESULT hr = h.menu->InvokeCommand(&info);
    Trace(std::string("verb ") + (verb[0] ? verb : std::to_string(offset).c_str()) + " on " + item +
          (FAILED(hr) ? ": failed" : ": done"));
    PostMessageA(hwnd_, kRefresh, 0, 0);
    return;
  }
  switch (id) {
    case kCmdOpen:
    case kCmdExplore:
      // A folder is opened by posting a navigation, since showing it destroys the list that may be
      // mid-notification. A file goes to ShellExecuteA, where a result of 32 or less means
      // failure.
      if (item.empty()) return;
      if (IsFolderPath(item)) {
        ILFree(pending_);
        pending_ = ILCreateFromPathA(item.c_str());
        PostMessageA(hwnd_, kNavigate, 0, 0);
      } else if (reinterpret_cast<intptr_t>(ShellExecuteA(hwnd_, "open", item.c_str(), nullptr,
                                                          folder_.c_str(), SW_SHOWNORMAL)) <= 32) {
        Tell("No program opens " + item + ".");
      }
      return;
    case kCmdUp:
      // Does nothing at a drive root ("C:\" has three characters) or while an extension is shown.
      if (!folder_.empty() && folder_.size() > 3) {
        ILFree(pending_);
        pending_ = ILCreateFromPathA(Parent(folder_).c_str());
        PostMessageA(hwnd_, kNavigate, 0, 0);
      }
      return;
    case kCmdRefresh:
      PostMessageA(hwnd_, kRefresh, 0, 0);
      return;
    case kCmdClose:
      PostMessageA(hwnd_, WM_CLOSE, 0, 0);
      return;
    // The clipboard is one path kept in this window, not the system clipboard. The menu is rebuilt
    // so that Paste is no longer greyed.
    case kCmdCut:
    case kCmdCopy:
      if (item.empty()) return;
      clipboard_ = item;
      clipboard_cut_ = id == kCmdCut;
      BuildFileMenu();
      return;
    case kCmdPaste:
      if (clipboard_.empty()) return;
      PasteInto(!item.empty() && IsFolderPath(item) ? item : folder_);
      return;
    case kCmdDelete:
      if (!item.empty()) DeleteItem(item);
      return;
    case kCmdRename:
      if (!item.empty()) RenameItem(item);
      return;
    case kCmdRestore: {
      if (item.empty()) return;
      std::string place;
      // An empty reason means the item was restored; any other text is shown to the person.
      std::string why = RestoreFromTrash(item, &place);
      if (!why.empty()) Tell("Cannot restore " + BaseName(item) + ": " + why);
      PostMessageA(hwnd_, kRefresh, 0, 0);
      return;
    }
    case kCmdProperties:
      if (!item.empty() && ShowProperties(hwnd_, item) < 0) Tell("No properties can be shown for " + item + ".");
      return;
    default:
      return;
  }
}

// Any answer other than IDYES from the copy hooks, IDNO or IDCANCEL, leaves the item where it is.
// A refresh is posted whether or not the move to the trash worked.
void ShellWindow::DeleteItem(const std::string& item) {
  if (AskCopyHooks(hwnd_, FO_DELETE, item, "") != IDYES) return;
  std::string why = MoveToTrash(item);
  if (!why.empty()) Tell("Cannot delete " + BaseName(item) + ": " + why);
  PostMessageA(hwnd_, kRefresh, 0, 0);
}

// lparam points at the std::string holding the current name. It is kept in DWLP_USER so that
// WM_COMMAND can reach it. OK writes back at most MAX_PATH - 1 characters; Cancel leaves the
// string as it was.
INT_PTR CALLBACK RenameProc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lparam);
      SetDlgItemTextA(dialog, kRenameEdit, reinterpret_cast<std::string*>(lparam)->c_str());
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        char text[MAX_PATH] = "";
        GetDlgItemTextA(dialog, kRenameEdit, text, sizeof text);
        *reinterpret_cast<std::string*>(GetWindowLongPtrA(dialog, DWLP_USER)) = text;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Cancel or an unchanged name does nothing. The new name stays in the same folder, and an existing
// destination is refused rather than replaced.
void ShellWindow::RenameItem(const std::string& item) {
  std::string name = BaseName(item);
  if (DialogBoxParamA(nullptr, kRenameTemplate, hwnd_, RenameProc, reinterpret_cast<LPARAM>(&name)) != IDOK ||
      name == BaseName(item)) {
    return;
  }
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string::npos) {
    Tell("\"" + name + "\" cannot be a name: a name holds no \\ or /.");
    return;
  }
  std::string destination = Join(Parent(item), name);
  if (GetFileAttributesA(destination.c_str()) != INVALID_FILE_ATTRIBUTES) {
    Tell(destination + " already exists.");
    return;
  }
  if (AskCopyHooks(hwnd_, FO_RENAME, item, destination) != IDYES) return;
  if (!MoveFileA(item.c_str(), destination.c_str())) {
    Tell("Cannot rename " + BaseName(item) + ": " + nvplat::ErrorText(GetLastError()));
    return;
  }
  PostMessageA(hwnd_, kRefresh, 0, 0);
}

// The destination is the target folder plus the source's base name. For example, copying "C:\docs"
// into "C:\docs\sub" gives "C:\docs\sub\docs", which starts with "C:\docs\" and is refused.
// Pasting into the source's own folder gives the source itself and is refused too.
void ShellWindow::PasteInto(const std::string& folder) {
  std::string source = clipboard_;
  std::string destination = Join(folder, BaseName(source));
  if (GetFileAttributesA(source.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Tell(source + " no longer exists.");
    // A vanished source is forgotten, so Paste goes grey on the next menu rebuild.
    clipboard_.clear();
    return;
  }
  if (destination == source || destination.rfind(source + "\\", 0) == 0) {
    Tell("Cannot put " + BaseName(source) + " into itself.");
    return;
  }
  if (GetFileAttributesA(destination.c_str()) != INVALID_FILE_ATTRIBUTES) {
    Tell(destination + " already exists.");
    return;
  }
  UINT operation = clipboard_cut_ ? FO_MOVE : FO_COPY;
  if (AskCopyHooks(hwnd_, operation, source, destination) != IDYES) return;
  fileops::Outcome outcome = clipboard_cut_ ? fileops::MoveTree(source, destination, "nvshell")
                                            : fileops::CopyTree(source, destination, "nvshell");
  if (outcome == fileops::Outcome::kFailed) {
    Tell("Cannot " + std::string(clipboard_cut_ ? "move " : "copy ") + BaseName(source) + " to " + folder + ".");
  } else if (outcome == fileops::Outcome::kNotFollowed) {
    Tell(destination + " was made, but the driver was not told: its notes did not follow.");
  }
  // A completed cut (moved, even if its notes did not follow) leaves nothing to paste again. A
  // copy stays on the clipboard for further pastes.
  if (clipboard_cut_ && outcome != fileops::Outcome::kFailed) clipboard_.clear();
  PostMessageA(hwnd_, kRefresh, 0, 0);
}

// This process's dialog in front (the property sheet), or null.
BOOL CALLBACK FindOwnDialog(HWND hwnd, LPARAM found) {
  char name[16] = "";
  GetClassNameA(hwnd, name, sizeof name);
  if (strcmp(name, "#32770") != 0 || GetParent(hwnd) != nullptr) return TRUE;
  *reinterpret_cast<HWND*>(found) = hwnd;
  return FALSE;
}

HWND OwnDialog() {
  HWND found = nullptr;
  EnumWindows(FindOwnDialog, reinterpret_cast<LPARAM>(&found));
  return found;
}

// A hidden window that prints the process's window tree (the sheet) once
// the sheet's loop runs, then cancels the sheet.
LRESULT CALLBACK DumpHostProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kDumpNow) {
    HWND sheet = OwnDialog();
    if (sheet != nullptr) {
      printf("%s", nvplat::DumpWindowTree(sheet).c_str());
      fflush(stdout);
      PostMessageA(sheet, WM_COMMAND, IDCANCEL, 0);
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace

// Signals are blocked before any thread starts. The window lives in an inner block, so that its
// destructor releases every handler before g_window is cleared and COM is uninitialised. The
// status is 1 when Create fails.
int RunWindow(const Options& options) {
  BlockSignals();
  CoInitialize(nullptr);
  int status = 1;
  {
    ShellWindow window(options);
    if (window.Create()) status = window.Loop();
  }
  g_window = nullptr;
  CoUninitialize();
  return status;
}

// The item is checked before COM starts. The host is a message-only window that is never shown; it
// exists only to receive kDumpNow inside the sheet's loop.
int RunProperties(const std::string& item, bool dump) {
  BlockSignals();
  if (GetFileAttributesA(item.c_str()) == INVALID_FILE_ATTRIBUTES) {
    fprintf(stderr, "nvshell: %s: no such item\n", item.c_str());
    return 1;
  }
  CoInitialize(nullptr);
  RegisterTemplates();
  WNDCLASSA wc{};
  wc.lpfnWndProc = DumpHostProc;
  wc.lpszClassName = "NVShellHost";
  RegisterClassA(&wc);
  HWND host = CreateWindowExA(0, "NVShellHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (dump && host != nullptr) PostMessageA(host, kDumpNow, 0, 0);
  // Ctrl-C or SIGTERM cancel the sheet (its close box), so handlers are
  // released as after Cancel.
  std::thread([] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int signal_number = 0;
    // A signal that arrives before the sheet exists, or after it closes, finds no dialog and does
    // nothing.
    while (sigwait(&signals, &signal_number) == 0) {
      if (HWND sheet = OwnDialog()) PostMessageA(sheet, WM_COMMAND, IDCANCEL, 0);
    }
  }).detach();
  // The sheet has no owner. The host is destroyed only after PropertySheetA returns, and a
  // negative result means no sheet could be made.
  INT_PTR result = ShowProperties(nullptr, item);
  if (host != nullptr) DestroyWindow(host);
  CoUninitialize();
  if (result < 0) {
    fprintf(stderr, "nvshell: %s: no property sheet could be made\n", item.c_str());
    return 1;
  }
  return 0;
}

}  // namespace nvshell
