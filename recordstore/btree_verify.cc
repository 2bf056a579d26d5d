// Structural verifier of index files (contract in btree_verify.h).
#include "recordstore/btree_verify.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <vector>

#include "btree_internal.h"

namespace nvstore {
namespace {

using bt::Control;

// Reads block n into buf (block size bytes); false when it cannot be read.
using BlockReader = std::function<bool(int32_t block, uint8_t* buf)>;

// Walks one index file's control record, unused chain and tree, and stops at the first
// inconsistency. Run is the only entry point, and every failed check reports through Problem into
// the caller's IndexCheck.
class Checker {
 public:
  // A null compare falls back to CbDefaultCompare, so the ordering checks always have a
  // comparator. b_ caches the block size used by every buffer and by the packing check.
  Checker(const Control& ctl, CbCompareFn compare, BlockReader read, IndexCheck* out)
      : ctl_(ctl), compare_(compare ? compare : CbDefaultCompare), read_(std::move(read)),
        out_(out), b_(ctl.block_size) {}

  int Run();

 private:
  // Formats the message into a 256-byte buffer, cutting longer text, and stores it with the error
  // number in out_. It returns -1 so that a check can end with return Problem(...).
  int Problem(int error, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Sizes buf to exactly one block and zero-fills it before handing its storage to the reader.
  bool Read(int32_t block, std::vector<uint8_t>* buf);
  int CheckNode(int32_t block, const uint8_t* d, bool leaf);
  int CheckLowPath(int32_t child, int level, const uint8_t* key, int32_t len, int32_t item);
  // Orders entries by key through compare_ and breaks ties by item number. One key may therefore
  // appear with several items, but an identical key/item pair compares as 0 and is rejected as out
  // of order.
  int ComparePair(const uint8_t* a, int32_t al, int32_t ai, const uint8_t* b, int32_t bl,
                  int32_t bi) const {
    int c = compare_(a, al, b, bl);
    if (c != 0) return c;
    return ai < bi ? -1 : (ai > bi ? 1 : 0);
  }

  Control ctl_;
  CbCompareFn compare_;
  BlockReader read_;
  IndexCheck* out_;
  int32_t b_;
  // Per-block marks indexed by block number: 0 means not yet met, 1 means reached from the root, 2
  // means on the unused chain. A second visit in either walk is an error.
  std::vector<uint8_t> seen_;
};

int Checker::Problem(int error, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out_->error = error;
  out_->problem = text;
  return -1;
}

bool Checker::Read(int32_t block, std::vector<uint8_t>* buf) {
  buf->assign(static_cast<size_t>(b_), 0);
  return read_(block, buf->data());
}

int Checker::CheckNode(int32_t block, const uint8_t* d, bool leaf) {
  using namespace bt;
  // The unused-chain check treats a zero low-path field as the mark of an unused block, so such a
  // block linked into the tree is reported.
  if (Rd32(d + kLowPath) == 0) return Problem(CBE_CORRUPT, "block %d is unused but linked", block);
  if (!NodeSane(d, b_, ctl_.highest, leaf ? 1 : 0))
    return Problem(CBE_CORRUPT, "block %d: malformed %s header or entry", block,
                   leaf ? "leaf" : "inner");
  int32_t n = Count(d);
  if (leaf && n < 1) return Problem(CBE_CORRUPT, "leaf %d has no entries", block);
  // Keys packed at the end in entry order; equal neighbours share one copy.
  int32_t expected = b_;
  for (int32_t i = n - 1; i >= 0; --i) {
    const uint8_t* e = Entry(d, i);
    int32_t off = EKeyOff(e), len = EKeyLen(e);
    bool same_as_next = false;
    if (i < n - 1) {
      const uint8_t* nx = Entry(d, i + 1);
      same_as_next = EKeyLen(nx) == len &&
                     std::memcmp(d + EKeyOff(nx), d + off, static_cast<size_t>(len)) == 0;
      if (same_as_next && EKeyOff(nx) != off)
        return Problem(CBE_CORRUPT, "block %d: equal keys %d and %d do not share bytes", block, i,
                       i + 1);
    }
    if (!same_as_next) {
      expected -= len;
      if (off != expected)
        return Problem(CBE_CORRUPT, "block %d: key %d at %d, expected %d (not packed)", block, i,
                       off, expected);
    }
  }
  // The recorded key-area start must equal where the packed keys begin, which is 504 in the
  // example above.
  if (Rd16(d + kKeyStart) != expected)
    return Problem(CBE_CORRUPT, "block %d: key-area start %d, expected %d", block,
                   Rd16(d + kKeyStart), expected);
  // Pairs within a node must strictly increase; a tie or a reversal fails.
  for (int32_t i = 1; i < n; ++i) {
    const uint8_t* a = Entry(d, i - 1);
    const uint8_t* e = Entry(d, i);
    if (ComparePair(d + EKeyOff(a), EKeyLen(a), EItem(a), d + EKeyOff(e), EKeyLen(e), EItem(e)) >=
        0)
      return Problem(CBE_CORRUPT, "block %d: entries %d and %d out of order", block, i - 1, i);
  }
  // 1 means the node passed; every failure has already returned -1 through Problem.
  return 1;
}

// The first pair under `child` (a node at `level`) must equal the separator.
int Checker::CheckLowPath(int32_t child, int level, const uint8_t* key, int32_t len,
                          int32_t item) {
  using namespace bt;
  std::vector<uint8_t> buf;
  int32_t block = child;
  // Descends from the child through low-path pointers one level per pass until level 0, checking
  // range and shape at each block. The leaf reached is the leftmost one under the child.
  for (int l = level; l >= 0; --l) {
    if (block < 1 || block > ctl_.highest)
      return Problem(CBE_CORRUPT, "low path reaches block %d out of range", block);
    if (!Read(block, &buf)) return Problem(CBE_GET_BLOCK, "cannot read block %d", block);
    const uint8_t* d = buf.data();
    if (!NodeSane(d, b_, ctl_.highest, l == 0 ? 1 : 0))
      return Problem(CBE_CORRUPT, "low path of %d: malformed block %d", child, block);
    if (l == 0) {
      if (Count(d) < 1) return Problem(CBE_CORRUPT, "leaf %d has no entries", block);
      const uint8_t* e = Entry(d, 0);
      // Length, item and bytes must all match; for a zero-length key only length and item are
      // compared.
      bool equal = EKeyLen(e) == len && EItem(e) == item &&
                   (len == 0 || std::memcmp(d + EKeyOff(e), key, static_cast<size_t>(len)) == 0);
      if (!equal)
        return Problem(CBE_CORRUPT, "separator of child %d differs from its first pair", child);
      return 1;
    }
    // An inner node's low-path field names its leftmost child, the next block down.
    block = Rd32(d + kLowPath);
  }
  return 1;
}

int Checker::Run() {
  using namespace bt;
  // Control values are copied out before any check, so the caller sees them even when verification
  // fails.
  out_->root = ctl_.root;
  out_->highest = ctl_.highest;
  out_->unused_head = ctl_.unused;
  out_->counter = ctl_.counter;
  if (!PlausibleControl(ctl_, b_))
    return Problem(CBE_CORRUPT, "control record fields out of range");
  // Sized highest+1 so that block numbers index it directly; entry 0 is never marked or checked.
  seen_.assign(static_cast<size_t>(ctl_.highest) + 1, 0);
  std::vector<uint8_t> buf;
  // The unused chain.
  int32_t steps = 0;
  // Unused blocks link through their left-sibling field, and the chain ends at 0. Each block on it
  // must carry a zero low path and a zero count.
  for (int32_t u = ctl_.unused; u != 0;) {
    if (u < 1 || u > ctl_.highest) return Problem(CBE_CORRUPT, "unused chain leaves the file");
    if (seen_[u]) return Problem(CBE_CORRUPT, "unused chain meets block %d twice", u);
    // Bounds the walk: a chain cannot hold more blocks than the file has.
    if (++steps > ctl_.highest) return Problem(CBE_CORRUPT, "unused chain too long");
    seen_[u] = 2;
    if (!Read(u, &buf)) return Problem(CBE_GET_BLOCK, "cannot read block %d", u);
    if (Rd32(buf.data() + kLowPath) != 0 || Rd16(buf.data() + kCount) != 0)
      return Problem(CBE_CORRUPT, "block %d on the unused chain is not unused", u);
    ++out_->unused_blocks;
    u = Rd32(buf.data() + kLeft);
  }
  // With no root, depth, both leaf ends and the entry count must all be zero.
  if (ctl_.root == 0) {
    if (ctl_.depth != 0 || ctl_.first_leaf != 0 || ctl_.last_leaf != 0 || ctl_.count != 0)
      return Problem(CBE_CORRUPT, "empty tree with root fields set");
  } else {
    // Breadth-first, one level per pass from depth-1 down to 0. level_nodes holds the current
    // level's blocks left to right, and next collects their children in the same order.
    std::vector<int32_t> level_nodes{ctl_.root};
    std::vector<int32_t> next;
    std::vector<uint8_t> last_key;
    int32_t last_item = 0;
    bool have_last = false;
    for (int level = ctl_.depth - 1; level >= 0; --level) {
      bool leaf = level == 0;
      next.clear();
      for (size_t i = 0; i < level_nodes.size(); ++i) {
        int32_t block = level_nodes[i];
        if (block < 1 || block > ctl_.highest)
          return Problem(CBE_CORRUPT, "child %d out of range", block);
        if (seen_[block]) return Problem(CBE_CORRUPT, "block %d reachable twice", block);
        seen_[block] = 1;
        if (!Read(block, &buf)) return Problem(CBE_GET_BLOCK, "cannot read block %d", block);
        const uint8_t* d = buf.data();
        if (CheckNode(block, d, leaf) != 1) return -1;
        // Each node's left and right links must name its neighbours in this level's order, with 0
        // at both ends.
        int32_t want_left = i == 0 ? 0 : level_nodes[i - 1];
        int32_t want_right = i + 1 < level_nodes.size() ? level_nodes[i + 1] : 0;
        if (Rd32(d + kLeft) != want_left || Rd32(d + kRight) != want_right)
          return Problem(CBE_CORRUPT, "sibling links of block %d broken (level %d)", block, level);
        int32_t n = Count(d);
        if (leaf) {
          ++out_->leaves;
          out_->entries += n;
          // CheckNode has already required at least one entry in a leaf, so entry 0 and entry n-1
          // exist.
          const uint8_t* e = Entry(d, 0);
          // The previous leaf's last pair must compare below this leaf's first pair, so order
          // holds across leaf boundaries and not just within each leaf.
          if (have_last && ComparePair(last_key.data(), static_cast<int32_t>(last_key.size()),
                                       last_item, d + EKeyOff(e), EKeyLen(e), EItem(e)) >= 0)
            return Problem(CBE_CORRUPT, "leaf %d starts below its left sibling's end", block);
          const uint8_t* l = Entry(d, n - 1);
          last_key.assign(d + EKeyOff(l), d + EKeyOff(l) + EKeyLen(l));
          last_item = EItem(l);
          have_last = true;
        } else {
          ++out_->inner_nodes;
          // The low-path child goes first, then each entry's child, which keeps the next level in
          // left-to-right order for the sibling-link check.
          next.push_back(Rd32(d + kLowPath));
          for (int32_t k = 0; k < n; ++k) {
            const uint8_t* e = Entry(d, k);
            next.push_back(EChild(e));
            std::vector<uint8_t> key(d + EKeyOff(e), d + EKeyOff(e) + EKeyLen(e));
            // Each separator must equal the first pair of the leftmost leaf beneath its child.
            if (CheckLowPath(EChild(e), level - 1, key.data(), EKeyLen(e), EItem(e)) != 1)
              return -1;
          }
          // Caps the next level at highest children, so a damaged count cannot grow the list
          // without bound. Repeats among these children are caught by seen_ on the next pass.
          if (next.size() > static_cast<size_t>(ctl_.highest))
            return Problem(CBE_CORRUPT, "more children than blocks");
        }
      }
      if (leaf) {
        // At the leaf level, the first and last leaves found must be the ones the control record
        // names.
        if (level_nodes.front() != ctl_.first_leaf || level_nodes.back() != ctl_.last_leaf)
          return Problem(CBE_CORRUPT, "first or last leaf in the control record is wrong");
      } else {
        // An inner level hands its collected children to the next pass.
        level_nodes.swap(next);
      }
    }
    // Depth is reported only once the whole tree has passed.
    out_->depth = ctl_.depth;
    if (out_->entries != ctl_.count)
      return Problem(CBE_CORRUPT, "control record counts %d entries, the leaves hold %d",
                     ctl_.count, out_->entries);
  }
  // Every block from 1 to highest must have been marked by one of the two walks; a block reached
  // by neither is reported as corruption.
  for (int32_t blk = 1; blk <= ctl_.highest; ++blk)
    if (!seen_[blk]) return Problem(CBE_CORRUPT, "block %d is neither in the tree nor unused", blk);
  return 1;
}

}  // namespace

// Checks an open tree and resets out first. It holds the read section from BeginRead until
// EndOperation, which runs whatever Run returns, and reads blocks through the tree's LRU cache.
int VerifyTree(CbTree* tree, IndexCheck* out) {
  *out = IndexCheck{};
  if (!bt::ValidTree(tree)) {
    out->error = cbgeterror();
    out->problem = "not an open tree handle";
    return -1;
  }
  if (bt::BeginRead(tree) != 1) {
    out->error = cbgeterror();
    out->problem = "cannot lock or read the control record";
    return -1;
  }
  bt::OpenFile* f = tree->file;
  Checker checker(f->ctl, tree->compare, [f](int32_t block, uint8_t* buf) {
    // Each block is copied out of the cache and released at once, so the checker never keeps a
    // cache block held.
    uint8_t* d = lruget(f->lru, block);
    if (!d) return false;
    std::memcpy(buf, d, static_cast<size_t>(f->ctl.block_size));
    lrurelease(f->lru, d);
    return true;
  }, out);
  int r = checker.Run();
  bt::EndOperation(f);
  return r;
}

// Checks a closed file straight from disk with the caller's comparator. The handle is closed on
// every path, and the result is -1 unless Run returns 1.
int VerifyIndexFile(const char* path, CbCompareFn compare, IndexCheck* out) {
  *out = IndexCheck{};
  int32_t h = sysio.sysopen(path, 0, 1);
  // Retries sysopen with its last argument 0 when the call with 1 fails.
  if (h == -1) h = sysio.sysopen(path, 0, 0);
  if (h == -1) {
    out->error = CBE_OPEN;
    out->problem = "cannot open the file";
    return -1;
  }
  uint8_t raw[bt::kControlSize];
  Control ctl{};
  int r = -1;
  int32_t size = 0;
  if (sysio.sysreadat(h, 0, bt::kControlSize, raw) != 1) {
    out->error = CBE_GET_BLOCK;
    out->problem = "cannot read the control record";
  } else if (!bt::DecodeControl(raw, &ctl)) {
    out->error = CBE_PARITY;
    out->problem = "control record parity error";
  } else if (ctl.block_size < bt::kMinBlock) {
    out->error = CBE_CORRUPT;
    out->problem = "block size out of range";
  } else if (sysio.sysfilesize(h, &size) != 1 ||
             static_cast<int64_t>(size) <
                 (static_cast<int64_t>(ctl.highest) + 1) * ctl.block_size) {
    out->error = CBE_CORRUPT;
    out->problem = "file shorter than its highest block";
  } else {
    // Reads go straight to the file by block number, using the decoded block size.
    Checker checker(ctl, compare, [h, &ctl](int32_t block, uint8_t* buf) {
      return sysio.sysreadblk(h, block, ctl.block_size, buf) == 1;
    }, out);
    r = checker.Run();
  }
  sysio.sysclose(h);
  return r;
}

}  // namespace nvstore
