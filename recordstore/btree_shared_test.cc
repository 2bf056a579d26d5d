// Two real processes on one shared index file: interleaved changes, cursor
// re-find and error 31, the lock slots and the write lock, a deferred control
// record, and a process killed while it holds the write lock.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "btree_testing.h"
#include "recordstore/btree.h"
#include "recordstore/btree_verify.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

// Both this process and the peer open this one path, so every handle in either process reaches the
// single index file that SetUp creates.
constexpr const char* kPath = "C:\\shared.idx";

// A peer process: reads one command per line, answers "r <result> <error>"
// (and for walk the keys). Commands: open | openx | impatient (short lock
// retries) | defer | insert k i |
// delete k i | lock t | unlock t | walk | exit.
NVTEST_CHILD_MAIN(peer) {
  // The peer builds its own pool with the same 32 buffers of 512 bytes as SetUp; exit code 2 tells
  // the parent, through Wait, that the pool could not be made.
  if (cbinit(32, 512) != 1) return 2;
  nvtest::UseFastFiles();
  // Stays null until an open or openx command succeeds, so commands sent before that pass a null
  // tree to the library.
  CbTree* t = nullptr;
  std::string line;
  // StartPeer waits for this line before writing anything, so no command arrives before the peer's
  // pool exists.
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, key;
    int32_t item = 0;
    int type = 0;
    in >> cmd;
    int r = 0;
    // Clearing first makes the error in the reply belong to this command alone, not to an earlier
    // one.
    cbclearerror();
    if (cmd == "open") {
      t = cbopen_shared(kPath, nullptr, 1, 0);
      r = t ? 1 : -1;
    } else if (cmd == "openx") {
      // A third argument of 0 gives an open that ExclusiveAndSharedOpensConflictAcrossProcesses
      // expects to make the parent's shared open fail with CBE_OPEN.
      t = cbopen_shared(kPath, nullptr, 0, 0);
      r = t ? 1 : -1;
    } else if (cmd == "impatient") {
      // The parent uses the same setting in ReadersShareWritersExclude, so the peer's refused lock
      // requests come back quickly with an error.
      cblockretry(3, 1, 20);
      r = 1;
    } else if (cmd == "defer") {
      // DeferredControlRecordReachesTheDiskAtUnlock needs this mode: the peer's inserts made under
      // the write lock must be readable by the parent once it unlocks.
      cbsetwritemode(1, 0);
      r = 1;
    } else if (cmd == "insert") {
      in >> key >> item;
      // The last argument 1 allows duplicate keys; the library's result goes back unchanged in the
      // reply.
      r = cbinsert(t, key.data(), static_cast<int>(key.size()), item, 1);
    } else if (cmd == "delete") {
      in >> key >> item;
      r = cbdelete(t, key.data(), static_cast<int>(key.size()), item);
    } else if (cmd == "lock") {
      in >> type;
      r = cblock(t, type);
    } else if (cmd == "unlock") {
      in >> type;
      r = cbunlock(t, type);
    } else if (cmd == "walk") {
      std::string keys;
      int32_t it;
      // A fresh handle, with a fourth argument of 1 (CreateAndOpenFailures shows such a handle
      // refuses inserts), so the listing comes from the file, not from t's cursor; a new handle's
      // first cbnext gives the first entry.
      CbTree* w = cbopen_shared(kPath, nullptr, 1, 1);
      while (w && cbnext(w, &it) == 1) {
        char buf[64];
        int len = 0;
        cbkeylen(w, &len);
        cbkey(w, buf, sizeof buf);
        // Only len bytes are kept, since cbkey writes no terminator into buf.
        keys += std::string(buf, static_cast<size_t>(len)) + ",";
      }
      if (w) cbclose(w);
      std::cout << "keys " << keys << std::endl;
      // Walk answers with its "keys" line only; continue skips the usual result line, so Ask must
      // not be used for it.
      continue;
    } else if (cmd == "exit") {
      break;
    }
    // Every other command, an unknown one included (with r 0), gets exactly one reply line, which
    // Ask reads.
    std::cout << "r " << r << " " << cbgeterror() << std::endl;
  }
  cbexit();
  // Reached on exit or end of input; tests check this 0 through Wait.
  return 0;
}

class SharedTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(cbinit(32, 512), 1);
    nvtest::UseFastFiles();
    // Each test starts from a new empty file; the creating handle is closed at once because an
    // open handle makes cbopen_shared fail with CBE_SHARE_CONFLICT.
    CbTree* t = cbcreate(kPath, nullptr, 512);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cbclose(t), 1);
  }
  void TearDown() override { cbexit(); }

  // Sends a command to the peer and returns its "r <result> <error>" line.
  static std::string Ask(nvtest::Child& peer, const std::string& command) {
    peer.WriteLine(command);
    std::string line;
    // A failed read names the command and leaves line empty, so the caller's comparison fails too.
    EXPECT_TRUE(peer.ReadLine(&line)) << command;
    return line;
  }
  static nvtest::Child StartPeer(const char* open = "open") {
    nvtest::Child peer("peer");
    EXPECT_TRUE(peer.WaitForLine("ready"));
    // A peer whose open fails stops the test here rather than at its first change.
    EXPECT_EQ(Ask(peer, open), "r 1 0");
    return peer;
  }
  static std::string Walk(CbTree* t) {
    std::string keys;
    int32_t item;
    // An empty key sorts before every key, so this lands on the first entry; the loop ends on
    // CB_EOF or -1, the only results not above zero.
    int r = cbfind(t, "", 0, &item);
    while (r > 0) {
      char buf[64];
      int len = 0;
      cbkeylen(t, &len);
      cbkey(t, buf, sizeof buf);
      keys += std::string(buf, static_cast<size_t>(len)) + ",";
      r = cbnext(t, &item);
    }
    return keys;
  }
};

TEST_F(SharedTest, InterleavedChangesAreSeenByBoth) {
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  nvtest::Child peer = StartPeer();
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string mine = "p" + std::to_string(100 + i);
    std::string theirs = "c" + std::to_string(100 + i);
    // Keys run "p100" to "p139", always four bytes, so the length 4 is exact.
    ASSERT_EQ(cbinsert(t, mine.data(), 4, i, 1), 1);
    // Each local insert is followed by one peer insert, so the two processes change the tree in
    // strict alternation.
    ASSERT_EQ(Ask(peer, "insert " + theirs + " " + std::to_string(i)), "r 1 0");
  }
  // Every "c" key sorts before every "p" key, so the expected order is the peer's forty keys, then
  // these forty.
  for (int i = 0; i < 40; ++i) want += "c" + std::to_string(100 + i) + ",";
  for (int i = 0; i < 40; ++i) want += "p" + std::to_string(100 + i) + ",";
  EXPECT_EQ(Walk(t), want);
  EXPECT_EQ(Ask(peer, "walk"), "keys " + want);
  // Deletes from both sides.
  for (int i = 0; i < 40; i += 2) {
    // Each side deletes the other side's even-numbered keys, which works only if each saw the
    // other's inserts.
    ASSERT_EQ(cbdelete(t, ("c" + std::to_string(100 + i)).data(), 4, i), 1);
    ASSERT_EQ(Ask(peer, "delete p" + std::to_string(100 + i) + " " + std::to_string(i)), "r 1 0");
  }
  std::string rest;
  for (int i = 1; i < 40; i += 2) rest += "c" + std::to_string(100 + i) + ",";
  for (int i = 1; i < 40; i += 2) rest += "p" + std::to_string(100 + i) + ",";
  EXPECT_EQ(Walk(t), rest);
  nvstore::IndexCheck check;
  EXPECT_EQ(nvstore::VerifyTree(t, &check), 1) << check.problem;
  // 80 inserted, 40 deleted.
  EXPECT_EQ(check.entries, 40);
  peer.WriteLine("exit");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SharedTest, CursorRefindsItsEntryOrReportsItDeleted) {
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  for (const char* k : {"a", "b", "c", "d", "e"}) ASSERT_EQ(cbinsert(t, k, 1, k[0], 1), 1);
  nvtest::Child peer = StartPeer();
  int32_t item;
  // Another process inserts elsewhere: the cursor keeps its entry.
  ASSERT_EQ(cbfind(t, "b", 1, &item), CB_EXACT);
  ASSERT_EQ(Ask(peer, "insert a0 7"), "r 1 0");
  cbclearerror();
  // cbnext re-finds "b" in the changed file and steps to "c" with no error.
  ASSERT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 'c');
  EXPECT_EQ(cbgeterror(), 0);
  // It deletes the cursor's entry: the cursor lands on the next one, 31.
  ASSERT_EQ(Ask(peer, "insert c 120"), "r 1 0");  // same key, another item: not the same entry
  // 'c' as an int is 99, so the peer deletes exactly the pair the cursor stands on.
  ASSERT_EQ(Ask(peer, "delete c " + std::to_string('c')), "r 1 0");
  // The cursor's pair is gone; it lands on the next pair, ("c", 120), since 120 sorts after 99,
  // and reports CBE_DELETED.
  ASSERT_EQ(cbcurr(t, &item), 1);
  EXPECT_EQ(cbgeterror(), CBE_DELETED);
  EXPECT_EQ(item, 120);
  // Now the landing pair is deleted too, so the next call must re-find again, this time landing on
  // "d".
  ASSERT_EQ(Ask(peer, "delete c 120"), "r 1 0");
  cbclearerror();
  ASSERT_EQ(cbnext(t, &item), 1);  // returns the entry it landed on, no step further
  EXPECT_EQ(item, 'd');
  EXPECT_EQ(cbgeterror(), CBE_DELETED);
  ASSERT_EQ(cbnext(t, &item), 1);
  EXPECT_EQ(item, 'e');
  peer.WriteLine("exit");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SharedTest, ReadersShareWritersExclude) {
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  // Few, short retries, so each refused lock below returns quickly instead of waiting.
  cblockretry(3, 1, 20);
  nvtest::Child peer = StartPeer();
  ASSERT_EQ(Ask(peer, "impatient"), "r 1 0");
  // Lock type 2, the write lock, is held by the peer from here on.
  ASSERT_EQ(Ask(peer, "lock 2"), "r 1 0");
  int32_t item;
  struct Case {
    const char* what;
    int result;
  };
  // Both attempts run while the array is built, in order, so the error checked afterwards is the
  // write lock's.
  const Case blocked[] = {
      {"read lock", cblock(t, CB_READ_LOCK)},
      {"write lock", cblock(t, CB_WRITE_LOCK)},
  };
  for (const Case& c : blocked) EXPECT_EQ(c.result, CB_LOCKED) << c.what;
  EXPECT_EQ(cbgeterror(), CBE_LOCK);
  // Inserts and cursor steps need a lock too and fail with -1 and CBE_LOCK while the peer writes.
  EXPECT_EQ(cbinsert(t, "x", 1, 1, 1), -1);
  EXPECT_EQ(cbgeterror(), CBE_LOCK);
  EXPECT_EQ(cbnext(t, &item), -1);
  EXPECT_EQ(cbgeterror(), CBE_LOCK);
  ASSERT_EQ(Ask(peer, "unlock 2"), "r 1 0");
  // Two readers at once; a writer waits for both.
  ASSERT_EQ(Ask(peer, "lock 1"), "r 1 0");
  EXPECT_EQ(cblock(t, CB_READ_LOCK), 1);
  // The tree is still empty, so reading under the read lock reaches CB_EOF at once.
  EXPECT_EQ(cbnext(t, &item), CB_EOF);
  // The peer, which also holds a read lock, is refused the write lock: result -4 with error 29.
  EXPECT_EQ(Ask(peer, "lock 2"), "r -4 29");
  // In the same way this process cannot write while the peer reads.
  EXPECT_EQ(cblock(t, CB_WRITE_LOCK), CB_LOCKED);
  ASSERT_EQ(Ask(peer, "unlock 1"), "r 1 0");
  // Now only this process reads: it may take the write lock around its slot.
  EXPECT_EQ(cblock(t, CB_WRITE_LOCK), 1);
  // This "x" is the key the peer's walk must list at the end.
  EXPECT_EQ(cbinsert(t, "x", 1, 1, 1), 1);
  // While this process holds the write lock the peer cannot even read.
  EXPECT_EQ(Ask(peer, "lock 1"), "r -4 29");
  // Releasing the read lock first keeps the slot until the write lock goes.
  EXPECT_EQ(cbunlock(t, CB_READ_LOCK), 1);
  EXPECT_EQ(Ask(peer, "lock 1"), "r -4 29");
  EXPECT_EQ(cbunlock(t, CB_WRITE_LOCK), 1);
  // With both locks released here, the peer's write lock succeeds at once.
  EXPECT_EQ(Ask(peer, "lock 2"), "r 1 0");
  EXPECT_EQ(Ask(peer, "unlock 2"), "r 1 0");
  EXPECT_EQ(Ask(peer, "walk"), "keys x,");
  peer.WriteLine("exit");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SharedTest, DeferredControlRecordReachesTheDiskAtUnlock) {
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  // Generous retries, so any lock this process needs after the peer's unlock is waited for rather
  // than refused.
  cblockretry(200, 5, 5000);
  nvtest::Child peer = StartPeer();
  ASSERT_EQ(Ask(peer, "defer"), "r 1 0");
  // All thirty inserts in the deferred mode happen while the peer holds the write lock.
  ASSERT_EQ(Ask(peer, "lock 2"), "r 1 0");
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(Ask(peer, "insert k" + std::to_string(100 + i) + " " + std::to_string(i)), "r 1 0");
  ASSERT_EQ(Ask(peer, "unlock 2"), "r 1 0");
  std::string want;
  for (int i = 0; i < 30; ++i) want += "k" + std::to_string(100 + i) + ",";
  // Walk reads through this process's handle, so the keys appear only if the peer's changes,
  // including its control record, were on disk by its unlock.
  EXPECT_EQ(Walk(t), want);
  nvstore::IndexCheck check;
  EXPECT_EQ(nvstore::VerifyTree(t, &check), 1) << check.problem;
  peer.WriteLine("exit");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(SharedTest, KilledHolderReleasesTheLock) {
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  ASSERT_NE(t, nullptr);
  // One try only, so the refused lock below returns at once.
  cblockretry(1, 0, 0);
  nvtest::Child peer = StartPeer();
  ASSERT_EQ(Ask(peer, "lock 2"), "r 1 0");
  EXPECT_EQ(cblock(t, CB_WRITE_LOCK), CB_LOCKED);
  // Signal 9 ends the peer without unlock or cbexit, so the write lock can be freed only by the
  // process ending.
  peer.Kill(9);
  peer.Wait();
  // The same request that was refused now succeeds, so the dead holder's lock is gone.
  EXPECT_EQ(cblock(t, CB_WRITE_LOCK), 1);
  EXPECT_EQ(cbinsert(t, "after", 5, 1, 1), 1);
  EXPECT_EQ(cbunlock(t, CB_WRITE_LOCK), 1);
}

TEST_F(SharedTest, ExclusiveAndSharedOpensConflictAcrossProcesses) {
  nvtest::Child peer = StartPeer("openx");
  // The peer's exclusive open blocks a shared open in this process.
  EXPECT_EQ(cbopen_shared(kPath, nullptr, 1, 0), nullptr);
  EXPECT_EQ(cbgeterror(), CBE_OPEN);
  peer.WriteLine("exit");
  EXPECT_EQ(peer.Wait(), 0);
  // After the peer exits the file opens shared again.
  CbTree* t = cbopen_shared(kPath, nullptr, 1, 0);
  EXPECT_NE(t, nullptr);
}

}  // namespace
