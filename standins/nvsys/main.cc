// nvsys: the file-system driver stand-in. Run by the service manager (the
// service NVSYS, image NVSYS.SYS in the system directory), it serves the
// device \\.\NVSYS until it is stopped; `nvsys report` hands it an event.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "nvsys/client.h"
#include "driver.h"
#include "monitor/driver_interface.h"
#include "win32/debug.h"
#include "win32/services.h"

namespace {

// Goes to stdout for --help and to stderr together with a bad-arguments message.
constexpr char kUsage[] =
    "Usage: nvsys [--queue N]\n"
    "       nvsys report KIND SOURCE [DESTINATION]\n"
    "       nvsys --help | --version\n"
    "\n"
    "Without a command, runs the file-system driver: serves the device \\\\.\\NVSYS\n"
    "until it receives SIGTERM or SIGINT (the service manager starts it as the\n"
    "service NVSYS). Drives are hooked and unhooked through the device; events\n"
    "reported for a hooked drive are queued (at most N, default 8192; a report\n"
    "beyond that is dropped with a debug line) until the monitor fetches them.\n"
    "\n"
    "report  queues one event with the running driver, as a program that has just\n"
    "        carried out a file operation would. KIND is a number or a name\n"
    "        (FS_COPY_OR_MOVE = 3, FS_RECYCLE = 10, FS_RESTORE = 11, FS_DEBUGINFO = 12,\n"
    "        ...); SOURCE and DESTINATION are drive paths (C:\\docs\\a.txt) of at most\n"
    "        1023 bytes. Exit status 0 when queued, 2 when the driver dropped it or\n"
    "        does not run, 1 on bad arguments.\n";

struct KindName {
  const char* name;
  uint32_t kind;
};
// The names ParseKind accepts. They are matched case-insensitively, so "fs_restore" finds
// FS_RESTORE.
constexpr KindName kKinds[] = {
    {"FS_MOVE_INTRADRIVE", nvsys::FS_MOVE_INTRADRIVE}, {"FS_COPY_OR_MOVE", nvsys::FS_COPY_OR_MOVE},
    {"FS_RENAME_LOCAL_DIR", nvsys::FS_RENAME_LOCAL_DIR},
    {"FS_RENAME_LOCAL_FILE", nvsys::FS_RENAME_LOCAL_FILE},
    {"FS_RENAME_REMOTE_FILE", nvsys::FS_RENAME_REMOTE_FILE}, {"FS_DELETE", nvsys::FS_DELETE},
    {"FS_ADD", nvsys::FS_ADD}, {"FS_RECYCLE", nvsys::FS_RECYCLE},
    {"FS_RESTORE", nvsys::FS_RESTORE}, {"FS_DEBUGINFO", nvsys::FS_DEBUGINFO},
    {"FS_MOVE", nvsys::FS_MOVE}, {"FS_COPY", nvsys::FS_COPY},
};

// Requires a leading digit, which keeps out leading spaces, signs and empty text that strtoul
// would accept. "12" gives 12, while "12x", "-1" and "" fail. *value changes only on success.
bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// A number is tried first over the full 32-bit range, so any numeric kind is accepted even when no
// name exists for it. Only otherwise is the table searched.
bool ParseKind(const char* text, uint32_t* kind) {
  unsigned long v;
  if (ParseNumber(text, 0xFFFFFFFFul, &v)) {
    *kind = static_cast<uint32_t>(v);
    return true;
  }
  for (const auto& k : kKinds) {
    if (strcasecmp(text, k.name) == 0) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

int ReportCommand(int argc, char** argv) {
  // argv holds "nvsys report KIND SOURCE" and an optional DESTINATION, so argc must be 4 or 5.
  if (argc < 4 || argc > 5) {
    fputs(kUsage, stderr);
    return 1;
  }
  uint32_t kind;
  if (!ParseKind(argv[2], &kind)) {
    fprintf(stderr, "nvsys: unknown event kind '%s'\n", argv[2]);
    return 1;
  }
  std::string source = argv[3];
  std::string destination = argc == 5 ? argv[4] : "";
  // The source must not be empty, and each path must leave room for a terminator in a kPathSize
  // field. An oversized path therefore exits 1 here instead of reaching Report.
  if (source.empty() || source.size() >= nvsys::kPathSize ||
      destination.size() >= nvsys::kPathSize) {
    fprintf(stderr, "nvsys: a path must hold 1 to %zu bytes\n", nvsys::kPathSize - 1);
    return 1;
  }
  nvsys::ReportStatus status = nvsys::Report(kind, source, destination);
  if (status == nvsys::ReportStatus::kQueued) {
    printf("queued\n");
    return 0;
  }
  fprintf(stderr, "nvsys: %s\n", nvsys::ReportStatusText(status));
  // Every status other than kQueued exits 2, including a missing driver and a refused request.
  return 2;
}

// Non-null only while RunDriver serves, so a stop signal outside that window does nothing.
nvplat::DeviceServer* g_server = nullptr;

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

int RunDriver(size_t queue_limit) {
  nvplat::DeviceServer server;
  // The device is created first, so a second instance fails here with ERROR_ALREADY_EXISTS.
  if (!server.Create(nvsys::kDeviceName)) {
    DWORD error = GetLastError();
    fprintf(stderr, "nvsys: cannot create the device %s: %s\n", nvsys::kDevicePath,
            error == ERROR_ALREADY_EXISTS ? "another driver serves it"
                                          : nvplat::ErrorText(error));
    return 1;
  }
  // g_server is set before the handlers are installed, so a stop signal always finds the server.
  // SIGPIPE is ignored so that writing to a client that has gone away cannot end the process.
  g_server = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Failure here is reported as the service already running, and the program exits 1 without
  // serving.
  if (!nvplat::ReportServiceRunning()) {
    fprintf(stderr, "nvsys: the service NVSYS already runs\n");
    return 1;
  }
  // One Driver holds the hooks and the queue for every connection, and they live only while Serve
  // runs.
  nvsys::Driver driver(queue_limit);
  OutputDebugStringA("NVSYS: device \\\\.\\NVSYS ready\n");
  server.Serve([&driver](DWORD code, const BYTE* input, DWORD input_size, DWORD output_size,
                         std::string* output) {
    return driver.Handle(code, input, input_size, output_size, output);
  });
  // Cleared before server leaves scope, so a late signal never reaches a destroyed server.
  g_server = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("nvsys (Nivoras) %s\n", NIVORAS_VERSION);
    return 0;
  }
  // report is handled before option parsing, so it never starts a driver.
  if (argc >= 2 && strcmp(argv[1], "report") == 0) return ReportCommand(argc, argv);
  size_t queue_limit = nvsys::Driver::kDefaultQueueLimit;
  for (int i = 1; i < argc; ++i) {
    unsigned long v;
    // --queue takes a value from 1 to 1000000. Zero, a missing or non-numeric value, or any other
    // argument prints the usage and exits 1.
    if (strcmp(argv[i], "--queue") == 0 && i + 1 < argc && ParseNumber(argv[i + 1], 1000000, &v) &&
        v > 0) {
      queue_limit = v;
      ++i;
    } else {
      fprintf(stderr, "nvsys: unexpected argument '%s'\n\n%s", argv[i], kUsage);
      return 1;
    }
  }
  return RunDriver(queue_limit);
}
