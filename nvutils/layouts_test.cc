// Recognising a file dialog by its descendants' control ids.
#include "layouts.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

bool Recognize(const std::vector<int>& ids, size_t* fed = nullptr) {
  nvutils::LayoutMatcher matcher;
  size_t n = 0;
  for (int id : ids) {
    ++n;
    if (!matcher.Feed(id)) break;
  }
  if (fed != nullptr) *fed = n;
  return matcher.Recognized();
}

TEST(LayoutMatcherTest, RecognisesTheThreeLayoutsAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<int> ids;
    bool recognized;
    size_t decided_after;  // ids taken before the decision fell
  } cases[] = {
      {"layout B at the fourth id", {1091, 1137, 1088, 1184, 1120}, true, 4},
      {"layout A at the fifth id", {1091, 1137, 1088, 1088, 1120, 1090}, true, 5},
      {"layout C at the fifth id", {1091, 1137, 1088, 1088, 1184, 1120}, true, 5},
      {"a third id of no layout", {1091, 1137, 1090, 1088}, false, 3},
      {"leading 0 and -1 are passed over", {0, -1, 0, 1091, 1137, 1088, 1184}, true, 7},
      {"a later 0 counts", {1091, 0, 1088, 1184}, false, 2},
      {"the full Open dialog", {1091, 1137, 1088, 1088, 1120, 1090, 1152, 1089, 1136, 1040, 1, 2, 1038, -1, 0},
       true, 5},
      {"the full Save As dialog",
       {1091, 1137, 1088, 1088, 1184, 1120, 1090, 1148, 1148, 1148, 1089, 1136, 1040, 1, 2, 1038, -1, 0},
       true, 5},
      {"a dialog of other controls", {1, 2, 1038}, false, 1},
      // Nothing counted is nothing recognised: a window holding only a
      // frame (id 0) around its list is no file dialog.
      {"no descendants at all", {}, false, 0},
      {"only a frame with id 0", {0}, false, 1},
      {"two layouts still open when the ids end", {1091, 1137, 1088}, true, 3},
  };
  for (const auto& c : cases) {
    size_t fed = 0;
    EXPECT_EQ(Recognize(c.ids, &fed), c.recognized) << c.what;
    EXPECT_EQ(fed, c.decided_after) << c.what;
  }
}

}  // namespace
