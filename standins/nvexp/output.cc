/*
 * Turns notes into JSON lines and back, ends a command's standard output, and draws progress on
 * standard error. JsonNoteLine writes a field as it is when IsUtf8 accepts it, or else through
 * EscapeBytes, and names the escaped fields. ParseJsonNote checks the parsed members and runs
 * UnescapeBytes on exactly the named fields. Both directions rest on Utf8Length's one test of a
 * valid sequence. FinishOutput closes stdout, so nothing can be printed there after it.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.h"

namespace nvexp {

namespace {

using nlohmann::json;

constexpr char kEscapedMember[] = "escaped";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts none (overlong forms, surrogates and values past U+10FFFF are not
// valid, as JSON decoders hold).
size_t Utf8Length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 80..9F would encode values below U+0800, and ED A0..BF would be the surrogates
    // U+D800..U+DFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // F0 80..8F would encode values below U+10000, and F4 90 and above would pass U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string counts as invalid, so its lead byte is escaped
  // alone.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string EscapeBytes(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    // '%' is escaped as well, so that decoding cannot mistake it for an escape. A lone byte FF
    // becomes "%FF".
    if (n == 0 || s[i] == '%') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::optional<std::string> UnescapeBytes(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must be there and valid: a trailing "%", "%4" or "%G1" gives nullopt.
    // Lower-case digits are accepted, though EscapeBytes writes upper case.
    int h = i + 2 < s.size() ? hex(s[i + 1]) : -1;
    int l = h >= 0 ? hex(s[i + 2]) : -1;
    if (l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// A field as a JSON string, escaped when it is not UTF-8.
std::string Field(const std::string& value, bool escaped) {
  // Compact, with ensure_ascii off, so UTF-8 stays raw. EscapeBytes leaves only valid sequences,
  // so the strict handler is not triggered by an escaped field.
  return json(escaped ? EscapeBytes(value) : value).dump(-1, ' ', false, json::error_handler_t::strict);
}

// nlohmann's messages start with their own tag and the line of the text
// they were given, which is always 1 here: the caller names the real line.
std::string ParseProblem(const json::parse_error& e) {
  std::string text = e.what();
  // Each tag is cut only when it starts the text, the exception tag before the line part.
  for (const char* prefix : {"[json.exception.parse_error.101] ", "parse error at line 1, "}) {
    if (text.rfind(prefix, 0) == 0) text.erase(0, strlen(prefix));
  }
  return "not JSON: " + text;
}

}  // namespace

std::string JsonNoteLine(const std::string& path, const std::string& note) {
  bool path_escaped = !IsUtf8(path), note_escaped = !IsUtf8(note);
  std::string line = "{\"path\": " + Field(path, path_escaped) +
                     ", \"note\": " + Field(note, note_escaped);
  // The "escaped" member is written only when some field needed it, so a plain note is just two
  // members.
  if (path_escaped || note_escaped) {
    line += std::string(", \"") + kEscapedMember + "\": [";
    if (path_escaped) line += "\"path\"";
    if (path_escaped && note_escaped) line += ", ";
    if (note_escaped) line += "\"note\"";
    line += "]";
  }
  return line + "}";
}

std::optional<JsonNote> ParseJsonNote(const std::string& line, std::string* problem) {
  static const std::string kShape =
      "not a {\"path\": ..., \"note\": ...} line (an optional \"escaped\" aside)";
  // Members named twice would silently keep the last one: refuse them.
  bool repeated = false;
  std::set<std::string> names;
  // Only keys at depth 1, the top object's own members, are counted. Returning true keeps every
  // parsed value.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !names.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(line, watch);
  } catch (const json::parse_error& e) {
    *problem = ParseProblem(e);
    return std::nullopt;
  }
  if (repeated) {
    *problem = "a member is named twice";
    return std::nullopt;
  }
  if (!value.is_object() || !value.contains("path") || !value.contains("note") ||
      !value["path"].is_string() || !value["note"].is_string()) {
    *problem = kShape;
    return std::nullopt;
  }
  std::set<std::string> escaped;
  // Any member besides path, note and an "escaped" array rejects the line.
  for (const auto& [name, member] : value.items()) {
    if (name == "path" || name == "note") continue;
    if (name != kEscapedMember || !member.is_array()) {
      *problem = kShape;
      return std::nullopt;
    }
    for (const auto& field : member) {
      // The set insert refuses a field named twice, such as ["path", "path"].
      if (!field.is_string() || (field != "path" && field != "note") ||
          !escaped.insert(field.get<std::string>()).second) {
        *problem = "\"escaped\" may name \"path\" and \"note\", each once";
        return std::nullopt;
      }
    }
  }
  JsonNote out;
  for (auto [name, target] : {std::pair{"path", &out.path}, std::pair{"note", &out.note}}) {
    std::string text = value[name].get<std::string>();
    if (escaped.count(name) != 0) {
      auto bytes = UnescapeBytes(text);
      if (!bytes) {
        *problem = std::string("the escaped ") + name + " holds a '%' that is not %XX";
        return std::nullopt;
      }
      text = *bytes;
    }
    if (text.find('\0') != std::string::npos) {
      *problem = std::string("the ") + name + " holds a zero byte";
      return std::nullopt;
    }
    *target = text;
  }
  return out;
}

int FinishOutput(int status) {
  // A write that failed before (the buffer was full) leaves only the error
  // flag; its errno is gone by now.
  int error = 0;
  bool failed = ferror(stdout) != 0;
  if (fflush(stdout) != 0) {
    failed = true;
    error = errno;
  }
  // fclose's errno is kept only when nothing failed before, so the earlier cause is the one
  // reported.
  if (fclose(stdout) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (!failed) return status;
  fprintf(stderr, "nvexp: the output could not be written%s%s\n", error != 0 ? ": " : "",
          error != 0 ? strerror(error) : "");
  // A command that already failed keeps its own status; only success becomes kExitOutput.
  return status == kExitOk ? kExitOutput : status;
}

Progress::Progress(const char* what, long total)
    : what_(what), total_(total), shown_(isatty(STDERR_FILENO) == 1) {
  Update(0);
}

Progress::~Progress() {
  // The newline moves past the bar that '\r' kept redrawing on one line.
  if (shown_) fprintf(stderr, "\n");
}

void Progress::Update(long done) {
  // last_ starts at -1, so the constructor's Update(0) draws the first frame.
  if (!shown_ || done == last_) return;
  last_ = done;
  if (total_ <= 0) {
    fprintf(stderr, "\r%s: %ld", what_, done);
  } else {
    constexpr int kWidth = 30;
    // Done 5 of 20 fills 5 * 30 / 20 = 7 of the 30 columns.
    int filled = static_cast<int>(done * kWidth / total_);
    fprintf(stderr, "\r%s [%-*s] %ld/%ld", what_, kWidth, std::string(filled, '#').c_str(), done,
            total_);
  }
  fflush(stderr);
}

}  // namespace nvexp
