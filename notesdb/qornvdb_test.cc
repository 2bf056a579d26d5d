// Opening and closing the notes database: location, file names, retries,
// the module count and "status", deleteOnDestroy.
#include "notesdb/qornvdb.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "notesdb/isam_table.h"
#include "notesdb/settings.h"
#include "test_util.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/files.h"

namespace {

using nvnotes_test::ExpectThrows;
using nvtest::PrivateMachine;

class StartTest : public nvtest::MachineTest {
 protected:
  // Pauses() lists the waits RetryPause asked for: empty when every first try succeeds, {10000}
  // after one retry.
  nvnotes_test::QuickRetries retries_;
};

// With no LocalPath value, StartDB falls back to the system directory, writes it back and creates
// nv. As the first default table it sets status 1. TerminateDB(0) closes without compacting,
// writes status 0 and brings the count back to 0.
TEST_F(StartTest, FirstStartCreatesTheTableInTheSystemDirectoryAndRecordsIt) {
  {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    EXPECT_EQ(db.isOpen, 1);
    EXPECT_STREQ(db.dbName, "nv");
    EXPECT_STREQ(db.GetDBPath(), "C:\\Windows\\System32");
    EXPECT_STREQ(db.dbBasePath, "C:\\Windows\\System32\\nv");
    EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\nv.db")));
    EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\nv.idx")));
    EXPECT_STREQ(db.table->sortedIndexNames[db.table->indexNumber], "INDX_Path,U");
    std::string data;
    DWORD type = 0;
    ASSERT_TRUE(nvnotes_test::ReadRegistry(nvnotes::kConfigurationKey, "LocalPath", &data, &type));
    EXPECT_EQ(type, REG_SZ);
    // The value is written with the whole buffer's size, not the string's length, so it is 260
    // bytes.
    EXPECT_EQ(data.size(), 260u);
    EXPECT_STREQ(data.c_str(), "C:\\Windows\\System32");
    EXPECT_EQ(nvnotes_test::Status(), 1);
    EXPECT_EQ(nvnotes::OpenDefaultTables(), 1);
    db.TerminateDB(0);
    EXPECT_EQ(db.isOpen, 0);
    EXPECT_EQ(nvnotes_test::Status(), 0);
    EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
  }
  // Neither the open nor the index selection needed a second try, so no pause was asked for.
  EXPECT_TRUE(nvnotes_test::Pauses().empty());
  // A later start reads the directory back, here one changed by the user.
  PrivateMachine::WriteFile(machine_.Host("C:\\Notes\\keep"), "");
  // With no explicit directory, the next object reads LocalPath back and builds its base path from
  // it.
  nvnotes_test::WriteRegistryText(nvnotes::kConfigurationKey, "LocalPath", "C:\\Notes");
  QORNVDB moved("NVMgr", nullptr);
  moved.StartDB(nullptr);
  EXPECT_STREQ(moved.dbBasePath, "C:\\Notes\\nv");
  EXPECT_TRUE(PrivateMachine::Exists(machine_.Host("C:\\Notes\\nv.db")));
  moved.TerminateDB(0);
}

TEST_F(StartTest, FileNamesForDriveRootsAndFolders) {
  PrivateMachine::WriteFile(machine_.Host("C:\\DATA\\keep"), "");
  struct Case {
    const char* dir;
    const char* base;
  } cases[] = {
      {"C:\\", "C:\\nv"}, {"E:", "E:\\nv"}, {"E:\\", "E:\\nv"}, {"C:\\DATA", "C:\\DATA\\nv"}};
  for (const Case& c : cases) {
    QORNVDB db("NVUtils", c.dir);
    db.StartDB("nv");
    EXPECT_STREQ(db.dbBasePath, c.base) << c.dir;
    EXPECT_TRUE(PrivateMachine::Exists(machine_.Host(std::string(c.base) + ".db"))) << c.dir;
    db.TerminateDB(0);
  }
  // Explicit directories neither count nor touch "status".
  EXPECT_EQ(nvnotes_test::Status(), -1);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
}

// The directory check runs before the base path and mutexes. A missing path reports error -1, and
// a path that is a file reports that file's attribute word.
TEST_F(StartTest, ADirectoryThatIsMissingOrAFileIsRefusedBeforeAnyMutex) {
  PrivateMachine::WriteFile(machine_.Host("C:\\afile"), "x");
  QORNVDB missing("NVMon", "C:\\nowhere");
  QORNVDBException e = ExpectThrows([&] { missing.StartDB(""); });
  EXPECT_EQ(e.kind, 112);
  EXPECT_EQ(e.error, -1);
  EXPECT_STREQ(e.text, "Invalid Path Specified for the Nivoras Database:\nError -1\nPath: C:\\nowhere");
  EXPECT_EQ(missing.isOpen, 0);

  nvnotes_test::WriteRegistryText(nvnotes::kConfigurationKey, "LocalPath", "C:\\afile");
  QORNVDB file("NVMon", nullptr);
  e = ExpectThrows([&] { file.StartDB(""); });
  EXPECT_EQ(e.kind, 112);
  EXPECT_EQ(static_cast<DWORD>(e.error), GetFileAttributesA("C:\\afile"));
  // The attribute word of a plain file lacks the directory bit, which is why StartDB refused it.
  EXPECT_EQ(e.error & FILE_ATTRIBUTE_DIRECTORY, 0);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
}

TEST_F(StartTest, TwoDefaultObjectsCountAndWriteStatusOnceEachWay) {
  // The store opens a table once per process, so the second default
  // object finds "nv" in another directory.
  PrivateMachine::WriteFile(machine_.Host("C:\\Second\\keep"), "");
  QORNVDB a("NVMon", nullptr), b("NVMon", nullptr);
  a.StartDB("");
  nvnotes_test::WriteStatus(7);  // a second start must not write it again
  nvnotes_test::WriteRegistryText(nvnotes::kConfigurationKey, "LocalPath", "C:\\Second");
  b.StartDB("nv");
  EXPECT_STREQ(b.dbBasePath, "C:\\Second\\nv");
  // Both objects use the name nv without an explicit directory, so each start counts.
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 2);
  // Status is written only when the count is 0 at start, so b's start leaves the 7 in place.
  EXPECT_EQ(nvnotes_test::Status(), 7);
  a.StartDB("other");  // already open: nothing happens
  EXPECT_STREQ(a.dbName, "nv");
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\other.db")));
  a.TerminateDB(0);
  // a's close leaves the count at 1, so status is not written.
  EXPECT_EQ(nvnotes_test::Status(), 7);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 1);
  a.TerminateDB(0);  // already closed: nothing happens
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 1);
  b.TerminateDB(0);
  // Closing the last default table writes status 0.
  EXPECT_EQ(nvnotes_test::Status(), 0);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
}

// The table is built without INDX_Path,U. Both selections fail with error 8 while nv.idx exists,
// so the text says the key index is lost and ends with the damage advice.
TEST_F(StartTest, ATableWithoutItsKeyIndexFailsAfterOneRetry) {
  {
    IsamTable plain;
    const char* const fields[] = {"Path", "Remark", nullptr};
    ASSERT_EQ(plain.Create("C:\\Windows\\System32\\nv", fields, 512), 1);
  }
  QORNVDB db("NVMon", nullptr);
  QORNVDBException e = ExpectThrows([&] { db.StartDB(""); });
  EXPECT_EQ(e.kind, 120);
  EXPECT_EQ(e.error, 8);
  EXPECT_STREQ(e.text,
               "Error Selecting Index for the Nivoras Database:\nError 8\nNVMon: Unknown index "
               "name\nC:\\Windows\\System32\\nv: INDX_Path,U\nThe table has lost its key "
               "index. Run nvexp check; restore nv.db and nv.idx from nvbak.db and nvbak.idx or "
               "from a backup (and delete nv.jnl).");
  // One pause, between the two index selections.
  EXPECT_EQ(nvnotes_test::Pauses(), std::vector<DWORD>{10000});
  EXPECT_EQ(db.isOpen, 0);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
}

// A table whose index file was deleted opens on its records alone; the
// failure must name the missing file, not only the missing index.
TEST_F(StartTest, ATableWithoutItsIndexFileSaysTheFileIsMissing) {
  {
    QORNVDB db("NVMon", nullptr);
    db.StartDB("");
    ASSERT_EQ(db.EditNote("c:\\a.txt", "a"), 1);
    db.TerminateDB(0);
  }
  // With nv.idx deleted, the open still succeeds but selection fails, and ThrowNoKeyIndex finds
  // the file missing.
  ASSERT_EQ(unlink(machine_.Host("C:\\Windows\\System32\\nv.idx").c_str()), 0);
  QORNVDB db("NVMon", nullptr);
  QORNVDBException e = ExpectThrows([&] { db.StartDB(""); });
  EXPECT_EQ(e.kind, 120);
  EXPECT_EQ(e.error, 8);
  EXPECT_NE(std::string(e.text).find("\nThe index file nv.idx is missing. Run nvexp check; "),
            std::string::npos)
      << e.text;
}

// An empty nv.db exists, so StartDB creates nothing. Both opens fail with a single pause between
// them, and the error names the app and the base path.
TEST_F(StartTest, AnUnreadableTableFailsToOpenAfterOneRetry) {
  PrivateMachine::WriteFile(machine_.Host("C:\\Windows\\System32\\nv.db"), "");
  QORNVDB db("NVMon", nullptr);
  QORNVDBException e = ExpectThrows([&] { db.StartDB(""); });
  EXPECT_EQ(e.kind, 116);
  EXPECT_EQ(std::string(e.text).rfind("Error Opening Nivoras Database:\nError ", 0), 0u) << e.text;
  EXPECT_NE(std::string(e.text).find("\nNVMon: "), std::string::npos);
  EXPECT_NE(std::string(e.text).find("\nC:\\Windows\\System32\\nv"), std::string::npos);
  EXPECT_EQ(nvnotes_test::Pauses(), std::vector<DWORD>{10000});
  // The mutexes were released: another object starts on another table.
  QORNVDB other("NVMon", nullptr);
  // A different table name means a different data file and per-table mutex. The start succeeds
  // because the failed one left no mutex held.
  other.StartDB("nvtmp");
  EXPECT_EQ(other.isOpen, 1);
}

TEST_F(StartTest, DeleteOnDestroyRemovesBothFiles) {
  {
    // The third argument sets deleteOnDestroy. Leaving scope without TerminateDB lets the
    // destructor close the table and remove its files.
    QORNVDB tmp("NVMon", nullptr, 1);
    tmp.StartDB("nvtmp");
    EXPECT_EQ(tmp.EditNote("C:\\gone.txt", "parked"), 1);
  }
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\nvtmp.db")));
  EXPECT_FALSE(PrivateMachine::Exists(machine_.Host("C:\\Windows\\System32\\nvtmp.idx")));
  // The destructor leaves the count and "status" alone.
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 0);
  // nvtmp is not the default name, so it was never counted. StartDB still wrote status 1 because
  // the count was 0, and the destructor writes neither.
  EXPECT_EQ(nvnotes_test::Status(), 1);
}

// Child process entry: stores one note through a default object and exits 0 only when EditNote
// returned 1.
NVTEST_CHILD_MAIN(store_note) {
  QORNVDB writer("NVMon", nullptr);
  writer.StartDB("");
  int rc = writer.EditNote(args.at(0).c_str(), args.at(1).c_str());
  writer.TerminateDB(0);
  return rc == 1 ? 0 : 1;
}

// SetKey returns 3 before the child stores the note and 2 after InitDB closes and reopens the
// table in its saved mode. The reopen leaves isOpen and the count unchanged.
TEST_F(StartTest, InitDBReopensAndSeesAnotherProcessesChanges) {
  QORNVDB reader("NVMgr", nullptr);
  reader.StartDB("");
  EXPECT_EQ(reader.SetKey("C:\\A.TXT"), 3);
  nvtest::Child writer("store_note", {"C:\\a.txt", "hello"});
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_EQ(reader.InitDB(), 1);
  EXPECT_EQ(reader.SetKey("C:\\A.TXT"), 2);
  EXPECT_STREQ(reader.GetNote(), "hello");
  EXPECT_EQ(reader.isOpen, 1);
  EXPECT_EQ(nvnotes::OpenDefaultTables(), 1);
  reader.TerminateDB(0);
}

}  // namespace
