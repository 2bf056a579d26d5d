// TForm: a window built from a FormDesign, owning the components its design
// names and those the program adds, with the form events of the designs:
// OnCreate, OnShow, OnActivate, OnClick, OnClose, OnDestroy, and a popup
// menu that opens on a right click.
//
// Ownership: the creator owns a form and deletes it, unless OnClose sets
// the action caFree, in which case closing the window destroys the form
// (as a modeless form that frees itself does). A form with a parent window
// is a child window (WS_CHILD alone); without one it is a top-level window
// with the border of its design. Forms are made and used on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forms/control.h"
#include "forms/design.h"
#include "forms/popup_menu.h"

namespace forms {

class TForm {
 public:
  explicit TForm(FormDesign design);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Makes the window (below `parent`, or top-level for null), the design's
  // components and its popup menu, then runs on_create. False when the
  // platform refused a window; the form is then empty and may be deleted.
  bool Build(HWND parent);

  HWND Handle() const { return hwnd_; }
  const FormDesign& Design() const { return design_; }
  TPopupMenu* PopupMenu() { return popup_.get(); }

  // A component of the design (or added), by name; null when absent.
  TControl* Find(const std::string& name);
  template <typename T>
  T* Get(const std::string& name) {
    return dynamic_cast<T*>(Find(name));
  }
  // Adds a component made by the program and makes its window on the form
  // (or on the component `parent`). Null when the window was refused.
  TControl* Add(std::unique_ptr<TControl> control, const std::string& parent = "");

  void Show();
  void Hide();
  // Asks the form to close: on_close chooses the action (default caHide).
  void Close();
  void SetCaption(const std::string& caption);
  // Runs the popup menu's item of that caption ("&Go To") as when a person
  // picks it from the menu: only when the menu opens on its own and the
  // item is visible and enabled. True when it ran. The input API reaches it
  // from any process as Act(form, "popup", caption).
  bool ChooseFromPopup(const std::string& caption);

  std::function<void()> on_create;
  std::function<void()> on_show;
  std::function<void()> on_activate;
  std::function<void()> on_click;
  std::function<void(TCloseAction& action)> on_close;
  std::function<void()> on_destroy;

  // Forms alive in this process (the library that holds them stays loaded).
  static long Alive();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam);
  // Lays out the components that follow their parent's size: client
  // aligned ones fill it, anchored ones keep their distances (design.h).
  void LayOut();
  bool PopupAt(HWND owner);
  UINT PopupCommandOf(const std::string& caption) const;

  FormDesign design_;
  HWND hwnd_ = nullptr;
  std::vector<std::unique_ptr<TControl>> controls_;
  // Per component (same order as controls_): its distances to the right and
  // bottom edges of its parent when it was made.
  struct Gaps {
    int right = 0, bottom = 0;
  };
  std::vector<Gaps> gaps_;
  std::unique_ptr<TPopupMenu> popup_;
  bool free_on_destroy_ = false;
  bool destroying_ = false;
  int next_id_ = 100;
};

}  // namespace forms
