// Output helpers of the notes commands: JSON strings, JSON-lines records and
// a progress bar on a terminal.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace nvexp {

// `text` as a JSON string (quotes included). Bytes from 0x80 up pass as they
// are; control characters are escaped.
std::string JsonString(const std::string& text);

// One line {"path": ..., "note": ...}; nullopt when the line is not an object
// with exactly those two string members.
struct JsonNote {
  std::string path;
  std::string note;
};
std::optional<JsonNote> ParseJsonNote(const std::string& line);

// A bar on standard error while it is a terminal; silent otherwise.
class Progress {
 public:
  Progress(const char* what, long total);  // total <= 0: a running count
  ~Progress();
  void Update(long done);

 private:
  const char* what_;
  long total_;
  bool shown_;
  long last_ = -1;
};

}  // namespace nvexp
