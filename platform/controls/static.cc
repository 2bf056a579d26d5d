// STATIC: see static.h.
#include "static.h"

#include <cstdio>

namespace nvplat::controls {

Static::Static(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

DWORD Static::Kind() const {
  // The kind is read from the current style on each call, so a style change after creation changes
  // what Describe reports.
  return static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE)) & SS_TYPEMASK;
}

LRESULT Static::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONUP:
      // STN_CLICKED goes to the parent only when the style has SS_NOTIFY; the click is consumed
      // either way.
      if (GetWindowLongA(hwnd_, GWL_STYLE) & SS_NOTIFY) NotifyParentCommand(hwnd_, STN_CLICKED);
      return 0;
    case STM_SETICON: {
      HICON old = icon_;
      icon_ = reinterpret_cast<HICON>(wparam);
      // The previous icon is returned, or null if none had been set.
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON: return reinterpret_cast<LRESULT>(icon_);
    case STM_SETIMAGE:
      // The icon form goes through STM_SETICON, so both messages share icon_; an unknown image
      // type returns 0 and changes nothing.
      if (wparam == IMAGE_ICON) return Handle(STM_SETICON, static_cast<WPARAM>(lparam), 0);
      if (wparam == IMAGE_BITMAP) {
        HBITMAP old = bitmap_;
        bitmap_ = reinterpret_cast<HBITMAP>(lparam);
        return reinterpret_cast<LRESULT>(old);
      }
      return 0;
    // Answers from the stored handles, whatever the static's kind; an unknown type returns 0.
    case STM_GETIMAGE:
      if (wparam == IMAGE_ICON) return reinterpret_cast<LRESULT>(icon_);
      if (wparam == IMAGE_BITMAP) return reinterpret_cast<LRESULT>(bitmap_);
      return 0;
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

std::string Static::Describe() const {
  switch (Kind()) {
    // Only icon and bitmap statics describe an image, "none" when unset; every other kind
    // describes nothing.
    case SS_ICON: return "icon=" + (icon_ ? HandleText(icon_) : std::string("none"));
    case SS_BITMAP: return "bitmap=" + (bitmap_ ? HandleText(bitmap_) : std::string("none"));
    default: return "";
  }
}

void RegisterStatic() { RegisterControl<Static>("STATIC"); }

}  // namespace nvplat::controls
