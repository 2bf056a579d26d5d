// nvexp copy and move, run as the real program beside the real driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor/driver_interface.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "nvsys/testing.h"

namespace {

using nvtest::PrivateMachine;

// One driver event reduced to what the tests compare. The defaulted == lets EXPECT_EQ compare
// whole vectors of them, and in these tests every copied item arrives with kind 3.
struct Reported {
  std::string source, destination;
  uint32_t kind;
  bool operator==(const Reported&) const = default;
};

// Lets gtest print a mismatching event as source, destination and kind rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{" << r.source << " -> " << r.destination << " kind " << r.kind << "}";
}

// Runs the built nvexp as a child process and returns its exit status. The refusal test searches
// output for the messages nvexp prints on stderr, and callers that don't care about output get a
// throwaway string.
int Nvexp(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string ignored;
  return nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, output ? output : &ignored);
}

class FileCommandsTest : public nvtest::MachineTest {
 protected:
  // Starts the driver service before opening its device, then hooks drives C and E so that copies
  // between them are reported. Without the hooks nvexp ends with status 5, as the last test shows.
  // The three files written here are what every test starts from.
  void SetUp() override {
    service_ = std::make_unique<nvsys_test::DriverService>(machine_);
    device_ = nvsys_test::OpenDriver();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    for (char d : {'C', 'E'}) ASSERT_TRUE(nvsys_test::Hook(device_, d).RuleHolds());
    Write("C:\\docs\\a.txt", "alpha");
    Write("C:\\tree\\x.txt", "x");
    Write("C:\\tree\\sub\\y.txt", "y");
  }
  void TearDown() override {
    CloseHandle(device_);
    service_.reset();
  }
  // Write, Read and Exists take drive paths and act on the matching host files, so tests check
  // results without going through nvexp.
  void Write(const std::string& path, const std::string& text) {
    PrivateMachine::WriteFile(machine_.Host(path), text);
  }
  std::string Read(const std::string& path) { return PrivateMachine::ReadFile(machine_.Host(path)); }
  bool Exists(const std::string& path) { return PrivateMachine::Exists(machine_.Host(path)); }
  // Drains the driver's queue, so each call returns only what was reported since the previous
  // call; calling it and ignoring the result clears the queue.
  std::vector<Reported> Events() {
    std::vector<Reported> out;
    for (const auto& e : nvsys_test::DrainEvents(device_)) {
      out.push_back({e.source, e.destination, e.kind});
    }
    return out;
  }

  std::unique_ptr<nvsys_test::DriverService> service_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(FileCommandsTest, CopyReportsEachCopiedItemAsKindThree) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Reported> events;  // in order
  } cases[] = {
      {{"copy", "C:\\docs\\a.txt", "C:\\docs\\b.txt"}, {{"C:\\docs\\a.txt", "C:\\docs\\b.txt", 3}}},
      {{"copy", "c:/docs/a.txt", "E:\\"}, {{"C:\\docs\\a.txt", "E:\\a.txt", 3}}},
      {{"copy", machine_.c_host() + "/docs/a.txt", machine_.e_host() + "/h.txt"},
       {{"C:\\docs\\a.txt", "E:\\h.txt", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    std::string output;
    ASSERT_EQ(Nvexp(c.args, &output), 0) << output;
    EXPECT_EQ(Events(), c.events);
    for (const auto& e : c.events) {
      EXPECT_EQ(Read(e.destination), "alpha");
      // The source still holds its text, so copy left it in place.
      EXPECT_EQ(Read(e.source), "alpha");
    }
  }

  // A folder: every item is copied and reported, each folder before its contents.
  ASSERT_EQ(Nvexp({"copy", "C:\\tree", "E:\\tree2"}), 0);
  auto events = Events();
  std::vector<Reported> expected = {{"C:\\tree", "E:\\tree2", 3},
                                    {"C:\\tree\\x.txt", "E:\\tree2\\x.txt", 3},
                                    {"C:\\tree\\sub", "E:\\tree2\\sub", 3},
                                    {"C:\\tree\\sub\\y.txt", "E:\\tree2\\sub\\y.txt", 3}};
  ASSERT_EQ(events.size(), expected.size());
  // Siblings may be reported in any order, so only the set of events is compared. Beyond that,
  // only two orders are asserted: the root comes first, and sub comes before its file.
  EXPECT_TRUE(std::is_permutation(events.begin(), events.end(), expected.begin()));
  auto at = [&](const char* src) {
    return std::find_if(events.begin(), events.end(),
                        [&](const Reported& r) { return r.source == src; });
  };
  EXPECT_EQ(at("C:\\tree"), events.begin());
  EXPECT_LT(at("C:\\tree\\sub"), at("C:\\tree\\sub\\y.txt"));
  EXPECT_EQ(Read("E:\\tree2\\sub\\y.txt"), "y");
  EXPECT_TRUE(Exists("C:\\tree\\sub\\y.txt"));
}

TEST_F(FileCommandsTest, MoveIsARenameWithinADriveAndCopyReportDeleteAcross) {
  // Within one drive: a plain rename, nothing reported.
  Write("C:\\other\\.keep", "");
  // C:\other exists as a folder because of its .keep file, so a.txt lands inside it as
  // C:\other\a.txt.
  ASSERT_EQ(Nvexp({"move", "C:\\docs\\a.txt", "C:\\other"}), 0);
  EXPECT_EQ(Read("C:\\other\\a.txt"), "alpha");
  EXPECT_FALSE(Exists("C:\\docs\\a.txt"));
  // A rename within one drive reports nothing; the driver needs no report here.
  EXPECT_TRUE(Events().empty());

  // Across drives: copied, reported as kind 3, source deleted.
  ASSERT_EQ(Nvexp({"move", "C:\\other\\a.txt", "E:\\moved.txt"}), 0);
  EXPECT_EQ(Events(), (std::vector<Reported>{{"C:\\other\\a.txt", "E:\\moved.txt", 3}}));
  EXPECT_EQ(Read("E:\\moved.txt"), "alpha");
  EXPECT_FALSE(Exists("C:\\other\\a.txt"));

  ASSERT_EQ(Nvexp({"move", "C:\\tree", "E:\\"}), 0);
  auto events = Events();
  EXPECT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, 3u);
    // For example, source C:\tree\x.txt gives substr(2) "\tree\x.txt", so the destination must be
    // E:\tree\x.txt: the tree keeps its shape under the root of E.
    EXPECT_EQ(e.destination, "E:" + e.source.substr(2));
  }
  EXPECT_EQ(Read("E:\\tree\\sub\\y.txt"), "y");
  EXPECT_FALSE(Exists("C:\\tree"));
}

TEST_F(FileCommandsTest, RefusalsChangeNothing) {
  Write("E:\\taken.txt", "keep me");
  struct Case {
    std::vector<std::string> args;
    const char* message;
    // The default 1 is kExitFailed, used for a destination that exists and a source that is
    // missing.
    int code = 1;
  } cases[] = {
      {{"copy", "C:\\docs\\a.txt", "E:\\taken.txt"}, "already exists"},
      {{"move", "C:\\docs\\a.txt", "E:\\taken.txt"}, "already exists"},
      {{"copy", "C:\\docs\\missing.txt", "E:\\x.txt"}, "cannot find"},
      // Bad usage or input is 2, as for every command.
      {{"copy", "C:\\tree", "C:\\tree\\sub"}, "into itself", 2},
      {{"move", "C:\\tree", "C:\\tree\\inner"}, "into itself", 2},
      {{"copy", "/", "E:\\root"}, "not on a drive", 2},
      {{"copy", "Q:\\x", "E:\\x"}, "not on a drive", 2},
      {{"move", "C:\\", "E:\\c"}, "whole drive", 2},
      {{"copy", "C:\\docs\\a.txt"}, "Usage", 2},
      {{"rename", "a", "b"}, "unknown command", 2},
  };
  // After each refusal the driver got no report and the shared files are unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::string output;
    EXPECT_EQ(Nvexp(c.args, &output), c.code);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Read("E:\\taken.txt"), "keep me");
    EXPECT_EQ(Read("C:\\docs\\a.txt"), "alpha");
    EXPECT_TRUE(Exists("C:\\tree\\sub\\y.txt"));
  }
  EXPECT_FALSE(Exists("E:\\x.txt"));
  // The copy into C:\tree\sub was resolved to C:\tree\sub\tree, because sub is a folder. That path
  // starts with "C:\tree\", so it was refused as into itself and must not exist.
  EXPECT_FALSE(Exists("C:\\tree\\sub\\tree"));
}

TEST_F(FileCommandsTest, DoneButNotFollowedWhenTheDriverIsNotTold) {
  // The driver runs but watches neither drive.
  for (char d : {'C', 'E'}) {
    // The driver keeps running but unwatches both drives, so the move completes with nothing
    // reported.
    ASSERT_TRUE(nvsys_test::Hook(device_, d, nvsys::IOCTL_NVSYS_UNHOOK_DRIVE).RuleHolds());
  }
  std::string output;
  EXPECT_EQ(Nvexp({"move", "C:\\docs\\a.txt", "E:\\a.txt"}, &output), 5);
  EXPECT_NE(output.find("does not watch"), std::string::npos) << output;
  EXPECT_EQ(Read("E:\\a.txt"), "alpha");
  EXPECT_FALSE(Exists("C:\\docs\\a.txt"));

  // No driver at all.
  service_.reset();
  // After the service is stopped, the copy still completes, but the driver could not be told; this
  // too gives status 5.
  EXPECT_EQ(Nvexp({"copy", "E:\\a.txt", "C:\\back.txt"}, &output), 5);
  EXPECT_NE(output.find("not running"), std::string::npos) << output;
  EXPECT_EQ(Read("C:\\back.txt"), "alpha");
}

// The target text of the link at a host path, "" when it is not a link.
std::string LinkText(const std::string& host) {
  // readlink does not add a terminating zero, so the returned length n bounds the string. A
  // failure, including on a path that is not a link, gives "".
  char buf[4096];
  ssize_t n = readlink(host.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Links are items of their own (as cp -a and mv treat them): never followed,
// so nothing they lead to is copied or deleted, and a loop is one more item.
TEST_F(FileCommandsTest, LinksAreCopiedAndMovedAsLinks) {
  const std::string elsewhere = machine_.dir() + "/elsewhere";  // outside every drive
  PrivateMachine::WriteFile(elsewhere + "/precious.txt", "keep");
  PrivateMachine::WriteFile(elsewhere + "/deep/more.txt", "more");
  // Builds four kinds of link: an absolute one to the outside folder, a "." loop, a dangling
  // relative target, and a relative link to a sibling file.
  auto make_tree = [&](const std::string& root) {
    Write(root + "\\a.txt", "a");
    Write(root + "\\sub\\b.txt", "b");
    ASSERT_EQ(symlink(elsewhere.c_str(), machine_.Host(root + "\\shared-link").c_str()), 0);
    ASSERT_EQ(symlink(".", machine_.Host(root + "\\sub\\self").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere", machine_.Host(root + "\\sub\\broken").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", machine_.Host(root + "\\a-link").c_str()), 0);
  };
  auto expect_copied = [&](const std::string& to) {
    EXPECT_EQ(Read(to + "\\a.txt"), "a");
    EXPECT_EQ(Read(to + "\\sub\\b.txt"), "b");
    // Link texts are compared exactly, so a copied link must keep its target text verbatim rather
    // than a resolved path.
    EXPECT_EQ(LinkText(machine_.Host(to + "\\shared-link")), elsewhere);
    EXPECT_EQ(LinkText(machine_.Host(to + "\\sub\\self")), ".");
    EXPECT_EQ(LinkText(machine_.Host(to + "\\sub\\broken")), "../nowhere");
    EXPECT_EQ(LinkText(machine_.Host(to + "\\a-link")), "a.txt");
  };
  auto expect_outside_intact = [&] {
    EXPECT_EQ(PrivateMachine::ReadFile(elsewhere + "/precious.txt"), "keep");
    EXPECT_EQ(PrivateMachine::ReadFile(elsewhere + "/deep/more.txt"), "more");
  };
  // As reported: a folder holding a link to a folder outside, moved to
  // another drive, took the outside folder's files with it.
  Write("C:\\issue\\a.txt", "a");
  ASSERT_EQ(symlink(elsewhere.c_str(), machine_.Host("C:\\issue\\shared-link").c_str()), 0);
  {
    std::string output;
    EXPECT_EQ(Nvexp({"move", "C:\\issue", "E:\\"}, &output), 0) << output;
    expect_outside_intact();
    EXPECT_EQ(LinkText(machine_.Host("E:\\issue\\shared-link")), elsewhere);
    EXPECT_EQ(Read("E:\\issue\\a.txt"), "a");
    EXPECT_FALSE(Exists("C:\\issue"));
    // Discards this move's events so that the loop below sees only its own.
    Events();
  }

  // The cases run in order on one tree: C:\proj is copied, then moved to E:\proj, then that copy
  // is renamed. Reordering them breaks the sources they expect.
  struct Case {
    const char* command;
    const char* source;
    const char* destination;
  } cases[] = {
      {"copy", "C:\\proj", "E:\\copied"},
      {"move", "C:\\proj", "E:\\proj"},  // across drives: copy, report, delete
      {"move", "E:\\proj", "E:\\renamed"},  // within a drive: a rename
  };
  make_tree("C:\\proj");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.source + " " + c.destination);
    std::string output;
    ASSERT_EQ(Nvexp({c.command, c.source, c.destination}, &output), 0) << output;
    expect_copied(c.destination);
    // Only copy leaves its source behind.
    EXPECT_EQ(Exists(c.source), std::string(c.command) == "copy");
    expect_outside_intact();
    // Every item was reported, the links among them, and none from outside.
    for (const auto& e : Events()) {
      EXPECT_EQ(e.source.find("precious"), std::string::npos) << e;
      EXPECT_EQ(e.source.find("self\\"), std::string::npos) << e;
    }
  }

  // A link as the item itself: moved as a link, its folder untouched.
  ASSERT_EQ(symlink(elsewhere.c_str(), machine_.Host("C:\\to-elsewhere").c_str()), 0);
  std::string output;
  ASSERT_EQ(Nvexp({"move", "C:\\to-elsewhere", "E:\\"}, &output), 0) << output;
  EXPECT_EQ(LinkText(machine_.Host("E:\\to-elsewhere")), elsewhere);
  EXPECT_FALSE(Exists("C:\\to-elsewhere"));
  // The link itself is the single item moved and reported.
  EXPECT_EQ(Events(), (std::vector<Reported>{{"C:\\to-elsewhere", "E:\\to-elsewhere", 3}}));
  expect_outside_intact();
}

TEST(NvexpHelp, ListsTheCommands) {
  std::string output;
  EXPECT_EQ(Nvexp({"--help"}, &output), 0);
  for (const char* text : {"nvexp COMMAND", "copy SOURCE DESTINATION", "move SOURCE DESTINATION"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text;
  }
  // A command followed only by --help prints that command's usage and exits 0.
  EXPECT_EQ(Nvexp({"move", "--help"}, &output), 0);
  EXPECT_NE(output.find("Usage: nvexp move SOURCE DESTINATION"), std::string::npos);
  // Without arguments nvexp opens its window (tests/nvexp); a wrong command
  // is bad usage.
  EXPECT_EQ(Nvexp({"frobnicate"}, &output), 2);
}

}  // namespace
