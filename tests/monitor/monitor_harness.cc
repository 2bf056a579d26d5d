#include "monitor_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <cstdlib>

#include "notesdb/qornvdb.h"
#include "win32/services.h"

namespace nvmon_test {

void InstallDriver(const nvtest::PrivateMachine& machine) {
  std::string dir = machine.Host("C:\\Windows\\System32");
  nvtest::PrivateMachine::WriteFile(dir + "/.keep", "");
  std::string path = dir + "/NVSYS.SYS";
  unlink(path.c_str());
  ASSERT_EQ(symlink((nvtest::BinDir() + "/nvsys").c_str(), path.c_str()), 0);
}

void RemoveDriverService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceA(manager, "NVSYS", SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

bool DriverServiceExists() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, "NVSYS", SERVICE_QUERY_STATUS);
  bool exists = service != nullptr;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return exists;
}

namespace {

nvtest::Child StartMonitor(const std::vector<std::string>& args) {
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
      if (!child_.ReadLine(&line, 100ms)) continue;
      size_t end = line.find("] ");
      std::string text =
          line.rfind("[nivoras ", 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line;
      std::lock_guard<std::mutex> hold(mu_);
      lines_.push_back(text);
    }
  });
}

MonitorProcess::~MonitorProcess() {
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
      bool seen = nvtest::WaitUntil([&] {
        std::string path = host + "/" + name;
        if (file) {
          unlink(path.c_str());
          nvtest::PrivateMachine::WriteFile(path, "");
        } else {
          rmdir(path.c_str());
          mkdir(path.c_str(), 0700);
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

namespace {

QORNVDB* OpenTable(char drive) {
  char dir[3] = {drive, ':', '\0'};
  auto* db = new QORNVDB("MonitorTest", drive == 0 ? nullptr : dir);
  db->StartDB("nv");
  return db;
}

}  // namespace

Notes ReadNotes(char drive) {
  std::unique_ptr<QORNVDB> db(OpenTable(drive));
  Notes notes;
  for (int rc = db->FindFirstKey(); rc == 1; rc = db->FindNextKey()) {
    notes[db->GetKey()] = db->GetNote();
  }
  db->TerminateDB(0);
  return notes;
}

std::optional<std::string> NoteOf(const std::string& key, char drive) {
  std::unique_ptr<QORNVDB> db(OpenTable(drive));
  std::optional<std::string> note;
  if (db->SetKey(key.c_str()) == 2) note = db->GetNote();
  db->TerminateDB(0);
  return note;
}

void SetNote(const std::string& key, const std::string& text, char drive) {
  std::unique_ptr<QORNVDB> db(OpenTable(drive));
  EXPECT_EQ(db->EditNote(key.c_str(), text.c_str()), 1);
  db->TerminateDB(0);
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
