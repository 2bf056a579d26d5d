// Fuzz target: arbitrary bytes as an index file. Opens them (exclusive or
// shared), checks them with the verifier, walks forward and backward, and
// makes searches, inserts, deletes and modifies driven by the input. Any
// crash, sanitizer report or endless walk is a finding; error results are
// expected.
//
// The file and its journal live in memory behind the store's I/O table (the
// same slots the store always uses), so the run touches no disk and needs no
// machine.
//
// Run: btree_fuzz -max_total_time=60 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "recordstore/btree.h"
#include "recordstore/btree_verify.h"
#include "recordstore/io.h"

namespace {

// The index file and its journal, each behind its own handle.
constexpr const char* kName = "F:\\fuzz.idx";
constexpr const char* kJournal = "F:\\fuzz.jnl";
struct MemFile {
  const char* name;
  int32_t handle;
  std::vector<uint8_t> bytes;
  bool exists = false;
  bool open = false;
};
MemFile g_files[2] = {{kName, 4, {}}, {kJournal, 8, {}}};
std::vector<uint8_t>& g_file = g_files[0].bytes;

MemFile* ByName(const char* path) {
  for (MemFile& f : g_files)
    if (std::strcmp(path, f.name) == 0) return &f;
  return nullptr;
}
MemFile* ByHandle(int32_t h) {
  for (MemFile& f : g_files)
    if (f.handle == h && f.open) return &f;
  return nullptr;
}

int MemClose(int32_t h) {
  MemFile* f = ByHandle(h);
  if (!f) return -1;
  f->open = false;
  return 0;
}
int MemFlush(int32_t) { return 1; }
int32_t MemCreate(const char* path) {
  MemFile* f = ByName(path);
  if (!f || f->open || f->exists) return -1;
  f->bytes.clear();
  f->exists = f->open = true;
  return f->handle;
}
int MemSleep(int32_t) { return 1; }
int MemSize(int32_t h, int32_t* size) {
  MemFile* f = ByHandle(h);
  if (!f) return -1;
  *size = static_cast<int32_t>(f->bytes.size());
  return 1;
}
int MemLock(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 1; }
int32_t MemOpen(const char* path, int32_t, int32_t) {
  MemFile* f = ByName(path);
  if (!f || f->open || !f->exists) return -1;
  f->open = true;
  return f->handle;
}
int MemOutput(const char*) { return 1; }
int MemReadAt(int32_t h, int32_t off, int32_t n, void* buf) {
  MemFile* f = ByHandle(h);
  if (!f || off < 0 || n < 0) return -1;
  if (static_cast<size_t>(off) + static_cast<size_t>(n) > f->bytes.size()) return -1;
  std::memcpy(buf, f->bytes.data() + off, static_cast<size_t>(n));
  return 1;
}
int MemReadBlk(int32_t h, int32_t block, int32_t size, void* buf) {
  int64_t off = static_cast<int64_t>(block) * size;
  if (block < 0 || off > INT32_MAX) return -1;
  return MemReadAt(h, static_cast<int32_t>(off), size, buf);
}
int MemDelete(const char* path) {
  MemFile* f = ByName(path);
  if (!f || f->open) return -1;
  f->exists = false;
  f->bytes.clear();
  return 1;
}
int MemWriteAt(int32_t h, int32_t off, int32_t n, const void* buf) {
  MemFile* f = ByHandle(h);
  if (!f || off < 0 || n < 0) return -1;
  size_t end = static_cast<size_t>(off) + static_cast<size_t>(n);
  if (end > (1u << 22)) return -1;  // a file beyond 4 MiB: refuse like a full disk
  if (end > f->bytes.size()) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + off, buf, static_cast<size_t>(n));
  return 1;
}
int MemWriteBlk(int32_t h, int32_t block, int32_t size, const void* buf) {
  int64_t off = static_cast<int64_t>(block) * size;
  if (block < 0 || off > INT32_MAX) return -1;
  return MemWriteAt(h, static_cast<int32_t>(off), size, buf);
}
int MemUnlock(int32_t, int32_t, int32_t) { return 1; }
int MemIdle() { return 1; }

// Reads bytes from the input after the file part, as a stream of choices.
struct Choices {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string Key() {
    size_t len = Byte() % 24;
    std::string k;
    for (size_t i = 0; i < len; ++i) k.push_back(static_cast<char>('a' + Byte() % 4));
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = false;
  if (!initialised) {
    if (cbinit(8, 4096) != 1) return 0;
    initialised = true;
  }
  sysio = SysIoTable{MemClose,  MemFlush,   MemCreate, MemSleep,    MemSize,
                     MemLock,   MemOpen,    MemOutput, MemReadAt,   MemReadBlk,
                     MemDelete, MemWriteAt, MemWriteBlk, MemUnlock, MemIdle};
  if (size < 3) return 0;
  // The first two bytes say how much of the rest is the file and how the
  // file is opened; what follows the file drives the operations.
  size_t file_len = (static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8)) % (size - 1);
  uint8_t mode = data[2];
  g_file.assign(data + 3, data + 3 + std::min(file_len, size - 3));
  g_files[0].exists = true;
  g_files[1].exists = false;  // each input starts without a journal
  g_files[1].bytes.clear();
  Choices choices{data + 3 + g_file.size(), size - 3 - g_file.size()};

  if (mode & 2) {
    // Build a sound tree from the choices, then damage a few of its bytes:
    // this reaches deep into the format without a seed corpus.
    int block = 92 + (choices.Byte() * 16) % 4000;
    CbTree* made = cbcreate(kName, nullptr, block);
    if (!made) return 0;
    int keys = choices.Byte();
    for (int i = 0; i < keys; ++i) {
      std::string k = choices.Key();
      cbinsert(made, k.data(), static_cast<int>(k.size()), i, 1);
    }
    cbclose(made);
    int flips = choices.Byte() % 8;
    for (int i = 0; i < flips && !g_file.empty(); ++i) {
      size_t pos = (static_cast<size_t>(choices.Byte()) | (static_cast<size_t>(choices.Byte()) << 8) |
                    (static_cast<size_t>(choices.Byte()) << 16)) %
                   g_file.size();
      g_file[pos] ^= choices.Byte();
    }
  }
  CbTree* t = cbopen_shared(kName, nullptr, mode & 1, 0);
  if (!t) return 0;
  nvstore::IndexCheck check;
  nvstore::VerifyTree(t, &check);
  int32_t item;
  int steps = 0;
  while (cbnext(t, &item) == 1 && ++steps < 100000) {
  }
  steps = 0;
  if (cbtail(t, &item) == 1) {
    while (cbprev(t, &item) == 1 && ++steps < 100000) {
    }
  }
  for (int op = 0; op < 64 && choices.n > 0; ++op) {
    uint8_t what = choices.Byte() % 6;
    std::string k = choices.Key();
    int32_t it = static_cast<int8_t>(choices.Byte());
    int klen = static_cast<int>(k.size());
    switch (what) {
      case 0:
        cbinsert(t, k.data(), klen, it, choices.Byte() & 1);
        break;
      case 1:
        cbdelete(t, k.data(), klen, it);
        break;
      case 2: {
        std::string k2 = choices.Key();
        cbmodify(t, k.data(), klen, it, k2.data(), static_cast<int>(k2.size()), it + 1, 1);
        break;
      }
      case 3:
        cbfind(t, k.data(), klen, &item);
        cbnext(t, &item);
        break;
      case 4:
        cbfinditem(t, k.data(), klen, &it);
        cbprev(t, &item);
        break;
      default: {
        char buf[32];
        int len;
        cbkeylen(t, &len);
        cbkey(t, buf, sizeof buf);
        break;
      }
    }
  }
  nvstore::VerifyTree(t, &check);
  cbclose(t);
  return 0;
}
