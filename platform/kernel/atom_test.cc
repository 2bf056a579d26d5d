// Global atoms: names, reference counts, and the table shared by processes.
#include "win32/atoms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

class AtomTest : public nvtest::MachineTest {};

std::string NameOf(ATOM atom) {
  char buf[300];
  UINT n = GlobalGetAtomNameA(atom, buf, sizeof buf);
  return std::string(buf, n);
}

TEST_F(AtomTest, NamesThatAreNotAtomsAndIntegerAtoms) {
  std::string longest(255, 'x');
  std::string too_long(256, 'x');
  struct Case {
    LPCSTR name;
    ATOM expected;  // 0: refused with ERROR_INVALID_PARAMETER; 1: a string atom
  } cases[] = {
      {"", 0},
      {too_long.c_str(), 0},
      {"#0", 0},
      {"#49152", 0},  // 0xC000 is no integer atom
      {"#123", 123},
      {MAKEINTATOM(5), 5},
      {"#12a", 1},  // not a number: an ordinary name
      {longest.c_str(), 1},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    ATOM atom = GlobalAddAtomA(c.name);
    if (c.expected == 0) {
      EXPECT_EQ(atom, 0);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    } else if (c.expected == 1) {
      EXPECT_GE(atom, 0xC000);
      EXPECT_EQ(NameOf(atom), c.name);
      EXPECT_EQ(GlobalDeleteAtom(atom), 0);
    } else {
      EXPECT_EQ(atom, c.expected);
    }
  }
  EXPECT_EQ(NameOf(123), "#123");
  EXPECT_EQ(GlobalFindAtomA("#77"), 77);
  EXPECT_EQ(GlobalDeleteAtom(123), 0);  // integer atoms need no deleting
}

TEST_F(AtomTest, ReferenceCountsDecideWhenANameGoes) {
  const char* path = "C:\\docs\\Report 1.txt";
  ATOM a = GlobalAddAtomA(path);
  ASSERT_GE(a, 0xC000);
  EXPECT_EQ(GlobalAddAtomA("c:\\DOCS\\report 1.TXT"), a);  // case does not matter
  ATOM other = GlobalAddAtomA("C:\\other\nwith a line break");
  EXPECT_NE(other, a);
  EXPECT_EQ(NameOf(other), "C:\\other\nwith a line break");
  EXPECT_EQ(NameOf(a), path);  // the name as first added

  char small[5];
  EXPECT_EQ(GlobalGetAtomNameA(a, small, sizeof small), 4u);
  EXPECT_STREQ(small, "C:\\d");

  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomA(path), a);  // one reference left
  EXPECT_EQ(GlobalDeleteAtom(a), 0);
  EXPECT_EQ(GlobalFindAtomA(path), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GlobalDeleteAtom(a), a);  // gone: the call fails
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalGetAtomNameA(a, small, sizeof small), 0u);
  EXPECT_EQ(NameOf(other), "C:\\other\nwith a line break");  // untouched
  // The freed number is handed out again.
  EXPECT_EQ(GlobalAddAtomA("next"), a);
}

// args: name count. Adds the name count times, prints the atom.
NVTEST_CHILD_MAIN(add_atom) {
  ATOM atom = 0;
  int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) atom = GlobalAddAtomA(args.at(0).c_str());
  printf("atom %u\n", atom);
  fflush(stdout);
  return atom != 0 ? 0 : 1;
}

TEST_F(AtomTest, ProcessesShareTheTableAndNoReferenceIsLost) {
  // Four processes add the same name at the same time, 50 times each.
  std::vector<nvtest::Child> children;
  for (int i = 0; i < 4; ++i) children.emplace_back("add_atom", std::vector<std::string>{"E:\\shared item", "50"});
  std::vector<std::string> atoms;
  for (auto& child : children) {
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    atoms.push_back(line);
    EXPECT_EQ(child.Wait(), 0);
  }
  for (const auto& line : atoms) EXPECT_EQ(line, atoms[0]);
  // The atom outlives the processes that added it, with all 200 references.
  ATOM atom = GlobalFindAtomA("E:\\shared item");
  ASSERT_NE(atom, 0);
  EXPECT_EQ("atom " + std::to_string(atom), atoms[0]);
  for (int i = 0; i < 199; ++i) ASSERT_EQ(GlobalDeleteAtom(atom), 0) << i;
  EXPECT_EQ(NameOf(atom), "E:\\shared item");
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalFindAtomA("E:\\shared item"), 0);
}

}  // namespace
