// TControl: what every component of a form shares. A control is a window of
// the platform (a built-in control class or one of this library's), so the
// window-tree dump shows it and the input API acts on it unchanged.
//
// The form that owns a control routes the notifications of its window
// (WM_COMMAND codes, WM_NOTIFY headers) to it through Command and Notify.
// Controls are made and used on the thread of their form.
#pragma once

#include <functional>
#include <string>

#include "forms/design.h"
#include "win32/user.h"

namespace forms {

class TControl {
 public:
  virtual ~TControl();
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  // Makes the window below `parent`. False when the platform refused it.
  bool Create(HWND parent, int id);

  HWND Handle() const { return hwnd_; }
  const std::string& Name() const { return design_.name; }
  const ControlDesign& Design() const { return design_; }
  int Id() const { return id_; }

  void SetBounds(int left, int top, int width, int height);
  bool Visible() const;
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  std::string Text() const;
  void SetText(const std::string& text);
  void SetFocus();
  bool Focused() const;

  // WM_COMMAND notification code from this control's window.
  virtual void Command(UINT /*code*/) {}
  // WM_NOTIFY from this control's window; the result goes back to it.
  virtual LRESULT Notify(NMHDR* /*header*/) { return 0; }

  // The control a window belongs to, or null.
  static TControl* FromHandle(HWND hwnd);
  // Registers a window class of this library (once per load of the library
  // that holds it); it is withdrawn when that library is unloaded, so a
  // later load registers its own procedure again. Returns `name`.
  static const char* LibraryClass(const char* name, WNDPROC proc);
  // Registers an input action (nvplat::input::RegisterAction) on a class
  // of this library, withdrawn with the library's classes: the handler is
  // code of the library.
  static void LibraryAction(const char* class_name, const char* action,
                            std::function<bool(HWND, const std::string&)> handler);

 protected:
  explicit TControl(ControlDesign design) : design_(std::move(design)) {}
  // The class and style of the control's window.
  virtual const char* ClassName() const = 0;
  virtual DWORD Style() const = 0;
  virtual DWORD ExStyle() const { return 0; }
  // Runs once the window exists.
  virtual void Created() {}

  ControlDesign design_;

 private:
  HWND hwnd_ = nullptr;
  int id_ = 0;
};

}  // namespace forms
