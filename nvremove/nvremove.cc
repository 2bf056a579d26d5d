// NVRemove: removes Nivoras from the machine after one confirmation.
//
// It deletes the shell registrations, the start-up entries and the product
// keys one key at a time (never a key together with its subkeys), removes the
// Start-menu group and marks every program file for deletion at the next
// machine start, since the shell, the monitor and hooked programs may still
// have them loaded. No step's failure stops the others and nothing is
// reported. It leaves the notes tables, the running components and the driver
// service's registration alone.
//
// On Linux it also takes away what the installer put into the user's home
// (nvremove/login_entries.h): the login entries at once, so the monitor is
// not started again, and the links to the commands, manual pages and
// completion. The delayed deletions are due at the next machine start, and
// nothing else would carry them out then (the installer is not run again):
// so it leaves one more login entry, which runs "NVRemove.exe --finish" at
// the next login. That carries out the due deletions and, once they are done,
// deletes the installer's own files of the system directory and removes the
// entry.
//
// Exit status: 0 removed (or finished); 1 the confirmation was answered
// Cancel (also by default, without a terminal): nothing changed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "notesdb/settings.h"
#include "nvremove/login_entries.h"
#include "win32/debug.h"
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

constexpr int kExitCancelled = 1;
const char kFinishOption[] = "--finish";

// The login entries and the user's links go at once; the entry that
// finishes the uninstall at the next login takes their place.
void RemoveFromHome(const std::string& system_dir) {
  std::vector<std::string> report;
  nvlogin::RemoveLoginEntry(nvlogin::kMonitorEntry, &report);
  nvlogin::RemoveLoginEntry(nvlogin::kDialogsEntry, &report);
  auto system_host = nvplat::DriveToHost(system_dir);
  if (system_host) {
    nvlogin::RemoveUserLinks(*system_host, &report);
    nvlogin::LoginEntry finish;
    finish.name = nvlogin::kUninstallEntry;
    finish.description = "Nivoras uninstall, finished at the next login";
    finish.program = *system_host + "/NVRemove.exe";
    finish.arguments = {kFinishOption};
    finish.machine_root = nvplat::MachineRoot();
    finish.oneshot = true;
    finish.only_if_present = true;
    nvlogin::WriteLoginEntry(finish, &report);
  }
  for (const std::string& line : report) OutputDebugStringA(("nvremove: " + line + "\n").c_str());
}

// nvremove --finish, at login: the deletions due since the machine started,
// then, when they were carried out (this program's own file is gone), the
// installer's own files and the entry that ran it.
int Finish() {
  nvplat::RunPendingMoves();
  auto system_host = nvplat::DriveToHost(SystemDir());
  if (!system_host) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path(*system_host) / "NVRemove.exe", ec)) return 0;  // not restarted yet
  for (const char* name : nvlogin::kExtraSystemFiles) fs::remove(fs::path(*system_host) / name, ec);
  // The links from the libraries' build names to their deleted copies.
  for (const auto& item : fs::directory_iterator(*system_host, ec)) {
    std::error_code item_ec;
    if (item.is_symlink(item_ec) && !fs::exists(item.path(), item_ec)) fs::remove(item.path(), item_ec);
  }
  std::vector<std::string> report;
  nvlogin::RemoveLoginEntry(nvlogin::kUninstallEntry, &report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    printf(
        "Usage: nvremove\n"
        "Removes Nivoras from the machine named by NIVORAS_ROOT after one confirmation:\n"
        "its shell registrations, start-up entries, registry keys and Start-menu group,\n"
        "its login entries and the links in ~/.local/bin, ~/.local/share/man/man1,\n"
        "~/.local/share/bash-completion/completions and the Nautilus extension in\n"
        "~/.local/share/nautilus-python/extensions; its program files are deleted at\n"
        "the next machine start (at the first login after it). Notes are kept.\n"
        "The two message boxes are asked on the terminal; without one the confirmation\n"
        "answers Cancel unless NIVORAS_MESSAGEBOX_ANSWERS says OK.\n"
        "Exit status: 0 removed; 1 cancelled, nothing changed.\n");
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    printf("nvremove (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], kFinishOption) == 0) return Finish();
  // Other arguments are ignored: the program takes none.
  if (MessageBoxA(nullptr, kConfirm, kTitle, MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING | MB_SYSTEMMODAL) !=
      IDOK) {
    fprintf(stderr, "nvremove: cancelled; nothing was removed\n");
    return kExitCancelled;
  }
  const std::string system_dir = SystemDir();
  RemoveFromHome(system_dir);
  RemoveShellExtension(system_dir);
  RemoveNotesFolder(system_dir);
  DeleteValue(kRunKey, kRunValue);
  MarkForDeletion(system_dir, "NVDlg.exe");
  MarkForDeletion(system_dir, "NVShell.exe");
  MarkForDeletion(system_dir, "NVDesktop.exe");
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
