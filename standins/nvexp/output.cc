#include "output.h"

#include <unistd.h>

#include <cctype>

namespace nvexp {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

struct Parser {
  const std::string& s;
  size_t i = 0;
  void Blanks() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool Eat(char c) {
    Blanks();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return std::nullopt;
      char e = s[i++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i + 4 > s.size()) return std::nullopt;
          unsigned value = 0;
          for (int k = 0; k < 4; ++k) {
            int h = Hex(s[i++]);
            if (h < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(h);
          }
          if (value == 0) return std::nullopt;  // a note cannot hold a zero byte
          if (value < 0x80) {
            out += static_cast<char>(value);
          } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<JsonNote> ParseJsonNote(const std::string& line) {
  Parser p{line};
  if (!p.Eat('{')) return std::nullopt;
  std::optional<std::string> path, note;
  do {
    auto name = p.String();
    if (!name || !p.Eat(':')) return std::nullopt;
    auto value = p.String();
    if (!value) return std::nullopt;
    if (*name == "path" && !path) {
      path = value;
    } else if (*name == "note" && !note) {
      note = value;
    } else {
      return std::nullopt;
    }
  } while (p.Eat(','));
  if (!p.Eat('}')) return std::nullopt;
  p.Blanks();
  if (p.i != line.size() || !path || !note) return std::nullopt;
  return JsonNote{*path, *note};
}

Progress::Progress(const char* what, long total)
    : what_(what), total_(total), shown_(isatty(STDERR_FILENO) == 1) {
  Update(0);
}

Progress::~Progress() {
  if (shown_) fprintf(stderr, "\n");
}

void Progress::Update(long done) {
  if (!shown_ || done == last_) return;
  last_ = done;
  if (total_ <= 0) {
    fprintf(stderr, "\r%s: %ld", what_, done);
  } else {
    constexpr int kWidth = 30;
    int filled = static_cast<int>(done * kWidth / total_);
    fprintf(stderr, "\r%s [%-*s] %ld/%ld", what_, kWidth, std::string(filled, '#').c_str(), done,
            total_);
  }
  fflush(stderr);
}

}  // namespace nvexp
