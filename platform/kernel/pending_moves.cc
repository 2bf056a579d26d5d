// Moves and deletions delayed until the machine starts again.
//
// File "pending_moves" in the machine root (0600), one entry per line, in the
// order they were asked for:
//
//   <boot id> TAB <kind> TAB <source host path> [TAB <target host path>]
//
// kind: "delete", "move" or "replace" (a move that may replace its target).
// The boot id is the kernel's (/proc/sys/kernel/random/boot_id) when the
// entry was recorded; an entry is due once the machine runs under another
// boot id. Paths are host paths, so that a changed drive map does not send
// an entry elsewhere; '%', TAB and line breaks in them are written as %25,
// %09, %0A and %0D. Readers and writers take flock() on "pending_moves.lock";
// the file is replaced through a temporary file and rename, never rewritten in
// place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "files_internal.h"
#include "posix/owner_only.h"
#include "win32/debug.h"
#include "win32/machine.h"

namespace nvplat {
namespace {

struct PendingMove {
  std::string boot_id;
  std::string kind;
  std::string source;
  std::string target;
};

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id.empty() ? "unknown" : id;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
        isxdigit((unsigned char)text[i + 2])) {
      out += char(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The list's lock, held while the list is read and rewritten.
ExclusiveFlock LockList() { return ExclusiveFlock(MachinePath("pending_moves.lock")); }

// Reads the list; lines that cannot be understood are reported and dropped.
std::vector<PendingMove> ReadList() {
  std::vector<PendingMove> list;
  std::ifstream in(MachinePath("pending_moves"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    bool known = fields.size() >= 3 &&
                 ((fields[1] == "delete" && fields.size() == 3) ||
                  ((fields[1] == "move" || fields[1] == "replace") && fields.size() == 4));
    if (!known) {
      OutputDebugStringA(("pending_moves: skipping a malformed line: " + line + "\n").c_str());
      continue;
    }
    list.push_back({fields[0], fields[1], Unescape(fields[2]),
                    fields.size() > 3 ? Unescape(fields[3]) : std::string()});
  }
  return list;
}

bool WriteList(const std::vector<PendingMove>& list) {
  std::string path = MachinePath("pending_moves");
  if (list.empty()) {
    unlink(path.c_str());
    return true;
  }
  std::string text;
  for (const auto& m : list) {
    text += m.boot_id + "\t" + m.kind + "\t" + Escape(m.source);
    if (m.kind != "delete") text += "\t" + Escape(m.target);
    text += "\n";
  }
  int err = ReplaceFileContents(path, path + ".new", text, /*durable=*/true);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

// Carries out one entry; false when there was nothing to do (the source is
// gone already) or it could not be done (reported).
bool CarryOut(const PendingMove& m) {
  struct stat st;
  if (lstat(m.source.c_str(), &st) != 0) return false;
  int rc;
  if (m.kind == "delete") {
    rc = S_ISDIR(st.st_mode) ? rmdir(m.source.c_str()) : unlink(m.source.c_str());
  } else {
    unsigned flags = m.kind == "replace" ? 0 : RENAME_NOREPLACE;
    rc = renameat2(AT_FDCWD, m.source.c_str(), AT_FDCWD, m.target.c_str(), flags);
  }
  if (rc != 0) {
    OutputDebugStringA(("pending_moves: cannot " + m.kind + " " + m.source + ": " +
                        strerror(errno) + "\n")
                           .c_str());
    return false;
  }
  return true;
}

}  // namespace

bool RecordPendingMove(const std::string& source_host, const std::string& target_host,
                       bool replace) {
  ExclusiveFlock lock = LockList();
  if (!lock.ok()) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  std::vector<PendingMove> list = ReadList();
  list.push_back({CurrentBootId(), target_host.empty() ? "delete" : (replace ? "replace" : "move"),
                  source_host, target_host});
  return WriteList(list);
}

int CancelPendingMoves(const std::string& host_path) {
  ExclusiveFlock lock = LockList();
  if (!lock.ok()) return 0;
  std::vector<PendingMove> list = ReadList();
  std::vector<PendingMove> kept;
  for (const auto& m : list) {
    if (m.source != host_path && m.target != host_path) kept.push_back(m);
  }
  int dropped = int(list.size() - kept.size());
  if (dropped > 0 && !WriteList(kept)) return 0;
  return dropped;
}

int RunPendingMoves(bool force) {
  ExclusiveFlock lock = LockList();
  if (!lock.ok()) return 0;
  std::vector<PendingMove> list = ReadList();
  if (list.empty()) return 0;
  const std::string boot = CurrentBootId();
  std::vector<PendingMove> kept;
  int done = 0;
  for (const auto& m : list) {
    if (!force && m.boot_id == boot) {
      kept.push_back(m);  // asked for during this run of the machine
      continue;
    }
    // An entry that fails is dropped all the same, as the platform does at
    // start: it is reported on the debug channel and not retried forever.
    if (CarryOut(m)) ++done;
  }
  WriteList(kept);
  return done;
}

}  // namespace nvplat
