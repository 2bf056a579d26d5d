/*
 * Reads window handles from dump lines that hold "[0x<hex>] <class> ", and optionally " id=<n> ".
 * strtoul with base 16 parses the text after the bracket, and its 0x prefix is accepted.
 */
#include "support/window_dump.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace nvtest {

HWND FindInDump(const std::string& dump, const std::string& cls, int id) {
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    size_t open = line.find("[0x");
    // The class must sit between "] " and a space, so a class that is only a prefix of another one
    // does not match.
    if (open == std::string::npos || line.find("] " + cls + " ", open) == std::string::npos) continue;
    if (id >= 0 && line.find(" id=" + std::to_string(id) + " ") == std::string::npos) continue;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(line.c_str() + open + 1, nullptr, 16)));
  }
  return nullptr;
}

HWND ControlIn(const std::string& dump, int id) {
  size_t at = dump.find(" id=" + std::to_string(id) + " ");
  if (at == std::string::npos) return nullptr;
  size_t line = dump.rfind('\n', at);
  // The "[0x" search starts at the id's line and must land before the id; otherwise that line has
  // no handle and the result is null.
  size_t open = dump.find("[0x", line == std::string::npos ? 0 : line);
  if (open == std::string::npos || open > at) return nullptr;
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoul(dump.c_str() + open + 1, nullptr, 16)));
}

}  // namespace nvtest
