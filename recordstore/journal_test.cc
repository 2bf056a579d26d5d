// The journal: a change cut short at any step of its commit, by a killed
// process or by a power loss, leaves a sound table holding either the whole
// change or none of it, and every change that was reported done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "isam_internal.h"
#include "recordstore/btree.h"
#include "recordstore/btree_verify.h"
#include "recordstore/io.h"
#include "recordstore/isam.h"
#include "recordstore/isam_verify.h"
#include "recordstore/journal.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

constexpr const char* kTable = "C:\\jt";
constexpr const char* kIndex = "Keys,U";
constexpr int kRecords = 40;

std::string Key(int i) { return "key " + std::to_string(1000 + i); }
std::string Value(int i, int version) {
  return "value " + std::to_string(i) + "." + std::to_string(version) +
         std::string(10 + (i * 7 + version * 13) % 60, '#');
}

using Model = std::map<std::string, std::string>;

void CreateTable(const char* name, int records, Model* model) {
  const char* fields[] = {"Key", "Value", nullptr};
  IsamDb* db = isamcreate(name, 512, fields);
  ASSERT_NE(db, nullptr) << isamerror();
  const char* parts[] = {"Key", nullptr};
  ASSERT_EQ(isamaddindex(db, kIndex, parts), 1);
  for (int i = 0; i < records; ++i) {
    std::string k = Key(i), v = Value(i, 0);
    const void* values[] = {k.c_str(), v.c_str()};
    ASSERT_EQ(isamaddrec(db, nullptr, values), 1);
    (*model)[k] = v;
  }
  ASSERT_EQ(isamclose(db), 1);
}

// Every record as the index lists it, each one found again by its key.
Model Contents(IsamDb* db) {
  Model m;
  IsamIndex* ix = isamindex(db, kIndex);
  EXPECT_NE(ix, nullptr);
  if (!ix) return m;
  for (int r = isamfirst(db, ix); r == 1; r = isamnext(db, ix)) {
    char key[600], value[2048];
    void* buffers[] = {key, value};
    int sizes[] = {sizeof key, sizeof value};
    EXPECT_EQ(isamreadfixed(db, ix, buffers, sizes), 1);
    m[key] = value;
  }
  for (const auto& [k, v] : m) {
    const void* find[] = {k.c_str(), nullptr};
    EXPECT_EQ(isamfind(db, ix, find), 2) << k;
  }
  return m;
}

void ExpectSound(IsamDb* db) {
  nvstore::DatabaseCheck check;
  EXPECT_EQ(nvstore::VerifyDatabase(db, &check), 1)
      << (check.problems.empty() ? std::string("cannot check") : check.problems.front());
}

// A fresh open of the table sees `expected`, and the files are sound.
void ExpectReopenedAs(const Model& expected) {
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Contents(db), expected);
  ExpectSound(db);
  ASSERT_EQ(isamclose(db), 1);
}

// The changes a test makes: each kind touches the data file and the index
// in its own way (a new slot and key, a record that moves to a bigger slot,
// one rewritten in place with a new key, a freed slot and a deleted key).
enum class Change { kAdd, kGrow, kRekey, kDelete };
const Change kChanges[] = {Change::kAdd, Change::kGrow, Change::kRekey, Change::kDelete};
const char* Name(Change c) {
  switch (c) {
    case Change::kAdd: return "add";
    case Change::kGrow: return "grow";
    case Change::kRekey: return "rekey";
    case Change::kDelete: return "delete";
  }
  return "?";
}

// Makes change `c` on record `i` (for kAdd: a new record i) and applies it to
// the model. 1 / -1 as the store answered.
int MakeChange(IsamDb* db, Change c, int i, Model* model) {
  IsamIndex* ix = isamindex(db, kIndex);
  if (!ix) return -1;
  std::string k = Key(i);
  if (c == Change::kAdd) {
    std::string v = Value(i, 1);
    const void* values[] = {k.c_str(), v.c_str()};
    int r = isamaddrec(db, ix, values);
    if (r == 1) (*model)[k] = v;
    return r;
  }
  const void* find[] = {k.c_str(), nullptr};
  if (isamfind(db, ix, find) != 2) return -1;
  if (c == Change::kDelete) {
    int r = isamdelrec(db, ix);
    if (r == 1) model->erase(k);
    return r;
  }
  std::string nk = c == Change::kRekey ? "moved " + k : k;
  std::string nv = c == Change::kGrow ? Value(i, 2) + std::string(300, '+') : "v";
  const void* values[] = {nk.c_str(), nv.c_str()};
  int r = isammodrec(db, ix, values);
  if (r == 1) {
    model->erase(k);
    (*model)[nk] = nv;
  }
  return r;
}

// What MakeChange(c, i) does to the table, done to a model (for a change
// made by another process).
void ApplyToModel(Change c, int i, Model* model) {
  if (c == Change::kAdd) (*model)[Key(i)] = Value(i, 1);
  if (c == Change::kDelete) model->erase(Key(i));
  if (c == Change::kGrow) (*model)[Key(i)] = Value(i, 2) + std::string(300, '+');
  if (c == Change::kRekey) {
    model->erase(Key(i));
    (*model)["moved " + Key(i)] = "v";
  }
}

// Gives record i its key back after a kRekey ("moved <key>" -> "<key>"),
// keeping its value.
void RenameBack(IsamDb* db, int i, Model* model) {
  IsamIndex* ix = isamindex(db, kIndex);
  ASSERT_NE(ix, nullptr);
  std::string moved = "moved " + Key(i), k = Key(i);
  const void* find[] = {moved.c_str(), nullptr};
  ASSERT_EQ(isamfind(db, ix, find), 2);
  std::string value = (*model)[moved];
  const void* values[] = {k.c_str(), value.c_str()};
  ASSERT_EQ(isammodrec(db, ix, values), 1);
  model->erase(moved);
  (*model)[k] = value;
}

// ---- a writer killed at each step of its commit --------------------------

const char* g_stop_at = nullptr;
void StopHere(const char* step) {
  if (g_stop_at && std::strcmp(step, g_stop_at) == 0) raise(SIGKILL);
}

// args: change, record, step. Opens the table shared, makes the change,
// closes the table and dies at the step.
NVTEST_CHILD_MAIN(killed_writer) {
  IsamDb* db = isamopen(kTable, 1, 0);
  if (!db) return 2;
  Model model;
  static std::string step = args.at(2);
  g_stop_at = step.c_str();
  nvstore::jnl::SetStepHook(StopHere);
  std::cout << "open" << std::endl;
  Change c = static_cast<Change>(std::stoi(args.at(0)));
  int r = MakeChange(db, c, std::stoi(args.at(1)), &model);
  std::cout << "change " << r << std::endl;
  // Closing the last handle checkpoints: the files are flushed, then the
  // journal is emptied.
  isamclose(db);
  return 0;
}

class JournalTest : public nvtest::MachineTest {
 protected:
  void SetUp() override { CreateTable(kTable, kRecords, &model_); }
  void TearDown() override {
    nvstore::jnl::SetStepHook(nullptr);
    isamexit();
  }
  Model model_;
};

TEST_F(JournalTest, WriterKilledAtEachCommitStepIsReplayedByTheNextLockHolder) {
  // Before "committed" the header does not name the record: the change is
  // not there. From then on it is committed and the next lock holder writes
  // it in place.
  const std::pair<const char*, bool> steps[] = {
      {"record", false},          {"committed", true},       {"durable", true},
      {"applying", true},         {"applied", true},         {"checkpoint-flushed", true},
      {"checkpoint-done", true}};
  int record = 0;
  for (Change c : kChanges) {
    for (const auto& [step, kept] : steps) {
      SCOPED_TRACE(std::string(Name(c)) + " killed at " + step);
      int i = c == Change::kAdd ? kRecords + record : record;
      ++record;
      // This process holds the table open the whole time, with its blocks
      // cached, as the monitor would.
      IsamDb* db = isamopen(kTable, 1, 0);
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(Contents(db), model_);
      Model changed = model_;
      nvtest::Child writer("killed_writer", {std::to_string(static_cast<int>(c)),
                                             std::to_string(i), step});
      ASSERT_TRUE(writer.WaitForLine("open")) << writer.RemainingOutput();
      EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.RemainingOutput();
      // The change the child made, applied to a copy of the model.
      ApplyToModel(c, i, &changed);
      Model now = Contents(db);
      EXPECT_EQ(now, kept ? changed : model_);
      ExpectSound(db);
      ASSERT_EQ(isamclose(db), 1);
      // A fresh open sees the same.
      ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(now));
      model_ = now;
    }
  }
}

// A read-only opener writes in place a change that a killed writer left
// committed but unapplied, both when it opens the table after the writer
// died and when the writer dies while it has the table open: it never reads
// the table without that change.
TEST_F(JournalTest, AReadOnlyOpenerReplaysAChangeAKilledWriterLeftPending) {
  int record = 0;
  for (bool open_before : {false, true}) {
    for (Change c : kChanges) {
      SCOPED_TRACE(std::string(Name(c)) + (open_before ? ", reader open before" : ", opened after"));
      int i = c == Change::kAdd ? kRecords + record : record;
      ++record;
      IsamDb* reader = open_before ? isamopen(kTable, 1, 1) : nullptr;
      if (open_before) {
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(Contents(reader), model_);
      }
      Model changed = model_;
      nvtest::Child writer("killed_writer", {std::to_string(static_cast<int>(c)),
                                             std::to_string(i), "durable"});
      ASSERT_TRUE(writer.WaitForLine("open")) << writer.RemainingOutput();
      EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.RemainingOutput();
      ApplyToModel(c, i, &changed);
      if (!open_before) {
        reader = isamopen(kTable, 1, 1);
        ASSERT_NE(reader, nullptr) << isamerror();
      }
      EXPECT_EQ(Contents(reader), changed);
      ExpectSound(reader);
      ASSERT_EQ(isamclose(reader), 1);
      ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(changed));
      model_ = changed;
    }
  }
}

// A table file replaced by a symbolic link (as anyone may plant one in a
// removable drive's root) is refused: the store never writes into the file
// the link names, and the table is whole again once the file is back.
TEST_F(JournalTest, ATableFileThatIsALinkIsRefusedAndWhatItNamesIsNotWritten) {
  isamexit();
  for (const char* suffix : {".db", ".idx", ".jnl"}) {
    SCOPED_TRACE(suffix);
    const std::string file = machine_.Host(std::string(kTable) + suffix);
    if (!nvtest::PrivateMachine::Exists(file)) continue;  // a journal is made by the first writer
    // The decoy holds the file's own bytes, so a store that followed the
    // link would find a sound table there and write into it.
    const std::string decoy = machine_.dir() + "/decoy" + suffix;
    ASSERT_EQ(rename(file.c_str(), decoy.c_str()), 0);
    ASSERT_EQ(symlink(decoy.c_str(), file.c_str()), 0);
    const std::string before = nvtest::PrivateMachine::ReadFile(decoy);
    // Refused at the open, or at the latest when a change reaches the file
    // (the index is opened with the first lookup, the journal with the
    // first change).
    IsamDb* db = isamopen(kTable, 1, 0);
    int changed_result = -1;
    if (db != nullptr) {
      Model changed = model_;
      changed_result = MakeChange(db, Change::kGrow, 1, &changed);
      isamclose(db);
    }
    EXPECT_NE(changed_result, 1);
    isamexit();
    EXPECT_EQ(nvtest::PrivateMachine::ReadFile(decoy), before);
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(rename(decoy.c_str(), file.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(model_));
    isamexit();
  }
}

// A B+tree file whose first handle in the process is read-only still takes
// the changes of a read/write handle opened after it, durably.
TEST_F(JournalTest, AReadOnlyFirstHandleLeavesLaterHandlesWritable) {
  const char* path = "C:\readfirst.bt";
  CbTree* made = cbcreate(path, nullptr, 512);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(cbclose(made), 1);
  for (int share : {1, 0}) {
    SCOPED_TRACE(share ? "shared" : "exclusive");
    CbTree* reader = cbopen_shared(path, nullptr, share, 1);
    ASSERT_NE(reader, nullptr);
    CbTree* writer = cbopen_shared(path, nullptr, share, 0);
    ASSERT_NE(writer, nullptr);
    const std::string key = "written beside a reader " + std::to_string(share);
    EXPECT_EQ(cbinsert(writer, key.data(), static_cast<int>(key.size()), 7, 0), 1);
    EXPECT_EQ(cbinsert(reader, key.data(), static_cast<int>(key.size()), 8, 1), -1);
    int32_t item = 0;
    EXPECT_EQ(cbfind(reader, key.data(), static_cast<int>(key.size()), &item), 2);
    EXPECT_EQ(item, 7);
    EXPECT_EQ(cbclose(writer), 1);
    EXPECT_EQ(cbclose(reader), 1);
    CbTree* again = cbopen_shared(path, nullptr, 1, 0);
    ASSERT_NE(again, nullptr);
    item = 0;
    EXPECT_EQ(cbfind(again, key.data(), static_cast<int>(key.size()), &item), 2);
    EXPECT_EQ(item, 7);
    EXPECT_EQ(cbclose(again), 1);
  }
}

// ---- a torn tail -----------------------------------------------------------

TEST_F(JournalTest, TornOrDamagedLastRecordIsDroppedAtOpen) {
  struct Case {
    const char* what;
    // The record starts at `start` and ends at `end`.
    void (*damage)(const std::string& path, uintmax_t start, uintmax_t end);
  };
  const Case cases[] = {
      {"record cut short",
       [](const std::string& path, uintmax_t start, uintmax_t end) {
         std::filesystem::resize_file(path, start + (end - start) / 2);
       }},
      {"one byte of an image changed",
       [](const std::string& path, uintmax_t, uintmax_t end) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(end - 5));
         char b = 0;
         f.read(&b, 1);
         b = static_cast<char>(b ^ 0x20);
         f.seekp(static_cast<std::streamoff>(end - 5));
         f.write(&b, 1);
       }},
  };
  std::string journal = machine_.Host(nvstore::jnl::JournalPath("C:\\jt.idx"));
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One change that is kept, then one whose record is damaged: a writer
    // killed once it is durable, before anything was written in place.
    IsamDb* db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(MakeChange(db, Change::kGrow, i, &model_), 1);
    ASSERT_EQ(isamclose(db), 1);
    {
      nvtest::Child writer("killed_writer",
                           {std::to_string(static_cast<int>(Change::kRekey)),
                            std::to_string(i + 1), "durable"});
      EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.RemainingOutput();
    }
    // The checkpoint at close emptied the journal, so the killed writer's
    // record is the first one, right after the 64-byte header; its length
    // is the record's second word.
    const uintmax_t start = 64;
    uint32_t length = 0;
    {
      std::ifstream in(journal, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(start + 4));
      unsigned char b[4] = {};
      in.read(reinterpret_cast<char*>(b), 4);
      length = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
    ASSERT_GT(length, 32u);
    ASSERT_LE(start + length, std::filesystem::file_size(journal));
    c.damage(journal, start, start + length);
    db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Contents(db), model_);
    ExpectSound(db);
    // The journal goes on after the dropped record.
    ASSERT_EQ(MakeChange(db, Change::kDelete, i + 2, &model_), 1);
    ASSERT_EQ(isamclose(db), 1);
    ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(model_));
    i += 3;
  }
}

// ---- power loss ------------------------------------------------------------
//
// The table's files as the disk may hold them after a power loss: what was
// flushed, plus any mix of the writes made since (the disk keeps some and
// drops others, in no particular order). The I/O table keeps, for each file,
// a copy of its contents as of its last flush and the writes since; a cut
// after any write or flush of a run is that state. Each cut is checked twice:
// with every unflushed write dropped, and with a random half of them kept.

using Writes = std::vector<std::pair<int32_t, std::string>>;
struct Durable {
  std::map<int32_t, std::string> path_of;          // open handles of the table's files
  std::map<std::string, std::string> contents;     // file name suffix -> bytes as of last flush
  std::map<std::string, Writes> since;             // writes since that flush
};
Durable g_durable;
SysIoTable g_real;
struct Cut {
  std::map<std::string, std::string> files;
  std::map<std::string, Writes> since;
  int done;  // changes reported done before the cut
};
std::vector<Cut> g_cuts;
int g_done = 0;

std::string Suffix(const char* path) {
  std::string p = path;
  size_t dot = p.rfind('.');
  return dot == std::string::npos ? p : p.substr(dot);
}

void TakeCut() { g_cuts.push_back({g_durable.contents, g_durable.since, g_done}); }

int32_t TrackOpen(const char* path, int32_t write, int32_t share) {
  int32_t h = g_real.sysopen(path, write, share);
  if (h != -1) g_durable.path_of[h] = Suffix(path);
  return h;
}
int TrackClose(int32_t h) {
  g_durable.path_of.erase(h);
  return g_real.sysclose(h);
}
int TrackWrite(int32_t h, int32_t off, int32_t n, const void* buf) {
  int r = g_real.syswriteat(h, off, n, buf);
  auto it = g_durable.path_of.find(h);
  if (r == 1 && it != g_durable.path_of.end()) {
    g_durable.since[it->second].emplace_back(off, std::string(static_cast<const char*>(buf),
                                                              static_cast<size_t>(n)));
    TakeCut();
  }
  return r;
}
int TrackFlush(int32_t h) {
  int r = g_real.sysflush(h);
  auto it = g_durable.path_of.find(h);
  if (r == 1 && it != g_durable.path_of.end()) {
    int32_t size = 0;
    g_real.sysfilesize(h, &size);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0) g_real.sysreadat(h, 0, size, bytes.data());
    g_durable.contents[it->second] = bytes;
    g_durable.since[it->second].clear();
    TakeCut();
  }
  return r;
}

class PowerLossTest : public JournalTest {
 protected:
  // The table's files as they are now count as flushed.
  void SnapshotTable() {
    g_durable = Durable{};
    for (const char* suffix : {".db", ".idx", ".jnl"}) {
      std::ifstream in(machine_.Host(std::string(kTable) + suffix), std::ios::binary);
      g_durable.contents[suffix].assign(std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>());
    }
  }
  void TrackFromNow() {
    g_cuts.clear();
    g_done = 0;
    g_real = sysio;
    sysio.sysopen = TrackOpen;
    sysio.sysclose = TrackClose;
    sysio.syswriteat = TrackWrite;
    sysio.sysflush = TrackFlush;
  }
  // Snapshots the table, tracks its I/O from now on and opens it alone
  // with its index.
  void OpenAloneTracked(IsamDb** db, IsamIndex** ix) {
    SnapshotTable();
    TrackFromNow();
    *db = isamopen(kTable, 0, 0);
    ASSERT_NE(*db, nullptr);
    *ix = isamindex(*db, kIndex);
    ASSERT_NE(*ix, nullptr);
  }
  // Snapshots the table, makes `rounds` rounds of the changes `kinds` on it
  // opened shared, tracked (a kAdd adds a new record, the others change
  // record first + n for the n-th change), and checks every cut.
  void ChangeTrackedAndCheckCuts(int rounds, const std::vector<Change>& kinds, int first,
                                 size_t min_cuts) {
    SnapshotTable();
    std::vector<Model> models = {model_};
    TrackFromNow();
    IsamDb* db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
      for (Change c : kinds) {
        int i = c == Change::kAdd ? kRecords + n : first + n;
        ASSERT_EQ(MakeChange(db, c, i, &model_), 1) << Name(c);
        ++n;
        ++g_done;
        models.push_back(model_);
      }
    }
    ASSERT_EQ(isamclose(db), 1);
    sysio = g_real;
    ASSERT_GT(g_cuts.size(), min_cuts);
    CheckCuts(models);
  }
  // Every cut: the table recovers sound, with every change reported done
  // (models[done]) and the one in progress either whole or absent.
  void CheckCuts(const std::vector<Model>& models) {
    int checked = 0;
    std::mt19937 random(7);
    for (size_t k = 0; k < 2 * g_cuts.size(); ++k) {
      const Cut& cut = g_cuts[k / 2];
      bool some_kept = k % 2 == 1;
      SCOPED_TRACE("cut " + std::to_string(k / 2) + " after " + std::to_string(cut.done) +
                   " changes" + (some_kept ? ", some unflushed writes kept" : ""));
      for (const auto& [suffix, flushed] : cut.files) {
        std::string bytes = flushed;
        auto since = cut.since.find(suffix);
        if (some_kept && since != cut.since.end()) {
          for (const auto& [off, data] : since->second) {
            if (random() % 2) continue;
            if (bytes.size() < off + data.size()) bytes.resize(off + data.size(), '\0');
            bytes.replace(static_cast<size_t>(off), data.size(), data);
          }
        }
        std::ofstream(machine_.Host(std::string("C:\\cut") + suffix),
                      std::ios::binary | std::ios::trunc)
            << bytes;
      }
      IsamDb* again = isamopen("C:\\cut", 1, 0);
      ASSERT_NE(again, nullptr);
      Model now = Contents(again);
      bool before = now == models[cut.done];
      bool after = static_cast<size_t>(cut.done + 1) < models.size() && now == models[cut.done + 1];
      EXPECT_TRUE(before || after);
      ExpectSound(again);
      ASSERT_EQ(isamclose(again), 1);
      ++checked;
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(checked, static_cast<int>(2 * g_cuts.size()));
  }
};

TEST_F(PowerLossTest, KeepsEveryChangeReportedDone) {
  ChangeTrackedAndCheckCuts(3, {std::begin(kChanges), std::end(kChanges)}, 0, 20u);
}

// The journal keeps its size, so past the valid tail lie the records of the
// round before the last checkpoint: a power loss at any moment of the
// changes written over them never lets one of those be replayed (renames
// there, replayed, would leave keys that no state of the table had).
TEST_F(PowerLossTest, NeverReplaysARecordOfTheRoundBeforeTheCheckpoint) {
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(MakeChange(db, Change::kRekey, i, &model_), 1);
    ASSERT_NO_FATAL_FAILURE(RenameBack(db, i, &model_));
  }
  ASSERT_EQ(isamclose(db), 1);  // the checkpoint: the next round starts at the first record
  ChangeTrackedAndCheckCuts(2, {Change::kAdd, Change::kDelete}, 20, 8u);
}

// ---- how many durable writes a change costs ------------------------------

int g_flushes = 0;
int CountFlush(int32_t h) {
  ++g_flushes;
  return g_real.sysflush(h);
}

// Counts the store's flushes in g_flushes from 0 (until sysio = g_real).
void CountFlushesFromNow() {
  g_real = sysio;
  sysio.sysflush = CountFlush;
  g_flushes = 0;
}

TEST_F(JournalTest, AChangeCostsOneFlushAndCheckpointsComeRarely) {
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  CountFlushesFromNow();
  const int changes = 200;
  for (int n = 0; n < changes; ++n) {
    ASSERT_EQ(MakeChange(db, n % 2 ? Change::kGrow : Change::kRekey, n % kRecords, &model_), 1);
    if (n % 2 == 0) {
      // Back to the key the next round expects.
      ASSERT_NO_FATAL_FAILURE(RenameBack(db, n % kRecords, &model_));
    }
  }
  int made = changes + changes / 2;
  // One flush per change, and a checkpoint (three flushes) now and then.
  EXPECT_GE(g_flushes, made);
  EXPECT_LE(g_flushes, made + made / 10);
  sysio = g_real;
  EXPECT_EQ(Contents(db), model_);
  ExpectSound(db);
  ASSERT_EQ(isamclose(db), 1);
}

// ---- the read path ------------------------------------------------------

std::map<int32_t, std::string> g_roles;  // handle -> file suffix
std::map<std::string, int> g_reads_of;
int g_lock_calls = 0;
int32_t RoleOpen(const char* path, int32_t write, int32_t share) {
  int32_t h = g_real.sysopen(path, write, share);
  if (h != -1) g_roles[h] = Suffix(path);
  return h;
}
int RoleRead(int32_t h, int32_t off, int32_t n, void* buf) {
  ++g_reads_of[g_roles.count(h) ? g_roles[h] : "?"];
  return g_real.sysreadat(h, off, n, buf);
}
int RoleLock(int32_t h, int32_t off, int32_t n, int32_t a, int32_t s, int32_t b) {
  ++g_lock_calls;
  return g_real.syslock(h, off, n, a, s, b);
}

// The value stored under key, found with one search and one read ("" when
// either fails, with a test failure).
std::string FindValue(IsamDb* db, IsamIndex* ix, const std::string& k) {
  const void* find[] = {k.c_str(), nullptr};
  EXPECT_EQ(isamfind(db, ix, find), 2) << k;
  char key[600], value[600] = "";
  void* buffers[] = {key, value};
  int sizes[] = {sizeof key, sizeof value};
  EXPECT_EQ(isamreadfixed(db, ix, buffers, sizes), 1) << k;
  return value;
}

TEST_F(JournalTest, ALookupChecksTheTableOnceForEachLockItTakes) {
  g_real = sysio;
  sysio.sysopen = RoleOpen;
  sysio.sysreadat = RoleRead;
  sysio.syslock = RoleLock;
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  IsamIndex* ix = isamindex(db, kIndex);
  ASSERT_NE(ix, nullptr);
  Contents(db);  // warms the pool: the whole small tree fits
  for (int i = 0; i < 5; ++i) {
    g_reads_of.clear();
    g_lock_calls = 0;
    std::string k = Key(i * 7);
    EXPECT_EQ(FindValue(db, ix, k), model_[k]);
    // The search and the read each take the index file's read lock and
    // check the table under it; the record is read under its own lock. While
    // nothing changed the journal's change stamp says so: neither its header
    // nor the control record is read, and the record comes from the data
    // file's pages read before.
    EXPECT_EQ(g_lock_calls, 3);
    EXPECT_EQ(g_reads_of[".jnl"], 0);
    EXPECT_EQ(g_reads_of[".idx"], 0);
    EXPECT_EQ(g_reads_of[".db"], 0);
  }
  // Another process's change is still seen: its header write renewed the
  // stamp, so the header is read again, and its counter moved.
  {
    nvtest::Child writer("killed_writer", {std::to_string(static_cast<int>(Change::kGrow)), "0",
                                           "never"});
    EXPECT_EQ(writer.Wait(), 0) << writer.RemainingOutput();
  }
  g_reads_of.clear();
  EXPECT_EQ(FindValue(db, ix, Key(0)), Value(0, 2) + std::string(300, '+'));
  EXPECT_GE(g_reads_of[".jnl"], 1);
  sysio = g_real;
  ASSERT_EQ(isamclose(db), 1);
}

int RoleReadBlk(int32_t h, int32_t block, int32_t size, void* buf) {
  ++g_reads_of[g_roles.count(h) ? g_roles[h] : "?"];
  return g_real.sysreadblk(h, block, size, buf);
}

// Another process's change drops only the index blocks and data pages that
// its journal record names: a lookup elsewhere in the table afterwards
// reads the control record and nothing else, while the changed record is
// read anew.
TEST_F(JournalTest, AnotherProcessesChangeDropsOnlyTheBlocksAndPagesItChanged) {
  {
    IsamDb* db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 400; ++i) {  // several leaves and several pages
      ASSERT_EQ(MakeChange(db, Change::kAdd, 100 + i, &model_), 1);
    }
    ASSERT_EQ(isamclose(db), 1);
  }
  g_real = sysio;
  sysio.sysopen = RoleOpen;
  sysio.sysreadat = RoleRead;
  sysio.sysreadblk = RoleReadBlk;
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  IsamIndex* ix = isamindex(db, kIndex);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(Contents(db), model_);  // every block and page held
  {
    nvtest::Child writer("killed_writer", {std::to_string(static_cast<int>(Change::kGrow)), "0",
                                           "never"});
    EXPECT_EQ(writer.Wait(), 0) << writer.RemainingOutput();
  }
  g_reads_of.clear();
  const std::string far = Key(100 + 300);
  EXPECT_EQ(FindValue(db, ix, far), model_[far]);
  EXPECT_EQ(g_reads_of[".idx"], 1);  // the control record
  EXPECT_EQ(g_reads_of[".db"], 0);
  EXPECT_GE(g_reads_of[".jnl"], 1);
  EXPECT_EQ(FindValue(db, ix, Key(0)), Value(0, 2) + std::string(300, '+'));
  sysio = g_real;
  ASSERT_EQ(isamclose(db), 1);
}

// ---- the journal's layout -------------------------------------------------

// The journal's writes (offset, length) since its last flush, and those of
// each flush before.
std::vector<std::pair<int32_t, int32_t>> g_journal_writes;
std::vector<std::vector<std::pair<int32_t, int32_t>>> g_journal_flushes;
int RoleWrite(int32_t h, int32_t off, int32_t n, const void* buf) {
  if (g_roles.count(h) && g_roles[h] == ".jnl") g_journal_writes.emplace_back(off, n);
  return g_real.syswriteat(h, off, n, buf);
}
int RoleFlush(int32_t h) {
  if (g_roles.count(h) && g_roles[h] == ".jnl") {
    g_journal_flushes.push_back(g_journal_writes);
    g_journal_writes.clear();
  }
  return g_real.sysflush(h);
}

// A commit writes its record after the last one and flushes: the flush
// covers that one region of the journal (the record, over the applied mark
// of the one before), never its header, and the journal keeps its size, so
// no flush carries file metadata. Only a checkpoint writes the header.
TEST_F(JournalTest, ACommitFlushesOneRegionOfAJournalThatKeepsItsSize) {
  g_real = sysio;
  sysio.sysopen = RoleOpen;
  sysio.syswriteat = RoleWrite;
  sysio.sysflush = RoleFlush;
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  const std::string journal = machine_.Host(nvstore::jnl::JournalPath("C:\\jt.idx"));
  const uintmax_t size = std::filesystem::file_size(journal);
  g_journal_writes.clear();
  g_journal_flushes.clear();
  const int changes = 600;  // more than a round between two checkpoints
  for (int n = 0; n < changes; ++n) {
    ASSERT_EQ(MakeChange(db, Change::kGrow, n % kRecords, &model_), 1);
  }
  EXPECT_EQ(std::filesystem::file_size(journal), size);
  int commits = 0, checkpoints = 0;
  for (const auto& writes : g_journal_flushes) {
    ASSERT_FALSE(writes.empty());
    const bool header = std::any_of(writes.begin(), writes.end(),
                                    [](const auto& w) { return w.first == 0; });
    if (header) {
      ++checkpoints;
      continue;
    }
    ++commits;
    int64_t low = writes.front().first, high = low + writes.front().second;
    for (const auto& [off, n] : writes) {
      EXPECT_GE(off, low);
      EXPECT_LE(off, high);  // adjacent or overlapping: one region
      high = std::max<int64_t>(high, static_cast<int64_t>(off) + n);
    }
    EXPECT_LE(high - low, 8192);  // one small record and the mark before it
  }
  EXPECT_EQ(commits, changes);
  EXPECT_GE(checkpoints, 1);
  sysio = g_real;
  EXPECT_EQ(Contents(db), model_);
  ASSERT_EQ(isamclose(db), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(model_));
}

// CRC-32 as the journal computes it, bit by bit.
uint32_t TestCrc(const unsigned char* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void Put32At(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64At(std::string* b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// A journal left by the earlier version (format 1, whose header named the
// committed and applied ends) with a change committed but not written in
// place: the next open replays the change and goes on in the current format.
TEST_F(JournalTest, AJournalOfTheEarlierFormatIsReplayedThenConverted) {
  nvtest::Child writer("killed_writer",
                       {std::to_string(static_cast<int>(Change::kRekey)), "3", "durable"});
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL) << writer.RemainingOutput();
  Model changed = model_;
  changed.erase(Key(3));
  changed["moved " + Key(3)] = "v";
  // Its record is the first one; the header is rewritten as the earlier
  // version wrote it for a record committed and not applied.
  const std::string journal = machine_.Host(nvstore::jnl::JournalPath("C:\\jt.idx"));
  std::string bytes;
  {
    std::ifstream in(journal, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 96u);
  auto get = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const uint64_t base = get(8, 8);
  ASSERT_EQ(get(64 + 8, 8), base);  // the record's sequence number
  const uint32_t length = static_cast<uint32_t>(get(64 + 4, 4));
  std::string header(64, '\0');
  header.replace(0, 4, "NVJH");
  Put32At(&header, 4, 1);
  Put64At(&header, 8, base);
  Put64At(&header, 16, base + 1);  // next
  Put64At(&header, 24, base);      // applied up to
  Put32At(&header, 32, 64 + length);
  Put32At(&header, 36, 64);
  Put32At(&header, 48, TestCrc(reinterpret_cast<const unsigned char*>(header.data()), 48));
  bytes.replace(0, 64, header);
  bytes.resize(64 + length);  // the earlier version's journal ended there
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << bytes;

  ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(changed));
  {
    std::ifstream in(journal, std::ios::binary);
    char h[8] = {};
    in.read(h, 8);
    EXPECT_EQ(h[4], 2) << "format";
  }
  model_ = changed;
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(MakeChange(db, Change::kDelete, 5, &model_), 1);
  ASSERT_EQ(isamclose(db), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectReopenedAs(model_));
}

// args: record. Rewrites the record's value in place, same length, other
// bytes: only the data file changes, not the index.
NVTEST_CHILD_MAIN(in_place_writer) {
  IsamDb* db = isamopen(kTable, 1, 0);
  IsamIndex* ix = db ? isamindex(db, kIndex) : nullptr;
  if (!ix) return 2;
  std::string k = Key(std::stoi(args.at(0)));
  const void* find[] = {k.c_str(), nullptr};
  if (isamfind(db, ix, find) != 2) return 3;
  std::string v = Value(std::stoi(args.at(0)), 0);
  v[0] = 'V';
  const void* values[] = {k.c_str(), v.c_str()};
  if (isammodrec(db, ix, values) != 1) return 4;
  return isamclose(db) == 1 ? 0 : 5;
}

TEST_F(JournalTest, ARecordChangedInPlaceByAnotherProcessIsReadAnewAlthoughItsPageWasHeld) {
  // A reader reads record `first`, which brings the page that also holds
  // the next record, `first` + 1. Another process rewrites that next record
  // in place (only the data file changes), then the reader moves on to it.
  // Through the key index the search takes the table's lock, whose check
  // sees the other process's commit. Through the physical index the walk
  // takes only the next record's lock: the journal's change stamp must tell.
  for (const char* index : {kIndex, "Physical Index"}) {
    SCOPED_TRACE(index);
    const bool physical = std::strcmp(index, kIndex) != 0;
    const int first = physical ? 0 : 5, next = first + 1;
    IsamDb* db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    IsamIndex* ix = isamindex(db, index);
    ASSERT_NE(ix, nullptr);
    auto go_to = [&](int record) {
      if (physical) {
        ASSERT_EQ(record == 0 ? isamfirst(db, ix) : isamnext(db, ix), 1);
      } else {
        std::string k = Key(record);
        const void* find[] = {k.c_str(), nullptr};
        ASSERT_EQ(isamfind(db, ix, find), 2);
      }
    };
    auto read = [&](int record) {
      char key[600], value[600] = "";
      void* buffers[] = {key, value};
      int sizes[] = {sizeof key, sizeof value};
      EXPECT_EQ(isamreadfixed(db, ix, buffers, sizes), 1);
      EXPECT_EQ(std::string(key), Key(record));
      return std::string(value);
    };
    std::string before = Value(next, 0), after = before;
    after[0] = 'V';
    go_to(first);
    EXPECT_EQ(read(first), Value(first, 0));
    {
      nvtest::Child writer("in_place_writer", {std::to_string(next)});
      EXPECT_EQ(writer.Wait(), 0) << writer.RemainingOutput();
    }
    go_to(next);
    EXPECT_EQ(read(next), after);
    EXPECT_EQ(read(next), after);
    ASSERT_EQ(isamclose(db), 1);
    // The next round starts from the stored value again.
    db = isamopen(kTable, 1, 0);
    ASSERT_NE(db, nullptr);
    ix = isamindex(db, kIndex);
    std::string k = Key(next);
    const void* find[] = {k.c_str(), nullptr};
    ASSERT_EQ(isamfind(db, ix, find), 2);
    const void* values[] = {k.c_str(), before.c_str()};
    ASSERT_EQ(isammodrec(db, ix, values), 1);
    ASSERT_EQ(isamclose(db), 1);
  }
}

// ---- an exclusive table gathers its changes -------------------------------

// Records of the bulk loads: a thousand of them hold more than the bytes
// past which a commit writes a table's new blocks and records in place
// before its record, instead of into it.
std::string BulkKey(int i) { return "bulk " + std::to_string(100000 + i) + std::string(180, 'k'); }
std::string BulkValue(int i) {
  return std::to_string(i) + std::string(1500, static_cast<char>('a' + i % 26));
}

int g_adding = 0;          // records the bulk load holds once the add in progress is done
int g_die_on_commit = 0;   // which commit's g_stop_at step kills the loader
int g_commits_seen = 0;
void ReportCommits(const char* step) {
  if (std::strcmp(step, "durable") == 0) std::cout << "durable " << g_adding << std::endl;
  if (g_stop_at && std::strcmp(step, g_stop_at) == 0 && ++g_commits_seen == g_die_on_commit) {
    raise(SIGKILL);
  }
}

// args: records to add, step to die at ("-" none), on which commit, number
// of records after whose add to die (0 none). Opens the table exclusively,
// flushes it after every kBulkFlushEvery records, prints "durable N" each
// time a commit holding N records is durable.
constexpr int kBulkFlushEvery = 1000;
NVTEST_CHILD_MAIN(bulk_loader) {
  IsamDb* db = isamopen(kTable, 0, 0);
  if (!db) return 2;
  IsamIndex* ix = isamindex(db, kIndex);
  static std::string step = args.at(1);
  g_stop_at = step == "-" ? nullptr : step.c_str();
  g_die_on_commit = std::stoi(args.at(2));
  nvstore::jnl::SetStepHook(ReportCommits);
  int count = std::stoi(args.at(0)), die_after = std::stoi(args.at(3));
  for (int i = 0; i < count; ++i) {
    std::string k = BulkKey(i), v = BulkValue(i);
    const void* values[] = {k.c_str(), v.c_str()};
    g_adding = i + 1;
    if (isamaddrec(db, ix, values) != 1) return 3;
    if (i + 1 == die_after) raise(SIGKILL);
    if ((i + 1) % kBulkFlushEvery == 0 && cbflush(db->dir) != 1) return 5;
  }
  return isamclose(db) == 1 ? 0 : 4;
}

TEST_F(JournalTest, AnExclusiveBulkLoadKilledMidwayKeepsEveryRecordUpToItsLastCommit) {
  struct Case {
    const char* name;
    const char* step;   // commit step to die at, "-" none
    int commit;         // ... on this commit
    int die_after;      // or after this many records
  };
  const Case cases[] = {
      {"between two commits", "-", 0, 2800},
      {"second commit's record written, not committed", "record", 2, 0},
      {"second commit durable, not written in place", "applying", 2, 0},
      {"second commit written in place, not marked applied", "applied", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    ASSERT_EQ(isamremove(kTable), 1);
    CreateTable(kTable, kRecords, &model);
    nvtest::Child loader("bulk_loader", {"3000", c.step, std::to_string(c.commit),
                                         std::to_string(c.die_after)});
    ASSERT_EQ(loader.Wait(), 128 + SIGKILL);
    std::istringstream out(loader.RemainingOutput());
    int durable = 0, commits = 0;
    for (std::string word; out >> word;) {
      if (word == "durable") {
        out >> durable;
        ++commits;
      }
    }
    // A commit comes with each flush, never after each record.
    EXPECT_GE(commits, 1);
    EXPECT_EQ(durable % kBulkFlushEvery, 0);
    EXPECT_GT(durable, 0);
    if (c.die_after > 0) {
      EXPECT_LT(durable, c.die_after);
    }
    for (int i = 0; i < durable; ++i) model[BulkKey(i)] = BulkValue(i);
    IsamDb* db = isamopen(kTable, 0, 0);
    ASSERT_NE(db, nullptr) << isamerror();
    Model found = Contents(db);
    EXPECT_EQ(found.size(), model.size());
    EXPECT_TRUE(found == model) << "the records differ from the load's first " << durable;
    ExpectSound(db);
    ASSERT_EQ(isamclose(db), 1);
  }
}

TEST_F(PowerLossTest, InAnExclusiveLoadKeepsEveryFlushedBatch) {
  // A table open alone writes its new records early and, at a commit with
  // many new blocks, writes those in place before its record: both must be
  // durable before the record is.
  std::vector<Model> models = {model_};
  IsamDb* db = nullptr;
  IsamIndex* ix = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenAloneTracked(&db, &ix));
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = batch * kBulkFlushEvery; i < (batch + 1) * kBulkFlushEvery; ++i) {
      std::string k = BulkKey(i), v = std::to_string(i) + std::string(60, 'v');
      const void* values[] = {k.c_str(), v.c_str()};
      ASSERT_EQ(isamaddrec(db, ix, values), 1);
      model_[k] = v;
    }
    ASSERT_EQ(cbflush(db->dir), 1);
    ++g_done;
    models.push_back(model_);
  }
  ASSERT_EQ(isamclose(db), 1);
  sysio = g_real;
  ASSERT_GT(g_cuts.size(), 6u);
  CheckCuts(models);
}

TEST_F(PowerLossTest, AFlushRightAfterAnEarlyWriteOfNewRecordsMakesThemDurableFirst) {
  // A table open alone writes its new records in place once they pass a
  // bound, during the transaction. A commit that comes right after such a
  // write has no new record left in memory, and its record names the data
  // file's new size all the same: the data file must be durable first.
  std::vector<Model> models = {model_};
  IsamDb* db = nullptr;
  IsamIndex* ix = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenAloneTracked(&db, &ix));
  bool written_early = false;
  for (int i = 0; i < 2000 && !written_early; ++i) {
    // Until the commit, the only writes to the data file are the early ones.
    const size_t data_writes = g_durable.since[".db"].size();
    std::string k = BulkKey(i), v = std::to_string(i) + std::string(1500, 'v');
    const void* values[] = {k.c_str(), v.c_str()};
    ASSERT_EQ(isamaddrec(db, ix, values), 1);
    model_[k] = v;
    written_early = g_durable.since[".db"].size() > data_writes;
  }
  ASSERT_TRUE(written_early);
  ASSERT_EQ(cbflush(db->dir), 1);
  ++g_done;
  models.push_back(model_);
  ASSERT_EQ(isamclose(db), 1);
  sysio = g_real;
  CheckCuts(models);
}

TEST_F(JournalTest, TablesCopiedOverTheFilesKeepTheirDataWhateverTheJournalSays) {
  // The journal beside kTable names its data file's committed size. Files
  // of another, bigger table copied over the table's own must not be cut
  // back to it: the journal belongs to other files then.
  Model other;
  CreateTable("C:\\big", kRecords * 3, &other);
  for (const char* ext : {".db", ".idx"}) {
    std::string from = machine_.Host(std::string("C:\\big") + ext);
    std::string to = machine_.Host(std::string(kTable) + ext);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  }
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr) << isamerror();
  EXPECT_TRUE(Contents(db) == other);
  ExpectSound(db);
  ASSERT_EQ(isamclose(db), 1);
  db = isamopen(kTable, 0, 0);  // alone, too
  ASSERT_NE(db, nullptr) << isamerror();
  EXPECT_TRUE(Contents(db) == other);
  ASSERT_EQ(isamclose(db), 1);
}

int g_writes = 0;
int CountWriteAt(int32_t h, int32_t off, int32_t n, const void* buf) {
  ++g_writes;
  return g_real.syswriteat(h, off, n, buf);
}
int CountWriteBlk(int32_t h, int32_t block, int32_t size, const void* buf) {
  ++g_writes;
  return g_real.syswriteblk(h, block, size, buf);
}

TEST_F(JournalTest, AnExclusiveTreeWritesNothingBeforeItsFlushWhichIsOneDurableWrite) {
  const char* path = "C:\\gather.bt";
  std::string jpath = nvstore::jnl::JournalPath(path);
  CbTree* t = cbcreate(path, nullptr, 512);
  ASSERT_NE(t, nullptr);
  auto key = [](int i) { return "gathered key " + std::to_string(10000 + i * 7 % 1000); };
  const int keys = 1000;  // many more blocks than the pool holds
  g_real = sysio;
  sysio.sysflush = CountFlush;
  sysio.syswriteat = CountWriteAt;
  sysio.syswriteblk = CountWriteBlk;
  g_flushes = g_writes = 0;
  for (int i = 0; i < keys; ++i) {
    std::string k = key(i);
    ASSERT_EQ(cbinsert(t, k.data(), static_cast<int>(k.size()), i, 0), 1) << i;
  }
  EXPECT_EQ(g_writes, 0);
  EXPECT_EQ(g_flushes, 0);
  // The changes are read back from the gathered images and the pool.
  for (int i = 0; i < keys; ++i) {
    std::string k = key(i);
    int32_t item = -1;
    ASSERT_EQ(cbfind(t, k.data(), static_cast<int>(k.size()), &item), 2) << i;
    EXPECT_EQ(item, i);
  }
  // The file as the flush finds it: what a power loss right after the flush
  // may leave in place, since the flush waits only for the journal.
  std::string stale = machine_.ReadFile(machine_.Host(path));
  ASSERT_EQ(cbflush(t), 1);
  EXPECT_EQ(g_flushes, 1);
  EXPECT_GT(g_writes, 0);
  std::string journal = machine_.ReadFile(machine_.Host(jpath));
  g_flushes = 0;
  ASSERT_EQ(cbflush(t), 1);  // nothing new: nothing to do
  EXPECT_EQ(g_flushes, 0);
  sysio = g_real;
  ASSERT_EQ(cbclose(t), 1);

  machine_.WriteFile(machine_.Host(path), stale);
  machine_.WriteFile(machine_.Host(jpath), journal);
  t = cbopen(path, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < keys; ++i) {
    std::string k = key(i);
    int32_t item = -1;
    ASSERT_EQ(cbfind(t, k.data(), static_cast<int>(k.size()), &item), 2) << i;
    EXPECT_EQ(item, i);
  }
  nvstore::IndexCheck check;
  EXPECT_EQ(nvstore::VerifyTree(t, &check), 1) << check.problem;
  ASSERT_EQ(cbclose(t), 1);
}

// ---- a unit under the caller's write lock ---------------------------------

// args: changes to make, step to die at ("-": die before the unlock,
// "none": unlock and close). Opens the table shared with the defer option
// on, takes the write lock, renames the first records one by one, prints
// "changed N" and then unlocks.
NVTEST_CHILD_MAIN(unit_writer) {
  IsamDb* db = isamopen(kTable, 1, 0);
  if (!db) return 2;
  static std::string step = args.at(1);
  g_stop_at = step.c_str();
  nvstore::jnl::SetStepHook(StopHere);
  cbsetwritemode(1, 0);
  if (isamlock(db, 2) != 1) return 3;
  Model model;
  int changes = std::stoi(args.at(0));
  for (int i = 0; i < changes; ++i) {
    if (MakeChange(db, Change::kRekey, i, &model) != 1) return 4;
  }
  std::cout << "changed " << changes << std::endl;
  if (step == "-") raise(SIGKILL);
  if (isamunlock(db, 2) != 1) return 5;
  return isamclose(db) == 1 ? 0 : 6;
}

TEST_F(JournalTest, ChangesUnderTheCallersWriteLockWithDeferCommitTogetherAtTheUnlock) {
  IsamDb* db = isamopen(kTable, 1, 0);
  ASSERT_NE(db, nullptr);
  CountFlushesFromNow();
  cbsetwritemode(1, 0);
  ASSERT_EQ(isamlock(db, 2), 1);
  // Records 10 on; the killed writers below rename the first ten.
  for (int i = 10; i < kRecords; ++i) {
    ASSERT_EQ(MakeChange(db, i % 2 ? Change::kGrow : Change::kRekey, i, &model_), 1) << i;
  }
  EXPECT_EQ(g_flushes, 0);
  EXPECT_EQ(Contents(db), model_);  // read back from what the unit gathered
  ASSERT_EQ(isamunlock(db, 2), 1);
  // One flush makes the unit durable (a checkpoint may add its own).
  EXPECT_GE(g_flushes, 1);
  EXPECT_LE(g_flushes, 4);
  // Without the write lock every change commits on its own again.
  g_flushes = 0;
  ASSERT_EQ(MakeChange(db, Change::kAdd, kRecords, &model_), 1);
  EXPECT_EQ(g_flushes, 1);
  cbsetwritemode(0, 0);
  sysio = g_real;
  ASSERT_EQ(isamclose(db), 1);
  ExpectReopenedAs(model_);

  // A writer killed inside the unit leaves none of it; one killed after
  // the unit's record is durable leaves all of it (the next holder replays).
  struct Case {
    const char* step;
    bool kept;
  };
  for (const Case& c : {Case{"-", false}, Case{"durable", true}, Case{"none", true}}) {
    SCOPED_TRACE(c.step);
    Model before = model_, after = model_;
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(after.count(Key(i)), 1u);
      after["moved " + Key(i)] = "v";  // as MakeChange renames
      after.erase(Key(i));
    }
    nvtest::Child writer("unit_writer", {"10", c.step});
    std::string line;
    EXPECT_TRUE(writer.ReadLine(&line));
    EXPECT_EQ(line, "changed 10");
    int status = writer.Wait();
    if (std::string(c.step) == "none") {
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    ExpectReopenedAs(c.kept ? after : before);
    model_ = c.kept ? after : before;
    if (c.kept) {
      // Back to the keys the next case renames.
      IsamDb* back = isamopen(kTable, 1, 0);
      ASSERT_NE(back, nullptr);
      for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(RenameBack(back, i, &model_));
      ASSERT_EQ(isamclose(back), 1);
    }
  }
}

}  // namespace
