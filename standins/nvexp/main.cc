// nvexp: the notes explorer stand-in, a command-line program of subcommands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "settle.h"

namespace {

// Every group of subcommands, in the order of the help.
std::vector<nvexp::Command> AllCommands() {
  std::vector<nvexp::Command> all;
  for (auto group : {nvexp::NotesCommands, nvexp::FileCommands}) {
    for (const auto& c : group()) all.push_back(c);
  }
  return all;
}

void PrintHelp(FILE* to, const std::vector<nvexp::Command>& commands) {
  fprintf(to,
          "Usage: nvexp COMMAND [ARGUMENTS]\n"
          "       nvexp            (the notes explorer's window: prints changed notes,\n"
          "                        answers Backup Notes; ends on close or Ctrl-C)\n"
          "       nvexp --help\n"
          "\n"
          "The notes explorer. Paths are drive paths (C:\\docs\\a.txt) or paths of this\n"
          "machine that lie on a mapped drive.\n"
          "\n"
          "Commands:\n");
  for (const auto& c : commands) {
    fprintf(to, "  %s %s\n", c.name, c.usage);
    const char* text = c.summary;
    while (*text != '\0') {
      const char* end = strchr(text, '\n');
      size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
      fprintf(to, "      %.*s\n", static_cast<int>(n), text);
      text += n + (end ? 1 : 0);
    }
  }
  fprintf(to,
          "\n"
          "Exit status of the notes commands: 0 done; 1 a note asked for does not\n"
          "exist; 2 bad usage or input, nothing changed; 3 the notes database failed.\n"
          "Every command exits 4 when its output could not be written.\n"
          "Of copy and move: 0 done; 1 failed, nothing changed; 2 done, but the driver\n"
          "NVSYS was not told (it does not run or does not watch the drive), so notes\n"
          "did not follow.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<nvexp::Command> commands = AllCommands();
  if (argc < 2) return nvexp::RunWindow();
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintHelp(stdout, commands);
    return nvexp::FinishOutput(nvexp::kExitOk);
  }
  for (const auto& c : commands) {
    if (name == c.name) {
      std::vector<std::string> args(argv + 2, argv + argc);
      if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        printf("Usage: nvexp %s %s\n%s\n", c.name, c.usage, c.summary);
        return nvexp::FinishOutput(nvexp::kExitOk);
      }
      nvexp::SettleMonitor();  // the monitor first handles what happened before
      return nvexp::FinishOutput(c.run(args));
    }
  }
  fprintf(stderr, "nvexp: unknown command '%s' (see nvexp --help)\n", name.c_str());
  return nvexp::kExitUsage;
}
