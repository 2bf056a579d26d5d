/*
 * Keeps the process's notes database handles. The main handle is opened lazily by MainDatabase and
 * is never counted; per-drive handles live in a 26-slot table and are shared by a use count, so
 * every AcquireDatabase of a drive root needs a matching ReleaseDatabase. A static object's
 * destructor closes the main handle at unload. Every store call goes through Guard, so a thrown
 * error becomes a debug line and a fallback result instead of leaving the caller.
 */
#include "databases.h"

#include <array>
#include <cstring>
#include <exception>
#include <vector>

#include "win32/debug.h"

namespace nvspc {
namespace {

// The application name the drive databases are made with.
constexpr char kDriveAppName[] = "VOD";
// The store keeps keys of up to 482 characters; GetKey copies the whole key.
constexpr size_t kKeyBuffer = 1024;

// db null means an empty slot; users counts the Acquire calls not yet released.
struct DriveSlot {
  NVDBHANDLE db = nullptr;
  int32_t users = 0;
};

NVDBHANDLE g_main = nullptr;
// Set after a failed open so that later calls return null at once.
bool g_main_failed = false;
std::array<DriveSlot, 26> g_drives;

void Trace(const std::string& what) {
  OutputDebugStringA(("NVSpc: notes database error in " + what).c_str());
}

// Runs a database call; a thrown notes-database error becomes `failed`.
template <typename F, typename R>
R Guard(const char* what, R failed, F call) {
  try {
    return call();
  } catch (...) {
    Trace(what);
    return failed;
  }
}

// A null app selects the main constructor; otherwise the drive constructor is used with dir as its
// root. If StartDB throws, the handle is destroyed so that no half-started database stays around.
NVDBHANDLE Open(const char* app, const char* dir) {
  NVDBHANDLE db = app ? QORNVDBConstructor2(app, dir) : QORNVDBConstructor1();
  if (db == nullptr) return nullptr;
  try {
    StartDB("", db);
    return db;
  } catch (...) {
    Trace("StartDB");
    QORNVDBDestructor(db);
    return nullptr;
  }
}

// Closes the main database when the library is unloaded.
struct MainCloser {
  ~MainCloser() { CloseMainDatabase(); }
} g_closer;

}  // namespace

NVDBHANDLE MainDatabase() {
  // One attempt per load: a table that cannot be opened is not retried on
  // every item.
  if (g_main == nullptr && !g_main_failed) {
    g_main = Open(nullptr, nullptr);
    g_main_failed = g_main == nullptr;
  }
  return g_main;
}

void CloseMainDatabase() {
  if (g_main == nullptr) return;
  // g_main is cleared before the store calls, so a second close finds nothing to close; the
  // destructor runs even if TerminateDB threw, since Guard caught it.
  NVDBHANDLE db = g_main;
  g_main = nullptr;
  Guard("TerminateDB", 0, [&] {
    TerminateDB(0, db);
    return 0;
  });
  QORNVDBDestructor(db);
}

NVDBHANDLE AcquireDatabase(const std::string& root) {
  if (root.empty()) return MainDatabase();
  // Only an upper-case letter picks a slot: "E:\" maps to slot 4, while "e:\" returns null.
  if (root[0] < 'A' || root[0] > 'Z') return nullptr;
  DriveSlot& slot = g_drives[static_cast<size_t>(root[0] - 'A')];
  if (slot.db == nullptr) {
    slot.db = Open(kDriveAppName, root.c_str());
    if (slot.db == nullptr) return nullptr;
    // A freshly opened database starts its count from zero.
    slot.users = 0;
  }
  ++slot.users;
  return slot.db;
}

void ReleaseDatabase(NVDBHANDLE db) {
  // The main database and a handle found in no slot are left alone.
  if (db == nullptr || db == g_main) return;
  for (DriveSlot& slot : g_drives) {
    if (slot.db != db) continue;
    // Two acquisitions give users 2; the first release leaves 1 and returns, the second reaches 0
    // and closes the database.
    if (--slot.users > 0) return;
    slot.db = nullptr;
    slot.users = 0;
    Guard("TerminateDB", 0, [&] {
      TerminateDB(0, db);
      return 0;
    });
    QORNVDBDestructor(db);
    return;
  }
}

int DriveDatabaseUsers(char letter) {
  if (letter < 'A' || letter > 'Z') return 0;
  return g_drives[static_cast<size_t>(letter - 'A')].users;
}

int32_t SafeFindFirst(NVDBHANDLE db) {
  // A null database answers -1, the same as a thrown error.
  return db ? Guard("FindFirstKey", int32_t{-1}, [&] { return FindFirstKey(db); }) : -1;
}
int32_t SafeFindNext(NVDBHANDLE db) {
  return db ? Guard("FindNextKey", int32_t{-1}, [&] { return FindNextKey(db); }) : -1;
}
void SafeInit(NVDBHANDLE db) {
  if (db) Guard("InitDB", int32_t{-1}, [&] { return InitDB(db); });
}

std::string SafeKey(NVDBHANDLE db) {
  if (db == nullptr) return "";
  return Guard("GetKey", std::string(), [&] {
    // The buffer is zero-filled and its last byte forced to zero, so the string stops inside it
    // even when the store fills every byte.
    std::vector<char> key(kKeyBuffer, '\0');
    GetKey(key.data(), db);
    key.back() = '\0';
    return std::string(key.data());
  });
}

std::string SafeCurrentNote(NVDBHANDLE db) {
  if (db == nullptr) return "";
  return Guard("GetNote", std::string(), [&] {
    // A length of zero or less, or a thrown error, gives ""; otherwise there is room for length
    // bytes plus a terminator.
    int32_t length = GetNoteLength(db);
    if (length <= 0) return std::string();
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    GetNote(text.data(), db);
    text.back() = '\0';
    return std::string(text.data());
  });
}

bool SafeNoteOf(NVDBHANDLE db, const std::string& key, std::string* note) {
  if (db == nullptr) return false;
  return Guard("SetKey", false, [&] {
    // SetKey must answer 2 and SetNote 1; otherwise the result is false and note is not touched.
    if (SetKey(key.c_str(), db) != 2) return false;
    if (SetNote(db) != 1) return false;
    *note = SafeCurrentNote(db);
    return true;
  });
}

int32_t SafeDelete(NVDBHANDLE db, const std::string& key) {
  if (db == nullptr) return -1;
  return Guard("DelNote", int32_t{-1}, [&] { return DelNote(key.c_str(), db); });
}

}  // namespace nvspc
