// nvexp: the notes explorer stand-in, a command-line program of subcommands.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "notes.h"
#include "output.h"
#include "settle.h"
#include "nvplat/machine_writable.h"
#include "win32/machine.h"

namespace {

// Every group of subcommands, in the order of the help.
std::vector<nvexp::Command> AllCommands() {
  std::vector<nvexp::Command> all;
  for (auto group : {nvexp::NotesCommands, nvexp::CommentCommands, nvexp::FileCommands}) {
    for (const auto& c : group()) all.push_back(c);
  }
  return all;
}

void PrintHelp(FILE* to, const std::vector<nvexp::Command>& commands) {
  fprintf(to,
          "Usage: nvexp COMMAND [ARGUMENTS]\n"
          "       nvexp --window   (the notes explorer's window: prints changed notes,\n"
          "                        answers Backup Notes; ends on close or Ctrl-C)\n"
          "       nvexp --help | --version\n"
          "Without arguments nvexp prints this usage on a terminal and opens the\n"
          "window otherwise (as the shell's context-menu entry starts it).\n"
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
          "Limits: a path may have at most %zu characters as a note key (without the\n"
          "drive letter on a removable drive); a note at most %zu bytes less its key's\n"
          "length and 2.\n"
          "\n"
          "Exit status, of every command:\n"
          "  %d  done\n"
          "  %d  a note asked for does not exist; copy, move: failed, nothing changed\n"
          "  %d  bad usage or input (unknown option, path off every drive, ...),\n"
          "     nothing changed\n"
          "  %d  the notes database failed (its message on stderr), or the machine\n"
          "     root is read-only for a command that changes notes\n"
          "  %d  the output could not be written\n"
          "  %d  copy, move: done, but the driver NVSYS was not told (it does not run\n"
          "     or does not watch the drive), so the notes did not follow\n",
          nvexp::kMaxKeyLength, nvexp::kMaxRecordBytes, nvexp::kExitOk, nvexp::kExitNotFound,
          nvexp::kExitUsage, nvexp::kExitDatabase, nvexp::kExitOutput, nvexp::kExitNotFollowed);
}

// The notes table lies in the system directory, by default inside the
// machine root: a root outside every mapped drive leaves it without a drive
// path, and every notes command would fail with a puzzling database error.
bool MachineOnADrive() {
  std::string system_dir = nvplat::SystemDirectory();
  if (nvplat::DriveToHost(system_dir)) return true;
  // Without a drive path the system folder is known by its host path only.
  if (system_dir.empty()) system_dir = nvplat::MachinePath("system");
  fprintf(stderr,
          "nvexp: the machine root %s lies outside every mapped drive, so its system\n"
          "folder (%s), where the notes table lives, has no drive path. Set NIVORAS_ROOT\n"
          "to a folder inside a drive (your home by default), or map a drive for it in\n"
          "%s.\n",
          nvplat::MachineRoot().c_str(), system_dir.c_str(), nvplat::MachinePath("drives").c_str());
  return false;
}

// The notes commands that only read; every other one changes the table.
bool OnlyReads(const std::string& name) {
  for (const char* reader : {"show", "ls", "find", "export", "check"}) {
    if (name == reader) return true;
  }
  return false;
}

// A machine root this process may not write still lets it read the notes;
// a command that would change them says so before it starts.
bool MayChangeNotes(const std::string& command) {
  if (nvplat::MachineWritable()) return true;
  const std::string root = nvplat::MachineRoot();
  fprintf(stderr,
          "nvexp: the machine root %s is read-only here (mounted read-only, or\n"
          "without write permission), so '%s' cannot change notes; show, ls, find,\n"
          "export and check still work. Make it writable again (chmod -R u+w %s,\n"
          "or mount it read-write) and try again.\n",
          root.c_str(), command.c_str(), root.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<nvexp::Command> commands = AllCommands();
  if (argc < 2 && isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {
    PrintHelp(stderr, commands);
    return nvexp::kExitUsage;
  }
  if (argc < 2) return nvexp::RunWindow();
  std::string name = argv[1];
  if (name == "--window" && argc == 2) return nvexp::RunWindow();
  if (name == "--help" || name == "-h" || name == "help") {
    PrintHelp(stdout, commands);
    return nvexp::FinishOutput(nvexp::kExitOk);
  }
  if (name == "--version") {
    printf("nvexp (Nivoras) %s\n", NIVORAS_VERSION);
    return nvexp::FinishOutput(nvexp::kExitOk);
  }
  for (const auto& c : commands) {
    if (name == c.name) {
      std::vector<std::string> args(argv + 2, argv + argc);
      if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        printf("Usage: nvexp %s %s\n%s\n", c.name, c.usage, c.summary);
        return nvexp::FinishOutput(nvexp::kExitOk);
      }
      bool notes_command = false;
      for (const auto& n : nvexp::NotesCommands()) notes_command |= name == n.name;
      for (const auto& n : nvexp::CommentCommands()) notes_command |= name == n.name;
      if (notes_command && !MachineOnADrive()) return nvexp::kExitDatabase;
      if (notes_command && !OnlyReads(name) && !MayChangeNotes(name)) return nvexp::kExitDatabase;
      nvexp::SettleMonitor();  // the monitor first handles what happened before
      return nvexp::FinishOutput(c.run(args));
    }
  }
  fprintf(stderr, "nvexp: unknown command '%s' (see nvexp --help)\n", name.c_str());
  return nvexp::kExitUsage;
}
