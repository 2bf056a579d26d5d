#include "copy_moves.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "nvplat/machine.h"

namespace nvmon {

std::optional<ItemStamp> StampOf(const std::string& drive_path) {
  std::optional<std::string> host = nvplat::DriveToHost(drive_path);
  struct stat st;
  // A symbolic link is the item itself, as the watches see it.
  if (!host || lstat(host->c_str(), &st) != 0) return std::nullopt;
  ItemStamp stamp;
  stamp.folder = S_ISDIR(st.st_mode);
  stamp.size = stamp.folder ? 0 : static_cast<uint64_t>(st.st_size);
  stamp.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
  return stamp;
}

bool SameContent(const ItemStamp& a, const ItemStamp& b) {
  if (a.folder != b.folder || (!a.folder && a.size != b.size)) return false;
  int64_t apart = a.mtime_s > b.mtime_s ? a.mtime_s - b.mtime_s : b.mtime_s - a.mtime_s;
  return apart <= CopyMoves::kMtimeSlackS;
}

std::string LeafOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Another path for the same name: the same path (whatever its case) is the
// item made again, which the parked note already answers.
bool PairsByName(const std::string& a, const std::string& b) {
  return LeafOf(a) == LeafOf(b) && strcasecmp(a.c_str(), b.c_str()) != 0;
}

}  // namespace

void CopyMoves::Arrived(const std::string& path, uint32_t now_ms) {
  // An item made again at one path is one arrival.
  std::erase_if(arrivals_, [&](const Entry& e) { return e.path == path; });
  arrivals_.push_back(Entry{path, {}, now_ms});
  if (arrivals_.size() > kMaxEntries) arrivals_.pop_front();
}

void CopyMoves::Departed(const std::string& path, const std::vector<ItemStamp>& stamps,
                         uint32_t now_ms) {
  std::erase_if(departures_, [&](const Entry& e) { return e.path == path; });
  departures_.push_back(Entry{path, stamps, now_ms});
  if (departures_.size() > kMaxEntries) departures_.pop_front();
}

namespace {

bool AnySameContent(const std::vector<ItemStamp>& stamps, const ItemStamp& now) {
  return std::any_of(stamps.begin(), stamps.end(),
                     [&](const ItemStamp& was) { return SameContent(was, now); });
}

}  // namespace

std::optional<std::string> CopyMoves::TakeArrival(const std::string& gone,
                                                  const std::vector<ItemStamp>& stamps,
                                                  uint32_t now_ms) {
  ForgetOld(now_ms);
  auto found = arrivals_.end();
  for (auto it = arrivals_.begin(); it != arrivals_.end(); ++it) {
    if (!PairsByName(gone, it->path)) continue;
    // Looked at now, not when it appeared: the copy is complete once its
    // source is removed.
    std::optional<ItemStamp> stamp = StampOf(it->path);
    if (!stamp || !AnySameContent(stamps, *stamp)) continue;
    if (found != arrivals_.end()) return std::nullopt;  // two candidates
    found = it;
  }
  if (found == arrivals_.end()) return std::nullopt;
  std::string path = found->path;
  arrivals_.erase(found);
  return path;
}

std::optional<std::string> CopyMoves::TakeDeparture(const std::string& path,
                                                    const ItemStamp& now, uint32_t now_ms) {
  ForgetOld(now_ms);
  auto found = departures_.end();
  for (auto it = departures_.begin(); it != departures_.end(); ++it) {
    if (!PairsByName(it->path, path) || !AnySameContent(it->stamps, now)) continue;
    if (found != departures_.end()) return std::nullopt;
    found = it;
  }
  if (found == departures_.end()) return std::nullopt;
  std::string gone = found->path;
  departures_.erase(found);
  return gone;
}

void CopyMoves::Remember(const std::string& path, const ItemStamp& stamp, uint32_t now_ms) {
  std::vector<Seen>& seen = stamps_[path];
  if (!seen.empty() && seen.back().stamp == stamp) return;
  seen.push_back(Seen{stamp, now_ms});
  // A stamp replaced longer ago than the window can pair with nothing.
  while (seen.size() > 1 && now_ms - seen[1].since > kWindowMs) seen.erase(seen.begin());
  // The oldest is the one the item had before a move began to change it.
  if (seen.size() > kStampsPerItem) seen.erase(seen.begin() + 1);
}

std::vector<ItemStamp> CopyMoves::Stamps(const std::string& path) const {
  std::vector<ItemStamp> stamps;
  auto it = stamps_.find(path);
  if (it != stamps_.end()) {
    for (const Seen& s : it->second) stamps.push_back(s.stamp);
  }
  return stamps;
}

void CopyMoves::KeepOnly(const std::vector<std::string>& paths) {
  std::set<std::string> keep(paths.begin(), paths.end());
  std::erase_if(stamps_, [&](const auto& entry) { return keep.count(entry.first) == 0; });
}

void CopyMoves::ForgetOld(uint32_t now_ms) {
  for (auto* list : {&arrivals_, &departures_}) {
    while (!list->empty() && now_ms - list->front().at > kWindowMs) list->pop_front();
  }
}

}  // namespace nvmon
