// Host-side extensions to win32/shlobj.h: checking a persisted identifier
// list, and the shell extension handlers registered for an item.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win32/shlobj.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// What SHChangeNotify posts to each shell window: wParam the SHCNE_* event,
// lParam a global atom naming the folder to list again (0: whatever the
// window shows). The window deletes the atom once it has read it.
constexpr UINT kShellChangeMessage = WM_APP + 0x3C0;

// The class of the shell's two-pane windows, the ones SHChangeNotify tells.
inline constexpr char kShellWindowClass[] = "ExploreWClass";

// Splits a command line as WinExec does (win32/shell.h).
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// A copy (ILFree it) of the identifier list held in `size` bytes at `data`
// (as stored in a file), or null when the bytes are no well-formed list:
// an item shorter than 3 bytes, an item or the terminator past `size`, or
// an item of the desktop's or a file-system folder's that breaks its layout.
PIDLIST_ABSOLUTE IDListFromBytes(const void* data, size_t size);

// The kinds of handlers an item can have.
enum class HandlerKind { kPropertySheet, kContextMenu, kColumn, kCopyHook, kInfoTip };

struct ShellHandler {
  GUID clsid;
  std::string key;  // the registry key that names it, below HKEY_CLASSES_ROOT
  bool approved;    // listed under Shell Extensions\Approved (HKLM)
};

// The handlers of `kind` registered for an item, in the order the shell
// asks them: for a file "*" then its extension's class ("." + extension's
// default value), for a folder "Directory" then "Folder", for a drive
// "Drive" then "Folder" (`item` is the drive path; copy hooks are
// registered for "Directory" only, info tips for ".ext" then "*"). A handler
// key is either named by the class id or holds it as its default value;
// each class appears once. Keys whose class id cannot be read are skipped
// with a debug line.
std::vector<ShellHandler> ShellHandlers(HandlerKind kind, const std::string& item);

}  // namespace nvplat

NVPLAT_EXPORTS_END
