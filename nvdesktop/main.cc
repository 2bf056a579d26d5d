// nvdesktop: shows every window of the machine's programs in a browser.
//
// One per machine root. Files in the machine root:
//   desktop.lock   flock'ed (exclusive) by the running nvdesktop for its life
//   desktop        "<url with token>\n", owner-only, written once it listens;
//                  removed when it ends
// The token is 32 random bytes (hex): whoever can read the machine root may
// open the page; nobody else on the machine can.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "desktop_state.h"
#include "nvplat/machine.h"
#include "nvplat/user.h"
#include "server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintHelp(FILE* out) {
  fputs(
      "usage: nvdesktop [--background]\n"
      "       nvdesktop --url\n"
      "       nvdesktop --help | --version\n"
      "\n"
      "Shows every window of this machine's programs (the machine root:\n"
      "$NIVORAS_ROOT, else ${XDG_DATA_HOME:-~/.local/share}/nivoras) in a browser\n"
      "tab, and sends your clicks and keys back to the programs.\n"
      "\n"
      "  (no option)   serve until ended (Ctrl-C, SIGTERM) and print the address\n"
      "  --background  start serving in the background, print the address, return\n"
      "  --url         print the address of the running nvdesktop (exit 1 if none)\n"
      "\n"
      "One nvdesktop runs per machine: a second one prints the first one's address\n"
      "and ends. It listens on 127.0.0.1 only, at a port chosen at start; the\n"
      "address carries a secret token, kept in the owner-only file 'desktop' of\n"
      "the machine root. Open it in a browser of the same computer.\n",
      out);
}

std::string Token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The running nvdesktop's address, or "" when none runs. Waits a moment for
// one that holds the lock but is not listening yet.
std::string RunningUrl(const std::string& root) {
  std::string lock_path = root + "/desktop.lock";
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) break;  // nobody holds it: none runs
    if (FILE* f = fopen((root + "/desktop").c_str(), "re")) {
      char line[512];
      if (fgets(line, sizeof line, f) != nullptr) {
        url = line;
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
      }
      fclose(f);
    }
    if (url.empty()) poll(nullptr, 0, 50);
  }
  close(fd);
  return url;
}

// Prints the running nvdesktop's address after `prefix`; says `when_none`
// when none runs. Returns the exit status.
int PrintRunningUrl(const std::string& root, const char* prefix, const char* when_none) {
  std::string url = RunningUrl(root);
  if (url.empty()) {
    fprintf(stderr, "nvdesktop: %s\n", when_none);
    return kExitFailed;
  }
  printf("%s%s\n", prefix, url.c_str());
  return kExitOk;
}

// Writes the address file, owner-only whatever the umask, through a
// temporary and a rename so a reader never sees half of it.
bool WriteAddress(const std::string& root, const std::string& url) {
  std::string path = root + "/desktop", tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string line = url + "\n";
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Ends the server on SIGINT, SIGTERM or SIGHUP (blocked in every thread,
// taken here): the event streams end first, so no request holds the server.
void WaitForEndSignal(nvdesktop::DesktopState* state, nvdesktop::Server* server, sigset_t set) {
  int signal_number = 0;
  sigwait(&set, &signal_number);
  state->Stop();
  server->Stop();
}

// The one nvdesktop of the machine (its lock is held): serves until ended.
int Serve(const std::string& root, bool background) {
  std::string token = Token();
  if (token.empty()) {
    fputs("nvdesktop: no random numbers for the token\n", stderr);
    return kExitFailed;
  }
  // Blocked before any thread starts, so every thread inherits it and only
  // the watcher takes the signals.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  signal(SIGPIPE, SIG_IGN);

  nvdesktop::DesktopState state;
  nvdesktop::Server server(&state, token);
  if (server.port() == 0) {
    fputs("nvdesktop: cannot listen on 127.0.0.1\n", stderr);
    return kExitFailed;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + token;

  if (background) {
    // The child serves; the parent returns once the address is written.
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "nvdesktop: cannot start in the background: %s\n", strerror(errno));
      return kExitFailed;
    }
    if (child > 0) return PrintRunningUrl(root, "", "the background desktop did not start");
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  if (!WriteAddress(root, url)) {
    fprintf(stderr, "nvdesktop: cannot write %s/desktop: %s\n", root.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (!background) {
    printf("%s\n", url.c_str());
    fflush(stdout);
  }
  // Programs keep their shortcut menus open for a person only while a
  // display serves the machine; this is it.
  if (!nvplat::AttachDisplay()) {
    fputs("nvdesktop: another display serves this machine: programs' shortcut menus are not shown\n",
          stderr);
  }
  state.Start();
  std::thread watcher(WaitForEndSignal, &state, &server, ends);
  watcher.detach();
  server.Serve();
  state.Stop();
  unlink((root + "/desktop").c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  bool background = false, url_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      printf("nvdesktop (Nivoras) %s\n", NIVORAS_VERSION);
      return kExitOk;
    }
    if (arg == "--url") {
      url_only = true;
    } else if (arg == "--background") {
      background = true;
    } else {
      fprintf(stderr, "nvdesktop: unknown option '%s' (see nvdesktop --help)\n", arg.c_str());
      return kExitUsage;
    }
  }
  if (url_only && background) {
    fputs("nvdesktop: --url and --background do not go together\n", stderr);
    return kExitUsage;
  }
  std::string root = nvplat::MachineRoot();  // ends the program if untrusted

  if (url_only) {
    return PrintRunningUrl(root, "", "no desktop runs for this machine (start nvdesktop)");
  }

  std::string lock_path = root + "/desktop.lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    fprintf(stderr, "nvdesktop: cannot open %s: %s\n", lock_path.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // In the background (scripts/start) the address alone, as a new one prints it.
    return PrintRunningUrl(root, background ? "" : "nvdesktop already runs for this machine: ",
                           "another nvdesktop is starting for this machine");
  }
  return Serve(root, background);
}
