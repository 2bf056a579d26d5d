// Every registry key, registry value and win.ini entry the system reads,
// writes or deletes, in one place: the notes layer, the installer and the
// uninstaller all take their names and class ids from here (header-only, so
// a program links nothing for it). The programs that use an entry own the
// behaviour around it; this header owns the names.
//
// Backslashes are single; a trailing backslash is part of the name exactly
// as the code passes it to the registry. Keys marked HKLM live under
// HKEY_LOCAL_MACHINE, HKCU under HKEY_CURRENT_USER, HKCR under
// HKEY_CLASSES_ROOT.
//
// | name                      | where                 | type      | meaning                                    |
// |---------------------------|-----------------------|-----------|--------------------------------------------|
// | kConfigurationKey         | HKLM                  | key       | holds kLocalPathValue                      |
// | kLocalPathValue           | kConfigurationKey     | REG_SZ    | directory of the main table "nv" and of    |
// |                           |                       |           | the monitor's temporary table; written     |
// |                           |                       |           | (260 bytes) with the system directory      |
// |                           |                       |           | when missing                               |
// | kCommentMirrorValue       | kConfigurationKey     | REG_DWORD | 0: notes are not mirrored into the items' |
// |                           |                       |           | user.xdg.comment; missing or other: they  |
// |                           |                       |           | are                                        |
// | kStatusKey                | HKLM                  | key       | holds kStatusValue                         |
// | kStatusValue              | kStatusKey            | REG_DWORD | 1 while a default-location table is open   |
// | kSaveAsKey(+Slash)        | HKLM                  | key       | holds kFileSpecValue                       |
// | kFileSpecValue            | kSaveAsKey            | REG_SZ    | path typed into a save dialog with a note  |
// | kProductKey               | HKLM                  | key       | parent of the three keys above             |
// | [kProfileSection] kModifiedEntry | win.ini        | "1"/"0"   | a note changed since the last compaction   |
// | [kExplorerSection] kIpcEntry     | win.ini        | struct    | the notes explorer's window (4 bytes)      |
#pragma once

// Each class id and key prefix is spelled once, here; the names below join
// them as literals so that every name stays a plain constant string. The
// macros end with this header.
#define NV_PRODUCT_KEY "SOFTWARE\\TESSALY\\Nivoras"
#define NV_WINDOWS_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"
#define NV_SHELL_EXT_CLSID "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}"
#define NV_FOLDER_CLSID "{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}"

namespace nvnotes {

// Product keys (HKEY_LOCAL_MACHINE).
inline constexpr char kProductKey[] = NV_PRODUCT_KEY;
inline constexpr char kConfigurationKey[] = NV_PRODUCT_KEY "\\Configuration\\";
inline constexpr char kConfigurationKeyNoSlash[] = NV_PRODUCT_KEY "\\Configuration";
inline constexpr char kLocalPathValue[] = "LocalPath";
inline constexpr char kCommentMirrorValue[] = "CommentMirror";
inline constexpr char kStatusKey[] = NV_PRODUCT_KEY "\\Status\\";
inline constexpr char kStatusKeyNoSlash[] = NV_PRODUCT_KEY "\\Status";
inline constexpr char kStatusValue[] = "status";
inline constexpr char kSaveAsKey[] = NV_PRODUCT_KEY "\\SaveAs";
inline constexpr char kSaveAsKeySlash[] = NV_PRODUCT_KEY "\\SaveAs\\";
inline constexpr char kFileSpecValue[] = "FileSpec";

// Texts the notes database puts into its error details for those keys.
inline constexpr char kConfigurationKeyText[] =
    "HKEY_LOCAL_MACHINE\\" NV_PRODUCT_KEY "\\Configuration";
inline constexpr char kConfigurationPathText[] =
    "HKEY_LOCAL_MACHINE\\" NV_PRODUCT_KEY "\\Configuration: Path";
inline constexpr char kStatusKeyText[] = "HKEY_LOCAL_MACHINE\\" NV_PRODUCT_KEY "\\Status\\";

// win.ini entries.
inline constexpr char kProfileSection[] = "Nivoras";
inline constexpr char kModifiedEntry[] = "MODIFIED";
inline constexpr char kExplorerSection[] = "NVEXP";
inline constexpr char kIpcEntry[] = "IPC";

// Named mutexes. Every note operation of every process holds kBackupMutex;
// opening a table also takes a mutex named after the table's base path.
inline constexpr char kBackupMutex[] = "NVBackup";

// The notes table: fields, key index, files.
inline constexpr char kDefaultTable[] = "nv";
inline constexpr char kBackupTable[] = "nvbak";
inline constexpr char kPathField[] = "Path";
inline constexpr char kRemarkField[] = "Remark";
inline constexpr char kPathIndex[] = "INDX_Path,U";
inline constexpr char kPhysicalIndex[] = "Physical Index";
inline constexpr int kIndexBlockSize = 512;

// Message-box captions of the deliverables.
inline constexpr char kMessageCaption[] = "QOR Nivoras";
inline constexpr char kHookMessageCaption[] = "TESSALY Nivoras";
inline constexpr char kFolderMessageCaption[] = "Nivoras";

// Shell settings touched by the shell extension (HKCU) and read by the
// uninstaller (HKLM).
inline constexpr char kCabinetStateKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CabinetState";
inline constexpr char kFullPathValue[] = "FullPath";
inline constexpr char kFullPathAddressValue[] = "FullPathAddress";
inline constexpr char kShellFoldersKey[] = NV_WINDOWS_KEY "\\Explorer\\Shell Folders";
inline constexpr char kCommonStartMenuValue[] = "Common Start Menu";
inline constexpr char kProgramGroupFormat[] = "%s\\Programs\\TESSALY\\Nivoras";
inline constexpr char kRunKey[] = NV_WINDOWS_KEY "\\run";
inline constexpr char kRunValue[] = "Nivoras";
inline constexpr char kRunMonitorValue[] = "Nivoras Monitor";
inline constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras";
inline constexpr char kApprovedKey[] = NV_WINDOWS_KEY "\\Shell Extensions\\Approved";
inline constexpr char kApprovedKeySlash[] = NV_WINDOWS_KEY "\\Shell Extensions\\Approved\\";

// The shell extension NVMgr (HKCR).
inline constexpr char kShellExtClsid[] = NV_SHELL_EXT_CLSID;
inline constexpr char kShellExtName[] = "Nivoras Shell Extension";
inline constexpr char kShellExtClassName[] = "NVMgr";
inline constexpr char kShellExtClsidKey[] = "CLSID\\" NV_SHELL_EXT_CLSID;
inline constexpr char kShellExtServerKey[] = "CLSID\\" NV_SHELL_EXT_CLSID "\\InprocServer32";
inline constexpr const char* kContextMenuHandlerKeys[] = {
    "*\\shellex\\ContextMenuHandlers\\" NV_SHELL_EXT_CLSID,
    "Folder\\shellex\\ContextMenuHandlers\\" NV_SHELL_EXT_CLSID,
    "Drive\\shellex\\ContextMenuHandlers\\" NV_SHELL_EXT_CLSID,
    "Directory\\shellex\\ContextMenuHandlers\\" NV_SHELL_EXT_CLSID,
};
inline constexpr const char* kPropertySheetHandlerKeys[] = {
    "*\\shellex\\PropertySheetHandlers\\" NV_SHELL_EXT_CLSID,
    "Folder\\shellex\\PropertySheetHandlers\\" NV_SHELL_EXT_CLSID,
    "Directory\\shellex\\PropertySheetHandlers\\" NV_SHELL_EXT_CLSID,
};
inline constexpr const char* kColumnHandlerKeys[] = {
    "Folder\\shellex\\ColumnHandlers\\" NV_SHELL_EXT_CLSID,
    "Drive\\shellex\\ColumnHandlers\\" NV_SHELL_EXT_CLSID,
};
inline constexpr char kCopyHookKey[] = "Directory\\shellex\\CopyHookHandlers\\NVMgr";
inline constexpr char kShellExtMenuKey[] = "NVMgr\\shellex\\ContextMenuHandlers\\NVMenu";
// The class's keys, each below the one before.
inline constexpr const char* kShellExtClassKeys[] = {
    kShellExtClassName,
    "NVMgr\\shellex",
    "NVMgr\\shellex\\ContextMenuHandlers",
    kShellExtMenuKey,
};

// The notes folder NVSpc.
inline constexpr char kFolderDescription[] = "QOR Nivoras";
inline constexpr char kFolderClsid[] = NV_FOLDER_CLSID;
inline constexpr char kFolderClassesKey[] = "SOFTWARE\\Classes\\CLSID\\" NV_FOLDER_CLSID;
inline constexpr char kViewClsid[] = "{3E8B1F72-D5A9-4C06-B8E4-7A2C9D61F0B5}";
inline constexpr char kViewProgId[] = "nvspc.TShellViewImpl";
inline constexpr char kExtractIconClsid[] = "{D27C5E93-8B41-4F6A-9C3E-51A8F0D2B7C9}";
inline constexpr char kExtractIconProgId[] = "nvspc.TExtractIconImpl";
inline constexpr char kEnumIdListClsid[] = "{5B7E2A96-1F3C-4D84-9E6B-08D4C2A7F153}";
inline constexpr char kEnumIdListProgId[] = "nvspc.TEnumIDListImpl";
inline constexpr char kContextMenuClsid[] = "{A91D4C38-6E2F-4B7D-8A15-C3F70E9B2D46}";
inline constexpr char kContextMenuProgId[] = "nvspc.ContextMenuImpl";
inline constexpr char kNamespaceKey[] = NV_WINDOWS_KEY "\\Explorer\\Desktop\\Namespace\\";
// The uninstaller deletes the same key under this spelling.
inline constexpr char kNamespaceKeyUninstall[] = NV_WINDOWS_KEY "\\Explorer\\Desktop\\NameSpace\\";
inline constexpr char kThreadingModelValue[] = "ThreadingModel";
inline constexpr char kApartment[] = "Apartment";
inline constexpr char kShellFolderAttributesValue[] = "Attributes";
// Raw 4 bytes stored as the ShellFolder "Attributes" value.
inline constexpr unsigned char kShellFolderAttributes[4] = {0x00, 0x00, 0x00, 0xA0};

// The source the monitor reports to the event log under (the driver's
// service name is in monitor/driver_interface.h).
inline constexpr char kEventSource[] = "ZQT Nivoras";

}  // namespace nvnotes

#undef NV_PRODUCT_KEY
#undef NV_WINDOWS_KEY
#undef NV_SHELL_EXT_CLSID
#undef NV_FOLDER_CLSID
