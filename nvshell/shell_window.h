// nvshell's window: one "ExploreWClass" two-pane window.
//
//   left   the desktop tree (id 100, a list view): the drives, the
//          registered namespace extensions, and the folders from the
//          drive down to the one shown, indented; selecting an entry shows it
//   right  a "SHELLDLL_DefView" frame with the folder's list view (id 1):
//          Name, Size, Type, Modified and the columns of every column
//          handler registered for the folder (IColumnProvider), info tips
//          from the info tip handlers (IQueryInfo); a namespace extension
//          shows its own view there (IShellView::CreateViewWindow, the
//          window acting as its IShellBrowser), or, when it has none, its
//          items by name
//   menu   "&File": the selected item's context menu: nvshell's own verbs
//          (Open, Explore, Cut, Copy, Paste, Delete, Rename, Restore for
//          an item in the trash, Properties) and the entries of every
//          registered context menu handler (IContextMenu, asked with
//          CMF_NORMAL | CMF_EXPLORE, plus CMF_CANRENAME); without a
//          selection Paste, Refresh and Up. A right click on an item shows
//          the same menu.
//
// Deleting moves an item to its drive's trash (trash.h); deleting,
// renaming, moving and copying a folder first ask the copy hooks, and a
// refusal keeps it. Pasting copies or moves with the shared file operations
// (fileops/tree_ops.h), which tell the driver so that notes follow.
// Properties shows a sheet with a "General" page and every registered
// property sheet handler's pages. The window refreshes its folder when
// SHChangeNotify names it (nvplat::kShellChangeMessage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvshell {

struct Options {
  std::string folder;  // drive path of the folder to show ("" = C:\)
  std::string select;  // drive path of an item to select in it ("" = none)
  bool dump = false;   // print the window tree once shown, then end
  // An absolute identifier list to show instead of a folder (a well-formed
  // list: items whose counts end on its two-byte zero end), or empty.
  std::vector<uint8_t> idlist;
};

// Shows the window and runs its loop until WM_CLOSE (Ctrl-C and SIGTERM
// become WM_CLOSE); releases every handler before returning. Prints
// "nvshell: window 0x<hwnd> ready" once the window shows its folder, then
// (without dump) "nvshell: showing <hex> <title>" for it and for every
// place shown later: <hex> is its absolute identifier list, which
// Options::idlist takes back. The
// exit status: 0, or 1 when the folder or item cannot be shown.
int RunWindow(const Options& options);

// Shows just the property sheet of `item` (a drive path); with `dump`,
// prints the window tree once the sheet is shown and cancels it. The exit
// status: 0, or 1 when the item does not exist or no sheet could be made.
int RunProperties(const std::string& item, bool dump);

}  // namespace nvshell
