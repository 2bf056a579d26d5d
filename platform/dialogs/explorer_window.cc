// The two-pane folder window "ExploreWClass" (see OpenFolderWindow in
// win32/commdlg.h).
//
// Each folder opened gets a new "SHELLDLL_DefView" and list view, the old
// pair destroyed, as the platform's folder windows do: code watching window
// creation (a CBT hook) sees every list view come and go with its folder.
// A folder is opened from a posted message, never inside the list view's own
// notification, since opening destroys that very list view.
#include <algorithm>
#include <utility>

#include "dialogs_internal.h"
#include "nvplat/shell.h"
#include "win32/atoms.h"
#include "win32/commdlg.h"

namespace nvplat::dialogs {
namespace {

constexpr char kExplorerClass[] = "ExploreWClass";
constexpr int kPaneWidth = 160;
constexpr int kFolderPaneId = 100;

class Explorer {
 public:
  Explorer(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_CREATE:
        pane_ = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE, 0, 0, kPaneWidth, 400, hwnd_,
                                reinterpret_cast<HMENU>(static_cast<intptr_t>(kFolderPaneId)), nullptr, nullptr);
        return pane_ != nullptr ? 0 : -1;
      case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lparam);
        if (header != nullptr && list_ != nullptr && header->hwndFrom == list_) OnListNotify(header);
        return 0;
      }
      case kOpenPending:
        if (!pending_.empty()) Open(std::exchange(pending_, std::string()), true);
        return 0;
      case kShellChangeMessage: {
        // SHChangeNotify: the folder to list again (an atom this window
        // owns now), or 0 for whatever is shown.
        std::string changed;
        if (lparam != 0) {
          char name[MAX_PATH] = "";
          changed.assign(name, GlobalGetAtomNameA(static_cast<ATOM>(lparam), name, sizeof name));
          GlobalDeleteAtom(static_cast<ATOM>(lparam));
        }
        if (!folder_.empty() && (changed.empty() || SameText(changed, folder_))) OpenLater(folder_);
        return 0;
      }
      default:
        return DefWindowProcA(hwnd_, msg, wparam, lparam);
    }
  }

  std::string Describe() const { return ""; }

  // Shows `folder` (a drive path, a folder): false, nothing changed, when it
  // is not one (ERROR_PATH_NOT_FOUND) or cannot be read (the reason), which
  // a box tells the person when `tell`.
  bool Open(const std::string& folder, bool tell) {
    std::vector<FolderEntry> entries;
    if (!IsDrivePath(folder) || !IsFolderPath(folder)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (!ListFolder(folder, &entries)) {
      DWORD error = GetLastError();
      if (tell) DialogMessageBox(hwnd_, NotAccessibleText(folder, error), WindowText(hwnd_), MB_OK | MB_ICONERROR);
      SetLastError(error);
      return false;
    }
    folder_ = folder;
    entries_ = std::move(entries);
    // The title first: code serving the new list view reads the folder from
    // it.
    SetWindowTextA(hwnd_, folder_.c_str());
    if (view_ != nullptr) DestroyWindow(view_);
    list_ = nullptr;
    RECT r{};
    GetClientRect(hwnd_, &r);
    int width = std::max(0, static_cast<int>(r.right) - kPaneWidth);
    view_ = CreateWindowExA(0, "SHELLDLL_DefView", "", WS_CHILD | WS_VISIBLE, kPaneWidth, 0,
                            width, r.bottom, hwnd_, nullptr, nullptr, nullptr);
    if (view_ != nullptr) {
      list_ = CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS, 0, 0,
                              width, r.bottom, view_, nullptr, nullptr, nullptr);
    }
    if (list_ != nullptr) Fill();
    SendMessageA(pane_, LB_RESETCONTENT, 0, 0);
    // The folder pane: the drive's root, then each folder down to this one.
    std::string root = folder_.substr(0, 3);
    SendMessageA(pane_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(root.c_str()));
    for (size_t start = 3; start < folder_.size();) {
      size_t end = folder_.find('\\', start);
      if (end == std::string::npos) end = folder_.size();
      std::string name = folder_.substr(start, end - start);
      SendMessageA(pane_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
      start = end + 1;
    }
    if (list_ != nullptr) SetFocus(list_);  // always on the window's own thread
    return true;
  }

 private:
  void Fill() {
    const char* names[] = {"Name", "Size"};
    for (int c = 0; c < 2; ++c) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
      column.fmt = c == 0 ? LVCFMT_LEFT : LVCFMT_RIGHT;
      column.cx = c == 0 ? 200 : 80;
      column.pszText = const_cast<char*>(names[c]);
      column.iSubItem = c;
      SendMessageA(list_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      LVITEMA item{};
      item.mask = LVIF_TEXT | LVIF_PARAM;
      item.iItem = static_cast<int>(i);
      item.pszText = entries_[i].name.data();
      item.lParam = static_cast<LPARAM>(i);
      int at = static_cast<int>(SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
      if (at < 0 || entries_[i].folder) continue;
      std::string size = std::to_string(entries_[i].size);
      LVITEMA sub{};
      sub.iSubItem = 1;
      sub.pszText = size.data();
      SendMessageA(list_, LVM_SETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
    }
  }

  void OpenLater(const std::string& folder) {
    pending_ = folder;
    PostMessageA(hwnd_, kOpenPending, 0, 0);
  }

  void OnListNotify(NMHDR* header) {
    switch (header->code) {
      case NM_DBLCLK:
      case NM_RETURN: {
        int sel = static_cast<int>(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
        if (sel >= 0 && static_cast<size_t>(sel) < entries_.size() && entries_[static_cast<size_t>(sel)].folder) {
          OpenLater(JoinPath(folder_, entries_[static_cast<size_t>(sel)].name));
        }
        break;
      }
      case LVN_KEYDOWN:
        if (reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey == VK_BACK) OpenLater(ParentFolder(folder_));
        break;
      default:
        break;
    }
  }

  HWND hwnd_;
  HWND pane_ = nullptr;
  HWND view_ = nullptr;
  HWND list_ = nullptr;
  std::string folder_;
  std::string pending_;
  std::vector<FolderEntry> entries_;
};

}  // namespace

void RegisterExplorerWindow() { RegisterStateClass<Explorer>(kExplorerClass); }

}  // namespace nvplat::dialogs

namespace nvplat {

HWND OpenFolderWindow(const char* folder, HWND owner) {
  using namespace nvplat::dialogs;
  std::string path = NormalPath(folder != nullptr ? folder : "");
  if (!IsDrivePath(path) || !IsFolderPath(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  HWND hwnd = CreateWindowExA(0, kExplorerClass, path.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640, 400,
                              owner, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return nullptr;
  if (!StateAt<Explorer>(hwnd)->Open(path, false)) {
    DWORD error = GetLastError();
    DestroyWindow(hwnd);
    SetLastError(error);
    return nullptr;
  }
  return hwnd;
}

}  // namespace nvplat
