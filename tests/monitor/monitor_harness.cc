/*
 * Runs the built nvmon as a child process and lets tests query what it traces, plus note helpers
 * that act as an outside program would. The constructor spawns the monitor and starts a reader
 * thread that appends each output line to lines_ under mu_; CountTrace, WaitForTrace and
 * WaitUntilWatching only read that vector. Each note helper opens a fresh NotesTable and closes it
 * before returning, so no table stays open between calls.
 */
#include "monitor_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "nvplat/modes.h"

namespace nvmon_test {

// Any earlier file at NVSYS.SYS is unlinked first because symlink fails when the path already
// exists; a failed symlink ends the calling function through ASSERT_EQ.
void InstallDriver(const nvtest::PrivateMachine& machine) {
  std::string dir = machine.Host("C:\\Windows\\System32");
  nvtest::PrivateMachine::WriteFile(dir + "/.keep", "");
  std::string path = dir + "/NVSYS.SYS";
  unlink(path.c_str());
  ASSERT_EQ(symlink((nvtest::BinDir() + "/nvsys").c_str(), path.c_str()), 0);
}

namespace {

nvtest::Child StartMonitor(const std::vector<std::string>& args) {
  // The variable is set only for the spawn and removed right after, so the test process's own
  // environment is left as it was.
  setenv("NIVORAS_DEBUG", "1", 1);
  nvtest::Child child = nvtest::Child::Program(nvtest::BinDir() + "/nvmon", args, true);
  unsetenv("NIVORAS_DEBUG");
  return child;
}

}  // namespace

MonitorProcess::MonitorProcess(const std::vector<std::string>& args)
    : child_(StartMonitor(args)) {
  reader_ = std::thread([this] {
    std::string line;
    while (!stop_) {
      // The 100ms read timeout lets the loop notice stop_ within about that long even when the
      // monitor prints nothing.
      if (!child_.ReadLine(&line, 100ms)) continue;
      // A line such as "[nivoras 42] FS_DELETE: C:\x" is stored as "FS_DELETE: C:\x"; a line
      // without that prefix is stored whole.
      size_t end = line.find("] ");
      std::string text =
          line.rfind("[nivoras ", 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line;
      std::lock_guard<std::mutex> hold(mu_);
      lines_.push_back(text);
    }
  });
}

MonitorProcess::~MonitorProcess() {
  // The reader is joined before the kill, and Wait then reaps the killed child.
  StopReader();
  child_.Kill(9);
  child_.Wait();
}

void MonitorProcess::StopReader() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

bool MonitorProcess::WaitForTrace(const std::string& line, std::chrono::milliseconds timeout) {
  return nvtest::WaitUntil([&] { return CountTrace(line) > 0; }, timeout);
}

int MonitorProcess::CountTrace(const std::string& line) {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l == line;
  return n;
}

bool MonitorProcess::WaitUntilWatching(const nvtest::PrivateMachine& machine) {
  for (char drive : {'C', 'E'}) {
    std::string host = drive == 'C' ? machine.c_host() : machine.e_host();
    std::string root = std::string(1, drive) + ":\\";
    // Each probe is made again until its watch reports it: a watch may still
    // be starting when the first one is made.
    for (const char* kind : {"file", "dir"}) {
      bool file = kind[0] == 'f';
      std::string name = std::string("probe-") + kind;
      std::string trace = (file ? "LOCAL_FILE: " : "LOCAL_DIR: ") + root + name + " - ACTION: 1";
      // Each retry removes and recreates the probe so the watch sees a fresh creation, traced for
      // example as "LOCAL_FILE: C:\probe-file - ACTION: 1"; the first probe not seen within 20s
      // makes the method return false.
      bool seen = nvtest::WaitUntil([&] {
        std::string path = host + "/" + name;
        if (file) {
          unlink(path.c_str());
          nvtest::PrivateMachine::WriteFile(path, "");
        } else {
          rmdir(path.c_str());
          mkdir(path.c_str(), nvplat::kOwnerDirMode);
        }
        return WaitForTrace(trace, 300ms);
      }, 20s);
      if (!seen) return false;
    }
  }
  return true;
}

int MonitorProcess::Wait() {
  int code = child_.Wait();
  StopReader();
  return code;
}

Notes ReadNotes(char drive) {
  NotesTable table(drive);
  Notes notes = table.All();
  table.Close();
  return notes;
}

std::optional<std::string> NoteOf(const std::string& key, char drive) {
  NotesTable table(drive);
  std::optional<std::string> note = table.NoteOf(key);
  table.Close();
  return note;
}

void SetNote(const std::string& key, const std::string& text, char drive) {
  NotesTable table(drive);
  EXPECT_EQ(table.db().EditNote(key.c_str(), text.c_str()), 1);
  table.Close();
}

bool WaitForNote(const std::string& key, const std::string& text, char drive,
                 std::chrono::milliseconds timeout) {
  return nvtest::WaitUntil([&] { return NoteOf(key, drive) == text; }, timeout);
}

bool WaitForNoNote(const std::string& key, char drive, std::chrono::milliseconds timeout) {
  return nvtest::WaitUntil([&] { return !NoteOf(key, drive).has_value(); }, timeout);
}

int Shell(const std::string& command) {
  std::string output;
  int code = nvtest::RunProgram("/bin/sh", {"-c", command}, &output);
  if (code != 0) ADD_FAILURE() << command << ": " << output;
  return code;
}

}  // namespace nvmon_test
