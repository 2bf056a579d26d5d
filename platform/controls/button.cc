// BUTTON: see button.h.
#include "button.h"

#include <strings.h>

#include <algorithm>
#include <iterator>

#include <vector>

namespace nvplat::controls {
namespace {

// Compares the class name without regard to case, so a sibling of another class is never treated
// as a button. A longer class name is cut to fit the 16-byte buffer and cannot match.
bool IsButton(HWND hwnd) {
  char name[16];
  return GetClassNameA(hwnd, name, sizeof name) > 0 && strcasecmp(name, "BUTTON") == 0;
}

// The check state the "check"/"uncheck" actions want, reached by clicks.
bool ClickTowards(HWND hwnd, WPARAM wanted) {
  // Returns true without clicking when the button already has the wanted state, or when every
  // needed click reports success. Push buttons and group boxes have no check state to reach, so
  // the action fails for them.
  DWORD kind = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)) & BS_TYPEMASK;
  if (kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON || kind == BS_GROUPBOX) return false;
  if (static_cast<WPARAM>(SendMessageA(hwnd, BM_GETCHECK, 0, 0)) == wanted) return true;
  // A radio button is unchecked by checking another one, not by a click.
  if (wanted == BST_UNCHECKED && (kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON))
    return false;
  // An automatic three-state box passes through the indeterminate state.
  int clicks = kind == BS_AUTO3STATE && wanted == BST_UNCHECKED ? 2 : 1;
  // Example: a checked automatic three-state box that should become unchecked goes from checked to
  // indeterminate on the first click and to unchecked on the second, following the cycle in
  // Clicked.
  for (int i = 0; i < clicks; ++i) {
    // Stops at the first click that reports failure.
    if (!nvplat::input::Click(hwnd)) return false;
  }
  return true;
}

}  // namespace

// The creation data is not used. The check state starts unchecked and the button starts released,
// from the member initialisers.
Button::Button(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

// The kind is read from the style at each call, so a kind changed later by BM_SETSTYLE takes
// effect at once.
DWORD Button::Kind() const {
  return static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE)) & BS_TYPEMASK;
}

// Only these kinds keep a check state. For the others, BM_SETCHECK is ignored and Describe shows
// no box.
bool Button::Checkable() const {
  switch (Kind()) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_RADIOBUTTON:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_AUTORADIOBUTTON: return true;
    default: return false;
  }
}

void Button::UncheckGroup() {
  HWND parent = GetParent(hwnd_);
  if (parent == nullptr) return;
  std::vector<HWND> siblings;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&siblings));
  // EnumChildWindows also reports grandchildren, so the list is cut to direct children of the
  // parent before the group is searched.
  std::erase_if(siblings, [parent](HWND h) { return GetParent(h) != parent; });
  size_t me = 0;
  while (me < siblings.size() && siblings[me] != hwnd_) ++me;
  if (me == siblings.size()) return;
  auto group_mark = [](HWND h) { return (GetWindowLongA(h, GWL_STYLE) & WS_GROUP) != 0; };
  // Example: with siblings a (WS_GROUP), b and other (WS_GROUP), and this button as b at index 1,
  // first walks back to a at 0 and last stops at other at 2. The group is then a and b, and only a
  // is unchecked.
  size_t first = me;
  while (first > 0 && !group_mark(siblings[first])) --first;
  size_t last = me + 1;
  while (last < siblings.size() && !group_mark(siblings[last])) ++last;
  for (size_t i = first; i < last; ++i) {
    HWND h = siblings[i];
    if (h == hwnd_ || !IsButton(h)) continue;
    DWORD kind = static_cast<DWORD>(GetWindowLongA(h, GWL_STYLE)) & BS_TYPEMASK;
    // Only automatic radio buttons are unchecked here, by BM_SETCHECK, which sends no BN_CLICKED
    // for them.
    if (kind == BS_AUTORADIOBUTTON) SendMessageA(h, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// Example: an automatic three-state box cycles 0, 1, 2, 0 (unchecked, checked, indeterminate).
// Plain check boxes, plain radio buttons and push buttons keep their state and only notify; group
// boxes neither change nor notify.
void Button::Clicked() {
  switch (Kind()) {
    case BS_AUTOCHECKBOX: check_ = check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; break;
    case BS_AUTO3STATE: check_ = (check_ + 1) % 3; break;
    case BS_AUTORADIOBUTTON:
      check_ = BST_CHECKED;
      UncheckGroup();
      break;
    case BS_GROUPBOX: return;
    default: break;
  }
  NotifyParentCommand(hwnd_, BN_CLICKED);
}

LRESULT Button::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    // A press only takes the focus and marks the button pushed. The click happens at the release,
    // so the down and up messages must arrive in that order.
    case WM_LBUTTONDOWN:
      if (Kind() == BS_GROUPBOX) return 0;
      SetFocus(hwnd_);
      pushed_ = true;
      return 0;
    case WM_LBUTTONUP: {
      if (!pushed_) return 0;
      pushed_ = false;
      RECT r{};
      GetClientRect(hwnd_, &r);
      // The coordinates are cast through SHORT, so a release left of or above the button is
      // negative and counts as outside. The max with 1 lets a button with an empty client area
      // still accept a release at 0,0.
      int x = static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lparam)));
      int y = static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lparam)));
      // Released off the button: no click, as a person pulling away.
      if (x >= r.left && x < std::max<LONG>(r.right, 1) && y >= r.top &&
          y < std::max<LONG>(r.bottom, 1)) {
        Clicked();
      }
      return 0;
    }
    case WM_KEYDOWN:
      // Space only marks the press; its release in WM_KEYUP makes the click. Losing the focus in
      // between cancels it.
      if (wparam == VK_SPACE && Kind() != BS_GROUPBOX) pushed_ = true;
      return 0;
    case WM_KEYUP:
      if (wparam == VK_SPACE && pushed_) {
        pushed_ = false;
        Clicked();
      }
      return 0;
    case WM_KILLFOCUS: pushed_ = false; return 0;
    case WM_GETDLGCODE:
      switch (Kind()) {
        case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_PUSHBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX: return DLGC_STATIC;
        default: return DLGC_BUTTON;
      }
    case BM_GETCHECK: return static_cast<LRESULT>(check_);
    case BM_SETCHECK:
      if (!Checkable()) return 0;
      // Indeterminate on a two-state kind becomes checked, and any value above BST_INDETERMINATE
      // is stored as checked, so check_ stays within the three states.
      if (wparam == BST_INDETERMINATE && Kind() != BS_3STATE && Kind() != BS_AUTO3STATE) {
        wparam = BST_CHECKED;
      }
      check_ = wparam <= BST_INDETERMINATE ? wparam : BST_CHECKED;
      return 0;
    case BM_GETSTATE:
      return static_cast<LRESULT>(check_) | (pushed_ ? BST_PUSHED : 0) |
             (GetFocus() == hwnd_ ? BST_FOCUS : 0);
    case BM_SETSTATE: pushed_ = wparam != 0; return 0;
    case BM_SETSTYLE: {
      // Only the low 16 bits, which hold the button kind, are replaced. The high window-style bits
      // such as WS_CHILD and WS_VISIBLE are kept.
      DWORD style = static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE));
      SetWindowLongA(hwnd_, GWL_STYLE,
                     static_cast<LONG_PTR>((style & ~0xFFFFu) | (wparam & 0xFFFF)));
      return 0;
    }
    case BM_CLICK: {
      if (!IsWindowEnabled(hwnd_)) return 0;
      RECT r{};
      GetClientRect(hwnd_, &r);
      // The messages are sent, not posted, so the state change and BN_CLICKED have happened before
      // BM_CLICK returns. Example: an 80 by 20 client area is clicked at 40,10.
      LPARAM at = MAKELPARAM(static_cast<WORD>(r.right / 2), static_cast<WORD>(r.bottom / 2));
      SendMessageA(hwnd_, WM_LBUTTONDOWN, MK_LBUTTON, at);
      SendMessageA(hwnd_, WM_LBUTTONUP, 0, at);
      return 0;
    }
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

std::string Button::Describe() const {
  // Indexed by kind value: BS_PUSHBUTTON (0) through BS_AUTORADIOBUTTON (9) map in order, and any
  // larger kind is called "button". Example: a checked automatic check box gives "auto-check-box
  // [x]".
  static const char* const kKinds[] = {"push",  "default-push", "check-box",    "auto-check-box",
                                       "radio", "3-state",      "auto-3-state", "group-box",
                                       "user",  "auto-radio"};
  DWORD kind = Kind();
  std::string out = kind < std::size(kKinds) ? kKinds[kind] : "button";
  if (Checkable()) {
    out += check_ == BST_CHECKED ? " [x]" : check_ == BST_INDETERMINATE ? " [-]" : " [ ]";
  }
  if (pushed_) out += " pushed";
  return out;
}

void RegisterButton() {
  RegisterControl<Button>("BUTTON");
  // Each action reports what ClickTowards returns, so "check" on a push button fails.
  nvplat::input::RegisterAction("BUTTON", "check", [](HWND hwnd, const std::string&) {
    return ClickTowards(hwnd, BST_CHECKED);
  });
  nvplat::input::RegisterAction("BUTTON", "uncheck", [](HWND hwnd, const std::string&) {
    return ClickTowards(hwnd, BST_UNCHECKED);
  });
}

}  // namespace nvplat::controls
