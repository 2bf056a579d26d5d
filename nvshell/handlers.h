// The shell host's side of the extension handlers: creating a registered
// handler, initialising it with an item, and the text conversions COM
// calls need.
//
// A handler whose library is missing or cannot be loaded, whose factory
// fails or which refuses the interface asked for is skipped: the calls here
// answer null and write a debug line ("nvshell: ... skipped"), and the host
// goes on without it. Every object handed out is counted (released with
// Release()).
#pragma once

#include <string>
#include <vector>

#include "nvplat/shell.h"
#include "win32/shlobj.h"

namespace nvshell {

// UTF-16 text to UTF-8 and back (exact; the platform converts).
std::string Narrow(const WCHAR* text);
std::u16string Wide(const std::string& text);

// A debug line "nvshell: <text>" (seen with NIVORAS_DEBUG=1).
void Trace(const std::string& text);

// The handler's object asked for as `riid`, or null (see above).
void* CreateHandler(const nvplat::ShellHandler& handler, REFIID riid);

// The item's CF_HDROP data object (from its folder's GetUIObjectOf), or
// null when the item is not on a drive or does not exist.
IDataObject* DataObjectFor(const std::string& item);

// Creates each handler of `kind` for `item`, asks it for IShellExtInit and
// initialises it with the item's folder and its data object; the handlers
// that took it, asked for `riid`. Those that fail are skipped (debug line).
std::vector<IUnknown*> InitializedHandlers(nvplat::HandlerKind kind, const std::string& item,
                                           REFIID riid);

// Releases every object of `objects` and empties it.
void ReleaseAll(std::vector<IUnknown*>* objects);

// Asks every copy hook about `operation` (FO_*) of the folder `source`
// (to `destination`, empty for a delete). IDYES when all agree; otherwise
// the first refusal (IDNO: skip this item, IDCANCEL: stop). Files are not
// asked about: copy hooks are registered for folders.
UINT AskCopyHooks(HWND owner, UINT operation, const std::string& source,
                  const std::string& destination);

}  // namespace nvshell
