// The shell calls the system makes: opening an item with the user's program
// for it (ShellExecuteA), starting a program from a command line (WinExec)
// and the folder picker (SHBrowseForFolderA). The namespace (identifier
// lists, folders) is in win32/shlobj.h.
//
// Opening runs `xdg-open HOSTPATH`, the desktop's own opener, found on PATH:
// started directly (never through a shell, so a name reaches it unchanged),
// detached (twice forked, so it is never a child the caller must reap), with
// its standard input, output and error on /dev/null.
//
// "explore" from a program on the window layer (it gives `hwnd` or shows a
// window of its own) starts the shell host nvshell (beside the calling
// program, else NVShell.exe in the machine's system directory) on the
// folder, or on the item's folder with the item selected, as one argument,
// never through a shell. From a program without windows, or when nvshell is
// not there, "explore" is "open": the desktop's opener shows the folder.
//
// The picker: the environment variable NIVORAS_PICK_FOLDER answers when set
// (a drive path such as "C:\backups"; scripts and tests). Otherwise, when
// the caller gives an owner window or shows a window of its own, the picker
// is a modal dialog (caption the title; see folder_picker.cc for its
// controls: a list of the drives, then of a folder's subfolders, entered
// with a double click; OK picks the selected folder or the one shown); on a
// terminal (standard input and error both terminals) it asks on the
// terminal; else it is cancelled. The answer must name an existing folder on
// a mapped drive, else the picker is cancelled.
//
// The picker answers the folder's absolute identifier list (freed with
// ILFree; SHGetPathFromIDListA gives its drive path back).
//
// WinExec splits its command line as the platform does: arguments are
// separated by blanks and tabs; a double quote starts or ends a quoted part
// in which blanks belong to the argument; 2n backslashes before a quote
// give n backslashes and the quote acts, 2n+1 give n and a literal quote;
// other backslashes are literal. The program's own name (the first
// argument) ends at the first blank outside quotes and keeps its
// backslashes. No shell is involved: `;`, `$()`, `*` and a leading `-` are
// plain characters of one argument. The program is a drive path, a host
// path with a '/', or a bare name looked for in the calling program's
// folder, the current folder, the system directory and then PATH.
#pragma once

#include "win32/base.h"
#include "win32/shlobj.h"
#include "win32/user.h"

NVPLAT_EXPORTS_BEGIN

// Results of ShellExecuteA below 33 (as HINSTANCE values).
constexpr int SE_ERR_FNF = 2;           // the file does not exist
constexpr int SE_ERR_PNF = 3;           // the path (or working folder) is not on a drive
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;           // no process could be started
constexpr int SE_ERR_NOASSOC = 31;      // no opener for the verb, or none installed

constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;  // always so: only folders are picked
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;    // accepted, no effect

struct BROWSEINFOA {
  HWND hwndOwner = nullptr;        // the dialog's owner (null: none)
  PCIDLIST_ABSOLUTE pidlRoot = nullptr;  // must be null: the picker starts at the drives
  LPSTR pszDisplayName = nullptr;  // if set, receives the folder's name (MAX_PATH bytes)
  LPCSTR lpszTitle = nullptr;      // the prompt; null: "Choose a folder"
  UINT ulFlags = 0;                // BIF_*
};
using LPBROWSEINFOA = BROWSEINFOA*;

extern "C" {

// Opens `file` (a drive path) with the verb "open" (or null, which means
// "open"), or shows it with "explore" (see above). `parameters` is ignored (documents take none), `show`
// too; `directory` (if set) is a drive path the opener starts in. Returns a
// value above 32 once the opener was started; otherwise one of the SE_ERR_*
// codes (also stored as the last error): SE_ERR_NOASSOC for another verb or
// when xdg-open is not on PATH, SE_ERR_PNF when file or directory is not on
// a mapped drive, SE_ERR_FNF when file does not exist, SE_ERR_OOM when no
// process could be started.
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, INT show);

// Lets the user pick a folder (see above). Returns the item id list of the
// folder picked, which the caller frees with ILFree, or null when the
// picker was cancelled (then the last error is ERROR_CANCELLED) or `info`
// is unusable (ERROR_INVALID_PARAMETER: null, or a root given).
PIDLIST_ABSOLUTE SHBrowseForFolderA(LPBROWSEINFOA info);

// Starts the program of `command_line` (see above) with `show` ignored, not
// waiting for it. Returns a value above 31 once it runs; otherwise
// ERROR_FILE_NOT_FOUND (no such program), ERROR_PATH_NOT_FOUND (a drive
// path off every drive), ERROR_BAD_FORMAT (not a program: not executable
// or not runnable) or 0 (an empty line, or no process could be made).
UINT WinExec(LPCSTR command_line, UINT show);
}  // extern "C"

NVPLAT_EXPORTS_END
