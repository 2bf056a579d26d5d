// Recognising a common file dialog by the control ids of its descendants.
//
// The three layouts the file dialog has come in (Open; Save As with a
// places bar; Save As with two toolbars), as the ids of the dialog's
// descendant windows in enumeration order:
//
// | layout | ids                                                                            |
// |--------|--------------------------------------------------------------------------------|
// | A (15) | 1091 1137 1088 1088 1120 1090 1152 1089 1136 1040 1 2 1038 -1 0                |
// | B (18) | 1091 1137 1088 1184 1120 1090 1148 1148 1148 1089 1136 1040 1 2 1038 1 -1 0    |
// | C (18) | 1091 1137 1088 1088 1184 1120 1090 1148 1148 1148 1089 1136 1040 1 2 1038 -1 0 |
//
// Windows with id 0 or -1 before the first counted one are passed over. Each
// counted id drops the layouts that differ at that position (or are shorter);
// matching stops as soon as fewer than two layouts remain, and the dialog is
// recognised when one does and at least one id was counted (a window whose
// only descendant is a frame with id 0 around its list is no dialog). The layouts share their first three ids, so the
// decision normally falls at the fourth or fifth window.
#pragma once

namespace nvutils {

class LayoutMatcher {
 public:
  // Takes the next descendant's id; false once the decision has fallen (no
  // further ids are needed).
  bool Feed(int id);
  // Whether at least one id was counted and a layout is still a candidate.
  bool Recognized() const;

 private:
  bool candidate_[3] = {true, true, true};
  int position_ = 0;
};

}  // namespace nvutils
