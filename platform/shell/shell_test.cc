// ShellExecuteA (opening with the desktop's opener), the folder picker and
// SHChangeNotify reaching the folder windows.
#include "win32/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "nvplat/shell.h"
#include "nvplat/user.h"
#include "win32/atoms.h"
#include "win32/commdlg.h"

namespace {

using nvtest::PrivateMachine;

intptr_t Code(HINSTANCE result) { return reinterpret_cast<intptr_t>(result); }

// PATH set for one test, put back after.
class PathFor {
 public:
  explicit PathFor(const std::string& path) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathFor() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ShellExecuteTest : public nvtest::MachineTest {
 protected:
  // A stand-in opener in a folder of its own: records its arguments (one per
  // line), its working folder and where its standard streams lead.
  std::string InstallOpener(const std::string& body = "") {
    std::string bin = machine_.dir() + "/bin";
    PrivateMachine::WriteFile(
        bin + "/xdg-open",
        "#!/bin/sh\n" + body +
            "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
            "{ for a in \"$@\"; do echo \"$a\"; done; pwd; echo \"$streams\"; } > " +
            record_ + ".tmp 2>/dev/null; mv " + record_ + ".tmp " + record_ + "\n");
    chmod((bin + "/xdg-open").c_str(), 0700);
    return bin;
  }
  std::string record_ = machine_.dir() + "/opened";
};

TEST_F(ShellExecuteTest, OpensTheHostPathAsOneArgumentDetachedWithQuietStreams) {
  PathFor path(InstallOpener() + ":/usr/bin:/bin");
  // A blank, quotes, a semicolon and a line break reach the opener unchanged:
  // no shell ever sees the name.
  std::string name = "C:\\My Docs\\a 'b'; $(c)\n.txt";
  PrivateMachine::WriteFile(machine_.Host(name), "x");
  HINSTANCE result = ShellExecuteA(nullptr, "open", name.c_str(), nullptr, "C:\\My Docs", 1);
  EXPECT_GT(Code(result), 32);
  // Detached: the caller has no child left to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(record_); }));
  std::string host_dir = machine_.Host("C:\\My Docs");
  EXPECT_EQ(PrivateMachine::ReadFile(record_),
            machine_.Host(name) + "\n" + host_dir + "\n/dev/null\n/dev/null\n/dev/null\n");

  // "explore" and no verb mean "open" too.
  for (const char* verb : {"explore", static_cast<const char*>(nullptr)}) {
    unlink(record_.c_str());
    EXPECT_GT(Code(ShellExecuteA(nullptr, verb, "C:\\My Docs", nullptr, nullptr, 1)), 32);
    ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(record_); }));
    EXPECT_EQ(PrivateMachine::ReadFile(record_).substr(0, host_dir.size() + 1), host_dir + "\n");
  }
}

TEST_F(ShellExecuteTest, FailuresAreCodesUpTo32AndStartNothing) {
  std::string bin = InstallOpener();
  PrivateMachine::WriteFile(machine_.Host("C:\\a.txt"), "x");
  std::string broken = machine_.dir() + "/broken";
  PrivateMachine::WriteFile(broken + "/xdg-open", "#!/nonexistent/interpreter\n");
  chmod((broken + "/xdg-open").c_str(), 0700);
  struct Case {
    const char* verb;
    const char* file;
    const char* dir;
    std::string path;
    intptr_t code;
  } cases[] = {
      {"print", "C:\\a.txt", nullptr, bin, SE_ERR_NOASSOC},
      {"open", "Q:\\nowhere", nullptr, bin, SE_ERR_PNF},
      {"open", nullptr, nullptr, bin, SE_ERR_PNF},
      {"open", "C:\\missing.txt", nullptr, bin, SE_ERR_FNF},
      {"open", "C:\\a.txt", "Q:\\nowhere", bin, SE_ERR_PNF},
      {"open", "C:\\a.txt", nullptr, machine_.dir(), SE_ERR_NOASSOC},  // no opener on PATH
      {"open", "C:\\a.txt", nullptr, broken, SE_ERR_FNF},  // the opener cannot start
  };
  for (const Case& c : cases) {
    PathFor path(c.path);
    SetLastError(0);
    HINSTANCE result = ShellExecuteA(nullptr, c.verb, c.file, "", c.dir, 1);
    EXPECT_EQ(Code(result), c.code) << c.verb << " " << (c.file ? c.file : "(null)");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.code));
  }
  EXPECT_FALSE(PrivateMachine::Exists(record_));
}

// The picker in a child whose standard input is a pipe (no terminal):
// prints "[path|display name]" or "[cancelled <error>]".
NVTEST_CHILD_MAIN(pick) {
  char name[MAX_PATH];
  BROWSEINFOA info{};
  info.pszDisplayName = name;
  info.lpszTitle = "Backup to";
  PIDLIST_ABSOLUTE list = SHBrowseForFolderA(&info);
  if (list == nullptr) {
    std::cout << "[cancelled " << GetLastError() << "]" << std::endl;
    return 0;
  }
  char path[MAX_PATH];
  memset(path, 'x', sizeof path);
  BOOL ok = SHGetPathFromIDListA(list, path);
  ILFree(list);
  std::cout << "[" << (ok ? path : "FALSE") << "|" << name << "]" << std::endl;
  return 0;
}

TEST_F(ShellExecuteTest, PickerAnswersFromItsSettingWithoutATerminal) {
  PrivateMachine::WriteFile(machine_.Host("C:\\Backups\\keep"), "");
  PrivateMachine::WriteFile(machine_.Host("C:\\afile"), "x");
  std::string cancelled = "[cancelled " + std::to_string(ERROR_CANCELLED) + "]";
  struct Case {
    const char* setting;  // null: unset
    std::string answer;
  } cases[] = {
      {"C:\\Backups", "[C:\\Backups|Backups]"},
      {"c:/Backups/", "[C:\\Backups|Backups]"},  // normalised
      {"C:\\", "[C:\\|C:\\]"},
      {"C:\\missing", cancelled},
      {"C:\\afile", cancelled},
      {"Q:\\", cancelled},
      {"", cancelled},
      {nullptr, cancelled},
  };
  for (const Case& c : cases) {
    if (c.setting) {
      setenv("NIVORAS_PICK_FOLDER", c.setting, 1);
    } else {
      unsetenv("NIVORAS_PICK_FOLDER");
    }
    nvtest::Child child("pick");
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(line, c.answer) << (c.setting ? c.setting : "(unset)");
  }
  unsetenv("NIVORAS_PICK_FOLDER");
}

TEST(ShellItemIds, BadArgumentsFail) {
  SetLastError(0);
  EXPECT_EQ(SHBrowseForFolderA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char path[MAX_PATH] = "stale";
  EXPECT_FALSE(SHGetPathFromIDListA(nullptr, path));
  EXPECT_STREQ(path, "");
  ILFree(nullptr);
}

}  // namespace

namespace {

TEST(SplitCommandLine, SplitsAsThePlatformDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  ", {"prog", "a"}},
      {"\"C:\\My Tools\\prog\" \"a b\"", {"C:\\My Tools\\prog", "a b"}},
      {"C:\\dir\\prog x", {"C:\\dir\\prog", "x"}},  // the program keeps its backslashes
      {"p a\\\\b", {"p", "a\\\\b"}},                // backslashes not before a quote are plain
      {"p \"a\\\"b\"", {"p", "a\"b"}},              // \" is a quote
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},            // 2n+1 backslashes: n and a quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},         // 2n backslashes: n, the quote acts
      {"p \"\"", {"p", ""}},
      {"p \"a \"\" b\"", {"p", "a \" b"}},          // "" inside quotes: a quote
      {"p ab\"c d\"e", {"p", "abc de"}},
      {"p ; $(x) -rf", {"p", ";", "$(x)", "-rf"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(nvplat::SplitCommandLine(c.line), c.args);
  }
}

TEST(WinExecTest, HostileNamesReachTheProgramAsOneArgumentEach) {
  nvtest::PrivateMachine machine;
  // A program in a folder whose name holds a blank, found by its drive path;
  // it writes each argument followed by a zero byte.
  std::string record = machine.dir() + "/args";
  std::string program = machine.c_host() + "/My Tools/show args";
  nvtest::PrivateMachine::WriteFile(
      program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + record +
                   ".tmp; mv " + record + ".tmp " + record + "\n");
  chmod(program.c_str(), 0700);
  std::string pwned = machine.dir() + "/pwned";
  std::string line = "\"C:\\My Tools\\show args\" \"a b\" \"it's\" \"x; touch " + pwned +
                     "\" \"$(touch " + pwned + ")\" -rf \"say \\\"hi\\\"\" `id`";
  UINT result = WinExec(line.c_str(), 1);
  EXPECT_GT(result, 31u);
  ASSERT_TRUE(nvtest::WaitUntil([&] { return PrivateMachine::Exists(record); }));
  std::string got = PrivateMachine::ReadFile(record);
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = got.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(got.substr(start, end - start));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"a b", "it's", "x; touch " + pwned,
                                            "$(touch " + pwned + ")", "-rf", "say \"hi\"",
                                            "`id`"}));
  EXPECT_FALSE(PrivateMachine::Exists(pwned));

  // Failures: no program, a drive path off every drive, not a program.
  EXPECT_EQ(WinExec("no-such-program-anywhere x", 1), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WinExec("Q:\\prog.exe", 1), ERROR_PATH_NOT_FOUND);
  PrivateMachine::WriteFile(machine.c_host() + "/plain.txt", "text");
  EXPECT_EQ(WinExec("C:\\plain.txt", 1), ERROR_BAD_FORMAT);
  EXPECT_EQ(WinExec("   ", 1), 0u);
  EXPECT_EQ(WinExec(nullptr, 1), 0u);
}

}  // namespace

namespace {

using ShellChangeTest = nvtest::MachineTest;

// A folder window of this process lists its folder again when SHChangeNotify
// names it (or names an item in it), and only then; the atom that carried
// the folder is the window's to delete.
TEST_F(ShellChangeTest, AFolderWindowListsItsFolderAgainWhenNamed) {
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\old.txt"), "o");
  PrivateMachine::WriteFile(machine_.Host("C:\\other\\x.txt"), "x");
  HWND window = nvplat::OpenFolderWindow("C:\\docs");
  ASSERT_NE(window, nullptr);
  auto shows = [&](const char* name) {
    nvplat::PumpMessages();
    return nvplat::DumpWindowTree(window).find(name) != std::string::npos;
  };
  ASSERT_TRUE(shows("\"old.txt\""));
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\new one; $(x).txt"), "n");
  // Another folder named: nothing to do here.
  SHChangeNotify(SHCNE_CREATE, SHCNF_PATHA, "C:\\other\\x.txt", nullptr);
  EXPECT_FALSE(shows("\"new one; $(x).txt\""));
  SHChangeNotify(SHCNE_CREATE, SHCNF_PATHA, "C:\\docs\\new one; $(x).txt", nullptr);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return shows("\"new one; $(x).txt\""); }));
  // An identifier list of the folder itself, with SHCNE_UPDATEDIR.
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\third.txt"), "t");
  PIDLIST_ABSOLUTE list = ILCreateFromPathA("C:\\docs");
  ASSERT_NE(list, nullptr);
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST, list, nullptr);
  ILFree(list);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return shows("\"third.txt\""); }));
  // Every atom was given back.
  EXPECT_EQ(GlobalFindAtomA("C:\\docs"), 0);
  EXPECT_EQ(GlobalFindAtomA("C:\\other"), 0);
  DestroyWindow(window);
}

}  // namespace
