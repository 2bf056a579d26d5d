// Whose note a stored key is when an item's spelling differs from it in case.
#include "notesdb/case_twins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/machine_fixture.h"

namespace {

using nvnotes::StoredKeyOwner;
using nvtest::PrivateMachine;

class CaseTwinsTest : public nvtest::MachineTest {
 protected:
  void Make(const std::string& drive_path) {
    PrivateMachine::WriteFile(machine_.Host(drive_path), drive_path);
  }
};

TEST_F(CaseTwinsTest, AStoredSpellingOwnsTheNoteWhileADifferentItemExistsUnderIt) {
  Make("C:\\both\\Report.txt");
  Make("C:\\both\\report.txt");
  Make("C:\\renamed\\report.txt");  // was Report.txt
  Make("C:\\only_old\\Report.txt");
  Make("C:\\Docs\\a.txt");
  Make("C:\\docs\\a.txt");
  Make("C:\\linked\\Report.txt");
  ASSERT_EQ(link(machine_.Host("C:\\linked\\Report.txt").c_str(),
                 machine_.Host("C:\\linked\\report.txt").c_str()), 0);
  PrivateMachine::WriteFile(machine_.Host("C:\\dangling\\report.txt"), "x");
  ASSERT_EQ(symlink("nowhere", machine_.Host("C:\\dangling\\Report.txt").c_str()), 0);
  Make("E:\\Stick.txt");
  Make("E:\\stick.txt");

  struct Case {
    const char* wanted;
    const char* stored;
    StoredKeyOwner owner;
  } cases[] = {
      {"C:\\both\\report.txt", "C:\\both\\report.txt", StoredKeyOwner::kThisItem},
      {"C:\\nothing\\x.txt", "C:\\nothing\\x.txt", StoredKeyOwner::kThisItem},
      {"C:\\both\\report.txt", "C:\\both\\Report.txt", StoredKeyOwner::kOtherItem},
      {"C:\\both\\Report.txt", "C:\\both\\report.txt", StoredKeyOwner::kOtherItem},
      {"C:\\renamed\\report.txt", "C:\\renamed\\Report.txt", StoredKeyOwner::kRenamedItem},
      {"C:\\renamed\\REPORT.txt", "C:\\renamed\\Report.txt", StoredKeyOwner::kRenamedItem},
      // The item asked about does not exist, its twin does.
      {"C:\\only_old\\report.txt", "C:\\only_old\\Report.txt", StoredKeyOwner::kStoredOnly},
      // Neither exists: the stored one was renamed by case, then went.
      {"C:\\gone\\report.txt", "C:\\gone\\Report.txt", StoredKeyOwner::kRenamedItem},
      // A folder's spelling counts as much as the name's.
      {"C:\\docs\\a.txt", "C:\\Docs\\a.txt", StoredKeyOwner::kOtherItem},
      // Two names of one file are one item.
      {"C:\\linked\\report.txt", "C:\\linked\\Report.txt", StoredKeyOwner::kThisItem},
      // A link is an item of its own, even one that leads nowhere.
      {"C:\\dangling\\report.txt", "C:\\dangling\\Report.txt", StoredKeyOwner::kOtherItem},
      {"E:\\stick.txt", "E:\\Stick.txt", StoredKeyOwner::kOtherItem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nvnotes::OwnerOfStoredKey(c.wanted, c.stored), c.owner)
        << c.wanted << " stored as " << c.stored;
  }
}

TEST(CaseTwinsKeyTest, KeysAreOneWhenEqualAfterFoldingAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Docs\\A.txt", "c:\\docs\\a.TXT", true},
      {"C:\\docs\\a.txt", "C:\\docs\\a.txt", true},
      {"C:\\docs\\a.txt", "C:\\docs\\a.txt2", false},
      {"C:\\docs\\a.txt", "C:\\docs\\b.txt", false},
      // Only ASCII letters fold: "\xc3\x89" is É, "\xc3\xa9" é.
      {"C:\\\xc3\x89t\xc3\xa9", "C:\\\xc3\xa9t\xc3\xa9", false},
      {"C:\\[x]", "C:\\{x}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nvnotes::SameKey(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
