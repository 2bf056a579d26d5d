/*
 * Writes the monitor's status as "key: value" lines and reads them back. WriteStatus fills a side
 * file "<path>.new" and renames it over the status file, so a reader sees either the old file or
 * the whole new one. ReadStatus parses whichever file is there.
 */
#include "status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "win32/machine.h"

namespace nvmon {
namespace {

constexpr char kFileName[] = "nvmon.status";

// Control characters would break the one-line form; a last error is text
// for people, so they become blanks.
std::string OneLine(std::string text) {
  // A newline or tab in a last error becomes a blank, and trailing blanks are then dropped, so
  // "x\n" becomes "x".
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::string StatusFilePath() { return nvplat::MachinePath(kFileName); }

bool WriteStatus(const MonitorStatus& s) {
  const std::string text = "pid: " + std::to_string(s.pid) + "\n" +
                           "started: " + OneLine(s.started) + "\n" +
                           "drives: " + OneLine(s.drives) + "\n" +
                           "events: " + std::to_string(s.events) + "\n" +
                           "notes moved: " + std::to_string(s.notes_moved) + "\n" +
                           "last error: " + OneLine(s.last_error) + "\n" +
                           "state: " + (s.running ? "running" : "stopped") + "\n";
  const std::string path = StatusFilePath();
  const std::string temp = path + ".new";
  // O_TRUNC clears anything left by an earlier failed write, and O_NOFOLLOW refuses a symlink at
  // the side path.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Close runs even after a short write so the descriptor is always released, and a failed close
  // also counts as failure.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::optional<MonitorStatus> ReadStatus() {
  std::ifstream in(StatusFilePath());
  if (!in) return std::nullopt;
  MonitorStatus s;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    // An empty last error still gives "last error: ", so its value parses as "".
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    // Unknown keys are ignored, missing keys keep their defaults, and unparsable numbers read as
    // 0.
    if (key == "pid") s.pid = strtol(value.c_str(), nullptr, 10);
    if (key == "started") s.started = value;
    if (key == "drives") s.drives = value;
    if (key == "events") s.events = strtoull(value.c_str(), nullptr, 10);
    if (key == "notes moved") s.notes_moved = strtoull(value.c_str(), nullptr, 10);
    if (key == "last error") s.last_error = value;
    if (key == "state") s.running = value == "running";
  }
  return s;
}

}  // namespace nvmon
