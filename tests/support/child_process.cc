#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nvtest {
namespace {

std::map<std::string, ChildMain>& Registry() {
  static auto* registry = new std::map<std::string, ChildMain>;
  return *registry;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  buf[n] = '\0';
  return buf;
}

}  // namespace

bool RegisterChildMain(const char* name, ChildMain main) {
  Registry()[name] = std::move(main);
  return true;
}

bool RunChildMainIfRequested(int argc, char** argv, int* exit_code) {
  const char* name = getenv("NVTEST_CHILD");
  if (name == nullptr) return false;
  std::string copy = name;
  unsetenv("NVTEST_CHILD");  // grandchildren start as ordinary test programs
  auto it = Registry().find(copy);
  if (it == Registry().end()) {
    fprintf(stderr, "no child entry point named %s\n", copy.c_str());
    *exit_code = 99;
    return true;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  *exit_code = it->second(args);
  fflush(stdout);
  return true;
}

Child::Child(const std::string& name, const std::vector<std::string>& args) {
  Start(SelfPath(), args, {"NVTEST_CHILD=" + name}, false);
}

Child Child::Program(const std::string& path, const std::vector<std::string>& args,
                     bool capture_stderr) {
  Child child;
  child.Start(path, args, {}, capture_stderr);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), in_fd_(other.in_fd_),
      buffer_(std::move(other.buffer_)), lines_(std::move(other.lines_)),
      exited_(other.exited_), exit_code_(other.exit_code_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.in_fd_ = -1;
}

void Child::Start(const std::string& path, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, bool capture_stderr) {
  int out_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "NVTEST_CHILD=", 13) != 0) env_strings.push_back(*e);
  }
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (capture_stderr) dup2(out_pipe[1], 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  out_fd_ = out_pipe[0];
  in_fd_ = in_pipe[1];
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

bool Child::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(*line);
      return true;
    }
    if (out_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd = {out_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      if (!buffer_.empty()) {
        *line = buffer_;
        buffer_.clear();
        lines_.push_back(*line);
        return true;
      }
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::WaitForLine(const std::string& wanted, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadLine(&line, left)) return false;
    if (line == wanted) return true;
  }
}

void Child::WriteLine(const std::string& line) {
  std::string data = line + "\n";
  ssize_t n = write(in_fd_, data.data(), data.size());
  (void)n;
}

int Child::Wait() {
  if (exited_) return exit_code_;
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

std::string Child::RemainingOutput() {
  std::string out;
  std::string line;
  while (ReadLine(&line, std::chrono::seconds(30))) out += line + "\n";
  return out;
}

void Child::Kill(int signal) {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* output,
               bool merge_stderr, const std::string& input) {
  Child child = Child::Program(path, args, merge_stderr);
  if (!input.empty()) {
    ssize_t n = write(child.in_fd_, input.data(), input.size());
    (void)n;
  }
  if (child.in_fd_ >= 0) {
    close(child.in_fd_);
    child.in_fd_ = -1;
  }
  std::string out = child.RemainingOutput();
  if (output != nullptr) *output = out;
  return child.Wait();
}

std::string BinDir() {
  std::string self = SelfPath();
  return self.substr(0, self.rfind('/'));
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nvtest
