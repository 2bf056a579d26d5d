/*
 * Window procedure for a panel that passes command, notification and right-button-up messages to
 * the parent window and gives all other messages default handling.
 */
#include "forms/panel.h"


namespace forms {
namespace {

constexpr char kPanelClass[] = "TPanel";

LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_RBUTTONUP:
      // The form answers for everything on it.
      return SendMessageA(GetParent(hwnd), msg, wparam, lparam);
    default: return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

const char* TPanel::ClassName() const { return LibraryClass(kPanelClass, PanelProc); }
DWORD TPanel::Style() const { return WS_CLIPCHILDREN; }
DWORD TPanel::ExStyle() const {
  // A lowered outer bevel draws as a sunken client edge; other bevels add nothing.
  return design_.bevel_outer == TBevel::bvLowered ? WS_EX_CLIENTEDGE : 0;
}

}  // namespace forms
