// WH_CBT hooks: thread hooks and their chain inside one process, and
// machine-wide hooks set by one process and seen by others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"
#include "win32/modules.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace {

std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

using InstallHookProc = int (*)(int);

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    printf("wm_create %s\n", cs->lpszName);
    fflush(stdout);
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void RegisterPlainClass() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "HookTestClass";
  RegisterClassA(&wc);
}

// A process that makes windows on request: "create NAME", "unhook LIBRARY"
// (removes the hook through the library's shared handle), "set LIBRARY",
// "exit".
NVTEST_CHILD_MAIN(window_maker) {
  (void)args;
  RegisterPlainClass();
  int debug = nvplat::AddDebugCapture([](const std::string& text) {
    if (text.find("hook library") != std::string::npos) printf("debug %s", text.c_str());
  });
  (void)debug;
  HWND first = CreateWindowExA(0, "HookTestClass", "first", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                               nullptr, nullptr, nullptr, nullptr);
  printf("ready %d\n", first != nullptr);
  fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::string command = line.substr(0, line.find(' '));
    std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (command == "create") {
      HWND hwnd = CreateWindowExA(0, "HookTestClass", argument.c_str(),
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                  nullptr, nullptr, reinterpret_cast<LPVOID>(1234));
      DestroyWindow(hwnd);
      printf("created %s %d\n", argument.c_str(), hwnd != nullptr);
    } else if (command == "set" || command == "unhook") {
      HMODULE library = LoadLibraryA(argument.c_str());
      auto install = library ? reinterpret_cast<InstallHookProc>(
                                   GetProcAddress(library, "InstallHook"))
                             : nullptr;
      printf("%s %d\n", command.c_str(), install ? install(command == "set") : -1);
    } else if (command == "exit") {
      break;
    }
    fflush(stdout);
  }
  return 0;
}

// Makes the file writable by a group that is not the user's private group
// (whose members are the user alone, so writing for it counts as the
// user's own); by others when the user may give it to no other group.
bool LetAnotherGroupWrite(const std::string& path) {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  if (geteuid() == 0) groups.push_back(100);
  for (gid_t gid : groups) {
    if (gid != getegid() && chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0) {
      return chmod(path.c_str(), 0770) == 0;
    }
  }
  return chmod(path.c_str(), 0707) == 0;
}

class HooksTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // The hook library, copied where only its user may change it.
    folder_ = machine_.dir() + "/libs";
    mkdir(folder_.c_str(), 0700);
    library_ = folder_ + "/libnvtest_hook_lib.so";
    std::string copy = "cp " + BinFolder() + "/libnvtest_hook_lib.so " + library_;
    ASSERT_EQ(system(copy.c_str()), 0);
    chmod(library_.c_str(), 0700);
  }

  // Sends a command and collects the lines up to the one starting with
  // `until`.
  static std::vector<std::string> Run(nvtest::Child& child, const std::string& command,
                                      const std::string& until) {
    child.WriteLine(command);
    std::vector<std::string> lines;
    for (std::string line; child.ReadLine(&line);) {
      lines.push_back(line);
      if (line.rfind(until, 0) == 0) break;
    }
    return lines;
  }

  std::string folder_;
  std::string library_;
};

TEST_F(HooksTest, AHookSetByOneProcessReachesRunningProcessesUntilRemovedElsewhere) {
  nvtest::Child maker("window_maker");
  ASSERT_TRUE(maker.WaitForLine("ready 1"));  // running, with a window, before the hook

  HMODULE library = LoadLibraryA(library_.c_str());
  ASSERT_NE(library, nullptr) << GetLastError();
  auto install = reinterpret_cast<InstallHookProc>(GetProcAddress(library, "InstallHook"));
  ASSERT_NE(install, nullptr);
  ASSERT_EQ(install(1), 1);

  // The hook runs before WM_CREATE, sees the creation data, and is told of
  // the activation and the destruction.
  EXPECT_EQ(Run(maker, "create one", "created"),
            (std::vector<std::string>{"hook create HookTestClass 1234", "wm_create one",
                                      "hook activate", "hook destroy", "created one 1"}));
  // A process started after the hook removes it through the library's
  // shared handle; the first process drops it at its next window.
  nvtest::Child other("window_maker");
  ASSERT_TRUE(other.WaitForLine("hook create HookTestClass 0"));
  ASSERT_TRUE(other.WaitForLine("ready 1"));
  EXPECT_EQ(Run(other, "unhook " + library_, "unhook"), (std::vector<std::string>{"unhook 1"}));
  EXPECT_EQ(Run(maker, "create two", "created"),
            (std::vector<std::string>{"wm_create two", "created two 1"}));

  // A hook ends with the process that set it.
  EXPECT_EQ(Run(other, "set " + library_, "set"), (std::vector<std::string>{"set 1"}));
  EXPECT_EQ(Run(maker, "create three", "created").front(), "hook create HookTestClass 1234");
  other.WriteLine("exit");
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(Run(maker, "create four", "created"),
            (std::vector<std::string>{"wm_create four", "created four 1"}));

  maker.WriteLine("exit");
  EXPECT_EQ(maker.Wait(), 0);
  EXPECT_TRUE(FreeLibrary(library));
}

TEST_F(HooksTest, AHookLibraryOthersMayChangeIsRefusedAndTheProcessGoesOn) {
  HMODULE library = LoadLibraryA(library_.c_str());
  ASSERT_NE(library, nullptr);
  auto install = reinterpret_cast<InstallHookProc>(GetProcAddress(library, "InstallHook"));
  ASSERT_NE(install, nullptr);

  // Set while safe, then made group-writable: a process that loads it now
  // refuses it and makes its window all the same.
  ASSERT_EQ(install(1), 1);
  nvtest::Child maker("window_maker");
  ASSERT_TRUE(maker.WaitForLine("hook create HookTestClass 0"));
  ASSERT_TRUE(LetAnotherGroupWrite(library_));
  nvtest::Child late("window_maker");
  std::vector<std::string> lines;
  for (std::string line; late.ReadLine(&line);) {
    lines.push_back(line);
    if (line.rfind("ready", 0) == 0) break;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("debug hook library " + library_ + " refused"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], "wm_create first");
  EXPECT_EQ(lines[2], "ready 1");
  EXPECT_EQ(Run(late, "create one", "created"),
            (std::vector<std::string>{"wm_create one", "created one 1"}));
  late.WriteLine("exit");
  EXPECT_EQ(late.Wait(), 0);
  maker.WriteLine("exit");
  EXPECT_EQ(maker.Wait(), 0);
  EXPECT_EQ(install(0), 1);

  // Setting a hook from such a library fails at once.
  SetLastError(0);
  EXPECT_EQ(install(1), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FreeLibrary(library));
}

std::vector<std::string> g_calls;
LRESULT g_second_answer = 0;
LRESULT CALLBACK FirstHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND) g_calls.push_back("first");
  return CallNextHookEx(nullptr, code, wp, lp);
}
LRESULT CALLBACK SecondHook(int code, WPARAM, LPARAM) {
  if (code == HCBT_CREATEWND) g_calls.push_back("second");
  return code == HCBT_CREATEWND ? g_second_answer : 0;
}

TEST_F(HooksTest, ThreadHooksRunNewestFirstAndChainThroughCallNextHookEx) {
  RegisterPlainClass();
  auto create = [] {
    HWND hwnd = CreateWindowExA(0, "HookTestClass", "x", 0, 0, 0, 1, 1, nullptr, nullptr,
                                nullptr, nullptr);
    if (hwnd) DestroyWindow(hwnd);
    return hwnd != nullptr;
  };
  HHOOK second = SetWindowsHookExA(WH_CBT, SecondHook, nullptr, GetCurrentThreadId());
  HHOOK first = SetWindowsHookExA(WH_CBT, FirstHook, nullptr, GetCurrentThreadId());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  g_calls.clear();
  EXPECT_TRUE(create());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));
  // The answer of the chain's end comes back through CallNextHookEx.
  g_second_answer = 1;
  EXPECT_FALSE(create());
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  g_second_answer = 0;
  // Another thread's windows do not see them.
  g_calls.clear();
  std::thread([&] { EXPECT_TRUE(create()); }).join();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(UnhookWindowsHookEx(first));
  EXPECT_TRUE(UnhookWindowsHookEx(second));
  EXPECT_FALSE(UnhookWindowsHookEx(second));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);

  struct Case {
    int kind;
    HOOKPROC proc;
    HINSTANCE module;
    DWORD thread;
    DWORD error;
  } cases[] = {
      {4, FirstHook, nullptr, GetCurrentThreadId(), ERROR_INVALID_HOOK_FILTER},
      {WH_CBT, nullptr, nullptr, GetCurrentThreadId(), ERROR_INVALID_FILTER_PROC},
      {WH_CBT, FirstHook, nullptr, 0, ERROR_HOOK_NEEDS_HMOD},
      {WH_CBT, FirstHook, GetModuleHandleA(nullptr), 0, ERROR_HOOK_NEEDS_HMOD},
      {WH_CBT, FirstHook, nullptr, 0x7FFFFFF0, ERROR_INVALID_THREAD_ID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetWindowsHookExA(c.kind, c.proc, c.module, c.thread), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << c.error;
  }
}

}  // namespace
