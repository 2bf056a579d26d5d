// The process's "NVBackup" handle follows the machine root through every way
// a process changes its environment, without looking the root up on every
// note operation.
#include "notesdb/named_mutex.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_fixture.h"
#include "win32/machine.h"

namespace {

// True when some open handle holds the "NVBackup" name of the machine at
// `root`: the name's lock file there carries the shared "exists" lock on
// byte 1 (any open file description's lock shows, also this process's).
bool BackupHeldIn(const std::string& root) {
  int fd = open((root + "/mutexes/NVBackup").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

// Restores an environment variable at the end of the test.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = getenv(name);
    if (value != nullptr) value_ = value;
    had_ = value != nullptr;
  }
  ~SavedVariable() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

// Kept for putenv, which keeps the string itself in the environment.
char g_put_root[512];

TEST(BackupMutexHandle, FollowsTheMachineRootThroughEveryEnvironmentChange) {
  nvtest::PrivateMachine machine;
  SavedVariable xdg("XDG_DATA_HOME");
  SavedVariable early("NV_TEST_EARLY");
  SavedVariable late("NV_TEST_LATE");
  // Roots of equal length, so that a putenv'd root can be edited in place.
  const std::string a = machine.root();
  const std::string b = machine.dir() + "/rootB";
  const std::string c = machine.dir() + "/rootC";
  const std::string fallback = machine.dir() + "/xdg/nivoras";  // NIVORAS_ROOT unset
  setenv("XDG_DATA_HOME", (machine.dir() + "/xdg").c_str(), 1);

  struct Step {
    const char* what;
    std::function<void()> change;
    const std::string& expected;
  };
  const Step steps[] = {
      {"first use", [] {}, a},
      {"another root", [&] { setenv("NIVORAS_ROOT", b.c_str(), 1); }, b},
      {"a variable added after it (the array grows or moves)",
       [&] { setenv("NV_TEST_LATE", "1", 1); }, b},
      {"root removed and set again behind a new variable",
       [&] {
         unsetenv("NIVORAS_ROOT");
         setenv("NV_TEST_EARLY", "1", 1);
         setenv("NIVORAS_ROOT", a.c_str(), 1);
       },
       a},
      {"a variable before it removed (the entries shift)",
       [&] { unsetenv("NV_TEST_EARLY"); }, a},
      {"same root again, with another variable changed",
       [&] {
         setenv("NIVORAS_ROOT", a.c_str(), 1);
         setenv("NV_TEST_LATE", "2", 1);
       },
       a},
      {"root given by putenv",
       [&] {
         snprintf(g_put_root, sizeof g_put_root, "NIVORAS_ROOT=%s", c.c_str());
         putenv(g_put_root);
       },
       c},
      {"the putenv'd string edited in place",
       [&] { memcpy(g_put_root + strlen("NIVORAS_ROOT="), b.c_str(), b.size()); }, b},
      {"root unset: the default root", [&] { unsetenv("NIVORAS_ROOT"); }, fallback},
      {"a variable added while unset", [&] { setenv("NV_TEST_EARLY", "3", 1); }, fallback},
      {"root set again while other variables come and go",
       [&] {
         unsetenv("NV_TEST_LATE");
         setenv("NIVORAS_ROOT", c.c_str(), 1);
         setenv("NV_TEST_LATE", "2", 1);
       },
       c},
      {"back to the first root", [&] { setenv("NIVORAS_ROOT", a.c_str(), 1); }, a},
  };
  const std::string* roots[] = {&a, &b, &c, &fallback};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    nvplat::ResetMachineCache();
    // Asked twice: the second answer comes from the unchanged environment.
    HANDLE first = nvnotes::BackupMutexHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(nvnotes::BackupMutexHandle(), first);
    for (const std::string* root : roots) {
      EXPECT_EQ(BackupHeldIn(*root), root == &step.expected) << *root;
    }
    // The handle takes and releases the mutex of that machine.
    nvnotes::NamedMutexHold hold(nvnotes::NamedMutexHold::BackupTag{}, 0);
    EXPECT_TRUE(hold.owned());
  }
  nvplat::ResetMachineCache();
}

// A forked child must not use the handle it inherited (it would share the
// parent's open file description of the lock file): it opens its own.
TEST(BackupMutexHandle, AForkedChildOpensItsOwn) {
  nvtest::PrivateMachine machine;
  HANDLE parent = nvnotes::BackupMutexHandle();
  ASSERT_NE(parent, nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE child = nvnotes::BackupMutexHandle();
    bool ok = child != nullptr && child != parent && nvnotes::BackupMutexHandle() == child;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(nvnotes::BackupMutexHandle(), parent);
}

// Sets an OFD lock on one byte of a lock file, as a process of the earlier
// form of named mutexes holds its name (byte 1, shared) and owns it (byte 0).
bool LockByte(int fd, off_t byte, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when `done` becomes true within `ms` milliseconds.
bool BecomesTrue(const std::atomic<bool>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A process of an earlier version that holds "NVBackup" (the platform then
// refuses the name) must not let note operations run without the mutex:
// the hold waits until that process lets the name go, and then owns it; a
// hold that may not wait comes back at once, not owned.
TEST(BackupMutexHold, WaitsWhileAProcessOfAnEarlierVersionHoldsTheName) {
  nvtest::PrivateMachine machine;
  const std::string dir = machine.root() + "/mutexes";
  mkdir(dir.c_str(), 0700);
  nvtest::PrivateMachine::WriteFile(dir + "/NVBackup", "1");
  int older = open((dir + "/NVBackup").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(older, 0);
  ASSERT_TRUE(LockByte(older, 1, F_RDLCK));
  ASSERT_TRUE(LockByte(older, 0, F_WRLCK));

  {
    nvnotes::NamedMutexHold at_once(nvnotes::NamedMutexHold::BackupTag{}, 0);
    EXPECT_FALSE(at_once.owned());
  }

  std::atomic<bool> returned{false}, owned{false}, let_go{false};
  std::thread op([&] {
    nvnotes::NamedMutexHold hold(nvnotes::NamedMutexHold::BackupTag{}, INFINITE);
    owned = hold.owned();
    returned = true;
    while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(BecomesTrue(returned, 300)) << "went on while the older process held the name";
  close(older);  // the older process ends
  EXPECT_TRUE(BecomesTrue(returned, 5000));
  EXPECT_TRUE(owned.load());
  let_go = true;
  op.join();
}

}  // namespace
