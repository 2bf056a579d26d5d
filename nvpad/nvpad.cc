// nvpad: a small text editor on the platform. A window with a File menu
// (New, Open, Save, Save As, Exit) over one multi-line edit control; the
// title names the file; Open and Save As are the common file dialogs, so
// the dialog hook's note window meets a person here as in any program.
//
// Files are read and written whole, as bytes (UTF-8 text). Paths are drive
// paths (C:\docs\letter.txt), as the file dialogs give them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/commdlg.h"
#include "win32/files.h"
#include "win32/msgbox.h"
#include "win32/user.h"

namespace {

// Registered in main and named again when the top-level window is created.
constexpr char kWindowClass[] = "NVPadClass";
constexpr char kProgram[] = "nvpad";
// File menu command ids.
constexpr UINT kNew = 100;
// Menu ids built by MakeMenu and dispatched by OnCommand.
constexpr UINT kOpen = 101;
constexpr UINT kSave = 102;
constexpr UINT kSaveAs = 103;
constexpr UINT kExit = 104;
constexpr int kEditId = 1;
// ES_WANTRETURN makes Enter insert a line break, and ES_AUTOVSCROLL scrolls as typing passes the
// bottom line.
constexpr DWORD kEditStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL |
                             ES_WANTRETURN;
// Pairs of display text and pattern, each ending in '\0'. The literal's own terminator closes the
// list with the double NUL the dialogs require.
constexpr char kFilter[] = "Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0";
// 64 << 20 = 67,108,864 bytes; ReadWhole refuses larger files.
constexpr DWORD kMaxFileBytes = 64u << 20;

const char kUsage[] =
    "Usage: nvpad [FILE] | --help | --version\n"
    "\n"
    "A small text editor. The File menu has New, Open, Save, Save As and Exit;\n"
    "Open and Save As are the common file dialogs (with the Nivoras note window\n"
    "beside them while nvdlg runs). FILE, a drive path such as C:\\docs\\a.txt,\n"
    "is opened at the start. The window title names the file being edited.\n"
    "On start it prints its window handle (\"nvpad: window 0x...\").\n";

// Shared by the window procedure and every handler. edit is set during WM_CREATE, before window is
// set when CreateWindowExA returns in main.
struct Editor {
  HWND window = nullptr;
  HWND edit = nullptr;
  std::string path;  // empty: not saved yet
};
Editor g_editor;

// Text after the last backslash: C:\docs\letter.txt gives letter.txt. A path without a backslash
// comes back whole.
std::string Leaf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ShowTitle() {
  // An empty path gives "Untitled - nvpad", the same title main starts with.
  std::string title = (g_editor.path.empty() ? std::string("Untitled") : Leaf(g_editor.path)) + " - nvpad";
  SetWindowTextA(g_editor.window, title.c_str());
}

void Complain(const std::string& what, DWORD error) {
  std::string text = what + " (error " + std::to_string(error) + ")";
  MessageBoxA(g_editor.window, text.c_str(), kProgram, MB_OK | MB_ICONERROR);
}

bool ReadWhole(const std::string& path, std::string* text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  DWORD size = GetFileSize(file, &high);
  // A file of 4 GiB or more has a nonzero high part and is refused, as is any size over
  // kMaxFileBytes. The error code is set so Complain has one to show.
  bool ok = high == 0 && size <= kMaxFileBytes;
  if (!ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  text->assign(ok ? size : 0, '\0');
  DWORD read = 0;
  // An empty file skips ReadFile and succeeds with empty text.
  if (ok && size > 0) ok = ReadFile(file, text->data(), size, &read, nullptr) && read == size;
  // The error is kept across CloseHandle so the caller's GetLastError reports the open or read
  // failure, not the close.
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return ok;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  // CREATE_ALWAYS creates the file or truncates it. Empty text leaves a zero-byte file without
  // calling WriteFile.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = text.empty() ||
            (WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size());
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return ok;
}

std::string EditText() {
  auto length = static_cast<size_t>(SendMessageA(g_editor.edit, WM_GETTEXTLENGTH, 0, 0));
  // One extra byte for the terminator WM_GETTEXT writes; wparam counts it too.
  std::string text(length + 1, '\0');
  SendMessageA(g_editor.edit, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()));
  // WM_GETTEXT may copy fewer characters than WM_GETTEXTLENGTH reported, so the text is cut at the
  // first NUL within length.
  text.resize(strnlen(text.c_str(), length));
  return text;
}

bool SaveTo(const std::string& path) {
  if (!WriteWhole(path, EditText())) {
    Complain("Cannot save " + path, GetLastError());
    return false;
  }
  // Path, modify flag and title change only after a successful write. A failed save leaves them as
  // they were, so the text still counts as unsaved.
  g_editor.path = path;
  SendMessageA(g_editor.edit, EM_SETMODIFY, FALSE, 0);
  ShowTitle();
  return true;
}

// Runs the Open or Save As dialog; the path chosen, or "" when cancelled.
std::string AskPath(bool save) {
  char file[MAX_PATH] = {};
  // Save As opens on the current file; Open starts with an empty name.
  if (save && !g_editor.path.empty()) snprintf(file, sizeof file, "%s", g_editor.path.c_str());
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = g_editor.window;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = sizeof file;
  // The dialog adds .txt to a typed name that has no extension.
  ofn.lpstrDefExt = "txt";
  // Save asks before overwriting; Open accepts only existing files. Both hide the read-only box.
  ofn.Flags = save ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY
                   : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  BOOL chosen = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  if (!chosen) {
    // A cancel leaves the extended error 0 and shows nothing. Every path here returns "", which
    // callers treat as no choice.
    DWORD error = CommDlgExtendedError();
    if (error == FNERR_BUFFERTOOSMALL) {
      MessageBoxA(g_editor.window, "The path chosen is too long.", kProgram, MB_OK | MB_ICONERROR);
    } else if (error != 0) {
      Complain("The file dialog failed", error);
    }
    return "";
  }
  return file;
}

bool SaveAs() {
  std::string path = AskPath(true);
  // A cancelled dialog returns false without writing.
  return !path.empty() && SaveTo(path);
}

// An untitled text goes through the Save As dialog.
bool Save() { return g_editor.path.empty() ? SaveAs() : SaveTo(g_editor.path); }

// Before the text is dropped: false when the person wants to keep it.
bool MayDiscard() {
  // Unmodified text is dropped without asking.
  if (!SendMessageA(g_editor.edit, EM_GETMODIFY, 0, 0)) return true;
  std::string text = "Save changes to " + (g_editor.path.empty() ? std::string("Untitled") : g_editor.path) + "?";
  int answer = MessageBoxA(g_editor.window, text.c_str(), kProgram, MB_YESNOCANCEL | MB_ICONQUESTION);
  // Yes returns Save's result, so a cancelled or failed save keeps the text. No returns true.
  // Cancel returns false.
  if (answer == IDYES) return Save();
  return answer == IDNO;
}

void Load(const std::string& path) {
  std::string text;
  // On failure the editor keeps its text, path and title.
  if (!ReadWhole(path, &text)) {
    Complain("Cannot open " + path, GetLastError());
    return;
  }
  SetWindowTextA(g_editor.edit, text.c_str());
  // Clearing the flag makes the loaded text count as saved until the next edit.
  SendMessageA(g_editor.edit, EM_SETMODIFY, FALSE, 0);
  g_editor.path = path;
  ShowTitle();
}

void OnCommand(UINT id) {
  switch (id) {
    case kNew:
      // MayDiscard runs first, so answering Cancel leaves the editor untouched.
      if (!MayDiscard()) return;
      SetWindowTextA(g_editor.edit, "");
      SendMessageA(g_editor.edit, EM_SETMODIFY, FALSE, 0);
      g_editor.path.clear();
      ShowTitle();
      return;
    case kOpen: {
      // The discard question comes before the dialog. A cancelled dialog keeps the current text
      // even if the person chose No.
      if (!MayDiscard()) return;
      std::string path = AskPath(false);
      if (!path.empty()) Load(path);
      return;
    }
    case kSave: Save(); return;
    case kSaveAs: SaveAs(); return;
    // Exit goes through WM_CLOSE, so it asks the same question as the close box.
    case kExit: SendMessageA(g_editor.window, WM_CLOSE, 0, 0); return;
    default: return;
  }
}

LRESULT CALLBACK PadProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CREATE: {
      RECT r{};
      GetClientRect(hwnd, &r);
      // g_editor.window is still null here, so hwnd is the parent. The edit fills the client area.
      g_editor.edit = CreateWindowExA(0, "EDIT", "", kEditStyle, 0, 0, r.right, r.bottom, hwnd,
                                      reinterpret_cast<HMENU>(static_cast<intptr_t>(kEditId)), nullptr, nullptr);
      // Returning -1 makes CreateWindowExA fail, which main reports.
      return g_editor.edit != nullptr ? 0 : -1;
    }
    case WM_SIZE:
      // lparam carries the new client width and height in its low and high words.
      if (g_editor.edit != nullptr) MoveWindow(g_editor.edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_SETFOCUS:
      if (g_editor.edit != nullptr) SetFocus(g_editor.edit);
      return 0;
    case WM_COMMAND:
      // A nonzero lparam is a notification from the edit control, carrying its handle. Zero marks
      // a menu command, whose id is wparam's low word.
      if (lparam == 0) OnCommand(LOWORD(static_cast<DWORD_PTR>(wparam)));
      return 0;
    case WM_CLOSE:
      // Returning without DefWindowProcA keeps the window open when the person chooses to keep the
      // text.
      if (MayDiscard()) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The posted WM_QUIT makes GetMessageA return 0 and ends main's loop.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

// A menu bar with one File popup; '&' marks each item's access key. The ids are those OnCommand
// switches on.
HMENU MakeMenu() {
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, kNew, "&New");
  AppendMenuA(file, MF_STRING, kOpen, "&Open...");
  AppendMenuA(file, MF_STRING, kSave, "&Save");
  AppendMenuA(file, MF_STRING, kSaveAs, "Save &As...");
  AppendMenuA(file, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(file, MF_STRING, kExit, "E&xit");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  return bar;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("nvpad (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  // More than one argument, or one starting with '-', exits with status 2. "nvpad a b" reports
  // 'b', the last argument.
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "nvpad: unknown argument '%s'\n\n%s", argv[argc - 1], kUsage);
    return 2;
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = PadProc;
  wc.lpszClassName = kWindowClass;
  if (RegisterClassA(&wc) == 0) return 1;
  // The window exists before Load runs, so its error boxes have an owner and ShowTitle has a
  // window to retitle.
  g_editor.window = CreateWindowExA(0, kWindowClass, "Untitled - nvpad", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                    640, 480, nullptr, MakeMenu(), nullptr, nullptr);
  if (g_editor.window == nullptr) {
    fprintf(stderr, "nvpad: its window cannot be created (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  if (argc == 2) Load(argv[1]);
  // The handle is printed as at least 8 hex digits. The flush lets a pipe reader see it before the
  // loop blocks.
  printf("nvpad: window 0x%08lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g_editor.window)));
  fflush(stdout);
  MSG msg;
  // GetMessageA returns 0 on WM_QUIT and -1 on error; "> 0" stops on both.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}
