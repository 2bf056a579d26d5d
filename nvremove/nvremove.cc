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
#include <string>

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

const char kShellExt[] = "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
const char kFolder[] = "{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";
const char kApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\run";
const char kShellFolders[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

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
  DeleteValue(kApproved, kShellExt);
  const std::string c = kShellExt;
  const std::string keys[] = {
      "CLSID\\" + c + "\\InprocServer32",
      "CLSID\\" + c,
      "NVMgr\\shellex\\ContextMenuHandlers\\NVMenu",
      "NVMgr\\shellex\\ContextMenuHandlers",
      "NVMgr\\shellex",
      "NVMgr",
      "*\\shellex\\ContextMenuHandlers\\" + c,
      "Folder\\shellex\\ContextMenuHandlers\\" + c,
      "Drive\\shellex\\ContextMenuHandlers\\" + c,
      "Directory\\shellex\\ContextMenuHandlers\\" + c,
      "*\\shellex\\PropertySheetHandlers\\" + c,
      "Folder\\shellex\\PropertySheetHandlers\\" + c,
      "Directory\\shellex\\PropertySheetHandlers\\" + c,
      "Folder\\shellex\\ColumnHandlers\\" + c,
      "Drive\\shellex\\ColumnHandlers\\" + c,
      "Directory\\shellex\\CopyHookHandlers\\NVMgr",
  };
  for (const std::string& key : keys) DeleteKey(HKEY_CLASSES_ROOT, key);
  MarkForDeletion(system_dir, "NVMgr.dll");
  MarkForDeletion(system_dir, "NVExp.exe");
}

void RemoveNotesFolder(const std::string& system_dir) {
  DeleteValue(kApproved, kFolder);
  const std::string f = kFolder;
  const std::string clsid = "SOFTWARE\\Classes\\CLSID\\" + f;
  // Key, one subkey, the key again: the branch goes whether or not the
  // platform deletes a key together with its subkeys.
  const std::string machine_keys[] = {
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + f,
      clsid, clsid + "\\DefaultIcon", clsid, clsid + "\\InprocServer32", clsid, clsid + "\\ShellFolder", clsid,
  };
  for (const std::string& key : machine_keys) DeleteKey(HKEY_LOCAL_MACHINE, key);
  for (const char* cls : {"{5B7E2A96-1F3C-4D84-9E6B-08D4C2A7F153}", "{A91D4C38-6E2F-4B7D-8A15-C3F70E9B2D46}",
                          "{3E8B1F72-D5A9-4C06-B8E4-7A2C9D61F0B5}", "{D27C5E93-8B41-4F6A-9C3E-51A8F0D2B7C9}"}) {
    const std::string key = std::string("CLSID\\") + cls;
    for (const std::string& k : {key, key + "\\InprocServer32", key, key + "\\ProgID", key}) {
      DeleteKey(HKEY_CLASSES_ROOT, k);
    }
  }
  for (const char* prog_id : {"nvspc.ContextMenuImpl", "nvspc.TEnumIDListImpl", "nvspc.TExtractIconImpl",
                              "nvspc.TShellViewImpl"}) {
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
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShellFolders, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (RegQueryValueExA(key, "Common Start Menu", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) !=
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
  DeleteValue(kRun, "Nivoras");
  MarkForDeletion(system_dir, "NVDlg.exe");
  MarkForDeletion(system_dir, "NVUtils.dll");
  DeleteValue(kRun, "Nivoras Monitor");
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
  for (const char* key : {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras",
                          "SOFTWARE\\TESSALY\\Nivoras\\Configuration", "SOFTWARE\\TESSALY\\Nivoras\\Status",
                          "SOFTWARE\\TESSALY\\Nivoras"}) {
    DeleteKey(HKEY_LOCAL_MACHINE, key);
  }
  RemoveStartMenuGroup();
  MessageBoxA(nullptr, kThanks, kTitle, MB_OK | MB_ICONINFORMATION | MB_SYSTEMMODAL);
  return 0;
}
