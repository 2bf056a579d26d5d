// Shared by the files of the dialogs layer: the classes it registers, the
// layer-private messages and small text helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/commctrl.h"
#include "win32/dialogs.h"
#include "win32/msgbox.h"
#include "win32/user.h"

namespace nvplat::dialogs {

// Layer-private messages: below WM_USER and not among the messages that
// cross processes, so only this process sends them.
constexpr UINT kDescribe = 0x03E0;     // lparam std::string* to fill
constexpr UINT kPressKey = 0x03E1;     // wparam virtual key, lparam TRUE with Shift
constexpr UINT kChoose = 0x03E2;       // combo box / tab control: wparam the item
constexpr UINT kToolbarPress = 0x03E3;  // toolbar: wparam the command id
constexpr UINT kOpenPending = 0x03E4;   // folder window: open the folder chosen

// The ListBox messages the layer's minimal ListBox answers.
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_GETCOUNT = 0x018B;

// Registers a built-in class whose state object T lives behind the window
// (extra bytes at `offset`) from WM_NCCREATE to WM_NCDESTROY. T has
//   T(HWND, const CREATESTRUCTA&), LRESULT Handle(UINT, WPARAM, LPARAM),
//   std::string Describe().
template <class T>
T* StateAt(HWND hwnd, int offset = 0) {
  return reinterpret_cast<T*>(GetWindowLongPtrA(hwnd, offset));
}
std::string Describe(HWND hwnd);

template <class T>
LRESULT CALLBACK StateProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  T* self = StateAt<T>(hwnd);
  if (msg == WM_NCCREATE && self == nullptr && lparam != 0) {
    self = new T(hwnd, *reinterpret_cast<const CREATESTRUCTA*>(lparam));
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(self));
  }
  if (self == nullptr) return DefWindowProcA(hwnd, msg, wparam, lparam);
  if (msg == kDescribe) {
    if (lparam != 0) *reinterpret_cast<std::string*>(lparam) = self->Describe();
    return TRUE;
  }
  LRESULT result = self->Handle(msg, wparam, lparam);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(hwnd, 0, 0);
    delete self;
  }
  return result;
}

template <class T>
ATOM RegisterStateClass(const char* name) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = StateProc<T>;
  wc.cbWndExtra = sizeof(void*);
  wc.lpszClassName = name;
  return RegisterSystemClass(wc, Describe);
}

// Text quoted as the tree dump writes it.
std::string Quote(const std::string& text);
// Copies into a caller's buffer of `size` bytes; the bytes copied.
int CopyOut(const std::string& text, char* buffer, int size);
std::string WindowText(HWND hwnd);
bool SameText(const std::string& a, const std::string& b);  // without regard to case
std::string ClassOf(HWND hwnd);

// A dialog from template bytes (CreateDialogIndirectParamA's work). With
// WS_CHILD in `child_style` the dialog is made a child of `owner` whatever
// its template says (WS_POPUP dropped), with those style bits added and
// WS_EX_CONTROLPARENT, as pages and hook dialogs are.
HWND CreateDialogFromText(HINSTANCE instance, const std::string& text, HWND owner, DLGPROC proc,
                          LPARAM init, DWORD child_style = 0);
// The modal loop of `dialog` (already created): runs until EndDialog, then
// enables `disabled_owner` again (when set) and destroys the dialog.
INT_PTR RunModal(HWND dialog, HWND disabled_owner);
// The top-level window of `owner` when it is enabled, disabled now (the
// caller's RunModal enables it again); null otherwise.
HWND DisableOwner(HWND owner);

// --- Folders on drives ---------------------------------------------------
// A folder is a drive path without a trailing backslash except at a drive's
// root ("C:\").
struct FolderEntry {
  std::string name;
  bool folder;
  uint64_t size;  // files only
};
// The folder's sub-folders, then the files `keep_file` keeps (all when
// unset), each in the drive's order; "." names are left out. False (the list
// empty, GetLastError the reason) when the folder cannot be read.
bool ListFolder(const std::string& folder, std::vector<FolderEntry>* out,
                const std::function<bool(const std::string& name)>& keep_file = nullptr);
// What a person is told about a folder that cannot be read (the error of
// ListFolder's failure).
std::string NotAccessibleText(const std::string& folder, DWORD error);
std::string JoinPath(const std::string& folder, const std::string& name);
// The folder above; a drive's root is its own parent.
std::string ParentFolder(const std::string& folder);
bool IsDrivePath(const std::string& path);
// A drive path with "." and ".." resolved (".." stops at the drive's root)
// and empty components dropped, as the drives resolve it: the one spelling
// of the item that a caller stores. Other text comes back as it is.
std::string NormalPath(const std::string& path);
bool IsFolderPath(const std::string& path);

// Registrations, one per file; run when the library loads.
void RegisterTabControl();
void RegisterPropertySheet();
void RegisterComboBox();
void RegisterFileDialog();
void RegisterExplorerWindow();

}  // namespace nvplat::dialogs
