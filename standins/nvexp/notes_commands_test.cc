// nvexp's notes commands against what a user meets: names that differ only
// in case, a forgotten note text, damaged tables, JSON lines of any bytes and
// output that cannot be written. Runs the built program in a private machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recordstore/errors.h"
#include "recordstore/isam.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using nvtest::PrivateMachine;

constexpr char kTable[] = "C:\\Windows\\System32\\nv";

struct Result {
  int code;
  std::string out;  // standard output and error together
};

Result Nvexp(const std::vector<std::string>& args, const std::string& input = "") {
  Result r;
  r.code = nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, &r.out, true, input);
  return r;
}

// nvexp run by the shell, for redirections and limits: `script` gets the
// program as $0 ("exec \"$0\" ls > /dev/full").
Result Shell(const std::string& script) {
  Result r;
  r.code = nvtest::RunProgram("/bin/sh", {"-c", script, nvtest::BinDir() + "/nvexp"}, &r.out);
  return r;
}

bool Has(const Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// Whether the bytes are UTF-8 (what a JSON reader demands of its text).
bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// nvexp run with the machine root read-only. An ordinary user's root loses
// its write permission for the run; root ignores permission bits, so nvexp
// then runs in a mount namespace of its own (unshare) in which the root is a
// read-only bind mount of itself. nullopt when the system allows neither.
std::optional<Result> NvexpOnReadOnlyRoot(const std::string& root,
                                          const std::vector<std::string>& args) {
  const std::string script = "chmod -R a-w \"$1\" || exit 125; shift; \"$@\"; s=$?; "
                             "chmod -R u+w \"$0\"; exit $s";
  if (geteuid() != 0) {
    std::vector<std::string> argv{"-c", script, root, root, nvtest::BinDir() + "/nvexp"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.code = nvtest::RunProgram("/bin/sh", argv, &r.out, true);
    if (r.code == 125) return std::nullopt;
    return r;
  }
  const std::string bind = "mount --bind -o ro \"$1\" \"$1\" 2>/dev/null || exit 125; "
                           "touch \"$1/probe\" 2>/dev/null && exit 125; shift; exec \"$@\"";
  for (const char* unshare : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(unshare, X_OK) != 0) continue;
    std::vector<std::string> argv{"-m", "/bin/sh", "-c", bind, "sh", root,
                                  nvtest::BinDir() + "/nvexp"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.code = nvtest::RunProgram(unshare, argv, &r.out, true);
    if (r.code == 125 || (r.code == 1 && Has(r, "unshare:"))) return std::nullopt;
    return r;
  }
  return std::nullopt;
}

class NotesCommandsTest : public nvtest::MachineTest {
 protected:
  std::string Host(const std::string& drive_path) { return machine_.Host(drive_path); }
  void Write(const std::string& drive_path, const std::string& text = "x") {
    PrivateMachine::WriteFile(Host(drive_path), text);
  }
  std::string Everything() {
    Result r = Nvexp({"export"});
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
  }
};

// --- names that differ only in case ----------------------------------------

TEST_F(NotesCommandsTest, ANoteIsNeverSharedWithAnItemWhoseNameDiffersOnlyInCase) {
  for (const char* drive : {"C:", "E:"}) {
    SCOPED_TRACE(drive);
    std::string upper = std::string(drive) + "\\docs\\Report.txt";
    std::string lower = std::string(drive) + "\\docs\\report.txt";
    Write(upper, "the upper one");
    Write(lower, "the lower one");
    Write(std::string(drive) + "\\docs\\other.txt");
    std::string pair = std::string(drive) + "\\docs\\";
    Write(pair + "Pair.txt");
    Write(pair + "pair.txt");
    ASSERT_EQ(Nvexp({"set", upper, "upper's note"}).code, 0);
    ASSERT_EQ(Nvexp({"set", std::string(drive) + "\\docs\\other.txt", "other's"}).code, 0);
    std::string before = Everything();

    struct Case {
      std::vector<std::string> args;
      std::string input;
      int code;
      const char* message;
    } cases[] = {
        {{"set", lower, "lower's note"}, "", 2, "differ only in case"},
        {{"set", Host(lower), "lower's note"}, "", 2, "differ only in case"},
        {{"show", lower}, "", 1, "no note for"},
        {{"rm", lower}, "", 1, "differ only in case"},
        {{"rekey", std::string(drive) + "\\docs\\other.txt", lower}, "", 2, "differ only in case"},
        {{"rekey", lower, std::string(drive) + "\\docs\\new.txt"}, "", 1, "no note for"},
        {{"import"}, "{\"path\": \"" + Host(lower) + "\", \"note\": \"imported\"}\n", 2,
         "line 1"},
        // Twins without notes on two lines of one file: the first would be
        // stored, so the second is refused, and nothing is written.
        {{"import"},
         "{\"path\": \"" + Host(pair + "Pair.txt") + "\", \"note\": \"one\"}\n"
         "{\"path\": \"" + Host(pair + "pair.txt") + "\", \"note\": \"two\"}\n",
         2, "line 2"},
        // A spelling under which nothing exists gets no existing item's note.
        {{"import"},
         "{\"path\": \"" + Host(std::string(drive) + "\\docs\\REPORT.TXT") +
             "\", \"note\": \"imported\"}\n",
         2, "differ only in case"},
    };
    for (const auto& c : cases) {
      Result r = Nvexp(c.args, c.input);
      EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args.back() << ": " << r.out;
      EXPECT_TRUE(Has(r, c.message)) << c.args[0] << ": " << r.out;
      EXPECT_EQ(Everything(), before) << c.args[0] << " changed the notes";
    }
    EXPECT_EQ(Nvexp({"show", upper}).out, "upper's note\n");
  }
}

TEST_F(NotesCommandsTest, AnItemRenamedByCaseOnlyKeepsItsNoteUnderTheNewSpelling) {
  Write("C:\\docs\\Plan.txt");
  ASSERT_EQ(Nvexp({"set", "C:\\docs\\Plan.txt", "old text"}).code, 0);
  std::filesystem::rename(Host("C:\\docs\\Plan.txt"), Host("C:\\docs\\plan.txt"));
  // Read under the new spelling, then stored under it.
  EXPECT_EQ(Nvexp({"show", "C:\\docs\\plan.txt"}).out, "old text\n");
  Result set = Nvexp({"set", "C:\\docs\\plan.txt", "new text"});
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(Nvexp({"ls"}).out, Host("C:\\docs\\plan.txt") + "\tnew text\n");
  // A path typed in another case still reads the one item's note.
  EXPECT_EQ(Nvexp({"show", "C:\\DOCS\\PLAN.TXT"}).out, "new text\n");
}

// --- where set takes the note from ------------------------------------------

TEST_F(NotesCommandsTest, SetStoresOnlyATextItWasGiven) {
  Write("C:\\a.txt");
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input, never a terminal here
    int code;
    std::string note;   // the note afterwards
  } cases[] = {
      {{"set", "C:\\a.txt", "kept"}, "", 0, "kept"},
      // No text: never read from standard input, empty or not.
      {{"set", "C:\\a.txt"}, "", 2, "kept"},
      {{"set", "C:\\a.txt"}, "piped text\n", 2, "kept"},
      {{"set", "--edit", "C:\\a.txt", "-"}, "piped text\n", 2, "kept"},
      // "-" reads it; an empty standard input is no note to store.
      {{"set", "C:\\a.txt", "-"}, "", 2, "kept"},
      {{"set", "C:\\a.txt", "-"}, "piped text\n", 0, "piped text"},
      // An empty note only when given as the text.
      {{"set", "C:\\a.txt", ""}, "", 0, ""},
  };
  for (const auto& c : cases) {
    Result r = Nvexp(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.out;
    EXPECT_EQ(Nvexp({"show", "C:\\a.txt"}).out, c.note + "\n") << c.args.back();
  }
}

// --- damaged tables ----------------------------------------------------------

TEST_F(NotesCommandsTest, ADamagedTableIsReportedWithWhatToDo) {
  for (int i = 0; i < 40; ++i) {
    std::string path = "C:\\docs\\note" + std::to_string(100 + i) + ".txt";
    Write(path);
    ASSERT_EQ(Nvexp({"set", path, "text " + std::to_string(i)}).code, 0);
  }
  // A replaced note marks the table changed, so compact rebuilds it and
  // keeps the backup pair nvbak.*.
  ASSERT_EQ(Nvexp({"set", "C:\\docs\\note100.txt", "replaced"}).code, 0);
  ASSERT_EQ(Nvexp({"compact"}).out, "compacted\n");
  ASSERT_EQ(Nvexp({"check"}).code, 0);
  // A key in the data file no longer matches the index entry for it.
  std::string db = Host(std::string(kTable) + ".db");
  std::string bytes = PrivateMachine::ReadFile(db);
  size_t at = bytes.find("note117.txt");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'N';
  bytes[at + 4] = '9';
  PrivateMachine::WriteFile(db, bytes);

  std::string folder = Host("C:\\Windows\\System32");
  Result exported = Nvexp({"export"});
  EXPECT_EQ(exported.code, 3) << exported.out;
  Result check = Nvexp({"check"});
  EXPECT_EQ(check.code, 3) << check.out;
  for (const Result& r : {exported, check}) {
    EXPECT_TRUE(Has(r, std::string(kTable) + ".db: ")) << r.out;
    EXPECT_TRUE(Has(r, "nvexp check")) << r.out;
    EXPECT_TRUE(Has(r, "in " + folder + "/ copy nvbak.db over nv.db")) << r.out;
    EXPECT_TRUE(Has(r, "delete nv.jnl")) << r.out;
  }
  // Written to a file, the export is complete but still not called good.
  std::string file = machine_.dir() + "/notes.jsonl";
  EXPECT_EQ(Nvexp({"export", file}).code, 3);
}

TEST_F(NotesCommandsTest, AMissingIndexFileIsNamed) {
  Write("C:\\a.txt");
  ASSERT_EQ(Nvexp({"set", "C:\\a.txt", "text"}).code, 0);
  ASSERT_EQ(unlink(Host(std::string(kTable) + ".idx").c_str()), 0);
  for (const char* command : {"ls", "check"}) {
    Result r = Nvexp({command});
    EXPECT_EQ(r.code, 3) << command;
    EXPECT_TRUE(Has(r, std::string(kTable) + ".idx is missing")) << r.out;
    EXPECT_TRUE(Has(r, "delete nv.jnl")) << r.out;
  }
}

// A table file that is a symbolic link, or a data file that is gone, is
// named as such at once (no retry after a pause): the table is not called
// damaged, and restoring a backup is no answer to it.
TEST_F(NotesCommandsTest, ALinkedOrMissingTableFileIsNamedPlainly) {
  Write("C:\\a.txt");
  ASSERT_EQ(Nvexp({"set", "C:\\a.txt", "text"}).code, 0);
  struct Case {
    const char* extension;
    bool link;  // replaced by a link to the moved file; else just moved away
    std::vector<std::vector<std::string>> commands;
    const char* says;
  } cases[] = {
      {".db", true, {{"show", "C:\\a.txt"}, {"ls"}, {"check"}}, ".db is a symbolic link"},
      {".idx", true, {{"show", "C:\\a.txt"}, {"ls"}, {"check"}}, ".idx is a symbolic link"},
      {".jnl", true, {{"show", "C:\\a.txt"}, {"export"}, {"check"}}, ".jnl is a symbolic link"},
      {".db", false, {{"check"}}, ".db is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    const std::string file = Host(std::string(kTable) + c.extension);
    const std::string moved = machine_.dir() + "/moved" + c.extension;
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    if (c.link) {
      ASSERT_EQ(symlink(moved.c_str(), file.c_str()), 0);
    }
    for (const auto& command : c.commands) {
      Result r = Nvexp(command);
      EXPECT_EQ(r.code, 3) << command[0] << ": " << r.out;
      EXPECT_TRUE(Has(r, std::string(kTable) + c.says)) << command[0] << ": " << r.out;
      EXPECT_FALSE(Has(r, "damaged")) << command[0] << ": " << r.out;
      EXPECT_FALSE(Has(r, "File not found")) << command[0] << ": " << r.out;
    }
    if (c.link) {
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    ASSERT_EQ(rename(moved.c_str(), file.c_str()), 0);
    EXPECT_EQ(Nvexp({"show", "C:\\a.txt"}).out, "text\n");
  }
}

// --- check -------------------------------------------------------------------

TEST_F(NotesCommandsTest, CheckOrdersKeysAsTheTableDoesAndMissesNoIndex) {
  // Mixed case: "C:\B..." sorts after "C:\a..." only when case is ignored.
  for (const char* path : {"C:\\a.txt", "C:\\B.txt", "C:\\c\\D.txt", "C:\\Zed", "C:\\_x",
                           "E:\\Up.txt", "E:\\down.txt"}) {
    Write(path);
    ASSERT_EQ(Nvexp({"set", path, path}).code, 0);
  }
  Result sound = Nvexp({"check"});
  EXPECT_EQ(sound.code, 0) << sound.out;
  EXPECT_TRUE(Has(sound, std::string(kTable) + ": sound, 5 notes")) << sound.out;
  EXPECT_TRUE(Has(sound, "E:\\nv: sound, 2 notes")) << sound.out;

  // The same table without its key index is not sound.
  IsamDb* db = isamopen(kTable, 0, 0);
  ASSERT_NE(db, nullptr) << isamerrmsg(isamerror());
  ASSERT_EQ(isamdropindex(db, "INDX_Path,U"), 1) << isamerrmsg(isamerror());
  ASSERT_EQ(isamclose(db), 1);
  Result dropped = Nvexp({"check"});
  EXPECT_EQ(dropped.code, 3) << dropped.out;
  EXPECT_TRUE(Has(dropped, "INDX_Path,U is missing")) << dropped.out;
  EXPECT_TRUE(Has(dropped, "E:\\nv: sound, 2 notes")) << dropped.out;
}

// --- JSON lines ------------------------------------------------------------

TEST_F(NotesCommandsTest, ImportMapsHostPathsAndDecodesJsonExactly) {
  Write("C:\\docs\\a.txt");
  std::string outside = machine_.dir() + "/outside";
  struct Case {
    std::string line;
    int code;
    const char* message_or_note;  // the error, or the note stored for C:\docs\a.txt
  } cases[] = {
      {"{\"path\": \"" + Host("C:\\docs\\a.txt") + "\", \"note\": \"by host path\"}", 0,
       "by host path"},
      {"{\"path\": \"c:/docs/a.txt\", \"note\": \"by drive path\"}", 0, "by drive path"},
      // U+1F600 as a surrogate pair, U+00E9 and U+20AC.
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"\\ud83d\\ude00 \\u00e9 \\u20ac\"}", 0,
       "\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC"},
      {"{\"path\": \"" + outside + "\", \"note\": \"x\"}", 2, "is not on a drive"},
      {"{\"path\": \"/x\", \"note\": \"x\"}", 2, "is not on a drive"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"lone \\ud83d here\"}", 2, "surrogate"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"lone \\ude00 here\"}", 2, "surrogate"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"raw \xE9 byte\"}", 2, "UTF-8"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"zero \\u0000\"}", 2, "zero byte"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"%00\", \"escaped\": [\"note\"]}", 2,
       "zero byte"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"%4\", \"escaped\": [\"note\"]}", 2,
       "%XX"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"x\", \"note\": \"y\"}", 2, "twice"},
      {"{\"path\": \"C:\\\\docs\\\\a.txt\", \"note\": \"x\", \"more\": 1}", 2, "not a"},
  };
  for (const auto& c : cases) {
    Result r = Nvexp({"import"}, "\n" + c.line + "\n");
    EXPECT_EQ(r.code, c.code) << c.line << ": " << r.out;
    if (c.code == 0) {
      EXPECT_EQ(Nvexp({"show", "C:\\docs\\a.txt"}).out, std::string(c.message_or_note) + "\n");
    } else {
      EXPECT_TRUE(Has(r, "line 2: ")) << r.out;
      EXPECT_TRUE(Has(r, c.message_or_note)) << c.line << ": " << r.out;
    }
  }
}

TEST_F(NotesCommandsTest, ExportAndImportRoundTripBytesThatAreNotUtf8) {
  // A Latin-1 name, and notes with stray bytes, a '%' and an escape look-alike.
  std::string latin1 = "C:\\docs\\caf\xE9 100%.txt";
  Write(latin1);
  Write("C:\\docs\\plain.txt");
  ASSERT_EQ(Nvexp({"set", latin1, "bytes \xFF\xFE, %41 and \xC3\xA9"}).code, 0);
  ASSERT_EQ(Nvexp({"set", "C:\\docs\\plain.txt", "50% \xC3\xA9 \xED\xA0\x80"}).code, 0);
  std::string exported = Everything();
  EXPECT_TRUE(IsUtf8(exported)) << exported;
  EXPECT_TRUE(Has(Result{0, exported}, "\"escaped\": [\"path\", \"note\"]")) << exported;
  // Below a folder given as a drive path, the lines are those of export.
  Result json = Nvexp({"ls", "--json", "-r", "C:\\"});
  EXPECT_EQ(json.out, exported);

  ASSERT_EQ(Nvexp({"rm", latin1, "C:\\docs\\plain.txt"}).code, 0);
  ASSERT_EQ(Everything(), "");
  Result imported = Nvexp({"import"}, exported);
  ASSERT_EQ(imported.code, 0) << imported.out;
  EXPECT_EQ(Everything(), exported);
  EXPECT_EQ(Nvexp({"show", latin1}).out, "bytes \xFF\xFE, %41 and \xC3\xA9\n");
  EXPECT_EQ(Nvexp({"show", "C:\\docs\\plain.txt"}).out, "50% \xC3\xA9 \xED\xA0\x80\n");
}

// --- output that cannot be written -------------------------------------------

TEST_F(NotesCommandsTest, OutputThatCannotBeWrittenFailsWithAMessage) {
  for (int i = 0; i < 20; ++i) {
    std::string path = "C:\\docs\\n" + std::to_string(i) + ".txt";
    Write(path);
    ASSERT_EQ(Nvexp({"set", path, std::string(100, 'n')}).code, 0);
  }
  for (const char* command : {"ls", "export", "show C:\\\\docs\\\\n1.txt", "find nnn", "--help",
                              "check"}) {
    Result r = Shell(std::string("exec \"$0\" ") + command + " > /dev/full");
    EXPECT_EQ(r.code, 4) << command << ": " << r.out;
    EXPECT_TRUE(Has(r, "could not be written")) << command << ": " << r.out;
  }

  // export FILE: owner-only, and on failure the old file stays as it was
  // and no part file is left beside it.
  std::string dir = machine_.dir() + "/out";
  std::filesystem::create_directory(dir);
  std::string file = dir + "/notes.jsonl";
  ASSERT_EQ(Nvexp({"export", file}).code, 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string complete = PrivateMachine::ReadFile(file);
  PrivateMachine::WriteFile(file, "older export\n");
  // A file size limit of 1 KiB makes the write fail part-way (EFBIG).
  Result cut = Shell("ulimit -f 2; trap '' XFSZ; exec \"$0\" export " + file);
  EXPECT_EQ(cut.code, 4) << cut.out;
  EXPECT_TRUE(Has(cut, "cannot write '" + file + "'")) << cut.out;
  EXPECT_EQ(PrivateMachine::ReadFile(file), "older export\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()), 1);
  ASSERT_EQ(Nvexp({"export", file}).code, 0);
  EXPECT_EQ(PrivateMachine::ReadFile(file), complete);
}

// --- everyday use ------------------------------------------------------------

// nvexp typed on a terminal without arguments prints its usage; without a
// terminal (the shell's context-menu entry) and with --window it opens the
// window, which publishes itself under [NVEXP] IPC.
TEST_F(NotesCommandsTest, WithoutArgumentsATerminalGetsTheUsageAndTheWindowStaysReachable) {
  Result typed = Shell("exec script -qec \"$0\" /dev/null");
  if (Has(typed, "script: not found")) GTEST_SKIP() << "no 'script' to give nvexp a terminal";
  EXPECT_EQ(typed.code, 2) << typed.out;
  EXPECT_TRUE(Has(typed, "Usage: nvexp COMMAND") && Has(typed, "--window")) << typed.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--window"}}) {
    nvtest::Child window = nvtest::Child::Program(nvtest::BinDir() + "/nvexp", args);
    std::string line;
    ASSERT_TRUE(window.ReadLine(&line)) << "no window";
    EXPECT_EQ(line.rfind("nvexp: window 0x", 0), 0u) << line;
    window.Kill(SIGINT);
    window.Wait();
  }
}

TEST_F(NotesCommandsTest, ExitStatusesAreOneTableAndTheHelpSaysIt) {
  Write("C:\a.txt");
  Result help = Nvexp({"--help"});
  EXPECT_TRUE(Has(help, "  5  copy, move: done, but the driver NVSYS was not told")) << help.out;
  EXPECT_TRUE(Has(help, "a note at most 32767 bytes")) << help.out;
  Result version = Nvexp({"--version"});
  EXPECT_EQ(version.out, std::string("nvexp (Nivoras) ") + NIVORAS_VERSION + "\n");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Usage errors are 2 for every command, copy and move too.
  for (const Case& c : std::vector<Case>{{{"copy", "C:\\a.txt"}, 2},
                                         {{"move", "/", "C:\\b.txt"}, 2},
                                         {{"copy", "C:\\a.txt", "/nowhere/b"}, 2},
                                         {{"copy", "C:\\missing.txt", "C:\\b.txt"}, 1},
                                         {{"show", "--bogus", "C:\\a.txt"}, 2},
                                         {{"frobnicate"}, 2}}) {
    Result r = Nvexp(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.out;
  }
}

TEST_F(NotesCommandsTest, MessagesSayWhatToDo) {
  // Outside every drive: the message names the drives file.
  Result outside = Nvexp({"show", "/etc/hostname"});
  EXPECT_EQ(outside.code, 2);
  EXPECT_TRUE(Has(outside, machine_.root() + "/drives")) << outside.out;
  // An item that does not exist yet: create it first.
  Result missing = Nvexp({"set", Host("C:\\todo.txt"), "call the plumber"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_TRUE(Has(missing, "does not exist") && Has(missing, "touch")) << missing.out;
  // A name with a backslash cannot be a drive path: said as such.
  PrivateMachine::WriteFile(machine_.c_host() + "/back\\slash", "b");
  Result backslash = Nvexp({"set", machine_.c_host() + "/back\\slash", "x"});
  EXPECT_EQ(backslash.code, 2);
  EXPECT_TRUE(Has(backslash, "backslash")) << backslash.out;
  // A note over the limit says the limit.
  Write("C:\\big.txt");
  Result big = Shell("head -c 40000 /dev/zero | tr '\\0' x | exec \"$0\" set " + Host("C:\\big.txt") + " -");
  EXPECT_EQ(big.code, 2);
  EXPECT_TRUE(Has(big, "at most 32")) << big.out;
}

TEST_F(NotesCommandsTest, AMachineRootOutsideEveryDriveIsSaid) {
  const std::string elsewhere = machine_.dir() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  chmod(elsewhere.c_str(), 0700);
  Result r = Shell("NIVORAS_ROOT=" + elsewhere + " HOME=" + machine_.c_host() + " exec \"$0\" ls");
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_TRUE(Has(r, "lies outside every mapped drive") && Has(r, "NIVORAS_ROOT")) << r.out;
  EXPECT_FALSE(Has(r, "damaged")) << r.out;
}

// The drive maps C: to a folder reached through a link ($HOME=/home/ann, a
// link to /data/ann): the working directory is the resolved path, and a
// relative path still names the item on C:.
TEST_F(NotesCommandsTest, ADriveReachedThroughALinkWorksFromInsideIt) {
  const std::string real = machine_.dir() + "/real-home";
  const std::string link = machine_.dir() + "/home-link";
  std::filesystem::create_directories(real + "/docs");
  PrivateMachine::WriteFile(real + "/docs/a.txt", "a");
  std::filesystem::create_directory_symlink(real, link);
  PrivateMachine::WriteFile(machine_.root() + "/drives", "C: fixed " + link + "\nsystem C:\\Windows\\System32\n");
  std::filesystem::create_directories(real + "/Windows/System32");
  Result set = Shell("cd " + link + "/docs && exec \"$0\" set a.txt linked");
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_EQ(Nvexp({"show", "C:\\docs\\a.txt"}).out, "linked\n");
  Result shown = Shell("cd " + real + "/docs && exec \"$0\" show a.txt");
  EXPECT_EQ(shown.out, "linked\n");
}

TEST_F(NotesCommandsTest, TabsAndLineBreaksInNamesAreEscapedInPlainOutput) {
  const std::string name = "C:\\docs\\a\tb\nc.txt";
  Write(name);
  ASSERT_EQ(Nvexp({"set", name, "odd"}).code, 0);
  EXPECT_EQ(Nvexp({"ls", "C:\\docs"}).out, "C:\\docs\\a\\tb\\nc.txt\todd\n");
  EXPECT_EQ(Nvexp({"ls", Host("C:\\docs")}).out, Host("C:\\docs") + "/a\\tb\\nc.txt\todd\n");
  EXPECT_EQ(Nvexp({"ls"}).out, Host("C:\\docs") + "/a\\tb\\nc.txt\todd\n");
  // JSON keeps the name as it is.
  EXPECT_TRUE(Has(Nvexp({"ls", "--json"}), "a\\tb\\nc.txt")) << Nvexp({"ls", "--json"}).out;
}

// --- a machine root that cannot be written ---------------------------------

// Reading needs no write: the commands that only read work, and every
// command that would change notes says the root is read-only (never that the
// table is damaged) and changes nothing.
TEST_F(NotesCommandsTest, AReadOnlyMachineRootStillShowsListsExportsAndChecks) {
  Write("C:\\docs\\a.txt");
  Write("C:\\docs\\b.txt");
  ASSERT_EQ(Nvexp({"set", "C:\\docs\\a.txt", "kept"}).code, 0);
  const std::string exported = Everything();
  const std::string file = machine_.dir() + "/in.jsonl";
  PrivateMachine::WriteFile(file, "{\"path\": \"C:\\\\docs\\\\b.txt\", \"note\": \"new\"}\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  } cases[] = {
      {{"show", Host("C:\\docs\\a.txt")}, 0, "kept\n"},
      {{"ls"}, 0, Host("C:\\docs\\a.txt") + "\tkept\n"},
      {{"find", "KEPT"}, 0, Host("C:\\docs\\a.txt") + "\tkept\n"},
      {{"export"}, 0, exported},
      {{"check"}, 0, "sound, 1 notes"},
      {{"set", "C:\\docs\\a.txt", "changed"}, 3, "is read-only here"},
      {{"rm", "C:\\docs\\a.txt"}, 3, "is read-only here"},
      {{"rekey", "C:\\docs\\a.txt", "C:\\docs\\b.txt"}, 3, "is read-only here"},
      {{"import", file}, 3, "is read-only here"},
      {{"compact"}, 3, "is read-only here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::optional<Result> r = NvexpOnReadOnlyRoot(machine_.root(), c.args);
    if (!r) {
      GTEST_SKIP() << "the machine root cannot be made read-only here: root ignores permission "
                      "bits, and this system allows no mount namespace (unshare -m)";
    }
    EXPECT_EQ(r->code, c.code) << r->out;
    EXPECT_TRUE(Has(*r, c.says)) << r->out;
    EXPECT_FALSE(Has(*r, "damaged")) << r->out;
  }
  EXPECT_EQ(Everything(), exported);
}

}  // namespace
