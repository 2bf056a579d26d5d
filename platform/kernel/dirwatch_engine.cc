/*
 * Watches a directory tree with inotify and turns kernel events into an ordered queue of
 * TreeChange records whose paths are relative to the resolved root. Start resolves the root and
 * the exclusion, builds the watch mask, watches the root (and, with subtree, every subdirectory)
 * and then starts a reader thread running Run. After Start, nodes_, moves_ and held_ are touched
 * only from the reader thread, while queue_, the counters and the sync tickets are shared with
 * consumers under mu_. Renames are paired by cookie: a MOVED_FROM holds every later change back in
 * held_ until its MOVED_TO arrives or its deadline passes, so output order matches kernel order.
 * Consumers block in WaitQueued or Sync and drain with Take; lost events put one marker with
 * action 0 in the queue, and changes are dropped until Take pops it.
 */
#include "dirwatch_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "win32/debug.h"

namespace nvplat {

namespace {

// Values carried in TreeChange::action. Take treats action 0 as the overflow marker, which is
// pushed as TreeChange{}.
constexpr uint32_t kAdded = 1, kRemoved = 2, kModified = 3, kOldName = 4, kNewName = 5;

// Resolves symlinks and relative parts into an absolute path. Any failure returns an empty string,
// which Start treats as an error reported through errno.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Trusts d_type when the filesystem fills it in and calls fstatat only for DT_UNKNOWN. The stat
// does not follow links, so a symlink to a directory counts as not a directory.
bool IsDirEntry(int dir_fd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

using ReadHookFunction = std::function<void(const std::string& root, bool handled)>;

// A single hook for the whole process. It is held through a shared_ptr so that a caller can keep
// running its copy while another thread replaces it.
struct ReadHook {
  std::mutex mu;
  std::shared_ptr<ReadHookFunction> hook;
};

ReadHook& TheReadHook() {
  static ReadHook* hook = new ReadHook;  // never destroyed: readers may outlive exit
  return *hook;
}

// Copies the pointer under the lock and calls it outside the lock. A hook may therefore call
// SetTreeWatchReadHook itself, and a replaced hook stays alive until its current call returns.
void RunReadHook(const std::string& root, bool handled) {
  std::shared_ptr<ReadHookFunction> hook;
  {
    std::lock_guard<std::mutex> lock(TheReadHook().mu);
    hook = TheReadHook().hook;
  }
  if (hook) (*hook)(root, handled);
}

}  // namespace

// An empty function clears the hook. The hook applies to every TreeWatch and is called on each
// reader thread before (handled false) and after (handled true) each kernel read.
void SetTreeWatchReadHook(std::function<void(const std::string& root, bool handled)> hook) {
  std::lock_guard<std::mutex> lock(TheReadHook().mu);
  TheReadHook().hook = hook ? std::make_shared<ReadHookFunction>(std::move(hook)) : nullptr;
}

// On failure returns null with *error set to errno or ENOTDIR. Descriptors opened before the
// failure are closed by ~TreeWatch when w goes out of scope, because the reader thread has not
// started yet.
std::unique_ptr<TreeWatch> TreeWatch::Start(const std::string& root,
                                            const TreeWatchOptions& options, int* error) {
  std::unique_ptr<TreeWatch> w(new TreeWatch);
  w->options_ = options;
  w->root_ = RealPath(root);
  struct stat st;
  if (w->root_.empty() || stat(w->root_.c_str(), &st) != 0) {
    *error = errno;
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = ENOTDIR;
    return nullptr;
  }
  // Example: with root /a/b, an exclusion of /a/b/c/d gives excluded_rel_ "c/d". An exclusion of
  // /a/b or /a excludes everything, and one outside the root is ignored. A path that realpath
  // cannot resolve is compared as given.
  if (!options.excluded.empty()) {
    std::string ex = RealPath(options.excluded);
    if (ex.empty()) ex = options.excluded;
    // Keeps the prefix test from becoming "//" when the root is the filesystem root.
    std::string root_slash = w->root_ == "/" ? "/" : w->root_ + "/";
    if (ex == w->root_ || w->root_.rfind(ex + "/", 0) == 0) {
      w->all_excluded_ = true;
    } else if (ex.rfind(root_slash, 0) == 0) {
      w->excluded_rel_ = ex.substr(root_slash.size());
    }
  }
  // IN_ONLYDIR makes inotify_add_watch fail on anything but a directory, and IN_DONT_FOLLOW keeps
  // a symlink from being followed. IN_EXCL_UNLINK stops events for children that were unlinked but
  // are still open.
  w->mask_ = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR |
             IN_DONT_FOLLOW | IN_EXCL_UNLINK;
  if (options.writes) w->mask_ |= IN_MODIFY;
  if (options.attributes) w->mask_ |= IN_ATTRIB;
  if (options.access) w->mask_ |= IN_ACCESS;

  w->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) {
    *error = errno;
    return nullptr;
  }
  w->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd_ < 0) {
    *error = errno;
    return nullptr;
  }
  if (!w->all_excluded_) {
    int wd = inotify_add_watch(w->fd_, w->root_.c_str(), w->mask_);
    if (wd < 0) {
      *error = errno;
      return nullptr;
    }
    w->root_wd_ = wd;
    // Kept open only so Run can check the root's link count. If open fails, root_fd_ is -1, and
    // that check and its 250 ms poll timeout are skipped.
    w->root_fd_ = open(w->root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    w->nodes_[wd] = Node{};
    w->watched_ = 1;
    // Runs before the reader thread exists, so it needs no locking. It watches existing
    // subdirectories without reporting them.
    if (options.subtree) w->Rescan();
  }
  // The thread holds a raw pointer; the destructor joins it before any member is destroyed.
  w->reader_ = std::thread([p = w.get()] { p->Run(); });
  return w;
}

// stop_ is set before the eventfd write, so the poll that the write wakes sees stop_ and leaves
// the loop.
TreeWatch::~TreeWatch() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (root_fd_ >= 0) close(root_fd_);
}

void TreeWatch::SetReadyCallback(std::function<void()> ready) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_ = std::move(ready);
}

// Hands changes to accept in queue order and stops at the first one it rejects. A marker is only
// ever taken alone: for [A, B, marker, C] the first call takes A and B, the next takes only the
// marker and re-enables queueing, and a third takes C.
size_t TreeWatch::Take(const std::function<bool(const TreeChange&)>& accept) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t taken = 0;
  while (!queue_.empty()) {
    const TreeChange& front = queue_.front();
    bool marker = front.action == 0;
    if (marker && taken > 0) break;
    if (!accept(front)) break;
    queue_.pop_front();
    ++pops_;
    ++taken;
    if (marker) {
      dropping_ = false;
      break;
    }
  }
  return taken;
}

// Also wakes when the root is gone, so a waiter does not sleep until the deadline; the result is
// still true only if something is queued.
bool TreeWatch::WaitQueued(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || root_gone_.load(); });
  return !queue_.empty();
}

bool TreeWatch::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty();
}

size_t TreeWatch::watched_dirs() const { return watched_.load(); }

uint64_t TreeWatch::taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pops_;
}

// Each call takes a new ticket and wakes the reader. The reader then drains everything the kernel
// holds and publishes the ticket in sync_done_. The call returns false on timeout or if the reader
// has ended without serving the ticket.
bool TreeWatch::Sync(std::chrono::steady_clock::time_point deadline, uint64_t* queued_total) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t ticket = ++sync_asked_;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
  bool done = cv_.wait_until(lock, deadline,
                             [&] { return sync_done_ >= ticket || reader_ended_; });
  *queued_total = pushes_;
  return done && sync_done_ >= ticket;
}

// With skip_backslash_names set, any path containing a backslash is never reported.
bool TreeWatch::Nameable(const std::string& rel) const {
  return !options_.skip_backslash_names || rel.find('\\') == std::string::npos;
}

// The callback is copied under mu_ and run without holding it, so it may call Take or queued; it
// runs on the reader thread.
void TreeWatch::Notify() {
  std::function<void()> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready = ready_;
  }
  cv_.notify_all();
  if (ready) ready();
}

void TreeWatch::Emit(uint32_t action, const std::string& rel, bool is_dir) {
  if (!Nameable(rel)) return;
  // Additions, removals and renames pass only if dirs or files is enabled for the item's kind. A
  // directory modification passes if either option is set, but a file modification passes only
  // with files.
  if (action != kModified && !(is_dir ? options_.dirs : options_.files)) return;
  if (action == kModified && !(is_dir ? options_.dirs || options_.files : options_.files)) return;
  TreeChange change{action, rel, is_dir};
  if (resolving_ != nullptr) {
    resolving_->changes.push_back(std::move(change));
  } else if (!held_.empty()) {
    // A rename is still waiting for its other half: keep the order.
    if (!held_.back().resolved) held_.push_back(Held{0, true, {}});
    held_.back().changes.push_back(std::move(change));
  } else {
    Queue(std::move(change));
  }
}

// Once the queue holds max_queued entries, a marker is appended in place of the change and
// dropping_ discards everything until Take pops it. The queue therefore peaks at max_queued + 1
// entries.
void TreeWatch::Queue(TreeChange change) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dropping_) return;
  if (queue_.size() >= options_.max_queued) {
    queue_.push_back(TreeChange{});
    dropping_ = true;
    ++pushes_;
    return;
  }
  queue_.push_back(std::move(change));
  ++pushes_;
}

// Releases entries only from the front while they are resolved, so an unresolved rename blocks
// everything queued behind it.
void TreeWatch::Flush() {
  while (!held_.empty() && held_.front().resolved) {
    for (auto& change : held_.front().changes) Queue(std::move(change));
    held_.pop_front();
  }
}

TreeWatch::Held* TreeWatch::Placeholder(uint32_t cookie) {
  for (auto& held : held_) {
    if (!held.resolved && held.cookie == cookie) return &held;
  }
  return nullptr;
}

// Changes were lost: whatever is held back for pairing goes out first, then
// one marker.
void TreeWatch::Overflow() {
  // While a pairing is under way (resolving_ set), ExpireMoves is skipped because it would reset
  // resolving_ away from the placeholder being filled.
  if (resolving_ == nullptr) ExpireMoves(true);
  std::lock_guard<std::mutex> lock(mu_);
  if (dropping_) return;
  queue_.push_back(TreeChange{});
  dropping_ = true;
  ++pushes_;
}

// Walks parent links upward, collecting names, and stops at the node whose parent is -1, which
// adds no name. Example: b under a under the root gives parts [b, a], which becomes "a/b". An
// unknown wd ends the walk early.
std::string TreeWatch::RelPath(int wd) const {
  std::vector<const std::string*> parts;
  for (int at = wd; at != -1;) {
    auto it = nodes_.find(at);
    if (it == nodes_.end() || it->second.parent == -1) break;
    parts.push_back(&it->second.name);
    at = it->second.parent;
  }
  std::string rel;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    if (!rel.empty()) rel += '/';
    rel += **p;
  }
  return rel;
}

std::string TreeWatch::Join(int wd, const std::string& name) const {
  std::string rel = RelPath(wd);
  return rel.empty() ? name : rel + "/" + name;
}

// Matches whole path components: an excluded_rel_ of "c/d" matches "c/d" and "c/d/e" but not
// "c/de".
bool TreeWatch::Excluded(const std::string& rel) const {
  if (all_excluded_) return true;
  if (excluded_rel_.empty()) return false;
  return rel == excluded_rel_ ||
         (rel.size() > excluded_rel_.size() && rel[excluded_rel_.size()] == '/' &&
          rel.compare(0, excluded_rel_.size(), excluded_rel_) == 0);
}

// Depth-first, without recursion: watches name under parent_wd and every directory below it. With
// report set, every entry found is emitted as added and recorded in seeded, so a create event for
// the same name arriving later is swallowed once.
void TreeWatch::AddTree(int parent_wd, const std::string& name, bool report) {
  struct Item {
    int parent;
    std::string name;
    std::string rel;
  };
  std::vector<Item> stack{{parent_wd, name, Join(parent_wd, name)}};
  std::string path;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    auto parent_it = nodes_.find(item.parent);
    // Items whose parent has since left nodes_ are skipped along with their subtree.
    if (parent_it == nodes_.end() || Excluded(item.rel)) continue;
    path.assign(root_).append("/").append(item.rel);
    int wd = inotify_add_watch(fd_, path.c_str(), mask_);
    if (wd < 0) {
      // Reaching the watch limit is reported as lost events so the consumer looks for itself.
      // Later failures add no second marker while dropping_ is set.
      if (errno == ENOSPC) {
        OutputDebugStringA("directory watch: the system's limit of watched folders is reached\n");
        Overflow();
      }
      continue;  // gone again, or not a directory any more
    }
    Node& parent_node = parent_it->second;
    // For a directory it already watches, inotify returns that same wd, so an existing entry means
    // this inode is already in the tree.
    auto [node_it, fresh] = nodes_.try_emplace(wd);
    Node& node = node_it->second;
    if (!fresh) {
      // Already watched: a move we saw only in part. Hang it where it is now.
      if (node.parent != item.parent || node.name != item.name) {
        auto old_parent = nodes_.find(node.parent);
        if (old_parent != nodes_.end()) old_parent->second.children.erase(node.name);
        node.parent = item.parent;
        node.name = item.name;
        parent_node.children[item.name] = wd;
      }
      continue;
    }
    parent_node.children[item.name] = wd;
    node.parent = item.parent;
    node.name = std::move(item.name);
    ++watched_;
    // O_NOFOLLOW: if the path has become a symlink since the watch was added, open fails and the
    // listing is skipped.
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) continue;
    // getdents64 straight into one buffer: the walk of a big tree is mostly
    // this loop, and a DIR stream would add an allocation and a system call
    // per folder.
    for (;;) {
      // Returns the number of bytes filled, 0 at the end and -1 on error; either of the last two
      // ends the listing. walk_buffer_ is reused for every folder.
      long got = syscall(SYS_getdents64, dir_fd, walk_buffer_.data(), walk_buffer_.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        auto* entry = reinterpret_cast<struct dirent64*>(walk_buffer_.data() + at);
        at += entry->d_reclen;
        const char* entry_name = entry->d_name;
        if (entry_name[0] == '.' &&
            (entry_name[1] == 0 || (entry_name[1] == '.' && entry_name[2] == 0))) {
          continue;
        }
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = fstatat(dir_fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        // Without reporting, only directories matter, since they are the only entries that get
        // watches.
        if (!report && !is_dir) continue;
        std::string entry_rel = item.rel.empty() ? std::string(entry_name)
                                                 : item.rel + "/" + entry_name;
        if (report) {
          if (Excluded(entry_rel)) continue;
          node.seeded.insert(entry_name);
          Emit(kAdded, entry_rel, is_dir);
        }
        // Child paths are built from item.rel, so descendants never need RelPath.
        if (is_dir) stack.push_back(Item{wd, entry_name, std::move(entry_rel)});
      }
    }
    close(dir_fd);
  }
}

// Detaches wd from its parent, then removes the watch and node for wd and every descendant; the
// root is never removed. The IN_IGNORED events that follow find no node and are dropped by Handle.
void TreeWatch::RemoveTree(int wd) {
  auto top = nodes_.find(wd);
  if (top == nodes_.end() || wd == root_wd_) return;
  auto parent = nodes_.find(top->second.parent);
  if (parent != nodes_.end()) parent->second.children.erase(top->second.name);
  std::vector<int> stack{wd};
  while (!stack.empty()) {
    int at = stack.back();
    stack.pop_back();
    auto it = nodes_.find(at);
    if (it == nodes_.end()) continue;
    for (auto& [name, child] : it->second.children) stack.push_back(child);
    inotify_rm_watch(fd_, at);
    nodes_.erase(it);
    --watched_;
  }
}

// Re-walks the whole tree after lost events: drops directories that are
// gone, watches directories that are new. Nothing is reported; the overflow
// marker already told the consumer to look for itself.
void TreeWatch::Rescan() {
  rescan_needed_ = false;
  std::vector<int> wds;
  wds.reserve(nodes_.size());
  for (auto& [wd, node] : nodes_) wds.push_back(wd);
  for (int wd : wds) {
    if (nodes_.count(wd) == 0 || wd == root_wd_) continue;
    struct stat st;
    std::string path = root_ + "/" + RelPath(wd);
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) RemoveTree(wd);
  }
  if (!options_.subtree) return;
  std::vector<int> todo{root_wd_};
  while (!todo.empty()) {
    int wd = todo.back();
    todo.pop_back();
    if (nodes_.count(wd) == 0) continue;
    std::string rel = RelPath(wd);
    std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) continue;
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
      close(dir_fd);
      continue;
    }
    std::vector<std::string> fresh;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || !IsDirEntry(dir_fd, entry)) continue;
      auto known = nodes_[wd].children.find(name);
      if (known != nodes_[wd].children.end()) {
        todo.push_back(known->second);
      } else {
        fresh.push_back(name);
      }
    }
    closedir(dir);
    for (auto& name : fresh) AddTree(wd, name, false);
  }
}

void TreeWatch::Handle(const ::inotify_event* ev) {
  if (ev->mask & IN_Q_OVERFLOW) {
    OutputDebugStringA("directory watch: the kernel's event queue overflowed\n");
    Overflow();
    // The tree walk waits until Run has finished handling this read.
    rescan_needed_ = true;
    return;
  }
  auto node_it = nodes_.find(ev->wd);
  // IN_IGNORED follows the removal of a watch. For the root it means the root is gone; for another
  // tracked directory its subtree is dropped.
  if (ev->mask & IN_IGNORED) {
    if (ev->wd == root_wd_) {
      root_gone_ = true;
    } else if (node_it != nodes_.end()) {
      RemoveTree(ev->wd);
    }
    return;
  }
  if (node_it == nodes_.end()) return;  // a watch we dropped; its events are stale
  // For a non-root directory this is ignored: the parent's IN_DELETE and the later IN_IGNORED
  // clean it up.
  if (ev->mask & IN_DELETE_SELF) {
    if (ev->wd == root_wd_) root_gone_ = true;
    return;
  }
  if (ev->len == 0) return;  // events about the watched directory itself
  if (!moves_.empty() && InsidePendingMove(ev->wd)) {
    // Something happened inside a folder whose rename has no second half
    // yet. The rename has completed by now, and a second half would have
    // come before this event: the folder has left the tree.
    return;
  }
  std::string name = ev->name;
  bool is_dir = (ev->mask & IN_ISDIR) != 0;
  std::string rel = Join(ev->wd, name);
  bool excluded = Excluded(rel);

  if (ev->mask & IN_CREATE) {
    if (excluded) return;
    // The scan in AddTree has already reported this name, and this create event raced with that
    // scan.
    if (node_it->second.seeded.erase(name) > 0) return;  // reported by the scan
    Emit(kAdded, rel, is_dir);
    if (is_dir && options_.subtree) AddTree(ev->wd, name, true);
  } else if (ev->mask & IN_DELETE) {
    // A deleted name no longer waits for its create event.
    node_it->second.seeded.erase(name);
    if (excluded) return;
    Emit(kRemoved, rel, is_dir);
    if (is_dir) {
      auto child = node_it->second.children.find(name);
      if (child != node_it->second.children.end()) RemoveTree(child->second);
    }
  } else if (ev->mask & IN_MOVED_FROM) {
    node_it->second.seeded.erase(name);
    if (excluded) return;
    if (moves_.count(ev->cookie) != 0) ExpireMoves(true);  // a reused cookie: settle the old one
    // Example: MOVED_FROM a (cookie 7), CREATE x, MOVED_TO b (cookie 7). held_ becomes [{7,
    // unresolved}, {0, resolved, [added x]}]. The pairing fills the first entry with the old and
    // new names, and Flush then queues old name, new name, added x.
    moves_[ev->cookie] = PendingMove{ev->wd, name, rel, is_dir,
                                     std::chrono::steady_clock::now() + options_.pair_deadline};
    held_.push_back(Held{ev->cookie, false, {}});
  } else if (ev->mask & IN_MOVED_TO) {
    // The name is cleared from seeded even when the move is paired, so no later create is
    // swallowed for it.
    bool seeded = node_it->second.seeded.erase(name) > 0;
    auto move = moves_.find(ev->cookie);
    if (move == moves_.end()) {
      // Moved in from outside the tree: an addition.
      if (excluded || seeded) return;
      Emit(kAdded, rel, is_dir);
      if (is_dir && options_.subtree) AddTree(ev->wd, name, true);
      return;
    }
    PendingMove from = std::move(move->second);
    moves_.erase(move);
    Held* held = Placeholder(ev->cookie);
    // Points every Emit made while pairing at the rename's placeholder.
    resolving_ = held;
    Paired(from, ev->wd, name, rel, is_dir, excluded);
    resolving_ = nullptr;
    if (held != nullptr) held->resolved = true;
    Flush();
  } else if (ev->mask & (IN_MODIFY | IN_ATTRIB | IN_ACCESS)) {
    if (!excluded) Emit(kModified, rel, is_dir);
  }
}

// Finds the moved directory's watch under its old name. An inotify watch follows the inode, so the
// watch is re-hung under the new name instead of being added again.
void TreeWatch::Paired(const PendingMove& from, int to_wd, const std::string& name,
                       const std::string& rel, bool is_dir, bool excluded) {
  int moved_wd = -1;
  auto old_parent = nodes_.find(from.parent_wd);
  if (old_parent != nodes_.end()) {
    auto child = old_parent->second.children.find(from.name);
    if (child != old_parent->second.children.end()) moved_wd = child->second;
  }
  // Moving into the excluded path is reported as a removal, and the moved subtree stops being
  // watched.
  if (excluded) {
    Emit(kRemoved, from.rel, from.is_dir);
    if (moved_wd != -1) RemoveTree(moved_wd);
    return;
  }
  if (Nameable(from.rel) && Nameable(rel)) {
    Emit(kOldName, from.rel, from.is_dir);
    Emit(kNewName, rel, is_dir);
  } else {
    // One half cannot be named: the item left the old name, or came to the
    // new one (Emit drops the half that cannot be named).
    Emit(kRemoved, from.rel, from.is_dir);
    Emit(kAdded, rel, is_dir);
  }
  if (!is_dir || !options_.subtree) return;
  // No watch was known under the old name, so the directory is watched and reported as a new tree.
  if (moved_wd == -1) {
    AddTree(to_wd, name, true);
    return;
  }
  old_parent->second.children.erase(from.name);
  Node& moved = nodes_[moved_wd];
  moved.parent = to_wd;
  moved.name = name;
  nodes_[to_wd].children[name] = moved_wd;
}

// Returns true if wd is the pending moved directory or lies below it. In that case every pending
// move is settled as a removal first.
bool TreeWatch::InsidePendingMove(int wd) {
  for (auto& [cookie, move] : moves_) {
    if (!move.is_dir) continue;
    auto parent = nodes_.find(move.parent_wd);
    if (parent == nodes_.end()) continue;
    auto child = parent->second.children.find(move.name);
    if (child == parent->second.children.end()) continue;
    for (int at = wd; at != -1;) {
      if (at == child->second) {
        ExpireMoves(true);
        return true;
      }
      auto it = nodes_.find(at);
      if (it == nodes_.end()) break;
      at = it->second.parent;
    }
  }
  return false;
}

// With all set, every pending move is settled as a removal; otherwise only those past their
// deadline are. Held changes released by this are then queued.
void TreeWatch::ExpireMoves(bool all) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (!all && it->second.deadline > now) {
      ++it;
      continue;
    }
    // The other half never came: the item left the tree.
    PendingMove from = std::move(it->second);
    Held* held = Placeholder(it->first);
    it = moves_.erase(it);
    resolving_ = held;
    Emit(kRemoved, from.rel, from.is_dir);
    resolving_ = nullptr;
    if (held != nullptr) held->resolved = true;
    auto parent = nodes_.find(from.parent_wd);
    if (from.is_dir && parent != nodes_.end()) {
      auto child = parent->second.children.find(from.name);
      if (child != parent->second.children.end()) RemoveTree(child->second);
    }
  }
  Flush();
}

// One read from the non-blocking descriptor; it returns false when nothing was read. Each record
// is the fixed header plus ev->len bytes of name.
bool TreeWatch::ReadKernel(char* buf, size_t size) {
  ssize_t len = read(fd_, buf, size);
  for (ssize_t at = 0; len > 0 && at < len;) {
    auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
    Handle(ev);
    at += sizeof(struct inotify_event) + ev->len;
    ++events_seen_;
  }
  return len > 0;
}

// Reads until the kernel queue is empty. While rename halves are pending, it polls until the
// earliest deadline so a late second half can still pair before the sync completes.
void TreeWatch::DrainKernel(char* buf, size_t size) {
  for (;;) {
    if (ReadKernel(buf, size)) continue;
    if (moves_.empty()) return;
    // Both halves of a rename inside the tree are recorded before the rename
    // returns; a half alone is given its usual deadline, as another rename
    // may be under way right now.
    auto first = moves_.begin()->second.deadline;
    for (auto& [cookie, move] : moves_) first = std::min(first, move.deadline);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(first -
                                                             std::chrono::steady_clock::now());
    if (wait.count() <= 0) return;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  }
}

void TreeWatch::Run() {
  constexpr size_t kBufSize = 256 * 1024;
  std::unique_ptr<char[]> storage(new char[kBufSize]);
  char* buf = storage.get();
  uint64_t sync_served = 0;
  while (!stop_) {
    // The root is checked four times a second: while anyone holds the folder
    // open (the watch's own handle does) the kernel reports its deletion only
    // when the last descriptor closes, but its link count drops to 0 at once.
    int timeout = root_fd_ >= 0 && !root_gone_ ? 250 : -1;
    if (!moves_.empty()) {
      auto first = moves_.begin()->second.deadline;
      for (auto& [cookie, move] : moves_) first = std::min(first, move.deadline);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(first -
                                                                std::chrono::steady_clock::now());
      // Example: a 250 ms root check with a deadline 40 ms away gives 40 ms. With no root
      // descriptor and no pending moves, the timeout is -1 and poll waits until an event or a
      // wake.
      timeout = std::min(timeout < 0 ? INT_MAX : timeout,
                         static_cast<int>(std::max<long>(0, wait.count())));
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (stop_) break;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      // Reading resets the eventfd counter, so the next poll blocks again.
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
    }
    // Snapshots taken before this round, so Notify runs only when something changed.
    bool gone_before = root_gone_;
    uint64_t before, sync_ticket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = pushes_;
      sync_ticket = sync_asked_;
    }
    bool did_read = n > 0 && (fds[0].revents & POLLIN);
    if (did_read) {
      RunReadHook(root_, false);
      ReadKernel(buf, kBufSize);
    }
    // Asked before this point: everything the kernel holds now was recorded
    // before the request.
    bool syncing = sync_ticket != sync_served;
    if (syncing) DrainKernel(buf, kBufSize);
    ExpireMoves(false);
    if (rescan_needed_) Rescan();
    struct stat st;
    // A link count of 0 means the root was deleted while this watch still holds it open.
    if (root_fd_ >= 0 && !root_gone_ && fstat(root_fd_, &st) == 0 && st.st_nlink == 0) {
      root_gone_ = true;
    }
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      changed = pushes_ != before;
      // Published under mu_, which is what Sync's wait checks.
      if (syncing) sync_done_ = sync_served = sync_ticket;
    }
    // Waiters are notified only when the queue grew, a sync finished or the root's state changed.
    if (changed || syncing || root_gone_ != gone_before) Notify();
    if (did_read) RunReadHook(root_, true);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lets a pending Sync stop waiting once the loop has ended, for example after a poll error.
    reader_ended_ = true;
  }
  cv_.notify_all();
}

}  // namespace nvplat
