// The dispatcher on real notes tables and real files of a private machine
// (C: fixed, E: removable).
#include "dispatcher.h"
#include "recordstore/btree.h"
#include "recordstore/io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "nvplat/files.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"
#include "win32/msgbox.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace {

using Notes = std::map<std::string, std::string>;
using nvmon::FileEvent;

Notes Dump(QORNVDB& db) {
  Notes notes;
  for (int rc = db.FindFirstKey(); rc == 1; rc = db.FindNextKey()) notes[db.GetKey()] = db.GetNote();
  return notes;
}

FileEvent Event(uint32_t kind, const std::string& src, const std::string& dst = "") {
  FileEvent e;
  EXPECT_TRUE(nvmon::MakeEvent(kind, src.c_str(), dst.c_str(), &e));
  return e;
}

void SetFileSpec(const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nvnotes::kFileSpecValue, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

std::string FileSpec() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kSaveAsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return "<no key>";
  }
  char buffer[300] = {};
  DWORD size = sizeof buffer;
  RegQueryValueExA(key, nvnotes::kFileSpecValue, nullptr, nullptr,
                   reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return buffer;
}

class DispatcherTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    nvtest::PrivateMachine::WriteFile(machine_.Host("C:\\Windows\\System32") + "/.keep", "");
    nvplat::SetMessageBoxResponder([this](const nvplat::MessageBoxRequest& box) {
      boxes_.push_back(box.caption + "|" + box.text);
      return IDOK;
    });
    capture_ = nvplat::AddDebugCapture([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lines_mutex_);
      lines_.push_back(line);
    });
    main_.StartDB("nv");
    temp_.StartDB("nvtmp");
  }
  void TearDown() override {
    dispatcher_.CloseRemovableDatabases();
    main_.TerminateDB(0);
    temp_.TerminateDB(0);
    nvplat::RemoveDebugCapture(capture_);
    nvplat::SetMessageBoxResponder(nullptr);
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  }
  void Files(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (p.back() == '\\') {
        nvtest::PrivateMachine::WriteFile(machine_.Host(p + ".keep"), "");
        unlink(machine_.Host(p + ".keep").c_str());
      } else {
        nvtest::PrivateMachine::WriteFile(machine_.Host(p), "x");
      }
    }
  }
  // Opens E:'s own table the way another program would, applies f, closes it.
  Notes Removable(const Notes& put = {}) {
    QORNVDB e("Test", "E:");
    e.StartDB("nv");
    for (const auto& [k, v] : put) EXPECT_EQ(e.EditNote(k.c_str(), v.c_str()), 1);
    Notes notes = Dump(e);
    e.TerminateDB(0);
    return notes;
  }
  // Empties the main, temporary and E:'s own table.
  void ClearTables() {
    for (auto* db : {&main_, &temp_}) {
      for (const auto& [k, v] : Dump(*db)) ASSERT_EQ(db->DelNote(k.c_str()), 1);
    }
    QORNVDB e("Test", "E:");
    e.StartDB("nv");
    for (const auto& [k, v] : Dump(e)) ASSERT_EQ(e.DelNote(k.c_str()), 1);
    e.TerminateDB(0);
  }
  void Put(QORNVDB& db, const Notes& notes) {
    for (const auto& [k, v] : notes) ASSERT_EQ(db.EditNote(k.c_str(), v.c_str()), 1);
  }
  // Dispatches a rename as if it had been reported half a second ago.
  void Dispatch(const FileEvent& e) { dispatcher_.Dispatch(e, GetTickCount() - 600); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lines_mutex_);
    return lines_;
  }
  // Whether some line written so far contains `text`.
  bool SomeLineSays(const std::string& text) {
    std::vector<std::string> lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    });
  }

  QORNVDB main_{"NVMon", nullptr};
  QORNVDB temp_{"NVMon", nullptr, 1};
  int failures_ = 0;
  nvmon::Dispatcher dispatcher_{&main_, &temp_, [this] { ++failures_; }};
  std::vector<std::string> boxes_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  int capture_ = 0;
};

struct Case {
  const char* name;
  std::vector<std::string> files;  // items that exist after the event ("...\" a folder)
  Notes main_before, removable_before, temp_before;
  uint32_t kind;
  const char* src;
  const char* dst;
  Notes main_after, removable_after, temp_after;
  const char* line;  // the trace line the event writes
};

const Case kCases[] = {
    {"renamed file", {"C:\\new.txt"}, {{"C:\\old.txt", "n"}, {"C:\\keep", "k"}}, {}, {},
     nvmon::FS_RENAME_LOCAL_FILE, "C:\\old.txt", "C:\\new.txt",
     {{"C:\\new.txt", "n"}, {"C:\\keep", "k"}}, {}, {},
     "FS_RENAME_LOCAL_FILE: C:\\old.txt -> C:\\new.txt\n"},
    {"renamed folder carries the notes inside",
     {"C:\\b\\x.txt", "C:\\b\\sub\\y.txt", "C:\\b\\empty\\"},
     {{"C:\\a", "A"}, {"C:\\a\\x.txt", "X"}, {"C:\\a\\sub\\y.txt", "Y"}, {"C:\\a\\sub", "S"},
      {"C:\\ab", "other"}},
     {}, {}, nvmon::FS_RENAME_LOCAL_DIR, "C:\\a", "C:\\b",
     {{"C:\\b", "A"}, {"C:\\b\\x.txt", "X"}, {"C:\\b\\sub\\y.txt", "Y"}, {"C:\\b\\sub", "S"},
      {"C:\\ab", "other"}},
     {}, {}, "FS_RENAME_LOCAL_DIR: C:\\a -> C:\\b\n"},
    {"rename onto an item with a note replaces that note", {"C:\\dst.txt"},
     {{"C:\\src.txt", "S"}, {"C:\\dst.txt", "D"}}, {}, {}, nvmon::FS_RENAME_LOCAL_FILE,
     "C:\\src.txt", "C:\\dst.txt", {{"C:\\dst.txt", "S"}}, {}, {}, nullptr},
    {"rename changing only the case keeps the note", {"C:\\Name.txt"},
     {{"C:\\name.txt", "N"}}, {}, {}, nvmon::FS_RENAME_LOCAL_FILE, "C:\\name.txt",
     "C:\\Name.txt", {{"C:\\Name.txt", "N"}}, {}, {}, nullptr},
    {"rename of a folder over one with notes inside", {"C:\\b\\x.txt"},
     {{"C:\\a\\x.txt", "new"}, {"C:\\b\\x.txt", "stale"}}, {}, {}, nvmon::FS_RENAME_LOCAL_DIR,
     "C:\\a", "C:\\b", {{"C:\\b\\x.txt", "new"}}, {}, {}, nullptr},
    {"move within a drive", {"C:\\d\\f.txt"}, {{"C:\\f.txt", "F"}}, {}, {},
     nvmon::FS_MOVE_INTRADRIVE, "C:\\f.txt", "C:\\d\\f.txt", {{"C:\\d\\f.txt", "F"}}, {}, {},
     "FS_MOVE_INTRADRIVE: C:\\f.txt -> C:\\d\\f.txt\n"},
    {"move onto a path with a note: both carry the source's note", {"C:\\dst"},
     {{"C:\\src", "S"}, {"C:\\dst", "D"}}, {}, {}, nvmon::FS_MOVE_INTRADRIVE, "C:\\src",
     "C:\\dst", {{"C:\\src", "S"}, {"C:\\dst", "S"}}, {}, {}, nullptr},
    {"recycled folder walks its contents", {"C:\\bin\\d\\in.txt"},
     {{"C:\\d", "D"}, {"C:\\d\\in.txt", "I"}}, {}, {}, nvmon::FS_RECYCLE, "C:\\d", "C:\\bin\\d",
     {{"C:\\bin\\d", "D"}, {"C:\\bin\\d\\in.txt", "I"}}, {}, {},
     "FS_RECYCLE: C:\\d -> C:\\bin\\d\n"},
    {"move to another drive does not walk", {"C:\\b\\x"}, {{"C:\\a", "A"}, {"C:\\a\\x", "X"}},
     {}, {}, nvmon::FS_MOVE, "C:\\a", "C:\\b", {{"C:\\b", "A"}, {"C:\\a\\x", "X"}}, {}, {},
     "FS_MOVE: C:\\a -> C:\\b\n"},
    {"copy", {"C:\\src", "C:\\copy"}, {{"C:\\src", "S"}}, {}, {}, nvmon::FS_COPY, "C:\\src",
     "C:\\copy", {{"C:\\src", "S"}, {"C:\\copy", "S"}}, {}, {},
     "FS_COPY: C:\\src -> C:\\copy\n"},
    {"delete of an item that still exists", {"C:\\here"}, {{"C:\\here", "H"}}, {}, {},
     nvmon::FS_DELETE, "C:\\here", "", {{"C:\\here", "H"}}, {}, {}, "FS_DELETE: C:\\here\n"},
    {"delete parks the note", {}, {{"C:\\gone", "G"}, {"C:\\gone\\in", "I"}}, {}, {},
     nvmon::FS_DELETE, "C:\\gone", "", {{"C:\\gone\\in", "I"}}, {}, {{"C:\\gone", "G"}},
     nullptr},
    {"add gives a parked note back and keeps it parked", {"C:\\back.txt"}, {}, {},
     {{"C:\\back.txt", "P"}}, nvmon::FS_ADD, "C:\\back.txt", "", {{"C:\\back.txt", "P"}}, {},
     {{"C:\\back.txt", "P"}}, "FS_ADD: C:\\back.txt\n"},
    {"debug info writes its line only", {}, {{"C:\\a", "A"}}, {}, {}, nvmon::FS_DEBUGINFO,
     "driver says hello", "", {{"C:\\a", "A"}}, {}, {}, "FS_DEBUGINFO: driver says hello\n"},
    {"move to the removable drive", {"E:\\a.txt"}, {{"C:\\a.txt", "S"}}, {}, {}, nvmon::FS_MOVE,
     "C:\\a.txt", "E:\\a.txt", {}, {{"\\a.txt", "S"}}, {}, nullptr},
    {"move back from the removable drive", {"C:\\a.txt"}, {}, {{"\\a.txt", "S"}}, {},
     nvmon::FS_MOVE, "E:\\a.txt", "C:\\a.txt", {{"C:\\a.txt", "S"}}, {}, {}, nullptr},
    {"copy to the removable drive", {"C:\\a.txt", "E:\\a.txt"}, {{"C:\\a.txt", "S"}}, {}, {},
     nvmon::FS_COPY, "C:\\a.txt", "E:\\a.txt", {{"C:\\a.txt", "S"}}, {{"\\a.txt", "S"}}, {},
     nullptr},
    {"folder renamed on the removable drive", {"E:\\b\\f"}, {},
     {{"\\a", "A"}, {"\\a\\f", "F"}}, {}, nvmon::FS_RENAME_LOCAL_DIR, "E:\\a", "E:\\b", {},
     {{"\\b", "A"}, {"\\b\\f", "F"}}, {}, nullptr},
    {"folder moved from the removable drive by the recycle path walks across",
     {"C:\\b\\f"}, {}, {{"\\a", "A"}, {"\\a\\f", "F"}}, {}, nvmon::FS_RESTORE, "E:\\a", "C:\\b",
     {{"C:\\b", "A"}, {"C:\\b\\f", "F"}}, {}, {}, nullptr},
    {"delete on the removable drive parks under the full path", {}, {}, {{"\\x", "X"}}, {},
     nvmon::FS_DELETE, "E:\\x", "", {}, {}, {{"E:\\x", "X"}}, nullptr},
    {"add on the removable drive gives back under the drive's key", {"E:\\x"}, {}, {},
     {{"E:\\x", "X"}}, nvmon::FS_ADD, "E:\\x", "", {}, {{"\\x", "X"}}, {{"E:\\x", "X"}},
     nullptr},
};

TEST_F(DispatcherTest, EachKindMovesNotesAsItsItemMoved) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh state for every case.
    ClearTables();
    ASSERT_FALSE(HasFatalFailure());
    std::string cmd = "rm -rf " + machine_.c_host() + "/[a-v]* " + machine_.c_host() +
                      "/[x-z]* " + machine_.e_host() + "/[a-m]* " + machine_.e_host() + "/[o-z]*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Files(c.files);
    Put(main_, c.main_before);
    Put(temp_, c.temp_before);
    Removable(c.removable_before);
    lines_.clear();

    Dispatch(Event(c.kind, c.src, c.dst));

    EXPECT_EQ(Dump(main_), c.main_after);
    EXPECT_EQ(Removable(), c.removable_after);
    EXPECT_EQ(Dump(temp_), c.temp_after);
    if (c.line != nullptr) {
      auto lines = Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
  }
  EXPECT_EQ(failures_, 0);
}

// Names on disk differ where keys do not: report.txt and Report.txt are two
// items, but a lookup of either key finds the other's note. An event about
// one of them must leave the note of the other, which still exists, alone.
TEST_F(DispatcherTest, CaseTwinsKeepTheirOwnNotes) {
  struct TwinCase {
    const char* name;
    std::vector<std::string> files;  // in a fresh folder C:\t
    Notes main_before, temp_before;
    uint32_t kind;
    const char* src;
    const char* dst;
    Notes main_after, temp_after;
  };
  const TwinCase cases[] = {
      {"deleting report.txt leaves the note of Report.txt", {"C:\\t\\Report.txt"},
       {{"C:\\t\\Report.txt", "R"}}, {}, nvmon::FS_DELETE, "C:\\t\\report.txt", "",
       {{"C:\\t\\Report.txt", "R"}}, {}},
      {"renaming x leaves the note of X", {"C:\\t\\X", "C:\\t\\y"},
       {{"C:\\t\\X", "big"}}, {}, nvmon::FS_RENAME_LOCAL_FILE, "C:\\t\\x",
       "C:\\t\\y", {{"C:\\t\\X", "big"}}, {}},
      {"a rename onto a twin's key leaves both notes",
       {"C:\\t\\Report.txt", "C:\\t\\report.txt"},
       {{"C:\\t\\a.txt", "A"}, {"C:\\t\\Report.txt", "R"}}, {},
       nvmon::FS_RENAME_LOCAL_FILE, "C:\\t\\a.txt", "C:\\t\\report.txt",
       {{"C:\\t\\a.txt", "A"}, {"C:\\t\\Report.txt", "R"}}, {}},
      {"a move onto a twin's key leaves both notes", {"C:\\t\\D", "C:\\t\\d"},
       {{"C:\\t\\s", "S"}, {"C:\\t\\D", "big D"}}, {}, nvmon::FS_MOVE_INTRADRIVE,
       "C:\\t\\s", "C:\\t\\d", {{"C:\\t\\s", "S"}, {"C:\\t\\D", "big D"}}, {}},
      {"a copy onto a twin's key leaves its note", {"C:\\t\\s", "C:\\t\\D", "C:\\t\\d"},
       {{"C:\\t\\s", "S"}, {"C:\\t\\D", "big D"}}, {}, nvmon::FS_COPY, "C:\\t\\s",
       "C:\\t\\d", {{"C:\\t\\s", "S"}, {"C:\\t\\D", "big D"}}, {}},
      {"a copy of x does not copy the note of X", {"C:\\t\\X", "C:\\t\\x", "C:\\t\\c"},
       {{"C:\\t\\X", "big"}}, {}, nvmon::FS_COPY, "C:\\t\\x", "C:\\t\\c",
       {{"C:\\t\\X", "big"}}, {}},
      {"renaming folder dir leaves the notes inside its twin Dir",
       {"C:\\t\\Dir\\f", "C:\\t\\new\\g"},
       {{"C:\\t\\Dir\\f", "in Dir"}, {"C:\\t\\dir\\g", "in dir"}}, {},
       nvmon::FS_RENAME_LOCAL_DIR, "C:\\t\\dir", "C:\\t\\new",
       {{"C:\\t\\Dir\\f", "in Dir"}, {"C:\\t\\new\\g", "in dir"}}, {}},
      {"a rename onto a twin folder's contents leaves their notes",
       {"C:\\t\\b\\F", "C:\\t\\b\\f"},
       {{"C:\\t\\a\\f", "new f"}, {"C:\\t\\b\\F", "big F"}}, {},
       nvmon::FS_RENAME_LOCAL_DIR, "C:\\t\\a", "C:\\t\\b",
       {{"C:\\t\\a\\f", "new f"}, {"C:\\t\\b\\F", "big F"}}, {}},
      {"an added twin is not given the note parked for another name",
       {"C:\\t\\Report.txt", "C:\\t\\report.txt"}, {{"C:\\t\\Report.txt", "R"}},
       {{"C:\\t\\report.txt", "parked"}}, nvmon::FS_ADD, "C:\\t\\report.txt", "",
       {{"C:\\t\\Report.txt", "R"}}, {{"C:\\t\\report.txt", "parked"}}},
      {"a case-only rename without a twin still moves the note", {"C:\\t\\Name.txt"},
       {{"C:\\t\\name.txt", "N"}}, {}, nvmon::FS_RENAME_LOCAL_FILE, "C:\\t\\name.txt",
       "C:\\t\\Name.txt", {{"C:\\t\\Name.txt", "N"}}, {}},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* db : {&main_, &temp_}) {
      for (const auto& [k, v] : Dump(*db)) ASSERT_EQ(db->DelNote(k.c_str()), 1);
    }
    ASSERT_EQ(system(("rm -rf " + machine_.Host("C:\\t")).c_str()), 0);
    Files(c.files);
    Put(main_, c.main_before);
    Put(temp_, c.temp_before);
    lines_.clear();

    Dispatch(Event(c.kind, c.src, c.dst));

    EXPECT_EQ(Dump(main_), c.main_after);
    EXPECT_EQ(Dump(temp_), c.temp_after);
  }
  EXPECT_EQ(failures_, 0);
}

TEST_F(DispatcherTest, KindsWithoutHandlingChangeNothingAndWriteNoLine) {
  Files({"C:\\b"});
  Put(main_, {{"C:\\a", "A"}});
  for (uint32_t kind : {0u, 2u, 3u, 4u, 15u, 0xFFFFFFFFu}) {
    lines_.clear();
    Dispatch(Event(kind, "C:\\a", "C:\\b"));
    EXPECT_EQ(Dump(main_), (Notes{{"C:\\a", "A"}})) << kind;
    for (const auto& line : Lines()) EXPECT_EQ(line.find("FS_"), std::string::npos) << line;
  }
}

TEST_F(DispatcherTest, SaveDialogNoteFollowsTheCreatedFileAndTheValueIsConsumed) {
  Files({"C:\\docs\\letter.doc", "C:\\other.txt"});
  Put(main_, {{"C:\\docs\\letter", "L"}});
  Put(temp_, {{"C:\\other.txt", "parked"}});

  // Another file appears first: the value is used up, nothing moves, and the
  // parked-note step is skipped for that event.
  SetFileSpec("C:\\docs\\letter");
  Dispatch(Event(nvmon::FS_ADD, "C:\\other.txt"));
  EXPECT_EQ(FileSpec(), "");
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\docs\\letter", "L"}}));

  SetFileSpec("C:\\DOCS\\letter");
  lines_.clear();
  Dispatch(Event(nvmon::FS_ADD, "C:\\docs\\letter.doc"));
  EXPECT_EQ(FileSpec(), "");
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\docs\\letter.doc", "L"}}));
  auto lines = Lines();
  for (const char* want : {"SaveAs contains C:\\DOCS\\letter\n",
                           "Result for findKey, C:\\DOCS\\letter = 2\n",
                           "FS_ADD: C:\\docs\\letter.doc, C:\\DOCS\\letter\n"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }

  // An empty value counts as none: the parked note comes back.
  Dispatch(Event(nvmon::FS_ADD, "C:\\other.txt"));
  EXPECT_EQ(Dump(main_)["C:\\other.txt"], "parked");
}

// A save whose file was never created leaves its path behind; the next
// added file takes the note only if it is the file the dialog named (or
// that name with the extension a program adds to a name without one).
TEST_F(DispatcherTest, SaveDialogNoteGoesOnlyToTheFileTheDialogNamed) {
  struct Case {
    const char* saved;
    const char* added;
    bool moves;
  } cases[] = {
      {"C:\\docs\\letter.txt", "C:\\docs\\letter.txt.bak", false},
      {"C:\\docs\\a", "C:\\docs\\abc.txt", false},
      {"C:\\docs\\letter", "C:\\docs\\letter.doc.orig", false},
      {"C:\\docs\\letter", "C:\\docs\\letter.\\x", false},
      {"C:\\docs\\letter", "C:\\docs\\letter.", false},
      {"C:\\docs\\letter", "C:\\docs\\letter.doc", true},
      {"C:\\docs\\Letter.txt", "C:\\docs\\letter.txt", true},
  };
  for (const auto& c : cases) {
    Files({c.added});
    for (const auto& [key, note] : Dump(main_)) main_.DelNote(key.c_str());
    Put(main_, {{c.saved, "typed"}});
    SetFileSpec(c.saved);
    Dispatch(Event(nvmon::FS_ADD, c.added));
    EXPECT_EQ(FileSpec(), "") << c.added;
    Notes want = c.moves ? Notes{{c.added, "typed"}} : Notes{{c.saved, "typed"}};
    EXPECT_EQ(Dump(main_), want) << c.saved << " then " << c.added;
  }
}

TEST_F(DispatcherTest, PendingDeletionBecomesADeleteOnTheSecondTick) {
  Put(main_, {{"C:\\gone.txt", "G"}});
  ASSERT_TRUE(dispatcher_.AddPendingDeletion("C:\\gone.txt"));
  EXPECT_EQ(dispatcher_.FindPendingDeletion("c:\\GONE.txt"), nvmon::FS_MOVE);
  EXPECT_EQ(dispatcher_.FindPendingDeletion("C:\\other.txt"), nvmon::FS_COPY);
  dispatcher_.AgePendingDeletions();
  EXPECT_EQ(dispatcher_.PendingCount(), 1u);
  EXPECT_EQ(Dump(main_).size(), 1u);
  ASSERT_TRUE(dispatcher_.AddPendingDeletion("C:\\later.txt"));
  dispatcher_.AgePendingDeletions();
  EXPECT_EQ(dispatcher_.PendingCount(), 1u);  // the later one waits a tick more
  EXPECT_EQ(Dump(main_), Notes{});
  EXPECT_EQ(Dump(temp_), (Notes{{"C:\\gone.txt", "G"}}));
  dispatcher_.AgePendingDeletions();
  EXPECT_EQ(dispatcher_.PendingCount(), 0u);
}

// The file-name and folder-name watches report independently, so an event
// can come before or after a folder move it followed or preceded on disk.
// Each case: events in the order they are handled, the notes afterwards.
TEST_F(DispatcherTest, EventsHandledOutOfOrderAroundAFolderMoveKeepNotesWithTheirItems) {
  // Happened after the folder move a -> b, handled before it: a file moved out
  // of b, then renamed again; its note follows once the walk brought it.
  Files({"C:\\b\\", "C:\\out\\z.txt"});
  Put(main_, {{"C:\\a", "A"}, {"C:\\a\\x.txt", "X"}});
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\b\\x.txt", "C:\\out\\y.txt"));
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\out\\y.txt", "C:\\out\\z.txt"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\a", "A"}, {"C:\\a\\x.txt", "X"}}));
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\a", "C:\\b"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\b", "A"}, {"C:\\out\\z.txt", "X"}}));

  // Happened before the folder move c -> d, handled after it: a rename inside
  // c and a deletion in c find their notes where the walk put them.
  Files({"C:\\d\\y.txt"});
  Put(main_, {{"C:\\c\\x.txt", "CX"}, {"C:\\c\\gone.txt", "G"}});
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\c", "C:\\d"));
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\c\\x.txt", "C:\\c\\y.txt"));
  Dispatch(Event(nvmon::FS_DELETE, "C:\\c\\gone.txt"));
  EXPECT_EQ(Dump(main_),
            (Notes{{"C:\\b", "A"}, {"C:\\out\\z.txt", "X"}, {"C:\\d\\y.txt", "CX"}}));
  EXPECT_EQ(Dump(temp_), (Notes{{"C:\\d\\gone.txt", "G"}}));

  // Moved into folder g before g -> h, handled after it: the note goes where
  // the item is now, below h.
  Files({"C:\\h\\in.txt"});
  Put(main_, {{"C:\\src.txt", "S"}});
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\g", "C:\\h"));
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\src.txt", "C:\\g\\in.txt"));
  Notes after = Dump(main_);
  EXPECT_EQ(after["C:\\h\\in.txt"], "S");
  EXPECT_EQ(after.count("C:\\g\\in.txt"), 0u);

  // Removed before the folder move e -> f and still a pending deletion when
  // the walk runs: its note stays for the deletion to park. A later event of
  // the old path never takes the note of an item that is there at the new one.
  Files({"C:\\f\\back.txt"});
  Put(main_, {{"C:\\e\\gone\\in.txt", "IN"}, {"C:\\e\\gone", "GONE"}, {"C:\\e\\back.txt", "B"}});
  ASSERT_TRUE(dispatcher_.AddPendingDeletion("C:\\e\\gone"));
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\e", "C:\\f"));
  dispatcher_.AgePendingDeletions();
  dispatcher_.AgePendingDeletions();
  Notes main = Dump(main_);
  EXPECT_EQ(main.count("C:\\e\\gone\\in.txt"), 1u);
  EXPECT_EQ(main.count("C:\\f\\back.txt"), 1u);
  EXPECT_EQ(Dump(temp_).count("C:\\e\\gone"), 1u);
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\e\\back.txt", "C:\\e\\other.txt"));
  EXPECT_EQ(Dump(main_).count("C:\\f\\back.txt"), 1u);  // the item is there: not its note
  EXPECT_EQ(failures_, 0);
}

TEST_F(DispatcherTest, RenameWaitsHalfASecondFromItsReport) {
  Files({"C:\\b"});
  Put(main_, {{"C:\\a", "A"}});
  DWORD t0 = GetTickCount();
  dispatcher_.Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\a", "C:\\b"), t0);
  EXPECT_GE(GetTickCount() - t0, 450u);
  // On disk too: a rename whose old name is there again is not a rename.
  ASSERT_EQ(rename(machine_.Host("C:\\b").c_str(), machine_.Host("C:\\c").c_str()), 0);
  t0 = GetTickCount();
  dispatcher_.Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\b", "C:\\c"), t0 - 500);
  EXPECT_LT(GetTickCount() - t0, 400u);
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\c", "A"}}));
}

TEST_F(DispatcherTest, OwnTableFilesAreRecognised) {
  Removable();  // creates E:\nv.db and E:\nv.idx
  std::string main_base = main_.dbBasePath;
  struct {
    std::string path;
    bool own;
  } cases[] = {
      {main_base + ".db", true}, {main_base + ".IDX", true}, {main_base + ".txt", false},
      {std::string(temp_.dbBasePath) + ".idx", true}, {"E:\\nv.db", true},
      {"e:\\NV.idx", true}, {"C:\\nv.db", false}, {"E:\\dir\\nv.db", false}, {"E:\\nv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatcher_.IsOwnFile(c.path.c_str()), c.own) << c.path;
}

TEST_F(DispatcherTest, DatabaseFailureIsShownAndEndsTheMonitor) {
  // E:'s table cannot be opened (a folder stands where its data file goes):
  // the failure is shown once and handed to the monitor, nothing changes.
  ASSERT_EQ(mkdir((machine_.e_host() + "/nv.db").c_str(), 0700), 0);
  nvnotes::RetrySleepFn previous = nvnotes::SetRetrySleep([](DWORD) {});  // no 10 s pause
  Files({"C:\\a"});
  Put(main_, {{"C:\\a", "A"}});
  Dispatch(Event(nvmon::FS_COPY, "C:\\a", "E:\\a"));
  nvnotes::SetRetrySleep(previous);
  EXPECT_EQ(failures_, 1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("QOR Nivoras|", 0), 0u) << boxes_[0];
  boxes_.clear();
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\a", "A"}}));
}

// "C:\\" and folders of 99 letters down to a path of exactly `length`
// characters (host names stay below the host's 255-byte limit).
std::string LongPath(char letter, size_t length) {
  std::string path = "C:\\";
  while (length - path.size() > 100) path += std::string(99, letter) + "\\";
  return path + std::string(length - path.size(), letter);
}

TEST_F(DispatcherTest, ANewPathTooLongForTheTableLeavesTheNoteAndTheMonitorRunning) {
  // The longest key the table takes, then one character more, for a file
  // and for a note inside a renamed folder.
  const size_t longest = nvstore::CbLargestKey() - 2;
  for (size_t length : {longest, longest + 1}) {
    SCOPED_TRACE(length);
    for (const auto& [k, v] : Dump(main_)) ASSERT_EQ(main_.DelNote(k.c_str()), 1);
    const std::string file = LongPath('f', length);
    Files({file});
    Put(main_, {{"C:\\a", "A"}});
    Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\a", file));
    bool fits = length <= longest;
    EXPECT_EQ(Dump(main_), (fits ? Notes{{file, "A"}} : Notes{{"C:\\a", "A"}}));

    const std::string folder = LongPath('d', length - 2);  // + "\\x" = length
    Files({folder + "\\x"});
    Put(main_, {{"C:\\src", "S"}, {"C:\\src\\x", "X"}});
    Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\src", folder));
    Notes after = Dump(main_);
    EXPECT_EQ(after.count(folder), 1u);
    EXPECT_EQ(after.count(fits ? folder + "\\x" : "C:\\src\\x"), 1u);
    EXPECT_EQ(failures_, 0);
  }
}

int g_flushes = 0;
int g_fail_flush_number = 0;  // this flush fails (0: none)
SysIoTable g_real_io;
int CountFlush(int32_t h) {
  return ++g_flushes == g_fail_flush_number ? -1 : g_real_io.sysflush(h);
}

TEST_F(DispatcherTest, AFolderWalkStoresItsNotesAFewHundredAtATimeAndRedoesAUnitThatFailed) {
  const int notes = 600;
  Notes put, moved;
  for (int i = 0; i < notes; ++i) {
    std::string name = "\\f" + std::to_string(i);
    put["C:\\src" + name] = "n" + std::to_string(i);
    moved["C:\\dst" + name] = "n" + std::to_string(i);
  }
  Put(main_, put);
  Files({"C:\\dst\\"});
  g_real_io = sysio;
  sysio.sysflush = CountFlush;
  struct Run {
    const char* name;
    int fail_flush;  // which flush of the walk fails
  };
  for (const Run& run : {Run{"every unit stored", 0}, Run{"the first unit's commit fails", 1}}) {
    SCOPED_TRACE(run.name);
    g_flushes = 0;
    g_fail_flush_number = run.fail_flush;
    Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\src", "C:\\dst"));
    EXPECT_EQ(Dump(main_), moved);
    if (run.fail_flush == 0) {
      // Three units of at most 256 notes, and a checkpoint now and then;
      // one note at a time would have cost 600.
      EXPECT_LE(g_flushes, 20);
    } else {
      // The failed unit's notes were moved again one by one.
      EXPECT_GE(g_flushes, 256);
      EXPECT_TRUE(SomeLineSays("moving them one by one"));
    }
    EXPECT_EQ(failures_, 0);
    // Back for the next run.
    sysio.sysflush = g_real_io.sysflush;
    // On disk too: a folder whose old name is there again was copied.
    ASSERT_EQ(rename(machine_.Host("C:\\dst").c_str(), machine_.Host("C:\\src").c_str()), 0);
    Dispatch(Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\dst", "C:\\src"));
    ASSERT_EQ(Dump(main_), put);
    ASSERT_EQ(rename(machine_.Host("C:\\src").c_str(), machine_.Host("C:\\dst").c_str()), 0);
    sysio.sysflush = CountFlush;
  }
  sysio = g_real_io;
}

// Renames, moves and deletions due at the same time are stored as one unit:
// a burst of renames costs a few flushes, not one per rename; a unit whose
// commit fails left nothing behind and its events are handled again one by
// one, so every note still ends under its new name.
TEST_F(DispatcherTest, EventsDueTogetherAreStoredAsOneUnitAndRedoneOneByOneIfItFails) {
  const int renames = 200;
  Notes put, renamed;
  std::vector<std::string> files;
  for (int i = 0; i < renames; ++i) {
    put["C:\\burst\\img" + std::to_string(i) + ".jpg"] = "n" + std::to_string(i);
    renamed["C:\\burst\\photo" + std::to_string(i) + ".jpg"] = "n" + std::to_string(i);
    files.push_back("C:\\burst\\photo" + std::to_string(i) + ".jpg");
  }
  put["C:\\gone.txt"] = "parked";
  Files(files);
  g_real_io = sysio;
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail ? "the unit's commit fails" : "stored together");
    for (const auto& [k, v] : Dump(main_)) ASSERT_EQ(main_.DelNote(k.c_str()), 1);
    Put(main_, put);
    std::vector<std::pair<nvmon::FileEvent, uint32_t>> due;
    for (int i = 0; i < renames; ++i) {
      due.emplace_back(Event(nvmon::FS_RENAME_LOCAL_FILE,
                             "C:\\burst\\img" + std::to_string(i) + ".jpg",
                             "C:\\burst\\photo" + std::to_string(i) + ".jpg"),
                       GetTickCount() - 600);
    }
    // (A deletion parks its note in the temporary table, whose own flush
    // would be the one to fail: it goes with the unit that is stored.)
    if (!fail) due.emplace_back(Event(nvmon::FS_DELETE, "C:\\gone.txt"), GetTickCount() - 600);
    g_flushes = 0;
    g_fail_flush_number = fail;
    sysio.sysflush = CountFlush;
    dispatcher_.DispatchTogether(due);
    sysio.sysflush = g_real_io.sysflush;
    Notes expected = renamed;
    if (fail) expected["C:\\gone.txt"] = "parked";
    EXPECT_EQ(Dump(main_), expected);
    EXPECT_EQ(Dump(temp_).count("C:\\gone.txt"), fail ? 0u : 1u);
    if (!fail) {
      EXPECT_LE(g_flushes, 10);  // one per rename would be 200
    } else {
      EXPECT_GE(g_flushes, renames);
      EXPECT_TRUE(SomeLineSays("storing them one by one"));
    }
    EXPECT_EQ(failures_, 0);
    for (const auto& [k, v] : Dump(temp_)) ASSERT_EQ(temp_.DelNote(k.c_str()), 1);
  }
  sysio = g_real_io;
}

// Deletions that become due at the same tick are stored together too: each
// note is parked with its own flush of the temporary table, and the main
// table loses them all with a few flushes, not one per deletion. When that
// unit's commit fails, the deletions are made again one by one: every note
// ends parked and out of the main table.
int g_main_flushes_to_fail = 0;  // the main table's flushes fail while above 0
int CountFlushFailingMain(int32_t h) {
  ++g_flushes;
  std::string path = nvplat::FileHostPath(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
  bool main_table = path.size() > 7 && path.compare(path.size() - 7, 7, "/nv.jnl") == 0;
  if (main_table && g_main_flushes_to_fail > 0) {
    --g_main_flushes_to_fail;
    return -1;
  }
  return g_real_io.sysflush(h);
}

TEST_F(DispatcherTest, DeletionsDueAtOneTickAreStoredAsOneUnitAndRedoneOneByOneIfItFails) {
  const int deletions = 100;
  Notes put, parked;
  for (int i = 0; i < deletions; ++i) {
    put["C:\\old\\f" + std::to_string(i)] = "n" + std::to_string(i);
  }
  g_real_io = sysio;
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail ? "the main table's commit fails" : "stored together");
    Put(main_, put);
    for (int i = 0; i < deletions; ++i) {
      ASSERT_TRUE(dispatcher_.AddPendingDeletion(("C:\\old\\f" + std::to_string(i)).c_str()));
    }
    dispatcher_.AgePendingDeletions();
    ASSERT_EQ(Dump(main_), put);  // one tick: not due yet
    g_flushes = 0;
    g_main_flushes_to_fail = fail;
    sysio.sysflush = CountFlushFailingMain;
    dispatcher_.AgePendingDeletions();
    sysio.sysflush = g_real_io.sysflush;
    EXPECT_EQ(dispatcher_.PendingCount(), 0u);
    EXPECT_EQ(Dump(main_), Notes{});
    EXPECT_EQ(Dump(temp_), put);
    if (!fail) {
      // One park each, and the main table's few; one deletion at a time
      // would have cost two flushes each.
      EXPECT_LE(g_flushes, deletions + 10);
    } else {
      EXPECT_TRUE(SomeLineSays("storing them one by one"));
    }
    EXPECT_EQ(failures_, 0);
    for (const auto& [k, v] : Dump(temp_)) ASSERT_EQ(temp_.DelNote(k.c_str()), 1);
  }
  sysio = g_real_io;
}

}  // namespace

namespace {

// Sets a host file's modification time (seconds since the epoch).
void SetTime(const std::string& host, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << host;
}

}  // namespace

// An editor's save seen as renames and additions keeps the note on the name
// the user sees, and gives none to the renamed-aside file; a real rename still
// moves it. Each case: files after the events, notes before, events in the
// order they are handled, notes after.
TEST_F(DispatcherTest, SavesThatRenameTheOriginalAsideKeepTheNoteOnTheOriginalName) {
  struct SaveCase {
    const char* name;
    std::vector<std::string> files;
    Notes before;
    std::vector<FileEvent> events;
    Notes after;
  };
  const SaveCase cases[] = {
      {"renamed aside, new file written before the rename is handled", {"C:\\s\\f", "C:\\s\\f~"},
       {{"C:\\s\\f", "F"}},
       {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\s\\f~"),
        Event(nvmon::FS_ADD, "C:\\s\\f")},
       {{"C:\\s\\f", "F"}}},
      {"renamed aside, new file written, backup removed", {"C:\\s\\f"}, {{"C:\\s\\f", "F"}},
       {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\s\\f~"),
        Event(nvmon::FS_ADD, "C:\\s\\f"), Event(nvmon::FS_DELETE, "C:\\s\\f~")},
       {{"C:\\s\\f", "F"}}},
      {"temporary file renamed over the original", {"C:\\s\\f"}, {{"C:\\s\\f", "F"}},
       {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\sedX1", "C:\\s\\f")}, {{"C:\\s\\f", "F"}}},
      {"a real rename moves the note", {"C:\\s\\g"}, {{"C:\\s\\f", "F"}},
       {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\s\\g")}, {{"C:\\s\\g", "F"}}},
      {"rotation: the new file's note comes onto the name, the old one's goes aside",
       {"C:\\s\\log", "C:\\s\\log.1"}, {{"C:\\s\\log", "OLD"}, {"C:\\s\\log.new", "NEW"}},
       {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\log", "C:\\s\\log.1"),
        Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\log.new", "C:\\s\\log")},
       {{"C:\\s\\log", "NEW"}, {"C:\\s\\log.1", "OLD"}}},
      {"old name back after a rename to another folder: a copy", {"C:\\s\\f", "C:\\t\\f"},
       {{"C:\\s\\f", "F"}}, {Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\t\\f")},
       {{"C:\\s\\f", "F"}, {"C:\\t\\f", "F"}}},
      {"a folder renamed aside and made again is a copy, not a save",
       {"C:\\s\\d\\", "C:\\s\\d.old\\x"}, {{"C:\\s\\d", "D"}, {"C:\\s\\d\\x", "X"}},
       {Event(nvmon::FS_RENAME_LOCAL_DIR, "C:\\s\\d", "C:\\s\\d.old")},
       {{"C:\\s\\d", "D"}, {"C:\\s\\d.old", "D"}, {"C:\\s\\d\\x", "X"}}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTables();
    ASSERT_FALSE(HasFatalFailure());
    std::string cmd = "rm -rf " + machine_.c_host() + "/s " + machine_.c_host() + "/t";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Files(c.files);
    Put(main_, c.before);
    for (const FileEvent& e : c.events) Dispatch(e);
    dispatcher_.AgePendingDeletions();
    EXPECT_EQ(Dump(main_), c.after);
    EXPECT_EQ(Dump(temp_), Notes{});
  }
  EXPECT_EQ(failures_, 0);
}

// The rename aside was handled before the editor wrote the new file (the
// rename moved the note): the old name coming back within a moment takes the
// note back; coming back later, it is a new file and the rename stands.
TEST_F(DispatcherTest, OldNameBackSoonAfterARenameTakesTheNoteBack) {
  Files({"C:\\s\\f~"});
  Put(main_, {{"C:\\s\\f", "F"}});
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\s\\f~"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\s\\f~", "F"}}));
  Files({"C:\\s\\f"});
  Dispatch(Event(nvmon::FS_ADD, "C:\\s\\f"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\s\\f", "F"}}));

  // A real rename, and a new file under the old name a while later.
  Files({"C:\\s\\g"});
  unlink(machine_.Host("C:\\s\\f").c_str());
  Dispatch(Event(nvmon::FS_RENAME_LOCAL_FILE, "C:\\s\\f", "C:\\s\\g"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\s\\g", "F"}}));
  Sleep(3200);
  Files({"C:\\s\\f"});
  Dispatch(Event(nvmon::FS_ADD, "C:\\s\\f"));
  EXPECT_EQ(Dump(main_), (Notes{{"C:\\s\\g", "F"}}));
  EXPECT_EQ(failures_, 0);
}

// A move made as a copy and a removal: the copy appears at another path with
// the same name, size and time, and the noted source is removed; in either
// order the note goes to the copy, in the key form of the copy's table.
TEST_F(DispatcherTest, CopyAndRemovalOfANotedItemHandTheNoteToTheCopy) {
  struct CopyCase {
    const char* name;
    bool removal_first;
    std::vector<std::string> copies;  // made with the source's time, unless...
    bool other_size, other_time;
    Notes main_after, removable_after, temp_after;
  };
  const CopyCase cases[] = {
      {"copy first, to the removable drive", false, {"E:\\f.txt"}, false, false, {},
       {{"\\f.txt", "F"}}, {}},
      {"removal first, to the removable drive", true, {"E:\\f.txt"}, false, false, {},
       {{"\\f.txt", "F"}}, {}},
      {"copy first, to another folder of the same drive", false, {"C:\\y\\f.txt"}, false, false,
       {{"C:\\y\\f.txt", "F"}}, {}, {}},
      {"removal first, to another folder of the same drive", true, {"C:\\y\\f.txt"}, false,
       false, {{"C:\\y\\f.txt", "F"}}, {}, {}},
      {"another size is another file", false, {"E:\\f.txt"}, true, false, {}, {},
       {{"C:\\x\\f.txt", "F"}}},
      {"another time is another file", true, {"E:\\f.txt"}, false, true, {}, {},
       {{"C:\\x\\f.txt", "F"}}},
      {"another name is another file", false, {"E:\\g.txt"}, false, false, {}, {},
       {{"C:\\x\\f.txt", "F"}}},
      {"two candidates: nothing is guessed", false, {"E:\\f.txt", "C:\\y\\f.txt"}, false, false,
       {}, {}, {{"C:\\x\\f.txt", "F"}}},
  };
  int round = 0;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearTables();
    ASSERT_FALSE(HasFatalFailure());
    std::string cmd = "rm -rf " + machine_.c_host() + "/x " + machine_.c_host() + "/y " +
                      machine_.e_host() + "/[fg].txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Each round's source has a time of its own, so that no stamp of an
    // earlier round pairs.
    const time_t when = 1600000000 + 100 * ++round;
    std::string source = machine_.Host("C:\\x\\f.txt");
    nvtest::PrivateMachine::WriteFile(source, "content");
    SetTime(source, when);
    Put(main_, {{"C:\\x\\f.txt", "F"}});
    dispatcher_.AgePendingDeletions();  // the tick that records the noted items

    auto make_copies = [&] {
      for (const std::string& copy : c.copies) {
        std::string host = machine_.Host(copy);
        nvtest::PrivateMachine::WriteFile(host, c.other_size ? "content+" : "content");
        SetTime(host, c.other_time ? when - 60 : when);
        Dispatch(Event(nvmon::FS_ADD, copy));
      }
    };
    if (!c.removal_first) make_copies();
    unlink(source.c_str());
    Dispatch(Event(nvmon::FS_DELETE, "C:\\x\\f.txt"));
    if (c.removal_first) make_copies();

    EXPECT_EQ(Dump(main_), c.main_after);
    EXPECT_EQ(Removable(), c.removable_after);
    EXPECT_EQ(Dump(temp_), c.temp_after);
  }
  EXPECT_EQ(failures_, 0);
}

// A folder moved by a copy and a removal: the contents' notes go with it,
// paired one by one, or carried along with the folder's own note when their
// removals were not reported on their own.
TEST_F(DispatcherTest, FolderMovedByACopyAndARemovalTakesTheNotesInside) {
  std::string src = machine_.Host("C:\\d");
  nvtest::PrivateMachine::WriteFile(src + "/a.txt", "a");
  nvtest::PrivateMachine::WriteFile(src + "/sub/b.txt", "b");
  Put(main_, {{"C:\\d", "D"}, {"C:\\d\\a.txt", "A"}, {"C:\\d\\sub\\b.txt", "B"}});
  dispatcher_.AgePendingDeletions();
  std::string dst = machine_.e_host() + "/d";
  ASSERT_EQ(system(("cp -a " + src + " " + dst + " && rm -rf " + src).c_str()), 0);
  Dispatch(Event(nvmon::FS_ADD, "E:\\d"));
  Dispatch(Event(nvmon::FS_ADD, "E:\\d\\a.txt"));
  Dispatch(Event(nvmon::FS_DELETE, "C:\\d\\a.txt"));
  Dispatch(Event(nvmon::FS_DELETE, "C:\\d"));
  EXPECT_EQ(Dump(main_), Notes{});
  EXPECT_EQ(Removable(), (Notes{{"\\d", "D"}, {"\\d\\a.txt", "A"}, {"\\d\\sub\\b.txt", "B"}}));
  EXPECT_EQ(Dump(temp_), Notes{});
  EXPECT_EQ(failures_, 0);
}
