// nvinstall: sets a machine up the way the product's installer would.
//
// From a build directory (by default the folder this program lies in, where
// every program and library of the build lands) it copies the deliverables
// into the machine's system directory under their product file names, writes
// the registrations the system reads and the uninstaller removes, creates the
// Start-menu group, lets the notes folder register itself, and writes the
// login entries that start the Run programs (see autostart.h).
//
// Everything is idempotent: a file already identical is not copied again, a
// registry value already right is not rewritten, and a second run reports
// "up to date". Deliverables the build does not have yet are reported as
// "not built, skipped", and their registrations are left out.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "autostart.h"
#include "nvremove/login_entries.h"
#include "notesdb/settings.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "Usage: nvinstall [--from BUILD_BIN_DIR] [--no-autostart] [--link-commands]\n"
    "       nvinstall --remove-autostart\n"
    "       nvinstall --run-startup\n"
    "Installs Nivoras into the machine named by NIVORAS_ROOT from a build:\n"
    "copies the built programs and libraries into the machine's system directory\n"
    "under their product names (NVMon.exe, NVMgr.dll, ...), writes the registry\n"
    "entries of the shell extension, the start-up (Run) values, the uninstall entry\n"
    "and the product keys, creates the Start-menu group, registers the notes folder\n"
    "and, unless --no-autostart is given, writes systemd user units and XDG\n"
    "autostart entries (under $XDG_CONFIG_HOME, default ~/.config) that start the\n"
    "installed monitor (restarted when it fails) and, once it exists, the dialog\n"
    "hook host at login. Running it again changes only what differs.\n"
    "\n"
    "  --from DIR          the build's bin directory (default: this program's folder)\n"
    "  --no-autostart      do not write the login entries\n"
    "  --link-commands     link nvexp, nvmon, nvremove, nvdlg, nvshell and\n"
    "                      nvdesktop into\n"
    "                      ~/.local/bin, their manual pages into\n"
    "                      ~/.local/share/man/man1 and the completion of nvexp\n"
    "                      into ~/.local/share/bash-completion/completions\n"
    "                      and the Nautilus extension (a Note column, the note\n"
    "                      in the properties, Edit Note...) into\n"
    "                      ~/.local/share/nautilus-python/extensions\n"
    "  --remove-autostart  remove the login entries and stop\n"
    "  --run-startup       start the programs of the Run keys (what the login\n"
    "                      entries do) and wait for them\n"
    "  --version           shows the version\n"
    "Exit status: 0 installed, 1 refused or failed, 2 bad command line.\n";

using namespace nvnotes;  // the registry names

// Build file -> product file name in the system directory.
struct Deliverable {
  const char* built;
  const char* installed;
  bool program;
};
const Deliverable kDeliverables[] = {
    {"nvmon", "NVMon.exe", true},          {"libnvmgr.so", "NVMgr.dll", false},
    {"libnvutils.so", "NVUtils.dll", false}, {"libnvdbx.so", "NVDBx.dll", false},
    {"libnvspc.so", "NVSpc.dll", false},     {"libqorutils.so", "QORUtils.dll", false},
    {"nvremove", "NVRemove.exe", true},      {"nvexp", "NVExp.exe", true},
    {"nvdlg", "NVDlg.exe", true},            {"nvsys", "NVSYS.SYS", true},
    {"nvshell", "NVShell.exe", true},
    {"nvdesktop", "NVDesktop.exe", true},
};
// The platform library every program and library above needs beside it.
// Programs look for the libraries they link against under their build names
// ("libqorutils.so", in the same folder: the build sets $ORIGIN as the
// search path), while the platform's own loader finds them under the product
// names; so each installed library also gets a link from its build name.
const char kPlatformLibrary[] = "libnvplatform.so";

// The four files of the Start-menu group.
struct GroupFile {
  const char* name;
  const char* text;
};
const GroupFile kGroupFiles[] = {
    {"Order.txt",
     "Nivoras\r\n\r\nNivoras is installed. There is nothing to order: this copy is complete.\r\n"},
    {"EULA.txt",
     "Nivoras\r\n\r\nYou may use this copy of Nivoras on this machine. It comes without any\r\n"
     "warranty. Your notes are yours; removing Nivoras keeps them.\r\n"},
    {"readme.txt",
     "Nivoras\r\n\r\nNivoras keeps a free-text note attached to any file, folder or drive while\r\n"
     "the item is renamed, moved, copied, trashed and restored.\r\n\r\n"
     "Remove it with NVRemove.exe in the system directory.\r\n"},
    {"Nivoras.hlp",
     "Nivoras help\r\n\r\nOpen an item's properties and use the \"Nivoras\" page to write its note.\r\n"
     "Notes also appear beside Open and Save dialogs, as info tips, and in the notes folder.\r\n"},
};

struct Report {
  std::vector<std::string> lines;
  bool failed = false;
  void Add(const std::string& line) { lines.push_back(line); }
  void Fail(const std::string& line) {
    lines.push_back("failed: " + line);
    failed = true;
  }
};

std::string ReadAll(const fs::path& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  *ok = static_cast<bool>(in);
  if (in) buffer << in.rdbuf();
  return buffer.str();
}

// Copies from -> to unless identical. A new copy replaces the old file by
// rename, so a program that is running keeps its own copy.
enum class CopyResult { kCopied, kSame, kFailed };
CopyResult InstallFile(const fs::path& from, const fs::path& to, std::string* why) {
  bool ok_from, ok_to;
  std::string data = ReadAll(from, &ok_from);
  if (!ok_from) {
    *why = "cannot read " + from.string();
    return CopyResult::kFailed;
  }
  std::string old = ReadAll(to, &ok_to);
  if (ok_to && old == data) return CopyResult::kSame;
  fs::path temp = to;
  temp += ".nvinstall-new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) {
      *why = "cannot write " + temp.string();
      return CopyResult::kFailed;
    }
  }
  chmod(temp.c_str(), 0700);  // owner-only, like everything of the machine
  std::error_code ec;
  fs::rename(temp, to, ec);
  if (ec) {
    *why = "cannot place " + to.string() + ": " + ec.message();
    return CopyResult::kFailed;
  }
  return CopyResult::kCopied;
}

// Registry writes that count what they changed.
class Registry {
 public:
  explicit Registry(Report* report) : report_(report) {}

  void Key(HKEY root, const std::string& path) {
    HKEY key = Create(root, path);
    if (key != nullptr) RegCloseKey(key);
  }

  // Sets a REG_SZ value (with its terminator) unless it already holds it.
  void Text(HKEY root, const std::string& path, const char* name, const std::string& value) {
    HKEY key = Create(root, path);
    if (key == nullptr) return;
    std::string want = value + '\0';
    char old[4096];
    DWORD size = sizeof old, type = 0;
    bool same = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
                type == REG_SZ && std::string(old, size) == want;
    if (!same) {
      LONG r = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(want.data()),
                              static_cast<DWORD>(want.size()));
      if (r != ERROR_SUCCESS) {
        report_->Fail("registry value " + path + " " + (name ? name : "(Default)") + ": " +
                      nvplat::ErrorText(static_cast<DWORD>(r)));
      } else {
        ++changes_;
      }
    }
    RegCloseKey(key);
  }

  // The value's text, or "" when missing.
  static std::string Read(HKEY root, const std::string& path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char data[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS) {
      data[0] = '\0';
    }
    RegCloseKey(key);
    return data;
  }

  int changes() const { return changes_; }

 private:
  // Opens the key, creating it (a change) when missing; null, with the
  // failure reported, when it cannot be had.
  HKEY Create(HKEY root, const std::string& path) {
    HKEY key;
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             &key, &disposition);
    if (r != ERROR_SUCCESS) {
      report_->Fail("registry key " + path + ": " + nvplat::ErrorText(static_cast<DWORD>(r)));
      return nullptr;
    }
    if (disposition == REG_CREATED_NEW_KEY) ++changes_;
    return key;
  }

  Report* report_;
  int changes_ = 0;
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

void RegisterShellExtension(Registry& reg, const std::string& dll) {
  reg.Text(HKEY_CLASSES_ROOT, kShellExtClsidKey, nullptr, kShellExtName);
  reg.Text(HKEY_CLASSES_ROOT, kShellExtServerKey, nullptr, dll);
  reg.Text(HKEY_CLASSES_ROOT, kShellExtServerKey, kThreadingModelValue, kApartment);
  for (const char* key : kContextMenuHandlerKeys) reg.Key(HKEY_CLASSES_ROOT, key);
  for (const char* key : kPropertySheetHandlerKeys) reg.Key(HKEY_CLASSES_ROOT, key);
  for (const char* key : kColumnHandlerKeys) reg.Key(HKEY_CLASSES_ROOT, key);
  reg.Text(HKEY_CLASSES_ROOT, kCopyHookKey, nullptr, kShellExtClsid);
  reg.Text(HKEY_CLASSES_ROOT, kShellExtClassName, nullptr, "Nivoras");
  reg.Text(HKEY_CLASSES_ROOT, kShellExtMenuKey, nullptr, kShellExtClsid);
  reg.Text(HKEY_LOCAL_MACHINE, kApprovedKey, kShellExtClsid, kShellExtName);
}

bool WriteGroupFile(const fs::path& path, const std::string& text, bool* changed) {
  bool ok;
  std::string old = ReadAll(path, &ok);
  *changed = !ok || old != text;
  if (!*changed) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string SelfPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

// A JSON string of arbitrary bytes: quotes, backslashes and control
// characters escaped; other bytes as they are (paths are UTF-8 here).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The Nautilus extension's settings beside it in the system directory: the
// machine root (the file manager does not run with NIVORAS_ROOT) and the
// installed notes library and shell.
void WriteExtensionSettings(const std::string& system_host, Report* report) {
  const std::string path = system_host + "/" + nvlogin::kNautilusExtensionSettings;
  nvplat::CancelPendingMoves(path);
  const std::string text = "{\"root\": " + JsonString(nvplat::MachineRoot()) +
                           ", \"library\": " + JsonString(system_host + "/NVDBx.dll") +
                           ", \"nvshell\": " + JsonString(system_host + "/NVShell.exe") + "}\n";
  bool changed = false;
  if (!nvlogin::WriteIfChanged(path, text, &changed)) {
    report->Fail("cannot write " + path);
  } else if (changed) {
    report->Add(std::string("wrote ") + nvlogin::kNautilusExtensionSettings);
  }
}

// The commands a user types, their manual pages and completion, linked from
// the user's folders to the installed copies (nvremove/login_entries.h).
void LinkCommands(const std::string& system_host, Report* report) {
  const std::vector<std::string> folders = nvlogin::UserLinkFolders();
  struct UserLink {
    std::string target, link;
  };
  const UserLink links[] = {
      {"NVExp.exe", folders[0] + "/nvexp"},
      {"NVMon.exe", folders[0] + "/nvmon"},
      {"NVRemove.exe", folders[0] + "/nvremove"},
      {"NVDlg.exe", folders[0] + "/nvdlg"},
      {"NVShell.exe", folders[0] + "/nvshell"},
      {"NVDesktop.exe", folders[0] + "/nvdesktop"},
      {"nvexp.1", folders[1] + "/nvexp.1"},
      {"nvmon.1", folders[1] + "/nvmon.1"},
      {"nvdlg.1", folders[1] + "/nvdlg.1"},
      {"nvshell.1", folders[1] + "/nvshell.1"},
      {"nvdesktop.1", folders[1] + "/nvdesktop.1"},
      {"nvexp.bash-completion", folders[2] + "/nvexp"},
      {nvlogin::kNautilusExtension, folders[3] + "/" + nvlogin::kNautilusExtension},
  };
  for (const UserLink& l : links) {
    const std::string target = system_host + "/" + l.target;
    std::error_code ec;
    if (!fs::exists(target, ec)) continue;
    bool changed;
    std::string why;
    if (!nvlogin::PlaceLink(target, l.link, &changed, &why)) {
      report->Fail(why);
    } else if (changed) {
      report->Add("linked " + l.link + " -> " + target);
    }
  }
}

int Install(const std::string& from_option, bool autostart, bool link_commands) {
  Report report;
  umask(077);  // folders and files made here are the owner's only
  // A machine start may have left delayed deletions due (an uninstall
  // followed by a restart): carry them out before installing anew.
  nvplat::RunPendingMoves();

  const std::string self = SelfPath();
  fs::path build = from_option.empty() ? fs::path(self).parent_path() : fs::path(from_option);
  std::error_code ec;
  if (build.empty() || !fs::is_directory(build, ec)) {
    fprintf(stderr, "nvinstall: the build directory %s does not exist; build the project first\n",
            build.string().c_str());
    return 1;
  }
  build = fs::absolute(build, ec);
  if (!fs::is_regular_file(build / kPlatformLibrary, ec)) {
    fprintf(stderr,
            "nvinstall: %s holds no %s: this is not a built Nivoras (build the project first,\n"
            "or name the build's bin directory with --from)\n",
            build.string().c_str(), kPlatformLibrary);
    return 1;
  }

  char system_drive[MAX_PATH];
  UINT n = GetSystemDirectoryA(system_drive, sizeof system_drive);
  auto system_host = n > 0 && n < sizeof system_drive ? nvplat::DriveToHost(system_drive) : std::nullopt;
  if (!system_host) {
    fprintf(stderr, "nvinstall: the machine's system directory is not on a mapped drive (see %s)\n",
            nvplat::MachinePath("drives").c_str());
    return 1;
  }
  const std::string system_dir(system_drive, n);
  fs::create_directories(*system_host, ec);
  if (!fs::is_directory(*system_host, ec)) {
    fprintf(stderr, "nvinstall: cannot create the system directory %s\n", system_host->c_str());
    return 1;
  }
  report.Add("Installing from " + build.string() + " into " + system_dir + " (" + *system_host + ")");

  // 1. Files.
  int copied = 0, same = 0, missing = 0;
  std::vector<std::string> installed;
  auto place = [&](const std::string& built, const std::string& name) {
    std::string why;
    const fs::path target = fs::path(*system_host) / name;
    // An uninstall not yet followed by a restart left this file marked for
    // deletion at the next start: installing again keeps it.
    if (nvplat::CancelPendingMoves(target.string()) > 0) {
      report.Add("kept " + name + ": its deletion at the next start is cancelled");
    }
    switch (InstallFile(build / built, target, &why)) {
      case CopyResult::kCopied: ++copied; report.Add("installed " + name + " (from " + built + ")"); return true;
      case CopyResult::kSame: ++same; report.Add("up to date: " + name); return true;
      case CopyResult::kFailed: report.Fail(name + ": " + why); return false;
    }
    return false;
  };
  place(kPlatformLibrary, kPlatformLibrary);
  // The manual pages and the completion script, when the build made them.
  for (const char* extra : nvlogin::kExtraSystemFiles) {
    if (extra != std::string(kPlatformLibrary) && fs::is_regular_file(build / extra, ec)) place(extra, extra);
  }
  WriteExtensionSettings(*system_host, &report);
  for (const Deliverable& d : kDeliverables) {
    if (!fs::is_regular_file(build / d.built, ec)) {
      ++missing;
      report.Add(std::string(d.installed) + ": not built, skipped");
      continue;
    }
    if (!place(d.built, d.installed)) continue;
    installed.push_back(d.installed);
    if (!d.program) {
      const fs::path link = fs::path(*system_host) / d.built;
      std::error_code link_ec;
      if (fs::is_symlink(link, link_ec) && fs::read_symlink(link, link_ec) == d.installed) continue;
      fs::remove(link, link_ec);
      fs::create_symlink(d.installed, link, link_ec);
      if (link_ec) {
        report.Fail(std::string("cannot link ") + d.built + " to " + d.installed + ": " + link_ec.message());
      } else {
        report.Add(std::string("linked ") + d.built + " -> " + d.installed);
      }
    }
  }
  auto has = [&](const char* name) {
    for (const std::string& i : installed) {
      if (i == name) return true;
    }
    return false;
  };
  auto in_system = [&](const char* name) { return system_dir + "\\" + name; };

  // 2. Registrations.
  Registry reg(&report);
  if (has("NVMgr.dll")) {
    RegisterShellExtension(reg, in_system("NVMgr.dll"));
  } else {
    report.Add("shell extension not registered: NVMgr.dll is not built");
  }
  if (has("NVDlg.exe")) reg.Text(HKEY_LOCAL_MACHINE, kRunKey, kRunValue, Quoted(in_system("NVDlg.exe")));
  if (has("NVMon.exe")) {
    reg.Text(HKEY_LOCAL_MACHINE, kRunKey, kRunMonitorValue, Quoted(in_system("NVMon.exe")));
  }
  reg.Text(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName", "Nivoras");
  reg.Text(HKEY_LOCAL_MACHINE, kUninstallKey, "Publisher", "TESSALY");
  reg.Text(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString", Quoted(in_system("NVRemove.exe")));
  reg.Key(HKEY_LOCAL_MACHINE, kConfigurationKeyNoSlash);
  reg.Key(HKEY_LOCAL_MACHINE, kStatusKeyNoSlash);

  // 3. Start-menu group, below the all-users Start-menu folder (recorded in
  // "Common Start Menu"; when unset, "Start Menu" beside the system
  // directory, as on the platform's older releases).
  std::string start_menu = Registry::Read(HKEY_LOCAL_MACHINE, kShellFoldersKey, kCommonStartMenuValue);
  if (start_menu.empty()) {
    size_t cut = system_dir.rfind('\\');
    start_menu = (cut == std::string::npos || cut < 2 ? system_dir.substr(0, 2) : system_dir.substr(0, cut)) +
                 "\\Start Menu";
    reg.Text(HKEY_LOCAL_MACHINE, kShellFoldersKey, kCommonStartMenuValue, start_menu);
  }
  const std::string group = start_menu + "\\Programs\\TESSALY\\Nivoras";
  auto group_host = nvplat::DriveToHost(group);
  int group_changes = 0;
  if (!group_host) {
    report.Fail("the Start-menu folder " + start_menu + " is not on a mapped drive");
  } else {
    fs::create_directories(*group_host, ec);
    for (const GroupFile& f : kGroupFiles) {
      bool changed;
      if (!WriteGroupFile(fs::path(*group_host) / f.name, f.text, &changed)) {
        report.Fail("cannot write " + group + "\\" + f.name);
      } else if (changed) {
        ++group_changes;
      }
    }
    report.Add((group_changes ? "created the Start-menu group " : "up to date: Start-menu group ") + group);
  }
  report.Add(reg.changes() ? "registry: " + std::to_string(reg.changes()) + " keys and values written"
                           : std::string("up to date: registry"));

  // 4. The notes folder registers itself.
  if (has("NVSpc.dll")) {
    std::string lib = (fs::path(*system_host) / "NVSpc.dll").string();
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    using RegisterFn = HRESULT (*)();
    auto fn = handle ? reinterpret_cast<RegisterFn>(dlsym(handle, "DllRegisterServer")) : nullptr;
    if (fn == nullptr) {
      report.Fail(std::string("notes folder: cannot load DllRegisterServer from NVSpc.dll: ") +
                  (handle ? "no such export" : dlerror()));
    } else {
      HRESULT hr = fn();
      char text[64];
      snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
      if (hr < 0) {
        report.Fail(std::string("notes folder: DllRegisterServer answered ") + text);
      } else {
        report.Add("registered the notes folder (DllRegisterServer)");
      }
    }
    if (handle) dlclose(handle);
  } else {
    report.Add("notes folder not registered: NVSpc.dll is not built");
  }

  // 5. Login entries.
  if (autostart) {
    if (!nvinstall::WriteAutostart(*system_host, nvplat::MachineRoot(), has("NVDlg.exe"), &report.lines)) report.failed = true;
  } else {
    report.Add("login entries skipped (--no-autostart)");
  }

  if (link_commands) LinkCommands(*system_host, &report);

  for (const std::string& line : report.lines) printf("%s\n", line.c_str());
  printf("%s: %d files installed, %d up to date, %d not built\n",
         report.failed ? "Nivoras installed with failures" : "Nivoras is installed", copied, same, missing);
  return report.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string from;
  bool autostart = true, link_commands = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      printf("nvinstall (Nivoras) %s\n", NIVORAS_VERSION);
      return 0;
    }
    if (a == "--run-startup") return nvinstall::RunStartup();
    if (a == "--remove-autostart") {
      std::vector<std::string> lines;
      nvinstall::RemoveAutostart(&lines);
      for (const std::string& line : lines) printf("%s\n", line.c_str());
      if (lines.empty()) printf("no login entries to remove\n");
      return 0;
    }
    if (a == "--no-autostart") {
      autostart = false;
    } else if (a == "--link-commands") {
      link_commands = true;
    } else if (a == "--from" && i + 1 < argc) {
      from = argv[++i];
    } else {
      fprintf(stderr, "nvinstall: unknown argument %s\nTry 'nvinstall --help'.\n", a.c_str());
      return 2;
    }
  }
  return Install(from, autostart, link_commands);
}
