// nvshell listing a folder of many files with one column handler (the test
// handler library, registered in a private machine): the time from starting
// the program until its window shows the folder with every row and every
// column filled (nvshell prints its ready line only then), beside the same
// listing without any handler. Goal: at most 300 ms for 10,000 files.
//
//   shell_bench [FILES]   (default 10000; uses a private machine root)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "handler_server.h"
#include "nvplat/com.h"
#include "nvplat/machine.h"
#include "win32/registry.h"

extern char** environ;

namespace {

std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

bool SetDefault(HKEY root, const std::string& path, const std::string& value) {
  HKEY key;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LONG rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

struct Timing {
  double wall_ms = -1;  // from the start to the ready line
  double cpu_ms = -1;   // the program's CPU time, its whole run (the dump and exit too)
};

// Runs `nvshell --dump FOLDER`; wall_ms stays -1 when it did not get to its
// ready line or failed.
Timing TimeToReady(const std::string& folder) {
  Timing timing;
  int out[2];
  if (pipe(out) != 0) return timing;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = BinFolder() + "/nvshell";
  char* argv[] = {program.data(), const_cast<char*>("--dump"), const_cast<char*>(folder.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return timing;
  }
  std::string seen;
  double ms = -1;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, static_cast<size_t>(n));
    if (ms < 0 && seen.find(" ready\n") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  }
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return timing;
  timing.wall_ms = ms;
  timing.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printf("usage: shell_bench [FILES]\n");
    return 0;
  }
  long files = argc > 1 ? atol(argv[1]) : 10000;
  if (files <= 0) {
    fprintf(stderr, "shell_bench: FILES must be a positive number\n");
    return 2;
  }
  char dir[] = "/tmp/shell_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string base = dir;
  std::filesystem::create_directories(base + "/root");
  std::filesystem::create_directories(base + "/c/Windows/System32");
  std::filesystem::create_directories(base + "/c/big");
  setenv("NIVORAS_ROOT", (base + "/root").c_str(), 1);
  nvplat::ResetMachineCache();
  nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, base + "/c"}}, "C:\\Windows\\System32");
  for (long i = 0; i < files; ++i) {
    int fd = open((base + "/c/big/file" + std::to_string(i) + ".txt").c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
  }

  Timing bare = TimeToReady("C:\\big");
  std::filesystem::copy_file(BinFolder() + "/libnvtest_handler_server.so",
                             base + "/c/Windows/System32/NvHandlers.dll");
  std::string id = nvplat::GuidToString(CLSID_NvTestHandler);
  bool registered = SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + id + "\\InprocServer32",
                               "C:\\Windows\\System32\\NvHandlers.dll") &&
                    SetDefault(HKEY_CLASSES_ROOT, "Folder\\shellex\\ColumnHandlers\\" + id, "Test");
  Timing with_column = registered ? TimeToReady("C:\\big") : Timing{};
  std::filesystem::remove_all(base);
  if (bare.wall_ms < 0 || with_column.wall_ms < 0) {
    fprintf(stderr, "shell_bench: nvshell did not show the folder\n");
    return 1;
  }
  // Wall time counts the waits of a busy machine too; the CPU time is the
  // program's own work.
  printf("nvshell showing a folder of %ld files, until every row and column is filled:\n", files);
  printf("                           wall        CPU\n");
  printf("  with one column handler  %8.1f ms %8.1f ms   (goal <= 300 ms)\n", with_column.wall_ms,
         with_column.cpu_ms);
  printf("  without any handler      %8.1f ms %8.1f ms\n", bare.wall_ms, bare.cpu_ms);
  return 0;
}
