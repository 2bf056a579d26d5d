// The dialog manager: templates as JSON text (format in win32/dialogs.h), the
// dialog class "#32770", the modal loop and keyboard navigation.
//
// The dialog's extra bytes:
//   DWLP_MSGRESULT  result of the message the dialog procedure handled
//   DWLP_DLGPROC    the dialog procedure
//   DWLP_USER       the application's value
//   kStateOffset    the Dialog object below (this layer's own)
// The Dialog object is made at creation and freed at WM_NCDESTROY; it is
// touched only on the dialog's thread.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "dialogs_internal.h"
#include "win32/debug.h"
#include "win32/resources.h"

namespace nvplat::dialogs {
namespace {

// The Dialog pointer takes the last pointer-sized slot of the DLGWINDOWEXTRA bytes.
constexpr int kStateOffset = DLGWINDOWEXTRA - static_cast<int>(sizeof(void*));
constexpr char kDialogClass[] = "#32770";

// Per-window state: base_x and base_y are the pixels per 4 horizontal and 8 vertical dialog units;
// default_id answers DM_GETDEFID; ended and result carry EndDialog's call to the modal loop;
// last_focus is the control WM_SETFOCUS gives back.
struct Dialog {
  int base_x = 8;
  int base_y = 16;
  int default_id = IDOK;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  HWND last_focus = nullptr;
  // The modal dialog or box running over this one (its owner), which has the
  // input while this one is disabled: the dump names it, so that whoever
  // drives the screen finds the box a person would see in front.
  HWND popup = nullptr;
};

// The dialogs alive in this process: a window of another class (a
// template's "class") is a dialog only when its state is one of these.
struct LiveDialogs {
  std::mutex mu;
  std::set<Dialog*> all;
};
LiveDialogs& Live() {
  static auto* live = new LiveDialogs;  // never destroyed: used at exit
  return *live;
}

// The slot's value counts only when it is in the live set, so a window of another class with its
// own data there, or a dialog already freed, gives nullptr rather than a bad pointer.
Dialog* DialogOf(HWND hwnd) {
  LONG_PTR value = GetWindowLongPtrA(hwnd, kStateOffset);
  if (value == 0) return nullptr;
  auto* d = reinterpret_cast<Dialog*>(value);
  std::lock_guard<std::mutex> lock(Live().mu);
  return Live().all.count(d) ? d : nullptr;
}

// The pointer leaves the live set before it is deleted, so DialogOf never hands it out afterwards.
void Forget(Dialog* d) {
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    Live().all.erase(d);
  }
  delete d;
}

struct ItemTemplate {
  std::string cls, text;
  LONG_PTR id = 0;
  DWORD style = 0, ex_style = 0;
  int rect[4] = {0, 0, 0, 0};
};
struct Template {
  DWORD style = 0, ex_style = 0;
  std::string caption, cls, font;
  int points = 0;
  int rect[4] = {0, 0, 0, 0};
  std::vector<ItemTemplate> items;
};

bool ReadInt(const nlohmann::json& j, int64_t lo, int64_t hi, int64_t* out) {
  if (!j.is_number_integer()) return false;
  // Unsigned values above INT64_MAX are clamped rather than wrapped, so they fail the hi test
  // instead of turning negative.
  int64_t v = j.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(j.get<uint64_t>(), INT64_MAX))
                                     : j.get<int64_t>();
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A rect is [x, y, width, height] in dialog units, each within 16 signed bits, with width and
// height not negative.
bool ReadRect(const nlohmann::json& j, int* rect) {
  if (!j.is_array() || j.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    int64_t v;
    if (!ReadInt(j[i], -32768, 32767, &v)) return false;
    rect[i] = static_cast<int>(v);
  }
  return rect[2] >= 0 && rect[3] >= 0;
}

bool ReadStyle(const nlohmann::json& j, DWORD* style) {
  int64_t v;
  if (!ReadInt(j, 0, 0xFFFFFFFFll, &v)) return false;
  *style = static_cast<DWORD>(v);
  return true;
}

bool ReadItem(const nlohmann::json& j, ItemTemplate* item) {
  if (!j.is_object()) return false;
  bool has_class = false, has_id = false, has_style = false, has_rect = false;
  // Any unknown key, or a class or text that is not a string, rejects the item; class (non-empty),
  // id, style and rect must all appear.
  for (const auto& [key, value] : j.items()) {
    if (key == "class" && value.is_string()) {
      item->cls = value.get<std::string>();
      has_class = !item->cls.empty();
    } else if (key == "text" && value.is_string()) {
      item->text = value.get<std::string>();
    } else if (key == "id") {
      int64_t id;
      if (!ReadInt(value, -1, 0xFFFF, &id)) return false;
      item->id = static_cast<LONG_PTR>(id);
      has_id = true;
    } else if (key == "style") {
      if (!ReadStyle(value, &item->style)) return false;
      has_style = true;
    } else if (key == "ex_style") {
      if (!ReadStyle(value, &item->ex_style)) return false;
    } else if (key == "rect") {
      if (!ReadRect(value, item->rect)) return false;
      has_rect = true;
    } else {
      return false;
    }
  }
  return has_class && has_id && has_style && has_rect;
}

bool ParseTemplate(const std::string& text, Template* t) {
  // Parsing without exceptions gives a discarded value on bad JSON. Unknown keys reject the
  // template, and style and rect are required.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  bool has_style = false, has_rect = false;
  for (const auto& [key, value] : j.items()) {
    if (key == "style") {
      if (!ReadStyle(value, &t->style)) return false;
      has_style = true;
    } else if (key == "ex_style") {
      if (!ReadStyle(value, &t->ex_style)) return false;
    } else if (key == "caption" && value.is_string()) {
      t->caption = value.get<std::string>();
    } else if (key == "class" && value.is_string()) {
      t->cls = value.get<std::string>();
    } else if (key == "font") {
      int64_t points;
      // font is [face, points] with points from 1 to 72.
      if (!value.is_array() || value.size() != 2 || !value[0].is_string() ||
          !ReadInt(value[1], 1, 72, &points)) {
        return false;
      }
      t->font = value[0].get<std::string>();
      t->points = static_cast<int>(points);
    } else if (key == "rect") {
      if (!ReadRect(value, t->rect)) return false;
      has_rect = true;
    } else if (key == "items") {
      if (!value.is_array()) return false;
      for (const auto& item : value) {
        t->items.emplace_back();
        // One bad item rejects the whole template.
        if (!ReadItem(item, &t->items.back())) return false;
      }
    } else {
      return false;
    }
  }
  return has_style && has_rect;
}

RECT ToPixels(const Dialog& d, const int* r) {
  // Dialog units to pixels, with the far edges taken from x+width and y+height. With the default
  // base 8 by 16, {10, 10, 200, 40} gives left 20, top 20, right 420, bottom 100.
  return RECT{r[0] * d.base_x / 4, r[1] * d.base_y / 8, (r[0] + r[2]) * d.base_x / 4,
              (r[1] + r[3]) * d.base_y / 8};
}

bool IsPushButton(HWND hwnd) {
  // A control tells whether it is a push button through its dialog code.
  return (SendMessageA(hwnd, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0;
}

// The default button's look follows DM_SETDEFID.
void SetDefaultButton(HWND dialog, Dialog* d, int id) {
  HWND old_button = GetDlgItem(dialog, d->default_id);
  // The old default loses its default look only if it is a push button; other controls with that
  // id keep their style.
  if (old_button != nullptr && IsPushButton(old_button)) SendMessageA(old_button, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  d->default_id = id;
  HWND button = GetDlgItem(dialog, id);
  if (button != nullptr && IsPushButton(button)) SendMessageA(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// Tab order: the dialog's children in creation order, entering children that
// hold controls of their own (WS_EX_CONTROLPARENT, DS_CONTROL dialogs).
void TabOrder(HWND parent, std::vector<HWND>* out) {
  struct Walk {
    HWND parent;
    std::vector<HWND>* out;
  } walk{parent, out};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM lp) -> BOOL {
        auto* w = reinterpret_cast<Walk*>(lp);
        if (GetParent(child) != w->parent) return TRUE;  // visited below its own parent
        LONG_PTR style = GetWindowLongPtrA(child, GWL_STYLE);
        LONG_PTR ex = GetWindowLongPtrA(child, GWL_EXSTYLE);
        // A container is a WS_EX_CONTROLPARENT window or a DS_CONTROL dialog; its children take
        // its place in the order only while it is visible and enabled, and the container itself is
        // never listed.
        bool container = (ex & WS_EX_CONTROLPARENT) || (style & DS_CONTROL && DialogOf(child));
        if (container) {
          if ((style & WS_VISIBLE) && !(style & WS_DISABLED)) TabOrder(child, w->out);
        } else {
          w->out->push_back(child);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
}

bool IsTabStop(HWND hwnd) {
  LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  // Hidden and disabled controls are passed over even when they carry WS_TABSTOP.
  return (style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

// Gives a control the focus as the dialog manager does: an edit's whole
// text is selected.
void FocusControl(HWND dialog, HWND control) {
  if (control == nullptr) return;
  SetFocus(control);
  // EM_SETSEL 0, -1 selects all the text in controls that say they take a selection.
  if (SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(control, EM_SETSEL, 0, -1);
  // Remembered so that WM_SETFOCUS on the dialog returns the focus here.
  if (Dialog* d = DialogOf(dialog)) d->last_focus = control;
}

struct TemplateTable {
  std::mutex mu;
  // (instance, lower-case name or "#<number>") -> bytes
  std::map<std::pair<HINSTANCE, std::string>, std::string> bytes;
};
TemplateTable& Templates() {
  static auto* table = new TemplateTable;  // never destroyed: used at exit
  return *table;
}
std::string TemplateKey(LPCSTR name) {
  // Numeric ids and names share one key space: id 101 becomes "#101", and names are lower-cased so
  // that lookups ignore case.
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
  std::string key = name;
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Thread keyboard state as the messages show it (Shift between its down and
// up messages).
thread_local bool t_shift_down = false;

// Gives the default id, "modal" when running modally, and the popup's handle in hex only while
// that window exists.
std::string DescribeDialog(Dialog* d) {
  std::string out = "dialog default=" + std::to_string(d->default_id);
  if (d->modal) out += " modal";
  if (d->popup != nullptr && IsWindow(d->popup)) {
    char popup[32];
    snprintf(popup, sizeof popup, " popup=[0x%08lx]",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->popup)));
    out += popup;
  }
  return out;
}

}  // namespace

std::string Describe(HWND hwnd) {
  std::string text;
  // The window answers kDescribe by filling the string; a window that does not answer leaves it
  // empty.
  SendMessageA(hwnd, kDescribe, 0, reinterpret_cast<LPARAM>(&text));
  return text;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Quotes and backslashes are escaped, newline becomes \n and other control bytes \xNN, e.g. a
    // tab is \x09; bytes from 0x80 up pass unchanged.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int CopyOut(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // Truncates to leave room for the terminating zero and returns the characters copied: "Hello"
  // into size 4 gives "Hel" and 3; a null buffer or size 0 copies nothing.
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  text.copy(buffer, n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string WindowText(HWND hwnd) {
  int length = GetWindowTextLengthA(hwnd);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  // The text may come back shorter than the length asked first, so the string is cut to what was
  // copied.
  text.resize(static_cast<size_t>(GetWindowTextA(hwnd, text.data(), length + 1)));
  return text;
}

// Case-insensitive compare of the bytes up to the first zero.
bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string ClassOf(HWND hwnd) {
  char name[64];
  return GetClassNameA(hwnd, name, sizeof name) > 0 ? name : "";
}

HWND CreateDialogFromText(HINSTANCE instance, const std::string& text, HWND owner, DLGPROC proc,
                          LPARAM init, DWORD child_style) {
  Template t;
  if (!ParseTemplate(text, &t)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (child_style & WS_CHILD) {
    // For a child dialog the template's WS_POPUP gives way to the caller's child style, and
    // WS_EX_CONTROLPARENT lets TabOrder walk into its controls.
    t.style = (t.style & ~WS_POPUP) | child_style;
    t.ex_style |= WS_EX_CONTROLPARENT;
  }
  auto* d = new Dialog;
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    // The state joins the live set before the window exists; a failed creation takes it out again.
    Live().all.insert(d);
  }
  if (t.style & DS_SETFONT && t.points > 0) {
    // DS_SETFONT with a point size scales the units: 8 points gives base_x (48 + 4) / 8 = 6 and
    // base_y (104 + 4) / 8 = 13.
    d->base_x = std::max(1, (t.points * 6 + 4) / 8);
    d->base_y = std::max(1, (t.points * 13 + 4) / 8);
  }
  RECT r = ToPixels(*d, t.rect);
  // The dialog stays hidden until its controls exist and WM_INITDIALOG has run; WS_VISIBLE in the
  // template shows it at the end.
  DWORD style = t.style & ~WS_VISIBLE;
  HWND parent = owner;
  if (!(style & WS_CHILD) && owner != nullptr) {
    // A top-level dialog is owned by the owner's top-level window.
    while (GetWindowLongPtrA(parent, GWL_STYLE) & WS_CHILD) parent = GetParent(parent);
  }
  HWND dialog = CreateWindowExA(t.ex_style, t.cls.empty() ? kDialogClass : t.cls.c_str(),
                                t.caption.c_str(), style, r.left, r.top, r.right - r.left,
                                r.bottom - r.top, parent, nullptr, instance, nullptr);
  if (dialog == nullptr) {
    Forget(d);
    return nullptr;
  }
  // State and procedure are stored after CreateWindowExA returns, so messages sent during creation
  // reach neither.
  SetWindowLongPtrA(dialog, kStateOffset, reinterpret_cast<LONG_PTR>(d));
  SetWindowLongPtrA(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  HWND first_tab = nullptr;
  bool has_default = false;
  for (const ItemTemplate& item : t.items) {
    RECT ir = ToPixels(*d, item.rect);
    // Each control is forced to WS_CHILD and gets its id as the child-window menu handle.
    HWND control = CreateWindowExA(item.ex_style, item.cls.c_str(), item.text.c_str(),
                                   item.style | WS_CHILD, ir.left, ir.top, ir.right - ir.left,
                                   ir.bottom - ir.top, dialog,
                                   reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), instance,
                                   nullptr);
    if (control == nullptr) {
      DWORD error = GetLastError();
      // DestroyWindow frees the state through WM_NCDESTROY; a missing class keeps its own error,
      // and any other failure reports invalid data.
      DestroyWindow(dialog);
      SetLastError(error == ERROR_CANNOT_FIND_WND_CLASS ? error : ERROR_INVALID_DATA);
      return nullptr;
    }
    if (first_tab == nullptr && (item.style & WS_TABSTOP)) first_tab = control;
    // The first control that says it is a default push button sets the default id; otherwise IDOK
    // stays.
    if (!has_default && (SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON)) {
      d->default_id = static_cast<int>(item.id);
      has_default = true;
    }
  }
  // The procedure gets the first tab stop in wparam; a nonzero answer asks the dialog manager to
  // set the focus. The procedure may destroy the dialog here, hence the IsWindow checks.
  if (SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), init) != 0) {
    if (!IsWindow(dialog)) return nullptr;
    HWND focus = first_tab != nullptr && IsTabStop(first_tab) ? first_tab : GetNextDlgTabItem(dialog, nullptr, FALSE);
    // Child dialogs leave the focus where it is.
    if (!(style & WS_CHILD)) FocusControl(dialog, focus);
  }
  if (!IsWindow(dialog)) return nullptr;
  if (t.style & WS_VISIBLE) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

HWND DisableOwner(HWND owner) {
  if (owner == nullptr) return nullptr;
  while (GetWindowLongPtrA(owner, GWL_STYLE) & WS_CHILD) owner = GetParent(owner);
  // An owner already disabled is not touched and nullptr comes back, so the caller never enables a
  // window it did not disable.
  if (owner == nullptr || !IsWindowEnabled(owner)) return nullptr;
  EnableWindow(owner, FALSE);
  return owner;
}

INT_PTR RunModal(HWND dialog, HWND disabled_owner) {
  Dialog* d = DialogOf(dialog);
  if (d == nullptr) {
    if (disabled_owner) EnableWindow(disabled_owner, TRUE);
    return -1;
  }
  d->modal = true;
  // The owner's dump names this box while it runs in front.
  if (Dialog* under = disabled_owner != nullptr ? DialogOf(disabled_owner) : nullptr) under->popup = dialog;
  ShowWindow(dialog, SW_SHOW);
  INT_PTR result = 0;
  MSG msg;
  while (true) {
    // Read again on every turn: a procedure that destroys its dialog frees the state, and DialogOf
    // then gives nullptr.
    d = DialogOf(dialog);
    if (d == nullptr) break;  // destroyed by its own procedure
    if (d->ended) {
      result = d->result;
      break;
    }
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // WM_QUIT ends the modal loop and is posted again so the caller's own loop sees it too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    // IsDialogMessageA takes every message for this dialog and its controls and dispatches them
    // itself; other windows' messages go the usual way.
    if (!IsDialogMessageA(dialog, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  // The owner's popup link is cleared only if it still names this box.
  if (disabled_owner) {
    Dialog* under = DialogOf(disabled_owner);
    if (under != nullptr && under->popup == dialog) under->popup = nullptr;
    EnableWindow(disabled_owner, TRUE);
  }
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

}  // namespace nvplat::dialogs

namespace nvplat {

void RegisterDialogTemplate(HINSTANCE instance, LPCSTR name, std::string_view bytes) {
  if (name == nullptr) return;
  auto& t = dialogs::Templates();
  std::lock_guard<std::mutex> lock(t.mu);
  // A later registration under the same instance and name replaces the earlier bytes.
  t.bytes[{instance, dialogs::TemplateKey(name)}] = std::string(bytes);
}

bool FindDialogTemplate(HINSTANCE instance, LPCSTR name, std::string_view* bytes) {
  if (name != nullptr && bytes != nullptr) {
    // The module's own resources first (RT_DIALOG, held as data in the
    // program or library), then the templates registered at run time.
    if (HRSRC found = FindResourceA(instance, name, RT_DIALOG)) {
      HGLOBAL loaded = LoadResource(instance, found);
      const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
      if (data != nullptr) {
        *bytes = std::string_view(static_cast<const char*>(data), SizeofResource(instance, found));
        return true;
      }
    }
    auto& t = dialogs::Templates();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.bytes.find({instance, dialogs::TemplateKey(name)});
    if (it != t.bytes.end()) {
      *bytes = it->second;  // entries are replaced, never erased: the bytes stay
      return true;
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

}  // namespace nvplat

using nvplat::dialogs::Dialog;
using nvplat::dialogs::DialogOf;

extern "C" {

HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND owner, DLGPROC proc,
                                LPARAM init) {
  if (tmpl == nullptr || tmpl->data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The bytes are copied into a string before parsing, so the caller's template need not outlive
  // the call.
  return nvplat::dialogs::CreateDialogFromText(instance, std::string(tmpl->data, tmpl->size), owner,
                                               proc, init);
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init) {
  std::string_view bytes;
  if (!nvplat::FindDialogTemplate(instance, name, &bytes)) return nullptr;
  DLGTEMPLATE_TEXT t{bytes.data(), bytes.size()};
  return CreateDialogIndirectParamA(instance, &t, owner, proc, init);
}

INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND owner, DLGPROC proc,
                                LPARAM init) {
  // The owner is disabled before the dialog is created, and on failure enabled again with the
  // creation's error kept for the caller.
  HWND disabled = nvplat::dialogs::DisableOwner(owner);
  HWND dialog = CreateDialogIndirectParamA(instance, tmpl, owner, proc, init);
  if (dialog == nullptr) {
    DWORD error = GetLastError();
    if (disabled) EnableWindow(disabled, TRUE);
    SetLastError(error);
    return -1;
  }
  return nvplat::dialogs::RunModal(dialog, disabled);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM init) {
  std::string_view bytes;
  if (!nvplat::FindDialogTemplate(instance, name, &bytes)) return -1;
  DLGTEMPLATE_TEXT t{bytes.data(), bytes.size()};
  return DialogBoxIndirectParamA(instance, &t, owner, proc, init);
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  Dialog* d = DialogOf(dialog);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only flags are set here: a modal dialog is destroyed by RunModal once its loop sees ended,
  // while a modeless one is only hidden.
  d->ended = true;
  d->result = result;
  if (!d->modal) ShowWindow(dialog, SW_HIDE);
  PostMessageA(dialog, WM_NULL, 0, 0);  // wakes the modal loop
  return TRUE;
}

LRESULT DefDlgProcA(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
  Dialog* d = DialogOf(dialog);
  // kDescribe is answered before the procedure sees it.
  if (msg == nvplat::dialogs::kDescribe) {
    if (d != nullptr && lparam != 0) *reinterpret_cast<std::string*>(lparam) = nvplat::dialogs::DescribeDialog(d);
    return TRUE;
  }
  auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrA(dialog, DWLP_DLGPROC));
  if (proc != nullptr && msg != WM_NCCREATE) {
    // DWLP_MSGRESULT is cleared so that the value the procedure stores can be read, then the
    // earlier value is put back, so a message sent from inside another handler does not overwrite
    // the outer answer.
    LONG_PTR saved = GetWindowLongPtrA(dialog, DWLP_MSGRESULT);
    SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 0);
    INT_PTR handled = proc(dialog, msg, wparam, lparam);
    LONG_PTR result = IsWindow(dialog) ? GetWindowLongPtrA(dialog, DWLP_MSGRESULT) : 0;
    if (IsWindow(dialog) && msg != WM_NCDESTROY) SetWindowLongPtrA(dialog, DWLP_MSGRESULT, saved);
    // WM_INITDIALOG's answer is the focus flag itself, not DWLP_MSGRESULT.
    if (msg == WM_INITDIALOG) return handled;
    // A handled message answers with DWLP_MSGRESULT; WM_NCDESTROY always goes on so that the state
    // is freed.
    if (handled != 0 && msg != WM_NCDESTROY) return result;
  }
  switch (msg) {
    case DM_GETDEFID:
      // The id is in the low word and DC_HASDEFID in the high word; 0 without state.
      return d != nullptr ? MAKELRESULT(static_cast<WORD>(d->default_id), DC_HASDEFID) : 0;
    case DM_SETDEFID:
      if (d != nullptr) nvplat::dialogs::SetDefaultButton(dialog, d, static_cast<int>(wparam));
      return TRUE;
    case WM_NEXTDLGCTL: {
      // With lparam nonzero, wparam is the control to focus; otherwise wparam nonzero steps back
      // and zero steps forward from the focused control.
      HWND target = lparam != 0 ? reinterpret_cast<HWND>(wparam)
                                : GetNextDlgTabItem(dialog, GetFocus(), wparam != 0 ? TRUE : FALSE);
      nvplat::dialogs::FocusControl(dialog, target);
      return 0;
    }
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(dialog, IDCANCEL);
      // Closing sends IDCANCEL as a click, even with no such button; only an existing but disabled
      // Cancel button stops it.
      if (cancel == nullptr || IsWindowEnabled(cancel)) {
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      }
      return 0;
    }
    case WM_SETFOCUS:
      // The remembered control gets the focus back while it is still inside the dialog; otherwise
      // the first tab stop gets it.
      if (d != nullptr && d->last_focus != nullptr && IsChild(dialog, d->last_focus)) {
        SetFocus(d->last_focus);
      } else if (HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE)) {
        nvplat::dialogs::FocusControl(dialog, first);
      }
      return 0;
    case nvplat::dialogs::kPressKey: {
      // A key as the keyboard delivers it: to the focused control.
      HWND target = GetFocus();
      if (target == nullptr || (target != dialog && !IsChild(dialog, target))) target = dialog;
      bool shift = lparam != 0;
      // Shift wraps the key's own down and up. The up messages' lparam sets the previous-state and
      // transition bits with a repeat count of 1. Being posted, the keys keep their order and pass
      // through IsDialogMessageA as typed keys.
      if (shift) PostMessageA(target, WM_KEYDOWN, VK_SHIFT, 1);
      PostMessageA(target, WM_KEYDOWN, wparam, 1);
      PostMessageA(target, WM_KEYUP, wparam, static_cast<LPARAM>(0xC0000001u));
      if (shift) PostMessageA(target, WM_KEYUP, VK_SHIFT, static_cast<LPARAM>(0xC0000001u));
      return TRUE;
    }
    case WM_NCDESTROY:
      if (d != nullptr) {
        // The slot is cleared before the state is freed, so a later DialogOf on this handle finds
        // nothing.
        SetWindowLongPtrA(dialog, nvplat::dialogs::kStateOffset, 0);
        nvplat::dialogs::Forget(d);
      }
      return DefWindowProcA(dialog, msg, wparam, lparam);
    default:
      return DefWindowProcA(dialog, msg, wparam, lparam);
  }
}

BOOL IsDialogMessageA(HWND dialog, LPMSG msg) {
  if (msg == nullptr || dialog == nullptr) return FALSE;
  // Messages for other windows are left to the caller.
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) && msg->wParam == VK_SHIFT) {
    // Shift is tracked from the messages, which is how posted kPressKey keys with Shift reach the
    // Tab handling.
    nvplat::dialogs::t_shift_down = msg->message == WM_KEYDOWN;
  }
  if (msg->message == WM_KEYDOWN) {
    // The target control's code, given the message, decides whether it keeps Tab, Enter or Esc.
    LRESULT code = SendMessageA(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    switch (msg->wParam) {
      case VK_TAB:
        if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
        SendMessageA(dialog, WM_NEXTDLGCTL, nvplat::dialogs::t_shift_down ? 1 : 0, FALSE);
        return TRUE;
      case VK_RETURN: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND focus = GetFocus();
        int id = IDOK;
        HWND button = nullptr;
        // Enter on a focused push button clicks it; otherwise it clicks the default id from
        // DM_GETDEFID, or IDOK when there is none. A disabled button swallows the key.
        if (focus != nullptr && IsChild(dialog, focus) && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) &&
            msg->hwnd == focus) {
          id = GetDlgCtrlID(focus);
          button = focus;
        } else {
          LRESULT def = SendMessageA(dialog, DM_GETDEFID, 0, 0);
          if (HIWORD(static_cast<DWORD_PTR>(def)) == DC_HASDEFID) id = LOWORD(static_cast<DWORD_PTR>(def));
          button = GetDlgItem(dialog, id);
        }
        if (button == nullptr || IsWindowEnabled(button)) {
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                       reinterpret_cast<LPARAM>(button));
        }
        return TRUE;
      }
      case VK_ESCAPE: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        if (cancel == nullptr || IsWindowEnabled(cancel)) {
          SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        }
        return TRUE;
      }
      default:
        break;
    }
  }
  // Every other message of the dialog is translated and dispatched here, and TRUE tells the caller
  // not to dispatch it again.
  TranslateMessage(msg);
  DispatchMessageA(msg);
  return TRUE;
}

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> order;
  nvplat::dialogs::TabOrder(dialog, &order);
  if (order.empty()) return nullptr;
  size_t n = order.size();
  size_t at = n;  // not found: start before the first (or after the last)
  for (size_t i = 0; i < n; ++i) {
    if (order[i] == control) at = i;
  }
  for (size_t step = 1; step <= n; ++step) {
    size_t i;
    // The search wraps: with 4 controls and the current at 1, forward tries 2, 3, 0, 1 and
    // backward 0, 3, 2, 1, so the current control comes back when it is the only tab stop. Not
    // found, forward starts at 0 and backward at the last.
    if (at == n) i = previous ? n - step : step - 1;
    else i = previous ? (at + n - step) % n : (at + step) % n;
    if (nvplat::dialogs::IsTabStop(order[i])) return order[i];
  }
  return nullptr;
}

BOOL MapDialogRect(HWND dialog, LPRECT rect) {
  Dialog* d = DialogOf(dialog);
  if (d == nullptr || rect == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Same scaling as ToPixels, but each edge is mapped on its own rather than from a width and
  // height.
  rect->left = rect->left * d->base_x / 4;
  rect->right = rect->right * d->base_x / 4;
  rect->top = rect->top * d->base_y / 8;
  rect->bottom = rect->bottom * d->base_y / 8;
  return TRUE;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND control = GetDlgItem(dialog, id);
  // A null text sets an empty one; a missing control fails.
  return control != nullptr && SetWindowTextA(control, text != nullptr ? text : "");
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) {
    // A missing control still leaves an empty string in the buffer.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(control, buffer, size));
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed) {
  // is_signed reads the bits as an int: 0xFFFFFFFF with is_signed writes "-1".
  std::string text = is_signed ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemTextA(dialog, id, text.c_str());
}

UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed) {
  if (translated != nullptr) *translated = FALSE;
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return 0;
  std::string text = nvplat::dialogs::WindowText(control);
  // Spaces around the number are allowed: " -5 " signed returns -5 as a UINT with translated TRUE;
  // unsigned it fails as negative, returning 0 with translated FALSE.
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return 0;
  const char* begin = text.c_str() + start;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(begin, &end, 10);
  while (end != nullptr && *end == ' ') ++end;
  // No digits, anything after the number, or an overflow of long long fails.
  if (end == begin || (end != nullptr && *end != '\0') || errno == ERANGE) return 0;
  // Out of range for the signed or unsigned 32-bit type fails rather than wraps.
  if (is_signed ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX)) return 0;
  if (translated != nullptr) *translated = TRUE;
  return static_cast<UINT>(v);
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return SendMessageA(control, msg, wparam, lparam);
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND control = GetDlgItem(dialog, id);
  if (control == nullptr) return FALSE;
  // BM_SETCHECK's answer is not looked at; TRUE means only that the control exists.
  SendMessageA(control, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control == nullptr ? 0 : static_cast<UINT>(SendMessageA(control, BM_GETCHECK, 0, 0));
}

}  // extern "C"

namespace nvplat::dialogs {
namespace {

// The names the "key" action accepts, matched ignoring case.
const struct KeyName {
  const char* name;
  UINT vk;
  bool shift;
} kKeys[] = {{"Tab", VK_TAB, false}, {"Shift+Tab", VK_TAB, true}, {"Enter", VK_RETURN, false},
             {"Esc", VK_ESCAPE, false}};

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefDlgProcA(hwnd, msg, wparam, lparam);
}

// Runs during static initialization: registers the dialog class with DLGWINDOWEXTRA extra bytes
// for the slots above, its key and press actions, and the other dialog controls.
[[maybe_unused]] const bool kRegistered = [] {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DialogClassProc;
  wc.cbWndExtra = DLGWINDOWEXTRA;
  wc.lpszClassName = kDialogClass;
  RegisterSystemClass(wc, Describe);
  nvplat::input::RegisterAction(kDialogClass, "key", [](HWND hwnd, const std::string& arg) {
    for (const KeyName& k : kKeys) {
      // Posted, so the key arrives through the message loop and IsDialogMessageA.
      if (SameText(arg, k.name)) return PostMessageA(hwnd, kPressKey, k.vk, k.shift) != FALSE;
    }
    return false;
  });
  nvplat::input::RegisterAction(kDialogClass, "press", [](HWND hwnd, const std::string& arg) {
    char* end = nullptr;
    long id = strtol(arg.c_str(), &end, 10);
    // The whole argument must be a decimal id; that item is then clicked as by a person.
    if (arg.empty() || *end != '\0') return false;
    HWND button = GetDlgItem(hwnd, static_cast<int>(id));
    return button != nullptr && nvplat::input::Click(button);
  });
  RegisterTabControl();
  RegisterPropertySheet();
  RegisterComboBox();
  RegisterFileDialog();
  RegisterExplorerWindow();
  return true;
}();

}  // namespace
}  // namespace nvplat::dialogs

namespace nvplat {

// Builds a template in the JSON format from the type flags and runs it modally; returns the
// pressed id, or 0 when the type or the creation fails.
int DialogMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  struct Button {
    int id;
    const char* text;
  };
  std::vector<Button> buttons;
  switch (type & MB_TYPEMASK) {
    case MB_OK: buttons = {{IDOK, "OK"}}; break;
    case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
    case MB_ABORTRETRYIGNORE: buttons = {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}}; break;
    case MB_YESNOCANCEL: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}; break;
    case MB_YESNO: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}}; break;
    case MB_RETRYCANCEL: buttons = {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  // MB_DEFBUTTON2 and 3 pick the second or third button; one past the buttons falls back to the
  // first, e.g. MB_YESNO with MB_DEFBUTTON3 takes Yes.
  size_t def = (type & MB_DEFMASK) == MB_DEFBUTTON2 ? 1 : (type & MB_DEFMASK) == MB_DEFBUTTON3 ? 2 : 0;
  if (def >= buttons.size()) def = 0;
  nlohmann::json items = nlohmann::json::array();
  // The text is a STATIC with id 0xFFFF; the buttons sit 55 units apart in a row below it.
  items.push_back({{"class", "STATIC"}, {"text", text}, {"id", 0xFFFF}, {"style", WS_VISIBLE}, {"rect", {10, 10, 200, 40}}});
  for (size_t i = 0; i < buttons.size(); ++i) {
    DWORD style = WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    items.push_back({{"class", "BUTTON"}, {"text", buttons[i].text}, {"id", buttons[i].id}, {"style", style},
                     {"rect", {10 + static_cast<int>(i) * 55, 56, 50, 14}}});
  }
  nlohmann::json t = {{"style", WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | WS_VISIBLE},
                      {"caption", caption},
                      {"font", {"MS Shell Dlg", 8}},
                      {"rect", {0, 0, 220, 76}},
                      {"items", items}};
  // replace turns invalid UTF-8 in the text or caption into replacement characters instead of
  // throwing.
  std::string bytes = t.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Every button ends the box with its id; Esc and the close box cancel
  // (or take the only button).
  DLGPROC proc = [](HWND hwnd, UINT msg, WPARAM wparam, LPARAM) -> INT_PTR {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND) return FALSE;
    int id = LOWORD(static_cast<DWORD_PTR>(wparam));
    if (GetDlgItem(hwnd, id) != nullptr) {
      EndDialog(hwnd, id);
    } else if (id == IDCANCEL) {
      HWND only = GetDlgItem(hwnd, IDOK);
      if (only != nullptr && GetDlgItem(hwnd, IDNO) == nullptr && GetDlgItem(hwnd, IDRETRY) == nullptr) EndDialog(hwnd, IDOK);
    }
    return TRUE;
  };
  HWND disabled = dialogs::DisableOwner(owner);
  HWND box = dialogs::CreateDialogFromText(nullptr, bytes, owner, proc, 0);
  if (box == nullptr) {
    if (disabled) EnableWindow(disabled, TRUE);
    return 0;
  }
  // The default button takes the focus after WM_INITDIALOG has placed it on the first tab stop.
  if (HWND button = GetDlgItem(box, buttons[def].id)) dialogs::FocusControl(box, button);
  std::string line = "MessageBox \"" + caption + "\": " + text;
  OutputDebugStringA(line.c_str());
  // RunModal enables the owner again and destroys the box.
  return static_cast<int>(dialogs::RunModal(box, disabled));
}

}  // namespace nvplat
