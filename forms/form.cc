/*
 * Builds a top-level or child window from a FormDesign, creates its controls from their designs,
 * keeps anchored and client-aligned controls in place as the window resizes, and routes window
 * messages to the form's events and its controls. Build must run before Add, Show and the rest,
 * which act on the form's window. While a form has a window it is listed in a locked table, so
 * popup actions arriving on other threads can find it, and a form closed with caFree deletes
 * itself when its window is finally destroyed.
 */
#include "forms/form.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "forms/button.h"
#include "forms/check_box.h"
#include "forms/edit.h"
#include "forms/label.h"
#include "forms/list_view.h"
#include "forms/panel.h"
#include "forms/rich_edit.h"
#include "win32/commctrl.h"

namespace forms {
namespace {

constexpr char kFormClass[] = "TForm";
// Private message of the form class: run the popup menu's item of command
// wParam (when it could be picked).
constexpr UINT kRunPopupCommand = WM_USER + 0x100;

// The forms that have a window, by window, for the input actions, which run
// on other threads than the forms'.
struct FormTable {
  std::mutex mu;
  std::unordered_map<HWND, TForm*> forms;
};
// Never freed, so the table outlives the destruction of other globals.
FormTable& LiveForms() {
  static auto* table = new FormTable;
  return *table;
}
// Locked because the popup action reads the table from other threads.
void Forget(HWND hwnd) {
  std::lock_guard<std::mutex> lock(LiveForms().mu);
  LiveForms().forms.erase(hwnd);
}
// TForm objects constructed and not yet destroyed, read by Alive.
std::atomic<long> g_alive{0};

// An unlisted kind gives nullptr, which makes Add and so Build fail.
std::unique_ptr<TControl> MakeControl(const ControlDesign& design) {
  switch (design.kind) {
    case ControlKind::kListView: return std::make_unique<TListView>(design);
    case ControlKind::kRichEdit: return std::make_unique<TRichEdit>(design);
    case ControlKind::kPanel: return std::make_unique<TPanel>(design);
    case ControlKind::kEdit: return std::make_unique<TEdit>(design);
    case ControlKind::kButton: return std::make_unique<TButton>(design);
    case ControlKind::kCheckBox: return std::make_unique<TCheckBox>(design);
    case ControlKind::kLabel: return std::make_unique<TLabel>(design);
  }
  return nullptr;
}

// bsNone is a bare popup window, and an unlisted style falls back to it.
DWORD BorderStyle(TBorderStyle border) {
  switch (border) {
    case TBorderStyle::bsNone: return WS_POPUP;
    case TBorderStyle::bsDialog: return WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_DLGFRAME;
    case TBorderStyle::bsSingle: return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_BORDER;
  }
  return WS_POPUP;
}

}  // namespace

TForm::TForm(FormDesign design) : design_(std::move(design)) {
  ++g_alive;
  if (!design_.popup_menu.empty()) popup_ = std::make_unique<TPopupMenu>(design_.popup_menu);
}

TForm::~TForm() {
  if (hwnd_ != nullptr) Forget(hwnd_);
  // Deleted by its owner while the window exists: free_on_destroy_ is cleared so WM_NCDESTROY does
  // not delete the form again, and the controls, each destroying its own window, go before the
  // form's window; when deleted from WindowProc, hwnd_ is already null and none of this runs.
  if (hwnd_ != nullptr && !destroying_) {
    free_on_destroy_ = false;  // being deleted already
    HWND hwnd = hwnd_;
    destroying_ = true;
    controls_.clear();
    gaps_.clear();
    DestroyWindow(hwnd);
  }
  --g_alive;
}

long TForm::Alive() { return g_alive; }

bool TForm::Build(HWND parent) {
  // WindowProc finds the form through the create parameter passed below.
  const char* cls = TControl::LibraryClass(kFormClass, WindowProc);
  // Input actions run on the thread that receives them: the item is found
  // there (the form held in the table meanwhile) and run by the form's own
  // thread from its queue, as a pick would be.
  TControl::LibraryAction(kFormClass, "popup", [](HWND hwnd, const std::string& caption) {
    UINT command = 0;
    {
      std::lock_guard<std::mutex> lock(LiveForms().mu);
      auto it = LiveForms().forms.find(hwnd);
      if (it != LiveForms().forms.end()) command = it->second->PopupCommandOf(caption);
    }
    // Zero means no live form for this window or no runnable item, and the action reports false
    // without posting anything.
    return command != 0 && PostMessageA(hwnd, kRunPopupCommand, command, 0) != FALSE;
  });
  DWORD style = parent != nullptr ? WS_CHILD : BorderStyle(design_.border);
  hwnd_ = CreateWindowExA(0, cls, design_.caption.c_str(), style, 0, 0, design_.client_width,
                          design_.client_height, parent, nullptr, nullptr, this);
  if (hwnd_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(LiveForms().mu);
    // Listed before the controls are added, so the popup action can find the form as soon as its
    // window exists.
    LiveForms().forms[hwnd_] = this;
  }
  for (const ControlDesign& design : design_.controls) {
    // The first control that cannot be made or placed ends Build with false; the window and the
    // controls made so far stay.
    if (Add(MakeControl(design), design.parent) == nullptr) return false;
  }
  LayOut();
  if (on_create) on_create();
  return true;
}

TControl* TForm::Find(const std::string& name) {
  for (auto& control : controls_) {
    if (control->Name() == name) return control.get();
  }
  return nullptr;
}

// A named parent must already be one of the form's controls; otherwise nothing is created and
// nullptr is returned.
TControl* TForm::Add(std::unique_ptr<TControl> control, const std::string& parent) {
  if (control == nullptr || hwnd_ == nullptr) return nullptr;
  HWND on = hwnd_;
  if (!parent.empty()) {
    TControl* holder = Find(parent);
    if (holder == nullptr) return nullptr;
    on = holder->Handle();
  }
  if (!control->Create(on, next_id_++)) return nullptr;
  RECT area{};
  GetClientRect(on, &area);
  const ControlDesign& d = control->Design();
  // Gaps are the distances from the control's right and bottom edges to the holder's client edges
  // at creation: a 300-wide area and a button at left 210, width 80 give a right gap of 10; gaps_
  // stays index-aligned with controls_, which LayOut relies on.
  gaps_.push_back({area.right - (d.left + d.width), area.bottom - (d.top + d.height)});
  controls_.push_back(std::move(control));
  LayOut();
  return controls_.back().get();
}

// Parents come before the components they hold (a design names a parent
// made earlier), so one pass in order lays out nested components too.
void TForm::LayOut() {
  for (size_t i = 0; i < controls_.size(); ++i) {
    TControl& control = *controls_[i];
    const ControlDesign& d = control.Design();
    const TAnchors& a = d.anchors;
    bool client = d.align == TAlign::alClient;
    // Controls anchored only left and top keep their design rectangle and are skipped.
    if (!client && !a.right && !a.bottom) continue;
    RECT area{};
    GetClientRect(GetParent(control.Handle()), &area);
    int width = area.right - area.left, height = area.bottom - area.top;
    // Client alignment fills the parent's client area and ignores anchors.
    if (client) {
      control.SetBounds(0, 0, width, height);
      continue;
    }
    int left = d.left, w = d.width, top = d.top, h = d.height;
    // Anchored right only, the right gap is kept: width 400, gap 10 and width 80 give left 310;
    // anchored left and right, the width stretches: 400 minus left 10 minus gap 90 gives 300,
    // clamped at zero below.
    if (a.right) {
      if (a.left) {
        w = std::max(0, width - d.left - gaps_[i].right);
      } else {
        left = width - gaps_[i].right - d.width;
      }
    }
    if (a.bottom) {
      if (a.top) {
        h = std::max(0, height - d.top - gaps_[i].bottom);
      } else {
        top = height - gaps_[i].bottom - d.height;
      }
    }
    control.SetBounds(left, top, w, h);
  }
}

void TForm::Show() {
  ShowWindow(hwnd_, SW_SHOW);
  // Focus goes to the design's active control after showing, when that name is found.
  if (!design_.active_control.empty()) {
    if (TControl* first = Find(design_.active_control)) first->SetFocus();
  }
}
void TForm::Hide() { ShowWindow(hwnd_, SW_HIDE); }
// Posted, so closing goes through WM_CLOSE and on_close like any other close.
void TForm::Close() { PostMessageA(hwnd_, WM_CLOSE, 0, 0); }
void TForm::SetCaption(const std::string& caption) {
  design_.caption = caption;
  SetWindowTextA(hwnd_, caption.c_str());
}

// Returns the command of the first item whose caption matches exactly, & marks included, and that
// is visible and enabled; 0 when there is no menu, auto_popup is off, or nothing matches.
UINT TForm::PopupCommandOf(const std::string& caption) const {
  if (popup_ == nullptr || !popup_->auto_popup) return 0;
  for (const auto& item : popup_->Items()) {
    if (item->Caption() == caption && item->Visible() && item->Enabled()) return item->Command();
  }
  return 0;
}

bool TForm::ChooseFromPopup(const std::string& caption) {
  UINT command = PopupCommandOf(caption);
  // Runs the item directly on the calling thread, unlike the posted popup action.
  return command != 0 && popup_->Choose(command);
}

bool TForm::PopupAt(HWND owner) {
  if (popup_ == nullptr || !popup_->auto_popup) return false;
  return popup_->Popup(owner, 0, 0);
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // The create parameter arrives with WM_NCCREATE and is kept in the window's user data; messages
  // before it find no form and go to DefWindowProcA.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lparam);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcA(hwnd, msg, wparam, lparam);
  // The last message of the window: the table entry and user data are cleared so nothing reaches
  // the form afterwards, and a form closed with caFree is deleted with destroying_ set so its
  // destructor does not destroy the window again.
  if (msg == WM_NCDESTROY) {
    Forget(hwnd);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    form->hwnd_ = nullptr;
    if (form->free_on_destroy_) {
      form->destroying_ = true;
      delete form;
    }
    return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
  return form->Handle(msg, wparam, lparam);
}

LRESULT TForm::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND: {
      auto* control = TControl::FromHandle(reinterpret_cast<HWND>(lparam));
      // The notification code is in the high word of wparam, so a button click passes BN_CLICKED.
      if (control != nullptr) control->Command(HIWORD(wparam));
      return 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      TControl* control = header ? TControl::FromHandle(header->hwndFrom) : nullptr;
      if (control == nullptr) return 0;
      // The handler may replace the view and free this form: decide first.
      bool popup = header->code == NM_RCLICK && control->Design().uses_popup_menu;
      LRESULT result = control->Notify(header);
      if (popup) PopupAt(hwnd_);
      return result;
    }
    case kRunPopupCommand:
      // Checked again on the form's own thread, since auto_popup may have changed after the action
      // posted the command.
      if (popup_ != nullptr && popup_->auto_popup) popup_->Choose(static_cast<UINT>(wparam));
      return 0;
    case WM_SHOWWINDOW:
      // A nonzero wparam means the window is being shown, not hidden.
      if (wparam && on_show) on_show();
      return 0;
    case WM_ACTIVATE:
      // A low word of zero is deactivation; any other activation state runs on_activate.
      if (LOWORD(wparam) != 0 && on_activate) on_activate();
      return 0;
    case WM_LBUTTONDOWN:
      if (on_click) on_click();
      return 0;
    case WM_RBUTTONUP: PopupAt(hwnd_); return 0;
    case WM_SIZE: LayOut(); return 0;
    case WM_CLOSE: {
      // With no handler the form hides; caFree destroys the window and the form with it, and any
      // other action leaves the form as it is.
      TCloseAction action = TCloseAction::caHide;
      if (on_close) on_close(action);
      if (action == TCloseAction::caHide) {
        Hide();
      } else if (action == TCloseAction::caFree) {
        free_on_destroy_ = true;
        // The form is deleted inside this call when WM_NCDESTROY arrives, so no member may be
        // touched after it returns.
        DestroyWindow(hwnd_);
      }
      return 0;
    }
    case WM_DESTROY:
      if (on_destroy) on_destroy();
      return 0;
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

}  // namespace forms
