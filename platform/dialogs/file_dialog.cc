// The common file dialog (layout and rules in win32/commdlg.h).
//
// FileDialog is the dialog's state (its DWLP_USER), on the stack of the
// GetOpen/GetSaveFileNameA call that runs the modal loop. The folder is a
// drive path without a trailing backslash except at a drive's root ("C:\").
#include <cstring>

#include "dialogs_internal.h"
#include "win32/commdlg.h"
#include "win32/files.h"

namespace nvplat::dialogs {
namespace {

// Runs the Open and Save As dialogs behind GetOpenFileNameA and GetSaveFileNameA: RunFileDialog
// builds the dialog from a text template, lists the starting folder through a list view inside a
// "SHELLDLL_DefView", attaches an optional hook child dialog, and runs the modal loop.
// FileDialogProc routes OK, Cancel, the filter combo and list view notices to Accept, GoTo and
// Fill, which share the one FileDialog reached through DWLP_USER. Accept writes the chosen path
// back into the caller's OPENFILENAMEA and ends the dialog. Errors go to this per-thread value,
// which RunFileDialog resets to 0 on entry and CommDlgExtendedError reads, so each thread sees
// only its own last call.
thread_local DWORD t_error = 0;

// Controls in creation order: (class, text, id, style). Styles are
// WS_CHILD | WS_VISIBLE (0x50000000) with WS_TABSTOP (0x00010000) where a
// person tabs to the control.
constexpr char kOpenTemplate[] = R"({
  "style": 2194145476, "font": ["MS Shell Dlg", 8], "rect": [0, 0, 280, 164], "items": [
  {"class": "STATIC", "text": "Look &in:", "id": 1091, "style": 1342177280, "rect": [7, 6, 40, 8]},
  {"class": "ComboBox", "id": 1137, "style": 1342242819, "rect": [50, 4, 150, 100]},
  {"class": "STATIC", "id": 1088, "style": 1073741824, "rect": [204, 4, 70, 14]},
  {"class": "ToolbarWindow32", "id": 1088, "style": 1342177280, "rect": [204, 4, 70, 14]},
  {"class": "ListBox", "id": 1120, "style": 1073741824, "rect": [7, 22, 266, 90]},
  {"class": "STATIC", "text": "File &name:", "id": 1090, "style": 1342177280, "rect": [7, 118, 50, 8]},
  {"class": "EDIT", "id": 1152, "style": 1350631552, "rect": [60, 116, 150, 12]},
  {"class": "STATIC", "text": "Files of &type:", "id": 1089, "style": 1342177280, "rect": [7, 134, 50, 8]},
  {"class": "ComboBox", "id": 1136, "style": 1342242819, "rect": [60, 132, 150, 100]},
  {"class": "BUTTON", "text": "Open as &read-only", "id": 1040, "style": 1073807363, "rect": [60, 148, 100, 10]},
  {"class": "BUTTON", "text": "&Open", "id": 1, "style": 1342242817, "rect": [216, 116, 50, 14]},
  {"class": "BUTTON", "text": "Cancel", "id": 2, "style": 1342242816, "rect": [216, 132, 50, 14]},
  {"class": "BUTTON", "text": "&Help", "id": 1038, "style": 1073807360, "rect": [216, 148, 50, 14]}
  ]})";
// The Save As layout is 60 units wider: the same controls as the Open layout, shifted right of an
// extra toolbar on the left, with a ComboBoxEx32 in place of the EDIT beside "File &name:".
constexpr char kSaveTemplate[] = R"({
  "style": 2194145476, "font": ["MS Shell Dlg", 8], "rect": [0, 0, 340, 164], "items": [
  {"class": "STATIC", "text": "Save &in:", "id": 1091, "style": 1342177280, "rect": [67, 6, 40, 8]},
  {"class": "ComboBox", "id": 1137, "style": 1342242819, "rect": [110, 4, 150, 100]},
  {"class": "STATIC", "id": 1088, "style": 1073741824, "rect": [264, 4, 70, 14]},
  {"class": "ToolbarWindow32", "id": 1088, "style": 1342177280, "rect": [264, 4, 70, 14]},
  {"class": "ToolbarWindow32", "id": 1184, "style": 1342177280, "rect": [4, 4, 58, 156]},
  {"class": "ListBox", "id": 1120, "style": 1073741824, "rect": [67, 22, 266, 90]},
  {"class": "STATIC", "text": "File &name:", "id": 1090, "style": 1342177280, "rect": [67, 118, 50, 8]},
  {"class": "ComboBoxEx32", "id": 1148, "style": 1342242818, "rect": [120, 116, 150, 100]},
  {"class": "STATIC", "text": "Save as &type:", "id": 1089, "style": 1342177280, "rect": [67, 134, 50, 8]},
  {"class": "ComboBox", "id": 1136, "style": 1342242819, "rect": [120, 132, 150, 100]},
  {"class": "BUTTON", "text": "Open as &read-only", "id": 1040, "style": 1073807363, "rect": [120, 148, 100, 10]},
  {"class": "BUTTON", "text": "&Save", "id": 1, "style": 1342242817, "rect": [276, 116, 50, 14]},
  {"class": "BUTTON", "text": "Cancel", "id": 2, "style": 1342242816, "rect": [276, 132, 50, 14]},
  {"class": "BUTTON", "text": "&Help", "id": 1038, "style": 1073807360, "rect": [276, 148, 50, 14]}
  ]})";
// The hook's own dialog when OFN_ENABLEHOOK is set but neither template flag is: an empty,
// zero-sized layout, so the hook procedure still gets a window to receive notices on.
constexpr char kEmptyHookTemplate[] = R"({"style": 1140850752, "rect": [0, 0, 0, 0]})";

// State of one running dialog, owned by RunFileDialog's frame for the whole modal loop. `entries`
// is in list view row order, since Fill inserts entry i at row i, so a row index from the list
// view indexes `entries` directly. `filter` indexes `filters` (0-based) and is only used while
// `filters` is non-empty; `hook` is null unless OFN_ENABLEHOOK is set.
struct FileDialog {
  LPOPENFILENAMEA ofn = nullptr;
  bool save = false;
  HWND hwnd = nullptr;
  HWND list = nullptr;
  HWND hook = nullptr;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> filters;  // name, patterns
  int filter = 0;
  std::vector<FolderEntry> entries;
};

// INVALID_FILE_ATTRIBUTES when nothing exists at `path`; Accept uses this to decide whether the
// file exists.
DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

// '*' and '?' wildcards, without regard to case.
bool Matches(const char* pattern, const char* name) {
  // Recursion on both strings: a '*' first tries matching nothing, then swallows one character of
  // `name` and tries again. Example: "*.txt" against "a.TXT" lets '*' take "a", then ".txt"
  // matches ".TXT" by case.
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern != '?' && tolower(static_cast<unsigned char>(*pattern)) != tolower(static_cast<unsigned char>(*name))) {
    return false;
  }
  return Matches(pattern + 1, name + 1);
}

// `patterns` is a filter's pattern part, e.g. "*.txt; *.doc": each ';'-separated piece is tried
// with its leading spaces dropped, and the first match wins.
bool FilterMatches(const std::string& patterns, const std::string& name) {
  size_t start = 0;
  // `<=` lets the piece after a trailing ';' (or an empty `patterns`) be read as an empty piece,
  // which matches nothing, so the loop ends after it with false.
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string p = patterns.substr(start, end - start);
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    // "*.*" matches names without a dot too.
    if (p == "*.*" || p == "*" || (!p.empty() && Matches(p.c_str(), name.c_str()))) return true;
    start = end + 1;
  }
  return false;
}

// Save dialogs read the name from a combo box, Open dialogs from an edit box; every read and write
// of the typed name here picks the control the same way.
std::string NameText(FileDialog* f) { return WindowText(GetDlgItem(f->hwnd, f->save ? cmb13 : edt1)); }

// Sends an OFNOTIFYA to the hook dialog and returns SendMessageA's result; 0 when there is no
// hook. The name is copied because pszFile is a non-const pointer into a string that lives until
// the send returns; an empty name is passed as null.
LRESULT NotifyHook(FileDialog* f, UINT code, const std::string& file = "") {
  if (f->hook == nullptr) return 0;
  std::string copy = file;
  OFNOTIFYA n{};
  n.hdr.hwndFrom = f->hwnd;
  n.hdr.code = code;
  n.lpOFN = f->ofn;
  n.pszFile = copy.empty() ? nullptr : copy.data();
  return SendMessageA(f->hook, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

// Lists the folder shown; false (GetLastError the reason, the list view
// untouched) when it cannot be read.
bool Fill(FileDialog* f) {
  // Only names the current filter's patterns accept are kept; with no filters everything is.
  // Reading happens before the list is cleared, so a failed read leaves the rows as they were.
  bool read = ListFolder(f->folder, &f->entries, [f](const std::string& name) {
    return f->filters.empty() || FilterMatches(f->filters[static_cast<size_t>(f->filter)].second, name);
  });
  if (!read) return false;
  SendMessageA(f->list, LVM_DELETEALLITEMS, 0, 0);
  for (size_t i = 0; i < f->entries.size(); ++i) {
    LVITEMA item{};
    // The image is asked for as the row is shown, as the platform's folder
    // view does, so code serving the view's parent can mark the row then.
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
    item.iItem = static_cast<int>(i);
    item.pszText = f->entries[i].name.data();
    item.iImage = I_IMAGECALLBACK;
    // The row's lParam marks a folder (1) or a file (0), for code serving the view.
    item.lParam = f->entries[i].folder ? 1 : 0;
    SendMessageA(f->list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  // The "look in" combo is rebuilt to hold just the current folder, selected.
  HWND look = GetDlgItem(f->hwnd, cmb2);
  SendMessageA(look, CB_RESETCONTENT, 0, 0);
  SendMessageA(look, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f->folder.c_str()));
  SendMessageA(look, CB_SETCURSEL, 0, 0);
  return true;
}

// Shows `folder`; one that cannot be read is refused with a box, and the
// dialog stays where it was.
void GoTo(FileDialog* f, const std::string& folder) {
  // On failure the old folder is put back and listed again, so the list view and `entries` show
  // the folder the dialog stays in. The error is taken first because that second Fill may change
  // GetLastError before the box reports it.
  std::string was = f->folder;
  f->folder = folder;
  if (!Fill(f)) {
    DWORD error = GetLastError();
    f->folder = was;
    Fill(f);
    DialogMessageBox(f->hwnd, NotAccessibleText(folder, error), WindowText(f->hwnd), MB_OK | MB_ICONERROR);
    return;
  }
  // CDN_FOLDERCHANGE reaches the hook only when the folder really changed.
  NotifyHook(f, CDN_FOLDERCHANGE);
}

// The path a name stands for: itself when it is a drive path, else in the
// folder shown; in its one spelling (NormalPath).
std::string PathOf(FileDialog* f, const std::string& name) {
  // Example: with "C:\docs" shown, "a.txt" becomes the path of "a.txt" in "C:\docs", while
  // "D:\x.txt" is used as it is.
  return NormalPath(IsDrivePath(name) ? name : JoinPath(f->folder, name));
}

void SetError(DWORD error) { t_error = error; }

// OK: the checks of win32/commdlg.h; ends the dialog when they pass.
void Accept(FileDialog* f) {
  // Order of the checks: empty name, "..", bad characters, folder, default extension, path and
  // file existence, overwrite, the hook's CDN_FILEOK, then the caller's buffer. Each refusal shows
  // a box or does nothing, and leaves the dialog open.
  std::string name = NameText(f);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // With no name typed, OK opens the selected row if it is a folder, and otherwise does nothing.
  if (name.empty()) {
    int sel = static_cast<int>(SendMessageA(f->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
    if (sel >= 0 && static_cast<size_t>(sel) < f->entries.size() && f->entries[static_cast<size_t>(sel)].folder) {
      GoTo(f, JoinPath(f->folder, f->entries[static_cast<size_t>(sel)].name));
    }
    return;
  }
  if (name == "..") {
    SetWindowTextA(GetDlgItem(f->hwnd, f->save ? cmb13 : edt1), "");
    GoTo(f, ParentFolder(f->folder));
    return;
  }
  std::string caption = WindowText(f->hwnd);
  // A backslash is allowed, so "sub\a.txt" is taken as a path under the folder shown. A ':' passes
  // only as part of a drive path such as "D:\a.txt".
  if (name.find_first_of("/*?\"<>|") != std::string::npos || (name.find(':') != std::string::npos && !IsDrivePath(name))) {
    DialogMessageBox(f->hwnd, name + "\nThe file name is not valid.", caption, MB_OK | MB_ICONWARNING);
    return;
  }
  std::string path = PathOf(f, name);
  // A name naming a folder opens it instead of ending the dialog, and the name box is cleared.
  if (IsFolderPath(path)) {
    SetWindowTextA(GetDlgItem(f->hwnd, f->save ? cmb13 : edt1), "");
    GoTo(f, path);
    return;
  }
  std::string leaf = path.substr(path.find_last_of('\\') + 1);
  // The default extension is added only when the leaf has no dot: "report" with lpstrDefExt "txt"
  // becomes "report.txt", while "report." keeps its trailing dot.
  if (leaf.find('.') == std::string::npos && f->ofn->lpstrDefExt != nullptr && f->ofn->lpstrDefExt[0] != '\0') {
    path += std::string(".") + f->ofn->lpstrDefExt;
    leaf = path.substr(path.find_last_of('\\') + 1);
  }
  std::string parent = path.substr(0, path.find_last_of('\\'));
  // A file at a drive's root leaves "C:" here, so the backslash is put back to give the root "C:\"
  // that IsFolderPath is asked about.
  if (parent.size() == 2) parent += "\\";
  bool exists = Attributes(path) != INVALID_FILE_ATTRIBUTES;
  if ((f->ofn->Flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !IsFolderPath(parent)) {
    DialogMessageBox(f->hwnd, path + "\nPath does not exist.\nCheck the path and try again.", caption,
                     MB_OK | MB_ICONWARNING);
    return;
  }
  if ((f->ofn->Flags & OFN_FILEMUSTEXIST) && !exists) {
    DialogMessageBox(f->hwnd, leaf + "\nFile not found.\nCheck the file name and try again.", caption,
                     MB_OK | MB_ICONWARNING);
    return;
  }
  if (f->save && (f->ofn->Flags & OFN_OVERWRITEPROMPT) && exists &&
      DialogMessageBox(f->hwnd, path + " already exists.\nDo you want to replace it?", "Confirm " + caption,
                       MB_YESNO | MB_ICONWARNING) != IDYES) {
    return;
  }
  // A nonzero answer from the hook to CDN_FILEOK means the path is refused.
  if (NotifyHook(f, CDN_FILEOK, path) != 0) return;  // the hook keeps the dialog open
  OPENFILENAMEA* ofn = f->ofn;
  // The buffer must hold the path and its terminating null: a 20-character path needs nMaxFile of
  // at least 21. When it is too small, the size needed is written as a WORD into the buffer's
  // first two bytes (only if it has room for them), and the dialog ends with IDABORT, so the
  // caller gets FALSE with FNERR_BUFFERTOOSMALL.
  if (ofn->lpstrFile == nullptr || ofn->nMaxFile <= path.size()) {
    if (ofn->lpstrFile != nullptr && ofn->nMaxFile >= 2) {
      auto needed = static_cast<WORD>(std::min<size_t>(path.size() + 1, 0xFFFF));
      memcpy(ofn->lpstrFile, &needed, sizeof needed);
    }
    SetError(FNERR_BUFFERTOOSMALL);
    EndDialog(f->hwnd, IDABORT);
    return;
  }
  memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  // Example: for "C:\docs\a.txt" (13 characters) with leaf "a.txt", nFileOffset is 8 and the dot
  // at 1 gives nFileExtension 10, the start of "txt". Without a dot in the leaf, nFileExtension is
  // the path's length, the index of its terminating null.
  ofn->nFileOffset = static_cast<WORD>(path.size() - leaf.size());
  size_t dot = leaf.find_last_of('.');
  ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos ? path.size() : ofn->nFileOffset + dot + 1);
  if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
    CopyOut(leaf, ofn->lpstrFileTitle, static_cast<int>(ofn->nMaxFileTitle));
  }
  // nFilterIndex is 1-based, so the first filter is reported as 1.
  ofn->nFilterIndex = static_cast<DWORD>(f->filter + 1);
  EndDialog(f->hwnd, IDOK);
}

// Answers a CDM_ query: the text is copied only when `size` holds it with its null, but the size
// needed is set as the message result either way. For example, "C:\" needs 4, so a caller can ask
// with a null buffer to learn the size first.
LRESULT Answer(HWND hwnd, const std::string& text, WPARAM size, LPARAM buffer) {
  auto needed = static_cast<LRESULT>(text.size() + 1);
  if (buffer != 0 && static_cast<LRESULT>(size) >= needed) {
    CopyOut(text, reinterpret_cast<char*>(buffer), static_cast<int>(size));
  }
  SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, needed);
  return TRUE;
}

void OnListNotify(FileDialog* f, NMHDR* header) {
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  switch (header->code) {
    case LVN_ITEMCHANGED:
      // Only a row becoming selected counts, not one staying selected or being deselected. An
      // iItem of -1 becomes a huge size_t and fails the bound check. A folder row leaves the typed
      // name as it is.
      if ((change->uChanged & LVIF_STATE) && (change->uNewState & LVIS_SELECTED) &&
          !(change->uOldState & LVIS_SELECTED) && static_cast<size_t>(change->iItem) < f->entries.size()) {
        const FolderEntry& e = f->entries[static_cast<size_t>(change->iItem)];
        if (!e.folder) SetWindowTextA(GetDlgItem(f->hwnd, f->save ? cmb13 : edt1), e.name.c_str());
        NotifyHook(f, CDN_SELCHANGE);
      }
      break;
    case NM_DBLCLK:
    case NM_RETURN: {
      int sel = static_cast<int>(SendMessageA(f->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
      if (sel < 0 || static_cast<size_t>(sel) >= f->entries.size()) break;
      const FolderEntry& e = f->entries[static_cast<size_t>(sel)];
      if (e.folder) {
        GoTo(f, JoinPath(f->folder, e.name));
      } else {
        // Activating a file row puts its name in the name box and runs the same checks as pressing
        // OK.
        SetWindowTextA(GetDlgItem(f->hwnd, f->save ? cmb13 : edt1), e.name.c_str());
        Accept(f);
      }
      break;
    }
    case LVN_KEYDOWN:
      if (reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey == VK_BACK) GoTo(f, ParentFolder(f->folder));
      break;
    default:
      break;
  }
}

INT_PTR CALLBACK FileDialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // DWLP_USER is null until WM_INITDIALOG stores the FileDialog passed at creation, so any message
  // handled before that must not touch `f`.
  auto* f = reinterpret_cast<FileDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
      return FALSE;  // focus is given once the list exists
    case WM_COMMAND: {
      if (f == nullptr) return FALSE;
      WORD id = LOWORD(static_cast<DWORD_PTR>(wparam));
      WORD code = HIWORD(static_cast<DWORD_PTR>(wparam));
      if (id == IDOK && code == BN_CLICKED) Accept(f);
      else if (id == IDCANCEL && code == BN_CLICKED) EndDialog(hwnd, IDCANCEL);
      else if (id == kFileDialogUpCommand) GoTo(f, ParentFolder(f->folder));
      else if (id == cmb1 && code == CBN_SELCHANGE) {
        // CB_GETCURSEL's -1 (no selection) is clamped to the first filter; the list is refilled
        // with it before the hook hears CDN_TYPECHANGE.
        f->filter = std::max(0, static_cast<int>(SendDlgItemMessageA(hwnd, cmb1, CB_GETCURSEL, 0, 0)));
        Fill(f);
        NotifyHook(f, CDN_TYPECHANGE);
      } else {
        return FALSE;
      }
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (f == nullptr || header == nullptr || header->hwndFrom != f->list) return FALSE;
      OnListNotify(f, header);
      // The notification is handled, but FALSE is still returned, so no result is set for the list
      // view.
      return FALSE;
    }
    case CDM_GETFOLDERPATH:
      // The answer goes in DWLP_MSGRESULT (see Answer); the return value only tells the dialog
      // manager the message was handled.
      return f != nullptr && Answer(hwnd, f->folder, wparam, lparam);
    case CDM_GETSPEC:
      return f != nullptr && Answer(hwnd, NameText(f), wparam, lparam);
    case CDM_GETFILEPATH: {
      if (f == nullptr) return FALSE;
      std::string name = NameText(f);
      // With no name typed, the full path asked for is the folder itself.
      return Answer(hwnd, name.empty() ? f->folder : PathOf(f, name), wparam, lparam);
    }
    case CDM_SETCONTROLTEXT:
      // The control id comes in wparam and the text in lparam, as the CDM_ messages pass them.
      SetDlgItemTextA(hwnd, static_cast<int>(wparam), reinterpret_cast<LPCSTR>(lparam));
      return TRUE;
    case CDM_HIDECONTROL:
      ShowWindow(GetDlgItem(hwnd, static_cast<int>(wparam)), SW_HIDE);
      return TRUE;
    default:
      return FALSE;
  }
}

// The initial folder: lpstrInitialDir, the folder of a path in lpstrFile, or
// the first drive's root. Also leaves a name from lpstrFile in *name.
std::string InitialFolder(const OPENFILENAMEA* ofn, std::string* name) {
  // strnlen stops at nMaxFile, so a buffer without a null inside its stated size is not read past
  // that size.
  std::string file = ofn->lpstrFile != nullptr ? std::string(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile)) : "";
  size_t slash = file.find_last_of('\\');
  *name = slash == std::string::npos ? file : file.substr(slash + 1);
  auto usable = [](std::string folder) -> std::string {
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    return IsDrivePath(folder) && IsFolderPath(folder) ? folder : "";
  };
  if (ofn->lpstrInitialDir != nullptr) {
    std::string f = usable(ofn->lpstrInitialDir);
    if (!f.empty()) return f;
  }
  if (slash != std::string::npos) {
    // A backslash at index 2 means the file sits at a drive's root ("C:\a.txt"), so the first
    // three characters are kept, giving "C:\" rather than "C:".
    std::string f = usable(file.substr(0, slash == 2 ? 3 : slash));
    if (!f.empty()) return f;
  }
  // The first existing root from C to Z is used; when none exists, "C:\" is returned anyway.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::string root = std::string(1, letter) + ":\\";
    if (IsFolderPath(root)) return root;
  }
  return "C:\\";
}

BOOL RunFileDialog(LPOPENFILENAMEA ofn, bool save) {
  // Cleared on every call, so a cancelled dialog leaves CommDlgExtendedError at 0.
  t_error = 0;
  if (ofn == nullptr || ofn->lStructSize < OPENFILENAME_SIZE_VERSION_400A) {
    SetError(CDERR_STRUCTSIZE);
    return FALSE;
  }
  FileDialog f;
  f.ofn = ofn;
  f.save = save;
  if (ofn->lpstrFilter != nullptr) {
    // lpstrFilter holds name and pattern strings one after another, ended by an empty string. A
    // name with no pattern after it ends the parsing without being added.
    for (const char* p = ofn->lpstrFilter; *p != '\0';) {
      std::string name = p;
      p += name.size() + 1;
      if (*p == '\0') break;
      std::string pattern = p;
      p += pattern.size() + 1;
      f.filters.emplace_back(name, pattern);
    }
  }
  // An nFilterIndex of 0 or past the last filter leaves the first filter chosen.
  if (ofn->nFilterIndex >= 1 && ofn->nFilterIndex <= f.filters.size()) f.filter = static_cast<int>(ofn->nFilterIndex - 1);
  std::string name;
  f.folder = InitialFolder(ofn, &name);

  // The owner is disabled before the dialog exists; `fail` re-enables it and destroys the dialog,
  // so every early return leaves the owner usable.
  HWND disabled = DisableOwner(ofn->hwndOwner);
  f.hwnd = CreateDialogFromText(nullptr, save ? kSaveTemplate : kOpenTemplate, ofn->hwndOwner, FileDialogProc,
                                reinterpret_cast<LPARAM>(&f));
  auto fail = [&](DWORD error) {
    if (f.hwnd != nullptr && IsWindow(f.hwnd)) DestroyWindow(f.hwnd);
    if (disabled) EnableWindow(disabled, TRUE);
    SetError(error);
    return FALSE;
  };
  if (f.hwnd == nullptr) return fail(CDERR_DIALOGFAILURE);
  SetWindowTextA(f.hwnd, ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : save ? "Save As" : "Open");
  for (const auto& [filter_name, pattern] : f.filters) {
    SendDlgItemMessageA(f.hwnd, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(filter_name.c_str()));
  }
  SendDlgItemMessageA(f.hwnd, cmb1, CB_SETCURSEL, static_cast<WPARAM>(f.filter), 0);
  if (!(ofn->Flags & OFN_HIDEREADONLY)) ShowWindow(GetDlgItem(f.hwnd, chx1), SW_SHOW);
  if (ofn->Flags & OFN_SHOWHELP) ShowWindow(GetDlgItem(f.hwnd, pshHelp), SW_SHOW);
  // The folder view comes last, as the list of files is made once the
  // dialog's own controls exist.
  HWND view = CreateWindowExA(0, "SHELLDLL_DefView", "", WS_CHILD | WS_VISIBLE, 10, 40, 400, 150, f.hwnd,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(-1)), nullptr, nullptr);
  // The list view is a child of the "SHELLDLL_DefView" window, not of the dialog, yet WM_NOTIFY is
  // matched against it in FileDialogProc.
  f.list = view == nullptr ? nullptr
                           : CreateWindowExA(WS_EX_CLIENTEDGE, WC_LISTVIEWA, "",
                                             WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_LIST | LVS_SINGLESEL |
                                                 LVS_SHOWSELALWAYS,
                                             0, 0, 400, 150, view, nullptr, nullptr, nullptr);
  if (f.list == nullptr) return fail(CDERR_DIALOGFAILURE);
  // The first Fill runs once the list exists; its failure is not checked, so an unreadable
  // starting folder just leaves the list empty.
  Fill(&f);
  SetWindowTextA(GetDlgItem(f.hwnd, save ? cmb13 : edt1), name.c_str());
  // The hook dialog's layout comes from the template handle when OFN_ENABLETEMPLATEHANDLE is set,
  // otherwise from the named resource with OFN_ENABLETEMPLATE, otherwise from the empty template.
  // Its procedure is given the OPENFILENAMEA itself as its creation parameter.
  if (ofn->Flags & OFN_ENABLEHOOK) {
    std::string tmpl = kEmptyHookTemplate;
    if (ofn->Flags & OFN_ENABLETEMPLATEHANDLE) {
      auto* t = reinterpret_cast<LPCDLGTEMPLATEA>(ofn->hInstance);
      if (t == nullptr || t->data == nullptr) return fail(CDERR_NOTEMPLATE);
      tmpl.assign(t->data, t->size);
    } else if (ofn->Flags & OFN_ENABLETEMPLATE) {
      std::string_view bytes;
      if (!FindDialogTemplate(ofn->hInstance, ofn->lpTemplateName, &bytes)) return fail(CDERR_FINDRESFAILURE);
      tmpl = bytes;
    }
    f.hook = CreateDialogFromText(ofn->hInstance, tmpl, f.hwnd, reinterpret_cast<DLGPROC>(ofn->lpfnHook),
                                  reinterpret_cast<LPARAM>(ofn), WS_CHILD | WS_VISIBLE | DS_CONTROL);
    if (f.hook == nullptr) return fail(CDERR_DIALOGFAILURE);
  }
  SetFocus(GetDlgItem(f.hwnd, save ? cmb13 : edt1));
  // The hook hears CDN_INITDONE, then CDN_FOLDERCHANGE for the starting folder, both before the
  // modal loop starts.
  NotifyHook(&f, CDN_INITDONE);
  NotifyHook(&f, CDN_FOLDERCHANGE);
  INT_PTR result = RunModal(f.hwnd, disabled);
  // Only an OK ending returns TRUE; cancel and IDABORT (buffer too small) return FALSE, told apart
  // by CommDlgExtendedError.
  return result == IDOK ? TRUE : FALSE;
}

}  // namespace

void RegisterFileDialog() {}

}  // namespace nvplat::dialogs

extern "C" {

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return nvplat::dialogs::RunFileDialog(ofn, false); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return nvplat::dialogs::RunFileDialog(ofn, true); }
// Reports the error of the last file dialog call made on the calling thread.
DWORD CommDlgExtendedError() { return nvplat::dialogs::t_error; }

}  // extern "C"
