// nvrc: turns a module's resource description into a C++ source that holds
// the resources as data and registers them with the module that is built
// from it (nvplat::RegisterResources, at load).
//
//   nvrc DESCRIPTION.json OUTPUT.cc [DEPFILE]
//
// The description (file names relative to it):
//   {
//     "icons":   [{"name": 103, "file": "note.png"}, {"name": "NIVORA", ...}],
//     "bitmaps": [{"name": 110, "file": "background.png"}],
//     "strings": {"1": "text of string 1", ...},
//     "data":    [{"type": "DIALOG", "name": 200, "file": "page.dlg"},
//                 {"type": "TEMPLATE", "name": "X", "text": "bytes as text"},
//                 {"type": 10, "name": 1, "hex": "00ff10"}]
//   }
// Names and types are numbers (1 .. 65535) or texts. Icons and bitmaps must
// be PNG files. A data type may be a number or a text; the texts CURSOR,
// BITMAP, ICON, MENU, DIALOG, STRING, RCDATA, GROUP_CURSOR, GROUP_ICON and
// VERSION stand for the platform's numbered types. Resources keep the order
// of the description (icons in their order, so an icon's position among the
// icons is its index in "icons").
//
// Exit status: 0 done, 1 a bad description (the message names the entry),
// 2 bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Id {
  std::string text;  // empty: a number
  unsigned number = 0;
};

struct Resource {
  Id type;
  Id name;
  std::string bytes;
  std::string what;  // for messages
};

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

Id ParseId(const json& value, const std::string& what) {
  if (value.is_number_integer()) {
    long long n = value.get<long long>();
    if (n < 1 || n > 65535) Fail(what + ": a number must lie in 1 .. 65535");
    return {"", static_cast<unsigned>(n)};
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (text.empty()) Fail(what + ": an empty name");
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20) Fail(what + ": a control character in a name");
    }
    return {text, 0};
  }
  Fail(what + ": a name must be a number or a text");
}

Id ParseType(const json& value, const std::string& what) {
  static const std::map<std::string, unsigned> kNumbered = {
      {"CURSOR", 1}, {"BITMAP", 2},  {"ICON", 3},          {"MENU", 4},        {"DIALOG", 5},
      {"STRING", 6}, {"RCDATA", 10}, {"GROUP_CURSOR", 12}, {"GROUP_ICON", 14}, {"VERSION", 16}};
  Id id = ParseId(value, what);
  if (!id.text.empty()) {
    auto it = kNumbered.find(id.text);
    if (it != kNumbered.end()) return {"", it->second};
  }
  return id;
}

std::string ReadFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(what + ": cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void CheckPng(const std::string& bytes, const std::string& what) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature, 8) != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    Fail(what + ": not a PNG file");
  }
}

std::string FromHex(const std::string& hex, const std::string& what) {
  if (hex.size() % 2 != 0) Fail(what + ": odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      Fail(what + ": not a hex digit");
    };
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return out;
}

std::vector<Resource> Parse(const std::string& description_path, std::vector<std::string>* inputs) {
  json doc;
  try {
    doc = json::parse(ReadFile(description_path, description_path));
  } catch (const json::exception& e) {
    Fail(description_path + ": " + e.what());
  }
  if (!doc.is_object()) Fail(description_path + ": the description must be an object");
  std::string folder = Folder(description_path);
  std::vector<Resource> out;
  auto file_of = [&](const json& entry, const std::string& what) {
    if (!entry.contains("file") || !entry["file"].is_string()) Fail(what + ": no \"file\"");
    std::string path = entry["file"].get<std::string>();
    if (path.empty() || path[0] != '/') path = folder + "/" + path;
    inputs->push_back(path);
    return ReadFile(path, what);
  };
  for (const auto& [key, value] : doc.items()) {
    if (key != "icons" && key != "bitmaps" && key != "strings" && key != "data") {
      Fail(description_path + ": unknown section \"" + key + "\"");
    }
  }
  const std::pair<const char*, unsigned> kImages[] = {{"icons", 14}, {"bitmaps", 2}};
  for (const auto& [section, type] : kImages) {
    if (!doc.contains(section)) continue;
    if (!doc[section].is_array()) Fail(std::string(section) + " must be a list");
    int index = 0;
    for (const auto& entry : doc[section]) {
      std::string what = std::string(section) + "[" + std::to_string(index++) + "]";
      if (!entry.is_object() || !entry.contains("name")) Fail(what + ": no \"name\"");
      Resource r{{"", type}, ParseId(entry["name"], what), file_of(entry, what), what};
      CheckPng(r.bytes, what);
      out.push_back(std::move(r));
    }
  }
  if (doc.contains("strings")) {
    if (!doc["strings"].is_object()) Fail("strings must be an object");
    for (const auto& [key, value] : doc["strings"].items()) {
      std::string what = "strings[" + key + "]";
      size_t used = 0;
      unsigned long id = 0;
      try {
        id = std::stoul(key, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != key.size() || id > 65535) Fail(what + ": a string id is a number 0 .. 65535");
      if (!value.is_string()) Fail(what + ": the string must be a text");
      out.push_back({{"", 6}, {"", static_cast<unsigned>(id)}, value.get<std::string>(), what});
    }
  }
  if (doc.contains("data")) {
    if (!doc["data"].is_array()) Fail("data must be a list");
    int index = 0;
    for (const auto& entry : doc["data"]) {
      std::string what = "data[" + std::to_string(index++) + "]";
      if (!entry.is_object() || !entry.contains("name") || !entry.contains("type")) {
        Fail(what + ": needs \"type\" and \"name\"");
      }
      Resource r{ParseType(entry["type"], what), ParseId(entry["name"], what), "", what};
      int sources = entry.contains("file") + entry.contains("text") + entry.contains("hex");
      if (sources != 1) Fail(what + ": give exactly one of \"file\", \"text\", \"hex\"");
      if (entry.contains("file")) {
        r.bytes = file_of(entry, what);
      } else if (entry.contains("text")) {
        if (!entry["text"].is_string()) Fail(what + ": \"text\" must be a text");
        r.bytes = entry["text"].get<std::string>();
      } else {
        if (!entry["hex"].is_string()) Fail(what + ": \"hex\" must be a text");
        r.bytes = FromHex(entry["hex"].get<std::string>(), what);
      }
      out.push_back(std::move(r));
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      auto same = [](const Id& a, const Id& b) {
        if (a.text.empty() != b.text.empty()) return false;
        if (a.text.empty()) return a.number == b.number;
        if (a.text.size() != b.text.size()) return false;
        for (size_t k = 0; k < a.text.size(); ++k) {
          if (tolower(static_cast<unsigned char>(a.text[k])) !=
              tolower(static_cast<unsigned char>(b.text[k]))) {
            return false;
          }
        }
        return true;
      };
      if (same(out[i].type, out[j].type) && same(out[i].name, out[j].name)) {
        Fail(out[i].what + ": the same type and name as " + out[j].what);
      }
    }
  }
  return out;
}

std::string CString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F || c == '?') {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Generate(const std::vector<Resource>& resources, const std::string& source) {
  std::ostringstream out;
  out << "// Generated by nvrc from " << source << "; do not edit.\n"
      << "#include <cstddef>\n\n#include \"nvplat/modules.h\"\n\nnamespace {\n\n";
  for (size_t i = 0; i < resources.size(); ++i) {
    // A terminating zero follows the data (not counted in its size), so a
    // string resource can be read as a C string.
    out << "const unsigned char kData" << i << "[] = {";
    const std::string& bytes = resources[i].bytes;
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (k % 16 == 0) out << "\n    ";
      out << static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) << ",";
    }
    out << "0};\n";
  }
  out << "\nconst nvplat::ResourceEntry kEntries[] = {\n";
  auto id = [](const Id& v) {
    return v.text.empty() ? "nullptr, " + std::to_string(v.number) : CString(v.text) + ", 0";
  };
  for (size_t i = 0; i < resources.size(); ++i) {
    out << "    {" << id(resources[i].type) << ", " << id(resources[i].name) << ", kData" << i
        << ", " << resources[i].bytes.size() << "},\n";
  }
  if (resources.empty()) out << "    {nullptr, 0, nullptr, 0, nullptr, 0},\n";
  out << "};\n\n"
      << "__attribute__((constructor)) void RegisterModuleResources() {\n"
      << "  nvplat::RegisterResources(kEntries, " << resources.size() << ");\n}\n\n"
      << "__attribute__((destructor)) void UnregisterModuleResources() {\n"
      << "  nvplat::UnregisterResources(kEntries);\n}\n\n"
      << "}  // namespace\n";
  return out.str();
}

bool WriteIfChanged(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << "usage: nvrc DESCRIPTION.json OUTPUT.cc [DEPFILE]\n"
                 "Writes a C++ source holding the resources the description names; see the\n"
                 "top of cmake/nvrc.cc for the description's form.\n";
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: nvrc DESCRIPTION.json OUTPUT.cc [DEPFILE]\n";
    return 2;
  }
  try {
    std::vector<std::string> inputs;
    auto resources = Parse(argv[1], &inputs);
    if (!WriteIfChanged(argv[2], Generate(resources, argv[1]))) Fail(std::string("cannot write ") + argv[2]);
    if (argc == 4) {
      std::string dep = std::string(argv[2]) + ":";
      for (const auto& input : inputs) {
        dep += " ";
        for (char c : input) {
          if (c == ' ') dep += '\\';
          dep += c;
        }
      }
      if (!WriteIfChanged(argv[3], dep + "\n")) Fail(std::string("cannot write ") + argv[3]);
    }
  } catch (const std::exception& e) {
    std::cerr << "nvrc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
