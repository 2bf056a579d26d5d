// The installer run as a real program on a private machine.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using nvtest::PrivateMachine;

// Reads one string value of a registry key, with a null name reading the key's default value. A
// missing key, a missing value and a value that is not a terminated string each come back as a
// distinct marker text, so a failed EXPECT_EQ shows which of the three happened.
std::string Text(HKEY root, const std::string& path, const char* name) {
  HKEY key;
  // Opening the key is checked apart from reading the value, so "<no value>" means the key itself
  // exists; the shell-extension checks below rely on that difference.
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char data[1024];
  DWORD size = sizeof data, type = 0;
  // The buffer holds 1024 bytes; any failure of the query, whatever its cause, becomes "<no
  // value>".
  LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return "<no value>";
  // The size counts the terminator, so a stored "Apartment" gives size 10 and the returned string
  // is the 9 characters before the final zero; a value without that zero is rejected instead of
  // trimmed.
  if (type != REG_SZ || size == 0 || data[size - 1] != '\0') return "<not a terminated REG_SZ>";
  return std::string(data, size - 1);
}

// Each test gets a fresh private machine from the base fixture; SetUp derives from it the config,
// system and build directories that the installer, run as a child process, reads and writes.
class InstallTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    config_ = machine_.dir() + "/config";
    // The installed child inherits this, so its autostart and unit files land inside the private
    // machine and the tests can look for them under config_; TearDown unsets the variable instead
    // of restoring an earlier value.
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    // Host maps the machine's path to the host directory where installed files appear.
    system_ = machine_.Host("C:\\Windows\\System32");
    build_ = machine_.dir() + "/build";
    fs::create_directories(build_);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // Puts build files into the fake build: the real platform library, and
  // small stand-ins for the named deliverables.
  void Build(const std::vector<std::string>& names) {
    // Build may be called more than once in a test, as the login-entry test does; create_symlink
    // would throw on an existing link, so the platform library link is made only the first time.
    if (!fs::is_symlink(build_ + "/libnvplatform.so")) {
      fs::create_symlink(nvtest::BinDir() + "/libnvplatform.so", build_ + "/libnvplatform.so");
    }
    for (const std::string& name : names) PrivateMachine::WriteFile(build_ + "/" + name, "built " + name);
  }

  // Every install reads the fake build through --from; the extra options follow it and the exit
  // code is returned with the output in out.
  int Install(const std::vector<std::string>& extra, std::string* out) {
    std::vector<std::string> args = {"--from", build_};
    args.insert(args.end(), extra.begin(), extra.end());
    return nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", args, out);
  }
  // The same with HOME pointing at `home` (where --link-commands links).
  int InstallWithHome(const std::string& home, const std::vector<std::string>& extra, std::string* out) {
    // If HOME was unset before, it is restored as an empty string, not unset again.
    const char* old_home = getenv("HOME");
    const std::string saved = old_home != nullptr ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    int code = Install(extra, out);
    setenv("HOME", saved.c_str(), 1);
    return code;
  }

  std::string config_, system_, build_;
};

// The installer refuses with exit code 1 when the build directory is missing and when it lacks the
// platform library, and with 2 for an unknown option.
TEST_F(InstallTest, RefusesWithoutABuild) {
  std::string out;
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", machine_.dir() + "/nothing"}, &out), 1);
  EXPECT_NE(out.find("does not exist"), std::string::npos) << out;
  // The build directory now exists but holds only a deliverable, so the second refusal is about
  // the platform library alone.
  PrivateMachine::WriteFile(build_ + "/nvmon", "built nvmon");  // a build without the platform
  EXPECT_EQ(Install({}, &out), 1);
  EXPECT_NE(out.find("holds no libnvplatform.so"), std::string::npos) << out;
  // A refused run leaves the registry file, the system directory and the config directory
  // untouched.
  EXPECT_FALSE(PrivateMachine::Exists(nvplat::RegistryFilePath()));
  EXPECT_TRUE(fs::is_empty(system_));
  EXPECT_FALSE(PrivateMachine::Exists(config_));
  EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--bogus"}, &out), 2);
}

TEST_F(InstallTest, InstallsWhatTheBuildHasUnderProductNamesAndRegistersIt) {
  Build({"nvmon", "libnvmgr.so", "nvsys", "nvremove"});
  std::string out;
  ASSERT_EQ(Install({"--no-autostart"}, &out), 0) << out;
  // Each built file pairs with the product name it is installed under; its content must arrive
  // unchanged and its install must be reported.
  struct File {
    const char* built;
    const char* installed;
  } files[] = {{"nvmon", "NVMon.exe"}, {"libnvmgr.so", "NVMgr.dll"}, {"nvsys", "NVSYS.SYS"}, {"nvremove", "NVRemove.exe"}};
  for (const File& f : files) {
    EXPECT_EQ(PrivateMachine::ReadFile(system_ + "/" + f.installed), std::string("built ") + f.built) << f.installed;
    EXPECT_NE(out.find(std::string("installed ") + f.installed), std::string::npos) << out;
  }
  // The platform library is installed under its own build name.
  EXPECT_TRUE(PrivateMachine::Exists(system_ + "/libnvplatform.so"));
  // Programs find the libraries they link against under their build names.
  EXPECT_EQ(fs::read_symlink(system_ + "/libnvmgr.so"), "NVMgr.dll");
  // Only the product name is installed, not a second copy under the build name.
  EXPECT_FALSE(PrivateMachine::Exists(system_ + "/nvmon"));
  // Each deliverable absent from the build is reported as skipped and leaves no file behind.
  for (const char* missing : {"NVUtils.dll", "NVDBx.dll", "NVSpc.dll", "QORUtils.dll", "NVExp.exe", "NVDlg.exe"}) {
    EXPECT_NE(out.find(std::string(missing) + ": not built, skipped"), std::string::npos) << missing;
    EXPECT_FALSE(PrivateMachine::Exists(system_ + "/" + missing)) << missing;
  }
  // The one class id that the server key, the handler keys and the approval entry all name.
  const std::string c = "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "CLSID\\" + c + "\\InprocServer32", nullptr), "C:\\Windows\\System32\\NVMgr.dll");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "CLSID\\" + c + "\\InprocServer32", "ThreadingModel"), "Apartment");
  for (const std::string& key : {"*\\shellex\\ContextMenuHandlers\\" + c, "Drive\\shellex\\ContextMenuHandlers\\" + c,
                                 "Directory\\shellex\\PropertySheetHandlers\\" + c, "Drive\\shellex\\ColumnHandlers\\" + c}) {
    // These handler keys carry no default value, so "<no value>" here is the proof that each key
    // was created.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, key, nullptr), "<no value>") << key;  // the key exists
  }
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "Directory\\shellex\\CopyHookHandlers\\NVMgr", nullptr), c);
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "NVMgr\\shellex\\ContextMenuHandlers\\NVMenu", nullptr), c);
  // Only the approval entry's presence is checked, not its text.
  EXPECT_NE(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", c.c_str()),
            "<no value>");
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\run";
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, run, "Nivoras Monitor"), "\"C:\\Windows\\System32\\NVMon.exe\"");
  // The dialog host's Run entry is written only when its program is installed.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, run, "Nivoras"), "<no value>");  // NVDlg.exe is not built
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras", "UninstallString"),
            "\"C:\\Windows\\System32\\NVRemove.exe\"");
  for (const char* key : {"SOFTWARE\\TESSALY\\Nivoras\\Configuration", "SOFTWARE\\TESSALY\\Nivoras\\Status"}) {
    EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, key, "LocalPath"), "<no value>") << key;  // the notes database writes it
  }
  // With no start-menu folder recorded, the installer records this default and puts the product's
  // documents under it.
  const std::string menu = Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                "Common Start Menu");
  EXPECT_EQ(menu, "C:\\Windows\\Start Menu");
  for (const char* name : {"Order.txt", "EULA.txt", "readme.txt", "Nivoras.hlp"}) {
    EXPECT_TRUE(PrivateMachine::Exists(machine_.Host(menu + "\\Programs\\TESSALY\\Nivoras\\" + name))) << name;
  }
  // With --no-autostart nothing is written under the config directory, so it is never even
  // created.
  EXPECT_FALSE(PrivateMachine::Exists(config_));  // --no-autostart
}

TEST_F(InstallTest, ARecordedStartMenuFolderIsUsedAndNotReplaced) {
  Build({"nvremove"});
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char menu[] = "E:\\Menus";
  // sizeof menu includes the terminating zero, as Text requires of a string value.
  RegSetValueExA(key, "Common Start Menu", 0, REG_SZ, reinterpret_cast<const BYTE*>(menu), sizeof menu);
  RegCloseKey(key);
  std::string out;
  ASSERT_EQ(Install({"--no-autostart"}, &out), 0) << out;
  // The documents follow the recorded folder on the E: drive, and the default folder is never
  // created.
  EXPECT_TRUE(PrivateMachine::Exists(machine_.e_host() + "/Menus/Programs/TESSALY/Nivoras/readme.txt"));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\Start Menu")));
}

// Running the installer over an unchanged build installs nothing and leaves the registry file
// alone.
TEST_F(InstallTest, InstallingTwiceIsHarmless) {
  Build({"nvmon", "libnvmgr.so", "nvdlg", "nvremove"});
  std::string out;
  ASSERT_EQ(Install({}, &out), 0) << out;
  const std::string registry = PrivateMachine::ReadFile(nvplat::RegistryFilePath());
  struct stat before, after;
  ASSERT_EQ(stat(nvplat::RegistryFilePath().c_str(), &before), 0);
  ASSERT_EQ(Install({}, &out), 0) << out;
  // Five files: the four deliverables built here plus the platform library.
  EXPECT_NE(out.find("0 files installed, 5 up to date"), std::string::npos) << out;
  EXPECT_NE(out.find("up to date: registry"), std::string::npos) << out;
  ASSERT_EQ(stat(nvplat::RegistryFilePath().c_str(), &after), 0);
  // An unchanged inode rules out replacement by a new file, and the content check below rules out
  // a change written in place.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
  EXPECT_EQ(PrivateMachine::ReadFile(nvplat::RegistryFilePath()), registry);
  // A rebuilt deliverable is replaced; the rest stays.
  PrivateMachine::WriteFile(build_ + "/nvmon", "rebuilt nvmon");
  ASSERT_EQ(Install({}, &out), 0) << out;
  EXPECT_NE(out.find("1 files installed, 4 up to date"), std::string::npos) << out;
  EXPECT_EQ(PrivateMachine::ReadFile(system_ + "/NVMon.exe"), "rebuilt nvmon");
}

// A notes-folder library from the test data registers its own class when the installer loads it.
TEST_F(InstallTest, TheNotesFolderRegistersItselfWhenBuilt) {
  Build({"nvremove"});
  fs::copy_file(nvtest::BinDir() + "/installer-testdata/libnvspc.so", build_ + "/libnvspc.so");
  std::string out;
  ASSERT_EQ(Install({"--no-autostart"}, &out), 0) << out;
  EXPECT_NE(out.find("registered the notes folder"), std::string::npos) << out;
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "CLSID\\{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}", nullptr), "QOR Nivoras");
  // A library without the export is reported, and the run fails.
  fs::copy_file(build_ + "/libnvplatform.so", build_ + "/libnvspc.so", fs::copy_options::overwrite_existing);
  EXPECT_EQ(Install({"--no-autostart"}, &out), 1);
  EXPECT_NE(out.find("failed: notes folder"), std::string::npos) << out;
}

// The test-data monitor program links against libqorutils.so, which the installer places only as
// QORUtils.dll; running the installed copy shows the build-name link lets the loader find it.
TEST_F(InstallTest, InstalledProgramsFindTheLibrariesTheyLinkAgainst) {
  // nvmon of the test data needs libqorutils.so; installed they are
  // NVMon.exe and QORUtils.dll.
  Build({});
  const std::string data = nvtest::BinDir() + "/installer-testdata";
  fs::copy_file(data + "/nvmon", build_ + "/nvmon");
  fs::copy_file(data + "/libqorutils.so", build_ + "/libqorutils.so");
  std::string out;
  ASSERT_EQ(Install({"--no-autostart"}, &out), 0) << out;
  ASSERT_FALSE(PrivateMachine::Exists(system_ + "/nvmon"));
  EXPECT_EQ(nvtest::RunProgram(system_ + "/NVMon.exe", {}, &out), 0) << out;
  EXPECT_EQ(out, "started, library answered 42\n");
  // Installing again keeps the link.
  ASSERT_EQ(Install({"--no-autostart"}, &out), 0) << out;
  // A second install finds the link already in place and reports no new link.
  EXPECT_EQ(out.find("linked"), std::string::npos) << out;
  EXPECT_EQ(nvtest::RunProgram(system_ + "/NVMon.exe", {}, &out), 0) << out;
}

// The login entries run the installed programs, never the build's: the
// monitor, restarted when it fails but not after a stop, and the dialog host
// once it is installed.
TEST_F(InstallTest, LoginEntriesRunTheInstalledMonitorAndTheDialogHostOnceItExists) {
  // Without --no-autostart the installer writes a user unit and a desktop entry for the monitor.
  Build({"nvmon", "nvremove"});
  std::string out;
  ASSERT_EQ(Install({}, &out), 0) << out;
  const std::string unit = config_ + "/systemd/user/nivoras.service";
  const std::string text = PrivateMachine::ReadFile(unit);
  // Each expected line is matched together with its newline, so a longer line that merely starts
  // with it does not pass.
  for (const std::string& line : {"Environment=\"NIVORAS_ROOT=" + machine_.root() + "\"",
                                  "ExecStart=\"" + system_ + "/NVMon.exe\"", std::string("Restart=on-failure"),
                                  std::string("SuccessExitStatus=1"), std::string("RestartPreventExitStatus=2 3 4")}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // The unit must name no path from the build or the test binaries, only installed paths.
  EXPECT_EQ(text.find(build_), std::string::npos) << text;
  EXPECT_EQ(text.find(nvtest::BinDir()), std::string::npos) << text;
  // The unit is enabled through a relative link in the wants directory.
  EXPECT_EQ(fs::read_symlink(config_ + "/systemd/user/default.target.wants/nivoras.service"), "../nivoras.service");
  const std::string desktop = PrivateMachine::ReadFile(config_ + "/autostart/nivoras.desktop");
  EXPECT_NE(desktop.find("Exec=env \"NIVORAS_ROOT=" + machine_.root() + "\" \"" + system_ + "/NVMon.exe\"\n"),
            std::string::npos)
      << desktop;
  const std::string dialogs = config_ + "/systemd/user/nivoras-dialogs.service";
  EXPECT_FALSE(PrivateMachine::Exists(dialogs));  // NVDlg.exe is not built

  // The second Build adds only the dialog host; the platform link is kept from the first call.
  Build({"nvdlg"});
  ASSERT_EQ(Install({}, &out), 0) << out;
  const std::string dialogs_text = PrivateMachine::ReadFile(dialogs);
  // The unit is started only while the dialog host exists, and the desktop entry tests the same
  // program with TryExec.
  EXPECT_NE(dialogs_text.find("ConditionPathExists=" + system_ + "/NVDlg.exe\n"), std::string::npos) << dialogs_text;
  EXPECT_NE(dialogs_text.find("ExecStart=\"" + system_ + "/NVDlg.exe\"\n"), std::string::npos) << dialogs_text;
  EXPECT_NE(PrivateMachine::ReadFile(config_ + "/autostart/nivoras-dialogs.desktop").find("TryExec=" + system_ + "/NVDlg.exe\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_symlink(config_ + "/systemd/user/default.target.wants/nivoras-dialogs.service"));

  // The unit files pass systemd's own checks.
  if (nvtest::RunProgram("/bin/sh", {"-c", "command -v systemd-analyze"}, &out) != 0) {
    std::cout << "[ SKIPPED  ] systemd-analyze is not on this machine; the units are not verified\n";
  } else {
    // The user-level verifier is given a runtime directory of its own inside the private machine,
    // readable only by its owner.
    const std::string runtime = machine_.dir() + "/runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    int verified = nvtest::RunProgram(
        "/bin/sh", {"-c", "XDG_RUNTIME_DIR=\"$0\" exec systemd-analyze --user verify \"$1\" \"$2\"", runtime, unit, dialogs},
        &out);
    EXPECT_EQ(verified, 0) << out;
    // A passing verify that still prints warnings would leave output, so empty output is required
    // too.
    EXPECT_EQ(out, "");
  }
}

TEST_F(InstallTest, LinkCommandsPutsTheCommandsManualPagesAndCompletionWhereToolsLook) {
  // Two executables get manual pages and one has a completion file; all of them are linked below
  // HOME.
  Build({"nvexp", "nvmon", "nvremove", "nvexp.1", "nvmon.1", "nvexp.bash-completion"});
  const std::string home = machine_.dir() + "/home";
  const char* old_home = getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  // HOME is swapped around each run by hand, just as InstallWithHome does, and restored before any
  // assertion can return early.
  setenv("HOME", home.c_str(), 1);
  std::string out;
  int code = Install({"--no-autostart", "--link-commands"}, &out);
  setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(code, 0) << out;
  struct Link {
    const char* link;       // below HOME
    const char* installed;  // in the system directory
    const char* built;
  };
  // Commands are linked under their build names but point at the installed product names; manual
  // pages and the completion file keep their names in both places.
  const Link links[] = {
      {"/.local/bin/nvexp", "NVExp.exe", "nvexp"},
      {"/.local/bin/nvmon", "NVMon.exe", "nvmon"},
      {"/.local/bin/nvremove", "NVRemove.exe", "nvremove"},
      {"/.local/share/man/man1/nvexp.1", "nvexp.1", "nvexp.1"},
      {"/.local/share/man/man1/nvmon.1", "nvmon.1", "nvmon.1"},
      {"/.local/share/bash-completion/completions/nvexp", "nvexp.bash-completion", "nvexp.bash-completion"},
  };
  for (const Link& l : links) {
    EXPECT_EQ(fs::read_symlink(home + l.link), system_ + "/" + l.installed) << l.link;
    // Reading through each link reaches the installed copy of the built file.
    EXPECT_EQ(PrivateMachine::ReadFile(home + l.link), std::string("built ") + l.built) << l.link;
  }
  // Installing again changes nothing.
  setenv("HOME", home.c_str(), 1);
  code = Install({"--no-autostart", "--link-commands"}, &out);
  setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(code, 0) << out;
  // A second run finds every link already correct and reports none as linked.
  EXPECT_EQ(out.find("linked"), std::string::npos) << out;
}

// The desktop server is installed with the rest, under its product name,
// and its command and manual page are linked where the user's tools look.
TEST_F(InstallTest, InstallsTheDesktopServerAndLinksItsCommand) {
  // The desktop server has a product name and a manual page, but no completion file.
  Build({"nvdesktop", "nvdesktop.1"});
  const std::string home = machine_.dir() + "/home";
  std::string out;
  ASSERT_EQ(InstallWithHome(home, {"--no-autostart", "--link-commands"}, &out), 0) << out;
  EXPECT_EQ(PrivateMachine::ReadFile(system_ + "/NVDesktop.exe"), "built nvdesktop") << out;
  EXPECT_EQ(fs::read_symlink(home + "/.local/bin/nvdesktop"), system_ + "/NVDesktop.exe");
  EXPECT_EQ(fs::read_symlink(home + "/.local/share/man/man1/nvdesktop.1"), system_ + "/nvdesktop.1");
}

// nvinstall --run-startup starts the programs of the Run keys, once.
TEST_F(InstallTest, RunStartupStartsTheRunProgramsOnce) {
  Build({"nvremove"});
  std::string out;
  // This install writes the monitor's Run entry; the value set below then replaces it.
  ASSERT_EQ(Install({}, &out), 0) << out;
  const std::string unit = config_ + "/systemd/user/nivoras.service";
  // What the Run keys name: every Run program, without a shell.
  const std::string script = machine_.c_host() + "/bin/marker";
  PrivateMachine::WriteFile(script, "#!/bin/sh\necho \"$1 $2\" >> \"$(dirname \"$0\")/ran\"\n");
  chmod(script.c_str(), 0700);
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\run", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The quoted program is followed by the arguments one and ;two; through a shell, ';' would end
  // the command and the script would see only one.
  const char command[] = "\"C:\\bin\\marker\" one ;two";
  RegSetValueExA(key, "Nivoras Monitor", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command);
  RegCloseKey(key);
  // While another runner holds the machine's start-up lock, nothing starts.
  int lock = open(nvplat::MachinePath("startup.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--run-startup"}, &out), 0);
  EXPECT_NE(out.find("already being run"), std::string::npos) << out;
  // Closing the descriptor releases the lock, and only then does the next run start anything.
  close(lock);
  EXPECT_FALSE(PrivateMachine::Exists(machine_.c_host() + "/bin/ran"));
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--run-startup"}, &out), 0);
  // Exactly one line shows the Run program started once.
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.c_host() + "/bin/ran"), "one ;two\n");  // no shell saw ';'

  // Removing autostart deletes the unit, the desktop entry and the enabling link that the install
  // made.
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--remove-autostart"}, &out), 0);
  EXPECT_FALSE(PrivateMachine::Exists(unit));
  EXPECT_FALSE(PrivateMachine::Exists(config_ + "/autostart/nivoras.desktop"));
  EXPECT_FALSE(PrivateMachine::Exists(config_ + "/systemd/user/default.target.wants/nivoras.service"));
}

}  // namespace

namespace {

// Every program a user may type names itself and its version.
TEST(ProgramsTest, EveryProgramAnswersVersion) {
  // Each program must print its name, the product name in parentheses and the compiled-in version
  // string, on one line, and exit with 0.
  for (const char* program : {"nvexp", "nvmon", "nvsys", "nvinstall", "nvremove"}) {
    std::string out;
    EXPECT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/" + program, {"--version"}, &out), 0) << program;
    EXPECT_EQ(out, std::string(program) + " (Nivoras) " + NIVORAS_VERSION + "\n") << program;
  }
}

}  // namespace
