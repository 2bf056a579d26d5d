// Output helpers of the notes commands: notes as JSON lines, the check of
// standard output at the end, and a progress bar on a terminal.
//
// A note as a JSON line (export, import and --json):
//
//   {"path": "C:\\docs\\a.txt", "note": "text"}
//   {"path": "C:\\docs\\caf%E9.txt", "note": "100%25 sure", "escaped": ["path", "note"]}
//
// Paths and notes are bytes, and need not be UTF-8 (a Linux name can hold
// any byte but '/' and zero), while JSON text must be. A field whose bytes
// are UTF-8 is written as it is. A field that holds bytes that are not is
// written escaped and named in "escaped": every byte outside a valid UTF-8
// sequence becomes %XX (two upper-case hex digits) and every '%' becomes
// %25; reading reverses exactly that, so export followed by import stores
// the very bytes that were exported.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace nvexp {

// One line (without the final '\n') for a note.
std::string JsonNoteLine(const std::string& path, const std::string& note);

// A line read back: nullopt with *problem set (for people; no line number)
// when the line is not JSON, is not an object with exactly the members
// "path" and "note" (strings) and an optional "escaped", or when a field
// decodes to a zero byte.
struct JsonNote {
  std::string path;
  std::string note;
};
std::optional<JsonNote> ParseJsonNote(const std::string& line, std::string* problem);

// Ends a command's output: flushes and closes standard output and reports a
// failed write on stderr. The command's status, or kExitOutput when the
// command succeeded but its output was lost.
int FinishOutput(int status);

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
