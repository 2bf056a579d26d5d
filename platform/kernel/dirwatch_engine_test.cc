/*
 * Tests for TreeWatch run against real directories under the machine's host C tree: `top_` is
 * watched and its sibling `outside_` is not, so renames between them are moves into or out of the
 * watched tree. Each test changes the filesystem and compares the ordered (action, name) pairs the
 * watch queues. `Drain` ends each step by creating a sentinel and collecting everything queued
 * before its addition. The tests cover depth, renames, filters, subtree off, exclusion, the queue
 * cap, failed starts and root deletion.
 */
#include "dirwatch_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using nvplat::TreeChange;
using nvplat::TreeWatch;
using nvplat::TreeWatchOptions;
using Seen = std::vector<std::pair<uint32_t, std::string>>;

class TreeWatchTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    top_ = machine_.c_host() + "/top";
    outside_ = machine_.c_host() + "/outside";
    fs::create_directories(top_);
    fs::create_directories(outside_);
  }

  // A failed Start records a test failure carrying the errno text from `error`, and returns the
  // null pointer to the caller.
  std::unique_ptr<TreeWatch> Watch(TreeWatchOptions options = {}) {
    int error = 0;
    auto w = TreeWatch::Start(top_, options, &error);
    EXPECT_TRUE(w) << strerror(error);
    return w;
  }

  // Everything reported up to (without) the addition of a fresh sentinel
  // file, which is made last: changes are delivered in order, so once the
  // sentinel is seen nothing made before it is still on its way.
  // The sentinel is a folder for watches that see folders only.
  Seen Drain(TreeWatch& w, bool folder_sentinel = false) {
    // The counter makes each sentinel name unique, so a sentinel from an earlier Drain can never
    // be taken for this one.
    std::string rel = "sentinel-" + std::to_string(++sentinels_);
    if (folder_sentinel) {
      fs::create_directory(top_ + "/" + rel);
    } else {
      nvtest::PrivateMachine::WriteFile(top_ + "/" + rel, "");
    }
    Seen seen;
    bool found = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Take accepts every change, including any queued after the sentinel in the same batch; those
    // are taken but not recorded. The loop ends when the sentinel is seen or WaitQueued returns
    // false at the 10-second deadline.
    while (!found && w.WaitQueued(deadline)) {
      w.Take([&](const TreeChange& c) {
        if (c.action == 1 && c.name == rel) {
          found = true;
        } else if (!found) {
          seen.emplace_back(c.action, c.name);
        }
        return true;
      });
    }
    EXPECT_TRUE(found) << "sentinel " << rel << " never arrived";
    return seen;
  }

  // Writing "x" to an existing file queues nothing, because `writes` defaults to false and only
  // creations are reported.
  void Touch(const std::string& rel) { nvtest::PrivateMachine::WriteFile(top_ + "/" + rel, "x"); }

  std::string top_, outside_;
  int sentinels_ = 0;
};

// Each case runs alone and is drained before the next, so its expected list holds only the changes
// of that one step.
TEST_F(TreeWatchTest, NameChangesAtSeveralDepths) {
  fs::create_directories(top_ + "/a/b/c");
  fs::create_directories(top_ + "/d");
  Touch("a/b/c/old.txt");
  Touch("gone.txt");
  auto w = Watch();
  struct Case {
    const char* what;
    std::function<void()> act;
    Seen expected;
  } cases[] = {
      {"create at the root", [&] { Touch("new.txt"); }, {{1, "new.txt"}}},
      {"create three deep", [&] { Touch("a/b/c/deep.txt"); }, {{1, "a/b/c/deep.txt"}}},
      {"remove", [&] { fs::remove(top_ + "/gone.txt"); }, {{2, "gone.txt"}}},
      {"rename in place",
       [&] { fs::rename(top_ + "/a/b/c/old.txt", top_ + "/a/b/c/new.txt"); },
       {{4, "a/b/c/old.txt"}, {5, "a/b/c/new.txt"}}},
      {"rename across folders",
       [&] { fs::rename(top_ + "/a/b/c/new.txt", top_ + "/d/moved.txt"); },
       {{4, "a/b/c/new.txt"}, {5, "d/moved.txt"}}},
      {"folder rename keeps its watches",
       [&] {
         // b keeps its watches through the rename, so the file made in c is reported under its new
         // path d/b2/c.
         fs::rename(top_ + "/a/b", top_ + "/d/b2");
         Touch("d/b2/c/after.txt");
       },
       {{4, "a/b"}, {5, "d/b2"}, {1, "d/b2/c/after.txt"}}},
      {"file moved in from outside is an addition",
       [&] {
         // The file is created outside the tree, so only its move in is seen: an unpaired
         // IN_MOVED_TO settles as an addition after `pair_deadline`.
         nvtest::PrivateMachine::WriteFile(outside_ + "/in.txt", "");
         fs::rename(outside_ + "/in.txt", top_ + "/d/in.txt");
       },
       {{1, "d/in.txt"}}},
      {"file moved out is a removal",
       [&] { fs::rename(top_ + "/d/in.txt", outside_ + "/in.txt"); },
       {{2, "d/in.txt"}}},
      {"folder emptied and removed",
       [&] {
         // deep.txt was created in a/b/c in the second case and came along when a/b was renamed to
         // d/b2.
         fs::remove(top_ + "/d/b2/c/after.txt");
         fs::remove(top_ + "/d/b2/c/deep.txt");
         fs::remove(top_ + "/d/b2/c");
       },
       {{2, "d/b2/c/after.txt"}, {2, "d/b2/c/deep.txt"}, {2, "d/b2/c"}}},
  };
  for (auto& c : cases) {
    c.act();
    EXPECT_EQ(Drain(*w), c.expected) << c.what;
  }
}

TEST_F(TreeWatchTest, FoldersFilledBeforeTheirWatchReportEverythingOnce) {
  auto w = Watch();
  // Made as fast as possible: the watch of n is added after much of this.
  fs::create_directories(top_ + "/n/m/k");
  Touch("n/f1");
  Touch("n/m/f2");
  Touch("n/m/k/f3");
  // A deep tree built outside and moved in.
  fs::create_directories(outside_ + "/deep/1/2/3/4");
  nvtest::PrivateMachine::WriteFile(outside_ + "/deep/1/2/3/4/leaf", "");
  nvtest::PrivateMachine::WriteFile(outside_ + "/deep/1/top", "");
  fs::rename(outside_ + "/deep", top_ + "/deep");
  // The set is compared as a multiset because scan reports and inotify events can interleave in
  // any order. A duplicate would still fail the check, so each item must be reported exactly once.
  Seen seen = Drain(*w);
  std::multiset<std::pair<uint32_t, std::string>> got(seen.begin(), seen.end());
  std::multiset<std::pair<uint32_t, std::string>> want{
      {1, "n"}, {1, "n/m"}, {1, "n/m/k"}, {1, "n/f1"}, {1, "n/m/f2"}, {1, "n/m/k/f3"},
      {1, "deep"}, {1, "deep/1"}, {1, "deep/1/2"}, {1, "deep/1/2/3"}, {1, "deep/1/2/3/4"},
      {1, "deep/1/2/3/4/leaf"}, {1, "deep/1/top"}};
  EXPECT_EQ(got, want);
  // A folder is always reported before what is inside it.
  for (size_t i = 0; i < seen.size(); ++i) {
    // Entries directly under the root have no slash and no parent to check.
    auto slash = seen[i].second.rfind('/');
    if (slash == std::string::npos) continue;
    std::string parent = seen[i].second.substr(0, slash);
    bool before = false;
    for (size_t j = 0; j < i; ++j) before |= seen[j].second == parent;
    EXPECT_TRUE(before) << seen[i].second;
  }
  // The moved-in tree is watched from now on.
  Touch("deep/1/2/3/4/later");
  EXPECT_EQ(Drain(*w), (Seen{{1, "deep/1/2/3/4/later"}}));
  EXPECT_EQ(w->watched_dirs(), 9u);  // top, n, m, k, deep, 1, 2, 3, 4
}

TEST_F(TreeWatchTest, AFolderMovedOutStopsBeingWatched) {
  fs::create_directories(top_ + "/tree/sub");
  auto w = Watch();
  EXPECT_EQ(w->watched_dirs(), 3u);
  // Used at once, before the rename's missing half is given up on.
  fs::rename(top_ + "/tree", outside_ + "/tree");
  // The write happens while the rename's half may still be pending, and it must not surface under
  // the old name.
  nvtest::PrivateMachine::WriteFile(outside_ + "/tree/sub/early", "");
  // The unpaired IN_MOVED_FROM settles as one removal of the folder, not of its contents.
  EXPECT_EQ(Drain(*w), (Seen{{2, "tree"}}));
  // The watches on tree and sub were dropped, leaving only the root's.
  EXPECT_EQ(w->watched_dirs(), 1u);
  nvtest::PrivateMachine::WriteFile(outside_ + "/tree/sub/x", "");
  fs::rename(outside_ + "/tree/sub/x", outside_ + "/tree/y");
  // Later changes inside the moved-out tree produce nothing, not even through the old watches.
  EXPECT_EQ(Drain(*w), Seen{});
}

TEST_F(TreeWatchTest, FiltersChooseFilesOrFolders) {
  struct Case {
    bool files, dirs;
    Seen expected;
  } cases[] = {
      {true, false, {{1, "f"}, {4, "f"}, {5, "g"}, {2, "g"}}},
      {false, true, {{1, "d"}, {4, "d"}, {5, "e"}, {2, "e"}}},
      {true, true, {{1, "d"}, {1, "f"}, {4, "d"}, {5, "e"}, {4, "f"}, {5, "g"}, {2, "g"}, {2, "e"}}},
  };
  for (auto& c : cases) {
    // Each case starts from an empty top, so no entries from the previous case remain.
    fs::remove_all(top_);
    fs::create_directories(top_);
    TreeWatchOptions options;
    options.files = c.files;
    options.dirs = c.dirs;
    auto w = Watch(options);
    fs::create_directory(top_ + "/d");
    Touch("f");
    fs::rename(top_ + "/d", top_ + "/e");
    fs::rename(top_ + "/f", top_ + "/g");
    fs::remove(top_ + "/g");
    fs::remove(top_ + "/e");
    // When files are filtered out, a file sentinel would never be reported, so a folder sentinel
    // is used instead.
    Seen seen = Drain(*w, !c.files);
    EXPECT_EQ(seen, c.expected) << "files " << c.files << " dirs " << c.dirs;
  }
}

TEST_F(TreeWatchTest, WithoutSubtreeOnlyTheRootsEntriesAreSeen) {
  fs::create_directories(top_ + "/sub");
  TreeWatchOptions options;
  options.subtree = false;
  auto w = Watch(options);
  Touch("sub/inside");
  Touch("here");
  fs::create_directory(top_ + "/newdir");
  Touch("newdir/inner");
  // sub gets no watch, so its new file is unseen. newdir is reported as a root entry, but it is
  // neither watched nor scanned.
  EXPECT_EQ(Drain(*w), (Seen{{1, "here"}, {1, "newdir"}}));
  EXPECT_EQ(w->watched_dirs(), 1u);
}

TEST_F(TreeWatchTest, TheExcludedTreeIsNeverReported) {
  fs::create_directories(top_ + "/state/locks");
  TreeWatchOptions options;
  options.excluded = top_ + "/state";
  auto w = Watch(options);
  // state and state/locks are excluded, so only top itself is watched.
  EXPECT_EQ(w->watched_dirs(), 1u);
  Touch("state/locks/l1");
  Touch("state/reg");
  fs::rename(top_ + "/state/reg", top_ + "/state/reg2");
  Touch("kept");
  fs::rename(top_ + "/kept", top_ + "/state/kept");       // into it: a removal
  Touch("state/back");
  fs::rename(top_ + "/state/back", top_ + "/back");       // out of it: an addition
  EXPECT_EQ(Drain(*w), (Seen{{1, "kept"}, {2, "kept"}, {1, "back"}}));
  // A watch whose root lies in the excluded tree sees nothing at all.
  options.excluded = machine_.c_host();
  auto quiet = Watch(options);
  EXPECT_EQ(quiet->watched_dirs(), 0u);
}

TEST_F(TreeWatchTest, APileUpBeyondTheCapIsOneMarkerThenChangesFlowAgain) {
  TreeWatchOptions options;
  options.max_queued = 10;
  auto w = Watch(options);
  for (int i = 0; i < 25; ++i) Touch("f" + std::to_string(i));
  // Nobody takes anything until the reader has handled all 25 creations.
  ASSERT_TRUE(nvtest::WaitUntil([&] { return w->events_seen() >= 25; }));
  Seen seen;
  int markers = 0;
  w->Take([&](const TreeChange& c) {
    seen.emplace_back(c.action, c.name);
    return true;
  });
  // The 11th creation put the overflow marker in the queue, and creations f11 to f24 were dropped.
  // Take stops in front of the marker because a marker is only taken alone.
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(seen[i], (std::pair<uint32_t, std::string>{1, "f" + std::to_string(i)}));
  }
  // The marker is taken alone, by the next call.
  size_t taken = w->Take([&](const TreeChange& c) {
    markers += c.action == 0;
    return true;
  });
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(markers, 1);
  // Nothing of the dropped ones comes later, and new changes flow again.
  EXPECT_EQ(Drain(*w), Seen{});
}

TEST_F(TreeWatchTest, StartFailsCleanlyForMissingOrNonFolders) {
  int error = 0;
  // The errno from the failed root watch comes back through `error`.
  EXPECT_FALSE(TreeWatch::Start(top_ + "/missing", {}, &error));
  EXPECT_EQ(error, ENOENT);
  Touch("file");
  EXPECT_FALSE(TreeWatch::Start(top_ + "/file", {}, &error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(TreeWatchTest, DeletingTheRootIsNoticed) {
  fs::create_directories(top_ + "/x");
  auto w = Watch();
  fs::remove_all(top_);
  // root_gone is set on the reader thread some time after the deletion, so the test polls for it
  // instead of checking once.
  EXPECT_TRUE(nvtest::WaitUntil([&] { return w->root_gone(); }));
}

}  // namespace
