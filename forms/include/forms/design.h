// A form's design held as data: the settings of the form and of each
// component, as a form designer would save them. A form is built from its
// design (TForm::Build) and the program then finds the components by name.
#pragma once

#include <string>
#include <vector>

namespace forms {

// Where a control lies when its parent changes size: alClient fills the
// parent; otherwise its anchors decide (below).
enum class TAlign { alNone, alClient };

// The sides of its parent a control keeps its distance to when the parent
// changes size. Anchored to both left and right it stretches with the
// parent's width, to the right alone it moves with the right edge; the same
// for top and bottom. The distances are those the control had when it was
// made on its parent.
struct TAnchors {
  bool left = true, top = true, right = false, bottom = false;
};
enum class TBorderStyle { bsNone, bsSingle, bsDialog };
enum class TBevel { bvNone, bvLowered, bvRaised };
enum class TPosition { poDesigned, poDesktopCenter };
enum class TCloseAction { caNone, caHide, caFree };

// Colours a form uses, by the names the designs give them.
enum class TColor { clBtnFace, clWindow };

struct TFont {
  std::string name = "MS Sans Serif";
  int height = -11;
};

enum class ControlKind { kListView, kRichEdit, kPanel, kEdit, kButton, kCheckBox, kLabel };

// One component of a design. `parent` names the component it lies on
// (empty: the form). Flags that a kind does not know are ignored.
struct ControlDesign {
  ControlDesign(std::string name_, ControlKind kind_, std::string text_ = "", int left_ = 0, int top_ = 0,
                int width_ = 0, int height_ = 0)
      : name(std::move(name_)), kind(kind_), text(std::move(text_)), left(left_), top(top_), width(width_),
        height(height_) {}
  std::string name;
  ControlKind kind;
  std::string text;
  int left = 0, top = 0, width = 0, height = 0;
  std::string parent;
  TAlign align = TAlign::alNone;
  TAnchors anchors;
  bool enabled = true;
  bool visible = true;
  bool read_only = false;       // edits and rich edits
  bool vertical_scroll = false;  // rich edits
  bool want_returns = true;      // rich edits
  bool default_button = false;   // buttons
  bool auto_size = false;        // labels: sized to their text
  TBevel bevel_outer = TBevel::bvNone;  // panels
  bool uses_popup_menu = false;  // shows the form's popup menu
};

// One item of a design's popup menu.
struct MenuItemDesign {
  MenuItemDesign(std::string name_, std::string caption_)
      : name(std::move(name_)), caption(std::move(caption_)) {}
  std::string name;
  std::string caption;  // '&' marks the access key
  bool enabled = true;
  bool visible = true;
};

struct FormDesign {
  std::string name;
  std::string caption;
  int client_width = 0, client_height = 0;
  TBorderStyle border = TBorderStyle::bsSingle;
  TColor color = TColor::clBtnFace;
  TFont font;
  TPosition position = TPosition::poDesigned;
  bool stay_on_top = false;
  std::string active_control;  // the component that gets the focus first
  std::vector<ControlDesign> controls;
  std::vector<MenuItemDesign> popup_menu;  // empty: no popup menu
};

}  // namespace forms
