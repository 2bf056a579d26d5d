// What the installer stand-in puts into the user's home beside the machine,
// and how it is taken away again: the login entries that start the installed
// programs, and the links that put the commands, their manual pages and
// their shell completion where a user's tools look.
//
// Login entries (XDG_CONFIG_HOME, default ~/.config), each a systemd user
// unit enabled through its default.target.wants link, as systemctl would,
// and an XDG autostart entry of the same name for desktop sessions without
// systemd; whichever starts second finds the program running and ends:
//   nivoras           the monitor NVMon.exe, restarted when it fails
//   nivoras-dialogs   the dialog hook host NVDlg.exe, only while it exists
//   nivoras-uninstall written by the uninstaller: at the next login after a
//                     machine start it carries out the deletions the
//                     uninstall delayed, then removes itself
//
// User links: ~/.local/bin/<command>, ~/.local/share/man/man1/<page>,
// ~/.local/share/bash-completion/completions/<command> and the file
// manager's extension ~/.local/share/nautilus-python/extensions/
// nivoras_notes.py, each a symbolic link to the copy in the machine's system
// directory. The uninstaller removes
// every link of those folders that points into the system directory, and
// nothing else.
//
// Not thread-safe (uses the process's environment); failures are reported
// in the returned text, never thrown.
#pragma once

#include <string>
#include <vector>

namespace nvlogin {

inline constexpr char kMonitorEntry[] = "nivoras";
inline constexpr char kDialogsEntry[] = "nivoras-dialogs";
inline constexpr char kUninstallEntry[] = "nivoras-uninstall";
inline constexpr const char* kAllEntries[] = {kMonitorEntry, kDialogsEntry, kUninstallEntry};

// Files the installer places in the system directory beside the product
// files: the platform library, the manual pages and the completion script.
// The uninstaller deletes them with the product files.
inline constexpr const char* kExtraSystemFiles[] = {
    "libnvplatform.so", "nvexp.1", "nvmon.1", "nvdlg.1", "nvshell.1", "nvdesktop.1",
    "nvexp.bash-completion",
    "nivoras_notes.py", "nivoras_notes.json"};

// The Nautilus extension (nautilus/nivoras_notes.py) and the settings the
// installer writes beside it in the system directory: the machine root and
// the installed programs it uses.
inline constexpr char kNautilusExtension[] = "nivoras_notes.py";
inline constexpr char kNautilusExtensionSettings[] = "nivoras_notes.json";

// One program started at login.
struct LoginEntry {
  std::string name;          // kMonitorEntry, ...
  std::string description;
  std::string program;       // host path of the installed program
  std::vector<std::string> arguments;
  std::string machine_root;  // NIVORAS_ROOT of the program
  bool oneshot = false;      // runs once and ends (else a service restarted on failure)
  // Exit statuses that are not failures / after which a restart is useless.
  std::vector<int> success_statuses, no_restart_statuses;
  // Start only while `program` exists (ConditionPathExists=, TryExec=).
  bool only_if_present = false;
};

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::string ConfigHome();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::string DataHome();
// $HOME/.local/bin.
std::string UserBinDirectory();

// The unit file and desktop entry text for an entry.
std::string UnitText(const LoginEntry& entry);
std::string DesktopText(const LoginEntry& entry);

// Writes (only what differs) the unit, its wants link and the desktop entry.
// Appends lines saying what was done to *report; false (with a "failed: "
// line) when a file could not be written.
bool WriteLoginEntry(const LoginEntry& entry, std::vector<std::string>* report);
// Removes the unit, its wants link and the desktop entry of `name` (missing
// ones are fine), with a line per removed file.
void RemoveLoginEntry(const std::string& name, std::vector<std::string>* report);

// Writes a file only when its contents differ, through a temporary file and
// rename; *changed says whether it did. False when it could not.
bool WriteIfChanged(const std::string& path, const std::string& contents, bool* changed);

// Makes `link` a symbolic link to `target` unless it already is one; an
// existing file that is not a link is left alone (false, with *why).
bool PlaceLink(const std::string& target, const std::string& link, bool* changed, std::string* why);
// The folders of the user links (bin, man1, completions, the Nautilus
// extensions).
std::vector<std::string> UserLinkFolders();
// Removes every symbolic link in the user link folders whose target lies in
// `system_host_dir`; a line per removed link.
void RemoveUserLinks(const std::string& system_host_dir, std::vector<std::string>* report);

}  // namespace nvlogin
