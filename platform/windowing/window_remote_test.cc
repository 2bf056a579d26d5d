// Windows of other processes: real child processes with their own windows,
// reached through the window directory and their sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/machine.h"
#include "nvplat/images.h"
#include "nvplat/user.h"
#include "win32/resources.h"
#include "win32/user.h"

namespace {

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

LRESULT g_query_answer = TRUE;

LRESULT CALLBACK RemoteProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_USER:
      return static_cast<LRESULT>(wp) * 10 + 3;
    case WM_USER + 3:
      // Calls back into the sender's process while the sender waits.
      return SendMessageA(reinterpret_cast<HWND>(lp), WM_USER + 2, wp, 0) + 1;
    case WM_USER + 5:
      PostQuitMessage(0);  // the process ends right after this answer
      return 77;
    case WM_USER + 4:
      Say("posted " + std::to_string(wp) + " " + std::to_string(lp));
      return 0;
    case WM_USER + 7: {
      // A shortcut menu, as a program opens one on a right click.
      HMENU menu = CreatePopupMenu();
      AppendMenuA(menu, MF_STRING, 301, "Open");
      AppendMenuA(menu, MF_STRING | MF_GRAYED, 302, "Grayed");
      HMENU more = CreatePopupMenu();
      AppendMenuA(more, MF_STRING, 311, "Deeper");
      AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(more), "More");
      Say("popup open");
      UINT id = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, hwnd, nullptr));
      DestroyMenu(menu);
      Say("popup chose " + std::to_string(id));
      return 0;
    }
    case WM_SYSCOMMAND:
      Say("syscommand " + std::to_string(wp));
      return DefWindowProcA(hwnd, msg, wp, lp);
    case WM_QUERYENDSESSION:
      Say("query");
      return g_query_answer;
    case WM_ENDSESSION:
      Say("end " + std::to_string(wp));
      return 0;
    case WM_CREATE:
    case WM_NCCREATE:
      if (lp == 0) Say("unexpected pointer message");
      return DefWindowProcA(hwnd, msg, wp, lp);
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

// A built-in class whose dump line asks its window, as a control's does.
LRESULT CALLBACK DescribedProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 6) return 42;
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void AddDescribedChild(HWND parent) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DescribedProc;
  wc.lpszClassName = "DescribedChild";
  nvplat::RegisterSystemClass(wc, [](HWND h) {
    return "value=" + std::to_string(SendMessageA(h, WM_USER + 6, 0, 0));
  });
  CreateWindowExA(0, "DescribedChild", "inner", WS_CHILD | WS_VISIBLE, 5, 6, 20, 10, parent,
                  reinterpret_cast<HMENU>(7), nullptr, nullptr);
}

// args: title [refuse | described]. Prints "ready <hwnd>", then runs its loop.
NVTEST_CHILD_MAIN(remote_window) {
  if (args.size() > 1 && args[1] == "refuse") g_query_answer = FALSE;
  WNDCLASSA wc{};
  wc.lpfnWndProc = RemoteProc;
  wc.lpszClassName = "RemoteClass";
  RegisterClassA(&wc);
  // "message-only": a window that is reachable by handle but never listed.
  HWND parent = args.at(0) == "message-only" ? HWND_MESSAGE : nullptr;
  HWND hwnd = CreateWindowExA(0, "RemoteClass", args.at(0).c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                              100, 100, parent, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 2;
  // The system menu as a program publishing its window would extend it.
  HMENU sys = GetSystemMenu(hwnd, FALSE);
  MENUITEMINFOA item{};
  item.cbSize = sizeof item;
  item.fMask = MIIM_TYPE | MIIM_ID | MIIM_STATE;
  item.fType = MFT_STRING;
  item.wID = 1026;
  item.dwTypeData = const_cast<char*>("Backup Notes");
  InsertMenuItemA(sys, 0, TRUE, &item);
  InsertMenuA(sys, 2, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
  if (args.size() > 1 && args[1] == "described") AddDescribedChild(hwnd);
  // A control-specific action, as a list view would offer "select".
  nvplat::input::RegisterAction("remoteclass", "select", [](HWND w, const std::string& arg) {
    if (arg.empty()) return false;
    return PostMessageA(w, WM_USER + 4, std::stoul(arg), 0) != FALSE;
  });
  char line[64];
  snprintf(line, sizeof line, "ready %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)));
  Say(line);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  Say("loop ended");
  return 0;
}

// A program with images: its window's class carries the warning icon, and
// it loads the warning icon before the application icon, so its handle
// values name other pictures than the same values in the test's process.
// Prints "ready <hwnd> <warning icon> <application icon>", then runs its loop.
NVTEST_CHILD_MAIN(image_window) {
  HICON warning = LoadIconA(nullptr, IDI_WARNING);
  HICON application = LoadIconA(nullptr, IDI_APPLICATION);
  if (warning == nullptr || application == nullptr) return 3;
  WNDCLASSA wc{};
  wc.lpfnWndProc = RemoteProc;
  wc.lpszClassName = "ImageClass";
  wc.hIcon = warning;
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "ImageClass", "images", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100,
                              100, nullptr, nullptr, nullptr, nullptr);
  if (hwnd == nullptr) return 2;
  char line[96];
  snprintf(line, sizeof line, "ready %lx %lx %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(warning)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(application)));
  Say(line);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  return 0;
}

HWND ReadyWindow(nvtest::Child& child) {
  std::string line;
  while (child.ReadLine(&line)) {
    if (line.rfind("ready ", 0) == 0) {
      return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoul(line.substr(6), nullptr, 16)));
    }
  }
  return nullptr;
}

LRESULT CALLBACK LocalProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 2) return static_cast<LRESULT>(wp) * 100;
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class RemoteWindowTest : public nvtest::MachineTest {};

TEST_F(RemoteWindowTest, SendReturnsTheOtherProcessResultAndMayCallBack) {
  nvtest::Child child("remote_window", {"remote one"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(FindWindowA("remoteclass", "REMOTE ONE"), remote);
  EXPECT_EQ(FindWindowA("RemoteClass", nullptr), remote);
  EXPECT_EQ(FindWindowA(nullptr, "no such title"), nullptr);
  EXPECT_TRUE(IsWindow(remote));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(remote, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(child.pid()));
  char name[32];
  EXPECT_GT(GetClassNameA(remote, name, sizeof name), 0);
  EXPECT_STREQ(name, "RemoteClass");

  for (WPARAM wp : {0u, 7u, 123456u}) {
    EXPECT_EQ(SendMessageA(remote, WM_USER, wp, 0), static_cast<LRESULT>(wp * 10 + 3));
  }
  // The child's procedure sends back to this process's window while this
  // thread waits for its answer.
  WNDCLASSA wc{};
  wc.lpfnWndProc = LocalProc;
  wc.lpszClassName = "LocalClass";
  RegisterClassA(&wc);
  HWND local = CreateWindowExA(0, "LocalClass", "local", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(SendMessageA(remote, WM_USER + 3, 4, reinterpret_cast<LPARAM>(local)), 401);

  // Text crosses as text.
  EXPECT_TRUE(SetWindowTextA(remote, "renamed"));
  char text[64];
  EXPECT_EQ(GetWindowTextA(remote, text, sizeof text), 7);
  EXPECT_STREQ(text, "renamed");
  EXPECT_EQ(SendMessageA(remote, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(text)), 3);
  EXPECT_STREQ(text, "ren");
  EXPECT_EQ(FindWindowA(nullptr, "renamed"), remote);
  EXPECT_EQ(FindWindowA(nullptr, "remote one"), nullptr);

  // Messages whose parameters are pointers do not cross.
  EXPECT_EQ(SendMessageA(remote, WM_CREATE, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(PostMessageA(remote, WM_NCCREATE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(PostMessageA(remote, WM_USER + 4, 42, -9));
  EXPECT_TRUE(child.WaitForLine("posted 42 -9"));
  // The answer arrives even though the process ends at once after it.
  EXPECT_EQ(SendMessageA(remote, WM_USER + 5, 0, 0), 77);
  EXPECT_TRUE(child.WaitForLine("loop ended"));
  EXPECT_EQ(child.Wait(), 0);
  for (const auto& line : child.lines()) EXPECT_NE(line, "unexpected pointer message");
  DestroyWindow(local);
}

TEST_F(RemoteWindowTest, TitlesOfAnyShapeAreFoundFromAnotherProcess) {
  // An empty title, or one that starts with blanks, is listed as it is.
  for (const std::string title : {"", "  padded", "two\nlines"}) {
    nvtest::Child child("remote_window", {title});
    HWND remote = ReadyWindow(child);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(FindWindowA("RemoteClass", nullptr), remote) << "[" << title << "]";
    EXPECT_EQ(FindWindowA(nullptr, title.c_str()), remote) << "[" << title << "]";
    child.Kill();
    child.Wait();
  }
}

TEST_F(RemoteWindowTest, WindowOfAnEndedProcessIsNoWindow) {
  struct Case {
    const char* how;
    bool kill;
  } cases[] = {{"closed", false}, {"killed", true}};
  for (const auto& c : cases) {
    nvtest::Child child("remote_window", {c.how});
    HWND remote = ReadyWindow(child);
    ASSERT_NE(remote, nullptr) << c.how;
    ASSERT_TRUE(IsWindow(remote)) << c.how;
    if (c.kill) {
      child.Kill(SIGKILL);
    } else {
      SendMessageA(remote, WM_CLOSE, 0, 0);
    }
    child.Wait();
    EXPECT_FALSE(IsWindow(remote)) << c.how;
    EXPECT_FALSE(PostMessageA(remote, WM_USER + 4, 1, 1)) << c.how;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << c.how;
    EXPECT_EQ(SendMessageA(remote, WM_USER, 1, 0), 0) << c.how;
    EXPECT_EQ(FindWindowA("RemoteClass", c.how), nullptr) << c.how;
  }
}

TEST_F(RemoteWindowTest, PersonChoosesFromAnotherProcessSystemMenu) {
  nvtest::Child child("remote_window", {"menu owner"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  std::string dump = nvplat::DumpWindowTree(remote);
  EXPECT_NE(dump.find("RemoteClass \"menu owner\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("sysmenu: \"Backup Notes\"=1026 | \"&Restore\"=61728 grayed | --- | \"&Move\""),
            std::string::npos)
      << dump;
  EXPECT_TRUE(nvplat::input::ChooseSystemMenuItem(remote, 1026));
  EXPECT_TRUE(child.WaitForLine("syscommand 1026"));
  // Items that are not there, or grayed, cannot be chosen.
  EXPECT_FALSE(nvplat::input::ChooseSystemMenuItem(remote, 4711));
  EXPECT_FALSE(nvplat::input::ChooseSystemMenuItem(remote, SC_RESTORE));
  EXPECT_TRUE(nvplat::input::Act(remote, "select", "3"));
  EXPECT_TRUE(child.WaitForLine("posted 3 0"));
  EXPECT_FALSE(nvplat::input::Act(remote, "select", ""));
  EXPECT_FALSE(nvplat::input::Act(remote, "no such action", "3"));
  EXPECT_TRUE(nvplat::input::ChooseSystemMenuItem(remote, SC_CLOSE));
  EXPECT_TRUE(child.WaitForLine("loop ended"));
  EXPECT_EQ(child.Wait(), 0);
  for (const auto& line : child.lines()) {
    EXPECT_NE(line, "syscommand 4711");
    EXPECT_NE(line, "syscommand 61728");
  }
}

TEST_F(RemoteWindowTest, SessionEndReachesEveryTopLevelWindow) {
  // SIGTERM of the session: the windows are asked and told, then the
  // process ends by the signal.
  {
    nvtest::Child child("remote_window", {"term"});
    ASSERT_NE(ReadyWindow(child), nullptr);
    child.Kill(SIGTERM);
    EXPECT_EQ(child.Wait(), 128 + SIGTERM);
    std::string rest = child.RemainingOutput();
    std::string all;
    for (const auto& l : child.lines()) all += l + "\n";
    all += rest;
    EXPECT_NE(all.find("query\nend 1\n"), std::string::npos) << all;
  }
  // The machine-wide call: one refusal keeps everybody running.
  {
    nvtest::Child yes("remote_window", {"agrees"});
    nvtest::Child no("remote_window", {"refuses", "refuse"});
    HWND yes_window = ReadyWindow(yes);
    HWND no_window = ReadyWindow(no);
    ASSERT_TRUE(yes_window && no_window);
    EXPECT_FALSE(nvplat::EndMachineSession());
    EXPECT_TRUE(yes.WaitForLine("end 0"));
    EXPECT_TRUE(no.WaitForLine("end 0"));
    EXPECT_TRUE(IsWindow(yes_window));
    EXPECT_TRUE(IsWindow(no_window));
    PostMessageA(no_window, WM_CLOSE, 0, 0);
    EXPECT_EQ(no.Wait(), 0);
    // Now all agree: the session ends and so does the process.
    EXPECT_TRUE(nvplat::EndMachineSession());
    EXPECT_TRUE(yes.WaitForLine("end 1"));
    EXPECT_EQ(yes.Wait(), 128 + SIGTERM);
    EXPECT_FALSE(IsWindow(yes_window));
  }
}

TEST_F(RemoteWindowTest, WindowDirectoryAndSocketsAreOwnerOnly) {
  nvtest::Child child("remote_window", {"private"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  std::string dir = nvplat::MachinePath("windows");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string slot = dir + "/" + std::to_string(reinterpret_cast<uintptr_t>(remote) >> 16);
  ASSERT_EQ(stat((slot + ".sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  for (const std::string& file : {slot + ".sock", slot + ".owner", slot + ".top", dir + "/next",
                                  dir + "/slots.lock"}) {
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0077, 0u) << file;
  }
  PostMessageA(remote, WM_CLOSE, 0, 0);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(RemoteWindowTest, ReusedSlotDoesNotShowTheWindowsOfItsFormerOwner) {
  // A former owner of slot 500 ended and left its list behind; the next
  // process to start takes slot 500.
  std::string dir = nvplat::MachinePath("windows");
  mkdir(dir.c_str(), 0700);
  nvtest::PrivateMachine::WriteFile(dir + "/next", "500\n");
  nvtest::PrivateMachine::WriteFile(dir + "/500.top", "01f40004 1 10 StaleClass 5 stale\n");
  // Its only window is message-only, so it never lists a window itself.
  nvtest::Child child("remote_window", {"message-only"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(remote) >> 16, 500u);
  EXPECT_EQ(FindWindowA("StaleClass", nullptr), nullptr);
  EXPECT_EQ(FindWindowA("RemoteClass", nullptr), nullptr);
  EXPECT_TRUE(IsWindow(remote));
  EXPECT_EQ(SendMessageA(remote, WM_USER, 2, 0), 23);
  PostMessageA(remote, WM_CLOSE, 0, 0);
  EXPECT_EQ(child.Wait(), 0);
}


// What a front end drawing the machine's windows relies on: the windows of
// every process listed, each tree dumped as data by its own process, and a
// change counter that moves when the process's windows change and stays
// still while they are only read.
TEST_F(RemoteWindowTest, FrontEndSeesOtherProcessesWindowsAsDataAndTheirChanges) {
  nvtest::Child child("remote_window", {"remote one", "described"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(remote, &pid);
  ASSERT_NE(pid, 0u);

  bool listed = false;
  for (const nvplat::MachineWindow& w : nvplat::ListMachineWindows()) {
    if (w.hwnd != remote) continue;
    listed = true;
    EXPECT_EQ(w.pid, pid);
    EXPECT_EQ(w.class_name, "RemoteClass");
    EXPECT_EQ(w.title, "remote one");
  }
  EXPECT_TRUE(listed);

  auto counter = [pid]() -> int64_t {
    for (const nvplat::WindowProcess& p : nvplat::ListWindowProcesses()) {
      if (p.pid == pid) return static_cast<int64_t>(p.changes);
    }
    return -1;
  };
  SendMessageA(remote, WM_NULL, 0, 0);  // the child's loop runs: nothing else is pending
  int64_t before = counter();
  ASSERT_GT(before, 0);

  nlohmann::json tree = nlohmann::json::parse(nvplat::DumpWindowTreeJson(remote));
  EXPECT_FALSE(nvplat::DumpWindowTree(remote).empty());
  char handle[16];
  snprintf(handle, sizeof handle, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(remote)));
  EXPECT_EQ(tree["hwnd"], handle);
  EXPECT_EQ(tree["pid"], pid);
  EXPECT_EQ(tree["class"], "RemoteClass");
  EXPECT_EQ(tree["text"], "remote one");
  EXPECT_EQ(tree["visible"], false);
  EXPECT_EQ(tree["rect"], nlohmann::json({0, 0, 100, 100}));
  ASSERT_EQ(tree["children"].size(), 1u);
  const nlohmann::json& inner = tree["children"][0];
  EXPECT_EQ(inner["class"], "DescribedChild");
  EXPECT_EQ(inner["text"], "inner");
  EXPECT_EQ(inner["id"], 7);
  EXPECT_EQ(inner["rect"], nlohmann::json({5, 6, 20, 10}));
  EXPECT_EQ(inner["state"], "value=42");  // asked on the child's window thread
  EXPECT_EQ(inner["children"], nlohmann::json::array());
  ASSERT_TRUE(tree["sysmenu"].is_array());
  EXPECT_EQ(tree["sysmenu"][0], nlohmann::json({{"text", "Backup Notes"}, {"id", 1026}}));
  EXPECT_EQ(tree["sysmenu"][2], nlohmann::json({{"separator", true}}));
  EXPECT_EQ(counter(), before) << "a dump changed the counter";

  // A change made from here and one the child makes itself both count.
  EXPECT_TRUE(SetWindowTextA(remote, "renamed \xff"));
  int64_t renamed = counter();
  EXPECT_GT(renamed, before);
  // Bytes that are not UTF-8 still make valid JSON.
  tree = nlohmann::json::parse(nvplat::DumpWindowTreeJson(remote));
  EXPECT_EQ(tree["text"], "renamed \xef\xbf\xbd");
  EXPECT_TRUE(nvplat::input::Act(remote, "select", "7"));
  EXPECT_TRUE(child.WaitForLine("posted 7 0"));
  // Counted once the procedure returns, just after it printed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter() <= renamed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(counter(), renamed);

  EXPECT_EQ(nvplat::DumpWindowTreeJson(reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7fff0004))),
            "null");
  SendMessageA(remote, WM_USER + 5, 0, 0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(counter(), -1) << "an ended process is still listed";
}

TEST_F(RemoteWindowTest, FrontEndGetsAnImageOnlyFromTheProcessOfTheWindowShowingIt) {
  nvtest::Child child("image_window", {});
  std::string line;
  while (line.rfind("ready ", 0) != 0) ASSERT_TRUE(child.ReadLine(&line));
  unsigned long hwnd_value = 0, warning_value = 0, application_value = 0;
  ASSERT_EQ(sscanf(line.c_str(), "ready %lx %lx %lx", &hwnd_value, &warning_value, &application_value), 3);
  HWND remote = reinterpret_cast<HWND>(static_cast<uintptr_t>(hwnd_value));
  auto child_image = [](unsigned long value) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(value)); };

  // This process loads the same system icons the other way round, and more.
  HICON application = LoadIconA(nullptr, IDI_APPLICATION);
  HICON warning = LoadIconA(nullptr, IDI_WARNING);
  HICON question = LoadIconA(nullptr, IDI_QUESTION);
  HICON shield = LoadIconA(nullptr, IDI_SHIELD);
  ASSERT_TRUE(application && warning && question && shield);
  std::string application_png = nvplat::ImageOf(application)->png;
  std::string warning_png = nvplat::ImageOf(warning)->png;
  ASSERT_NE(application_png, warning_png);

  // The window's class icon is named by its dump, and its picture comes from
  // the window's process, whatever the same value means here.
  nlohmann::json tree = nlohmann::json::parse(nvplat::DumpWindowTreeJson(remote));
  ASSERT_TRUE(tree.contains("icon")) << tree.dump();
  char text[32];
  snprintf(text, sizeof text, "%#lx", warning_value);
  EXPECT_EQ(tree["icon"], text);
  auto got = nvplat::ImageOfWindow(remote, child_image(warning_value));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->png, warning_png);
  EXPECT_EQ(got->width, nvplat::ImageOf(warning)->width);
  EXPECT_EQ(got->height, nvplat::ImageOf(warning)->height);
  got = nvplat::ImageOfWindow(remote, child_image(application_value));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->png, application_png);

  // Refused: a handle only this process has, a value that is no image, a
  // value pointing anywhere, a window that does not exist.
  ASSERT_NE(reinterpret_cast<uintptr_t>(shield), warning_value);
  ASSERT_NE(reinterpret_cast<uintptr_t>(shield), application_value);
  EXPECT_TRUE(nvplat::ImageOf(shield).has_value());
  EXPECT_FALSE(nvplat::ImageOfWindow(remote, shield).has_value());
  EXPECT_FALSE(nvplat::ImageOfWindow(remote, child_image(warning_value + 2)).has_value());
  EXPECT_FALSE(nvplat::ImageOfWindow(remote, &application_png).has_value());
  EXPECT_FALSE(nvplat::ImageOfWindow(remote, nullptr).has_value());
  HWND missing = reinterpret_cast<HWND>(static_cast<uintptr_t>((hwnd_value & 0xFFFF0000u) | 0xFFFCu));
  EXPECT_FALSE(nvplat::ImageOfWindow(missing, child_image(warning_value)).has_value());

  // A window of this process answers from this process's images.
  WNDCLASSA wc{};
  wc.lpfnWndProc = LocalProc;
  wc.lpszClassName = "LocalImages";
  RegisterClassA(&wc);
  HWND local = CreateWindowExA(0, "LocalImages", "local", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(local, nullptr);
  got = nvplat::ImageOfWindow(local, question);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->png, nvplat::ImageOf(question)->png);
  EXPECT_FALSE(nvplat::ImageOfWindow(local, &application_png).has_value());
  DestroyWindow(local);

  // Once its process ended, nothing.
  SendMessageA(remote, WM_USER + 5, 0, 0);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(nvplat::ImageOfWindow(remote, child_image(warning_value)).has_value());
}

TEST_F(RemoteWindowTest, ShortcutMenuWaitsForAPersonOnTheDisplay) {
  nvtest::Child child("remote_window", {"menus"});
  HWND remote = ReadyWindow(child);
  ASSERT_NE(remote, nullptr);
  auto popup_of = [&] {
    nlohmann::json tree = nlohmann::json::parse(nvplat::DumpWindowTreeJson(remote));
    return tree.value("popupmenu", nlohmann::json());
  };
  // Without a display nobody could pick: dismissed at once, as before.
  EXPECT_TRUE(PostMessageA(remote, WM_USER + 7, 0, 0));
  EXPECT_TRUE(child.WaitForLine("popup chose 0"));
  EXPECT_FALSE(nvplat::input::ChoosePopupMenuItem(remote, 301));

  // With one, it stays open, shown under its owner, until a person picks.
  ASSERT_TRUE(nvplat::AttachDisplay());
  EXPECT_TRUE(PostMessageA(remote, WM_USER + 7, 0, 0));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return popup_of().is_array(); }, std::chrono::seconds(10)));
  nlohmann::json shown = popup_of();
  ASSERT_EQ(shown.size(), 3u) << shown.dump();
  EXPECT_EQ(shown[0]["text"], "Open");
  EXPECT_EQ(shown[1]["grayed"], true);
  EXPECT_EQ(shown[2]["items"][0]["id"], 311);
  // Its window keeps answering meanwhile.
  EXPECT_EQ(SendMessageA(remote, WM_USER, 4, 0), 43);
  // Not choosable: a grayed item, an id it does not have, a submenu's title.
  EXPECT_FALSE(nvplat::input::ChoosePopupMenuItem(remote, 302));
  EXPECT_FALSE(nvplat::input::ChoosePopupMenuItem(remote, 999));
  EXPECT_TRUE(nvplat::input::ChoosePopupMenuItem(remote, 311));
  EXPECT_TRUE(child.WaitForLine("popup chose 311"));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return popup_of().is_null(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(nvplat::input::ChoosePopupMenuItem(remote, 301));

  // Dismissed by the person.
  EXPECT_TRUE(PostMessageA(remote, WM_USER + 7, 0, 0));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return popup_of().is_array(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(nvplat::input::ChoosePopupMenuItem(remote, 0));
  EXPECT_TRUE(child.WaitForLine("popup chose 0"));

  // Dismissed when the display goes.
  EXPECT_TRUE(PostMessageA(remote, WM_USER + 7, 0, 0));
  ASSERT_TRUE(nvtest::WaitUntil([&] { return popup_of().is_array(); }, std::chrono::seconds(10)));
  nvplat::DetachDisplay();
  EXPECT_TRUE(child.WaitForLine("popup chose 0"));
  SendMessageA(remote, WM_USER + 5, 0, 0);
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
