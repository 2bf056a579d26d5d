#include "autostart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "win32/machine.h"
#include "win32/registry.h"

namespace fs = std::filesystem;

namespace nvinstall {
namespace {

const char kUnitName[] = "nivoras.service";
const char kDesktopName[] = "nivoras.desktop";

// A word of a unit's ExecStart= or Environment= line: quoted, with the
// specifier '%' and '$' doubled and '\' and '"' escaped.
std::string UnitWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A word of a desktop entry's Exec= key: quoted with '"', '`', '$' and '\'
// escaped; then, as the key is a string value, every '\' doubled again, and
// '%' doubled for the field codes.
std::string DesktopWord(const std::string& text) {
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

// Writes a file only when its contents differ; true on success.
bool WriteIfChanged(const fs::path& path, const std::string& contents, bool* changed) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream old;
  if (in) old << in.rdbuf();
  *changed = !in || old.str() != contents;
  if (!*changed) return true;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

// Splits a Run value into a program and its arguments: a quoted or unquoted
// first word, then words separated by blanks.
std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && command[i] == ' ') ++i;
    if (i >= command.size()) break;
    std::string word;
    if (command[i] == '"') {
      size_t end = command.find('"', i + 1);
      word = command.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? command.size() : end + 1;
    } else {
      size_t end = command.find(' ', i);
      word = command.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? command.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

std::vector<std::string> RunCommands(HKEY root, const char* path) {
  std::vector<std::string> commands;
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return commands;
  for (DWORD i = 0;; ++i) {
    char name[512], data[2048];
    DWORD name_size = sizeof name, size = sizeof data - 1, type = 0;
    LONG r = RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    data[size] = '\0';
    commands.emplace_back(data);  // up to the first zero byte
  }
  RegCloseKey(key);
  return commands;
}

}  // namespace

std::string ConfigHome() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

bool WriteAutostart(const std::string& installer_path, const std::string& machine_root,
                    std::vector<std::string>* report) {
  const fs::path config = ConfigHome();
  const fs::path unit = config / "systemd" / "user" / kUnitName;
  const fs::path desktop = config / "autostart" / kDesktopName;
  std::string unit_text =
      "# Written by nvinstall: starts the programs of the Nivoras Run keys at login.\n"
      "[Unit]\n"
      "Description=Nivoras start-up programs (monitor and dialog hook host)\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=" + UnitWord("NIVORAS_ROOT=" + machine_root) + "\n"
      "ExecStart=" + UnitWord(installer_path) + " --run-startup\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  std::string desktop_text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Nivoras\n"
      "Comment=Starts the Nivoras monitor and dialog hook host\n"
      "Exec=env " + DesktopWord("NIVORAS_ROOT=" + machine_root) + " " + DesktopWord(installer_path) +
      " --run-startup\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  bool changed;
  if (!WriteIfChanged(unit, unit_text, &changed)) {
    report->push_back("failed: could not write " + unit.string());
    return false;
  }
  report->push_back((changed ? "wrote " : "up to date: ") + unit.string());
  // What "systemctl --user enable" would do, without needing a running
  // user manager.
  const fs::path wants = config / "systemd" / "user" / "default.target.wants" / kUnitName;
  std::error_code ec;
  if (!fs::is_symlink(wants, ec)) {
    fs::create_directories(wants.parent_path(), ec);
    fs::create_symlink(fs::path("..") / kUnitName, wants, ec);
    if (ec) {
      report->push_back("failed: could not enable " + unit.string() + ": " + ec.message());
      return false;
    }
    report->push_back("enabled " + unit.string());
  }
  if (!WriteIfChanged(desktop, desktop_text, &changed)) {
    report->push_back("failed: could not write " + desktop.string());
    return false;
  }
  report->push_back((changed ? "wrote " : "up to date: ") + desktop.string());
  return true;
}

void RemoveAutostart(std::vector<std::string>* report) {
  const fs::path config = ConfigHome();
  for (const fs::path& p : {config / "systemd" / "user" / "default.target.wants" / kUnitName,
                            config / "systemd" / "user" / kUnitName, config / "autostart" / kDesktopName}) {
    std::error_code ec;
    if (fs::remove(p, ec)) report->push_back("removed " + p.string());
  }
}

int RunStartup() {
  // One runner per machine: the unit and the desktop entry may both fire.
  std::string lock_path = nvplat::MachinePath("startup.lock");
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    printf("nvinstall: the start-up programs are already being run\n");
    return 0;
  }
  std::vector<std::string> commands = RunCommands(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  for (const std::string& c : RunCommands(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run")) {
    commands.push_back(c);
  }
  std::vector<pid_t> children;
  for (const std::string& command : commands) {
    std::vector<std::string> words = SplitCommand(command);
    if (words.empty()) continue;
    auto host = nvplat::DriveToHost(words[0]);
    if (!host) {
      fprintf(stderr, "nvinstall: not a program on a drive of this machine: %s\n", words[0].c_str());
      continue;
    }
    words[0] = *host;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(lock);  // the lock stays with the runner
      execv(argv[0], argv.data());
      fprintf(stderr, "nvinstall: cannot start %s\n", argv[0]);
      _exit(127);
    }
    if (pid > 0) {
      printf("nvinstall: started %s\n", command.c_str());
      fflush(stdout);
      children.push_back(pid);
    }
  }
  for (pid_t pid : children) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(lock);
  return 0;
}

}  // namespace nvinstall
