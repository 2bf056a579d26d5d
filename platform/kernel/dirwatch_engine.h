// The tree watcher behind ReadDirectoryChangesW: one inotify instance that
// follows a directory tree as it changes and turns inotify's per-directory
// events into a queue of changes named relative to the watched root.
//
// What it does that inotify alone does not:
//   - recursive: every directory below the root gets its own inotify watch;
//     a directory created or moved in gets one as soon as its event is seen,
//     and is then scanned, so items put into it before its watch existed are
//     reported as additions too (a per-directory "seeded" set drops the
//     inotify event of an item that the scan already reported);
//   - renames: IN_MOVED_FROM and IN_MOVED_TO with the same cookie become one
//     old-name/new-name pair, also when the two halves arrive in different
//     reads; a half left unpaired after `pair_deadline` is a removal (moved
//     out of the tree) or an addition (moved in from outside). A directory
//     moved out loses its watches; one renamed inside keeps them;
//   - overflow: IN_Q_OVERFLOW, a failed watch (the kernel's watch limit) and
//     a consumer that lets more than `max_queued` changes pile up all put one
//     overflow marker in the queue; changes after the marker are dropped
//     until the consumer takes the marker; the watch tree is then re-walked
//     so that directories created meanwhile are watched again. Changes the
//     reader has not yet read from the kernel when the marker is taken are
//     queued after it like new ones: a reader far enough behind can fill the
//     queue again, and then the changes after the second marker are lost
//     and reported by it;
//   - the excluded tree (the machine root) is never watched nor reported, so
//     the platform's own writes never raise changes.
//
// A dedicated reader thread drains inotify as fast as the kernel fills it,
// so a slow consumer costs memory, not lost events.
//
// Queue entries (TreeChange):
//   action   meaning                         name
//   1..5     FILE_ACTION_ADDED..RENAMED_NEW  path relative to the root, '/'-separated
//   0        overflow marker                 empty
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nvplat/dirwatch.h"

namespace nvplat {

// The read hook of the engine is nvplat::SetTreeWatchReadHook (nvplat/dirwatch.h).

struct TreeChange {
  uint32_t action = 0;  // 0 = overflow marker, else FILE_ACTION_*
  std::string name;     // relative to the root, '/'-separated
  bool is_dir = false;
};

struct TreeWatchOptions {
  bool subtree = true;      // follow the whole tree, else the root's entries only
  bool files = true;        // report names of items that are not directories
  bool dirs = true;         // report names of directories
  bool writes = false;      // report content changes (IN_MODIFY) as action 3
  bool attributes = false;  // report attribute changes (IN_ATTRIB) as action 3
  bool access = false;      // report reads (IN_ACCESS) as action 3
  std::string excluded;     // host tree never watched nor reported ("" = none)
  // Names containing a '\' are not reported; a rename with one such half is
  // reported as the removal (old name) or the addition (new name) of the
  // other half alone, never as half a rename.
  bool skip_backslash_names = false;
  std::chrono::milliseconds pair_deadline{20};
  size_t max_queued = 1u << 20;
};

class TreeWatch {
 public:
  // Starts watching the host directory `root` (walking the whole tree when
  // `subtree` is set). Returns null and stores the errno value in *error when
  // the root cannot be watched (missing, not a directory, no inotify left).
  static std::unique_ptr<TreeWatch> Start(const std::string& root, const TreeWatchOptions& options,
                                          int* error);
  // Stops the reader thread and closes the inotify instance.
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Called on the reader thread after changes (or a marker) were queued, and
  // after the root went away; called without the object's lock, so it may
  // call Take.
  void SetReadyCallback(std::function<void()> ready);

  // Takes queued changes in order while accept(change) returns true; the
  // change refused stays queued. An overflow marker is only ever taken
  // alone (first, and the call stops after it). Returns the number taken.
  size_t Take(const std::function<bool(const TreeChange&)>& accept);
  // Waits until a change is queued, the root is gone, or the deadline.
  // True when something is queued.
  bool WaitQueued(std::chrono::steady_clock::time_point deadline);
  bool queued() const;
  // True once the watched root itself was deleted; queued changes remain.
  bool root_gone() const { return root_gone_.load(); }
  // Number of directories with an inotify watch (the root included).
  size_t watched_dirs() const;
  // Number of inotify events the reader has handled so far.
  uint64_t events_seen() const { return events_seen_.load(); }
  // Brings the queue up to date: the reader reads every event the kernel
  // recorded before the call, waits (up to the pair deadline) for the second
  // half of a rename it read, settles a half still alone as a removal or an
  // addition, and queues all of it. Any thread but the reader's (and not
  // from the ready callback). True when done by the deadline; *queued_total
  // receives the number of changes ever queued then (compare with taken()).
  bool Sync(std::chrono::steady_clock::time_point deadline, uint64_t* queued_total);
  // Number of changes ever taken from the queue.
  uint64_t taken() const;

 private:
  struct Node {
    int parent = -1;  // wd of the parent, -1 for the root
    std::string name;
    std::unordered_map<std::string, int> children;  // directory name -> wd
    std::unordered_set<std::string> seeded;          // names reported by a scan
  };
  struct PendingMove {
    int parent_wd;
    std::string name;
    std::string rel;  // old relative path, taken when the half arrived
    bool is_dir;
    std::chrono::steady_clock::time_point deadline;
  };

  TreeWatch() = default;
  void Run();
  void Handle(const ::inotify_event* ev);
  struct Held {  // changes kept back so that a rename keeps its place in the order
    uint32_t cookie = 0;
    bool resolved = true;  // false: the place of a rename whose other half is awaited
    std::vector<TreeChange> changes;
  };
  void ExpireMoves(bool all);
  // True (after settling every pending rename as a removal) when wd lies in a
  // folder whose rename awaits its second half.
  bool InsidePendingMove(int wd);
  void Paired(const PendingMove& from, int to_wd, const std::string& name, const std::string& rel,
              bool is_dir, bool excluded);
  void Queue(TreeChange change);
  void Flush();
  Held* Placeholder(uint32_t cookie);
  // Adds a watch on parent/name and on every directory below it; with
  // `report` the items found are queued as additions (and seeded).
  void AddTree(int parent_wd, const std::string& name, bool report);
  void RemoveTree(int wd);
  void Rescan();
  std::string RelPath(int wd) const;
  std::string Join(int wd, const std::string& name) const;
  bool Excluded(const std::string& rel) const;
  void Emit(uint32_t action, const std::string& rel, bool is_dir);
  void Overflow();
  void Notify();
  // Reads and handles one buffer of the kernel's events; false when none.
  bool ReadKernel(char* buf, size_t size);
  // Reads until the kernel has nothing more and no rename half waits
  // within its deadline (Sync).
  void DrainKernel(char* buf, size_t size);
  bool Nameable(const std::string& rel) const;

  TreeWatchOptions options_;
  std::string root_;         // real path of the root
  std::string excluded_rel_; // excluded tree relative to the root, when inside it
  bool all_excluded_ = false;
  uint32_t mask_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;
  int root_wd_ = -1;
  int root_fd_ = -1;  // held to notice the root's deletion
  std::unordered_map<int, Node> nodes_;  // reader thread only (and Start)
  std::unordered_map<uint32_t, PendingMove> moves_;
  std::deque<Held> held_;
  Held* resolving_ = nullptr;  // where Emit puts changes while a rename is settled
  bool rescan_needed_ = false;
  std::vector<char> walk_buffer_ = std::vector<char>(64 * 1024);  // getdents64 during walks

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TreeChange> queue_;  // guarded by mu_
  bool dropping_ = false;         // guarded by mu_: a marker is queued, drop until taken
  uint64_t pushes_ = 0;           // guarded by mu_: entries ever queued
  uint64_t pops_ = 0;             // guarded by mu_: entries ever taken
  uint64_t sync_asked_ = 0;       // guarded by mu_: Sync requests so far
  uint64_t sync_done_ = 0;        // guarded by mu_: the last request served
  bool reader_ended_ = false;     // guarded by mu_
  std::function<void()> ready_;   // guarded by mu_
  std::atomic<size_t> watched_{0};
  std::atomic<uint64_t> events_seen_{0};
  std::atomic<bool> root_gone_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace nvplat
