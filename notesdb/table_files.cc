// Replacing a table's files as one unit (the steps and what a kill leaves
// are drawn in table_files.h). Bytes are copied, flushed and deleted through
// the record store's I/O table, like every other byte of a table, so the
// store's fault injection reaches these steps too; renames and the flush of
// the folder, which the table has no slot for, go to the platform directly.
#include "table_files.h"

#include <vector>

#include "recordstore/io.h"
#include "recordstore/journal.h"
#include "win32/files.h"
#include "win32/base.h"

namespace nvnotes {
namespace {

ReplaceStepHook g_step_hook = nullptr;

void Step(const char* name) {
  if (g_step_hook != nullptr) g_step_hook(name);
}

constexpr char kAsideSuffix[] = "_new";
constexpr int32_t kCopyChunk = 1 << 20;

bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Deleting a file that is not there is fine.
bool Delete(const std::string& path) { return sysio.sysdelete(path.c_str()) == 1 || !Exists(path); }

bool FlushFile(const std::string& path) {
  int32_t h = sysio.sysopen(path.c_str(), 1, 1);
  if (h == -1) return false;
  bool ok = sysio.sysflush(h) == 1;
  return sysio.sysclose(h) == 0 && ok;
}

// A rename is durable only once the folder that holds both names is: the
// journal of the file system may otherwise keep the data and lose the name.
bool FlushFolderOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  std::string folder = cut == std::string::npos ? path : path.substr(0, cut + 1);
  HANDLE h = CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h) != FALSE;
  CloseHandle(h);
  return ok;
}

bool RenameOver(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) &&
         FlushFolderOf(to);
}

// Copies one file's bytes to a new file and makes the copy durable.
bool CopyFile(const std::string& from, const std::string& to) {
  if (!Delete(to)) return false;
  int32_t in = sysio.sysopen(from.c_str(), 0, 1);
  if (in == -1) return false;
  int32_t size = 0;
  int32_t out = sysio.sysfilesize(in, &size) == 1 ? sysio.syscreate(to.c_str()) : -1;
  bool ok = out != -1;
  std::vector<char> buffer;
  for (int32_t at = 0; ok && at < size; at += kCopyChunk) {
    int32_t n = size - at < kCopyChunk ? size - at : kCopyChunk;
    buffer.resize(static_cast<size_t>(n));
    ok = sysio.sysreadat(in, at, n, buffer.data()) == 1 &&
         sysio.syswriteat(out, at, n, buffer.data()) == 1;
  }
  if (out != -1) {
    ok = sysio.sysflush(out) == 1 && ok;
    ok = sysio.sysclose(out) == 0 && ok;
  }
  sysio.sysclose(in);
  return ok;
}

}  // namespace

ReplaceStepHook SetReplaceStepHook(ReplaceStepHook hook) {
  ReplaceStepHook previous = g_step_hook;
  g_step_hook = hook;
  return previous;
}

std::string AsideName(const std::string& base) { return base + kAsideSuffix; }

void DropAside(const std::string& base) {
  const std::string aside = AsideName(base);
  Delete(aside + ".idx");
  Delete(aside + ".db");
  nvstore::jnl::DeleteJournal((aside + ".idx").c_str());
}

bool ReplaceWithAside(const std::string& base) {
  const std::string aside = AsideName(base);
  if (!FlushFile(aside + ".db") || !FlushFile(aside + ".idx")) return false;
  if (!Delete(nvstore::jnl::JournalPath((aside + ".idx").c_str()))) return false;
  Step("aside-durable");
  if (!Delete(nvstore::jnl::JournalPath((base + ".idx").c_str()))) return false;
  Step("journal-deleted");
  if (!RenameOver(aside + ".db", base + ".db")) return false;
  Step("data-replaced");
  if (!RenameOver(aside + ".idx", base + ".idx")) return false;
  Step("index-replaced");
  return true;
}

bool FinishReplace(const std::string& base) {
  const std::string aside = AsideName(base);
  const bool data = Exists(aside + ".db");
  const bool index = Exists(aside + ".idx");
  if (index && !data) {
    // The new data file is in place already; its index file must follow,
    // and no journal of the old pair may be applied to the new one.
    return Delete(nvstore::jnl::JournalPath((base + ".idx").c_str())) &&
           RenameOver(aside + ".idx", base + ".idx");
  }
  if (data || Exists(nvstore::jnl::JournalPath((aside + ".idx").c_str()))) DropAside(base);
  return !Exists(aside + ".db") && !Exists(aside + ".idx");
}

bool CopyTableFiles(const std::string& from, const std::string& to) {
  const std::string aside = AsideName(to);
  DropAside(to);
  if (CopyFile(from + ".db", aside + ".db") && CopyFile(from + ".idx", aside + ".idx") &&
      ReplaceWithAside(to)) {
    return true;
  }
  // Before the data file moved the aside pair is dropped; after it, the
  // index file must still follow (FinishReplace tells the two apart).
  FinishReplace(to);
  return false;
}

}  // namespace nvnotes
