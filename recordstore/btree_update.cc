// B+tree updates: insert, delete and modify with their rebalancing.
//
// A node's content is worked on as a list of slots in preallocated scratch
// space: a leaf's slots are its entries; an inner node's slot 0 is its
// leftmost child (its key, the child's low path value, is not stored in the
// node) and slot k is entry k-1 with its child. With that one shape, moving
// entries to a sibling, splitting and joining are all "cut one list at other
// places": the first slot of every inner piece loses its stored key, which
// becomes the piece's separator in the parent.
//
// A change works bottom-up along the path of its descent. Each level hands
// its parent a report: the node was freed, sibling nodes were freed (joined
// into it), nodes whose first pair changed (their separators must be
// rebuilt), and new right siblings made by a split with their separators.
// Entries only ever move between children of one parent, so a report only
// touches the parent's slots around the path.
//
//   bytes used by a node = 16 + entries x (8 leaf | 12 inner) + distinct key bytes
//   room: bytes used <= B;  join bound M = (3B - 48) / 4
//
// Nothing here allocates: the scratch is sized from the pool block size by
// cbinit.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btree_internal.h"

namespace nvstore::bt {
namespace {

struct Slot {
  int32_t koff;  // offset in the scratch keys; -1 = not known yet (an inner node's slot 0)
  int32_t klen;
  int32_t item;
  int32_t child;
};

constexpr int kMaxParts = 8;

struct NewSep {
  int32_t block;
  int32_t item;
  int32_t klen;
  uint8_t* key;
};

// The scratch space of one change (the store is single-threaded), made by
// AllocUpdateScratch and freed by FreeUpdateScratch.
struct Scratch {
  // The node being worked on, as a list of slots (see the top of the file).
  Slot* slots = nullptr;
  int32_t slot_cap = 0;
  int32_t n = 0;  // slots in use
  // The slots' key bytes; keys shared by neighbouring entries are kept once.
  uint8_t* keys = nullptr;
  int32_t key_cap = 0;
  int32_t keys_used = 0;
  // prefix[i]: the bytes slots [0, i) take in a node of the kind prefix_leaf
  // says (ComputePrefix), which makes Size() constant time.
  int32_t* prefix = nullptr;
  bool prefix_leaf = false;
  // Separators of the right siblings a split made, for the parent; their key
  // bytes live in new_keys, one pool block each.
  uint8_t* new_keys = nullptr;
  NewSep seps[kMaxParts];
  int nseps = 0;
};
Scratch g_scratch;

// Empties the list and its keys.
void ClearList() {
  g_scratch.n = 0;
  g_scratch.keys_used = 0;
}

struct Report {
  bool node_freed;
  int32_t freed[2];
  int nfreed;
  int32_t refresh[3];
  int nrefresh;
};

void AddRefresh(Report* r, int32_t block) {
  for (int i = 0; i < r->nrefresh; ++i)
    if (r->refresh[i] == block) return;
  if (r->nrefresh < 3) r->refresh[r->nrefresh++] = block;
}

bool IsFreed(const Report& r, int32_t block, int32_t node) {
  if (r.node_freed && block == node) return true;
  for (int i = 0; i < r.nfreed; ++i)
    if (r.freed[i] == block) return true;
  return false;
}

// One change in progress.
struct Op {
  CbTree* t;
  OpenFile* f;
  int32_t b;      // block size
  int32_t depth;  // depth at the descent
  int32_t path_blocks[kMaxDepth];
  int32_t path_slots[kMaxDepth];
  int32_t Block(int level) const { return path_blocks[depth - 1 - level]; }
  // Slot of the level's node in its parent.
  int32_t SlotInParent(int level) const { return path_slots[depth - 2 - level]; }
};

// ---- scratch list ------------------------------------------------------------

int32_t AddKey(const uint8_t* key, int32_t len) {
  if (g_scratch.keys_used + len > g_scratch.key_cap) return -1;
  int32_t off = g_scratch.keys_used;
  if (len > 0) std::memcpy(g_scratch.keys + off, key, static_cast<size_t>(len));
  g_scratch.keys_used += len;
  return off;
}

bool PushSlot(const Slot& s) {
  if (g_scratch.n >= g_scratch.slot_cap) return false;
  g_scratch.slots[g_scratch.n++] = s;
  return true;
}

bool InsertSlot(int32_t at, const Slot& s) {
  if (g_scratch.n >= g_scratch.slot_cap || at < 0 || at > g_scratch.n) return false;
  std::memmove(g_scratch.slots + at + 1, g_scratch.slots + at,
               sizeof(Slot) * static_cast<size_t>(g_scratch.n - at));
  g_scratch.slots[at] = s;
  ++g_scratch.n;
  return true;
}

void RemoveSlot(int32_t at) {
  std::memmove(g_scratch.slots + at, g_scratch.slots + at + 1,
               sizeof(Slot) * static_cast<size_t>(g_scratch.n - at - 1));
  --g_scratch.n;
}

// Separator i of a split as a slot, its key copied to the list's keys;
// false when they are full.
bool SeparatorSlot(int i, Slot* out) {
  const NewSep& sep = g_scratch.seps[i];
  int32_t koff = AddKey(sep.key, sep.klen);
  *out = {koff, sep.klen, sep.item, sep.block};
  return koff >= 0;
}

int32_t FindChild(int32_t child) {
  for (int32_t i = 0; i < g_scratch.n; ++i)
    if (g_scratch.slots[i].child == child) return i;
  return -1;
}

// Appends a node's slots to the list (keys copied; shared keys copied once).
bool Decode(const uint8_t* d) {
  bool leaf = IsLeaf(d);
  if (!leaf && !PushSlot({-1, 0, 0, Rd32(d + kLowPath)})) return false;
  int32_t n = Count(d);
  int32_t prev_off = -1, prev_len = -1, prev_koff = -1;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* e = Entry(d, i);
    int32_t off = EKeyOff(e), len = EKeyLen(e);
    int32_t koff = (off == prev_off && len == prev_len) ? prev_koff : AddKey(d + off, len);
    if (koff < 0) return false;
    if (!PushSlot({koff, len, EItem(e), leaf ? 0 : EChild(e)})) return false;
    prev_off = off;
    prev_len = len;
    prev_koff = koff;
  }
  return true;
}

bool SameKey(int32_t i, int32_t j) {
  const Slot& a = g_scratch.slots[i];
  const Slot& b = g_scratch.slots[j];
  if (a.koff < 0 || b.koff < 0 || a.klen != b.klen) return false;
  return a.koff == b.koff || std::memcmp(g_scratch.keys + a.koff, g_scratch.keys + b.koff,
                                         static_cast<size_t>(a.klen)) == 0;
}

bool Shared(int32_t i) { return i > 0 && SameKey(i - 1, i); }

void ComputePrefix(bool leaf) {
  int32_t es = leaf ? kLeafEntry : kInnerEntry;
  g_scratch.prefix[0] = 0;
  for (int32_t i = 0; i < g_scratch.n; ++i)
    g_scratch.prefix[i + 1] = g_scratch.prefix[i] + es + (Shared(i) ? 0 : g_scratch.slots[i].klen);
  g_scratch.prefix_leaf = leaf;
}

// Bytes a node holding slots [a, b) would use.
int32_t Size(int32_t a, int32_t b) {
  int32_t s = g_scratch.prefix_leaf ? a : a + 1;
  if (s >= b) return kHeaderSize;
  return kHeaderSize + g_scratch.prefix[b] - g_scratch.prefix[s] +
         (Shared(s) ? g_scratch.slots[s].klen : 0);
}

// Writes slots [a, b) into node data d (header fields other than the sibling
// links, entries, keys packed at the end, zeros between).
void Encode(uint8_t* d, int32_t block_size, bool leaf, int32_t a, int32_t b) {
  int32_t es = leaf ? kLeafEntry : kInnerEntry;
  int32_t first = leaf ? a : a + 1;
  int32_t count = b - first;
  Wr32(d + kLowPath, leaf ? -1 : g_scratch.slots[a].child);
  Wr16(d + kCount, count);
  int32_t pos = block_size;
  int32_t next_off = -1;
  for (int32_t i = b - 1; i >= first; --i) {
    const Slot& s = g_scratch.slots[i];
    int32_t off;
    if (i < b - 1 && SameKey(i, i + 1)) {
      off = next_off;
    } else {
      pos -= s.klen;
      if (s.klen > 0) std::memcpy(d + pos, g_scratch.keys + s.koff, static_cast<size_t>(s.klen));
      off = pos;
    }
    uint8_t* e = d + kHeaderSize + (i - first) * es;
    Wr16(e, off);
    Wr16(e + 2, s.klen);
    Wr32(e + 4, s.item);
    if (!leaf) Wr32(e + 8, s.child);
    next_off = off;
  }
  Wr16(d + kKeyStart, pos);
  int32_t end = kHeaderSize + count * es;
  if (pos > end) std::memset(d + end, 0, static_cast<size_t>(pos - end));
  lrubuffer(d)->checked = 1;
}

// ---- blocks ------------------------------------------------------------------

// Takes the head of the unused chain or appends a block; returns it pinned
// and zero-filled.
uint8_t* NewBlock(Op& op, int32_t* block) {
  OpenFile* f = op.f;
  Control& c = f->ctl;
  if (c.unused != 0) {
    int32_t b = c.unused;
    if (b < 1 || b > c.highest) {
      Fail(CBE_CORRUPT, CBC_NEW_BLOCK);
      return nullptr;
    }
    uint8_t* d = lruget(f->lru, b);
    if (!d) {
      Fail(CBE_GET_EMPTY, CBC_NEW_BLOCK);
      return nullptr;
    }
    int32_t next = Rd32(d + kLeft);
    if (Rd32(d + kLowPath) != 0 || next < 0 || next > c.highest || next == b) {
      lrurelease(f->lru, d);
      Fail(CBE_CORRUPT, CBC_NEW_BLOCK);
      return nullptr;
    }
    c.unused = next;
    std::memset(d, 0, static_cast<size_t>(op.b));
    lrubuffer(d)->checked = 0;
    *block = b;
    return d;
  }
  if ((static_cast<int64_t>(c.highest) + 2) * op.b > INT32_MAX) {
    Fail(CBE_GET_EMPTY, CBC_NEW_BLOCK);
    return nullptr;
  }
  int32_t b = c.highest + 1;
  uint8_t* d = lruempty(f->lru, b);
  if (!d) {
    Fail(CBE_GET_EMPTY, CBC_NEW_BLOCK);
    return nullptr;
  }
  // Written at once so that the file grows now. When that write fails the
  // block stays dirty in the pool and reaches the disk with the next flush
  // (which reports the failure if it persists): failing here instead could
  // leave a split done on one level and missing on the next. Inside a
  // journal transaction the write would only collect zeros beside the
  // block's real bytes, which the commit collects anyway: it stays dirty.
  lruput(f->lru, d, jnl::Active(f->journal) ? 0 : 1);
  c.highest = b;
  d = lruget(f->lru, b);
  if (!d) {
    Fail(CBE_GET_EMPTY, CBC_NEW_BLOCK);
    return nullptr;
  }
  *block = b;
  return d;
}

// Sets the sibling link at `field` (kLeft or kRight) of node `block` to `to`.
int SetLink(OpenFile* f, int32_t block, bool leaf, int field, int32_t to, int context) {
  uint8_t* d = GetNode(f, block, leaf ? 1 : 0, context);
  if (!d) return -1;
  Wr32(d + field, to);
  PutDirty(f, d);
  return 1;
}

// Unlinks a node from its level's chain and puts it at the head of the
// unused chain.
int FreeBlock(Op& op, int32_t block, int context) {
  OpenFile* f = op.f;
  uint8_t* d = GetNode(f, block, -1, context);
  if (!d) return -1;
  bool leaf = IsLeaf(d);
  int32_t left = Rd32(d + kLeft), right = Rd32(d + kRight);
  if ((left && SetLink(f, left, leaf, kRight, right, CBC_FIX_RIGHT) != 1) ||
      (right && SetLink(f, right, leaf, kLeft, left, CBC_FIX_LEFT) != 1)) {
    Release(f, d);
    return -1;
  }
  if (leaf) {
    if (f->ctl.first_leaf == block) f->ctl.first_leaf = right;
    if (f->ctl.last_leaf == block) f->ctl.last_leaf = left;
  }
  Wr32(d + kLowPath, 0);
  Wr32(d + kLeft, f->ctl.unused);
  Wr16(d + kCount, 0);
  std::memset(d + kHeaderSize, 0, static_cast<size_t>(op.b - kHeaderSize));
  lrubuffer(d)->checked = 0;
  PutDirty(f, d);
  f->ctl.unused = block;
  return 1;
}

int WriteNode(Op& op, int32_t block, bool leaf, int32_t a, int32_t b, int context) {
  uint8_t* d = GetNode(op.f, block, leaf ? 1 : 0, context);
  if (!d) return -1;
  Encode(d, op.b, leaf, a, b);
  PutDirty(op.f, d);
  return 1;
}

// The first pair below node `block` (at `level`, 0 = leaf), appended to the
// key scratch: *koff, *klen, *item.
int LowPath(Op& op, int32_t block, int level, int32_t* koff, int32_t* klen, int32_t* item) {
  for (int l = level; l >= 0; --l) {
    uint8_t* d = GetNode(op.f, block, l == 0 ? 1 : 0, CBC_LOW_PATH_LEAF);
    if (!d) return -1;
    if (l == 0) {
      if (Count(d) < 1) {
        Release(op.f, d);
        Fail(CBE_CORRUPT, CBC_LOW_PATH_LEAF);
        return -1;
      }
      const uint8_t* e = Entry(d, 0);
      *koff = AddKey(d + EKeyOff(e), EKeyLen(e));
      *klen = EKeyLen(e);
      *item = EItem(e);
      Release(op.f, d);
      if (*koff < 0) {
        Fail(CBE_CORRUPT, CBC_LOW_PATH_LEAF);
        return -1;
      }
      return 1;
    }
    int32_t next = Rd32(d + kLowPath);
    Release(op.f, d);
    block = next;
  }
  Fail(CBE_CORRUPT, CBC_LOW_PATH_LEAF);
  return -1;
}

// Gives slot i (of a list at `level`) its key: the low path value of its child.
int EnsureKey(Op& op, int32_t i, int level) {
  Slot& s = g_scratch.slots[i];
  if (s.koff >= 0) return 1;
  int32_t koff, klen, item;
  if (LowPath(op, s.child, level - 1, &koff, &klen, &item) != 1) return -1;
  Slot& again = g_scratch.slots[i];
  again.koff = koff;
  again.klen = klen;
  again.item = item;
  return 1;
}

int ListOverflow(int context) {
  Fail(CBE_CORRUPT, context);
  return -1;
}

// Appends the slots of node `block` (a leaf or an inner node as `leaf`
// says) to the list: 1, or -1 with the error set under `context`.
int AppendNode(Op& op, int32_t block, bool leaf, int context) {
  uint8_t* d = GetNode(op.f, block, leaf ? 1 : 0, context);
  if (!d) return -1;
  bool ok = Decode(d);
  Release(op.f, d);
  return ok ? 1 : ListOverflow(context);
}

// Child block at slot k of an inner node.
int32_t ChildAt(const uint8_t* d, int32_t k) {
  return k == 0 ? Rd32(d + kLowPath) : EChild(Entry(d, k - 1));
}

// The level's node's neighbours under the same parent (0: none there).
int Neighbours(Op& op, int level, int context, int32_t* left, int32_t* right) {
  uint8_t* p = GetNode(op.f, op.Block(level + 1), 0, context);
  if (!p) return -1;
  int32_t s = op.SlotInParent(level);
  int32_t count = Count(p);
  *right = s < count ? ChildAt(p, s + 1) : 0;
  *left = s > 0 && s <= count ? ChildAt(p, s - 1) : 0;
  Release(op.f, p);
  return 1;
}

// ---- placing a node's new content ----------------------------------------------

// Puts a block taken by NewBlock back at the head of the unused chain.
void ReturnBlock(Op& op, int32_t block) {
  uint8_t* d = lruget(op.f->lru, block);
  if (!d) return;
  std::memset(d, 0, static_cast<size_t>(op.b));
  Wr32(d + kLeft, op.f->ctl.unused);
  lrubuffer(d)->checked = 0;
  PutDirty(op.f, d);
  op.f->ctl.unused = block;
}

// Takes n blocks up front, so that a split that cannot get its blocks fails
// before it changes anything; on failure the ones taken go back.
int TakeBlocks(Op& op, int n, int32_t* blocks) {
  for (int i = 0; i < n; ++i) {
    uint8_t* d = NewBlock(op, &blocks[i]);
    if (!d) {
      auto saved = SaveCbNumbers();
      while (i-- > 0) ReturnBlock(op, blocks[i]);
      RestoreCbNumbers(saved);
      return -1;
    }
    PutDirty(op.f, d);
  }
  return 1;
}

// Writes the list cut at starts[] into `block` and the k-1 blocks fresh[] as
// its new right siblings; the separators of the new nodes go to g_scratch.seps.
int WriteParts(Op& op, int32_t block, int level, const int32_t* starts, int k,
               const int32_t* fresh) {
  OpenFile* f = op.f;
  bool leaf = level == 0;
  g_scratch.nseps = 0;
  for (int j = 1; j < k; ++j)
    if (EnsureKey(op, starts[j], level) != 1) return -1;
  uint8_t* d = GetNode(f, block, leaf ? 1 : 0, CBC_INSERT_KEY);
  if (!d) return -1;
  int32_t old_right = Rd32(d + kRight);
  Encode(d, op.b, leaf, 0, starts[1]);
  Wr32(d + kRight, fresh[0]);
  PutDirty(f, d);
  int32_t prev = block;
  for (int j = 1; j < k; ++j) {
    int32_t nb = fresh[j - 1];
    uint8_t* n = lruget(f->lru, nb);
    if (!n) {
      Fail(CBE_GET_EMPTY, CBC_NEW_BLOCK);
      return -1;
    }
    Wr32(n + kLeft, prev);
    Wr32(n + kRight, j + 1 < k ? fresh[j] : old_right);
    int32_t end = j + 1 < k ? starts[j + 1] : g_scratch.n;
    Encode(n, op.b, leaf, starts[j], end);
    PutDirty(f, n);
    const Slot& s = g_scratch.slots[starts[j]];
    NewSep& sep = g_scratch.seps[g_scratch.nseps++];
    sep.block = nb;
    sep.item = s.item;
    sep.klen = s.klen;
    if (s.klen > 0) std::memcpy(sep.key, g_scratch.keys + s.koff, static_cast<size_t>(s.klen));
    prev = nb;
  }
  if (old_right && SetLink(f, old_right, leaf, kLeft, prev, CBC_FIX_LEFT) != 1) return -1;
  if (leaf && f->ctl.last_leaf == block) f->ctl.last_leaf = prev;
  return 1;
}

// Cuts the list into as few pieces as fit (two pieces balanced by bytes).
int CutPoints(Op& op, int32_t* starts) {
  int k = 1;
  starts[0] = 0;
  int32_t a = 0;
  while (true) {
    int32_t b = a + 1;
    while (b < g_scratch.n && Size(a, b + 1) <= op.b) ++b;
    if (b >= g_scratch.n) break;
    if (k >= kMaxParts) return -1;
    starts[k++] = b;
    a = b;
  }
  if (k == 2) {
    int32_t best = -1, best_diff = INT32_MAX;
    for (int32_t m = 1; m < g_scratch.n; ++m) {
      int32_t l = Size(0, m), r = Size(m, g_scratch.n);
      if (l > op.b || r > op.b) continue;
      int32_t diff = l > r ? l - r : r - l;
      if (diff < best_diff) {
        best_diff = diff;
        best = m;
      }
    }
    if (best > 0) starts[1] = best;
  }
  return k;
}

// A new root (block root_block, already taken) above `old_root` holding the
// separators in g_scratch.seps; when that root overflows it is split in turn and
// another root goes above it.
int GrowRoot(Op& op, int32_t old_root, int old_level, int32_t root_block) {
  OpenFile* f = op.f;
  while (g_scratch.nseps > 0) {
    int32_t nb = root_block;
    uint8_t* d = lruget(f->lru, nb);
    if (!d) {
      Fail(CBE_GET_EMPTY, CBC_NEW_ROOT);
      return -1;
    }
    ClearList();
    PushSlot({-1, 0, 0, old_root});
    for (int i = 0; i < g_scratch.nseps; ++i) {
      Slot sep;
      if (!SeparatorSlot(i, &sep) || !PushSlot(sep)) {
        Release(f, d);
        return ListOverflow(CBC_NEW_ROOT);
      }
    }
    g_scratch.nseps = 0;
    ComputePrefix(false);
    bool fits = Size(0, g_scratch.n) <= op.b;
    Wr32(d + kLeft, 0);
    Wr32(d + kRight, 0);
    Encode(d, op.b, false, 0, fits ? g_scratch.n : 1);
    PutDirty(f, d);
    f->ctl.root = nb;
    f->ctl.depth += 1;
    if (!fits) {
      int32_t starts[kMaxParts];
      int32_t fresh[kMaxParts];
      int k = CutPoints(op, starts);
      if (k < 2) return ListOverflow(CBC_NEW_ROOT);
      if (TakeBlocks(op, k, fresh) != 1) return -1;
      if (WriteParts(op, nb, old_level + 1, starts, k, fresh) != 1) return -1;
      root_block = fresh[k - 1];
    }
    old_root = nb;
    ++old_level;
  }
  return 1;
}

int TryShiftRight(Op& op, int level, int32_t node, int32_t right, Report* out) {
  bool leaf = level == 0;
  int32_t n0 = g_scratch.n, keys0 = g_scratch.keys_used;
  if (AppendNode(op, right, leaf, CBC_SHIFT_RIGHT) != 1) return -1;
  if (!leaf && EnsureKey(op, n0, level) != 1) return -1;
  ComputePrefix(leaf);
  int32_t m = n0 - 1;
  while (m >= 1 && Size(0, m) > op.b) --m;
  if (m >= 1 && Size(m, g_scratch.n) <= op.b) {
    if (WriteNode(op, node, leaf, 0, m, CBC_MOVE_RIGHT) != 1) return -1;
    if (WriteNode(op, right, leaf, m, g_scratch.n, CBC_MOVE_RIGHT) != 1) return -1;
    AddRefresh(out, right);
    return 1;
  }
  g_scratch.n = n0;
  g_scratch.keys_used = keys0;
  ComputePrefix(leaf);
  return 0;
}

int TryShiftLeft(Op& op, int level, int32_t node, int32_t left, Report* out) {
  bool leaf = level == 0;
  int32_t n0 = g_scratch.n, keys0 = g_scratch.keys_used;
  Slot first = g_scratch.slots[0];
  if (AppendNode(op, left, leaf, CBC_SHIFT_LEFT) != 1) return -1;
  int32_t nl = g_scratch.n - n0;
  std::rotate(g_scratch.slots, g_scratch.slots + n0, g_scratch.slots + g_scratch.n);
  if (!leaf && EnsureKey(op, nl, level) != 1) return -1;
  ComputePrefix(leaf);
  int32_t m = nl + 1;
  while (m <= g_scratch.n - 1 && Size(m, g_scratch.n) > op.b) ++m;
  if (m <= g_scratch.n - 1 && Size(0, m) <= op.b) {
    if (WriteNode(op, left, leaf, 0, m, CBC_MOVE_LEFT) != 1) return -1;
    if (WriteNode(op, node, leaf, m, g_scratch.n, CBC_MOVE_LEFT) != 1) return -1;
    AddRefresh(out, node);
    return 1;
  }
  std::rotate(g_scratch.slots, g_scratch.slots + nl, g_scratch.slots + g_scratch.n);
  g_scratch.n = n0;
  g_scratch.slots[0] = first;
  g_scratch.keys_used = keys0;
  ComputePrefix(leaf);
  return 0;
}

// Stores the list as the new content of the level's node: in place when it
// fits, else by moving entries to a sibling under the same parent, else by
// splitting (and growing the root when the node was the root).
int Place(Op& op, int level, bool first_changed, Report* out) {
  bool leaf = level == 0;
  int32_t node = op.Block(level);
  *out = Report{};
  g_scratch.nseps = 0;
  bool is_root = node == op.f->ctl.root;
  if (first_changed && !is_root) AddRefresh(out, node);
  ComputePrefix(leaf);
  if (Size(0, g_scratch.n) <= op.b)
    return WriteNode(op, node, leaf, 0, g_scratch.n, CBC_INSERT_KEY);
  if (!is_root) {
    int32_t left, right;
    if (Neighbours(op, level, CBC_SAME_PARENT, &left, &right) != 1) return -1;
    if (right) {
      int r = TryShiftRight(op, level, node, right, out);
      if (r != 0) return r;
    }
    if (left) {
      int r = TryShiftLeft(op, level, node, left, out);
      if (r != 0) return r;
    }
  }
  int32_t starts[kMaxParts];
  int k = CutPoints(op, starts);
  if (k < 2) return ListOverflow(CBC_NODE_SPACE);
  int32_t fresh[kMaxParts];
  if (TakeBlocks(op, is_root ? k : k - 1, fresh) != 1) return -1;
  if (WriteParts(op, node, level, starts, k, fresh) != 1) return -1;
  if (is_root) return GrowRoot(op, node, level, fresh[k - 1]);
  return 1;
}

// Joins a small node with a neighbour under the same parent (deletes only).
int JoinCheck(Op& op, int level, Report* out) {
  bool leaf = level == 0;
  int32_t node = op.Block(level);
  // The descent's root has no neighbours (it may have just split into a new
  // root's children; those are balanced already).
  if (node == op.f->ctl.root || level + 1 >= op.depth) return 1;
  int32_t bound = (3 * op.b - 48) / 4;
  uint8_t* d = GetNode(op.f, node, leaf ? 1 : 0, CBC_JOIN);
  if (!d) return -1;
  int32_t used = kHeaderSize + Count(d) * EntrySize(d) + (op.b - Rd16(d + kKeyStart));
  Release(op.f, d);
  if (used >= bound) return 1;
  int32_t left, right;
  if (Neighbours(op, level, CBC_JOIN, &left, &right) != 1) return -1;

  // Appends node `b`'s slots to the list; true when the joined list fits
  // under the bound (or both are inner nodes without separators).
  auto join_fits = [&](int32_t b, int32_t* appended_at) -> int {
    int32_t before = g_scratch.n;
    if (AppendNode(op, b, leaf, CBC_JOIN) != 1) return -1;
    if (!leaf && EnsureKey(op, before, level) != 1) return -1;
    *appended_at = before;
    ComputePrefix(leaf);
    bool both_bare = !leaf && before == 1 && g_scratch.n - before == 1;
    return (Size(0, g_scratch.n) < bound || both_bare) ? 1 : 0;
  };

  ClearList();
  int32_t at;
  if (left) {
    if (AppendNode(op, left, leaf, CBC_JOIN) != 1) return -1;
    int r = join_fits(node, &at);
    if (r != 1) return r == 0 ? 1 : -1;
    if (WriteNode(op, left, leaf, 0, g_scratch.n, CBC_JOIN) != 1) return -1;
    if (FreeBlock(op, node, CBC_JOIN) != 1) return -1;
    out->node_freed = true;
    if (!right) return 1;
    int32_t keep = g_scratch.n, keys = g_scratch.keys_used;
    r = join_fits(right, &at);
    if (r == -1) return -1;
    if (r == 0) {
      g_scratch.n = keep;
      g_scratch.keys_used = keys;
      return 1;
    }
    if (WriteNode(op, left, leaf, 0, g_scratch.n, CBC_JOIN) != 1) return -1;
    if (FreeBlock(op, right, CBC_JOIN) != 1) return -1;
    out->freed[out->nfreed++] = right;
    return 1;
  }
  if (op.SlotInParent(level) == 0 && right) {
    if (AppendNode(op, node, leaf, CBC_JOIN) != 1) return -1;
    int r = join_fits(right, &at);
    if (r != 1) return r == 0 ? 1 : -1;
    if (WriteNode(op, node, leaf, 0, g_scratch.n, CBC_JOIN) != 1) return -1;
    if (FreeBlock(op, right, CBC_JOIN) != 1) return -1;
    out->freed[out->nfreed++] = right;
  }
  return 1;
}

// Carries a level's report up the path.
int Propagate(Op& op, Report rep, bool deleting) {
  OpenFile* f = op.f;
  for (int level = 1; level < op.depth; ++level) {
    if (!rep.node_freed && rep.nfreed == 0 && rep.nrefresh == 0 && g_scratch.nseps == 0) break;
    int32_t parent = op.Block(level);
    int32_t child = op.Block(level - 1);
    ClearList();
    if (AppendNode(op, parent, false, CBC_RESYNC_PARENT) != 1) return -1;
    bool first_changed = false;
    // Children that went away lose their separators.
    for (int i = -1; i < rep.nfreed; ++i) {
      int32_t gone = i < 0 ? (rep.node_freed ? child : 0) : rep.freed[i];
      if (!gone) continue;
      int32_t k = FindChild(gone);
      if (k < 0) return ListOverflow(CBC_REMOVE_UNUSED);
      if (k == 0) first_changed = true;
      RemoveSlot(k);
    }
    // Children whose first pair changed get their separators rebuilt.
    for (int i = 0; i < rep.nrefresh; ++i) {
      if (IsFreed(rep, rep.refresh[i], child)) continue;
      int32_t k = FindChild(rep.refresh[i]);
      if (k < 0) return ListOverflow(CBC_SWAP_KEY);
      if (k == 0) {
        first_changed = true;
        continue;
      }
      g_scratch.slots[k].koff = -1;
      if (EnsureKey(op, k, level) != 1) return -1;
    }
    // New right siblings of the child get separators after it.
    if (g_scratch.nseps > 0) {
      int32_t k = FindChild(child);
      if (k < 0) return ListOverflow(CBC_RESYNC_PARENT);
      for (int i = 0; i < g_scratch.nseps; ++i) {
        Slot sep;
        if (!SeparatorSlot(i, &sep) || !InsertSlot(k + 1 + i, sep)) {
          return ListOverflow(CBC_RESYNC_PARENT);
        }
      }
      g_scratch.nseps = 0;
    }
    Report next{};
    if (g_scratch.n == 0) {
      if (FreeBlock(op, parent, CBC_REMOVE_UNUSED) != 1) return -1;
      if (parent == f->ctl.root) {
        f->ctl.root = 0;
        f->ctl.depth = 0;
      }
      next.node_freed = true;
    } else {
      if (Place(op, level, first_changed, &next) != 1) return -1;
      if (deleting && !next.node_freed && JoinCheck(op, level, &next) != 1) return -1;
    }
    rep = next;
  }
  return 1;
}

// A root without separators hands the root over to its only child.
int ShrinkRoot(Op& op) {
  Control& c = op.f->ctl;
  while (c.root != 0 && c.depth > 1) {
    uint8_t* d = GetNode(op.f, c.root, 0, CBC_REMOVE_ROOT);
    if (!d) return -1;
    int32_t n = Count(d), low = Rd32(d + kLowPath);
    Release(op.f, d);
    if (n > 0) break;
    if (FreeBlock(op, c.root, CBC_REMOVE_ROOT) != 1) return -1;
    c.root = low;
    c.depth -= 1;
  }
  return 1;
}

// Whether an entry next to position pos of leaf d (or across its ends)
// carries a key equal to `key`.
int NeighbourHasKey(Op& op, const uint8_t* d, int32_t pos, const uint8_t* key, int32_t len) {
  CbTree* t = op.t;
  auto equal_at = [&](const uint8_t* x, int32_t i) {
    const uint8_t* e = Entry(x, i);
    return t->compare(x + EKeyOff(e), EKeyLen(e), key, len) == 0;
  };
  int32_t n = Count(d);
  if (pos < n) {
    if (equal_at(d, pos)) return 1;
  } else if (int32_t right = Rd32(d + kRight)) {
    uint8_t* r = GetNode(op.f, right, 1, CBC_RIGHT_SIBLING);
    if (!r) return -1;
    bool eq = Count(r) > 0 && equal_at(r, 0);
    Release(op.f, r);
    if (eq) return 1;
  }
  if (pos > 0) {
    if (equal_at(d, pos - 1)) return 1;
  } else if (int32_t left = Rd32(d + kLeft)) {
    uint8_t* l = GetNode(op.f, left, 1, CBC_LEFT_SIBLING);
    if (!l) return -1;
    bool eq = Count(l) > 0 && equal_at(l, Count(l) - 1);
    Release(op.f, l);
    if (eq) return 1;
  }
  return 0;
}

void StartOp(Op& op, CbTree* t) {
  op.t = t;
  op.f = t->file;
  op.b = t->file->ctl.block_size;
  op.depth = t->file->ctl.depth;
  g_scratch.nseps = 0;
}

}  // namespace

bool AllocUpdateScratch(int32_t pool_block_size) {
  int32_t b = pool_block_size < kMaxBlock ? pool_block_size : kMaxBlock;
  g_scratch.slot_cap = 4 * (b / kLeafEntry + 2) + 16;
  g_scratch.key_cap = 16 * b;
  g_scratch.slots =
      static_cast<Slot*>(std::malloc(sizeof(Slot) * static_cast<size_t>(g_scratch.slot_cap)));
  g_scratch.prefix = static_cast<int32_t*>(
      std::malloc(sizeof(int32_t) * static_cast<size_t>(g_scratch.slot_cap + 1)));
  g_scratch.keys = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(g_scratch.key_cap)));
  g_scratch.new_keys = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(kMaxParts) * b));
  if (!g_scratch.slots || !g_scratch.prefix || !g_scratch.keys || !g_scratch.new_keys) {
    FreeUpdateScratch();
    return false;
  }
  for (int i = 0; i < kMaxParts; ++i)
    g_scratch.seps[i].key = g_scratch.new_keys + static_cast<size_t>(i) * b;
  return true;
}

void FreeUpdateScratch() {
  std::free(g_scratch.slots);
  std::free(g_scratch.prefix);
  std::free(g_scratch.keys);
  std::free(g_scratch.new_keys);
  g_scratch.slots = nullptr;
  g_scratch.prefix = nullptr;
  g_scratch.keys = nullptr;
  g_scratch.new_keys = nullptr;
  g_scratch.slot_cap = g_scratch.key_cap = 0;
}

// Results of the Do* functions: 1 done; -1 failed with nothing changed; -2
// failed after blocks changed (the changes are not undone); 3 (modify only)
// nothing to change.
int DoInsert(CbTree* t, const uint8_t* key, int32_t len, int32_t item, int dups) {
  Op op;
  StartOp(op, t);
  Control& c = op.f->ctl;
  if (c.root == 0) {
    int32_t nb;
    int32_t highest = c.highest;
    uint8_t* d = NewBlock(op, &nb);
    if (!d) {
      SetCbContext(CBC_FIRST_NODE);
      return c.highest != highest ? -2 : -1;
    }
    ClearList();
    PushSlot({AddKey(key, len), len, item, 0});
    Wr32(d + kLeft, 0);
    Wr32(d + kRight, 0);
    Encode(d, op.b, true, 0, 1);
    PutDirty(op.f, d);
    c.root = c.first_leaf = c.last_leaf = nb;
    c.depth = 1;
    c.count += 1;
    return 1;
  }
  int32_t pos;
  bool exact;
  uint8_t* d =
      Descend(t, key, len, item, op.path_blocks, op.path_slots, &pos, &exact, CBC_INSERT_KEY);
  if (!d) return -1;
  if (exact) {
    Release(op.f, d);
    Fail(CBE_DUP_PAIR, CBC_INSERT_KEY);
    return -1;
  }
  if (!dups) {
    int r = NeighbourHasKey(op, d, pos, key, len);
    if (r != 0) {
      Release(op.f, d);
      if (r == 1) Fail(CBE_DUP_KEY, CBC_INSERT_KEY);
      return -1;
    }
  }
  ClearList();
  bool ok = Decode(d);
  Release(op.f, d);
  int32_t koff = AddKey(key, len);
  if (!ok || koff < 0 || !InsertSlot(pos, {koff, len, item, 0}))
    return ListOverflow(CBC_INSERT_KEY);
  Report rep;
  if (Place(op, 0, pos == 0, &rep) != 1) return -2;
  if (Propagate(op, rep, false) != 1) return -2;
  c.count += 1;
  return 1;
}

int DoDelete(CbTree* t, const uint8_t* key, int32_t len, int32_t item) {
  Op op;
  StartOp(op, t);
  Control& c = op.f->ctl;
  if (c.root == 0) {
    Fail(CBE_EMPTY_TREE, CBC_DELETE_EMPTY);
    return -1;
  }
  StepCursorOff(t, key, len, item);
  int32_t pos;
  bool exact;
  uint8_t* d =
      Descend(t, key, len, item, op.path_blocks, op.path_slots, &pos, &exact, CBC_DELETE_KEY);
  if (!d) {
    if (cbgeterror() == CBE_CORRUPT) SetCbContext(CBC_DELETE_UNUSED);
    return -1;
  }
  if (!exact) {
    Release(op.f, d);
    Fail(CBE_NOT_FOUND, CBC_DELETE_KEY);
    return -1;
  }
  ClearList();
  bool ok = Decode(d);
  Release(op.f, d);
  if (!ok) return ListOverflow(CBC_DELETE_KEY);
  RemoveSlot(pos);
  Report rep{};
  int32_t leaf = op.Block(0);
  if (g_scratch.n == 0) {
    if (FreeBlock(op, leaf, CBC_DELETE_KEY) != 1) return -2;
    rep.node_freed = true;
    if (leaf == c.root) {
      c.root = c.first_leaf = c.last_leaf = 0;
      c.depth = 0;
    }
  } else {
    if (Place(op, 0, pos == 0, &rep) != 1) return -2;
    if (JoinCheck(op, 0, &rep) != 1) return -2;
  }
  if (Propagate(op, rep, true) != 1) return -2;
  if (ShrinkRoot(op) != 1) return -2;
  if (c.root == 0) c.first_leaf = c.last_leaf = c.depth = 0;
  c.count -= 1;
  return 1;
}

int DoModify(CbTree* t, const uint8_t* ok, int32_t ol, int32_t oi, const uint8_t* nk, int32_t nl,
             int32_t ni, int dups) {
  if (ComparePair(t, ok, ol, oi, nk, nl, ni) == 0) {
    StepCursorOff(t, ok, ol, oi);
    return 3;
  }
  Op op;
  StartOp(op, t);
  Control& c = op.f->ctl;
  if (c.root == 0) {
    Fail(CBE_NOT_FOUND, CBC_FIND_LEAF);
    return -1;
  }
  int32_t new_pos;
  bool exact;
  uint8_t* d =
      Descend(t, nk, nl, ni, op.path_blocks, op.path_slots, &new_pos, &exact, CBC_INSERT_KEY);
  if (!d) return -1;
  int32_t new_leaf = op.Block(0);
  if (exact) {
    Release(op.f, d);
    Fail(CBE_DUP_PAIR, CBC_INSERT_KEY);
    return -1;
  }
  if (!dups && t->compare(ok, ol, nk, nl) != 0) {
    int r = NeighbourHasKey(op, d, new_pos, nk, nl);
    if (r != 0) {
      Release(op.f, d);
      if (r == 1) Fail(CBE_DUP_KEY, CBC_INSERT_KEY);
      return -1;
    }
  }
  Release(op.f, d);
  int32_t old_pos;
  d = Descend(t, ok, ol, oi, op.path_blocks, op.path_slots, &old_pos, &exact, CBC_FIND_LEAF);
  if (!d) return -1;
  if (!exact) {
    Release(op.f, d);
    Fail(CBE_NOT_FOUND, CBC_FIND_LEAF);
    return -1;
  }
  StepCursorOff(t, ok, ol, oi);
  if (op.Block(0) == new_leaf) {
    // Both pairs belong to this leaf: change it in place.
    ClearList();
    bool decoded = Decode(d);
    Release(op.f, d);
    if (!decoded) return ListOverflow(CBC_INSERT_KEY);
    RemoveSlot(old_pos);
    int32_t at = old_pos < new_pos ? new_pos - 1 : new_pos;
    int32_t koff = AddKey(nk, nl);
    if (koff < 0 || !InsertSlot(at, {koff, nl, ni, 0})) return ListOverflow(CBC_INSERT_KEY);
    Report rep;
    if (Place(op, 0, old_pos == 0 || at == 0, &rep) != 1) return -2;
    if (Propagate(op, rep, false) != 1) return -2;
    return 1;
  }
  Release(op.f, d);
  SetCbFunction(CBF_DELETE);
  int r = DoDelete(t, ok, ol, oi);
  if (r != 1) return -2;
  SetCbFunction(CBF_INSERT);
  r = DoInsert(t, nk, nl, ni, 1);
  SetCbFunction(CBF_MODIFY);
  return r == 1 ? 1 : -2;
}

}  // namespace nvstore::bt
