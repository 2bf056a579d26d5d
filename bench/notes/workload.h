// The notes workload: deterministic keys and notes from N and a seed.
//
// Keys are Windows-style paths of 20-200 characters, unique without regard
// to case, spread with skew over a folder tree of max(200, N/16) folders;
// notes are sentences whose length is lognormal (median 100, sigma 0.75,
// clamped to 20..4000) with 0.5 % of 4096..8192 bytes. One PRNG stream per
// purpose (xoshiro256** seeded through splitmix64), so every figure can be
// reproduced from (N, seed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvbench {

class Rng {
 public:
  Rng(uint64_t seed, uint64_t stream);
  uint64_t Next();
  double Uniform();                       // [0, 1)
  uint64_t Below(uint64_t n);             // [0, n)
  double Normal();

 private:
  uint64_t s_[4];
};

struct Workload {
  std::vector<std::string> keys;           // N unique keys
  std::vector<std::string> notes;          // note of each key
  std::vector<int> insert_order;           // permutation of 0..N-1
  std::vector<int> hit_order;              // another permutation
  std::vector<std::string> misses;         // N absent keys
  std::vector<std::string> case_variants;  // N keys with flipped letters
  std::vector<int> update_set;             // 10 % of the keys
  std::vector<std::string> update_notes;
  std::vector<int> rename_set;             // 10 % (disjoint from delete_set)
  std::vector<std::string> rename_targets;
  std::vector<int> delete_set;             // 10 % of the records
  std::vector<std::string> mixed_keys[3];  // N/10 new keys: one process, then two
  std::vector<std::string> mixed_notes[3];
};

Workload MakeWorkload(int n, uint64_t seed);

// The key of record i after the rename phase.
inline const std::string& CurrentKey(const Workload& w, const std::vector<int>& renamed_index,
                                     int i) {
  return renamed_index[i] >= 0 ? w.rename_targets[renamed_index[i]] : w.keys[i];
}

}  // namespace nvbench
