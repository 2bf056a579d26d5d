// The registry file: one UTF-8 text file, "registry" in the machine root.
//
//   NIVORAS-REGISTRY 1 generation 17        first line: format 1, write counter
//   # comment                               '#' lines and blank lines are ignored
//   [HKEY_LOCAL_MACHINE\SOFTWARE\TESSALY]   a key: hive, then its path
//   "LocalPath" = sz "C:\\Windows" nul 240  a value of the key above
//   @ = dword 0x00000001                    '@' is the key's default value
//   end                                     last line: the file is complete
//
// Key headers: names joined with '\'; inside a name the bytes '%', '[', ']',
// control bytes and 0x7F are written %XX. Every key is written, even without
// values; parents come before their children, siblings in case-insensitive
// name order. A hive header is written only when the hive root has values.
//
// Value lines: NAME = TYPE DATA. NAME is '@' or a quoted string. Quoted
// strings hold any bytes: \\ \" \n \r \t and \xHH escape, other bytes stand
// for themselves. DATA by TYPE word:
//
//   sz / expand_sz / multi_sz "TEXT" [nul N]
//       the bytes of TEXT followed by N zero bytes; N is 1 when omitted. TEXT
//       never ends in a zero byte (all trailing zeros are counted in N).
//   dword 0xHHHHHHHH     REG_DWORD of exactly four bytes, little-endian
//   binary HH HH ...     REG_BINARY, any number of bytes
//   hex(T) HH HH ...     any type T (decimal), e.g. a REG_DWORD that is not
//                        four bytes long, REG_NONE, REG_QWORD
//
// Values are kept in creation order. The format keeps every byte count
// exactly. A file that breaks any rule above (including a missing "end",
// which is what a torn copy would show) is damaged, never guessed at.
#include "registry_store.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace nvplat::reg {
namespace {

constexpr const char* kMagic = "NIVORAS-REGISTRY 1 generation ";
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

const char kHex[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string EscapeKeyName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '%' || c == '[' || c == ']' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool UnescapeKeyName(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    name->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

void AppendHexBytes(const std::string& bytes, std::string* out) {
  for (unsigned char c : bytes) {
    *out += ' ';
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  }
}

const char* StringTypeWord(DWORD type) {
  switch (type) {
    case 1: return "sz";
    case 2: return "expand_sz";
    case 7: return "multi_sz";
    default: return nullptr;
  }
}

void AppendValue(const Value& v, std::string* out) {
  *out += v.name.empty() ? std::string("@") : Quote(v.name);
  *out += " = ";
  if (const char* word = StringTypeWord(v.type)) {
    size_t end = v.data.size();
    while (end > 0 && v.data[end - 1] == '\0') --end;
    size_t zeros = v.data.size() - end;
    *out += word;
    *out += ' ';
    *out += Quote(v.data.substr(0, end));
    if (zeros != 1) *out += " nul " + std::to_string(zeros);
  } else if (v.type == 4 && v.data.size() == 4) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[i]);
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08x", n);
    *out += "dword ";
    *out += buffer;
  } else {
    *out += v.type == 3 ? std::string("binary") : "hex(" + std::to_string(v.type) + ")";
    AppendHexBytes(v.data, out);
  }
  *out += '\n';
}

void AppendKey(const Key& key, const std::string& path, bool is_root, std::string* out) {
  if (!is_root || !key.values.empty()) {
    *out += "[" + path + "]\n";
    for (const Value& v : key.values) AppendValue(v, out);
  }
  for (const auto& [folded, child] : key.subkeys) {
    AppendKey(*child, path + "\\" + EscapeKeyName(child->name), false, out);
  }
}

// A small cursor over one line.
struct Cursor {
  const std::string& s;
  size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  void SkipSpaces() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool Eat(const char* word) {
    size_t n = strlen(word);
    if (s.compare(i, n, word) != 0) return false;
    i += n;
    return true;
  }
  std::string Word() {
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    return s.substr(start, i - start);
  }
  bool QuotedString(std::string* out) {
    out->clear();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'x': {
          if (i + 1 >= s.size()) return false;
          int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
          if (hi < 0 || lo < 0) return false;
          out->push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          break;
        }
        default: return false;
      }
    }
    return false;  // no closing quote
  }
  bool HexBytes(std::string* out) {
    out->clear();
    while (true) {
      SkipSpaces();
      if (AtEnd()) return true;
      if (i + 2 > s.size()) return false;
      int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      if (i + 2 < s.size() && s[i + 2] != ' ' && s[i + 2] != '\t') return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
};

bool ParseUnsigned(const std::string& text, int base, unsigned long long max, unsigned long long* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (HexDigit(c) < 0 || HexDigit(c) >= base) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long n = strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || n > max) return false;
  *out = n;
  return true;
}

bool ParseValueLine(const std::string& line, Value* v, std::string* why) {
  Cursor c{line};
  if (c.Eat("@")) {
    v->name.clear();
  } else if (!c.QuotedString(&v->name)) {
    *why = "bad value name";
    return false;
  } else if (v->name.empty() || v->name.size() > kMaxValueName) {
    *why = "bad value name";
    return false;
  }
  c.SkipSpaces();
  if (!c.Eat("=")) {
    *why = "missing '='";
    return false;
  }
  c.SkipSpaces();
  std::string type = c.Word();
  c.SkipSpaces();
  v->data.clear();
  if (type == "sz" || type == "expand_sz" || type == "multi_sz") {
    v->type = type == "sz" ? 1 : type == "expand_sz" ? 2 : 7;
    if (!c.QuotedString(&v->data)) {
      *why = "bad string";
      return false;
    }
    if (!v->data.empty() && v->data.back() == '\0') {
      *why = "string ends in a zero byte";
      return false;
    }
    unsigned long long zeros = 1;
    c.SkipSpaces();
    if (!c.AtEnd()) {
      if (!c.Eat("nul")) {
        *why = "text after string";
        return false;
      }
      c.SkipSpaces();
      std::string count = c.Word();
      if (!ParseUnsigned(count, 10, 0xFFFFFFFFull, &zeros)) {
        *why = "bad zero count";
        return false;
      }
      c.SkipSpaces();
      if (!c.AtEnd()) {
        *why = "text after zero count";
        return false;
      }
    }
    v->data.append(static_cast<size_t>(zeros), '\0');
    return true;
  }
  if (type == "dword") {
    std::string word = c.Word();
    unsigned long long n;
    c.SkipSpaces();
    if (word.size() != 10 || word.compare(0, 2, "0x") != 0 ||
        !ParseUnsigned(word.substr(2), 16, 0xFFFFFFFFull, &n) || !c.AtEnd()) {
      *why = "bad dword";
      return false;
    }
    v->type = 4;
    for (int k = 0; k < 4; ++k) v->data.push_back(static_cast<char>((n >> (8 * k)) & 0xff));
    return true;
  }
  if (type == "binary" || (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')')) {
    if (type == "binary") {
      v->type = 3;
    } else {
      unsigned long long t;
      if (!ParseUnsigned(type.substr(4, type.size() - 5), 10, 0xFFFFFFFFull, &t)) {
        *why = "bad type number";
        return false;
      }
      v->type = static_cast<DWORD>(t);
    }
    if (!c.HexBytes(&v->data)) {
      *why = "bad hex bytes";
      return false;
    }
    return true;
  }
  *why = "unknown type '" + type + "'";
  return false;
}

}  // namespace

std::string Fold(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Key::Key(const Key& other) : name(other.name), values(other.values) {
  for (const auto& [folded, child] : other.subkeys) {
    subkeys.emplace(folded, std::make_unique<Key>(*child));
  }
}

Key* Key::Child(const std::string& child_name) const {
  auto it = subkeys.find(Fold(child_name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

Value* Key::FindValue(const std::string& value_name) {
  std::string folded = Fold(value_name);
  for (Value& v : values) {
    if (Fold(v.name) == folded) return &v;
  }
  return nullptr;
}

const char* HiveName(int hive) {
  return hive == kMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string Quote(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Serialize(const Tree& tree) {
  std::string out = kMagic + std::to_string(tree.generation) + "\n";
  out += "# Nivoras registry. Change it with nvreg (or by hand while nothing runs).\n";
  for (int h = 0; h < kHiveCount; ++h) AppendKey(tree.hives[h], HiveName(h), true, &out);
  out += "end\n";
  return out;
}

bool ParseGeneration(const std::string& head, unsigned long long* generation) {
  size_t n = strlen(kMagic);
  if (head.compare(0, n, kMagic) != 0) return false;
  size_t eol = head.find('\n');
  if (eol == std::string::npos) return false;
  return ParseUnsigned(head.substr(n, eol - n), 10, ~0ull, generation);
}

bool Parse(const std::string& text, Tree* tree, std::string* error) {
  for (int h = 0; h < kHiveCount; ++h) {
    tree->hives[h].values.clear();
    tree->hives[h].subkeys.clear();
    tree->hives[h].name = HiveName(h);
  }
  if (!ParseGeneration(text, &tree->generation)) {
    *error = "line 1: not a registry file header";
    return false;
  }
  std::set<std::string> declared;
  Key* current = nullptr;
  bool ended = false;
  size_t pos = text.find('\n') + 1;
  int line_no = 1;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (pos < text.size()) {
    ++line_no;
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) return fail("unfinished last line");
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (ended) return fail("text after the end line");
    if (line.empty() || line[0] == '#') continue;
    if (line == "end") {
      ended = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail("bad key header");
      std::string path = line.substr(1, line.size() - 2);
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        size_t sep = path.find('\\', start);
        parts.push_back(path.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      int hive = parts[0] == HiveName(kMachine) ? kMachine : parts[0] == HiveName(kUser) ? kUser : -1;
      if (hive < 0) return fail("unknown hive '" + parts[0] + "'");
      Key* key = &tree->hives[hive];
      std::string folded_path = std::to_string(hive);
      for (size_t k = 1; k < parts.size(); ++k) {
        std::string name;
        if (!UnescapeKeyName(parts[k], &name) || name.empty() || name.size() > kMaxKeyName) {
          return fail("bad key name");
        }
        folded_path += "\\" + Fold(name);
        Key* child = key->Child(name);
        if (child == nullptr) {
          auto made = std::make_unique<Key>(name);
          child = made.get();
          key->subkeys.emplace(Fold(name), std::move(made));
        }
        key = child;
      }
      if (!declared.insert(folded_path).second) return fail("key listed twice");
      current = key;
      continue;
    }
    if (current == nullptr) return fail("value outside a key");
    Value v;
    std::string why;
    if (!ParseValueLine(line, &v, &why)) return fail(why);
    if (current->FindValue(v.name) != nullptr) return fail("value listed twice");
    current->values.push_back(std::move(v));
  }
  if (!ended) {
    ++line_no;
    return fail("missing end line (the file is cut short)");
  }
  return true;
}

}  // namespace nvplat::reg
