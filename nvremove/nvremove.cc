// NVRemove: removes Nivoras from the machine after one confirmation.
//
// It deletes the shell registrations, the start-up entries and the product
// keys one key at a time (never a key together with its subkeys), removes the
// Start-menu group and marks every program file for deletion at the next
// machine start, since the shell, the monitor and hooked programs may still
// have them loaded. No step's failure stops the others and nothing is
// reported; the program always ends with exit code 0. It leaves the notes
// tables, the running components and the driver service's registration alone.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "notesdb/settings.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/msgbox.h"
#include "win32/registry.h"

namespace {

const char kTitle[] = "Nivoras Uninstall";
const char kConfirm[] =
    "This will completely remove Nivoras from your system.\r\nPress OK to remove Nivoras.";
const char kThanks[] =
    "Thank you for trying Nivoras.\n"
    "You will need to restart your computer to complete the Nivoras uninstall.";

using namespace nvnotes;  // the registry names

void DeleteKey(HKEY root, const std::string& path) { RegDeleteKeyA(root, path.c_str()); }

// Deletes one value after opening its key with full access.
void DeleteValue(const char* key_path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name);
  RegCloseKey(key);
}

std::string SystemDir() {
  char buffer[MAX_PATH];
  UINT n = GetSystemDirectoryA(buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

// The file in `folder` whose name equals `name` without regard to case: the
// platform's file names compare that way, the host's do not (NVSys.sys is
// installed as NVSYS.SYS).
std::string ExistingFile(const std::string& folder, const char* name) {
  std::string exact = folder + "\\" + name;
  if (GetFileAttributesA(exact.c_str()) != INVALID_FILE_ATTRIBUTES) return exact;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return "";
  std::string match;
  do {
    if (strcasecmp(found.cFileName, name) == 0) {
      match = folder + "\\" + found.cFileName;
      break;
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return match;
}

// Asks for the file's deletion at the next machine start; a missing file is
// simply not deleted.
void MarkForDeletion(const std::string& folder, const char* name) {
  if (folder.empty()) return;
  std::string path = ExistingFile(folder, name);
  if (!path.empty()) MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

void RemoveShellExtension(const std::string& system_dir) {
  DeleteValue(kApprovedKey, kShellExtClsid);
  // Subkeys before their keys: the class id's, then the class's from the
  // deepest up, then the handler registrations.
  DeleteKey(HKEY_CLASSES_ROOT, kShellExtServerKey);
  DeleteKey(HKEY_CLASSES_ROOT, kShellExtClsidKey);
  for (auto key = std::rbegin(kShellExtClassKeys); key != std::rend(kShellExtClassKeys); ++key) {
    DeleteKey(HKEY_CLASSES_ROOT, *key);
  }
  for (const char* key : kContextMenuHandlerKeys) DeleteKey(HKEY_CLASSES_ROOT, key);
  for (const char* key : kPropertySheetHandlerKeys) DeleteKey(HKEY_CLASSES_ROOT, key);
  for (const char* key : kColumnHandlerKeys) DeleteKey(HKEY_CLASSES_ROOT, key);
  DeleteKey(HKEY_CLASSES_ROOT, kCopyHookKey);
  MarkForDeletion(system_dir, "NVMgr.dll");
  MarkForDeletion(system_dir, "NVExp.exe");
}

void RemoveNotesFolder(const std::string& system_dir) {
  DeleteValue(kApprovedKey, kFolderClsid);
  const std::string clsid = kFolderClassesKey;
  // Key, one subkey, the key again: the branch goes whether or not the
  // platform deletes a key together with its subkeys.
  const std::string machine_keys[] = {
      kNamespaceKeyUninstall + std::string(kFolderClsid),
      clsid, clsid + "\\DefaultIcon", clsid, clsid + "\\InprocServer32", clsid, clsid + "\\ShellFolder", clsid,
  };
  for (const std::string& key : machine_keys) DeleteKey(HKEY_LOCAL_MACHINE, key);
  for (const char* cls : {kEnumIdListClsid, kContextMenuClsid, kViewClsid, kExtractIconClsid}) {
    const std::string key = std::string("CLSID\\") + cls;
    for (const std::string& k : {key, key + "\\InprocServer32", key, key + "\\ProgID", key}) {
      DeleteKey(HKEY_CLASSES_ROOT, k);
    }
  }
  for (const char* prog_id :
       {kContextMenuProgId, kEnumIdListProgId, kExtractIconProgId, kViewProgId}) {
    const std::string key = prog_id;
    for (const std::string& k : {key, key + "\\Clsid", key}) DeleteKey(HKEY_CLASSES_ROOT, k);
  }
  MarkForDeletion(system_dir, "NVSpc.dll");
}

void RemoveStartMenuGroup() {
  // Up to 260 bytes; one more byte keeps a value stored without its
  // terminator a proper string.
  char folder[MAX_PATH + 1] = {};
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShellFoldersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (RegQueryValueExA(key, kCommonStartMenuValue, nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) !=
        ERROR_SUCCESS) {
      folder[0] = '\0';
    }
    RegCloseKey(key);
  }
  // Without a recorded Start-menu folder the group's place is unknown: an
  // empty folder text would aim at "\Programs\..." on the current drive,
  // which is not the group, so nothing is deleted.
  if (folder[0] == '\0') return;
  const std::string parent = std::string(folder) + "\\Programs\\TESSALY";
  const std::string group = parent + "\\Nivoras";
  for (const char* name : {"Order.txt", "EULA.txt", "readme.txt", "Nivoras.hlp"}) {
    DeleteFileA((group + "\\" + name).c_str());
  }
  RemoveDirectoryA(group.c_str());
  RemoveDirectoryA(parent.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "Usage: nvremove\n"
        "Removes Nivoras from the machine named by NIVORAS_ROOT after one confirmation:\n"
        "its shell registrations, start-up entries, registry keys and Start-menu group;\n"
        "its program files are deleted at the next machine start. Notes are kept.\n"
        "The two message boxes are asked on the terminal; without one the confirmation\n"
        "answers Cancel unless NIVORAS_MESSAGEBOX_ANSWERS says OK. Always exits with 0.\n");
    return 0;
  }
  // Other arguments are ignored: the program takes none.
  if (MessageBoxA(nullptr, kConfirm, kTitle, MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING | MB_SYSTEMMODAL) !=
      IDOK) {
    return 0;
  }
  const std::string system_dir = SystemDir();
  RemoveShellExtension(system_dir);
  RemoveNotesFolder(system_dir);
  DeleteValue(kRunKey, kRunValue);
  MarkForDeletion(system_dir, "NVDlg.exe");
  MarkForDeletion(system_dir, "NVUtils.dll");
  DeleteValue(kRunKey, kRunMonitorValue);
  MarkForDeletion(system_dir, "NVMon.exe");
  MarkForDeletion(system_dir, "NVSys.sys");
  MarkForDeletion(system_dir, "QORUtils.dll");
  MarkForDeletion(system_dir, "NVDBx.dll");
  MarkForDeletion(system_dir, "NVRemove.exe");
  char current[MAX_PATH];
  DWORD n = GetCurrentDirectoryA(sizeof current, current);
  if (n > 0 && n < sizeof current) {
    std::string dir(current, n);
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();  // a drive root
    MarkForDeletion(dir, "NVRemove.exe");
  }
  for (const char* key : {kUninstallKey, kConfigurationKeyNoSlash, kStatusKeyNoSlash, kProductKey}) {
    DeleteKey(HKEY_LOCAL_MACHINE, key);
  }
  RemoveStartMenuGroup();
  MessageBoxA(nullptr, kThanks, kTitle, MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL);
  return 0;
}
