// The note window beside a file dialog and the procedures the hook puts in
// front of the dialog, of its list's parent and of two-pane folder windows'
// list parents. Every message a procedure does not end itself goes on to the
// window's former procedure.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hook_state.h"
#include "nvutils/nvutils.h"
#include "win32/commdlg.h"
#include "win32/debug.h"
#include "win32/dialogs.h"
#include "win32/winnls.h"

namespace nvutils {
namespace {

// The dialog's answers to CDM_GETFOLDERPATH / CDM_GETFILEPATH are read into
// buffers of this size; a UTF-16 answer converts to at most kWideAnswer
// bytes.
constexpr int kAnswerSize = 2048;
constexpr int kWideAnswer = 1024;
// The note window: its size, the width it needs beside the dialog, and the
// width of the desktop (the headless desktop has no display device to ask).
constexpr int kNoteWindowWidth = 202;
constexpr int kNoteWindowHeight = 344;
constexpr int kNoteWindowRoom = 200;
constexpr int kDesktopWidth = 1280;
constexpr DWORD kNoteWindowStyle = 0x10410000;  // WS_VISIBLE | WS_DLGFRAME | 0x00010000
constexpr DWORD kNoteFieldStyle = 0x50801044;   // child, visible, border, multi-line, wants return
constexpr int kFileNameEdit = 1152;
constexpr UINT kNotifyEnUpdate = 0x400;

// Asks the dialog for its folder or chosen path. False when it does not
// answer, or answers with more than the buffer holds.
bool AskDialog(HWND dialog, UINT message, std::string* out) {
  std::vector<char> buffer(kAnswerSize, '\0');
  LRESULT r = SendMessageA(dialog, message, kAnswerSize, reinterpret_cast<LPARAM>(buffer.data()));
  if (r <= 0 || r > kAnswerSize) return false;
  buffer[kAnswerSize - 1] = '\0';
  // A dialog that answers in UTF-16 leaves one byte before the first zero.
  if (strlen(buffer.data()) == 1) {
    char narrow[kWideAnswer] = {};
    auto* wide = reinterpret_cast<const WCHAR*>(buffer.data());
    size_t units = 0;
    while (units < static_cast<size_t>(kAnswerSize) / sizeof(WCHAR) - 1 && wide[units] != 0) ++units;
    int n = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(units), narrow, kWideAnswer - 1, nullptr, nullptr);
    if (n <= 0) return false;
    out->assign(narrow, static_cast<size_t>(n));
  } else {
    out->assign(buffer.data());
  }
  return !out->empty();
}

std::string ItemName(HWND list, int item) {
  char text[MAX_PATH] = {};
  LVITEMA lv{};
  lv.iSubItem = 0;
  lv.pszText = text;
  lv.cchTextMax = MAX_PATH;
  SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&lv));
  text[MAX_PATH - 1] = '\0';
  return text;
}

void ShowNote(const std::string& path) {
  ProcessState& s = State();
  if (s.note_field == nullptr) return;
  std::string note;
  if (!LookUpNote(path, &note)) note.clear();
  SendMessageA(s.note_field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(note.c_str()));
}

// The longest start of `text` that fits `bytes` bytes without splitting a
// UTF-8 sequence.
size_t FittingPrefix(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text.size();
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Puts the note of `path` into the info-tip request (A or W); false, the
// request untouched, when the path has no note.
bool GiveTip(NMHDR* header, const std::string& path) {
  std::string note;
  if (!LookUpNote(path, &note)) return false;
  if (header->code == LVN_GETINFOTIPW) {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(header);
    if (tip->pszText == nullptr || tip->cchTextMax <= 0) return true;
    std::fill(tip->pszText, tip->pszText + tip->cchTextMax, 0);
    int units = MultiByteToWideChar(CP_ACP, 0, note.data(), static_cast<int>(note.size()), nullptr, 0);
    std::vector<WCHAR> wide(static_cast<size_t>(std::max(units, 0)) + 1, 0);
    MultiByteToWideChar(CP_ACP, 0, note.data(), static_cast<int>(note.size()), wide.data(), units);
    size_t keep = std::min<size_t>(static_cast<size_t>(units), static_cast<size_t>(tip->cchTextMax) - 1);
    // Never end on the first half of a surrogate pair.
    if (keep > 0 && keep < static_cast<size_t>(units) && wide[keep - 1] >= 0xD800 && wide[keep - 1] < 0xDC00) --keep;
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(keep), tip->pszText);
  } else {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(header);
    if (tip->pszText == nullptr || tip->cchTextMax <= 0) return true;
    size_t keep = FittingPrefix(note, static_cast<size_t>(tip->cchTextMax) - 1);
    memcpy(tip->pszText, note.data(), keep);
    tip->pszText[keep] = '\0';
  }
  return true;
}

bool IsInfoTip(UINT code) { return code == LVN_GETINFOTIPW || code == LVN_GETINFOTIPA; }
bool IsDisplayInfo(UINT code) { return code == LVN_GETDISPINFOW || code == LVN_GETDISPINFOA; }

bool FromListView(const NMHDR* header) {
  char name[64] = {};
  return header != nullptr && GetClassNameA(header->hwndFrom, name, sizeof name - 1) > 0 &&
         strcasecmp(name, WC_LISTVIEWA) == 0;
}

// Gives the dialog's list the state images (the mark of files with notes).
void GiveStateImages() {
  ProcessState& s = State();
  if (s.state_images_given || s.list_view == nullptr || s.images == nullptr) return;
  SendMessageA(s.list_view, LVM_SETIMAGELIST, LVSIL_STATE, reinterpret_cast<LPARAM>(s.images));
  s.state_images_given = true;
}

void CreateNoteWindow(HWND dialog) {
  ProcessState& s = State();
  RECT r{};
  GetWindowRect(dialog, &r);
  int x = kDesktopWidth - r.right > kNoteWindowRoom ? r.right : r.left - kNoteWindowRoom;
  s.note_window = CreateWindowExA(0, kNoteWindowClass, kNoteWindowTitle, kNoteWindowStyle, x, r.top,
                                  kNoteWindowWidth, kNoteWindowHeight, dialog, nullptr, s.instance, nullptr);
}

// OK in the dialog: a note the person typed is stored under the chosen path,
// and the path is left for the monitor, which hands the note to the file the
// application then creates (also when it adds an extension).
void SaveTypedNote(HWND dialog) {
  ProcessState& s = State();
  if (s.note_field == nullptr || !SendMessageA(s.note_field, EM_GETMODIFY, 0, 0)) return;
  auto length = static_cast<size_t>(std::max<LRESULT>(SendMessageA(s.note_field, WM_GETTEXTLENGTH, 0, 0), 0));
  std::vector<char> text(length + 2, '\0');
  SendMessageA(s.note_field, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  if (text[0] == '\0') return;
  std::string path;
  if (!AskDialog(dialog, CDM_GETFILEPATH, &path)) return;
  // Only a stored note is announced: the monitor would otherwise move
  // whatever note the path had to the new file.
  if (StoreNote(path, text.data())) HandOverToMonitor(path);
}

// Hands a message on to the window's former procedure.
LRESULT PassOn(WNDPROC former, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return former != nullptr ? CallWindowProcA(former, hwnd, msg, wparam, lparam)
                           : DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace

LRESULT CALLBACK NoteWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  ProcessState& s = State();
  switch (msg) {
    case WM_CREATE: {
      RECT r{};
      GetClientRect(hwnd, &r);
      s.note_field = CreateWindowExA(0, "EDIT", "", kNoteFieldStyle, 10, 40, r.right - 20, r.bottom - 60, hwnd,
                                     nullptr, s.instance, nullptr);
      char ok[17] = {};
      if (s.dialog != nullptr) GetDlgItemTextA(s.dialog, IDOK, ok, 16);
      // In an Open dialog the field only shows notes.
      if (strcasecmp(ok, "&Open") == 0) SendMessageA(s.note_field, EM_SETREADONLY, TRUE, 0);
      return 0;
    }
    case WM_SIZE:
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  ProcessState& s = State();
  WNDPROC former = s.dialog_proc;
  switch (msg) {
    case WM_SHOWWINDOW:
      if (s.note_window == nullptr) CreateNoteWindow(hwnd);
      // The headless desktop sends no WM_SETCURSOR before a person points at
      // the dialog, so the marks are given as soon as it shows.
      GiveStateImages();
      return 0;
    case WM_DESTROY:
      if (s.note_window != nullptr) DestroyWindow(s.note_window);
      s.note_window = nullptr;
      s.note_field = nullptr;
      s.dialog = nullptr;
      s.dialog_proc = nullptr;
      break;
    case WM_SETCURSOR:
      GiveStateImages();
      break;
    case WM_COMMAND: {
      UINT id = LOWORD(static_cast<DWORD_PTR>(wparam));
      UINT code = HIWORD(static_cast<DWORD_PTR>(wparam));
      if (id == IDOK && code == 0) {
        SaveTypedNote(hwnd);
      } else if (id == kFileNameEdit && code == kNotifyEnUpdate) {
        char name[MAX_PATH] = {};
        GetDlgItemTextA(hwnd, kFileNameEdit, name, MAX_PATH);
        ShowNote(PathIn(s.last_folder, name));
      }
      break;
    }
    default:
      break;
  }
  return PassOn(former, hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK DialogListParentProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  ProcessState& s = State();
  WNDPROC former = s.list_parent_proc;
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  if (msg == WM_NOTIFY && FromListView(header) && s.dialog != nullptr) {
    HWND list = header->hwndFrom;
    std::string folder;
    if (header->code == LVN_ITEMCHANGED) {
      auto* change = reinterpret_cast<NMLISTVIEW*>(header);
      if ((change->uNewState & LVIS_SELECTED) && AskDialog(s.dialog, CDM_GETFOLDERPATH, &folder)) {
        s.last_folder = folder;
        ShowNote(PathIn(folder, ItemName(list, change->iItem)));
      }
    } else if (IsDisplayInfo(header->code)) {
      // Both forms begin with the same item fields up to the text pointer.
      auto* info = reinterpret_cast<NMLVDISPINFOA*>(header);
      int item = info->item.iItem;
      if ((info->item.mask & LVIF_IMAGE) && AskDialog(s.dialog, CDM_GETFOLDERPATH, &folder) &&
          HasNote(PathIn(folder, ItemName(list, item)))) {
        LVITEMA state{};
        state.stateMask = LVIS_STATEIMAGEMASK;
        state.state = INDEXTOSTATEIMAGEMASK(static_cast<UINT>(s.note_image + 1));
        SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&state));
        SendMessageA(list, LVM_REDRAWITEMS, static_cast<WPARAM>(item), item);
      }
    } else if (IsInfoTip(header->code)) {
      auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(header);
      if (AskDialog(s.dialog, CDM_GETFOLDERPATH, &folder)) {
        s.last_folder = folder;
        if (GiveTip(header, PathIn(folder, ItemName(list, tip->iItem)))) return 0;
      }
    }
  } else if (msg == WM_DESTROY) {
    if (s.note_field != nullptr) SendMessageA(s.note_field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
    s.list_parent = nullptr;
    s.list_parent_proc = nullptr;
    s.list_view = nullptr;
    s.state_images_given = false;
  }
  return PassOn(former, hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK ExplorerListParentProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  ProcessState& s = State();
  WNDPROC former = s.explorer_proc;
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  if (msg == WM_NOTIFY && FromListView(header) && IsInfoTip(header->code)) {
    auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(header);
    std::string name = ItemName(header->hwndFrom, tip->iItem);
    char title[MAX_PATH + 1] = {};
    GetWindowTextA(GetParent(hwnd), title, MAX_PATH);
    // The window shows its folder's full path in the title ("C:\docs");
    // the folder starts at the drive letter before the first colon.
    const char* colon = strchr(title, ':');
    if (colon != nullptr && colon > title) {
      std::string line = std::string(colon) + "\n";
      OutputDebugStringA(line.c_str());
      if (GiveTip(header, PathIn(colon - 1, name))) return 0;
    }
  }
  return PassOn(former, hwnd, msg, wparam, lparam);
}

}  // namespace nvutils
