#include "forms/form.h"

#include <atomic>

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
std::atomic<long> g_alive{0};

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
  if (hwnd_ != nullptr && !destroying_) {
    free_on_destroy_ = false;  // being deleted already
    HWND hwnd = hwnd_;
    destroying_ = true;
    controls_.clear();
    DestroyWindow(hwnd);
  }
  --g_alive;
}

long TForm::Alive() { return g_alive; }

bool TForm::Build(HWND parent) {
  const char* cls = TControl::LibraryClass(kFormClass, WindowProc);
  DWORD style = parent != nullptr ? WS_CHILD : BorderStyle(design_.border);
  hwnd_ = CreateWindowExA(0, cls, design_.caption.c_str(), style, 0, 0, design_.client_width,
                          design_.client_height, parent, nullptr, nullptr, this);
  if (hwnd_ == nullptr) return false;
  for (const ControlDesign& design : design_.controls) {
    if (Add(MakeControl(design), design.parent) == nullptr) return false;
  }
  FillParents();
  if (on_create) on_create();
  return true;
}

TControl* TForm::Find(const std::string& name) {
  for (auto& control : controls_) {
    if (control->Name() == name) return control.get();
  }
  return nullptr;
}

TControl* TForm::Add(std::unique_ptr<TControl> control, const std::string& parent) {
  if (control == nullptr || hwnd_ == nullptr) return nullptr;
  HWND on = hwnd_;
  if (!parent.empty()) {
    TControl* holder = Find(parent);
    if (holder == nullptr) return nullptr;
    on = holder->Handle();
  }
  if (!control->Create(on, next_id_++)) return nullptr;
  controls_.push_back(std::move(control));
  FillParents();
  return controls_.back().get();
}

// Client-aligned components fill their parent.
void TForm::FillParents() {
  for (auto& control : controls_) {
    if (control->Design().align != TAlign::alClient) continue;
    RECT area{};
    GetClientRect(GetParent(control->Handle()), &area);
    control->SetBounds(0, 0, area.right - area.left, area.bottom - area.top);
  }
}

void TForm::Show() {
  ShowWindow(hwnd_, SW_SHOW);
  if (!design_.active_control.empty()) {
    if (TControl* first = Find(design_.active_control)) first->SetFocus();
  }
}
void TForm::Hide() { ShowWindow(hwnd_, SW_HIDE); }
void TForm::Close() { PostMessageA(hwnd_, WM_CLOSE, 0, 0); }
void TForm::SetCaption(const std::string& caption) {
  design_.caption = caption;
  SetWindowTextA(hwnd_, caption.c_str());
}

bool TForm::PopupAt(HWND owner) {
  if (popup_ == nullptr || !popup_->auto_popup) return false;
  return popup_->Popup(owner, 0, 0);
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lparam);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcA(hwnd, msg, wparam, lparam);
  if (msg == WM_NCDESTROY) {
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
    case WM_SHOWWINDOW:
      if (wparam && on_show) on_show();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) != 0 && on_activate) on_activate();
      return 0;
    case WM_LBUTTONDOWN:
      if (on_click) on_click();
      return 0;
    case WM_RBUTTONUP: PopupAt(hwnd_); return 0;
    case WM_SIZE: FillParents(); return 0;
    case WM_CLOSE: {
      TCloseAction action = TCloseAction::caHide;
      if (on_close) on_close(action);
      if (action == TCloseAction::caHide) {
        Hide();
      } else if (action == TCloseAction::caFree) {
        free_on_destroy_ = true;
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
