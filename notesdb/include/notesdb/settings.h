// Every registry key, registry value and win.ini entry the system reads,
// writes or deletes, in one place. The programs that use an entry own the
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
// | kStatusKey                | HKLM                  | key       | holds kStatusValue                         |
// | kStatusValue              | kStatusKey            | REG_DWORD | 1 while a default-location table is open   |
// | kSaveAsKey(+Slash)        | HKLM                  | key       | holds kFileSpecValue                       |
// | kFileSpecValue            | kSaveAsKey            | REG_SZ    | path typed into a save dialog with a note  |
// | kProductKey               | HKLM                  | key       | parent of the three keys above             |
// | [kProfileSection] kModifiedEntry | win.ini        | "1"/"0"   | a note changed since the last compaction   |
// | [kExplorerSection] kIpcEntry     | win.ini        | struct    | the notes explorer's window (4 bytes)      |
#pragma once

namespace nvnotes {

// Product keys (HKEY_LOCAL_MACHINE).
inline constexpr char kProductKey[] = "SOFTWARE\\TESSALY\\Nivoras";
inline constexpr char kConfigurationKey[] = "SOFTWARE\\TESSALY\\Nivoras\\Configuration\\";
inline constexpr char kConfigurationKeyNoSlash[] = "SOFTWARE\\TESSALY\\Nivoras\\Configuration";
inline constexpr char kLocalPathValue[] = "LocalPath";
inline constexpr char kStatusKey[] = "SOFTWARE\\TESSALY\\Nivoras\\Status\\";
inline constexpr char kStatusKeyNoSlash[] = "SOFTWARE\\TESSALY\\Nivoras\\Status";
inline constexpr char kStatusValue[] = "status";
inline constexpr char kSaveAsKey[] = "SOFTWARE\\TESSALY\\Nivoras\\SaveAs";
inline constexpr char kSaveAsKeySlash[] = "SOFTWARE\\TESSALY\\Nivoras\\SaveAs\\";
inline constexpr char kFileSpecValue[] = "FileSpec";

// Texts the notes database puts into its error details for those keys.
inline constexpr char kConfigurationKeyText[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration";
inline constexpr char kConfigurationPathText[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration: Path";
inline constexpr char kStatusKeyText[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Status\\";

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
inline constexpr char kShellFoldersKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
inline constexpr char kCommonStartMenuValue[] = "Common Start Menu";
inline constexpr char kProgramGroupFormat[] = "%s\\Programs\\TESSALY\\Nivoras";
inline constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\run";
inline constexpr char kRunValue[] = "Nivoras";
inline constexpr char kRunMonitorValue[] = "Nivoras Monitor";
inline constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras";
inline constexpr char kApprovedKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
inline constexpr char kApprovedKeySlash[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved\\";

// The shell extension NVMgr (HKCR).
inline constexpr char kShellExtClsid[] = "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
inline constexpr char kShellExtClsidKey[] = "CLSID\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
inline constexpr char kShellExtServerKey[] =
    "CLSID\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}\\InprocServer32";
inline constexpr const char* kContextMenuHandlerKeys[] = {
    "*\\shellex\\ContextMenuHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Folder\\shellex\\ContextMenuHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Drive\\shellex\\ContextMenuHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Directory\\shellex\\ContextMenuHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
};
inline constexpr const char* kPropertySheetHandlerKeys[] = {
    "*\\shellex\\PropertySheetHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Folder\\shellex\\PropertySheetHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Directory\\shellex\\PropertySheetHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
};
inline constexpr const char* kColumnHandlerKeys[] = {
    "Folder\\shellex\\ColumnHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
    "Drive\\shellex\\ColumnHandlers\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}",
};
inline constexpr char kCopyHookKey[] = "Directory\\shellex\\CopyHookHandlers\\NVMgr";
inline constexpr const char* kShellExtClassKeys[] = {
    "NVMgr",
    "NVMgr\\shellex",
    "NVMgr\\shellex\\ContextMenuHandlers",
    "NVMgr\\shellex\\ContextMenuHandlers\\NVMenu",
};

// The notes folder NVSpc.
inline constexpr char kFolderDescription[] = "QOR Nivoras";
inline constexpr char kFolderClsid[] = "{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";
inline constexpr char kFolderClassesKey[] =
    "SOFTWARE\\Classes\\CLSID\\{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";
inline constexpr char kViewClsid[] = "{3E8B1F72-D5A9-4C06-B8E4-7A2C9D61F0B5}";
inline constexpr char kViewProgId[] = "nvspc.TShellViewImpl";
inline constexpr char kExtractIconClsid[] = "{D27C5E93-8B41-4F6A-9C3E-51A8F0D2B7C9}";
inline constexpr char kExtractIconProgId[] = "nvspc.TExtractIconImpl";
inline constexpr char kEnumIdListClsid[] = "{5B7E2A96-1F3C-4D84-9E6B-08D4C2A7F153}";
inline constexpr char kEnumIdListProgId[] = "nvspc.TEnumIDListImpl";
inline constexpr char kContextMenuClsid[] = "{A91D4C38-6E2F-4B7D-8A15-C3F70E9B2D46}";
inline constexpr char kContextMenuProgId[] = "nvspc.ContextMenuImpl";
inline constexpr char kNamespaceKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\";
// The uninstaller deletes the same key under this spelling.
inline constexpr char kNamespaceKeyUninstall[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
inline constexpr char kThreadingModelValue[] = "ThreadingModel";
inline constexpr char kApartment[] = "Apartment";
inline constexpr char kShellFolderAttributesValue[] = "Attributes";
// Raw 4 bytes stored as the ShellFolder "Attributes" value.
inline constexpr unsigned char kShellFolderAttributes[4] = {0x00, 0x00, 0x00, 0xA0};

// The source the monitor reports to the event log under (the driver's
// service name is in monitor/driver_interface.h).
inline constexpr char kEventSource[] = "ZQT Nivoras";

}  // namespace nvnotes
