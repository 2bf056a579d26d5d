// nvexp copy and move, run as the real program beside the real driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interface.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "testing.h"

namespace {

using nvtest::PrivateMachine;

struct Reported {
  std::string source, destination;
  uint32_t kind;
  bool operator==(const Reported&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{" << r.source << " -> " << r.destination << " kind " << r.kind << "}";
}

int Nvexp(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string ignored;
  return nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, output ? output : &ignored);
}

class FileCommandsTest : public nvtest::MachineTest {
 protected:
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
  void Write(const std::string& path, const std::string& text) {
    PrivateMachine::WriteFile(machine_.Host(path), text);
  }
  std::string Read(const std::string& path) { return PrivateMachine::ReadFile(machine_.Host(path)); }
  bool Exists(const std::string& path) { return PrivateMachine::Exists(machine_.Host(path)); }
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
  ASSERT_EQ(Nvexp({"move", "C:\\docs\\a.txt", "C:\\other"}), 0);
  EXPECT_EQ(Read("C:\\other\\a.txt"), "alpha");
  EXPECT_FALSE(Exists("C:\\docs\\a.txt"));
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
    int code = 1;
  } cases[] = {
      {{"copy", "C:\\docs\\a.txt", "E:\\taken.txt"}, "already exists"},
      {{"move", "C:\\docs\\a.txt", "E:\\taken.txt"}, "already exists"},
      {{"copy", "C:\\docs\\missing.txt", "E:\\x.txt"}, "cannot find"},
      {{"copy", "C:\\tree", "C:\\tree\\sub"}, "into itself"},
      {{"move", "C:\\tree", "C:\\tree\\inner"}, "into itself"},
      {{"copy", "/", "E:\\root"}, "not on a drive"},
      {{"copy", "Q:\\x", "E:\\x"}, "not on a drive"},
      {{"move", "C:\\", "E:\\c"}, "whole drive"},
      {{"copy", "C:\\docs\\a.txt"}, "Usage"},
      {{"rename", "a", "b"}, "unknown command", 2},
  };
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
  EXPECT_FALSE(Exists("C:\\tree\\sub\\tree"));
}

TEST_F(FileCommandsTest, DoneButNotFollowedWhenTheDriverIsNotTold) {
  // The driver runs but watches neither drive.
  for (char d : {'C', 'E'}) {
    ASSERT_TRUE(nvsys_test::Hook(device_, d, nvsys::IOCTL_NVSYS_UNHOOK_DRIVE).RuleHolds());
  }
  std::string output;
  EXPECT_EQ(Nvexp({"move", "C:\\docs\\a.txt", "E:\\a.txt"}, &output), 2);
  EXPECT_NE(output.find("does not watch"), std::string::npos) << output;
  EXPECT_EQ(Read("E:\\a.txt"), "alpha");
  EXPECT_FALSE(Exists("C:\\docs\\a.txt"));

  // No driver at all.
  service_.reset();
  EXPECT_EQ(Nvexp({"copy", "E:\\a.txt", "C:\\back.txt"}, &output), 2);
  EXPECT_NE(output.find("not running"), std::string::npos) << output;
  EXPECT_EQ(Read("C:\\back.txt"), "alpha");
}

TEST(NvexpHelp, ListsTheCommands) {
  std::string output;
  EXPECT_EQ(Nvexp({"--help"}, &output), 0);
  for (const char* text : {"nvexp COMMAND", "copy SOURCE DESTINATION", "move SOURCE DESTINATION"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(Nvexp({"move", "--help"}, &output), 0);
  EXPECT_NE(output.find("Usage: nvexp move SOURCE DESTINATION"), std::string::npos);
  // Without arguments nvexp opens its window (tests/nvexp); a wrong command
  // is bad usage.
  EXPECT_EQ(Nvexp({"frobnicate"}, &output), 2);
}

}  // namespace
