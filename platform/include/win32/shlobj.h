// The shell namespace: identifier lists, the desktop folder, file-system
// folders, CF_HDROP and the handler registrations.
//
// The namespace is a tree of folders rooted at the desktop. The desktop
// holds the drives of the machine's drive map and every namespace extension
// registered under
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Desktop\NameSpace\{clsid}
// (created with CoCreateInstance as IShellFolder and given its place through
// IPersistFolder::Initialize). Drives hold file-system folders and files.
//
// An item is named by an identifier list (win32/shobjidl.h). The items of
// the desktop and of file-system folders have this layout (after cb):
//   byte 0     the kind: 0x31 drive, 0x32 folder, 0x33 file, 0x70 extension
//   drive:     byte 1 the drive letter (A-Z); cb = 4
//   folder, file: bytes 1.. the item's name in UTF-8 (1 to 255 bytes, no
//              zero, '\\' or '/', not "." or ".."); cb = 3 + name length
//   extension: bytes 1..16 the extension's class id; cb = 19
// Items of a namespace extension below its own item are the extension's.
// Every call that takes a list from outside checks its sizes (each item at
// least 3 bytes, the list ending inside the bytes it claims) and the items
// it decodes against this layout; a list that fails is refused
// (E_INVALIDARG, FALSE, null), never read past its end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win32/shobjidl.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

// --- identifier lists ----------------------------------------------------
// Lists returned here come from the task allocator; free them with ILFree.

// The bytes of the list with its terminator; 0 for null.
UINT ILGetSize(PCUIDLIST_RELATIVE list);
// The item after `item`; null at the end (or for null).
PCUIDLIST_RELATIVE ILGetNext(PCUIDLIST_RELATIVE item);
// The last item (the list itself when empty).
PCUITEMID_CHILD ILFindLastID(PCUIDLIST_RELATIVE list);
BOOL ILIsEmpty(PCUIDLIST_RELATIVE list);
PIDLIST_RELATIVE ILClone(PCUIDLIST_RELATIVE list);
// A copy of the first item only.
PITEMID_CHILD ILCloneFirst(PCUIDLIST_RELATIVE list);
// `first` followed by `second` (either may be null).
PIDLIST_ABSOLUTE ILCombine(PCIDLIST_ABSOLUTE first, PCUIDLIST_RELATIVE second);
// Drops the last item; FALSE when there was none.
BOOL ILRemoveLastID(PIDLIST_RELATIVE list);
// The same items, byte for byte.
BOOL ILIsEqual(PCIDLIST_ABSOLUTE a, PCIDLIST_ABSOLUTE b);
// Frees a list the shell returned; null is allowed.
void ILFree(PIDLIST_RELATIVE list);

// The task allocator as the shell's allocator.
HRESULT SHGetMalloc(IMalloc** malloc);

// The desktop folder, counted.
HRESULT SHGetDesktopFolder(IShellFolder** desktop);
// Binds `list` (absolute) to its parent folder, asked for as riid, and
// gives the last item (inside `list`) in *last.
HRESULT SHBindToParent(PCIDLIST_ABSOLUTE list, REFIID riid, void** parent, PCUITEMID_CHILD* last);
// The absolute list of a drive path ("C:\docs\a.txt"), or null: not on a
// drive, or missing.
PIDLIST_ABSOLUTE ILCreateFromPathA(LPCSTR path);

// Copies the drive path of the file-system item that `list` names into
// `path` (MAX_PATH bytes). FALSE (and path "") for a null list, a list of
// no file-system item (the desktop, an extension) or one that fails the
// checks above, and for a path that does not fit.
BOOL SHGetPathFromIDListA(PCIDLIST_ABSOLUTE list, LPSTR path);

// Copies a STRRET into `buffer` as UTF-8 (cut to size-1 bytes, at a
// character's end) and frees its text. `item` is the item a
// STRRET_OFFSET points into. E_INVALIDARG for null arguments or size 0.
HRESULT StrRetToBufA(STRRET* name, PCUITEMID_CHILD item, LPSTR buffer, UINT size);

// The files of a CF_HDROP block: index 0xFFFFFFFF gives their number; a
// null `file` gives the length of one (without its zero); otherwise the
// name is copied (cut to size-1 bytes) and its length returned. 0 for a
// block that is no CF_HDROP block or whose list runs past its end.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT size);

// --- change notifications -----------------------------------------------
// SHChangeNotify tells every two-pane folder window of the machine
// ("ExploreWClass": nvshell's, and those of nvplat::OpenFolderWindow) that
// items changed, so that a window showing the folder concerned lists it
// again. The folder is the item's own for
// SHCNE_UPDATEDIR, else the folder that holds it (both folders of a
// rename). Items are drive paths (SHCNF_PATHA) or absolute identifier lists
// (SHCNF_IDLIST); an item that names no file-system folder (or none at all)
// makes every window list its folder again. Each window is posted
// nvplat::kShellChangeMessage (nvplat/shell.h); nothing waits for it.
constexpr LONG SHCNE_RENAMEITEM = 0x00000001;
constexpr LONG SHCNE_CREATE = 0x00000002;
constexpr LONG SHCNE_DELETE = 0x00000004;
constexpr LONG SHCNE_MKDIR = 0x00000008;
constexpr LONG SHCNE_RMDIR = 0x00000010;
constexpr LONG SHCNE_ATTRIBUTES = 0x00000800;
constexpr LONG SHCNE_UPDATEDIR = 0x00001000;
constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
constexpr LONG SHCNE_RENAMEFOLDER = 0x00020000;
constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;
constexpr LONG SHCNE_ALLEVENTS = 0x7FFFFFFF;
constexpr UINT SHCNF_IDLIST = 0x0000;
constexpr UINT SHCNF_PATHA = 0x0001;
constexpr UINT SHCNF_TYPE = 0x00FF;
constexpr UINT SHCNF_FLUSH = 0x1000;
constexpr UINT SHCNF_FLUSHNOWAIT = 0x3000;
void SHChangeNotify(LONG event, UINT flags, LPCVOID item1, LPCVOID item2);

// Frees what a STGMEDIUM holds (its pUnkForRelease, or the global block)
// and leaves it TYMED_NULL.
void ReleaseStgMedium(STGMEDIUM* medium);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/shell.h"  // the host-side extensions of this header
