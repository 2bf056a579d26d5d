// The Unix-socket helpers the devices and the remote windows stand on:
// owner-only socket files, the long-path detour, what happens to a socket file
// already there, and the same-user peer check.
#include "posix/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "nvplat/modes.h"
#include "support/machine_fixture.h"

namespace nvplat {
namespace {

class UnixSocketTest : public nvtest::MachineTest {
 protected:
  // What the helpers make must not depend on the umask.
  void SetUp() override { old_umask_ = umask(0); }
  void TearDown() override { umask(old_umask_); }

  // Sends `text` from a new client and reads it back through the server.
  static std::string RoundTrip(UnixSocketServer& server, const std::string& dir,
                               const std::string& text) {
    UniqueFd client(ConnectUnixSocket(dir, "s"));
    if (!client.valid()) return "connect failed: " + std::to_string(errno);
    UniqueFd peer(server.Accept());
    if (!peer.valid()) return "accept failed: " + std::to_string(errno);
    if (!SendFull(client.get(), text.data(), text.size())) return "send failed";
    std::string got(text.size(), '\0');
    if (ReadFull(peer.get(), got.data(), got.size()) != ssize_t(text.size())) return "short read";
    return got;
  }

  std::string dir_ = machine_.c_host();
  mode_t old_umask_ = 0;
};

TEST_F(UnixSocketTest, ServesItsOwnUserThroughAnOwnerOnlySocket) {
  // A folder deep enough that dir/s does not fit sun_path is reached through
  // the folder's descriptor.
  std::string deep = dir_;
  while (deep.size() < 150) {
    deep += "/" + std::string(30, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), kOwnerDirMode), 0);
  }
  for (const std::string& dir : {dir_, deep}) {
    SCOPED_TRACE(dir);
    UnixSocketServer server;
    ASSERT_TRUE(server.Listen(dir, "s", {})) << errno;
    struct stat st;
    ASSERT_EQ(stat((dir + "/s").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, kOwnerFileMode);
    EXPECT_EQ(RoundTrip(server, dir, "hello"), "hello");
    server.Close();
    EXPECT_NE(access((dir + "/s").c_str(), F_OK), 0) << "Close removes its socket file";
  }
}

TEST_F(UnixSocketTest, ASocketFileAlreadyThereIsReplacedOnlyWhenNobodyServesIt) {
  using Existing = UnixSocketServer::Existing;
  struct Case {
    const char* name;
    Existing existing;
    bool live;       // a server accepts on the socket already there
    bool listening;  // the new server gets the path
  };
  const Case cases[] = {
      {"leftover, kReplaceUnlessServed", Existing::kReplaceUnlessServed, false, true},
      {"live, kReplaceUnlessServed", Existing::kReplaceUnlessServed, true, false},
      {"leftover, kReplace", Existing::kReplace, false, true},
      {"live, kReplace", Existing::kReplace, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnixSocketServer first;
    if (c.live) {
      ASSERT_TRUE(first.Listen(dir_, "s", {}));
    } else {
      // What a server that died leaves behind: a socket file nobody accepts on.
      UnixSocketAddress address;
      ASSERT_TRUE(address.Set(dir_, "s"));
      UniqueFd dead(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(bind(dead.get(), address.addr(), address.len()), 0);
    }
    UnixSocketServer::Options options;
    options.existing = c.existing;
    UnixSocketServer second;
    EXPECT_EQ(second.Listen(dir_, "s", options), c.listening);
    if (c.listening) {
      EXPECT_EQ(RoundTrip(second, dir_, "new"), "new");
      EXPECT_FALSE(first.StillOurs());
    } else {
      EXPECT_EQ(errno, EADDRINUSE);
      EXPECT_TRUE(first.StillOurs());
    }
    // Closing never removes the socket file of another server.
    first.Close();
    EXPECT_EQ(access((dir_ + "/s").c_str(), F_OK) == 0, c.listening);
    second.Close();
    unlink((dir_ + "/s").c_str());
  }
}

// A connection from another user is turned away by Accept; the server goes on
// to the next one.
TEST_F(UnixSocketTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Lets the other user reach the socket.
  for (const std::string& dir : {machine_.dir(), dir_}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  UnixSocketServer server;
  ASSERT_TRUE(server.Listen(dir_, "s", {}));
  ASSERT_EQ(chmod((dir_ + "/s").c_str(), 0666), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = ConnectUnixSocket(dir_, "s");
    _exit(fd >= 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(WaitPidNoIntr(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  errno = 0;
  EXPECT_EQ(server.Accept(), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(RoundTrip(server, dir_, "us"), "us");
}

}  // namespace
}  // namespace nvplat
