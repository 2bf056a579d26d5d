// Real second processes for tests.
//
// A test program registers named child entry points; a test starts one by
// re-executing its own binary, which runs that entry point instead of the
// tests (the shared test main dispatches on the environment variable
// NVTEST_CHILD). The child inherits the environment, so it works on the same
// private machine.
//
//   NVTEST_CHILD_MAIN(hold_lock) {            // argv: the arguments given
//     ...; return 0;                          // the child's exit code
//   }
//   nvtest::Child child("hold_lock", {"E:\\x"});
//   child.WaitForLine("locked");              // the child printed this line
//   EXPECT_EQ(child.Wait(), 0);
//
// Children talk back through their standard output, line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nvtest {

using ChildMain = std::function<int(const std::vector<std::string>& args)>;

// Registers an entry point (use NVTEST_CHILD_MAIN).
bool RegisterChildMain(const char* name, ChildMain main);
// Runs the entry point named by NVTEST_CHILD, if any; returns true and sets
// *exit_code when it ran. Called by the test main.
bool RunChildMainIfRequested(int argc, char** argv, int* exit_code);

class Child {
 public:
  // Starts the named entry point of this test program in a new process.
  Child(const std::string& name, const std::vector<std::string>& args = {});
  // Starts any program (full path) with arguments.
  static Child Program(const std::string& path, const std::vector<std::string>& args,
                       bool capture_stderr = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  // Reads the child's output until a line equal to `line` arrives; false on
  // timeout or end of output. Lines read are kept in lines().
  bool WaitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads one line of output (without '\n'); false on timeout or end.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes a line to the child's standard input.
  void WriteLine(const std::string& line);
  // Waits for the exit; the exit code, or 128 + signal number.
  int Wait();
  // Output read so far plus everything up to the end, after Wait().
  std::string RemainingOutput();
  void Kill(int signal = 9);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  friend int RunProgram(const std::string&, const std::vector<std::string>&, std::string*, bool,
                        const std::string&);
  Child() = default;
  void Start(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env, bool capture_stderr);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  int exit_code_ = 0;
};

// Runs a program to completion; returns its exit code and stdout (+stderr
// when merged is true).
int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output,
               bool merge_stderr = true, const std::string& input = "");

// Directory of the running test program (the build's bin directory), where
// the built programs and libraries are.
std::string BinDir();

// Polls until pred() holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace nvtest

#define NVTEST_CHILD_MAIN(name)                                                           \
  static int nvtest_child_##name(const std::vector<std::string>& args);                  \
  [[maybe_unused]] static bool nvtest_child_registered_##name =                           \
      ::nvtest::RegisterChildMain(#name, nvtest_child_##name);                            \
  static int nvtest_child_##name([[maybe_unused]] const std::vector<std::string>& args)
