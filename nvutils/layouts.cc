/*
 * Matches a window's descendant control ids, one per Feed call, against three fixed id sequences;
 * the caller stops feeding once Feed returns false and then asks Recognized.
 */
#include "layouts.h"

#include <cstddef>
#include <iterator>

namespace nvutils {
namespace {

constexpr int kLayoutA[] = {1091, 1137, 1088, 1088, 1120, 1090, 1152, 1089, 1136, 1040, 1, 2, 1038, -1, 0};
constexpr int kLayoutB[] = {1091, 1137, 1088, 1184, 1120, 1090, 1148, 1148, 1148,
                            1089, 1136, 1040, 1,    2,    1038, 1,    -1,   0};
constexpr int kLayoutC[] = {1091, 1137, 1088, 1088, 1184, 1120, 1090, 1148, 1148,
                            1148, 1089, 1136, 1040, 1,    2,    1038, -1,   0};

struct Layout {
  const int* ids;
  size_t size;
};
constexpr Layout kLayouts[3] = {{kLayoutA, std::size(kLayoutA)},
                                {kLayoutB, std::size(kLayoutB)},
                                {kLayoutC, std::size(kLayoutC)}};

}  // namespace

bool LayoutMatcher::Feed(int id) {
  if (position_ == 0 && (id == 0 || id == -1)) return true;
  int left = 0;
  for (int i = 0; i < 3; ++i) {
    if (!candidate_[i]) continue;
    const Layout& layout = kLayouts[i];
    // The size check drops a layout that has run out, so its ids are never read past the end.
    if (static_cast<size_t>(position_) >= layout.size || layout.ids[position_] != id) {
      candidate_[i] = false;
    } else {
      ++left;
    }
  }
  ++position_;
  // Example: after 1091 1137 1088, the id 1184 matches only layout B, leaving one candidate, so
  // false is returned and B stays recognised.
  return left >= 2;
}

bool LayoutMatcher::Recognized() const {
  return position_ > 0 && (candidate_[0] || candidate_[1] || candidate_[2]);
}

}  // namespace nvutils
