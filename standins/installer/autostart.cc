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

#include "monitor/exit_codes.h"
#include "nvremove/login_entries.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace fs = std::filesystem;

namespace nvinstall {
namespace {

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

bool WriteAutostart(const std::string& system_host_dir, const std::string& machine_root,
                    bool with_dialogs, std::vector<std::string>* report) {
  nvlogin::LoginEntry monitor;
  monitor.name = nvlogin::kMonitorEntry;
  monitor.description = "Nivoras monitor";
  monitor.program = system_host_dir + "/NVMon.exe";
  monitor.machine_root = machine_root;
  // A stop is no failure; a machine that is not set up or cannot be written
  // will not mend itself by a restart.
  monitor.success_statuses = {nvmon::kExitStopped};
  monitor.no_restart_statuses = {nvmon::kExitUsage, nvmon::kExitNotInstalled,
                                 nvmon::kExitRootUnwritable};
  nvlogin::LoginEntry dialogs;
  dialogs.name = nvlogin::kDialogsEntry;
  dialogs.description = "Nivoras dialog notes";
  dialogs.program = system_host_dir + "/NVDlg.exe";
  dialogs.machine_root = machine_root;
  dialogs.only_if_present = true;
  // An install after an uninstall whose deletions are still due takes over.
  nvlogin::RemoveLoginEntry(nvlogin::kUninstallEntry, report);
  if (!nvlogin::WriteLoginEntry(monitor, report)) return false;
  // An entry for a program that is not there would be refused by the unit
  // checks; it is written by the install that brings the program.
  if (!with_dialogs) {
    nvlogin::RemoveLoginEntry(nvlogin::kDialogsEntry, report);
    return true;
  }
  return nvlogin::WriteLoginEntry(dialogs, report);
}

void RemoveAutostart(std::vector<std::string>* report) {
  for (const char* name : nvlogin::kAllEntries) nvlogin::RemoveLoginEntry(name, report);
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
