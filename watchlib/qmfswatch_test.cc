#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nvplat/dirwatch_reader_gate.h"  // holds the engine's reader back
#include "qorutils.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"
#include "win32/dirwatch.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::pair<DWORD, std::string>>;  // action, name

// The fields of a notification, kept compact (a notification is 4 KiB).
struct Copy {
  DWORD id;
  std::string directory;
  std::string name;
  DWORD action;
  DWORD reserved;
};
struct Delivery {
  Copy copy;
  DWORD thread;
};

// Everything the callbacks were handed, shared with the tests.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> all;
  // A gate that a callback waits at when its name starts with `gate_prefix`.
  bool gate_open = true;
  std::string gate_prefix = "\x01";
  DWORD gate_id = 0;  // the watch the gate holds
  bool in_gate = false;
};
Inbox* g_inbox = nullptr;

DWORD Collect(void* parameter) {
  auto* n = static_cast<QMFSWatchNotification*>(parameter);
  std::unique_lock<std::mutex> lock(g_inbox->mu);
  if (n->id == g_inbox->gate_id &&
      strncmp(n->name, g_inbox->gate_prefix.c_str(), g_inbox->gate_prefix.size()) == 0) {
    g_inbox->in_gate = true;
    g_inbox->cv.notify_all();
    g_inbox->cv.wait(lock, [] { return g_inbox->gate_open; });
    g_inbox->in_gate = false;
  }
  g_inbox->all.push_back(
      Delivery{Copy{n->id, n->directory, n->name, n->action, n->reserved}, GetCurrentThreadId()});
  g_inbox->cv.notify_all();
  return 0;
}

int ThreadCount() {
  int n = 0;
  for (auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

using nvtest::ReaderGate;

// The trace lines that say changes under C:\ovf were lost.
class LostLines {
 public:
  LostLines() {
    capture_ = nvplat::AddDebugCapture([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      if (text.find("C:\\ovf were lost") != std::string::npos) ++count_;
    });
  }
  ~LostLines() { nvplat::RemoveDebugCapture(capture_); }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  int capture_;
  std::mutex mu_;
  size_t count_ = 0;
};

class QMFSWatchTest : public nvtest::MachineTest {
 protected:
  void SetUp() override { g_inbox = &inbox_; }
  void TearDown() override { g_inbox = nullptr; }

  std::string C(const std::string& rel) { return machine_.c_host() + "/" + rel; }
  void Touch(const std::string& rel) { nvtest::PrivateMachine::WriteFile(C(rel), ""); }

  // Waits until watch `id` has reported an addition of `name`; true if so.
  bool WaitFor(DWORD id, const std::string& name, DWORD action = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(inbox_.mu);
    return inbox_.cv.wait_for(lock, timeout, [&] {
      for (auto& d : inbox_.all) {
        if (d.copy.id == id && d.copy.action == action && name == d.copy.name) return true;
      }
      return false;
    });
  }
  // What watch `id` reported, in order, up to (without) the first addition
  // of `stop`; those entries are removed from the inbox.
  Names Take(DWORD id, const std::string& stop) {
    Names out;
    std::lock_guard<std::mutex> lock(inbox_.mu);
    std::vector<Delivery> rest;
    bool done = false;
    for (auto& d : inbox_.all) {
      if (d.copy.id != id || done) {
        rest.push_back(d);
        continue;
      }
      if (d.copy.action == 1 && stop == d.copy.name) {
        done = true;
        continue;
      }
      if (d.copy.name.rfind("sentinel-", 0) == 0) continue;  // other waits' sentinels
      out.emplace_back(d.copy.action, d.copy.name);
    }
    inbox_.all = rest;
    return out;
  }
  // A sentinel that a file watch (a file) or a folder watch (a folder) sees
  // after everything done before it.
  std::string Sentinel(bool folder = false) {
    std::string name = "sentinel-" + std::to_string(++sentinels_);
    if (folder) {
      fs::create_directory(C(name));
    } else {
      Touch(name);
    }
    return name;
  }
  // Waits until a watch just begun is reading: sentinels are made until one
  // is reported.
  void Started(DWORD id, bool folder = false) {
    for (int i = 0; i < 200; ++i) {
      std::string s = Sentinel(folder);
      if (WaitFor(id, s, 1, std::chrono::milliseconds(100))) {
        Take(id, s);
        return;
      }
    }
    ADD_FAILURE() << "watch " << id << " never started";
  }
  Names Settle(DWORD id, bool folder = false) {
    std::string s = Sentinel(folder);
    EXPECT_TRUE(WaitFor(id, s)) << "sentinel " << s << " of watch " << id;
    return Take(id, s);
  }

  // Starts a watch on C:\ovf that holds at most 50 unread changes and
  // waits until it reads.
  DWORD StartSmallWatch(QMFSWatchNT& watch) {
    fs::create_directories(C("ovf"));
    setenv("NIVORAS_WATCH_QUEUE", "50", 1);
    DWORD small = watch.AddWatch("C:\\ovf", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
    watch.BeginWatch(small);
    bool started = false;
    for (int i = 0; i < 200 && !started; ++i) {
      std::string name = "start-" + std::to_string(i);
      Touch("ovf/" + name);
      started = WaitFor(small, name, 1, std::chrono::milliseconds(100));
    }
    unsetenv("NIVORAS_WATCH_QUEUE");
    EXPECT_TRUE(started) << "the small watch never started";
    return small;
  }
  // What watch `id` delivered of names starting with `prefix`, in order.
  std::vector<std::string> Delivered(DWORD id, const std::string& prefix) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(inbox_.mu);
    for (auto& d : inbox_.all) {
      if (d.copy.id == id && d.copy.name.rfind(prefix, 0) == 0) out.push_back(d.copy.name);
    }
    return out;
  }
  static std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }

  Inbox inbox_;
  int sentinels_ = 0;
};

TEST_F(QMFSWatchTest, IdentifiersAndStartingOneWatchAtATime) {
  QMFSWatchNT watch;
  DWORD first = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  DWORD second = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  watch.BeginWatch(2);
  Started(2);
  Touch("one");
  EXPECT_EQ(Settle(2), (Names{{1, "one"}}));
  int threads = ThreadCount();
  watch.BeginWatch(2);  // already running: nothing
  EXPECT_EQ(ThreadCount(), threads);
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    for (auto& d : inbox_.all) EXPECT_NE(d.copy.id, first) << "watch 1 never started";
  }
  watch.BeginWatch(0);  // the newest watch not running: 1
  Started(1);
  Touch("two");
  EXPECT_EQ(Settle(1), (Names{{1, "two"}}));
  EXPECT_TRUE(WaitFor(2, "two"));
  // Bad directories are refused.
  EXPECT_EQ(watch.AddWatch(nullptr, 1, TRUE, Collect), 0u);
  EXPECT_EQ(watch.AddWatch(std::string(260, 'x').c_str(), 1, TRUE, Collect), 0u);
}

TEST_F(QMFSWatchTest, ChangesAtSeveralDepthsWithTheirDirectoryAndOrder) {
  fs::create_directories(C("a/b/c"));
  Touch("a/b/c/doc.txt");
  fs::create_directories(machine_.dir() + "/away/deep/1/2");
  nvtest::PrivateMachine::WriteFile(machine_.dir() + "/away/deep/1/2/leaf", "");
  QMFSWatchNT watch;
  DWORD id = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME,
                            TRUE, Collect);
  watch.BeginWatch(id);
  Started(id);  // the watch runs
  struct Case {
    const char* what;
    std::function<void()> act;
    Names expected;
  } cases[] = {
      {"file made three deep", [&] { Touch("a/b/c/new.txt"); }, {{1, "a\\b\\c\\new.txt"}}},
      {"renamed across folders",
       [&] { fs::rename(C("a/b/c/doc.txt"), C("a/moved.txt")); },
       {{4, "a\\b\\c\\doc.txt"}, {5, "a\\moved.txt"}}},
      {"deep tree moved in",
       [&] { fs::rename(machine_.dir() + "/away/deep", C("a/b/deep")); },
       {{1, "a\\b\\deep"}, {1, "a\\b\\deep\\1"}, {1, "a\\b\\deep\\1\\2"},
        {1, "a\\b\\deep\\1\\2\\leaf"}}},
      {"inside the moved-in tree", [&] { Touch("a/b/deep/1/2/later"); },
       {{1, "a\\b\\deep\\1\\2\\later"}}},
      {"deep tree moved out, then changed outside",
       [&] {
         fs::rename(C("a/b/deep"), machine_.dir() + "/away/deep");
         nvtest::PrivateMachine::WriteFile(machine_.dir() + "/away/deep/1/x", "");
       },
       {{2, "a\\b\\deep"}}},
      {"folder renamed, then used",
       [&] {
         fs::rename(C("a/b"), C("b2"));
         Touch("b2/c/inside");
       },
       {{4, "a\\b"}, {5, "b2"}, {1, "b2\\c\\inside"}}},
      {"removed", [&] { fs::remove(C("b2/c/inside")); }, {{2, "b2\\c\\inside"}}},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(Settle(id), c.expected) << c.what;
  }
  std::lock_guard<std::mutex> lock(inbox_.mu);
  for (auto& d : inbox_.all) {
    EXPECT_EQ(d.copy.directory, "C:\\");
    EXPECT_EQ(d.copy.reserved, 0u);
  }
}

TEST_F(QMFSWatchTest, TwoWatchesWithDifferentFiltersOnOneRoot) {
  QMFSWatchNT watch;
  DWORD files = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(files);
  Started(files);
  DWORD folders = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_DIR_NAME, TRUE, Collect);
  watch.BeginWatch(folders);
  Started(folders, true);
  // Both watches know the folder before it is used (a folder made and used
  // up before a watch sees its creation leaves nothing to report).
  fs::create_directory(C("d"));
  EXPECT_EQ(Settle(files), Names{});
  EXPECT_EQ(Settle(folders, true), (Names{{1, "d"}}));
  Touch("d/f");
  fs::rename(C("d"), C("e"));
  fs::rename(C("e/f"), C("e/g"));
  fs::remove(C("e/g"));
  fs::remove(C("e"));
  EXPECT_EQ(Settle(files), (Names{{1, "d\\f"}, {4, "e\\f"}, {5, "e\\g"}, {2, "e\\g"}}));
  EXPECT_EQ(Settle(folders, true), (Names{{4, "d"}, {5, "e"}, {2, "e"}}));
}

TEST_F(QMFSWatchTest, NonAsciiNamesArriveAsTheirBytes) {
  QMFSWatchNT watch;
  DWORD id = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(id);
  Started(id);
  const std::string names[] = {
      "caf\xC3\xA9.txt",                  // é
      "\xD0\x9F\xD1\x80\xD0\xB8",         // Cyrillic
      "\xE6\x97\xA5\xE6\x9C\xAC.doc",     // CJK, beyond U+00FF
      "\xF0\x9F\x93\x9D",                 // outside the BMP
      "not\xFFutf8\xC3",                  // not UTF-8 at all
  };
  fs::create_directory(C("\xC3\xBC"));  // ü
  Settle(id);
  Names want;
  for (auto& n : names) {
    Touch("\xC3\xBC/" + n);
    want.emplace_back(1, "\xC3\xBC\\" + n);
  }
  EXPECT_EQ(Settle(id), want);
}

NVTEST_CHILD_MAIN(burst) {
  // args: folder, count. Each file: create, rename, delete = 3 operations.
  int count = std::stoi(args[1]);
  for (int i = 0; i < count; ++i) {
    std::string a = args[0] + "/f" + std::to_string(i);
    int fd = open(a.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return 1;
    close(fd);
  }
  for (int i = 0; i < count; ++i) {
    std::string a = args[0] + "/f" + std::to_string(i);
    if (rename(a.c_str(), (a + "r").c_str()) != 0) return 2;
  }
  for (int i = 0; i < count; ++i) {
    if (unlink((args[0] + "/f" + std::to_string(i) + "r").c_str()) != 0) return 3;
  }
  return 0;
}

TEST_F(QMFSWatchTest, ABurstOfAHundredThousandOperationsArrivesOnceEach) {
  constexpr int kFiles = 33334;  // x 3 operations
  fs::create_directories(C("burst"));
  std::vector<std::string> lost_lines;
  int capture = nvplat::AddDebugCapture([&](const std::string& text) {
    if (text.find("lost") != std::string::npos) lost_lines.push_back(text);
  });
  QMFSWatchNT watch;
  DWORD id = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(id);
  Started(id);
  auto start = std::chrono::steady_clock::now();
  nvtest::Child child("burst", {C("burst"), std::to_string(kFiles)});
  ASSERT_EQ(child.Wait(), 0);
  Names got = Settle(id);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  nvplat::RemoveDebugCapture(capture);
  EXPECT_TRUE(lost_lines.empty());
  ASSERT_EQ(got.size(), size_t(kFiles) * 4);  // add, old name, new name, remove
  std::map<std::string, std::string> actions;  // name -> actions seen, in order
  for (auto& [action, name] : got) actions[name] += char('0' + action);
  ASSERT_EQ(actions.size(), size_t(kFiles) * 2);
  for (int i = 0; i < kFiles; ++i) {
    std::string f = "burst\\f" + std::to_string(i);
    ASSERT_EQ(actions[f], "14") << f;       // added, then renamed away
    ASSERT_EQ(actions[f + "r"], "52") << f;  // renamed to, then removed
  }
  RecordProperty("burst_seconds", std::to_string(seconds));
}

TEST_F(QMFSWatchTest, EndWatchStopsCleanlyWhileACallbackWaitsOrWorks) {
  QMFSWatchNT watch;
  DWORD keep = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(keep);
  Started(keep);
  int baseline = ThreadCount();

  // 1. The callback waits for something the ending thread holds.
  DWORD stuck = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(stuck);
  Started(stuck);
  {
    std::unique_lock<std::mutex> lock(inbox_.mu);
    inbox_.gate_open = false;
    inbox_.gate_prefix = "gate";
    inbox_.gate_id = stuck;
  }
  Touch("gate-1");
  Touch("gate-2");
  {
    std::unique_lock<std::mutex> lock(inbox_.mu);
    ASSERT_TRUE(inbox_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return inbox_.in_gate; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  watch.EndWatch(stuck);  // its callback is blocked: returns after its patience
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    inbox_.gate_open = true;
    inbox_.gate_prefix = "\x01";
  }
  inbox_.cv.notify_all();
  // The blocked watch's thread ends by itself; the other one goes on.
  EXPECT_TRUE(nvtest::WaitUntil([&] { return ThreadCount() <= baseline + 0; }));
  Names kept = Settle(keep);
  EXPECT_EQ(kept, (Names{{1, "gate-1"}, {1, "gate-2"}}));
  {
    // gate-1 was in the callback when EndWatch came; gate-2 never followed.
    std::lock_guard<std::mutex> lock(inbox_.mu);
    int from_stuck = 0;
    for (auto& d : inbox_.all) from_stuck += d.copy.id == stuck;
    EXPECT_LE(from_stuck, 1);
  }

  // 2. Callbacks in full flow from another process.
  DWORD busy = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(busy);
  Started(busy);
  fs::create_directories(C("flood"));
  nvtest::Child flood("burst", {C("flood"), "5000"});
  ASSERT_TRUE(WaitFor(busy, "flood\\f100"));
  t0 = std::chrono::steady_clock::now();
  watch.EndWatch(busy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  size_t after_end;
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    after_end = 0;
    for (auto& d : inbox_.all) after_end += d.copy.id == busy;
  }
  flood.Wait();
  Settle(keep);
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    size_t now = 0;
    for (auto& d : inbox_.all) now += d.copy.id == busy;
    EXPECT_EQ(now, after_end) << "delivered after EndWatch returned";
  }
  EXPECT_TRUE(nvtest::WaitUntil([&] { return ThreadCount() <= baseline; }));

  // 3. A watch started again after it ended works as before.
  watch.BeginWatch(busy);
  Started(busy);
  watch.EndWatch(0);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return ThreadCount() < baseline; }));
}

QMFSWatchNT* g_self_ending = nullptr;
DWORD g_self_id = 0;
DWORD EndFromCallback(void* parameter) {
  Collect(parameter);
  g_self_ending->EndWatch(g_self_id);
  return 0;
}

TEST_F(QMFSWatchTest, EndWatchFromItsOwnCallback) {
  QMFSWatchNT watch;
  DWORD keep = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(keep);
  Started(keep);
  g_self_ending = &watch;
  g_self_id = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, EndFromCallback);
  watch.BeginWatch(g_self_id);
  // The first name it sees (the sentinel Started waits for) ends it.
  Started(g_self_id);
  Touch("later-1");
  Touch("later-2");
  Settle(keep);
  std::lock_guard<std::mutex> lock(inbox_.mu);
  int seen = 0;
  for (auto& d : inbox_.all) seen += d.copy.id == g_self_id;
  EXPECT_EQ(seen, 0) << "delivered after the callback ended its watch";
}

TEST_F(QMFSWatchTest, AMissingDirectoryEndsOnlyItsOwnWatch) {
  QMFSWatchNT watch;
  DWORD good = watch.AddWatch("C:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(good);
  Started(good);
  int baseline = ThreadCount();
  DWORD missing = watch.AddWatch("C:\\nowhere", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  DWORD unmapped = watch.AddWatch("Q:\\", FILE_NOTIFY_CHANGE_FILE_NAME, TRUE, Collect);
  watch.BeginWatch(missing);
  watch.BeginWatch(unmapped);
  EXPECT_TRUE(nvtest::WaitUntil([&] { return ThreadCount() <= baseline; }));
  fs::create_directories(C("nowhere"));  // made later: still not watched
  Touch("nowhere/x");
  EXPECT_EQ(Settle(good), (Names{{1, "nowhere\\x"}}));
  int threads = ThreadCount();
  watch.BeginWatch(missing);  // counts as started: nothing happens
  EXPECT_EQ(ThreadCount(), threads);
  std::lock_guard<std::mutex> lock(inbox_.mu);
  for (auto& d : inbox_.all) EXPECT_EQ(d.copy.id, good);
}

// The callbacks are held up while changes pile up past the watch's limit:
// the loss is reported once, nothing is delivered twice, and the first
// change made after the report arrives.
TEST_F(QMFSWatchTest, LostChangesAreReportedOnceAndNothingIsDeliveredTwice) {
  LostLines lost;
  QMFSWatchNT watch;
  DWORD small = StartSmallWatch(watch);
  ReaderGate reader(C("ovf"));
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    inbox_.gate_open = false;
    inbox_.gate_prefix = "f";
    inbox_.gate_id = small;
  }
  Touch("ovf/f0");
  ASSERT_TRUE(reader.AwaitReader());
  ASSERT_TRUE(reader.LetOneRead());
  {
    // The watch thread took f0 alone and waits in its callback, holding the
    // library lock.
    std::unique_lock<std::mutex> lock(inbox_.mu);
    ASSERT_TRUE(inbox_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return inbox_.in_gate; }));
  }
  for (int i = 1; i < 300; ++i) Touch("ovf/f" + std::to_string(i));
  ASSERT_TRUE(reader.AwaitReader());
  // All 299 in one read: 50 are queued, the rest is lost. Once this returns
  // the kernel holds nothing more for the watch, so nothing that happened
  // before the report can fill the queue again after it.
  ASSERT_TRUE(reader.LetOneRead());
  reader.Open();
  {
    std::lock_guard<std::mutex> lock(inbox_.mu);
    inbox_.gate_open = true;
    inbox_.gate_prefix = "\x01";
  }
  inbox_.cv.notify_all();
  ASSERT_TRUE(nvtest::WaitUntil([&] { return lost.count() > 0; }));
  Touch("ovf/after");
  ASSERT_TRUE(WaitFor(small, "after"));  // the watch goes on
  EXPECT_EQ(lost.count(), 1u);
  EXPECT_EQ(Delivered(small, "f"), Numbered("f", 0, 51));
  EXPECT_EQ(Delivered(small, "after"), std::vector<std::string>{"after"});
}

// The watch's reader has fallen behind the kernel when the lost changes are
// reported (as one starved of the processor does): what still waits in the
// kernel fills the queue again, so the change made right after the report
// is lost as well. That loss is reported too, and the next change arrives.
TEST_F(QMFSWatchTest, ChangesLostBehindALaggingReaderAreReportedAgain) {
  LostLines lost;
  QMFSWatchNT watch;
  DWORD small = StartSmallWatch(watch);
  ReaderGate reader(C("ovf"));
  for (int i = 0; i < 100; ++i) Touch("ovf/f" + std::to_string(i));
  ASSERT_TRUE(reader.AwaitReader());
  ASSERT_TRUE(reader.LetOneRead());  // f0..f49 queued, the rest lost
  for (int i = 0; i < 100; ++i) Touch("ovf/g" + std::to_string(i));
  ASSERT_TRUE(reader.AwaitReader());  // the g's wait in the kernel
  ASSERT_TRUE(nvtest::WaitUntil([&] { return lost.count() > 0; }));
  Touch("ovf/after");
  ASSERT_TRUE(reader.LetOneRead());  // g0..g49 queued; g50.. and after lost
  reader.Open();
  ASSERT_TRUE(nvtest::WaitUntil([&] { return lost.count() > 1; }));
  Touch("ovf/next");
  ASSERT_TRUE(WaitFor(small, "next"));
  EXPECT_EQ(lost.count(), 2u);
  EXPECT_EQ(Delivered(small, "f"), Numbered("f", 0, 50));
  EXPECT_EQ(Delivered(small, "g"), Numbered("g", 0, 50));
  EXPECT_TRUE(Delivered(small, "after").empty());
}

}  // namespace
