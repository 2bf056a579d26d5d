// NVUtils (libnvutils.so, installed as NVUtils.dll): the dialog hook. A
// machine-wide WH_CBT hook that, in every process creating windows, shows a
// note window beside the common Open and Save As dialogs, stores a note typed
// in a Save As dialog under the saved path (leaving the path in SaveAs
// "FileSpec" for the monitor), marks files that have notes in the dialog's
// list and gives notes as info tips there and in two-pane folder windows.
//
// The library is loaded with LoadLibraryA (by its host nvdlg, and by the
// platform into every window-creating process while the hook is installed);
// callers find these exports with GetProcAddress. The hook handle lives in a
// data section shared by every process that loads the library.
#pragma once

#include "win32/user.h"

namespace nvutils {

// The exports, by name, and their types.
inline constexpr char kInstallHookExport[] = "InstallHook";
inline constexpr char kHookProcExport[] = "CBTHookProc";
// flag nonzero: installs the machine-wide hook (all threads of the desktop)
// and keeps its handle in the shared section; flag 0: removes the hook the
// shared section names. Always returns 0; whether the hook is in place shows
// in HookInstalled (below) of any process.
using InstallHookFn = int (*)(int flag);

// The data section every process that loads the library shares (named
// kSharedSection, through nvplat::SharedSection): the handle of the
// installed hook, null while none is.
inline constexpr char kSharedSection[] = "shared";
struct SharedData {
  HHOOK hook;
};

// The library's file names: the installed one, looked for beside the
// program and then in the system directory, and the one of the build tree.
inline constexpr char kLibraryName[] = "NVUtils.dll";
inline constexpr char kBuildLibraryName[] = "libnvutils.so";

// The note window's class and title, and the message box caption of the
// library's failures.
inline constexpr char kNoteWindowClass[] = "EditNivora";
inline constexpr char kNoteWindowTitle[] = "Nivora";
inline constexpr char kCaption[] = "TESSALY Nivoras";

}  // namespace nvutils
