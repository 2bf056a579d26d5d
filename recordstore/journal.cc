// Write-ahead journal of a table (see journal.h for the interface).
//
// Why: a change of a table writes several blocks of the index file (a split,
// a join, the free-space map, the control record) and byte ranges of the
// data file. Written in place one by one, a process killed between two of
// them, or a power loss that keeps some and drops others, leaves a table
// whose index and records disagree. So a change is first written whole to
// the journal beside the table, made durable there with one flush, and only
// then written in place, where nothing needs to wait for the disk: the
// journal holds it until a checkpoint has made the files durable.
//
// Journal file (<table>.jnl), little-endian. It is made at its full size
// (kCapacity bytes, zeros past the header) and keeps it: a commit writes its
// record after the last one and flushes, and the flush covers that region
// alone, never the file's size or other metadata. It only grows when one
// record does not fit (a table open alone commits up to a few megabytes).
//
//   header, 64 bytes at offset 0 (written at a checkpoint, never by a commit)
//     off size field
//      0   4   "NVJH"
//      4   4   2 (format)
//      8   8   base seq: sequence number of the first record after the checkpoint
//     16   4   the index file's update counter at the checkpoint
//     20   4   1 when that counter is known (0: a journal made for an old table)
//     24   4   data end: the data file's committed size at the checkpoint ...
//     28   4   ... 1 when known (0 while a bulk build bypasses the journal)
//     32  28   zero
//     60   4   CRC-32 of bytes 0 ... 59
//   records from offset 64, one after the other, each one more in sequence:
//      0   4   "NVJR"
//      4   4   length of the record, header included
//      8   8   sequence number
//     16   4   number of images
//     20   4   the index file's update counter before the change
//     24   4   ... and after it
//     28   4   CRC-32 of bytes 0 ... 27 and of every byte from 32 to the end
//   then each image: 1 byte file (0 index, 1 data), 3 zero bytes, int32
//   offset, int32 length, the bytes. An empty image of the data file is the
//   data end mark: the data file's committed size after the change.
//   right after the last record, the applied mark, 16 bytes:
//      0   4   "NVJA", or "NVJE" once a checkpoint ended the round there
//      4   4   zero
//      8   8   sequence number of the record before it (written in place)
//
// The valid tail is found by reading: from the first record on, each record
// must carry the next sequence number and its checksum; the first one that
// does not ends the journal. Bytes past it (a torn record, records of an
// earlier round before the last checkpoint, zeros) can never pass: their
// sequence numbers are lower than the base or they fail the checksum.
//
// Commit of one change (under the table's write lock), and what a process
// killed after each step leaves:
//   0 a table open alone: the data file's appends ..... bytes past the data
//     are written in place and flushed                  end the header and
//                                                       records name: the next
//                                                       open cuts them off
//   1 the record is built ("record") .................. nothing
//   2 the record is written after the last one ........ a committed record
//     ("committed"), over the applied mark               (it is valid once
//                                                       written)
//   3 the journal is flushed ("durable"), the one ...... ditto, now durable
//     durable write
//   4 the images are written in place ("applying") .... ditto
//   5 the applied mark is written after the record .... a finished change
//     ("applied")
// Whoever takes the table's lock next reads on from the end of what it knew
// (one read, usually): a last record without its applied mark means that its
// writer died after step 2, and it is replayed in place before anything is
// read. A record that is cut short or fails its checksum is a torn tail and
// is dropped. Replaying writes the same images again, so it may repeat
// freely. A commit whose flush fails puts the applied mark back over its
// record, so that nobody replays a change its writer reported as failed.
//
// Power loss: the files in place are flushed only at a checkpoint, so after
// a power loss they may lack any change since the last one, in any mix.
// Hence opening a table replays every record since the last checkpoint (the
// journal is short: a checkpoint comes when it passes kCheckpointBytes and
// when the last handle of the table is closed). A checkpoint flushes the
// index file and the data file and only then starts the next round with a
// durable write of the header, after the round's end mark.
//
// A process learns of other processes' commits by reading on from the end
// it knew: the records it finds name the index file's update counter after
// them, and their images say what changed, so it drops only those blocks
// and pages. That read is skipped while the journal's change stamp (io.h)
// is the one the process saw last: a writer renews the stamp before it
// writes anything, so an unchanged stamp means an unchanged journal, also
// after a writer died. A round's end mark sends it to the header and on
// into the next round (a checkpoint changes no byte of the table); when it
// finds no mark at all (a torn record, or a checkpoint cut short), the
// header says which, and a process that missed records reads everything
// again and drops everything it held.
//
// A journal of format 1 (an earlier version: the header named the committed
// and the applied ends and every commit rewrote it) is replayed up to its
// committed end by the first process that opens the table for writing, and
// then starts over in this format at a checkpoint; a process that can only
// read uses it as it is, and refuses a table whose change waits in it.
#include "recordstore/journal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "page_cache.h"
#include "recordstore/io.h"

namespace nvstore::jnl {
namespace {

// Field offsets, as in the table above.
constexpr int32_t kHeaderSize = 64;
constexpr int32_t kHdrMagic = 0;
constexpr int32_t kHdrFormat = 4;
constexpr int32_t kHdrBaseSeq = 8;
constexpr int32_t kHdrCounter = 16;
constexpr int32_t kHdrCounterKnown = 20;
constexpr int32_t kHdrDataEnd = 24;
constexpr int32_t kHdrDataEndKnown = 28;
constexpr int32_t kHdrCrc = 60;  // of bytes 0 ... kHdrCrc - 1
constexpr uint32_t kFormat = 2;
constexpr int32_t kFirstRecord = kHeaderSize;

// The header of format 1, which named the ends of the records itself.
namespace v1 {
constexpr uint32_t kFormat = 1;
constexpr int32_t kNextSeq = 16;
constexpr int32_t kApplySeq = 24;
constexpr int32_t kCommitEnd = 32;
constexpr int32_t kAppliedEnd = 36;
constexpr int32_t kCounter = 40;
constexpr int32_t kCounterKnown = 44;
constexpr int32_t kCrc = 48;  // of bytes 0 ... 47
constexpr int32_t kDataEnd = 52;
constexpr int32_t kDataEndKnown = 56;
constexpr int32_t kDataCrc = 60;  // of bytes 52 ... 59
}  // namespace v1

constexpr int32_t kRecordHead = 32;
constexpr int32_t kRecMagic = 0;
constexpr int32_t kRecLength = 4;
constexpr int32_t kRecSeq = 8;
constexpr int32_t kRecImages = 16;
constexpr int32_t kRecBaseCounter = 20;
constexpr int32_t kRecNewCounter = 24;
constexpr int32_t kRecCrc = 28;  // of bytes 0 ... kRecCrc - 1 and kRecordHead ... the end

constexpr int32_t kImageHead = 12;
constexpr int32_t kImgFile = 0;  // kIndexFile or kDataFile, then three zero bytes
constexpr int32_t kImgOffset = 4;
constexpr int32_t kImgLength = 8;
constexpr uint8_t kIndexFile = 0;
constexpr uint8_t kDataFile = 1;

constexpr int32_t kMarkSize = 16;
constexpr int32_t kMarkMagic = 0;
constexpr int32_t kMarkSeq = 8;

// The journal's size from its creation on: a round of records up to the
// checkpoint bound, and room for the record that passes it.
constexpr int32_t kCapacity = kCheckpointBytes + (int32_t{128} << 10);
// Reading on from a known end reads this much at once: the records of a
// few commits of a shared table and the mark after them.
constexpr int32_t kScanChunk = 8192;

constexpr uint32_t kHeaderMagic = 0x484A564E;  // "NVJH"
constexpr uint32_t kRecordMagic = 0x524A564E;  // "NVJR"
constexpr uint32_t kMarkMagic32 = 0x414A564E;  // "NVJA"
constexpr uint32_t kRoundEndMagic = 0x454A564E;  // "NVJE"

// CRC-32 (the common polynomial 0xEDB88320), eight bytes a step: table k
// gives the CRC of a byte followed by k zero bytes.
uint32_t g_crc_tables[8][256];
bool g_crc_ready = false;

void MakeCrcTables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_crc_tables[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int t = 1; t < 8; ++t) {
      uint32_t prev = g_crc_tables[t - 1][i];
      g_crc_tables[t][i] = g_crc_tables[0][prev & 0xFF] ^ (prev >> 8);
    }
  }
  g_crc_ready = true;
}

uint32_t Crc(uint32_t crc, const uint8_t* p, size_t n) {
  if (!g_crc_ready) MakeCrcTables();
  const auto& t = g_crc_tables;
  crc = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The checksum of a record of len bytes: its head up to the checksum field,
// then everything after the head.
uint32_t RecordCrc(const uint8_t* rec, size_t len) {
  uint32_t crc = Crc(0, rec, kRecCrc);
  return Crc(crc, rec + kRecordHead, len - kRecordHead);
}

// Writes an image's head: file, three zero bytes, offset, length.
void PutImageHead(uint8_t* p, uint8_t file, int32_t offset, int32_t length) {
  p[kImgFile] = file;
  p[kImgFile + 1] = p[kImgFile + 2] = p[kImgFile + 3] = 0;
  Put32(p + kImgOffset, static_cast<uint32_t>(offset));
  Put32(p + kImgLength, static_cast<uint32_t>(length));
}

StepHook g_hook = nullptr;
void Step(const char* name) {
  if (g_hook) g_hook(name);
}

// Buffers kept from one transaction for the next are at most this big.
constexpr size_t kSpareLimit = size_t{8} << 20;
// A table open alone writes its data file's appends in place during the
// transaction once the collected images reach this many bytes (below the
// B+tree layer's gathering bound, so that appends alone never call for a
// commit); its index file's appends skip the record when they are at least
// this many.
constexpr int64_t kEarlyAppendBytes = int64_t{256} << 10;

// Writes collected for one file during a transaction: non-overlapping,
// non-adjacent extents by offset.
struct Overlay {
  int32_t handle = -1;
  int32_t real_size = -1;  // size of the file on disk, read once per transaction
  // End of the appends already written in place during the transaction
  // (WriteAt, a table open alone): the file holds them, the extents do not.
  int64_t written_end = -1;
  int64_t bytes = 0;       // sum of the extents' lengths
  std::map<int32_t, std::vector<uint8_t>> extents;
  // The biggest extent's buffer of the last transaction, emptied, for the
  // next one's first new extent: a run of appends (a bulk load's records)
  // then grows without copying, and its memory is not taken and given back
  // again at every commit.
  std::vector<uint8_t> spare;

  void Clear() {
    auto biggest = extents.end();
    for (auto it = extents.begin(); it != extents.end(); ++it) {
      if (biggest == extents.end() || it->second.capacity() > biggest->second.capacity()) {
        biggest = it;
      }
    }
    if (biggest != extents.end() && biggest->second.capacity() > spare.capacity() &&
        biggest->second.capacity() <= kSpareLimit) {
      spare = std::move(biggest->second);
      spare.clear();
    }
    extents.clear();
    real_size = -1;
    written_end = -1;
    bytes = 0;
  }

  // The file's size with what this transaction wrote in place.
  int64_t DiskEnd() const { return std::max<int64_t>(real_size, written_end); }

  void Put(int32_t off, int32_t n, const uint8_t* data) {
    int64_t start = off, end = static_cast<int64_t>(off) + n;
    auto first = extents.upper_bound(off);
    if (first != extents.begin()) {
      auto prev = std::prev(first);
      int64_t prev_end = prev->first + static_cast<int64_t>(prev->second.size());
      if (prev_end >= start) {
        // A write inside or at the end of one extent that does not reach
        // the next one (the common case: a block written again, records
        // appended one after the other) is copied in place; the vector grows
        // geometrically, so a long run of appends stays linear.
        if (first == extents.end() || first->first > end) {
          std::vector<uint8_t>& v = prev->second;
          if (start == prev_end) {
            v.insert(v.end(), data, data + n);  // an append: no zero-filling first
            bytes += n;
            return;
          }
          if (end > prev_end) {
            bytes += end - prev_end;
            v.resize(static_cast<size_t>(end - prev->first));
          }
          std::memcpy(v.data() + (start - prev->first), data, static_cast<size_t>(n));
          return;
        }
        first = prev;
      }
    }
    if (first == extents.end() || first->first > end) {
      // Touches no extent: a new one, copied once.
      std::vector<uint8_t> v;
      if (spare.capacity() >= static_cast<size_t>(n)) v.swap(spare);
      v.assign(data, data + n);
      extents.emplace(off, std::move(v));
      bytes += n;
      return;
    }
    auto last = first;
    int64_t new_start = start, new_end = end;
    while (last != extents.end() && last->first <= end) {
      new_start = std::min<int64_t>(new_start, last->first);
      new_end = std::max<int64_t>(new_end, last->first + static_cast<int64_t>(last->second.size()));
      ++last;
    }
    std::vector<uint8_t> merged(static_cast<size_t>(new_end - new_start));
    for (auto it = first; it != last; ++it) {
      std::memcpy(merged.data() + (it->first - new_start), it->second.data(), it->second.size());
      bytes -= static_cast<int64_t>(it->second.size());
    }
    bytes += new_end - new_start;
    std::memcpy(merged.data() + (start - new_start), data, static_cast<size_t>(n));
    extents.erase(first, last);
    extents.emplace(static_cast<int32_t>(new_start), std::move(merged));
  }

  // Put, taking the buffer over when the bytes touch no extent.
  void Adopt(int32_t off, std::vector<uint8_t>&& data) {
    const int64_t end = static_cast<int64_t>(off) + static_cast<int64_t>(data.size());
    auto next = extents.lower_bound(off);
    bool alone = next == extents.end() || next->first > end;
    if (alone && next != extents.begin()) {
      auto prev = std::prev(next);
      alone = prev->first + static_cast<int64_t>(prev->second.size()) < off;
    }
    if (!alone) {
      Put(off, static_cast<int32_t>(data.size()), data.data());
      return;
    }
    bytes += static_cast<int64_t>(data.size());
    extents.emplace(off, std::move(data));
  }

  // Cuts the extent that holds both byte at - 1 and byte at in two there,
  // so that what lies past a file's old end is an extent of its own.
  void SplitAt(int32_t at) {
    auto it = extents.upper_bound(at);
    if (it == extents.begin()) return;
    --it;
    const int64_t start = it->first, end = start + static_cast<int64_t>(it->second.size());
    if (start >= at || end <= at) return;
    // The part past the end is usually the bigger one (a bulk load's new
    // blocks): it keeps the buffer and the few bytes before move out.
    std::vector<uint8_t>& whole = it->second;
    const auto cut = whole.begin() + (at - start);
    std::vector<uint8_t> head(whole.begin(), cut);
    whole.erase(whole.begin(), cut);
    std::vector<uint8_t> tail = std::move(whole);
    it->second = std::move(head);
    extents.emplace(at, std::move(tail));
  }

  // Whether [from, to) is covered by extents without a gap.
  bool Covers(int64_t from, int64_t to) const {
    if (from >= to) return true;
    auto it = extents.upper_bound(static_cast<int32_t>(from));
    if (it == extents.begin()) return false;
    --it;
    int64_t reach = it->first + static_cast<int64_t>(it->second.size());
    return reach >= to;  // extents never touch, so one extent must cover it all
  }

  int64_t End() const {
    if (extents.empty()) return 0;
    auto it = std::prev(extents.end());
    return it->first + static_cast<int64_t>(it->second.size());
  }

  void Patch(int32_t off, int32_t n, uint8_t* buf) const {
    int64_t start = off, end = static_cast<int64_t>(off) + n;
    auto it = extents.upper_bound(off);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->first < end; ++it) {
      int64_t es = it->first, ee = es + static_cast<int64_t>(it->second.size());
      int64_t s = std::max(es, start), e = std::min(ee, end);
      if (s < e) {
        std::memcpy(buf + (s - start), it->second.data() + (s - es), static_cast<size_t>(e - s));
      }
    }
  }
};

}  // namespace

// What the journal holds, as this process last read or wrote it. `hdr`
// names the records' ends and what the last one left; `ckpt` is what the
// header on disk says (the state at the last checkpoint).
struct Header {
  uint64_t base_seq = 1;      // sequence number of the record at the first record offset
  int32_t commit_end = 0;     // end of the last committed record
  int32_t applied_end = 0;    // end of the last record known to be applied in place
  int32_t counter = 0;        // the index file's update counter after the last committed change
  int32_t counter_known = 0;  // 0 until a writer stored a counter
  int32_t data_end = 0;       // the data file's committed size ...
  int32_t data_end_known = 0;  // ... when 1 (see CutDataTail)
};

struct Journal {
  std::string path;
  int32_t handle = -1;
  bool writable = false;
  bool exclusive = false;  // the table is open in this process alone
  int32_t index_handle = -1;
  int32_t data_handle = -1;
  uint32_t format = kFormat;  // of the header on disk (v1::kFormat until converted)
  Header hdr;
  Header ckpt;
  uint64_t next_seq = 1;
  uint64_t apply_seq = 1;
  bool header_valid = false;
  // The journal file's change stamp when its state was last read or
  // written; 0: none (the next Check reads on).
  uint64_t seen_stamp = 0;
  int32_t file_size = 0;  // as last seen; the file only grows
  // The index file's byte ranges (offset, length) that other processes'
  // records changed since the B+tree layer last took them, read on by
  // Check; `changes_known` false: the journal was read anew since, and
  // anything may have changed.
  std::vector<std::pair<int32_t, int32_t>> index_changes;
  bool changes_known = false;
  // Bytes of the journal read ahead by the last scan (kScanChunk, more for
  // a big record), from scan_at.
  std::vector<uint8_t> scan;
  int32_t scan_at = 0;
  int32_t scan_len = 0;
  int depth = 0;
  Overlay files[2];  // 0 index file, 1 data file
  std::unique_ptr<uint8_t[]> record_buffer;  // where commits build their record
  size_t record_capacity = 0;
  // The data file's pages as this process last read them; dropped when the
  // journal shows another process's change (Refresh), when a journal is
  // replayed and when the file is cut; a write of this process drops the
  // pages it touches.
  std::unique_ptr<PageCache> pages;
};

namespace {

std::vector<Journal*> g_active;  // journals inside a transaction
std::vector<Journal*> g_cached;  // journals with a data file, and so its pages
int32_t g_page_limit = kDefaultPageLimit;

// The journal whose data file `handle` is (one table per file in a process).
Journal* CachedOf(int32_t handle) {
  for (Journal* j : g_cached) {
    if (j->data_handle == handle) return j;
  }
  return nullptr;
}

void ForgetPages(int32_t handle, int64_t from, int64_t to) {
  if (g_cached.empty()) return;
  if (Journal* j = CachedOf(handle)) j->pages->Forget(from, to);
}

void DropPages(Journal* j) {
  if (j->pages) j->pages->Clear();
}

Overlay* OverlayOf(int32_t handle) {
  for (Journal* j : g_active) {
    if (j->files[0].handle == handle) return &j->files[0];
    if (j->files[1].handle == handle) return &j->files[1];
  }
  return nullptr;
}

void EncodeHeader(const Journal* j, uint8_t out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  Put32(out + kHdrMagic, kHeaderMagic);
  Put32(out + kHdrFormat, kFormat);
  Put64(out + kHdrBaseSeq, j->ckpt.base_seq);
  Put32(out + kHdrCounter, static_cast<uint32_t>(j->ckpt.counter));
  Put32(out + kHdrCounterKnown, static_cast<uint32_t>(j->ckpt.counter_known));
  Put32(out + kHdrDataEnd, static_cast<uint32_t>(j->ckpt.data_end));
  Put32(out + kHdrDataEndKnown, static_cast<uint32_t>(j->ckpt.data_end_known));
  Put32(out + kHdrCrc, Crc(0, out, kHdrCrc));
}

void EncodeMark(uint8_t out[kMarkSize], uint64_t seq) {
  std::memset(out, 0, kMarkSize);
  Put32(out + kMarkMagic, kMarkMagic32);
  Put64(out + kMarkSeq, seq);
}

// A header of format 1: the ends it names become the state.
bool DecodeHeaderV1(Journal* j, const uint8_t in[kHeaderSize]) {
  if (Get32(in + v1::kCrc) != Crc(0, in, v1::kCrc)) return false;
  Header h;
  h.base_seq = Get64(in + kHdrBaseSeq);
  uint64_t next = Get64(in + v1::kNextSeq), apply = Get64(in + v1::kApplySeq);
  h.commit_end = static_cast<int32_t>(Get32(in + v1::kCommitEnd));
  h.applied_end = static_cast<int32_t>(Get32(in + v1::kAppliedEnd));
  h.counter = static_cast<int32_t>(Get32(in + v1::kCounter));
  h.counter_known = static_cast<int32_t>(Get32(in + v1::kCounterKnown));
  if (Get32(in + v1::kDataEndKnown) == 1 &&
      Get32(in + v1::kDataCrc) == Crc(0, in + v1::kDataEnd, v1::kDataCrc - v1::kDataEnd)) {
    h.data_end = static_cast<int32_t>(Get32(in + v1::kDataEnd));
    h.data_end_known = 1;
  }
  if (h.commit_end < kFirstRecord || h.applied_end < kFirstRecord ||
      h.applied_end > h.commit_end || next < h.base_seq || apply < h.base_seq || apply > next) {
    return false;
  }
  j->format = v1::kFormat;
  j->ckpt = h;
  j->hdr = h;
  j->next_seq = next;
  j->apply_seq = apply;
  return true;
}

// The header: the checkpoint's state, and the state itself before the
// records after it are read (records from the first record offset on).
bool DecodeHeader(Journal* j, const uint8_t in[kHeaderSize]) {
  if (Get32(in + kHdrMagic) != kHeaderMagic) return false;
  if (Get32(in + kHdrFormat) == v1::kFormat) return DecodeHeaderV1(j, in);
  if (Get32(in + kHdrFormat) != kFormat || Get32(in + kHdrCrc) != Crc(0, in, kHdrCrc)) {
    return false;
  }
  Header h;
  h.base_seq = Get64(in + kHdrBaseSeq);
  h.commit_end = h.applied_end = kFirstRecord;
  h.counter = static_cast<int32_t>(Get32(in + kHdrCounter));
  h.counter_known = Get32(in + kHdrCounterKnown) == 1 ? 1 : 0;
  h.data_end = static_cast<int32_t>(Get32(in + kHdrDataEnd));
  h.data_end_known = Get32(in + kHdrDataEndKnown) == 1 ? 1 : 0;
  if (h.base_seq == 0) return false;
  j->format = kFormat;
  j->ckpt = h;
  j->hdr = h;
  j->next_seq = j->apply_seq = h.base_seq;
  return true;
}

// Writes the header from `ckpt`. The first record of the round before
// stays as it is (a process that knew the journal up to it may still read
// it). Every write of the journal renews its change stamp first, so that a
// process that saw it before reads on, also when this writer dies before
// the write ends. REQUIRES: the table's write lock (or an exclusive table),
// so nobody writes the journal in between.
int WriteHeader(Journal* j) {
  uint8_t raw[kHeaderSize];
  EncodeHeader(j, raw);
  const uint64_t stamp = NewChangeStamp(j->handle);
  const bool written = sysio.syswriteat(j->handle, 0, kHeaderSize, raw) == 1;
  j->seen_stamp = written ? stamp : 0;
  if (written) j->format = kFormat;
  return written ? 1 : -1;
}

// The applied mark of the record that ends at `at` (sequence seq).
int WriteMark(Journal* j, int32_t at, uint64_t seq) {
  uint8_t raw[kMarkSize];
  EncodeMark(raw, seq);
  const uint64_t stamp = NewChangeStamp(j->handle);
  const bool written = sysio.syswriteat(j->handle, at, kMarkSize, raw) == 1;
  j->seen_stamp = written ? stamp : 0;
  return written ? 1 : -1;
}

void FreshHeader(Journal* j, uint64_t seq) {
  j->hdr.base_seq = seq;
  j->next_seq = seq;
  j->apply_seq = seq;
  j->hdr.commit_end = kFirstRecord;
  j->hdr.applied_end = kFirstRecord;
  j->ckpt = j->hdr;
}

// `n` bytes of the journal at `at`, from the bytes read ahead when they hold
// them, else read now (at least kScanChunk, up to the file's end). Null when
// the file ends before or the read fails.
const uint8_t* View(Journal* j, int32_t at, int32_t n) {
  if (at >= j->scan_at && static_cast<int64_t>(at) + n <= static_cast<int64_t>(j->scan_at) + j->scan_len) {
    return j->scan.data() + (at - j->scan_at);
  }
  if (at < 0 || n < 0 || static_cast<int64_t>(at) + n > INT32_MAX) return nullptr;
  if (at + n > j->file_size && (sysio.sysfilesize(j->handle, &j->file_size) != 1 ||
                                at + n > j->file_size)) {
    return nullptr;
  }
  const int32_t len = std::min(std::max(n, kScanChunk), j->file_size - at);
  if (j->scan.size() < static_cast<size_t>(len)) {
    try {
      j->scan.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  j->scan_len = 0;
  if (sysio.sysreadat(j->handle, at, len, j->scan.data()) != 1) return nullptr;
  j->scan_at = at;
  j->scan_len = len;
  return j->scan.data();
}

// Whether a record of len bytes (its head read, magic and sequence number
// checked) passes its checksum and its images lie inside it.
bool RecordSound(const uint8_t* rec, uint32_t len) {
  if (RecordCrc(rec, len) != Get32(rec + kRecCrc)) return false;
  uint32_t count = Get32(rec + kRecImages);
  size_t p = kRecordHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (p + kImageHead > len) return false;
    uint32_t n = Get32(rec + p + kImgLength);
    int32_t off = static_cast<int32_t>(Get32(rec + p + kImgOffset));
    if (rec[p + kImgFile] > kDataFile || off < 0 || n > len - p - kImageHead) return false;
    p += kImageHead + n;
  }
  return p == len;
}

// The record at `at` with sequence number seq and its length, read through
// View; null when there is none there (the valid tail ends before `at`).
// `bound`: no record reaches past it.
const uint8_t* RecordAt(Journal* j, int32_t at, uint64_t seq, int32_t bound, uint32_t* len) {
  if (bound - at < kRecordHead) return nullptr;
  const uint8_t* head = View(j, at, kRecordHead);
  if (!head || Get32(head + kRecMagic) != kRecordMagic || Get64(head + kRecSeq) != seq) {
    return nullptr;
  }
  *len = Get32(head + kRecLength);
  if (*len < kRecordHead || *len > static_cast<uint32_t>(bound - at)) return nullptr;
  const uint8_t* rec = View(j, at, static_cast<int32_t>(*len));
  return rec && RecordSound(rec, *len) ? rec : nullptr;
}

// The mark at `at` for the record with sequence number seq.
enum class Mark { kNone, kApplied, kRoundEnd };
Mark MarkAt(Journal* j, int32_t at, uint64_t seq) {
  const uint8_t* m = View(j, at, kMarkSize);
  if (!m || Get64(m + kMarkSeq) != seq) return Mark::kNone;
  const uint32_t magic = Get32(m + kMarkMagic);
  return magic == kMarkMagic32 ? Mark::kApplied
         : magic == kRoundEndMagic ? Mark::kRoundEnd
                                   : Mark::kNone;
}

// What a committed record leaves: the index file's update counter, and the
// data file's committed size when it carries a data end mark.
void NoteRecord(Header* h, const uint8_t* rec) {
  h->counter = static_cast<int32_t>(Get32(rec + kRecNewCounter));
  h->counter_known = 1;
  uint32_t count = Get32(rec + kRecImages);
  size_t p = kRecordHead;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = Get32(rec + p + kImgLength);
    if (n == 0 && rec[p + kImgFile] == kDataFile) {
      h->data_end = static_cast<int32_t>(Get32(rec + p + kImgOffset));
      h->data_end_known = 1;
    }
    p += kImageHead + n;
  }
}

// What another process's record changed: the index file's ranges are kept
// for the B+tree layer (TakeIndexChanges), the data file's pages held here
// are dropped.
void NoteChanges(Journal* j, const uint8_t* rec) {
  uint32_t count = Get32(rec + kRecImages);
  size_t p = kRecordHead;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t off = static_cast<int32_t>(Get32(rec + p + kImgOffset));
    const uint32_t n = Get32(rec + p + kImgLength);
    if (n > 0 && rec[p + kImgFile] == kIndexFile) {
      if (j->changes_known) {
        try {
          j->index_changes.emplace_back(off, static_cast<int32_t>(n));
        } catch (const std::bad_alloc&) {
          j->changes_known = false;
        }
      }
    } else if (n > 0 && j->pages) {
      j->pages->Forget(off, static_cast<int64_t>(off) + n);
    }
    p += kImageHead + n;
  }
}

// How reading on from the known end went.
enum class Tail { kSame, kGrown, kRoundEnded, kUnsure };

// Reads on from the end of the records this process knows. kGrown: records
// followed (the state now names them; the last one is unapplied unless its
// mark follows it); kSame: the applied mark of the last known record
// follows, nothing changed; kRoundEnded: a checkpoint followed (after the
// records found, if any): the header starts the next round; kUnsure: no
// mark (a torn record, or a checkpoint whose mark was lost: the header
// tells).
Tail ReadOn(Journal* j) {
  j->scan_len = 0;
  int32_t at = j->hdr.commit_end;
  uint64_t seq = j->next_seq;
  int32_t last = -1;
  uint32_t len = 0;
  while (const uint8_t* rec = RecordAt(j, at, seq, INT32_MAX, &len)) {
    NoteRecord(&j->hdr, rec);
    NoteChanges(j, rec);
    last = at;
    at += static_cast<int32_t>(len);
    ++seq;
  }
  const Mark mark = MarkAt(j, at, seq - 1);
  const bool marked = mark != Mark::kNone;
  if (last < 0) {
    return mark == Mark::kApplied    ? Tail::kSame
           : mark == Mark::kRoundEnd ? Tail::kRoundEnded
                                     : Tail::kUnsure;
  }
  const bool was_applied = j->hdr.applied_end == j->hdr.commit_end;
  j->hdr.commit_end = at;
  j->next_seq = seq;
  if (marked) {
    j->hdr.applied_end = at;
    j->apply_seq = seq;
  } else if (was_applied) {
    // Only the last record can wait: a writer replays a waiting one before
    // it commits its own.
    j->hdr.applied_end = last;
    j->apply_seq = seq - 1;
  }
  return mark == Mark::kRoundEnd ? Tail::kRoundEnded : Tail::kGrown;
}

// Reads the header and every record after it. -1: no header of a format
// known here.
int ReadAll(Journal* j) {
  j->header_valid = false;
  DropPages(j);
  j->changes_known = false;
  j->index_changes.clear();
  uint8_t raw[kHeaderSize];
  j->scan_len = 0;
  const uint8_t* in = View(j, 0, kHeaderSize);
  if (!in) return -1;
  std::memcpy(raw, in, kHeaderSize);
  if (!DecodeHeader(j, raw)) return -1;
  j->header_valid = true;
  if (j->format == v1::kFormat) return 1;  // the header names the ends
  ReadOn(j);  // kUnsure (no record yet), kRoundEnded here: nothing waits
  return 1;
}

// Brings the state up to the journal on disk: reads on from the known end
// (dropping what the records found there changed), and on into the rounds
// of the checkpoints that followed it; reads everything again (dropping
// every page) when records were missed.
int Refresh(Journal* j) {
  if (!j->header_valid || j->format != kFormat) return ReadAll(j);
  for (int rounds = 0; rounds < 4; ++rounds) {
    const Tail tail = ReadOn(j);
    if (tail == Tail::kSame || tail == Tail::kGrown) return 1;
    uint8_t raw[kHeaderSize];
    if (sysio.sysreadat(j->handle, 0, kHeaderSize, raw) != 1) return -1;
    if (Get32(raw + kHdrMagic) != kHeaderMagic || Get32(raw + kHdrFormat) != kFormat ||
        Get32(raw + kHdrCrc) != Crc(0, raw, kHdrCrc)) {
      return ReadAll(j);
    }
    const uint64_t base = Get64(raw + kHdrBaseSeq);
    if (tail == Tail::kUnsure && base == j->hdr.base_seq) return 1;  // a torn record: no change
    // A checkpoint right after the last record known here, of the same
    // files (it names their counter, the one known here): they did not
    // change with it, so what is held stays, and its round is read on.
    if (base != j->next_seq || j->hdr.applied_end != j->hdr.commit_end ||
        Get32(raw + kHdrCounterKnown) != 1 || !j->hdr.counter_known ||
        static_cast<int32_t>(Get32(raw + kHdrCounter)) != j->hdr.counter ||
        !DecodeHeader(j, raw)) {
      return ReadAll(j);
    }
    j->scan_len = 0;
  }
  return ReadAll(j);
}

// One record read back from the journal.
struct Record {
  int32_t base_counter;
  int32_t new_counter;
  std::vector<uint8_t> bytes;  // the whole record
};

// Reads the records from `at` (sequence `seq`) up to `bound`; stops at the
// first that is cut short, stale or damaged. *end and *next_seq tell where
// the valid ones end.
void ReadRecords(Journal* j, int32_t at, uint64_t seq, int32_t bound, std::vector<Record>* out,
                 int32_t* end, uint64_t* next_seq) {
  j->scan_len = 0;
  uint32_t len = 0;
  while (const uint8_t* rec = RecordAt(j, at, seq, bound, &len)) {
    Record r;
    r.bytes.assign(rec, rec + len);
    r.base_counter = static_cast<int32_t>(Get32(rec + kRecBaseCounter));
    r.new_counter = static_cast<int32_t>(Get32(rec + kRecNewCounter));
    out->push_back(std::move(r));
    at += static_cast<int32_t>(len);
    ++seq;
  }
  *end = at;
  *next_seq = seq;
}

bool NeedsData(const Record& r) {
  uint32_t count = Get32(r.bytes.data() + kRecImages);
  size_t p = kRecordHead;
  for (uint32_t i = 0; i < count; ++i) {
    if (r.bytes[p + kImgFile] == kDataFile) return true;
    p += kImageHead + Get32(r.bytes.data() + p + kImgLength);
  }
  return false;
}

// Writes a record's images in place. An empty image of the data file is
// the data end mark: the state takes it.
int ApplyRecord(Journal* j, const Record& r) {
  uint32_t count = Get32(r.bytes.data() + kRecImages);
  size_t p = kRecordHead;
  int result = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t file = r.bytes[p + kImgFile];
    int32_t h = file == kIndexFile ? j->index_handle : j->data_handle;
    int32_t off = static_cast<int32_t>(Get32(r.bytes.data() + p + kImgOffset));
    int32_t n = static_cast<int32_t>(Get32(r.bytes.data() + p + kImgLength));
    if (n == 0) {
      if (file == kDataFile) {
        j->hdr.data_end = off;
        j->hdr.data_end_known = 1;
      }
    } else if (sysio.syswriteat(h, off, n, r.bytes.data() + p + kImageHead) != 1) {
      result = -1;
    }
    p += kImageHead + static_cast<size_t>(n);
  }
  return result;
}

// Before the journal starts a new round: the applied mark after the last
// record becomes the round's end mark. A process that knew the journal up
// to there (or reads on to there) learns that the header starts the next
// round, and never takes what lies after the mark for one of its records.
void EndRound(Journal* j) {
  if (j->hdr.commit_end <= kFirstRecord) return;
  uint8_t raw[kMarkSize];
  EncodeMark(raw, j->next_seq - 1);
  Put32(raw + kMarkMagic, kRoundEndMagic);
  NewChangeStamp(j->handle);
  sysio.syswriteat(j->handle, j->hdr.commit_end, kMarkSize, raw);
}

// Makes a journal file `kCapacity` bytes long with zeros past its end, and
// flushes: the file's size and blocks then never change at a commit.
int Preallocate(int32_t handle, int32_t size) {
  if (size >= kCapacity) return 1;
  std::vector<uint8_t> zeros(static_cast<size_t>(kCapacity - size));
  if (sysio.syswriteat(handle, size, kCapacity - size, zeros.data()) != 1) return -1;
  return sysio.sysflush(handle);
}

// The journal whose data file an overlay collects, when it is a table open
// in this process alone whose committed data end the journal names.
Journal* AppendingJournal(const Overlay* o) {
  for (Journal* j : g_active) {
    if (&j->files[1] == o) {
      return j->exclusive && j->writable && j->hdr.data_end_known ? j : nullptr;
    }
  }
  return nullptr;
}

// A table open alone gathers its changes for a long time (until its flush,
// its close or kGatherBytes of images): its data file's appends, a bulk
// load's records, are written in place once they pass kEarlyAppendBytes
// instead of waiting in memory. They lie past the committed data end, so
// they belong to nothing until the commit (which flushes them before its
// record) and a crash leaves only a tail that the next open cuts off.
void WriteAppendsEarly(Overlay* o) {
  Journal* j = AppendingJournal(o);
  if (!j) return;
  if (o->real_size < 0 && sysio.sysfilesize(o->handle, &o->real_size) != 1) {
    o->real_size = -1;
    return;
  }
  auto it = o->extents.lower_bound(o->real_size);
  while (it != o->extents.end()) {
    const int32_t n = static_cast<int32_t>(it->second.size());
    if (sysio.syswriteat(o->handle, it->first, n, it->second.data()) != 1) return;  // stays
    o->written_end = std::max<int64_t>(o->written_end, static_cast<int64_t>(it->first) + n);
    o->bytes -= n;
    if (it->second.capacity() > o->spare.capacity() && it->second.capacity() <= kSpareLimit) {
      o->spare = std::move(it->second);
      o->spare.clear();
    }
    it = o->extents.erase(it);
  }
}

}  // namespace

std::string JournalPath(const char* index_path) {
  std::string p = index_path ? index_path : "";
  size_t n = p.size();
  if (n >= 4 && p.compare(n - 4, 4, ".idx") == 0) return p.substr(0, n - 4) + ".jnl";
  return p + ".jnl";
}

void DeleteJournal(const char* index_path) { sysio.sysdelete(JournalPath(index_path).c_str()); }

Journal* Open(const char* index_path, int32_t index_handle, int share, int read_only) {
  std::string path = JournalPath(index_path);
  int32_t h = -1;
  if (read_only) {
    h = sysio.sysopen(path.c_str(), 0, share);
  } else {
    // A missing journal is made here (a new table, or one from before
    // journals). Two openers may race: the one whose create fails opens the
    // other's, which can be refused for a moment while it is being made.
    for (int attempt = 0; attempt < 100 && h == -1; ++attempt) {
      h = sysio.sysopen(path.c_str(), 1, share);
      if (h != -1) break;
      int32_t c = sysio.syscreate(path.c_str());
      if (c != -1) {
        Journal fresh;
        fresh.handle = c;
        FreshHeader(&fresh, 1);
        bool ok = WriteHeader(&fresh) == 1 && Preallocate(c, kHeaderSize) == 1;
        sysio.sysclose(c);
        if (!ok) {
          sysio.sysdelete(path.c_str());
          return nullptr;
        }
        continue;
      }
      sysio.syssleep(attempt < 10 ? 1 : 10);
    }
  }
  if (h == -1) return nullptr;
  Journal* j = new (std::nothrow) Journal;
  if (!j) {
    sysio.sysclose(h);
    return nullptr;
  }
  j->path = path;
  j->handle = h;
  j->writable = !read_only;
  j->exclusive = share == 0;
  j->index_handle = index_handle;
  if (sysio.sysfilesize(h, &j->file_size) != 1) j->file_size = 0;
  ReadAll(j);
  return j;
}

void Close(Journal* j) {
  if (!j) return;
  if (j->depth > 0) {
    j->depth = 1;
    End(j);
    Abort(j);
  }
  DetachData(j);
  sysio.sysclose(j->handle);
  delete j;
}

void AttachData(Journal* j, int32_t data_handle) {
  if (!j) return;
  DetachData(j);
  j->data_handle = data_handle;
  if (data_handle == -1 || g_page_limit <= 0) return;
  j->pages.reset(new (std::nothrow) PageCache(g_page_limit));
  if (j->pages) g_cached.push_back(j);
}
void DetachData(Journal* j) {
  if (!j) return;
  j->data_handle = -1;
  j->pages.reset();
  g_cached.erase(std::remove(g_cached.begin(), g_cached.end(), j), g_cached.end());
}

void SetPageLimit(int32_t pages) { g_page_limit = pages; }
bool HasData(const Journal* j) { return j && j->data_handle != -1; }
bool Writable(const Journal* j) { return j && j->writable; }

int Check(Journal* j, int32_t* counter, bool* known) {
  // Nothing needs reading when the stamp is the one seen last: nobody has
  // written the journal since. A journal without a stamp (nobody wrote it
  // since the machine's lock table was set up, or another file took its
  // place there) gets one here: the caller's lock keeps writers out, and a
  // writer renews the stamp before it writes.
  uint64_t stamp = ChangeStamp(j->handle);
  if (stamp == 0) stamp = NewChangeStamp(j->handle);
  if (stamp == 0 || stamp != j->seen_stamp || !j->header_valid) {
    j->seen_stamp = 0;
    if (Refresh(j) != 1) return -1;
    j->seen_stamp = stamp;
  }
  if (j->hdr.commit_end != j->hdr.applied_end) return 0;
  *counter = j->hdr.counter;
  *known = j->hdr.counter_known != 0;
  return 1;
}

bool TakeIndexChanges(Journal* j, std::vector<std::pair<int32_t, int32_t>>* ranges) {
  const bool known = j->changes_known;
  ranges->swap(j->index_changes);
  j->index_changes.clear();
  j->changes_known = true;
  return known;
}

bool HasRecords(Journal* j) {
  return !j->header_valid || j->format != kFormat || j->hdr.commit_end > kFirstRecord;
}

bool WantsCheckpoint(Journal* j) { return j->hdr.commit_end - kFirstRecord >= kCheckpointBytes; }

int Recover(Journal* j, bool from_checkpoint, int32_t disk_counter, bool* replayed) {
  *replayed = false;
  if (!j->writable) return -1;
  DropPages(j);  // whatever is replayed changes the files under them
  if (ReadAll(j) != 1) {
    // A header that does not check (never seen in practice: it is one
    // small write) names no records; start a new, empty journal after
    // whatever sequence numbers may still be in the file.
    uint8_t head[kRecordHead];
    uint64_t after = 1;
    if (sysio.sysreadat(j->handle, kFirstRecord, kRecordHead, head) == 1 &&
        Get32(head + kRecMagic) == kRecordMagic) {
      after = Get64(head + kRecSeq) + (uint64_t{1} << 32);
    }
    FreshHeader(j, after);
    j->ckpt.counter_known = j->hdr.counter_known = 0;
    j->ckpt.data_end_known = j->hdr.data_end_known = 0;
    j->header_valid = true;
    return WriteHeader(j) == 1 && sysio.sysflush(j->handle) == 1 ? 1 : -1;
  }
  const bool earlier_format = j->format != kFormat;
  // Format 1 bounds its records by the committed end it names.
  const int32_t bound = earlier_format ? j->hdr.commit_end : INT32_MAX;
  const int32_t at = from_checkpoint ? kFirstRecord : j->hdr.applied_end;
  const uint64_t seq = from_checkpoint ? j->ckpt.base_seq : j->apply_seq;
  std::vector<Record> records;
  int32_t end;
  uint64_t next;
  ReadRecords(j, at, seq, bound, &records, &end, &next);
  bool foreign = false;
  if (from_checkpoint && !records.empty()) {
    // The files must be somewhere between the first record's start and the
    // last one's end; otherwise they were replaced (a restored copy) and
    // these records belong to files that are gone.
    int32_t low = records.front().base_counter, high = records.back().new_counter;
    foreign = disk_counter - low < 0 || high - disk_counter < 0;
  }
  if (!foreign) {
    for (const Record& r : records) {
      if (NeedsData(r) && j->data_handle == -1) return -1;  // left for the database layer
    }
    for (const Record& r : records) {
      if (ApplyRecord(j, r) != 1) return -1;
      *replayed = true;
    }
  }
  if (foreign) {
    EndRound(j);
    FreshHeader(j, next);
    j->ckpt.counter_known = j->hdr.counter_known = 0;
    j->ckpt.data_end_known = j->hdr.data_end_known = 0;
    return WriteHeader(j) == 1 && sysio.sysflush(j->handle) == 1 ? 1 : -1;
  }
  // A torn tail beyond `end` is dropped: the next record goes there.
  j->hdr.commit_end = end;
  j->hdr.applied_end = end;
  j->next_seq = next;
  j->apply_seq = next;
  if (!records.empty()) {
    j->hdr.counter = records.back().new_counter;
    j->hdr.counter_known = 1;
  }
  if (earlier_format) {
    // The files now hold every change of the old journal: a checkpoint makes
    // them durable and starts the journal over in this format.
    return Checkpoint(j, j->hdr.counter_known ? j->hdr.counter : disk_counter);
  }
  return WriteMark(j, end, next - 1);
}

int Checkpoint(Journal* j, int32_t counter) {
  if (!j || !j->writable) return 1;
  if (sysio.sysflush(j->index_handle) != 1) return -1;
  if (j->data_handle != -1 && sysio.sysflush(j->data_handle) != 1) return -1;
  Step("checkpoint-flushed");
  EndRound(j);
  FreshHeader(j, j->next_seq);
  j->hdr.counter = counter;
  j->hdr.counter_known = 1;
  // Between changes the data file holds exactly the committed table.
  int32_t data_size = 0;
  if (j->data_handle != -1 && sysio.sysfilesize(j->data_handle, &data_size) == 1) {
    j->hdr.data_end = data_size;
    j->hdr.data_end_known = 1;
  }
  j->ckpt = j->hdr;
  // A journal of an earlier version, made before journals kept their size,
  // gets it here, once.
  if (j->file_size < kCapacity && sysio.sysfilesize(j->handle, &j->file_size) == 1 &&
      j->file_size < kCapacity) {
    if (Preallocate(j->handle, j->file_size) != 1) return -1;
    j->file_size = kCapacity;
  }
  if (WriteHeader(j) != 1 || sysio.sysflush(j->handle) != 1) return -1;
  Step("checkpoint-done");
  return 1;
}

int ForgetDataEnd(Journal* j) {
  if (!j || !j->writable || !j->hdr.data_end_known) return 1;
  j->hdr.data_end_known = 0;
  j->ckpt.data_end_known = 0;
  return WriteHeader(j) == 1 && sysio.sysflush(j->handle) == 1 ? 1 : -1;
}

bool HasDataTail(Journal* j) {
  if (!j || !j->writable || j->data_handle == -1 || !j->header_valid || !j->hdr.data_end_known) {
    return false;
  }
  int32_t size = 0;
  return sysio.sysfilesize(j->data_handle, &size) == 1 && size > j->hdr.data_end;
}

bool DataCutShort(Journal* j) {
  if (!j || j->data_handle == -1 || !j->header_valid || !j->hdr.data_end_known ||
      j->hdr.commit_end != j->hdr.applied_end) {
    return false;
  }
  int32_t size = 0;
  return sysio.sysfilesize(j->data_handle, &size) == 1 && size < j->hdr.data_end;
}

int CutDataTail(Journal* j, int32_t disk_counter) {
  if (!j || !j->writable || j->data_handle == -1) return 1;
  // The size must belong to the files as they are: nothing waits to be
  // applied, and the index file is at the change the journal names (a table
  // copied over these files has another counter; its data file is left
  // alone).
  if (ReadAll(j) != 1 || !j->hdr.data_end_known || !j->hdr.counter_known ||
      j->hdr.counter != disk_counter || j->hdr.commit_end != j->hdr.applied_end) {
    return 1;
  }
  int32_t size = 0;
  if (sysio.sysfilesize(j->data_handle, &size) != 1) return -1;
  if (size <= j->hdr.data_end) return 1;
  DropPages(j);
  return TruncateFile(j->data_handle, j->hdr.data_end) == 1 &&
                 sysio.sysflush(j->data_handle) == 1
             ? 1
             : -1;
}

void Begin(Journal* j) {
  if (j->depth++ > 0) return;
  j->files[0].Clear();
  j->files[1].Clear();
  j->files[0].handle = j->index_handle;
  j->files[1].handle = j->data_handle;
  g_active.push_back(j);
}

bool End(Journal* j) {
  if (j->depth <= 0) return false;
  return --j->depth == 0;
}

bool Active(const Journal* j) { return j && j->depth > 0; }
int Depth(const Journal* j) { return j ? j->depth : 0; }
int64_t Gathered(const Journal* j) { return j ? j->files[0].bytes + j->files[1].bytes : 0; }

bool HasChanges(const Journal* j) {
  return !j->files[0].extents.empty() || !j->files[1].extents.empty() ||
         j->files[1].written_end >= 0;
}

void Abort(Journal* j) {
  // Appends written early belong to nothing now: the file is cut back (a
  // crash before this leaves them to the next open's cut).
  Overlay& data = j->files[1];
  if (data.written_end > data.real_size && data.real_size >= 0) {
    TruncateFile(j->data_handle, data.real_size);
    DropPages(j);
  }
  j->files[0].Clear();
  j->files[1].Clear();
  if (j->record_capacity > kSpareLimit) {
    j->record_buffer.reset();
    j->record_capacity = 0;
  }
  j->files[0].handle = j->files[1].handle = -1;
  g_active.erase(std::remove(g_active.begin(), g_active.end(), j), g_active.end());
}

namespace {

// What a commit settles before it writes anything.
struct CommitPlan {
  // The data file's committed size before the change and after it. The
  // record carries the new size (a data end mark): a record that never
  // reached the disk leaves the size before it.
  int32_t old_data_end = 0;
  int32_t old_data_end_known = 0;
  int32_t new_data_end = 0;
  int32_t new_data_end_known = 0;
  bool mark = false;
  // Whether the index file's appends skip the record (PlanAppends).
  bool index_appends = false;
  uint32_t images = 0;  // the record's images, the mark included
  size_t length = 0;    // the record's length, its head included
};

// An earlier change of this process that could not be written in place
// goes first: marking this one applied must not cover it. False when it
// still cannot be.
bool ApplyEarlier(Journal* j) {
  bool replayed;
  if (j->format == kFormat && j->hdr.applied_end == j->hdr.commit_end) return true;
  return Recover(j, false, 0, &replayed) == 1;  // a journal of format 1 is converted too
}

// The data file's size before this change and its committed size after.
void PlanDataEnd(Journal* j, CommitPlan* plan) {
  Overlay& data = j->files[kDataFile];
  plan->old_data_end = plan->new_data_end = j->hdr.data_end;
  plan->old_data_end_known = plan->new_data_end_known = j->hdr.data_end_known;
  if (j->data_handle == -1 || (data.extents.empty() && data.written_end < 0)) return;
  if (data.real_size < 0 && sysio.sysfilesize(j->data_handle, &data.real_size) != 1) {
    data.real_size = -1;
  }
  if (data.real_size >= 0) {
    plan->new_data_end = static_cast<int32_t>(std::max<int64_t>(data.DiskEnd(), data.End()));
    plan->new_data_end_known = 1;
    plan->mark = true;
  } else {
    plan->new_data_end_known = 0;
  }
}

// In a table open in this process alone, the appends of both files (the
// extents wholly past the file's size when the transaction began) are
// written in place first and flushed, and left out of the record: nothing
// the committed table refers to lies there (the index file's blocks past
// it are above the highest block the committed control record names), so
// until the record is durable they belong to nothing. A crash leaves only
// bytes past the committed ends: the next open cuts the data file's off
// (CutDataTail); the index file's are blocks that the next allocations
// write over. A bulk load's records and new blocks are then written once,
// not to the journal and then in place. The data file's appends may have
// been written already, during the transaction (WriteAt). The index file's
// go this way only when they are many (a bulk load): a few new blocks cost
// less in the record than a flush of the index file of their own.
// PlanAppends cuts the extents at the files' old ends so that each is
// wholly an append or not; Appended says which.
void PlanAppends(Journal* j, CommitPlan* plan) {
  Overlay& index = j->files[kIndexFile];
  if (j->exclusive && index.bytes >= kEarlyAppendBytes) {
    if (index.real_size < 0 && sysio.sysfilesize(j->index_handle, &index.real_size) != 1) {
      index.real_size = -1;
    }
    if (index.real_size >= 0) {
      index.SplitAt(index.real_size);
      int64_t past = 0;
      for (auto it = index.extents.lower_bound(index.real_size); it != index.extents.end(); ++it) {
        past += static_cast<int64_t>(it->second.size());
      }
      plan->index_appends = past >= kEarlyAppendBytes;
    }
  }
  Overlay& data = j->files[kDataFile];
  if (j->exclusive && data.real_size >= 0) data.SplitAt(data.real_size);
}

bool Appended(const Journal* j, const CommitPlan& plan, int file, int32_t off) {
  if (!j->exclusive) return false;
  if (file == kIndexFile) return plan.index_appends && off >= j->files[kIndexFile].real_size;
  const Overlay& data = j->files[kDataFile];
  return data.real_size >= 0 && j->hdr.data_end_known && off >= data.real_size;
}

// A commit that failed before its record was durable: the committed data
// end and the data file's length go back to what they were, the overlay is
// dropped. -1.
int TakeBack(Journal* j, const CommitPlan& plan) {
  j->hdr.data_end = plan.old_data_end;
  j->hdr.data_end_known = plan.old_data_end_known;
  Overlay& data = j->files[kDataFile];
  if (data.real_size >= 0 && std::max(data.End(), data.written_end) > data.real_size) {
    TruncateFile(j->data_handle, data.real_size);
    data.written_end = -1;
  }
  DropPages(j);
  Abort(j);
  return -1;
}

// Step 0: the appends that skip the record, written in place and flushed.
int WriteAppends(Journal* j, const CommitPlan& plan) {
  // The data file's appends written during the transaction need its flush
  // too, also when no append is left to write here.
  const Overlay& data = j->files[kDataFile];
  bool wrote[2] = {};
  wrote[kDataFile] = data.written_end > data.real_size;
  for (int f = kDataFile; f >= kIndexFile; --f) {
    for (const auto& [off, bytes] : j->files[f].extents) {
      if (!Appended(j, plan, f, off)) continue;
      if (sysio.syswriteat(j->files[f].handle, off, static_cast<int32_t>(bytes.size()),
                           bytes.data()) != 1) {
        return -1;
      }
      wrote[f] = true;
    }
  }
  for (int f = kDataFile; f >= kIndexFile; --f) {
    if (wrote[f] && sysio.sysflush(j->files[f].handle) != 1) return -1;
  }
  return 1;
}

// Counts the record's images and bytes; -1 when the record would take the
// journal past the largest file offset.
int SizeRecord(const Journal* j, CommitPlan* plan) {
  plan->images = plan->mark ? 1 : 0;
  plan->length = kRecordHead + (plan->mark ? kImageHead : 0);
  for (int f = kIndexFile; f <= kDataFile; ++f) {
    for (const auto& [off, bytes] : j->files[f].extents) {
      if (Appended(j, *plan, f, off)) continue;
      ++plan->images;
      plan->length += kImageHead + bytes.size();
    }
  }
  const int64_t end = static_cast<int64_t>(j->hdr.commit_end) + static_cast<int64_t>(plan->length);
  return end > INT32_MAX ? -1 : 1;
}

// Builds the record in the journal's record buffer: head, the images of
// both files (index file first), the data end mark, the checksum. nullptr
// when the buffer cannot be had. Every byte of the record is written here:
// no need to clear it first. The buffer is kept for the next commit (up to
// kSpareLimit).
uint8_t* BuildRecord(Journal* j, const CommitPlan& plan, int32_t base_counter,
                     int32_t new_counter) {
  if (j->record_capacity < plan.length) {
    j->record_buffer.reset(new (std::nothrow) uint8_t[plan.length]);
    j->record_capacity = j->record_buffer ? plan.length : 0;
    if (!j->record_buffer) return nullptr;
  }
  uint8_t* rec = j->record_buffer.get();
  Put32(rec + kRecMagic, kRecordMagic);
  Put32(rec + kRecLength, static_cast<uint32_t>(plan.length));
  Put64(rec + kRecSeq, j->next_seq);
  Put32(rec + kRecImages, plan.images);
  Put32(rec + kRecBaseCounter, static_cast<uint32_t>(base_counter));
  Put32(rec + kRecNewCounter, static_cast<uint32_t>(new_counter));
  size_t p = kRecordHead;
  for (int f = kIndexFile; f <= kDataFile; ++f) {
    for (const auto& [off, bytes] : j->files[f].extents) {
      if (Appended(j, plan, f, off)) continue;
      PutImageHead(rec + p, static_cast<uint8_t>(f), off, static_cast<int32_t>(bytes.size()));
      std::memcpy(rec + p + kImageHead, bytes.data(), bytes.size());
      p += kImageHead + bytes.size();
    }
  }
  if (plan.mark) PutImageHead(rec + p, kDataFile, plan.new_data_end, 0);
  Put32(rec + kRecCrc, RecordCrc(rec, plan.length));
  return rec;
}

// Steps 1 to 3: the record is written after the last one and the journal
// is flushed. -1 when that could not be done: the applied mark that the
// record overwrote is put back, so that nobody replays a change its writer
// reported as failed.
int MakeDurable(Journal* j, const CommitPlan& plan, const uint8_t* rec) {
  const int32_t at = j->hdr.commit_end;
  const uint64_t seq = j->next_seq;
  Step("record");
  const uint64_t stamp = NewChangeStamp(j->handle);
  bool ok = sysio.syswriteat(j->handle, at, static_cast<int32_t>(plan.length), rec) == 1;
  if (ok) {
    j->seen_stamp = stamp;
    j->hdr.commit_end = at + static_cast<int32_t>(plan.length);
    j->next_seq = seq + 1;
    j->file_size = std::max(j->file_size, j->hdr.commit_end);
    Step("committed");
    ok = sysio.sysflush(j->handle) == 1;
  }
  if (!ok) {
    j->hdr.commit_end = at;
    j->next_seq = seq;
    j->hdr.data_end = plan.old_data_end;
    j->hdr.data_end_known = plan.old_data_end_known;
    uint8_t none[kMarkSize] = {};
    if (j->hdr.applied_end == at) EncodeMark(none, seq - 1);
    sysio.syswriteat(j->handle, at, kMarkSize, none);
    return -1;
  }
  Step("durable");
  return 1;
}

// Step 4: the record's images written in place. False when one could not
// be: the change is committed, and the next lock holder writes it again.
bool WriteInPlace(Journal* j, const CommitPlan& plan) {
  bool applied = true;
  bool first = true;
  for (int f = kIndexFile; f <= kDataFile; ++f) {
    for (const auto& [off, bytes] : j->files[f].extents) {
      if (Appended(j, plan, f, off)) continue;  // written before the record
      if (sysio.syswriteat(j->files[f].handle, off, static_cast<int32_t>(bytes.size()),
                           bytes.data()) != 1) {
        applied = false;
      }
      if (first) Step("applying");
      first = false;
    }
  }
  return applied;
}

// Step 5: the applied mark after the record; the state takes the index
// file's update counter and the data file's new committed size.
void MarkApplied(Journal* j, const CommitPlan& plan, int32_t new_counter) {
  j->hdr.applied_end = j->hdr.commit_end;
  j->apply_seq = j->next_seq;
  j->hdr.counter = new_counter;
  j->hdr.counter_known = 1;
  j->hdr.data_end = plan.new_data_end;
  j->hdr.data_end_known = plan.new_data_end_known;
  WriteMark(j, j->hdr.commit_end, j->next_seq - 1);
  Step("applied");
}

}  // namespace

// The steps of the table at the top of the file.
int Commit(Journal* j, int32_t base_counter, int32_t new_counter) {
  // The images leave the overlay: from here on writes go to the files.
  g_active.erase(std::remove(g_active.begin(), g_active.end(), j), g_active.end());
  if (!HasChanges(j)) {
    Abort(j);
    return 1;
  }
  if (!ApplyEarlier(j)) {
    Abort(j);
    return -1;
  }
  CommitPlan plan;
  PlanDataEnd(j, &plan);
  PlanAppends(j, &plan);
  if (WriteAppends(j, plan) != 1 || SizeRecord(j, &plan) != 1) return TakeBack(j, plan);
  const uint8_t* rec = BuildRecord(j, plan, base_counter, new_counter);
  if (rec == nullptr || MakeDurable(j, plan, rec) != 1) return TakeBack(j, plan);
  j->files[kDataFile].written_end = -1;  // committed: Abort below must not cut them off
  const bool applied = WriteInPlace(j, plan);
  Abort(j);  // the overlay is done with
  if (applied) MarkApplied(j, plan, new_counter);
  return 1;
}

int ReadAt(int32_t handle, int32_t offset, int32_t count, void* buffer) {
  Overlay* o = g_active.empty() ? nullptr : OverlayOf(handle);
  if (!o || o->extents.empty()) {
    // The data file's bytes as the files hold them: its pages serve them
    // while the journal's change stamp is the one seen with the header last.
    // A record is read under its own lock, which may come after the table's
    // lock that checked the header was given back: a writer in between
    // renewed the stamp first, so its change is read from the file.
    Journal* c = g_cached.empty() ? nullptr : CachedOf(handle);
    if (!c) return sysio.sysreadat(handle, offset, count, buffer);
    if (!c->exclusive &&
        (!c->header_valid || c->seen_stamp == 0 || ChangeStamp(c->handle) != c->seen_stamp)) {
      DropPages(c);
      return sysio.sysreadat(handle, offset, count, buffer);
    }
    return c->pages->Read(handle, offset, count, static_cast<uint8_t*>(buffer));
  }
  if (offset < 0 || count < 0) return -1;
  int64_t end = static_cast<int64_t>(offset) + count;
  if (!o->Covers(offset, end)) {
    if (o->real_size < 0 && sysio.sysfilesize(handle, &o->real_size) != 1) {
      o->real_size = -1;
      return -1;
    }
    // Bytes past the file's end must come from the collected writes.
    const int64_t disk_end = o->DiskEnd();
    if (end > disk_end && !o->Covers(std::max<int64_t>(offset, disk_end), end)) return -1;
    if (offset < disk_end) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(count, disk_end - offset));
      if (sysio.sysreadat(handle, offset, n, buffer) != 1) return -1;
    }
  }
  o->Patch(offset, count, static_cast<uint8_t*>(buffer));
  return 1;
}

int WriteAt(int32_t handle, int32_t offset, int32_t count, const void* buffer) {
  ForgetPages(handle, offset, static_cast<int64_t>(offset) + count);
  Overlay* o = g_active.empty() ? nullptr : OverlayOf(handle);
  if (!o) return sysio.syswriteat(handle, offset, count, buffer);
  if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > INT32_MAX) return -1;
  if (count > 0) o->Put(offset, count, static_cast<const uint8_t*>(buffer));
  if (count > 0 && o->bytes >= kEarlyAppendBytes) WriteAppendsEarly(o);
  return 1;
}

int WriteOwned(int32_t handle, int32_t offset, std::vector<uint8_t>&& bytes) {
  const int32_t count = static_cast<int32_t>(bytes.size());
  Overlay* o = g_active.empty() ? nullptr : OverlayOf(handle);
  // Outside a transaction, or bytes WriteAt refuses: WriteAt decides.
  if (!o || count == 0 || offset < 0 || static_cast<int64_t>(offset) + count > INT32_MAX) {
    return WriteAt(handle, offset, count, bytes.data());
  }
  ForgetPages(handle, offset, static_cast<int64_t>(offset) + count);
  o->Adopt(offset, std::move(bytes));
  if (o->bytes >= kEarlyAppendBytes) WriteAppendsEarly(o);
  return 1;
}

int ReadBlk(int32_t handle, int32_t block, int32_t block_size, void* buffer) {
  if (g_active.empty() || !OverlayOf(handle)) {
    return sysio.sysreadblk(handle, block, block_size, buffer);
  }
  int64_t offset = static_cast<int64_t>(block) * block_size;
  if (block < 0 || offset > INT32_MAX) return -1;
  return ReadAt(handle, static_cast<int32_t>(offset), block_size, buffer);
}

int WriteBlk(int32_t handle, int32_t block, int32_t block_size, const void* buffer) {
  ForgetPages(handle, static_cast<int64_t>(block) * block_size,
              (static_cast<int64_t>(block) + 1) * block_size);
  if (g_active.empty() || !OverlayOf(handle)) {
    return sysio.syswriteblk(handle, block, block_size, buffer);
  }
  int64_t offset = static_cast<int64_t>(block) * block_size;
  if (block < 0 || offset > INT32_MAX) return -1;
  return WriteAt(handle, static_cast<int32_t>(offset), block_size, buffer);
}

int FileSize(int32_t handle, int32_t* size) {
  Overlay* o = g_active.empty() ? nullptr : OverlayOf(handle);
  if (!o) return sysio.sysfilesize(handle, size);
  if (o->real_size < 0 && sysio.sysfilesize(handle, &o->real_size) != 1) {
    o->real_size = -1;
    return -1;
  }
  *size = static_cast<int32_t>(std::max<int64_t>(o->DiskEnd(), o->End()));
  return 1;
}

int Flush(int32_t handle) {
  if (!g_active.empty() && OverlayOf(handle)) return 1;
  return sysio.sysflush(handle);
}

void SetStepHook(StepHook hook) { g_hook = hook; }

}  // namespace nvstore::jnl
