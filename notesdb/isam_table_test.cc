/*
 * Tests IsamTable against the store inside a machine fixture. Most cases build a table with text
 * fields Path and Remark and a unique index on Path, then act on it through the public methods.
 * Several tests read private state directly, such as indexCount, sortedIndexNames, keyValues,
 * bufferSizes and heldLock, to check buffer growth, index selection and lock holding. Expected
 * error codes are compared by number against the paths in isam_table.cc that record them.
 */
#include "notesdb/isam_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "recordstore/errors.h"
#include "support/machine_fixture.h"

namespace {

// Both lists are null-terminated, as Create and AddIndex expect. Names with no suffix start with
// 10-byte text buffers, which the Path check below relies on.
const char* const kNoteFields[] = {"Path", "Remark", nullptr};
const char* const kPathKey[] = {"Path", nullptr};

class IsamTableTest : public nvtest::MachineTest {
 protected:
  // A fresh notes-shaped table C:\t with the key index, left open.
  void CreateNotes(IsamTable& t, const char* name = "C:\\t") {
    // An ASSERT inside a void helper leaves only the helper, so the calling test carries on after
    // a failure here.
    ASSERT_EQ(t.Create(name, kNoteFields, 512), 1) << t.LastErrorText();
    ASSERT_EQ(t.AddIndex("INDX_Path,U", kPathKey), 1) << t.LastErrorText();
  }
  void AddNote(IsamTable& t, const std::string& path, const std::string& note) {
    ASSERT_EQ(t.SetFieldText(t.FieldNumber("Path"), path.c_str()), 1);
    ASSERT_EQ(t.SetFieldText(t.FieldNumber("Remark"), note.c_str()), 1);
    ASSERT_EQ(t.Add(), 1) << t.LastErrorText();
  }
  // Uses EXPECT because a helper that returns a value cannot hold an ASSERT. The result is Find's
  // code, and the tests below expect 2 for a hit.
  int FindPath(IsamTable& t, const std::string& path) {
    EXPECT_EQ(t.SetFieldText(t.FieldNumber("Path"), path.c_str()), 1);
    return t.Find();
  }
};

// Every call in the initializer runs, in order, before any check. Each stops at the
// missing-database guard, so the last error is 1.
TEST_F(IsamTableTest, EveryMethodWithoutATableFailsWithError1) {
  IsamTable t;
  char name[32];
  int lock = 0;
  const struct {
    const char* what;
    int result;
  } calls[] = {
      {"SelectIndex", t.SelectIndex("INDX_Path,U")},
      {"IndexCount", t.IndexCount()},
      {"IndexName", t.IndexName(0, name, sizeof name)},
      {"FieldNumber", t.FieldNumber("Path")},
      {"SetFieldText", t.SetFieldText(0, "x")},
      {"First", t.First()},
      {"Next", t.Next()},
      {"Find", t.Find()},
      {"Read", t.Read(0)},
      {"Add", t.Add()},
      {"Update", t.Update()},
      {"Delete", t.Delete()},
      {"LockRecord", t.LockRecord(&lock)},
      {"UnlockRecord", t.UnlockRecord(1)},
      {"Lock", t.Lock(2)},
      {"Unlock", t.Unlock(2)},
      {"AddIndex", t.AddIndex("X", kPathKey)},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call.result, -1) << call.what;
  }
  EXPECT_EQ(t.LastError(), 1);
  EXPECT_EQ(isamerror(), 1);
  EXPECT_EQ(t.FieldText(0), nullptr);
  EXPECT_EQ(t.LastError(), 1);
  // Close on an empty object returns 1 and leaves the error from FieldText in place, so the text
  // still matches code 1.
  EXPECT_EQ(t.Close(), 1);
  EXPECT_STREQ(t.LastErrorText(), "Invalid database handle");
}

TEST_F(IsamTableTest, DefaultIndexSkipsThePhysicalIndexOnlyWhenAnotherExists) {
  IsamTable t;
  ASSERT_EQ(t.Create("C:\\plain", kNoteFields, 512), 1) << t.LastErrorText();
  // A table with no added index has only "Physical Index", so that index must be the default.
  EXPECT_EQ(t.indexCount, 1);
  EXPECT_STREQ(t.sortedIndexNames[t.indexNumber], "Physical Index");
  ASSERT_EQ(t.Close(), 1);

  IsamTable notes;
  CreateNotes(notes);
  ASSERT_EQ(notes.Close(), 1);
  ASSERT_EQ(notes.Open("C:\\t", 1), 1) << notes.LastErrorText();
  EXPECT_EQ(notes.IndexCount(), 2);
  // Ignoring case, "INDX_Path,U" sorts before "Physical Index", so it sits at position 0 and is
  // the default.
  EXPECT_STREQ(notes.sortedIndexNames[notes.indexNumber], "INDX_Path,U");
  char name[32];
  ASSERT_EQ(notes.IndexName(0, name, sizeof name), 1);
  EXPECT_STREQ(name, "INDX_Path,U");
  ASSERT_EQ(notes.IndexName(1, name, sizeof name), 1);
  EXPECT_STREQ(name, "Physical Index");
  EXPECT_EQ(notes.IndexName(2, name, sizeof name), -1);
  // Position 2 is past both names, which takes the ISAM_INDEX_NUMBER path.
  EXPECT_EQ(notes.LastError(), 39);
  EXPECT_EQ(notes.IndexName(0, name, 11), -1);  // "INDX_Path,U" needs 12
  EXPECT_EQ(notes.LastError(), 34);
  EXPECT_EQ(notes.SelectIndex("indx_path,u"), 1);
  EXPECT_EQ(notes.SelectIndex("INDX_Other"), -1);
  EXPECT_EQ(notes.LastError(), 8);
}

// Selecting the current index again takes SelectIndex's early return, while switching to "Physical
// Index" builds a new handle with two key parts.
TEST_F(IsamTableTest, SelectingTheSelectedIndexAgainKeepsItsHandleAndKeyValues) {
  IsamTable t;
  CreateNotes(t);
  IsamIndex* before = t.index;
  const void** values = t.keyValues;
  EXPECT_EQ(t.SelectIndex("INDX_Path,U"), 1);
  EXPECT_EQ(t.index, before);
  EXPECT_EQ(t.keyValues, values);
  ASSERT_EQ(t.keyPartCount, 1);
  EXPECT_EQ(t.keyValues[0], t.fieldBuffers[t.FieldNumber("Path")]);
  EXPECT_EQ(t.SelectIndex("Physical Index"), 1);
  EXPECT_NE(t.index, before);
  EXPECT_EQ(t.keyPartCount, 2);
}

TEST_F(IsamTableTest, TextGrowsItsBufferExactlyAndSearchesFollowIt) {
  IsamTable t;
  CreateNotes(t);
  int path = t.FieldNumber("Path");
  EXPECT_EQ(t.bufferSizes[path], 10);
  // The path is 3 + 100 + 9 = 112 characters, so the buffer must grow to exactly 113 bytes.
  std::string long_path = "C:\\" + std::string(100, 'd') + "\\file.txt";
  AddNote(t, long_path, "note");
  EXPECT_EQ(t.bufferSizes[path], static_cast<int>(long_path.size() + 1));
  // After the growth, the single key part must point at the new Path buffer.
  EXPECT_EQ(t.keyValues[0], t.fieldBuffers[path]);
  AddNote(t, "C:\\a", "short");
  EXPECT_EQ(t.bufferSizes[path], static_cast<int>(long_path.size() + 1));  // never shrinks
  EXPECT_EQ(FindPath(t, long_path), 2);
  ASSERT_EQ(t.Read(0), 1);
  EXPECT_STREQ(t.FieldText(t.FieldNumber("Remark")), "note");
}

// A freshly opened table has a 10-byte Path buffer. Reading the 303-character path makes the store
// grow it, and the second FindPath works only if keyValues followed the move.
TEST_F(IsamTableTest, KeyValuesFollowABufferTheStoreGrewWhileReading) {
  std::string long_path = "C:\\" + std::string(300, 'p');
  {
    IsamTable writer;
    CreateNotes(writer);
    AddNote(writer, long_path, "long");
    AddNote(writer, "C:\\b", "b");
    ASSERT_EQ(writer.Close(), 1);
  }
  IsamTable t;
  ASSERT_EQ(t.Open("C:\\t", 1), 1);
  int path = t.FieldNumber("Path");
  ASSERT_EQ(FindPath(t, long_path), 2);
  ASSERT_EQ(t.Read(0), 1);  // the store grows the 10-byte Path buffer here
  EXPECT_EQ(t.keyValues[0], t.fieldBuffers[path]);
  EXPECT_EQ(FindPath(t, "C:\\b"), 2);
  ASSERT_EQ(t.Read(0), 1);
  EXPECT_STREQ(t.FieldText(t.FieldNumber("Remark")), "b");
}

TEST_F(IsamTableTest, FieldLookupAndTextChecks) {
  const char* const specs[] = {"Path", "Remark", "Count,L", "Stamp,D", "Flags,B:4", nullptr};
  IsamTable t;
  ASSERT_EQ(t.Create("C:\\typed", specs, 512), 1) << t.LastErrorText();
  EXPECT_EQ(t.FieldNumber("Remark"), 1);
  EXPECT_EQ(t.FieldNumber("remark"), 1);
  EXPECT_EQ(t.FieldNumber("Count"), 2);
  // The type suffix is cut off in the name lookup, so the full spec is not a field name.
  EXPECT_EQ(t.FieldNumber("Count,L"), -1);
  EXPECT_EQ(t.LastError(), 18);
  EXPECT_EQ(t.bufferSizes[2], 4);
  EXPECT_EQ(t.bufferSizes[3], 8);
  EXPECT_EQ(t.bufferSizes[4], 4);
  struct Case {
    int field;
    int result;
    int error;
  } cases[] = {{2, -1, 36}, {3, -1, 36}, {5, -1, 24}, {-1, -1, 24}, {0, 1, 0}, {4, 1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.SetFieldText(c.field, "abcdefgh"), c.result) << c.field;
    if (c.result == -1) {
      EXPECT_EQ(t.LastError(), c.error) << c.field;
    }
  }
  // A type 7 field copies only its 4 declared bytes of "abcdefgh".
  EXPECT_EQ(memcmp(t.FieldText(4), "abcd", 4), 0);  // binary: the declared 4 bytes
  EXPECT_EQ(t.FieldText(5), nullptr);
  EXPECT_EQ(t.LastError(), 24);
  // A failed Create leaves the object empty with the error kept.
  IsamTable bad;
  EXPECT_EQ(bad.Create(nullptr, specs, 512), -1);
  EXPECT_EQ(bad.LastError(), 35);
  EXPECT_EQ(bad.Open("C:\\missing", 1), -1);
  EXPECT_EQ(bad.LastError(), 10);
  EXPECT_EQ(bad.database, nullptr);
}

// Read(1) takes and holds a lock. Delete and Update each release it, and once Next runs past the
// last record it returns -3, as does the Read after it.
TEST_F(IsamTableTest, ReadWithLockHoldsItUntilDeleteOrNextPositioning) {
  IsamTable t;
  CreateNotes(t);
  AddNote(t, "C:\\a", "1");
  AddNote(t, "C:\\b", "2");
  ASSERT_EQ(t.Close(), 1);
  ASSERT_EQ(t.Open("C:\\t", 1), 1);  // shared: record locks are real
  ASSERT_EQ(t.First(), 1);
  ASSERT_EQ(t.Read(1), 1);
  EXPECT_NE(t.heldLock, 0);
  ASSERT_EQ(t.Delete(), 1);
  EXPECT_EQ(t.heldLock, 0);
  ASSERT_EQ(t.First(), 1);
  ASSERT_EQ(t.Read(1), 1);
  EXPECT_STREQ(t.FieldText(0), "C:\\b");
  EXPECT_NE(t.heldLock, 0);
  ASSERT_EQ(t.SetFieldText(1, "changed"), 1);
  ASSERT_EQ(t.Update(), 1);
  EXPECT_EQ(t.heldLock, 0);
  EXPECT_EQ(t.Next(), -3);
  EXPECT_EQ(t.Read(0), -3);
}

TEST_F(IsamTableTest, CopyAndRemove) {
  IsamTable t;
  CreateNotes(t);
  AddNote(t, "C:\\z", "last");
  AddNote(t, "C:\\a", "first");
  ASSERT_EQ(t.Close(), 1);
  ASSERT_EQ(IsamTable::Copy("C:\\t", "C:\\copy", "INDX_Path,U", 1, 0), 1);
  // Copying a table onto itself fails, and because Copy is static the code is found only through
  // isamerror.
  EXPECT_EQ(IsamTable::Copy("C:\\t", "C:\\t", "INDX_Path,U", 0, 0), -1);
  EXPECT_EQ(isamerror(), 19);
  IsamTable copy;
  ASSERT_EQ(copy.Open("C:\\copy", 1), 1);
  ASSERT_EQ(copy.First(), 1);
  ASSERT_EQ(copy.Read(0), 1);
  EXPECT_STREQ(copy.FieldText(0), "C:\\a");
  ASSERT_EQ(copy.Close(), 1);
  // Remove deletes the host's .db file, and removing it a second time fails with the same code as
  // opening a missing table.
  EXPECT_EQ(IsamTable::Remove("C:\\copy"), 1);
  EXPECT_FALSE(nvtest::PrivateMachine::Exists(machine_.Host("C:\\copy.db")));
  EXPECT_EQ(IsamTable::Remove("C:\\copy"), -1);
  EXPECT_EQ(isamerror(), 10);
}

}  // namespace
