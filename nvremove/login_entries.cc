/*
 * Builds the text of a systemd user unit and an XDG autostart desktop entry from a LoginEntry,
 * escaping each value for its format, then places, enables and removes those files under
 * ConfigHome. WriteIfChanged touches a file only when its bytes differ, writing a ".new" file and
 * renaming it over the target. WriteLoginEntry uses it for the unit and the desktop entry and
 * makes the wants link itself. PlaceLink and RemoveUserLinks manage symbolic links in the folders
 * UserLinkFolders lists. Every path is derived afresh from HOME and the XDG variables on each
 * call.
 */
#include "nvremove/login_entries.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace nvlogin {
namespace {

// A word of a unit's Exec*= or Environment= line: quoted, with the
// specifier '%' and '$' doubled and '\' and '"' escaped.
std::string UnitWord(const std::string& text) {
  // Examples: 50% becomes "50%%", a"b becomes "a\"b", and $HOME becomes "$$HOME".
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path in a unit's Condition*= line, which is not quoted: '%' doubled,
// and a path with a blank or a control character cannot be said there.
std::string UnitPath(const std::string& path) {
  // Nothing but '%' is escaped, so /opt/a%b becomes /opt/a%%b.
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A word of a desktop entry's Exec= key: quoted with '"', '`', '$' and '\'
// escaped; then, as the key is a string value, every '\' doubled again, and
// '%' doubled for the field codes.
std::string DesktopWord(const std::string& text) {
  // Two passes. For a\b the first gives "a\\b" and the second doubles each backslash into
  // "a\\\\b". A '$' ends up as \\$.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string Home() {
  // An unset HOME yields "", so the derived folders start at the root.
  const char* home = getenv("HOME");
  return home != nullptr ? home : "";
}

// Space-separated: {0, 3} gives "0 3". Callers skip empty lists.
std::string Statuses(const std::vector<int>& statuses) {
  std::string out;
  for (int s : statuses) out += (out.empty() ? "" : " ") + std::to_string(s);
  return out;
}

fs::path UnitFile(const std::string& name) {
  // For name x: ConfigHome/systemd/user/x.service. The wants link has the same file name inside
  // default.target.wants, and the desktop file is autostart/x.desktop.
  return fs::path(ConfigHome()) / "systemd" / "user" / (name + ".service");
}
fs::path WantsLink(const std::string& name) {
  return fs::path(ConfigHome()) / "systemd" / "user" / "default.target.wants" / (name + ".service");
}
fs::path DesktopFile(const std::string& name) {
  return fs::path(ConfigHome()) / "autostart" / (name + ".desktop");
}

}  // namespace

std::string ConfigHome() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // Only an absolute value is taken; a relative or empty one falls back to the default, as the XDG
  // base directory rules require.
  if (config != nullptr && config[0] == '/') return config;
  return Home() + "/.config";
}

std::string DataHome() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  return Home() + "/.local/share";
}

std::string UserBinDirectory() { return Home() + "/.local/bin"; }

std::string UnitText(const LoginEntry& e) {
  std::string exec = UnitWord(e.program);
  // Every word is quoted separately, so a path or argument with blanks stays one word.
  for (const std::string& a : e.arguments) exec += " " + UnitWord(a);
  std::string text =
      "# Written by Nivoras; removed by its uninstaller.\n"
      "[Unit]\n"
      "Description=" + e.description + "\n";
  // The unit is skipped at start while the program file is absent.
  if (e.only_if_present) text += "ConditionPathExists=" + UnitPath(e.program) + "\n";
  text +=
      "\n"
      "[Service]\n"
      "Type=" + std::string(e.oneshot ? "oneshot" : "simple") + "\n"
      "Environment=" + UnitWord("NIVORAS_ROOT=" + e.machine_root) + "\n"
      "ExecStart=" + exec + "\n";
  // A oneshot unit gets no Restart lines; any other restarts on failure after 5 seconds.
  if (!e.oneshot) text += "Restart=on-failure\nRestartSec=5\n";
  if (!e.success_statuses.empty()) text += "SuccessExitStatus=" + Statuses(e.success_statuses) + "\n";
  if (!e.no_restart_statuses.empty()) {
    text += "RestartPreventExitStatus=" + Statuses(e.no_restart_statuses) + "\n";
  }
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

std::string DesktopText(const LoginEntry& e) {
  // Desktop entries have no environment key, so Exec sets the variable by running env before the
  // program.
  std::string exec = "env " + DesktopWord("NIVORAS_ROOT=" + e.machine_root) + " " + DesktopWord(e.program);
  for (const std::string& a : e.arguments) exec += " " + DesktopWord(a);
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + e.description + "\n"
      "Exec=" + exec + "\n";
  // TryExec is a path, not an Exec word: only '\' is escaped there.
  if (e.only_if_present) {
    std::string path;
    for (char c : e.program) {
      if (c == '\\') path += '\\';
      path += c;
    }
    text += "TryExec=" + path + "\n";
  }
  text +=
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool WriteIfChanged(const std::string& path, const std::string& contents, bool* changed) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream old;
  if (in) old << in.rdbuf();
  *changed = !in || old.str() != contents;
  if (!*changed) return true;
  std::error_code ec;
  // The error is ignored here: a missing folder makes the write below fail instead.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) return false;
  }
  // Renaming over the target means readers see either the old file or the whole new one, never a
  // partial write.
  fs::rename(temp, path, ec);
  return !ec;
}

// Steps run in order: unit, wants link, desktop entry. The first failure ends the call, and report
// keeps the lines of the steps already done.
bool WriteLoginEntry(const LoginEntry& entry, std::vector<std::string>* report) {
  bool changed;
  const fs::path unit = UnitFile(entry.name);
  if (!WriteIfChanged(unit.string(), UnitText(entry), &changed)) {
    report->push_back("failed: could not write " + unit.string());
    return false;
  }
  report->push_back((changed ? "wrote " : "up to date: ") + unit.string());
  // What "systemctl --user enable" would do, without needing a running
  // user manager.
  const fs::path wants = WantsLink(entry.name);
  std::error_code ec;
  // Any existing link, whatever its target, counts as enabled. The new link is relative, so
  // ../x.service resolves from the wants folder to the unit beside it.
  if (!fs::is_symlink(wants, ec)) {
    fs::create_directories(wants.parent_path(), ec);
    fs::create_symlink(fs::path("..") / unit.filename(), wants, ec);
    if (ec) {
      report->push_back("failed: could not enable " + unit.string() + ": " + ec.message());
      return false;
    }
    report->push_back("enabled " + unit.string());
  }
  const fs::path desktop = DesktopFile(entry.name);
  if (!WriteIfChanged(desktop.string(), DesktopText(entry), &changed)) {
    report->push_back("failed: could not write " + desktop.string());
    return false;
  }
  report->push_back((changed ? "wrote " : "up to date: ") + desktop.string());
  return true;
}

void RemoveLoginEntry(const std::string& name, std::vector<std::string>* report) {
  for (const fs::path& p : {WantsLink(name), UnitFile(name), DesktopFile(name)}) {
    std::error_code ec;
    // fs::remove returns false for a missing file, so only removed files get a line.
    if (fs::remove(p, ec)) report->push_back("removed " + p.string());
  }
}

bool PlaceLink(const std::string& target, const std::string& link, bool* changed, std::string* why) {
  std::error_code ec;
  *changed = false;
  // A link already aiming at target is kept, and *changed stays false. A link to anything else is
  // replaced.
  if (fs::is_symlink(link, ec)) {
    if (fs::read_symlink(link, ec) == target) return true;
    fs::remove(link, ec);
  } else if (fs::exists(fs::symlink_status(link, ec))) {
    *why = link + " exists and is not a link; left alone";
    return false;
  }
  fs::create_directories(fs::path(link).parent_path(), ec);
  fs::create_symlink(target, link, ec);
  if (ec) {
    *why = "cannot link " + link + ": " + ec.message();
    return false;
  }
  *changed = true;
  return true;
}

std::vector<std::string> UserLinkFolders() {
  return {UserBinDirectory(), DataHome() + "/man/man1", DataHome() + "/bash-completion/completions",
          DataHome() + "/nautilus-python/extensions"};
}

void RemoveUserLinks(const std::string& system_host_dir, std::vector<std::string>* report) {
  // An empty directory would give the prefix "/", which would match every absolute target.
  if (system_host_dir.empty()) return;
  // The trailing '/' keeps /m/sys from matching /m/system/x while /m/sys/x still matches. Relative
  // targets never match.
  const std::string prefix = system_host_dir + "/";
  for (const std::string& folder : UserLinkFolders()) {
    std::error_code ec;
    // A missing folder sets ec, and the loop body then never runs.
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      std::error_code link_ec;
      if (!item.is_symlink(link_ec)) continue;
      std::string target = fs::read_symlink(item.path(), link_ec).string();
      if (link_ec || target.compare(0, prefix.size(), prefix) != 0) continue;
      if (fs::remove(item.path(), link_ec)) report->push_back("removed " + item.path().string());
    }
  }
}

}  // namespace nvlogin
