// Fuzz target: arbitrary data files (and index files) opened as databases.
//
// Input: byte 0 chooses the index file: even = none (the database opens
// with its "Physical Index" alone), odd = the rest is split at the 16-bit
// length in bytes 1 ... 2 into the data file and the index file. The target
// opens the pair, walks and reads every record, searches, runs the
// verifier, adds, changes and deletes a record and closes again. Any crash,
// sanitizer report or hang is a fault: damage must end in an error number.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvplat/modes.h"
#include "recordstore/btree.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"

namespace {

std::string g_host;  // host folder of drive C:

void WriteHostFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = g_host + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void Setup() {
  // A private machine: drive C: is a fresh temporary folder, so the target
  // never touches the user's files.
  char tmpl[] = "/tmp/nv-isam-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  std::string root = std::string(tmpl) + "/root";
  g_host = std::string(tmpl) + "/c";
  mkdir(root.c_str(), nvplat::kOwnerDirMode);
  mkdir(g_host.c_str(), nvplat::kOwnerDirMode);
  std::string drives = "C: fixed " + g_host + "\n";
  std::string map = root + "/drives";
  FILE* f = fopen(map.c_str(), "w");
  if (f == nullptr) abort();
  fputs(drives.c_str(), f);
  fclose(f);
  setenv("NIVORAS_ROOT", root.c_str(), 1);
  isamlockretry(1, 0, 0);
  if (isaminit(16, 512) != 1) abort();
}

void Exercise(IsamDb* db) {
  int n = isamfieldcount(db);
  if (n <= 0 || n > 4096) return;
  IsamIndex* phys = isamindex(db, "Physical Index");
  std::vector<void*> bufs(n);
  std::vector<int> sizes(n, 1);
  for (int i = 0; i < n; ++i) bufs[i] = malloc(1);
  int steps = 0;
  for (int r = isamfirst(db, phys); r == 1 && steps < 200; r = isamnext(db, phys), ++steps) {
    isamreadrec(db, phys, bufs.data(), sizes.data());
    char whole[64];
    std::vector<void*> fields(n);
    isamgetrec(db, phys, whole, sizeof whole, fields.data());
    int len;
    isamreclen(db, phys, &len);
  }
  const char* const* names = isamindexnames(db);
  std::vector<std::string> list;
  for (const char* const* p = names; p && *p; ++p) list.emplace_back(*p);
  for (const std::string& name : list) {
    IsamIndex* ix = isamindex(db, name.c_str());
    if (ix == nullptr) continue;
    steps = 0;
    for (int r = isamfirst(db, ix); r == 1 && steps < 200; r = isamnext(db, ix), ++steps) {
      isamreadrec(db, ix, bufs.data(), sizes.data());
    }
    isamindexspec(db, ix);
  }
  nvstore::DatabaseCheck check;
  nvstore::VerifyDatabase(db, &check);
  // Changes: values of the largest kind each field may hold.
  std::vector<std::string> values(n);
  std::vector<const void*> ptrs(n);
  for (int i = 0; i < n; ++i) {
    values[i] = std::string(isamfieldtype(db, i) == 7 ? isamfieldlen(db, i) + 8 : 16, 'v');
    ptrs[i] = values[i].c_str();
  }
  isamaddrec(db, phys, ptrs.data());
  if (isamfirst(db, phys) == 1) {
    isammodrec(db, phys, ptrs.data());
    if (isamfirst(db, phys) == 1) isamdelrec(db, phys);
  }
  nvstore::VerifyDatabase(db, &check);
  for (void* b : bufs) free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 1) return 0;
  std::string db_path = g_host + "/f.db";
  std::string idx_path = g_host + "/f.idx";
  unlink(db_path.c_str());
  unlink(idx_path.c_str());
  unlink((g_host + "/f.jnl").c_str());  // a journal of the last input is not this one's
  if ((data[0] & 1) == 0) {
    WriteHostFile("f.db", data + 1, size - 1);
  } else {
    if (size < 3) return 0;
    size_t split = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    WriteHostFile("f.db", data + 3, split);
    WriteHostFile("f.idx", data + 3 + split, size - 3 - split);
  }
  IsamDb* db = isamopen("C:\\f", (data[0] & 2) ? 1 : 0, 0);
  if (db != nullptr) {
    Exercise(db);
    isamclose(db);
  }
  return 0;
}
