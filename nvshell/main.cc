// nvshell: the desktop shell stand-in, the program a person uses to see the
// shell's parts: one two-pane folder window whose lists, menus, info tips
// and property sheets come from the extension handlers registered on the
// machine (see shell_window.h).
//
//   nvshell [FOLDER]              the window on FOLDER (default C:\)
//   nvshell --select ITEM         the window on ITEM's folder, ITEM selected
//   nvshell --properties ITEM     just ITEM's property sheet
//   nvshell --idlist HEX          the window on what the absolute item
//                                 identifier list HEX names (as printed on
//                                 the "nvshell: showing HEX ..." lines)
//   --dump                        with any of them: print the window tree
//                                 once the window is shown, then end
//
// FOLDER and ITEM are drive paths ("C:\docs") or host paths on a mapped
// drive; they are passed as one argument each, whatever they hold.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "nvplat/machine.h"
#include "shell_window.h"

namespace {

// A command-line path as a drive path: a drive path is normalised; any
// other text is a host path (relative to the working folder) on a mapped
// drive.
std::optional<std::string> DrivePathOf(const std::string& arg) {
  if (arg.size() >= 2 && arg[1] == ':') {
    std::string spelled = arg;
    for (char& c : spelled) {
      if (c == '/') c = '\\';
    }
    if (spelled.size() == 2) spelled += '\\';
    return nvplat::NormalizeDrivePath(spelled);
  }
  std::string host = arg;
  if (host.empty() || host[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    host = std::string(cwd) + "/" + host;
  }
  return nvplat::HostToDrive(host);
}

// The identifier list written as hex digits, checked to be well formed:
// every item's count (two bytes, little-endian, counting themselves) lies
// within the bytes, and the list ends on a zero count exactly at its end.
// Empty with `why` set when it is not.
std::vector<uint8_t> IdListOf(const std::string& hex, std::string* why) {
  constexpr size_t kMaxBytes = 65536;
  std::vector<uint8_t> bytes;
  if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxBytes || hex.size() < 4) {
    *why = "not an even number of hex digits (4 to " + std::to_string(2 * kMaxBytes) + ")";
    return {};
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      *why = "not hex digits";
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  size_t at = 0;
  for (;;) {
    size_t count = bytes[at] | (size_t{bytes[at + 1]} << 8);
    if (count == 0) {
      if (at + 2 == bytes.size()) return bytes;
      *why = "bytes follow the list's end";
      return {};
    }
    // An item holds its count and at least one byte, and leaves room for
    // the end.
    if (count < 3 || count > bytes.size() - at - 2) {
      *why = "an item's byte count runs past the list";
      return {};
    }
    at += count;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "nvshell: the desktop shell stand-in. Shows a folder in a two-pane window with\n"
      "the columns, info tips, context-menu entries and property pages of the shell\n"
      "extensions registered on the machine; deletes to the trash, renames, copies\n"
      "and moves so that notes follow.",
      "nvshell"};
  std::string folder;
  std::string select;
  std::string properties;
  std::string idlist;
  bool dump = false;
  app.add_option("FOLDER", folder, "The folder to show (drive path or host path; default C:\\)");
  app.add_option("--select", select, "Show ITEM's folder with ITEM selected")->option_text("ITEM");
  app.add_option("--properties", properties, "Show just ITEM's property sheet")->option_text("ITEM");
  app.add_option("--idlist", idlist, "Show what an absolute item identifier list (hex) names")
      ->option_text("HEX");
  app.add_flag("--dump", dump, "Print the window tree once the window is shown, then end");
  app.set_version_flag("--version", std::string("nvshell (Nivoras) ") + NIVORAS_VERSION);
  // A host path beginning with '-' follows "--": nvshell -- -notes
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  bool idlist_given = app.count("--idlist") > 0;
  int given = !folder.empty() + !select.empty() + !properties.empty() + idlist_given;
  if (given > 1) {
    fprintf(stderr, "nvshell: give one of FOLDER, --select ITEM, --properties ITEM, --idlist HEX\n");
    return 2;
  }
  auto resolve = [](const std::string& arg) -> std::optional<std::string> {
    std::optional<std::string> path = DrivePathOf(arg);
    if (!path) fprintf(stderr, "nvshell: %s: not on a mapped drive\n", arg.c_str());
    return path;
  };
  if (!properties.empty()) {
    std::optional<std::string> item = resolve(properties);
    return item ? nvshell::RunProperties(*item, dump) : 2;
  }
  nvshell::Options options;
  options.dump = dump;
  if (idlist_given) {
    std::string why;
    options.idlist = IdListOf(idlist, &why);
    if (options.idlist.empty()) {
      fprintf(stderr, "nvshell: --idlist: %s\n", why.c_str());
      return 2;
    }
  } else if (!select.empty()) {
    std::optional<std::string> item = resolve(select);
    if (!item) return 2;
    if (item->size() <= 3) {
      fprintf(stderr, "nvshell: %s: a whole drive is not an item of a folder\n", item->c_str());
      return 2;
    }
    options.select = *item;
    size_t slash = item->find_last_of('\\');
    options.folder = slash <= 2 ? item->substr(0, 3) : item->substr(0, slash);
  } else if (!folder.empty()) {
    std::optional<std::string> path = resolve(folder);
    if (!path) return 2;
    options.folder = *path;
  }
  return nvshell::RunWindow(options);
}
