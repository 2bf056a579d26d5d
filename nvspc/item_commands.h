// Go To and Launch on the item a note belongs to, shared by the notes list,
// the note view and the item menu.
#pragma once

#include <string>

#include "win32/shlobj.h"

namespace nvspc {

// The folder to show for `path`: the path itself for a folder, else the
// folder that contains it. Nullopt (after the message "<path>: Is not a
// valid file object.", caption "Nivoras") when the item does not exist.
bool ItemFolder(HWND owner, const std::string& path, std::string* folder);

// The absolute identifier list of the folder to show for `path` (free it
// with ILFree), or null after the message above or when the desktop cannot
// name it.
PIDLIST_ABSOLUTE GoToList(HWND owner, const std::string& path);

// Go To: browses `browser` to the item's folder in the same window; for a
// file, then asks the browser's active view (the folder's, once shown) to
// select it.
void GoTo(HWND owner, IShellBrowser* browser, const std::string& path);

// Launch: opens the item with the shell's "open" verb, in its folder.
void Launch(HWND owner, const std::string& path);

// Asks the user whether to delete the notes of `count` items (the first
// named `first`); true for Yes.
bool ConfirmDelete(HWND owner, const std::string& first, size_t count);

}  // namespace nvspc
