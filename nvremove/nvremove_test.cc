// The uninstaller run as a real program against a machine set up by the
// installer stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/files.h"
#include "win32/registry.h"

namespace {

namespace fs = std::filesystem;
using nvtest::PrivateMachine;

// Class id of the shell extension the installer registers; setup asserts its InprocServer32 key
// exists, and the confirmed uninstall must remove its keys and its Approved value.
const char kShellExt[] = "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
// Class id of the notes folder, which RegisterNotesFolder registers rather than the installer; it
// is also the name of a value under kApproved.
const char kFolder[] = "{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";
// Paired with kProgIds by index: entry i is registered with kProgIds[i] as its ProgID, and the
// loops bounded by 4 rely on both arrays holding four entries.
const char* const kFolderClasses[] = {"{3E8B1F72-D5A9-4C06-B8E4-7A2C9D61F0B5}", "{D27C5E93-8B41-4F6A-9C3E-51A8F0D2B7C9}",
                                      "{5B7E2A96-1F3C-4D84-9E6B-08D4C2A7F153}", "{A91D4C38-6E2F-4B7D-8A15-C3F70E9B2D46}"};
const char* const kProgIds[] = {"nvspc.TShellViewImpl", "nvspc.TExtractIconImpl", "nvspc.TEnumIDListImpl",
                                "nvspc.ContextMenuImpl"};
// Both keys belong to the platform: the uninstall must delete its values under them but keep the
// keys themselves.
const char kApproved[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\run";
// Names of the program files in the system folder, which the confirmed uninstall leaves in place
// until the pending moves run; NVSpc.dll comes from RegisterNotesFolder, not from the installer.
const char* const kProgramFiles[] = {"NVMon.exe", "NVMgr.dll", "NVUtils.dll", "NVDBx.dll", "NVSpc.dll",
                                     "QORUtils.dll", "NVRemove.exe", "NVExp.exe", "NVDlg.exe", "NVSYS.SYS"};

// Reports only whether the key opens for reading; the handle is closed at once.
bool KeyExists(HKEY root, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Always looks under HKEY_LOCAL_MACHINE; the null type, data and size arguments ask only whether
// the value is there.
bool ValueExists(const std::string& path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool found = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// Creates missing keys on the way; an ASSERT failure here returns only from this helper, so the
// calling setup or test carries on after it.
void SetText(HKEY root, const std::string& path, const char* name, const std::string& text) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  // REG_SZ data must include its terminating NUL in the byte count: "Apartment" is stored as 10
  // bytes.
  std::string data = text + '\0';
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Each test starts from a fresh install of a full build, plus the notes folder registration and
// six notes tables.
class UninstallTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // Login entries go into the private machine, never the user's.
    setenv("XDG_CONFIG_HOME", (machine_.dir() + "/config").c_str(), 1);
    // Host path of the emulated system folder, where the installer puts the program files and
    // where the uninstaller is run from.
    system_ = machine_.Host("C:\\Windows\\System32");
    // A build with every deliverable: the real platform library and
    // uninstaller, small stand-in files for the rest.
    build_ = machine_.dir() + "/build";
    fs::create_directories(build_);
    fs::create_symlink(nvtest::BinDir() + "/libnvplatform.so", build_ + "/libnvplatform.so");
    fs::copy_file(nvtest::BinDir() + "/nvremove", build_ + "/nvremove");
    // The remaining deliverables are short text files naming themselves; the installer copies them
    // into the system folder under other names such as NVMon.exe.
    for (const char* name : {"nvmon", "libnvmgr.so", "libnvutils.so", "libnvdbx.so", "libqorutils.so", "nvexp",
                             "nvdlg", "nvsys"}) {
      PrivateMachine::WriteFile(build_ + "/" + name, std::string("stand-in for ") + name);
    }
    std::string out;
    // Installs without login entries; only the last test installs again without this flag, to
    // check how those entries are removed.
    ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", build_, "--no-autostart"}, &out), 0)
        << out;
    RegisterNotesFolder();
    // Notes tables in the notes directory and on the removable drive.
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Configuration", "LocalPath", "C:\\Windows\\System32");
    // Each table's content is "notes of " plus its own path, so a later read shows that this exact
    // file survived untouched.
    for (const std::string& table : {system_ + "/nv.db", system_ + "/nv.idx", system_ + "/nvbak.db",
                                     system_ + "/nvbak.idx", machine_.e_host() + "/nv.db", machine_.e_host() + "/nv.idx"}) {
      PrivateMachine::WriteFile(table, "notes of " + table);
    }
  }
  // Only XDG_CONFIG_HOME is restored here; the test that changes HOME restores it itself.
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // What the notes folder's own registration leaves in the registry, and its
  // library.
  void RegisterNotesFolder() {
    const std::string f = kFolder;
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + f, nullptr, "QOR Nivoras");
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + f + "\\InProcServer32", nullptr, "C:\\Windows\\System32\\NVSpc.dll");
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + f + "\\InProcServer32", "ThreadingModel", "Apartment");
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + f + "\\DefaultIcon", nullptr, "C:\\Windows\\System32\\NVSpc.dll,3");
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + f + "\\ShellFolder", "Attributes", "");
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\" + f,
            nullptr, "QOR Nivoras");
    SetText(HKEY_LOCAL_MACHINE, kApproved, kFolder, "QOR Nivoras");
    for (size_t i = 0; i < 4; ++i) {
      const std::string cls = std::string("CLSID\\") + kFolderClasses[i];
      SetText(HKEY_CLASSES_ROOT, cls, nullptr, kProgIds[i]);
      SetText(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", nullptr, "C:\\Windows\\System32\\NVSpc.dll");
      SetText(HKEY_CLASSES_ROOT, cls + "\\ProgID", nullptr, kProgIds[i]);
      SetText(HKEY_CLASSES_ROOT, std::string(kProgIds[i]) + "\\Clsid", nullptr, kFolderClasses[i]);
    }
    PrivateMachine::WriteFile(system_ + "/NVSpc.dll", "stand-in for libnvspc.so");
  }

  // Runs nvremove with the given message-box answers; returns its exit code
  // and the boxes it showed (from its debug output).
  int Uninstall(const char* answers, std::vector<std::string>* boxes) {
    // A null answer leaves the variable unset, so the run gets no scripted answer;
    // CancelChangesNothing relies on this to reach the default button.
    if (answers != nullptr) setenv("NIVORAS_MESSAGEBOX_ANSWERS", answers, 1);
    // Message boxes are reported only in the debug output, so it is switched on for every run.
    setenv("NIVORAS_DEBUG", "1", 1);
    std::string out;
    // Runs the installed copy in the system folder, not the build's, so the run starts from where
    // the installer put it.
    int code = nvtest::RunProgram(system_ + "/NVRemove.exe", {}, &out);
    // Both variables are cleared before parsing, so later installer runs in the same test do not
    // inherit them.
    unsetenv("NIVORAS_DEBUG");
    unsetenv("NIVORAS_MESSAGEBOX_ANSWERS");
    boxes->clear();
    // Each record runs from "MessageBox " up to, but not including, the next " -> "; if no arrow
    // follows, the record takes the rest of the output and the next search from npos ends the
    // loop.
    size_t at = 0;
    while ((at = out.find("MessageBox ", at)) != std::string::npos) {
      size_t end = out.find(" -> ", at);
      boxes->push_back(out.substr(at, end - at));
      at = end;
    }
    return code;
  }

  std::string system_;
  std::string build_;
};

// Compared byte for byte with the parsed records, so the "\r\n" here and the "\n" in kThanksBox
// must match the program's text exactly.
const char kConfirmBox[] =
    "MessageBox \"Nivoras Uninstall\" (style 0x1131): This will completely remove Nivoras from your system.\r\n"
    "Press OK to remove Nivoras.";
const char kThanksBox[] =
    "MessageBox \"Nivoras Uninstall\" (style 0x1040): Thank you for trying Nivoras.\n"
    "You will need to restart your computer to complete the Nivoras uninstall.";

// The three ASSERTs check the installer's state first, so a later failure points at the uninstall
// and not at setup.
TEST_F(UninstallTest, ConfirmedItRemovesEverythingAndTheFilesGoAtTheNextStart) {
  const std::string group_parent = machine_.Host("C:\\Windows\\Start Menu\\Programs\\TESSALY");
  ASSERT_TRUE(PrivateMachine::Exists(group_parent + "/Nivoras/readme.txt"));
  ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kShellExt + "\\InprocServer32"));
  ASSERT_TRUE(ValueExists(kRun, "Nivoras Monitor"));

  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  EXPECT_EQ(boxes, (std::vector<std::string>{kConfirmBox, kThanksBox}));

  const std::string c = kShellExt, f = kFolder;
  // Keys that must be gone after a confirmed uninstall, covering the extension's handler
  // registrations, the notes folder and the product's own keys.
  std::vector<std::pair<HKEY, std::string>> gone = {
      {HKEY_CLASSES_ROOT, "CLSID\\" + c},
      {HKEY_CLASSES_ROOT, "NVMgr"},
      {HKEY_CLASSES_ROOT, "*\\shellex\\ContextMenuHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Folder\\shellex\\ContextMenuHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Drive\\shellex\\ContextMenuHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Directory\\shellex\\ContextMenuHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "*\\shellex\\PropertySheetHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Folder\\shellex\\PropertySheetHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Directory\\shellex\\PropertySheetHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Folder\\shellex\\ColumnHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Drive\\shellex\\ColumnHandlers\\" + c},
      {HKEY_CLASSES_ROOT, "Directory\\shellex\\CopyHookHandlers\\NVMgr"},
      {HKEY_CLASSES_ROOT, "CLSID\\" + f},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\Namespace\\" + f},
      {HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras"},
  };
  // Adds the four class and ProgID pairs from RegisterNotesFolder, eight keys in all.
  for (size_t i = 0; i < 4; ++i) {
    gone.push_back({HKEY_CLASSES_ROOT, std::string("CLSID\\") + kFolderClasses[i]});
    gone.push_back({HKEY_CLASSES_ROOT, kProgIds[i]});
  }
  for (const auto& [root, path] : gone) EXPECT_FALSE(KeyExists(root, path)) << path;
  for (const char* value : {kShellExt, kFolder}) EXPECT_FALSE(ValueExists(kApproved, value)) << value;
  for (const char* value : {"Nivoras", "Nivoras Monitor"}) EXPECT_FALSE(ValueExists(kRun, value)) << value;
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kApproved));  // the platform's own keys stay
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kRun));
  // The group's parent folder goes completely, while the shared Programs folder above it stays.
  EXPECT_FALSE(PrivateMachine::Exists(group_parent));
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\Start Menu\\Programs")));

  // The program files stay until the machine starts again, then go.
  for (const char* file : kProgramFiles) EXPECT_TRUE(PrivateMachine::Exists(system_ + "/" + file)) << file;
  // A forced run of the pending moves plays the part of the next machine start.
  nvplat::RunPendingMoves(/*force=*/true);
  for (const char* file : kProgramFiles) EXPECT_FALSE(PrivateMachine::Exists(system_ + "/" + file)) << file;
  // Notes tables and the platform library are not the uninstaller's.
  for (const std::string& table : {system_ + "/nv.db", system_ + "/nv.idx", system_ + "/nvbak.db",
                                   system_ + "/nvbak.idx", machine_.e_host() + "/nv.db", machine_.e_host() + "/nv.idx"}) {
    EXPECT_EQ(PrivateMachine::ReadFile(table), "notes of " + table);
  }
  EXPECT_TRUE(PrivateMachine::Exists(system_ + "/libnvplatform.so"));
}

TEST_F(UninstallTest, TheDesktopServerGoesWithTheOtherPrograms) {
  // An extra deliverable missing from the setup build; installing again over the existing install
  // copies it as NVDesktop.exe.
  PrivateMachine::WriteFile(build_ + "/nvdesktop", "stand-in for nvdesktop");
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", build_, "--no-autostart"}, &out), 0)
      << out;
  ASSERT_TRUE(PrivateMachine::Exists(system_ + "/NVDesktop.exe")) << out;
  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  nvplat::RunPendingMoves(/*force=*/true);
  EXPECT_FALSE(PrivateMachine::Exists(system_ + "/NVDesktop.exe"));
}

TEST_F(UninstallTest, CancelChangesNothing) {
  // Snapshots of the registry file's bytes and of every path under the private machine, compared
  // after each cancelled run.
  const std::string registry = PrivateMachine::ReadFile(nvplat::RegistryFilePath());
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(machine_.dir())) files.push_back(entry.path().string());
  std::vector<std::string> boxes;
  // Without a terminal the confirmation takes its default button, Cancel;
  // an explicit Cancel does the same.
  // Either way it exits 1, so a script sees that nothing was removed.
  for (const char* answers : {static_cast<const char*>(nullptr), "Cancel"}) {
    ASSERT_EQ(Uninstall(answers, &boxes), 1);
    EXPECT_EQ(boxes, (std::vector<std::string>{kConfirmBox}));
    EXPECT_EQ(PrivateMachine::ReadFile(nvplat::RegistryFilePath()), registry);
    std::vector<std::string> now;
    for (const auto& entry : fs::recursive_directory_iterator(machine_.dir())) now.push_back(entry.path().string());
    EXPECT_EQ(now, files);
  }
  // The forced run of pending moves must return 0 and leave every program file in place, so
  // neither cancelled run queued a deletion.
  EXPECT_EQ(nvplat::RunPendingMoves(/*force=*/true), 0);
  for (const char* file : kProgramFiles) EXPECT_TRUE(PrivateMachine::Exists(system_ + "/" + file)) << file;
}

// The registry snapshot is taken after the first run, and Uninstall clears the box list, so the
// checks see only what the second run did.
TEST_F(UninstallTest, RunningItTwiceShowsBothMessagesAndChangesNothingMore) {
  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  const std::string registry = PrivateMachine::ReadFile(nvplat::RegistryFilePath());
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  EXPECT_EQ(boxes, (std::vector<std::string>{kConfirmBox, kThanksBox}));
  EXPECT_EQ(PrivateMachine::ReadFile(nvplat::RegistryFilePath()), registry);
  nvplat::RunPendingMoves(/*force=*/true);
  for (const char* file : kProgramFiles) EXPECT_FALSE(PrivateMachine::Exists(system_ + "/" + file)) << file;
}

TEST_F(UninstallTest, ASaveAsKeyKeepsTheProductKey) {
  // A value under SaveAs keeps that subkey, and with it the product key, while the product's other
  // subkeys and its uninstall entry still go.
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\SaveAs\\", "FileSpec", "C:\\docs\\a.txt");
  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\SaveAs"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Configuration"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Status"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nivoras"));
}

TEST_F(UninstallTest, ItsCopyInTheCurrentFolderGoesAndNothingOutsideTheGroupIsTouched) {
  // The test runs outside every drive, so the uninstaller's current folder is
  // C:\ there. A copy of the uninstaller there is marked too.
  PrivateMachine::WriteFile(machine_.c_host() + "/NVRemove.exe", "copy");
  // Without a recorded Start-menu folder the group's place is unknown; a
  // folder of the same name elsewhere on the drive is left alone.
  HKEY key;
  // Deleting the recorded Start-menu location leaves the uninstaller no place for the group.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, "Common Start Menu"), ERROR_SUCCESS);
  RegCloseKey(key);
  // A file in a folder of the same name at the drive root, which must not be taken for the group.
  const std::string lookalike = machine_.c_host() + "/Programs/TESSALY/Nivoras/readme.txt";
  PrivateMachine::WriteFile(lookalike, "someone else's");
  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  EXPECT_EQ(boxes.size(), 2u);
  EXPECT_EQ(PrivateMachine::ReadFile(lookalike), "someone else's");
  // With no recorded location, the real group folder stays as well.
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\Start Menu\\Programs\\TESSALY\\Nivoras\\EULA.txt")));
  nvplat::RunPendingMoves(/*force=*/true);
  // The copy in the current folder is removed at the next start together with the installed one.
  EXPECT_FALSE(PrivateMachine::Exists(machine_.c_host() + "/NVRemove.exe"));
  EXPECT_FALSE(PrivateMachine::Exists(system_ + "/NVRemove.exe"));
}

// Installing again before the pending moves run must withdraw their deletion of the files it puts
// back.
TEST_F(UninstallTest, InstallingAgainBeforeTheRestartKeepsTheProgramFiles) {
  std::vector<std::string> boxes;
  ASSERT_EQ(Uninstall("OK", &boxes), 0);
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", build_, "--no-autostart"}, &out), 0)
      << out;
  // The installer reports each file it saved from the pending deletion, NVMon.exe among them.
  EXPECT_NE(out.find("kept NVMon.exe"), std::string::npos) << out;
  nvplat::RunPendingMoves(/*force=*/true);
  // Every file the installer put back survives the restart; the notes
  // folder's library, which only its own registration installs, still goes.
  for (const char* file : kProgramFiles) {
    // Expects true for every file except NVSpc.dll, which the installer never writes.
    EXPECT_EQ(PrivateMachine::Exists(system_ + "/" + file), std::string(file) != "NVSpc.dll") << file;
  }
}

// What the installer put into the user's home goes with the uninstall: the
// login entries and the links at once; the program files at the next machine
// start, carried out by the entry the uninstaller leaves for the next login,
// which then removes itself and the installer's own files.
TEST_F(UninstallTest, LoginEntriesAndLinksGoAndTheNextLoginFinishesTheUninstall) {
  // HOME is pointed at a private home so the links land inside the private machine.
  const std::string home = machine_.dir() + "/home";
  const char* old_home = getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  // A manual page for the build; the installer links it under .local/share/man/man1.
  PrivateMachine::WriteFile(build_ + "/nvexp.1", "manual");
  std::string out;
  // Without --no-autostart this install writes the login entries, and --link-commands adds command
  // links in .local/bin.
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", build_, "--link-commands"}, &out), 0)
      << out;
  const std::string config = machine_.dir() + "/config";
  const std::string units = config + "/systemd/user";
  ASSERT_TRUE(PrivateMachine::Exists(units + "/nivoras.service"));
  ASSERT_TRUE(fs::is_symlink(home + "/.local/bin/nvexp"));
  // A file the installer did not make, which must survive the removal of the links around it.
  PrivateMachine::WriteFile(home + "/.local/bin/mine", "someone else's");

  std::vector<std::string> boxes;
  int code = Uninstall("OK", &boxes);
  // HOME is restored before the exit code is checked, so a failing check still leaves it restored.
  setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(code, 0);
  for (const std::string& gone :
       {units + "/nivoras.service", units + "/default.target.wants/nivoras.service",
        config + "/autostart/nivoras.desktop", units + "/nivoras-dialogs.service",
        home + "/.local/bin/nvexp", home + "/.local/bin/nvmon", home + "/.local/bin/nvremove",
        home + "/.local/share/man/man1/nvexp.1"}) {
    // symlink_status makes a dangling link count as present, so each link must really be deleted,
    // not just left pointing at removed files.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(PrivateMachine::ReadFile(home + "/.local/bin/mine"), "someone else's");
  const std::string finish = units + "/nivoras-uninstall.service";
  const std::string finish_text = PrivateMachine::ReadFile(finish);
  // The unit left for the next login must run the installed uninstaller with --finish.
  EXPECT_NE(finish_text.find("ExecStart=\"" + system_ + "/NVRemove.exe\" \"--finish\"\n"), std::string::npos)
      << finish_text;
  EXPECT_TRUE(fs::is_symlink(units + "/default.target.wants/nivoras-uninstall.service"));
  EXPECT_TRUE(PrivateMachine::Exists(config + "/autostart/nivoras-uninstall.desktop"));

  // A login without a machine start changes nothing yet.
  ASSERT_EQ(nvtest::RunProgram(system_ + "/NVRemove.exe", {"--finish"}, &out), 0) << out;
  for (const char* file : kProgramFiles) EXPECT_TRUE(PrivateMachine::Exists(system_ + "/" + file)) << file;
  EXPECT_TRUE(PrivateMachine::Exists(finish));

  // The machine starts again: the recorded boot id is no longer the kernel's.
  const std::string list = machine_.root() + "/pending_moves";
  std::string entries = PrivateMachine::ReadFile(list), restarted;
  for (size_t at = 0; at < entries.size();) {
    size_t tab = entries.find('\t', at), end = entries.find('\n', at);
    // Keeps everything from the tab through the newline and replaces only the id: "X\tA\n" becomes
    // "an-earlier-boot\tA\n".
    restarted += "an-earlier-boot" + entries.substr(tab, end - tab + 1);
    at = end + 1;
  }
  PrivateMachine::WriteFile(list, restarted);
  ASSERT_EQ(nvtest::RunProgram(system_ + "/NVRemove.exe", {"--finish"}, &out), 0) << out;
  for (const char* file : kProgramFiles) EXPECT_FALSE(PrivateMachine::Exists(system_ + "/" + file)) << file;
  // Files the installer put in the system folder under their build names go too, checked with
  // symlink_status so a link counts as well.
  for (const char* file : {"libnvplatform.so", "nvexp.1", "libnvdbx.so"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(system_ + "/" + file))) << file;
  }
  for (const std::string& gone : {finish, units + "/default.target.wants/nivoras-uninstall.service",
                                  config + "/autostart/nivoras-uninstall.desktop"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  // The notes stay.
  EXPECT_EQ(PrivateMachine::ReadFile(system_ + "/nv.db"), "notes of " + system_ + "/nv.db");
}

}  // namespace
