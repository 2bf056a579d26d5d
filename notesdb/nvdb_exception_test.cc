/*
 * Checks the message text the exception builds for each kind. Database kinds must give title,
 * "Error n" and the detail unchanged. The path kind prefixes "Path:", and registry kinds end with
 * the detail's last line. Unknown kinds leave the text empty, and overlong or null details are cut
 * or emptied within the fixed fields.
 */
#include "notesdb/nvdb_exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(NotesException, EveryKindFormatsItsFirstLineNumberAndDetail) {
  struct Case {
    int kind;
    const char* first_line;
  };
  // Kinds are plain numbers. 112 is left out here because its format adds "Path:", which the next
  // test checks.
  const Case cases[] = {
      {104, "Error Creating Nivoras Database:"},
      {108, "Error Creating Index for the Nivoras Database:"},
      {116, "Error Opening Nivoras Database:"},
      {118, "Error Closing Nivoras Database:"},
      {120, "Error Selecting Index for the Nivoras Database:"},
      {124, "Error Setting Search Field for the Nivoras Database:"},
      {128, "Error Searching the Nivoras Database:"},
      {132, "Error Locking Nivoras Database:"},
      {136, "Error Copying Nivoras Database:"},
      {140, "Error Unlocking Nivoras Database:"},
      {144, "Error Reindexing Nivoras Database:"},
      {148, "Error Finding First Record in the Nivoras Database:"},
      {152, "Error Finding Next Record in the Nivoras Database:"},
      {156, "Error Locking Record in the Nivoras Database:"},
      {160, "Error Unlocking Record in the Nivoras Database:"},
      {164, "Error Modifying Record in the Nivoras Database:"},
      {166, "Error Deleting Record in the Nivoras Database:"},
      {168, "Error Getting Record from the Nivoras Database:"},
  };
  for (const Case& c : cases) {
    // The detail holds a newline, and ordinary formats keep it whole, so both lines appear
    // unchanged after "Error 7".
    QORNVDBException e(c.kind, 7, "NVMon: Error reading or writing file\nC:\\nv");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.error, 7);
    EXPECT_EQ(std::string(e.text),
              std::string(c.first_line) + "\nError 7\nNVMon: Error reading or writing file\nC:\\nv")
        << c.kind;
  }
}

TEST(NotesException, InvalidPathAndOpenFailureTexts) {
  QORNVDBException missing(112, -1, "C:\\nowhere");
  EXPECT_STREQ(missing.text,
               "Invalid Path Specified for the Nivoras Database:\nError -1\nPath: C:\\nowhere");
  QORNVDBException open(116, 10, "NVMon: File not found\nC:\\Windows\\System32\\nv");
  EXPECT_STREQ(open.text,
               "Error Opening Nivoras Database:\nError 10\nNVMon: File not found\n"
               "C:\\Windows\\System32\\nv");
}

TEST(NotesException, RegistryKindsEndWithTheKeyNamedByTheDetail) {
  const char* detail =
      "NVMon: Access is denied\nHKEY_LOCAL_MACHINE\\SOFTWARE\\TESSALY\\Nivoras\\Configuration";
  struct Case {
    int kind;
    const char* expected;
  };
  const Case cases[] = {
      {204, "Error Opening Registry Key:\nError 0\n%s\nKey: %s"},
      {208, "Error Querying Registry Value:\nError 0\n%s\nValue: %s"},
      {212, "Error Creating Registry:\nError 0\n%s\nKey: %s"},
  };
  // The key is the text after the detail's last newline, the same cut the constructor makes.
  const char* key = strrchr(detail, '\n') + 1;
  for (const Case& c : cases) {
    QORNVDBException e(c.kind, 0, detail);
    std::string expected = c.expected;
    // The first %s takes the whole detail and the second the key, in the order the format consumes
    // them.
    expected.replace(expected.find("%s"), 2, detail);
    expected.replace(expected.find("%s"), 2, key);
    EXPECT_EQ(std::string(e.text), expected) << c.kind;
  }
}

TEST(NotesException, UnknownKindsLeaveTheTextEmpty) {
  // Each value lies outside the table or between its kinds. For example, 105 falls between 104 and
  // 108, and 216 follows 212.
  for (int kind : {0, 100, 105, 169, 200, 216, -1}) {
    QORNVDBException e(kind, 3, "detail");
    EXPECT_STREQ(e.text, "") << kind;
    EXPECT_EQ(e.kind, kind);
  }
}

TEST(NotesException, LongDetailsAreCutNeverOverrun) {
  // A detail far beyond both limits: the detail stops at 259 characters and
  // the text at 511, always terminated inside the field.
  std::string detail(5000, 'x');
  QORNVDBException e(116, 1, detail.c_str());
  std::string text(e.text);
  EXPECT_LT(text.size(), sizeof e.text);
  // The detail keeps 259 of the 5000 characters, so the text is the title, the error line and 259
  // x's.
  EXPECT_EQ(text, "Error Opening Nivoras Database:\nError 1\n" + std::string(259, 'x'));
  QORNVDBException reg(204, 123456789, detail.c_str());
  EXPECT_LT(strlen(reg.text), sizeof reg.text);
  // With no newline, the registry kind prints the 259-character detail twice, once whole and once
  // as its last line. Together with the title and "Key: " that passes 511 characters, so the text
  // fills the field exactly.
  EXPECT_EQ(strlen(reg.text), sizeof reg.text - 1);  // formats past 511, cut there
  QORNVDBException null_detail(168, 4, nullptr);
  // A null detail formats as empty, so the text ends with the newline after the error line.
  EXPECT_STREQ(null_detail.text, "Error Getting Record from the Nivoras Database:\nError 4\n");
}

}  // namespace
