// The folder picker, SHBrowseForFolderA (contract in win32/shell.h).
//
// The dialog ("#32770", caption the title) holds:
//   0x3742  STATIC   the prompt
//   0x3743  STATIC   the folder shown ("" at the top, where the drives are)
//   0x3741  SysListView32  the drives, or ".." and the folder's subfolders;
//                   a double click (or Enter) on an entry goes into it
//   IDOK    BUTTON   picks the selected entry's folder, or, with none
//                   selected, the folder shown
//   IDCANCEL BUTTON  cancels
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "nvplat/machine.h"
#include "shell_internal.h"
#include "win32/commctrl.h"
#include "win32/dialogs.h"
#include "win32/files.h"
#include "win32/shell.h"

namespace {

// The environment variable that answers the picker without asking anyone:
// a drive path such as "C:\backups".
constexpr char kPickFolderVariable[] = "NIVORAS_PICK_FOLDER";

constexpr int kListId = 0x3741;
constexpr int kPromptId = 0x3742;
constexpr int kFolderId = 0x3743;
// Posted by the dialog to itself; wParam is an index into Picker::entries.
constexpr UINT kEnter = WM_APP + 7;  // go into the entry wParam (posted)

// Writes the dialog description as JSON text. In the caption, quotes and backslashes are escaped
// and control characters become spaces, so a title a"b becomes a\"b.
std::string Template(const std::string& title) {
  auto n = [](DWORD v) { return std::to_string(v); };
  std::string caption;
  for (char c : title) {
    if (c == '"' || c == '\\') caption += '\\';
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    caption += c;
  }
  return "{\"style\": " + n(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME) + ", \"caption\": \"" + caption +
         "\", \"rect\": [0, 0, 220, 200], \"items\": ["
         "{\"class\": \"STATIC\", \"id\": " + n(kPromptId) + ", \"text\": \"\", \"style\": " +
         n(WS_VISIBLE) + ", \"rect\": [7, 5, 206, 10]},"
         "{\"class\": \"STATIC\", \"id\": " + n(kFolderId) + ", \"text\": \"\", \"style\": " +
         n(WS_VISIBLE) + ", \"rect\": [7, 18, 206, 10]},"
         "{\"class\": \"SysListView32\", \"id\": " + n(kListId) + ", \"text\": \"\", \"style\": " +
         n(WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS) +
         ", \"rect\": [7, 31, 206, 140]},"
         "{\"class\": \"BUTTON\", \"id\": " + n(IDOK) + ", \"text\": \"OK\", \"style\": " +
         n(WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON) + ", \"rect\": [108, 178, 50, 14]},"
         "{\"class\": \"BUTTON\", \"id\": " + n(IDCANCEL) + ", \"text\": \"Cancel\", \"style\": " +
         n(WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON) + ", \"rect\": [163, 178, 50, 14]}]}";
}

// Shared by SHBrowseForFolderA and PickerProc through DWLP_USER. It lives on the caller's stack
// for the life of the modal dialog.
struct Picker {
  std::string prompt;
  std::string folder;                // "" = the drives
  // Row i of the list goes to entries[i].
  std::vector<std::string> entries;  // full drive paths; "" for ".." at a drive's root
  std::string picked;
};

// folder must not be empty; a drive root such as "C:\" already ends in a backslash, so it gets
// none added.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// Rebuilds the list, entries and the shown folder together so that row indexes keep matching
// entries.
void Fill(HWND dialog, Picker* p) {
  HWND list = GetDlgItem(dialog, kListId);
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  p->entries.clear();
  std::vector<std::string> labels;
  if (p->folder.empty()) {
    DWORD drives = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      // Bit i of the mask stands for drive 'A' + i; a mask with only bit 2 yields the single row
      // "C:\".
      if (!(drives & (1u << i))) continue;
      std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
      p->entries.push_back(root);
      labels.push_back(root);
    }
  } else {
    size_t slash = p->folder.find_last_of('\\');
    // This picks the parent for "..": "C:\a\b" goes to "C:\a", "C:\a" goes to "C:\", and "C:\"
    // gets "", which goes back to the drive list.
    p->entries.push_back(slash <= 2 ? (p->folder.size() > 3 ? p->folder.substr(0, 3) : "")
                                    : p->folder.substr(0, slash));
    labels.push_back("..");
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(Join(p->folder, "*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = data.cFileName;
        // Skips non-folders and every name that starts with '.', which includes "." and "..".
        if (name.empty() || name[0] == '.' || !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        names.push_back(name);
      } while (FindNextFileA(find, &data));
      FindClose(find);
    }
    // Sorts without regard to case, with ties broken by byte order, so {"b", "a", "A"} sorts as
    // "A", "a", "b".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      int c = strcasecmp(a.c_str(), b.c_str());
      return c != 0 ? c < 0 : a < b;
    });
    for (const std::string& name : names) {
      p->entries.push_back(Join(p->folder, name));
      labels.push_back(name);
    }
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = labels[i].data();
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  SetDlgItemTextA(dialog, kFolderId, p->folder.c_str());
}

int SelectedEntry(HWND dialog) {
  // A start of -1 searches from the first row; the answer is -1 when no row is selected.
  return static_cast<int>(
      SendDlgItemMessageA(dialog, kListId, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

INT_PTR PickerProc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The pointer is null until WM_INITDIALOG stores it, which the nullptr checks below allow for.
  auto* p = reinterpret_cast<Picker*>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtrA(dialog, DWLP_USER, lparam);
      p = reinterpret_cast<Picker*>(lparam);
      SetDlgItemTextA(dialog, kPromptId, p->prompt.c_str());
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.cx = 300;
      column.pszText = const_cast<char*>("Folder");
      SendDlgItemMessageA(dialog, kListId, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
      Fill(dialog, p);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (p != nullptr && header != nullptr && header->idFrom == kListId &&
          (header->code == NM_DBLCLK || header->code == NM_RETURN)) {
        int i = SelectedEntry(dialog);
        // Refilling destroys nothing, but the list is inside its own
        // notification: go in from a posted message.
        if (i >= 0) PostMessageA(dialog, kEnter, static_cast<WPARAM>(i), 0);
      }
      // FALSE leaves the notification to default handling.
      return FALSE;
    }
    case kEnter:
      // The index is checked against the current entries, because a list filled again since the
      // post may be shorter.
      if (p != nullptr && wparam < p->entries.size()) {
        p->folder = p->entries[wparam];
        Fill(dialog, p);
      }
      return TRUE;
    case WM_COMMAND:
      if (p == nullptr) return FALSE;
      if (LOWORD(wparam) == IDOK) {
        int i = SelectedEntry(dialog);
        // A selected row wins; with no row selected, the folder shown is picked.
        std::string chosen = i >= 0 && static_cast<size_t>(i) < p->entries.size() ? p->entries[i] : p->folder;
        // This also covers ".." at a drive root, whose entry is "".
        if (chosen.empty()) return TRUE;  // nothing to pick at the top
        p->picked = chosen;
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

BOOL CALLBACK FindVisibleTop(HWND hwnd, LPARAM found) {
  // Invisible windows and windows with a parent are skipped; returning FALSE at the first match
  // stops EnumWindows.
  if (!IsWindowVisible(hwnd) || GetParent(hwnd) != nullptr) return TRUE;
  *reinterpret_cast<bool*>(found) = true;
  return FALSE;
}

}  // namespace

namespace nvplat::shell {

bool HasWindowLayer(HWND owner) {
  // A live owner is enough; otherwise any visible top-level window counts.
  if (owner != nullptr && IsWindow(owner)) return true;
  bool found = false;
  EnumWindows(FindVisibleTop, reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace nvplat::shell

extern "C" {

PIDLIST_ABSOLUTE SHBrowseForFolderA(LPBROWSEINFOA info) {
  // Browsing from a root item is not supported.
  if (info == nullptr || info->pidlRoot != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Emptied first, so every failure below leaves an empty name.
  if (info->pszDisplayName != nullptr) info->pszDisplayName[0] = '\0';
  std::string prompt = info->lpszTitle ? info->lpszTitle : "Choose a folder";
  std::string answer;
  // The variable wins over the dialog, and the dialog wins over the terminal. With none of the
  // three, answer stays empty and the call ends as cancelled.
  if (const char* setting = getenv(kPickFolderVariable)) {
    answer = setting;
  } else if (nvplat::shell::HasWindowLayer(info->hwndOwner)) {
    Picker picker{prompt, "", {}, ""};
    std::string text = Template(prompt);
    DLGTEMPLATE_TEXT bytes{text.data(), text.size()};
    if (DialogBoxIndirectParamA(nullptr, &bytes, info->hwndOwner, PickerProc,
                                reinterpret_cast<LPARAM>(&picker)) == IDOK) {
      answer = picker.picked;
    }
  } else if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
    std::cerr << prompt << "\nFolder (empty to cancel): " << std::flush;
    // End of input counts as cancelling.
    if (!std::getline(std::cin, answer)) answer.clear();
  }
  std::optional<std::string> folder;
  if (!answer.empty()) folder = nvplat::NormalizeDrivePath(answer);
  DWORD attributes = folder ? GetFileAttributesA(folder->c_str()) : INVALID_FILE_ATTRIBUTES;
  // Cancelling, an empty answer and a path that is not an existing folder all end as
  // ERROR_CANCELLED.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_CANCELLED);
    return nullptr;
  }
  if (info->pszDisplayName != nullptr) {
    size_t slash = folder->find_last_of('\\');
    // Takes the last component: "C:\a\b" gives "b", and "C:\", with nothing after its backslash,
    // is kept whole.
    std::string name = slash + 1 < folder->size() ? folder->substr(slash + 1) : *folder;
    snprintf(info->pszDisplayName, MAX_PATH, "%s", name.c_str());
  }
  PIDLIST_ABSOLUTE list = ILCreateFromPathA(folder->c_str());
  if (list == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return list;
}

}  // extern "C"
