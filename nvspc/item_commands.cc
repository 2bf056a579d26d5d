#include "item_commands.h"

#include <vector>

#include "win32/files.h"
#include "win32/msgbox.h"
#include "win32/oleauto.h"
#include "win32/shell.h"
#include "win32/winnls.h"

namespace nvspc {
namespace {

constexpr char kCaption[] = "Nivoras";

std::vector<WCHAR> Wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::vector<WCHAR> wide(static_cast<size_t>(size > 0 ? size : 1), 0);
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  return wide;
}

}  // namespace

bool ItemFolder(HWND owner, const std::string& path, std::string* folder) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    MessageBoxA(owner, (path + ": Is not a valid file object.").c_str(), kCaption, MB_OK);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *folder = path;
    return true;
  }
  // The drive letter and colon, then the directory part up to the last
  // backslash (the drive's root keeps its backslash).
  size_t slash = path.find_last_of('\\');
  if (path.size() < 2 || path[1] != ':' || slash == std::string::npos) {
    *folder = path;
    return true;
  }
  *folder = path.substr(0, std::max<size_t>(slash, 2) + (slash <= 2 ? 1 : 0));
  return true;
}

PIDLIST_ABSOLUTE GoToList(HWND owner, const std::string& path) {
  std::string folder;
  if (!ItemFolder(owner, path, &folder)) return nullptr;
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop))) return nullptr;
  std::vector<WCHAR> wide = Wide(folder);
  PIDLIST_RELATIVE list = nullptr;
  HRESULT hr = desktop->ParseDisplayName(owner, nullptr, wide.data(), nullptr, &list, nullptr);
  desktop->Release();
  return SUCCEEDED(hr) ? list : nullptr;
}

void GoTo(HWND owner, IShellBrowser* browser, const std::string& path) {
  PIDLIST_ABSOLUTE list = GoToList(owner, path);
  if (list == nullptr) return;
  if (browser == nullptr || FAILED(browser->BrowseObject(list, SBSP_SAMEBROWSER))) {
    ILFree(list);
    return;
  }
  ILFree(list);
  // A file is shown selected in its folder: the view the browser shows now
  // (or is about to show) selects it. A browser that cannot does nothing.
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  IShellView* view = nullptr;
  if (FAILED(browser->QueryActiveShellView(&view)) || view == nullptr) return;
  IShellFolder* desktop = nullptr;
  PIDLIST_RELATIVE item = nullptr;
  if (SUCCEEDED(SHGetDesktopFolder(&desktop))) {
    std::vector<WCHAR> wide = Wide(path);
    if (FAILED(desktop->ParseDisplayName(owner, nullptr, wide.data(), nullptr, &item, nullptr))) item = nullptr;
    desktop->Release();
  }
  if (item != nullptr) {
    view->SelectItem(ILFindLastID(item), SVSI_SELECT | SVSI_FOCUSED | SVSI_ENSUREVISIBLE);
    ILFree(item);
  }
  view->Release();
}

void Launch(HWND owner, const std::string& path) {
  std::string folder;
  if (!ItemFolder(owner, path, &folder)) return;
  // The working directory is the folder that holds the item.
  if (folder == path) {
    size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos && slash > 2) folder = path.substr(0, slash);
  }
  ShellExecuteA(owner, "open", path.c_str(), nullptr, folder.c_str(), SW_SHOWNORMAL);
}

bool ConfirmDelete(HWND owner, const std::string& first, size_t count) {
  std::string text = count == 1 ? "Delete the note of " + first + "?"
                                : "Delete the notes of " + std::to_string(count) + " items?";
  // No is the default: a question nobody answers (no terminal, nothing on a
  // screen) must not delete.
  return MessageBoxA(owner, text.c_str(), kCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

}  // namespace nvspc
