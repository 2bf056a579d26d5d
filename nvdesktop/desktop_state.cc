#include "desktop_state.h"

#include <regex>
#include <vector>

#include "nvplat/user.h"

namespace nvdesktop {

namespace {

using ImageSet = std::set<std::pair<std::string, std::string>>;

// The image handles a window's dump names: its "icon", and in its class's
// state a static's icon= or bitmap= and each list row's icon=.
void CollectImages(const std::string& hwnd, const nlohmann::json& window, ImageSet* images) {
  if (auto it = window.find("icon"); it != window.end() && it->is_string()) {
    images->insert({hwnd, it->get<std::string>()});
  }
  auto state = window.find("state");
  if (state == window.end() || !state->is_string()) return;
  static const std::regex kImage(R"((?:^| )(?:icon|bitmap)=(0x[0-9a-f]{1,16})(?= |$|\n))");
  const std::string& text = state->get_ref<const std::string&>();
  for (auto m = std::sregex_iterator(text.begin(), text.end(), kImage); m != std::sregex_iterator(); ++m) {
    images->insert({hwnd, (*m)[1].str()});
  }
}

void CollectHandles(const nlohmann::json& window, std::set<std::string>* out, ImageSet* images) {
  if (!window.is_object()) return;
  if (auto it = window.find("hwnd"); it != window.end() && it->is_string()) {
    out->insert(it->get<std::string>());
    CollectImages(it->get<std::string>(), window, images);
  }
  if (auto it = window.find("children"); it != window.end() && it->is_array()) {
    for (const auto& child : *it) CollectHandles(child, out, images);
  }
}

}  // namespace

DesktopState::~DesktopState() { Stop(); }

void DesktopState::Start() {
  Scan(true);
  thread_ = std::thread([this] { Run(); });
}

void DesktopState::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t DesktopState::WaitNewer(uint64_t seen, std::chrono::milliseconds timeout,
                                 std::string* text) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return stopping_ || version_ > seen; });
  if (version_ > seen) *text = text_;
  return version_;
}

bool DesktopState::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool DesktopState::Knows(const std::string& hwnd) {
  std::lock_guard<std::mutex> lock(mu_);
  return known_.count(hwnd) != 0;
}

bool DesktopState::Shows(const std::string& hwnd, const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return images_.count({hwnd, handle}) != 0;
}

void DesktopState::Run() {
  auto last_full = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return stopping_; }))
        return;
    }
    auto now = std::chrono::steady_clock::now();
    bool everything = now - last_full >= std::chrono::milliseconds(kRefreshMs);
    if (everything) last_full = now;
    Scan(everything);
  }
}

void DesktopState::Scan(bool everything) {
  // Which processes' windows to dump again: new ones, those whose counter
  // moved, all of them on a full refresh; ended ones are dropped.
  std::map<uint32_t, uint64_t> counters;
  for (const nvplat::WindowProcess& p : nvplat::ListWindowProcesses()) counters[p.pid] = p.changes;
  std::set<uint32_t> stale;
  for (const auto& [pid, changes] : counters) {
    auto it = seen_changes_.find(pid);
    if (everything || it == seen_changes_.end() || it->second != changes) stale.insert(pid);
  }
  bool gone = false;
  for (auto it = windows_of_.begin(); it != windows_of_.end();) {
    if (counters.count(it->first) == 0) {
      seen_changes_.erase(it->first);
      it = windows_of_.erase(it);
      gone = true;
    } else {
      ++it;
    }
  }
  for (auto it = dumping_.begin(); it != dumping_.end();) {
    it = counters.count(it->first) == 0 ? dumping_.erase(it) : std::next(it);
  }
  if (stale.empty() && !gone && dumping_.empty()) return;

  if (!stale.empty()) {
    std::map<uint32_t, std::vector<HWND>> tops;
    for (const nvplat::MachineWindow& w : nvplat::ListMachineWindows()) {
      if (stale.count(w.pid) != 0) tops[w.pid].push_back(w.hwnd);
    }
    for (uint32_t pid : stale) {
      if (dumping_.count(pid) != 0) continue;  // still at it: asked again when it is done
      dumping_[pid] = Dump{counters[pid], true, std::async(std::launch::async, [hwnds = tops[pid]] {
                             nlohmann::json windows = nlohmann::json::array();
                             for (HWND hwnd : hwnds) {
                               nlohmann::json tree = nlohmann::json::parse(
                                   nvplat::DumpWindowTreeJson(hwnd), nullptr, false);
                               // A window that went between the listing and its dump is left out.
                               if (tree.is_object()) windows.push_back(std::move(tree));
                             }
                             return windows;
                           })};
    }
  }
  // A moment for the dumps begun now; one that takes longer is collected on
  // a later tick, without holding up the others.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDumpWaitMs);
  bool collected = gone;
  for (auto it = dumping_.begin(); it != dumping_.end();) {
    auto until = it->second.fresh ? deadline : std::chrono::steady_clock::now();
    it->second.fresh = false;
    if (it->second.windows.wait_until(until) != std::future_status::ready) {
      ++it;
      continue;
    }
    windows_of_[it->first] = it->second.windows.get();
    seen_changes_[it->first] = it->second.changes;
    it = dumping_.erase(it);
    collected = true;
  }
  if (!collected) return;

  nlohmann::json desktop = {{"windows", nlohmann::json::array()}};
  std::set<std::string> known;
  ImageSet images;
  for (const auto& [pid, windows] : windows_of_) {
    for (const auto& w : windows) {
      if (!w.value("visible", false)) continue;
      CollectHandles(w, &known, &images);
      desktop["windows"].push_back(w);
    }
  }
  std::string text = desktop.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (text == text_) return;
    text_ = std::move(text);
    known_ = std::move(known);
    images_ = std::move(images);
    ++version_;
  }
  changed_.notify_all();
}

}  // namespace nvdesktop
