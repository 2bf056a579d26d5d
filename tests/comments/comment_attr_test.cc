// The note mirrored into user.xdg.comment, as another program reads it
// (getfattr), through nvexp's commands and while the monitor follows renames
// and editors' saves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "monitor_harness.h"
#include "monitor_observer.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using namespace nvmon_test;
using nvtest::PrivateMachine;

constexpr char kGetfattr[] = "/usr/bin/getfattr";
constexpr char kSetfattr[] = "/usr/bin/setfattr";

// The comment of a host path as getfattr prints it (in hex, so that no byte
// of the value is lost in the output's lines), or "<none>".
std::string Getfattr(const std::string& host) {
  std::string out;
  int code = nvtest::RunProgram(
      kGetfattr, {"-h", "--absolute-names", "-e", "hex", "-n", "user.xdg.comment", host}, &out,
      false);
  const std::string tag = "user.xdg.comment=0x";
  size_t at = out.find(tag);
  if (code != 0 || at == std::string::npos) return "<none>";
  std::string value;
  for (size_t i = at + tag.size(); i + 1 < out.size() && isxdigit(out[i]) && isxdigit(out[i + 1]);
       i += 2) {
    value += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
  }
  return value;
}

int Nvexp(const std::vector<std::string>& args, std::string* out) {
  return nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, out);
}

class CommentAttributeTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    if (access(kGetfattr, X_OK) != 0 || access(kSetfattr, X_OK) != 0) {
      GTEST_SKIP() << "getfattr and setfattr (Debian package attr) are not installed";
    }
    std::string probe = C("probe");
    PrivateMachine::WriteFile(probe, "");
    if (setxattr(probe.c_str(), "user.xdg.comment", "x", 1, 0) != 0) {
      GTEST_SKIP() << "the test folder's file system keeps no user attributes";
    }
    InstallDriver(machine_);
  }
  void TearDown() override {
    if (monitor_) {
      std::string out;
      nvtest::RunProgram(nvtest::BinDir() + "/nvmon", {"--stop"}, &out);
      monitor_->Wait();
    }
    RemoveDriverService();
  }
  std::string C(const std::string& rel) { return machine_.c_host() + "/" + rel; }
  void Start() {
    monitor_ = std::make_unique<MonitorProcess>();
    ASSERT_TRUE(monitor_->WaitUntilWatching(machine_));
  }
  static bool WaitForComment(const std::string& host, const std::string& value) {
    return nvtest::WaitUntil([&] { return Getfattr(host) == value; }, std::chrono::seconds(20));
  }
  std::unique_ptr<MonitorProcess> monitor_;
};

TEST_F(CommentAttributeTest, NvexpSetRmAndRekeyAreReadBackWithGetfattr) {
  std::string a = C("docs/a.txt");
  std::string b = C("docs/b.txt");
  PrivateMachine::WriteFile(a, "a");
  PrivateMachine::WriteFile(b, "b");
  std::string out;
  ASSERT_EQ(Nvexp({"set", a, "call the plumber\nbefore noon"}, &out), 0) << out;
  EXPECT_EQ(Getfattr(a), "call the plumber\nbefore noon");
  ASSERT_EQ(Nvexp({"rekey", a, b}, &out), 0) << out;
  EXPECT_EQ(Getfattr(a), "<none>");
  EXPECT_EQ(Getfattr(b), "call the plumber\nbefore noon");
  ASSERT_EQ(Nvexp({"rm", b}, &out), 0) << out;
  EXPECT_EQ(Getfattr(b), "<none>");
}

TEST_F(CommentAttributeTest, OffExportAndImport) {
  std::string a = C("a.txt");
  std::string b = C("docs/b.txt");
  std::string c = C("docs/c.txt");
  std::string link = C("docs/link.txt");
  PrivateMachine::WriteFile(a, "a");
  PrivateMachine::WriteFile(b, "b");
  PrivateMachine::WriteFile(c, "c");
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
  std::string out;
  ASSERT_EQ(Nvexp({"set", a, "mirrored"}, &out), 0) << out;
  ASSERT_EQ(Getfattr(a), "mirrored");

  // off: the setting goes off, our attribute goes, later notes stay unmirrored.
  ASSERT_EQ(Nvexp({"xattr", "off"}, &out), 0) << out;
  EXPECT_EQ(Getfattr(a), "<none>");
  ASSERT_EQ(Nvexp({"xattr", "status"}, &out), 0) << out;
  EXPECT_NE(out.find("not mirrored"), std::string::npos) << out;
  ASSERT_EQ(Nvexp({"set", a, "while off"}, &out), 0) << out;
  EXPECT_EQ(Getfattr(a), "<none>");

  // export: on again, every note written.
  ASSERT_EQ(Nvexp({"xattr", "export"}, &out), 0) << out;
  EXPECT_EQ(Getfattr(a), "while off");

  // import: a comment on an item without a note becomes its note; a note
  // already there wins over a different comment; a link is not followed.
  ASSERT_EQ(nvtest::RunProgram(kSetfattr, {"-n", "user.xdg.comment", "-v", "from the file manager", b},
                               &out),
            0)
      << out;
  ASSERT_EQ(nvtest::RunProgram(kSetfattr, {"-n", "user.xdg.comment", "-v", "other", a}, &out), 0);
  ASSERT_EQ(Nvexp({"xattr", "import", C("")}, &out), 0) << out;
  ASSERT_EQ(Nvexp({"show", b}, &out), 0) << out;
  EXPECT_EQ(out, "from the file manager\n");
  ASSERT_EQ(Nvexp({"show", a}, &out), 0) << out;
  EXPECT_EQ(out, "while off\n");
  EXPECT_NE(Nvexp({"show", c}, &out), 0) << out;
  EXPECT_NE(Nvexp({"show", link}, &out), 0) << out;

  EXPECT_EQ(Nvexp({"xattr", "bogus"}, &out), 2) << out;
}

TEST_F(CommentAttributeTest, ANoteOverTheLimitIsStoredButNotMirroredWithAMessage) {
  std::string a = C("a.txt");
  PrivateMachine::WriteFile(a, "a");
  std::string big(30000, 'n');
  if (setxattr(a.c_str(), "user.xdg.comment", big.data(), big.size(), 0) == 0) {
    GTEST_SKIP() << "this file system takes a comment of " << big.size() << " bytes";
  }
  std::string out;
  ASSERT_EQ(Nvexp({"set", a, "short"}, &out), 0) << out;
  ASSERT_EQ(Getfattr(a), "short");
  ASSERT_EQ(Nvexp({"set", a, big}, &out), 0) << out;
  EXPECT_NE(out.find("not mirrored"), std::string::npos) << out;
  EXPECT_EQ(Getfattr(a), "<none>");  // the old text would be wrong now
  ASSERT_EQ(Nvexp({"show", a}, &out), 0);
  EXPECT_EQ(out, big + "\n");
}

TEST_F(CommentAttributeTest, RenameAndSedSaveWithTheMonitorRunning) {
  std::string a = C("docs/a.txt");
  std::string b = C("docs/b.txt");
  PrivateMachine::WriteFile(a, "one\n");
  Start();
  std::string out;
  ASSERT_EQ(Nvexp({"set", a, "keep me"}, &out), 0) << out;
  ASSERT_EQ(Getfattr(a), "keep me");

  ASSERT_EQ(Shell("mv " + a + " " + b), 0);
  EXPECT_TRUE(WaitForNote("C:\\docs\\b.txt", "keep me"));
  EXPECT_EQ(Getfattr(b), "keep me");

  // sed -i writes a new file and renames it over b.txt: a new inode, without
  // the attribute, which the monitor writes again.
  struct stat before;
  ASSERT_EQ(stat(b.c_str(), &before), 0);
  ASSERT_EQ(Shell("sed -i s/one/two/ " + b), 0);
  struct stat after;
  ASSERT_EQ(stat(b.c_str(), &after), 0);
  ASSERT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(WaitForComment(b, "keep me")) << Getfattr(b);
  EXPECT_EQ(NoteOf("C:\\docs\\b.txt"), std::optional<std::string>("keep me"));
}

}  // namespace
