/*
 * Writes debug text to stderr and hands it to every registered capture. Stderr output happens only
 * when NIVORAS_DEBUG is set and is neither empty nor "0". Captures live in one mutex-guarded map
 * keyed by the id that AddDebugCapture returns and RemoveDebugCapture takes.
 */
#include "win32/debug.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct DebugState {
  std::mutex mu;
  std::map<int, nvplat::DebugCapture> captures;
  int next_id = 1;
};

DebugState& State() {
  // Allocated once and never deleted, so it stays usable while the process exits.
  static DebugState* state = new DebugState;
  return *state;
}

bool ToStderr() {
  const char* env = getenv("NIVORAS_DEBUG");
  return env != nullptr && env[0] != '\0' && strcmp(env, "0") != 0;
}

}  // namespace

extern "C" void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  std::string copy(text);
  if (ToStderr()) {
    std::string line = "[nivoras " + std::to_string(getpid()) + "] " + copy;
    if (line.empty() || line.back() != '\n') line += '\n';
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
  DebugState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Captures run with the mutex held, so a capture must not call OutputDebugStringA,
  // AddDebugCapture or RemoveDebugCapture.
  for (auto& [id, capture] : s.captures) capture(copy);
}

namespace nvplat {

int AddDebugCapture(DebugCapture capture) {
  DebugState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // Ids start at 1 and are never reused.
  int id = s.next_id++;
  s.captures[id] = std::move(capture);
  return id;
}

void RemoveDebugCapture(int id) {
  DebugState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.captures.erase(id);
}

}  // namespace nvplat
