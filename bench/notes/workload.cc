/*
 * Builds a deterministic benchmark workload of Windows-style path keys and text notes from a count
 * and a seed. A small generator, Rng, seeded through SplitMix, feeds helpers that make folder
 * names, file names and sentences. MakeWorkload first builds a folder tree with no duplicates when
 * case is ignored, then draws keys, notes, orders, misses, case variants, change sets and mixed
 * keys, each phase from its own stream so the draws of one phase don't shift another. One set of
 * lowercased strings is shared across phases, so keys, misses, rename targets and mixed keys never
 * collide when case is ignored.
 */
#include "workload.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_set>

namespace nvbench {
namespace {

// Advances x by a fixed step and mixes the result, so repeated calls turn one seed into a run of
// well-spread 64-bit words.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must lie in 1..63, since a shift by 64 is undefined; the callers pass 7, 17 and 45.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

const char* const kWords[] = {
    "report", "budget", "invoice", "summary", "draft", "final", "meeting", "notes", "project",
    "design", "review", "plan", "client", "contract", "letter", "photo", "holiday", "family",
    "school", "music", "video", "archive", "backup", "data", "sales", "market", "research",
    "thesis", "chapter", "slides", "agenda", "minutes", "recipe", "garden", "travel", "ticket",
    "receipt", "scan", "resume", "cover", "proposal", "estimate", "order", "quote", "spec",
    "manual", "guide", "install", "setup", "config", "log", "test", "sample", "template", "form",
    "policy", "payroll", "tax", "insurance", "medical", "lease", "house", "car", "bank",
    "statement", "account", "portfolio", "website", "logo", "banner", "poster", "flyer",
    "brochure", "newsletter", "press", "release", "interview", "survey", "feedback", "training",
    "course", "lesson", "exam", "homework", "lab", "experiment", "analysis", "model", "chart",
    "graph", "table", "figure", "map", "route", "trip", "wedding", "birthday", "party", "gift",
    "list", "todo", "ideas", "journal", "diary", "story", "poem", "song", "lyrics", "score",
    "band", "concert", "album", "cover", "mix", "demo", "track", "podcast", "episode", "script",
    "scene", "draft", "edit", "cut", "render", "export", "import", "client", "server", "api",
    "module", "widget", "engine", "kernel", "driver", "patch", "update", "release", "build",
    "north", "south", "east", "west", "alpha", "beta", "gamma", "delta", "omega", "green", "blue",
    "red", "black", "white", "silver", "gold", "spring", "summer", "autumn", "winter", "monday",
    "friday", "quarter", "annual", "monthly", "weekly", "daily", "old", "new", "misc", "temp"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
const char* const kUserFolders[] = {"Documents", "Desktop", "Downloads", "AppData\\Roaming",
                                    "Pictures", "Music", "Videos"};
struct Ext {
  const char* ext;
  int weight;
};
const Ext kExts[] = {{"txt", 12}, {"docx", 14}, {"pdf", 16}, {"xlsx", 8}, {"jpg", 12},
                     {"png", 6},  {"pptx", 4},  {"zip", 4},  {"cpp", 5},  {"h", 3},
                     {"md", 4},   {"mp3", 4},   {"mp4", 3},  {"csv", 3},  {"json", 2}};

std::string Word(Rng& r) { return kWords[r.Below(kWordCount)]; }

// Mode 0 leaves the word as is, 1 capitalises the first letter and 2 uppercases it all; any other
// mode also returns it unchanged.
std::string Cased(std::string s, int mode) {
  if (mode == 1 && !s.empty()) s[0] = static_cast<char>(toupper(s[0]));
  if (mode == 2) {
    for (char& c : s) c = static_cast<char>(toupper(c));
  }
  return s;
}

// Cases 5 to 7 fall to the default, so a plain word (lowercase or capitalised) comes up 3 times in
// 8; years span 1995..2025 and quarters 2015..2025.
std::string FolderName(Rng& r) {
  switch (r.Below(8)) {
    case 0:
      return std::to_string(1995 + r.Below(31));
    case 1:
      return "Q" + std::to_string(1 + r.Below(4)) + " " + std::to_string(2015 + r.Below(11));
    case 2:
      return Cased(Word(r), 1) + " " + std::to_string(1 + r.Below(40));
    case 3:
      return Cased(Word(r), 1) + " " + Cased(Word(r), 1);
    case 4:
      return Cased(Word(r), 2);
    default:
      return Cased(Word(r), static_cast<int>(r.Below(2)));
  }
}

// One name in ten is a camera-style IMG_nnnn.JPG; the rest join one to four words with a space,
// hyphen or underscore, or in camelCase when joiner is 3, which ignores mode.
std::string FileName(Rng& r) {
  if (r.Uniform() < 0.10) {
    char buf[32];
    snprintf(buf, sizeof buf, "IMG_%04d.JPG", static_cast<int>(r.Below(10000)));
    return buf;
  }
  int words = 1 + static_cast<int>(r.Below(4));
  int joiner = static_cast<int>(r.Below(4));
  int mode = static_cast<int>(r.Below(3));
  std::string name;
  for (int i = 0; i < words; ++i) {
    std::string w = Word(r);
    if (joiner == 3) {
      name += i == 0 ? w : Cased(w, 1);
      continue;
    }
    if (i > 0) name += joiner == 0 ? " " : joiner == 1 ? "-" : "_";
    name += Cased(w, mode);
  }
  if (r.Uniform() < 0.4) {
    static const char* const kSuffixes[] = {"-2021", "_v3", " (2)", " - Copy", "_20230115",
                                            "-rev7", "_final", " v2"};
    name += kSuffixes[r.Below(8)];
  }
  // The weights sum to 100, so pick falls in 0..99; pick 30 passes txt (30-12=18) and docx
  // (18-14=4) and lands on pdf, and the txt default is never reached.
  int total = 0;
  for (const Ext& e : kExts) total += e.weight;
  int pick = static_cast<int>(r.Below(total));
  const char* ext = "txt";
  for (const Ext& e : kExts) {
    if (pick < e.weight) {
      ext = e.ext;
      break;
    }
    pick -= e.weight;
  }
  return name + "." + Cased(ext, r.Uniform() < 0.10 ? 2 : 0);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Words starting the text or following ". " are capitalised; the final resize cuts to exactly
// length bytes, which can split a word or leave a trailing space.
std::string Sentence(Rng& r, size_t length) {
  std::string text;
  while (text.size() < length) {
    std::string w = Word(r);
    if (text.empty() || text.back() == ' ') {
      if (text.empty() || text[text.size() - 2] == '.') w[0] = static_cast<char>(toupper(w[0]));
    }
    text += w;
    text += r.Uniform() < 0.12 ? ". " : " ";
  }
  text.resize(length);
  return text;
}

// Half a percent of notes are 4096..8192 bytes; the rest are lognormal with median 100, e.g.
// Normal() = 1 gives about 211, and -3 gives about 10.5, which is clamped to 20.
size_t NoteLength(Rng& r) {
  if (r.Uniform() < 0.005) return 4096 + r.Below(8192 - 4096 + 1);
  double len = std::exp(std::log(100.0) + 0.75 * r.Normal());
  return static_cast<size_t>(std::clamp(len, 20.0, 4000.0));
}

template <typename T>
void Shuffle(std::vector<T>& v, Rng& r) {
  // Fisher–Yates: each slot from the end swaps with a random slot at or below it.
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.Below(i)]);
}

}  // namespace

Rng::Rng(uint64_t seed, uint64_t stream) {
  // Mixing the stream number into the seed gives each purpose its own sequence from the same seed.
  uint64_t x = seed ^ (stream * 0xD1B54A32D192ED03ull);
  for (uint64_t& s : s_) s = SplitMix(x);
}

uint64_t Rng::Next() {
  // The output comes from s_[1] before the state moves on, so the state update below must come
  // after it.
  uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

// The top 53 bits scaled by 2^-53 give a double in [0, 1) with no rounding up to 1.
double Rng::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
// Below(0) returns 0 rather than dividing by zero.
uint64_t Rng::Below(uint64_t n) { return n ? Next() % n : 0; }
double Rng::Normal() {
  double u1 = Uniform(), u2 = Uniform();
  // Uniform() can return exactly 0, and log(0) would make the result infinite.
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

Workload MakeWorkload(int n, uint64_t seed) {
  Workload w;
  Rng folders_rng(seed, 1), files_rng(seed, 2), notes_rng(seed, 3), order_rng(seed, 4),
      miss_rng(seed, 5), case_rng(seed, 6), change_rng(seed, 7), mixed_rng(seed, 8);

  // The folder tree.
  int folder_count = std::max(200, n / 16);
  std::vector<std::string> folders;
  std::unordered_set<std::string> folder_seen;
  // Paths are deduplicated by their lowercase form, so two folders differing only in case are not
  // both kept.
  while (static_cast<int>(folders.size()) < folder_count) {
    std::string root;
    uint64_t pick = folders_rng.Below(10);
    if (pick < 7) {
      root = std::string("C:\\Users\\") + kUsers[folders_rng.Below(8)] + "\\" +
             kUserFolders[folders_rng.Below(7)];
    } else if (pick == 7) {
      root = "C:\\Program Files";
    } else if (pick == 8) {
      root = "D:\\Projects";
    } else {
      root = "\\\\fileserver\\share";
    }
    int levels = 1 + static_cast<int>(folders_rng.Below(8));
    std::string path = root;
    // Nesting stops early once the path reaches 120 characters, before another level is added.
    for (int l = 0; l < levels && path.size() < 120; ++l) path += "\\" + FolderName(folders_rng);
    if (folder_seen.insert(Lower(path)).second) folders.push_back(path);
  }
  // Shuffling here means the skew in make_key favours random folders rather than those drawn
  // first.
  Shuffle(folders, folders_rng);

  // Keys, unique without regard to case, 20..200 characters.
  std::unordered_set<std::string> seen;
  auto make_key = [&](Rng& r) {
    for (;;) {
      double u = r.Uniform();
      // Squaring u skews picks toward the front: u = 0.5 yields index folder_count/4, and u < 1
      // keeps the index in range.
      const std::string& folder = folders[static_cast<size_t>(folder_count * u * u)];
      std::string key = folder + "\\" + FileName(r);
      if (key.size() < 20 || key.size() > 200) continue;
      if (seen.insert(Lower(key)).second) return key;
    }
  };
  w.keys.reserve(n);
  w.notes.reserve(n);
  for (int i = 0; i < n; ++i) {
    w.keys.push_back(make_key(files_rng));
    w.notes.push_back(Sentence(notes_rng, NoteLength(notes_rng)));
  }

  // Both orders start as the identity and are shuffled in turn from the same stream, so they
  // differ.
  w.insert_order.resize(n);
  for (int i = 0; i < n; ++i) w.insert_order[i] = i;
  w.hit_order = w.insert_order;
  Shuffle(w.insert_order, order_rng);
  Shuffle(w.hit_order, order_rng);

  // Misses: half fresh paths in the tree, half near-misses of stored keys.
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      w.misses.push_back(make_key(miss_rng));
      continue;
    }
    for (;;) {
      const std::string& base = w.keys[miss_rng.Below(n)];
      size_t slash = base.rfind('\\');
      size_t dot = base.rfind('.');
      std::string miss;
      switch (miss_rng.Below(3)) {
        case 0:
          // Every key holds a backslash, so slash+1 is the start of the file name;
          // "D:\Projects\Plan.pdf" becomes "D:\Projects\~$Plan.pdf".
          miss = base.substr(0, slash + 1) + "~$" + base.substr(slash + 1);
          break;
        case 1:
          miss = base + ".bak";
          break;
        default:
          // The dot must lie after the last backslash to be an extension, so
          // "D:\Projects\Plan.pdf" gives "D:\Projects\Plan (2).pdf".
          miss = dot != std::string::npos && dot > slash
                     ? base.substr(0, dot) + " (2)" + base.substr(dot)
                     : base + " (2)";
      }
      // Near-misses can collide with each other or with stored keys, so a fresh base is drawn
      // until the lowercase form is new.
      if (seen.insert(Lower(miss)).second) {
        w.misses.push_back(miss);
        break;
      }
    }
  }

  // Case variants: at least one letter flipped.
  for (int i = 0; i < n; ++i) {
    std::string k = w.keys[w.hit_order[i]];
    std::vector<size_t> letters;
    for (size_t c = 0; c < k.size(); ++c) {
      if (isalpha(static_cast<unsigned char>(k[c]))) letters.push_back(c);
    }
    // The 1..3 flips may hit the same letter twice and cancel out.
    size_t flips = 1 + case_rng.Below(3);
    for (size_t f = 0; f < flips && !letters.empty(); ++f) {
      size_t c = letters[case_rng.Below(letters.size())];
      k[c] = static_cast<char>(isupper(static_cast<unsigned char>(k[c])) ? tolower(k[c])
                                                                          : toupper(k[c]));
    }
    // If the flips cancelled, the first letter is flipped so the variant always differs from its
    // key yet matches it when case is ignored; every key has letters from its root.
    if (k == w.keys[w.hit_order[i]] && !letters.empty()) {
      size_t c = letters[0];
      k[c] = static_cast<char>(isupper(static_cast<unsigned char>(k[c])) ? tolower(k[c])
                                                                          : toupper(k[c]));
    }
    w.case_variants.push_back(k);
  }

  // Update, rename and delete sets (rename and delete disjoint).
  std::vector<int> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;
  Shuffle(perm, change_rng);
  // With n = 25, tenth is 2: two updates, two renames and two deletes.
  int tenth = n / 10;
  w.update_set.assign(perm.begin(), perm.begin() + tenth);
  for (int i : w.update_set) {
    (void)i;
    w.update_notes.push_back(Sentence(change_rng, NoteLength(change_rng)));
  }
  // Reshuffling lets updates overlap renames and deletes, while renames take the first tenth and
  // deletes the second, so those two stay disjoint.
  Shuffle(perm, change_rng);
  w.rename_set.assign(perm.begin(), perm.begin() + tenth);
  w.delete_set.assign(perm.begin() + tenth, perm.begin() + 2 * tenth);
  for (int i : w.rename_set) {
    const std::string& k = w.keys[i];
    size_t slash = k.rfind('\\');
    for (;;) {
      std::string target;
      if (change_rng.Below(2) == 0) {
        // A rename either gives the file a new name in its folder or moves the same file name,
        // backslash included, to a random folder.
        target = k.substr(0, slash + 1) + FileName(change_rng);
      } else {
        const std::string& folder = folders[change_rng.Below(folder_count)];
        target = folder + k.substr(slash);
      }
      // Targets obey the same 20..200 length rule as keys and join the shared set, so no two
      // targets or existing keys clash.
      if (target.size() >= 20 && target.size() <= 200 && seen.insert(Lower(target)).second) {
        w.rename_targets.push_back(target);
        break;
      }
    }
  }

  // Each of the three mixed phases gets tenth keys and notes, drawn after every other phase so
  // they avoid all earlier keys and misses.
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < tenth; ++i) {
      w.mixed_keys[p].push_back(make_key(mixed_rng));
      w.mixed_notes[p].push_back(Sentence(mixed_rng, NoteLength(mixed_rng)));
    }
  }
  return w;
}

}  // namespace nvbench
