// The subcommands of nvexp. Each group of subcommands lives in its own file
// and lists its commands in one function; main.cc puts the groups together,
// prints the help and dispatches on the first argument.
//
// To add a group: write foo_commands.cc defining FooCommands(), declare it
// here, add it to kGroups in main.cc and the file to CMakeLists.txt.
#pragma once

#include <string>
#include <vector>

namespace nvexp {

struct Command {
  const char* name;     // first argument that selects it
  const char* usage;    // arguments after the name, for the help ("SOURCE DESTINATION")
  const char* summary;  // one or more lines for the help
  // Runs the command with the arguments after its name; the exit status.
  int (*run)(const std::vector<std::string>& args);
};

// copy and move: file operations that tell the driver, so notes follow.
std::vector<Command> FileCommands();

// show, set, rm, rekey, ls, find, backup, compact, check, export, import:
// the notes themselves, through libnvdbx.so.
std::vector<Command> NotesCommands();

// xattr: the notes mirrored into the items' user.xdg.comment attribute.
std::vector<Command> CommentCommands();
// After a note of the item was stored: says on stderr when it could not be
// mirrored into the item's comment attribute (over the size limit, ...).
void WarnUnmirrored(const std::string& drive_path, const std::string& note);

// The notes explorer's window (nvexp --window, or nvexp without arguments
// and without a terminal, as the shell's context-menu entry starts it),
// published with SetHandle.
int RunWindow();

// The exit statuses of every command, one table (printed by nvexp --help):
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;     // a note asked for does not exist
constexpr int kExitFailed = 1;       // copy, move: the operation failed; nothing changed
constexpr int kExitUsage = 2;        // bad usage or input; nothing changed
constexpr int kExitDatabase = 3;     // the notes database failed (its message on stderr)
constexpr int kExitOutput = 4;       // output (standard output, export's file) could not be written
constexpr int kExitNotFollowed = 5;  // copy, move: done, but the driver was not told, so
                                     // the notes did not follow

}  // namespace nvexp
