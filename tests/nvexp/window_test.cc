// nvexp without arguments: its window published through SetHandle, the
// changed-note notification from another process, the backup command, and
// its end on WM_CLOSE or Ctrl-C.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "notesdb/settings.h"
#include "nvdbx/nvdbx.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/atoms.h"
#include "win32/profile.h"
#include "win32/user.h"

namespace {

using nvtest::PrivateMachine;

class NvexpWindowTest : public nvtest::MachineTest {
 protected:
  // Starts the explorer and waits for its window; the window as published.
  HWND Start() {
    explorer_.emplace(nvtest::Child::Program(nvtest::BinDir() + "/nvexp", {}));
    std::string line;
    EXPECT_TRUE(explorer_->ReadLine(&line)) << "no ready line";
    EXPECT_EQ(line.rfind("nvexp: window 0x", 0), 0u) << line;
    DWORD published = 0;
    EXPECT_TRUE(GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry,
                                         &published, sizeof published, nullptr));
    EXPECT_NE(line.find(Hex(published)), std::string::npos) << line;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(published));
  }
  static std::string Hex(DWORD value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
  }
  // What the note page does after storing a note.
  LRESULT NotifyChanged(HWND window, const std::string& path) {
    ATOM atom = GlobalAddAtomA(path.c_str());
    EXPECT_NE(atom, 0);
    LRESULT result = SendMessageA(window, kNoteChangedMessage, 0, atom);
    GlobalDeleteAtom(atom);
    return result;
  }
  std::optional<nvtest::Child> explorer_;
};

TEST_F(NvexpWindowTest, PrintsTheChangedNoteSentByAnotherProcessAndEndsOnClose) {
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\a.txt"), "a");
  PrivateMachine::WriteFile(machine_.Host("E:\\b.txt"), "b");
  HWND window = Start();
  ASSERT_TRUE(IsWindow(window));
  // The explorer's own process dumps its window: the system menu starts
  // with the item SetHandle put there.
  std::string dump = nvplat::DumpWindowTree(window);
  EXPECT_NE(dump.find("sysmenu: \"Backup Notes\"=1026 | "), std::string::npos) << dump;
  // The notes are stored by this process through the flat API, as the note
  // page stores them, then announced.
  NVDBHANDLE db = QORNVDBConstructor1();
  StartDB("", db);
  ASSERT_EQ(EditNote("C:\\docs\\a.txt", "first\nnote", db), 1);
  TerminateDB(0, db);
  QORNVDBDestructor(db);
  NVDBHANDLE stick = QORNVDBConstructor2("NVUtils", "E:");
  StartDB("nv", stick);
  ASSERT_EQ(EditNote("\\b.txt", "on the stick", stick), 1);
  TerminateDB(0, stick);
  QORNVDBDestructor(stick);

  struct Case {
    const char* path;
    const char* line;
  } cases[] = {{"C:\\docs\\a.txt", "changed: C:\\docs\\a.txt: first note"},
               {"E:\\b.txt", "changed: E:\\b.txt: on the stick"},
               {"C:\\docs\\none.txt", "changed: C:\\docs\\none.txt: (no note)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(NotifyChanged(window, c.path), 1) << c.path;
    std::string line;
    ASSERT_TRUE(explorer_->ReadLine(&line));
    EXPECT_EQ(line, c.line);
  }
  // The explorer kept no atom: the names are gone from the table.
  EXPECT_EQ(GlobalFindAtomA("C:\\docs\\a.txt"), 0);

  ASSERT_TRUE(nvplat::input::Close(window));
  EXPECT_TRUE(explorer_->WaitForLine("nvexp: window closed"));
  EXPECT_EQ(explorer_->Wait(), 0);
  EXPECT_FALSE(IsWindow(window));
  DWORD published = 0;
  EXPECT_FALSE(GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry,
                                        &published, sizeof published, nullptr));
}

TEST_F(NvexpWindowTest, BackupNotesFromTheSystemMenuAndCtrlC) {
  PrivateMachine::WriteFile(machine_.Host("C:\\save\\keep"), "");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\a.txt"), "a");
  setenv("NIVORAS_PICK_FOLDER", "C:\\save", 1);
  HWND window = Start();
  unsetenv("NIVORAS_PICK_FOLDER");
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvexp",
                               {"set", "C:\\docs\\a.txt", "saved note"}, nullptr),
            0);
  ASSERT_TRUE(nvplat::input::ChooseSystemMenuItem(window, kBackupNotesCommand));
  EXPECT_TRUE(explorer_->WaitForLine("backup: C:\\save: done"));
  EXPECT_NE(PrivateMachine::ReadFile(machine_.Host("C:\\save\\nv.db")).find("saved note"),
            std::string::npos);
  explorer_->Kill(SIGINT);
  EXPECT_TRUE(explorer_->WaitForLine("nvexp: window closed"));
  EXPECT_EQ(explorer_->Wait(), 0);
}

}  // namespace
