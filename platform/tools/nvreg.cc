// nvreg: look into and change the registry and win.ini of the machine that
// NIVORAS_ROOT names, from the command line.
//
//   nvreg query  KEY [/v NAME | /ve] [/s] [/b]
//   nvreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/noterm] [/f]
//   nvreg delete KEY [/v NAME | /ve | /va] [/f]
//   nvreg ini get    SECTION KEY       [/file NAME]
//   nvreg ini set    SECTION KEY VALUE [/file NAME]
//   nvreg ini delete SECTION [KEY]     [/file NAME]
//   nvreg ini list   [SECTION]         [/file NAME]
//   nvreg where
//
// Exit status: 0 done, 1 the registry or profile call failed (the reason is
// printed), 2 bad command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/eventlog.h"
#include "win32/machine.h"
#include "win32/profile.h"
#include "win32/registry.h"

namespace {

// The longest win.ini value shown, terminator included.
constexpr DWORD kMaxProfileValue = 65536;

const char kUsage[] =
    "Usage: nvreg COMMAND ...\n"
    "       nvreg --help | --version\n"
    "Look into and change the registry and win.ini of the machine named by NIVORAS_ROOT.\n"
    "\n"
    "Registry (KEY is HKLM\\path, HKCU\\path or HKCR\\path; long root names work too):\n"
    "  nvreg query  KEY [/v NAME | /ve] [/s] [/b]\n"
    "      list the key's values and subkeys; /v one value, /ve the default value,\n"
    "      /s every key below too, /b show every value's exact bytes in hex\n"
    "  nvreg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/noterm] [/f]\n"
    "      create the key (and its parents) and, with /v or /ve, set a value.\n"
    "      TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0),\n"
    "      REG_DWORD and REG_QWORD (decimal or 0x hex), REG_BINARY and REG_NONE (hex digits).\n"
    "      Texts are stored with their terminating zero unless /noterm is given.\n"
    "      An existing value is replaced (/f is accepted and changes nothing).\n"
    "  nvreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "      without options delete the key with everything below it; /v one value,\n"
    "      /ve the default value, /va every value of the key\n"
    "\n"
    "Profiles (win.ini unless /file names another profile file):\n"
    "  nvreg ini get    SECTION KEY       [/file NAME]\n"
    "  nvreg ini set    SECTION KEY VALUE [/file NAME]\n"
    "  nvreg ini delete SECTION [KEY]     [/file NAME]\n"
    "  nvreg ini list   [SECTION]         [/file NAME]\n"
    "\n"
    "  nvreg where      print the paths of the registry file, win.ini and the event log\n"
    "\n"
    "Options may also be written with '-' instead of '/'; after \"--\" every word is\n"
    "taken as it is. Exit status: 0 done,\n"
    "1 the operation failed, 2 bad command line.\n";

int Usage(const std::string& problem) {
  fprintf(stderr, "nvreg: %s\nTry 'nvreg --help'.\n", problem.c_str());
  return 2;
}

int Fail(LONG error, const std::string& what) {
  fprintf(stderr, "nvreg: %s: %s\n", what.c_str(), nvplat::ErrorText(static_cast<DWORD>(error)));
  return 1;
}

struct Root {
  const char* short_name;
  const char* long_name;
  HKEY key;
};
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// "HKLM\SOFTWARE\X" -> root, "SOFTWARE\X", and the long spelling.
bool SplitKey(const std::string& text, HKEY* root, std::string* path, std::string* display) {
  // When there is no backslash, find gives npos and substr(0, npos) takes the whole text, so a
  // bare "HKLM" gives the root with an empty path. For example "hklm\SOFTWARE\X\\" gives
  // HKEY_LOCAL_MACHINE, path "SOFTWARE\X" and display "HKEY_LOCAL_MACHINE\SOFTWARE\X", with the
  // path kept in the casing it was typed.
  size_t sep = text.find('\\');
  std::string head = text.substr(0, sep);
  for (const Root& r : kRoots) {
    if (SameWord(head, r.short_name) || SameWord(head, r.long_name)) {
      *root = r.key;
      *path = sep == std::string::npos ? "" : text.substr(sep + 1);
      while (!path->empty() && path->back() == '\\') path->pop_back();
      *display = std::string(r.long_name) + (path->empty() ? "" : "\\" + *path);
      return true;
    }
  }
  return false;
}

// ParseOptions fills this once, and every command reads it. Since parsing starts at argv[1],
// words[0] is the command itself and the key or ini words follow it.
struct Options {
  std::vector<std::string> words;  // arguments that are not options
  // Needed because value "" already means the default value, so an empty value cannot tell "no /v"
  // apart from "/ve".
  bool has_value = false;
  std::string value;  // "" = default value
  bool all_values = false, recursive = false, bytes = false, noterm = false;
  std::string type = "REG_SZ";
  // EncodeData reads DWORD and QWORD data as "0" when this is false. For other types, an absent /d
  // is simply empty data.
  bool has_data = false;
  std::string data;
  bool has_file = false;
  std::string file;
};

// Options may come before, between or after the words. A repeated option overwrites the earlier
// one, and a later /ve clears a name set by an earlier /v. Returns false with *problem set, and
// main turns that into exit status 2.
bool ParseOptions(int argc, char** argv, int first, Options* o, std::string* problem) {
  bool options_end = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Only the first "--" ends option parsing; a second "--" is kept as a word.
    if (a == "--" && !options_end) {
      options_end = true;
      continue;
    }
    // The second character must be a letter, so "-5", "/" or "/\x" stay words, and a negative
    // number can still be given as data.
    bool is_option = !options_end && a.size() >= 2 && (a[0] == '/' || a[0] == '-') && isalpha(static_cast<unsigned char>(a[1]));
    if (!is_option) {
      o->words.push_back(a);
      continue;
    }
    // The prefix character is dropped, so "/v" and "-v" are the same option.
    std::string name = a.substr(1);
    // Consumes the next argument whatever it looks like, so "/d /x" stores "/x" as the data.
    auto need = [&](std::string* out) {
      if (i + 1 >= argc) {
        *problem = "option " + a + " needs an argument";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (SameWord(name, "v")) {
      if (!need(&o->value)) return false;
      // An empty /v name is refused because the empty name means the default value, which has its
      // own /ve option.
      if (o->value.empty()) {
        *problem = "/v needs a name (use /ve for the default value)";
        return false;
      }
      o->has_value = true;
    } else if (SameWord(name, "ve")) {
      o->has_value = true;
      o->value.clear();
    } else if (SameWord(name, "va")) {
      o->all_values = true;
    } else if (SameWord(name, "s")) {
      o->recursive = true;
    } else if (SameWord(name, "b")) {
      o->bytes = true;
    } else if (SameWord(name, "f")) {
    } else if (SameWord(name, "noterm")) {
      o->noterm = true;
    } else if (SameWord(name, "t")) {
      if (!need(&o->type)) return false;
    } else if (SameWord(name, "d")) {
      if (!need(&o->data)) return false;
      o->has_data = true;
    } else if (SameWord(name, "file")) {
      if (!need(&o->file)) return false;
      o->has_file = true;
    } else if (a[0] == '/') {
      o->words.push_back(a);  // a host path, not an option
    } else {
      *problem = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// Returns nullptr for a type it does not know, and PrintValue then prints "REG_TYPE_" followed by
// the number.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

// Gives two uppercase digits per byte, in stored order and with no separators; for example the
// DWORD 1 becomes "01000000".
std::string HexBytes(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// With /b every type is shown as raw hex. Otherwise a value whose size does not fit its type falls
// back to hex instead of being misread.
std::string Show(DWORD type, const std::string& data, bool bytes) {
  if (bytes) return HexBytes(data);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Cuts at the first zero, so a string padded with zeros to a fixed size shows only its text.
      // When there is no zero, find gives npos and the whole data is shown.
      return data.substr(0, data.find('\0'));
    // Items are joined with a literal backslash-zero, the form that add /d takes, so "a\0bc\0\0"
    // shows as a\0bc. An empty item (the double zero) ends the list, and a last item with no
    // terminator is still shown.
    case REG_MULTI_SZ: {
      std::string out, item;
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\0') {
          item += data[i];
          continue;
        }
        if (item.empty()) break;
        out += (out.empty() ? "" : "\\0") + item;
        item.clear();
      }
      if (!item.empty()) out += (out.empty() ? "" : "\\0") + item;
      return out;
    }
    case REG_DWORD:
      // Only exactly four bytes are read as a number, in host byte order.
      if (data.size() == 4) {
        uint32_t n;
        memcpy(&n, data.data(), 4);
        char buffer[16];
        snprintf(buffer, sizeof buffer, "0x%x", n);
        return buffer;
      }
      return HexBytes(data);
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t n;
        memcpy(&n, data.data(), 8);
        char buffer[24];
        snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(n));
        return buffer;
      }
      return HexBytes(data);
    default:
      return HexBytes(data);
  }
}

// Each value line is indented four spaces, and the empty name is shown as (Default).
void PrintValue(const std::string& name, DWORD type, const std::string& data, bool bytes) {
  const char* type_name = TypeName(type);
  std::string type_text = type_name != nullptr ? type_name : "REG_TYPE_" + std::to_string(type);
  printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), type_text.c_str(),
         Show(type, data, bytes).c_str());
}

// Asks for the size first, then reads into a buffer of that size, and trims the buffer to the size
// the second call reports.
LONG ReadValue(HKEY key, const char* name, DWORD* type, std::string* data) {
  DWORD size = 0;
  LONG r = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
  if (r != ERROR_SUCCESS) return r;
  data->assign(size, '\0');
  r = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data->data()), &size);
  data->resize(size);
  return r;
}

// Collects every name before the caller acts on them, so DeleteTree can delete subkeys without
// shifting the indices of an enumeration still in progress. Any failure, not only the end of the
// list, ends the list without an error. Names are limited to the 256-byte buffer.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Prints the key's full name, then its values in enumeration order, then its subkeys. Without /s
// each subkey is one line; with /s each subkey is a nested block. top is false for nested blocks,
// and those get a blank line before them.
LONG QueryKey(HKEY key, const std::string& display, const Options& o, bool top) {
  if (!top) printf("\n");
  printf("%s\n", display.c_str());
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(16384);
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD type = 0;
    // Only the name and type are fetched here; ReadValue then reads the data with a buffer sized
    // to fit.
    LONG r = RegEnumValueA(key, i, name.data(), &name_size, nullptr, &type, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return r;
    std::string value_name(name.data(), name_size), data;
    r = ReadValue(key, value_name.c_str(), &type, &data);
    if (r != ERROR_SUCCESS) return r;
    PrintValue(value_name, type, data, o.bytes);
  }
  for (const std::string& sub : SubkeyNames(key)) {
    if (!o.recursive) {
      printf("%s\\%s\n", display.c_str(), sub.c_str());
      continue;
    }
    HKEY child;
    // A child that cannot be opened stops the whole listing, and its error code reaches Query's
    // Fail.
    LONG r = RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &child);
    if (r != ERROR_SUCCESS) return r;
    r = QueryKey(child, display + "\\" + sub, o, false);
    RegCloseKey(child);
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// With /v or /ve, one value is read and printed under the key's name. Otherwise the full listing
// is printed. The key is closed before any error is reported.
int Query(HKEY root, const std::string& path, const std::string& display, const Options& o) {
  HKEY key;
  LONG r = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return Fail(r, display);
  if (o.has_value) {
    DWORD type = 0;
    std::string data;
    r = ReadValue(key, o.value.c_str(), &type, &data);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return Fail(r, display + " value " + (o.value.empty() ? "(Default)" : o.value));
    printf("%s\n", display.c_str());
    PrintValue(o.value, type, data, o.bytes);
    return 0;
  }
  r = QueryKey(key, display, o, true);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 0 : Fail(r, display);
}

// Leading signs are refused because strtoull would accept "-1" and wrap it to a huge value. Hex is
// chosen only with a 0x prefix followed by at least one more character. errno catches overflow,
// *end catches trailing text, and max caps the value: 4294967296 fails for a DWORD, whose max is
// 0xFFFFFFFF.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  unsigned long long n = strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || n > max) return false;
  *out = n;
  return true;
}

// Appends to *out without clearing it, so the caller clears it first. Empty text gives zero bytes
// and success. For example "000000A0" gives the four bytes 00 00 00 A0.
bool ParseHex(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1]))) return false;
    out->push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
  }
  return true;
}

// The bytes and type a value of the add command gets.
bool EncodeData(const Options& o, DWORD* type, std::string* bytes, std::string* problem) {
  const std::string& t = o.type;
  bytes->clear();
  if (SameWord(t, "REG_SZ") || SameWord(t, "REG_EXPAND_SZ")) {
    *type = SameWord(t, "REG_SZ") ? REG_SZ : REG_EXPAND_SZ;
    *bytes = o.data;
    // Strings keep their terminating zero unless /noterm is given, so "abc" is stored as four
    // bytes.
    if (!o.noterm) bytes->push_back('\0');
  } else if (SameWord(t, "REG_MULTI_SZ")) {
    *type = REG_MULTI_SZ;
    // The data is split on the two-character text backslash-zero, and each item is followed by a
    // zero, then one more zero closes the list. For example a\0bc becomes "a", 0, "bc", 0, 0.
    // Empty data skips the loop and stores just the closing zero, or nothing with /noterm.
    size_t start = 0;
    while (!o.data.empty()) {
      size_t sep = o.data.find("\\0", start);
      *bytes += o.data.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      bytes->push_back('\0');
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    if (!o.noterm) bytes->push_back('\0');
  } else if (SameWord(t, "REG_DWORD") || SameWord(t, "REG_QWORD")) {
    bool dword = SameWord(t, "REG_DWORD");
    *type = dword ? REG_DWORD : REG_QWORD;
    unsigned long long n = 0;
    // A missing /d stores 0. The cap is 32 bits for REG_DWORD and the full 64 bits for REG_QWORD.
    if (!ParseNumber(o.has_data ? o.data : "0", dword ? 0xFFFFFFFFull : ~0ull, &n)) {
      *problem = "not a " + t + " number: " + o.data;
      return false;
    }
    // Bytes are written low byte first whatever the host order, so 258 is stored as 02 01 00 00 00
    // 00 00 00.
    for (int i = 0; i < (dword ? 4 : 8); ++i) bytes->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  } else if (SameWord(t, "REG_BINARY") || SameWord(t, "REG_NONE")) {
    *type = SameWord(t, "REG_BINARY") ? REG_BINARY : REG_NONE;
    // REG_NONE or REG_BINARY without /d parses empty text and so stores zero bytes.
    if (!ParseHex(o.data, bytes)) {
      *problem = "not an even number of hex digits: " + o.data;
      return false;
    }
  } else {
    *problem = "unknown type " + t;
    return false;
  }
  return true;
}

// The data is encoded before the key is created, so a bad /t or /d ends with status 2 and the
// registry untouched.
int Add(HKEY root, const std::string& path, const std::string& display, const Options& o) {
  DWORD type = 0;
  std::string bytes, problem;
  if (o.has_value && !EncodeData(o, &type, &bytes, &problem)) return Usage(problem);
  // Rejects data that would be silently ignored because there is no value to put it in.
  if (!o.has_value && (o.has_data || o.noterm)) return Usage("/d needs /v or /ve");
  HKEY key;
  // Creates any missing parent keys too, and only opens a key that already exists.
  LONG r = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr);
  if (r != ERROR_SUCCESS) return Fail(r, display);
  // Without a value, r still holds the create call's success, so the check after closing passes.
  if (o.has_value) {
    r = RegSetValueExA(key, o.value.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
  }
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return Fail(r, display);
  printf("The operation completed successfully.\n");
  return 0;
}

// Deletes a key and everything below it, deepest first.
LONG DeleteTree(HKEY parent, const std::string& name) {
  HKEY key;
  // Full access is needed to enumerate the subkeys and delete below them.
  LONG r = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (r != ERROR_SUCCESS) return r;
  for (const std::string& sub : SubkeyNames(key)) {
    r = DeleteTree(key, sub);
    // The first failing subtree stops the walk, and its code is returned after the key is closed,
    // so the key itself is not deleted.
    if (r != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return r;
  // The key is deleted by name through its parent only once it has no subkeys left.
  return RegDeleteKeyA(parent, name.c_str());
}

// /v or /ve deletes one value, /va deletes every value while keeping the key and its subkeys, and
// no option deletes the whole tree. main has already refused /v together with /va.
int Delete(HKEY root, const std::string& path, const std::string& display, const Options& o) {
  LONG r;
  if (o.has_value || o.all_values) {
    HKEY key;
    r = RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS) return Fail(r, display);
    if (o.has_value) {
      r = RegDeleteValueA(key, o.value.c_str());
    } else {
      // r starts out as the successful open. Index 0 is always read again because each deletion
      // moves the remaining values down.
      while (r == ERROR_SUCCESS) {
        char name[16384];
        DWORD size = sizeof name;
        LONG e = RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        r = e == ERROR_SUCCESS ? RegDeleteValueA(key, name) : e;
      }
    }
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return Fail(r, display + (o.has_value ? " value " + (o.value.empty() ? "(Default)" : o.value) : ""));
  } else {
    // An empty path means the root itself, which is refused as a command-line error before any
    // call.
    if (path.empty()) return Usage("a root key cannot be deleted");
    r = DeleteTree(root, path);
    if (r != ERROR_SUCCESS) return Fail(r, display);
  }
  printf("The operation completed successfully.\n");
  return 0;
}

// Every subcommand takes its words from o.words, and their count is checked per verb. With no
// /file, a null file name is passed, which the usage text calls win.ini.
int Ini(const Options& o) {
  const std::vector<std::string>& w = o.words;  // w[0] = "ini"
  if (w.size() < 2) return Usage("ini needs get, set, delete or list");
  const char* file = o.has_file ? o.file.c_str() : nullptr;
  if (!nvplat::ProfileFilePath(file)) return Usage("no such profile file place: " + o.file);
  const std::string& verb = w[1];
  if (verb == "get") {
    if (w.size() != 4) return Usage("ini get needs SECTION KEY");
    std::string value(kMaxProfileValue, '\0');
    // This marker comes back only when the key is absent, which lets a missing key (status 1) be
    // told apart from a key set to an empty value.
    const char* marker = "\x01nvreg-missing\x01";
    DWORD n = GetPrivateProfileStringA(w[2].c_str(), w[3].c_str(), marker, value.data(),
                                       static_cast<DWORD>(value.size()), file);
    // The buffer is trimmed to the returned length, so the marker comparison and the output see
    // only the value.
    value.resize(n);
    if (value == marker) {
      fprintf(stderr, "nvreg: [%s] %s: not set\n", w[2].c_str(), w[3].c_str());
      return 1;
    }
    printf("%s\n", value.c_str());
    return 0;
  }
  // Both verbs use WritePrivateProfileStringA: a null value deletes the key, and a null key
  // deletes the whole section.
  if (verb == "set" || verb == "delete") {
    bool set = verb == "set";
    if (set ? w.size() != 5 : (w.size() != 3 && w.size() != 4)) {
      return Usage(set ? "ini set needs SECTION KEY VALUE" : "ini delete needs SECTION [KEY]");
    }
    const char* key = w.size() >= 4 ? w[3].c_str() : nullptr;
    if (!WritePrivateProfileStringA(w[2].c_str(), key, set ? w[4].c_str() : nullptr, file)) {
      return Fail(static_cast<LONG>(GetLastError()), "[" + w[2] + "]");
    }
    return 0;
  }
  if (verb == "list") {
    if (w.size() > 3) return Usage("ini list takes at most a SECTION");
    // A null section lists the section names and a null key lists a section's key names. Each name
    // ends with a zero in the buffer, and n counts the characters before the last one.
    std::vector<char> buffer(1 << 20);
    DWORD n = GetPrivateProfileStringA(w.size() == 3 ? w[2].c_str() : nullptr, nullptr, "", buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file);
    // Steps over one name and its zero at a time, so "A\0B\0" yields A, then B.
    for (DWORD i = 0; i < n;) {
      std::string name(buffer.data() + i);
      i += static_cast<DWORD>(name.size()) + 1;
      if (w.size() == 3) {
        std::vector<char> value(kMaxProfileValue);
        // Each key's value is read with its own call, and a missing value prints as empty after
        // "=".
        GetPrivateProfileStringA(w[2].c_str(), name.c_str(), "", value.data(), static_cast<DWORD>(value.size()), file);
        printf("%s=%s\n", name.c_str(), value.data());
      } else {
        printf("[%s]\n", name.c_str());
      }
    }
    return 0;
  }
  return Usage("unknown ini command " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "/?") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    printf("nvreg (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  Options o;
  std::string problem;
  // Parsing starts at argv[1], so the command is words[0]; the help and version checks above look
  // at argv[1] alone and print before any parsing.
  if (!ParseOptions(argc, argv, 1, &o, &problem)) return Usage(problem);
  if (command == "where") {
    // nvplat::ProfileFilePath(nullptr) is dereferenced directly here, without the check Ini makes
    // first.
    printf("registry  %s\nwin.ini   %s\neventlog  %s\n", nvplat::RegistryFilePath().c_str(),
           nvplat::ProfileFilePath(nullptr)->c_str(), nvplat::EventLogPath().c_str());
    return 0;
  }
  if (command == "ini") return Ini(o);
  if (command != "query" && command != "add" && command != "delete") return Usage("unknown command " + command);
  // words[0] is the command and words[1] the KEY, so any extra word is an error.
  if (o.words.size() != 2) return Usage(command + " needs exactly one KEY");
  HKEY root;
  std::string path, display;
  if (!SplitKey(o.words[1], &root, &path, &display)) {
    return Usage("a KEY starts with HKLM, HKCU or HKCR: " + o.words[1]);
  }
  // Checked for every registry command, although only delete uses /va.
  if (o.has_value && o.all_values) return Usage("/v, /ve and /va exclude each other");
  if (command == "query") return Query(root, path, display, o);
  if (command == "add") return Add(root, path, display, o);
  return Delete(root, path, display, o);
}
