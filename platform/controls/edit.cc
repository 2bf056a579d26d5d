// EDIT: see edit.h.
#include "edit.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nvplat::controls {
namespace {

// The platform's limits: what a user may type by default, and the largest
// limit EM_LIMITTEXT(0) sets.
constexpr size_t kDefaultLimit = 30000;
constexpr size_t kLargestLimit = 0x7FFFFFFE;

// True for a UTF-8 continuation byte (10xxxxxx). Example: in the two-byte sequence C3 A9, A9 is a
// continuation and C3 is its lead.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The window name becomes the initial text, unless it is a resource ordinal rather than a string
// pointer. The limit starts at the typing default.
Edit::Edit(HWND hwnd, const CREATESTRUCTA& cs) : hwnd_(hwnd), limit_(kDefaultLimit) {
  if (cs.lpszName != nullptr && !IS_INTRESOURCE(cs.lpszName)) text_ = cs.lpszName;
}

DWORD Edit::Style() const { return static_cast<DWORD>(GetWindowLongA(hwnd_, GWL_STYLE)); }

// Stores text_ as the window's own text through the default procedure, not WM_SETTEXT, which would
// land in SetText and reset the selection and the modified flag.
void Edit::Mirror() {
  DefWindowProcA(hwnd_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text_.c_str()));
}

// Moves back one character: over at most three continuation bytes to their lead byte, then over
// the \r of a \r\n pair. Example: in "x\r\n" from 3, p is 2 at the \n and steps to 1 at the \r.
size_t Edit::Prev(size_t at) const {
  if (at == 0) return 0;
  size_t p = at - 1;
  while (p > 0 && IsContinuation(static_cast<unsigned char>(text_[p])) && at - p < 4) --p;
  // "\r\n" is one step, as a person sees one line break.
  if (p > 0 && text_[p] == '\n' && text_[p - 1] == '\r') --p;
  return p;
}

// Moves forward one character: a \r\n pair is one step, otherwise the lead byte plus up to three
// continuation bytes. At or past the end it returns the text length.
size_t Edit::Next(size_t at) const {
  if (at >= text_.size()) return text_.size();
  if (text_.compare(at, 2, "\r\n") == 0) return at + 2;
  size_t n = at + 1;
  while (n < text_.size() && IsContinuation(static_cast<unsigned char>(text_[n])) && n - at < 4)
    ++n;
  return n;
}

// Single-line text is one line. Example: in "ab\r\ncd" from 5, the last \n before 5 is at 3, so
// the line starts at 4.
size_t Edit::LineStart(size_t at) const {
  if (!Multiline()) return 0;
  size_t nl = at == 0 ? std::string::npos : text_.rfind('\n', at - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

// Ends before the \r of a \r\n pair, so in "ab\r\ncd" from 0 the end is 2, not 3.
size_t Edit::LineEnd(size_t at) const {
  if (!Multiline()) return text_.size();
  size_t nl = text_.find('\n', at);
  if (nl == std::string::npos) return text_.size();
  return nl > 0 && text_[nl - 1] == '\r' ? nl - 1 : nl;
}

// A null pointer empties the text. The selection collapses to 0 and the text counts as unmodified.
void Edit::SetText(const char* text) {
  text_ = text != nullptr ? text : "";
  anchor_ = caret_ = 0;
  modified_ = false;
  Mirror();
  // The platform's multi-line edit says nothing about text the program set;
  // its single-line edit reports it as any change.
  if (!Multiline()) {
    NotifyParentCommand(hwnd_, EN_UPDATE);
    NotifyParentCommand(hwnd_, EN_CHANGE);
  }
}

// Room is the limit less what remains once the selection is removed. Example: with limit 5 and "b"
// selected in "abcd", 3 bytes remain, so room is 2 and "xyz" is cut to "xy".
bool Edit::ReplaceSelection(const std::string& text, bool by_user) {
  size_t start = SelStart(), end = SelEnd();
  std::string insert = text;
  if (by_user) {
    size_t room =
        limit_ > text_.size() - (end - start) ? limit_ - (text_.size() - (end - start)) : 0;
    if (insert.size() > room) {
      insert.resize(room);
      // Trailing continuation bytes and then a lead byte are dropped from the cut text. Example:
      // with room 2, "a" followed by C3 A9 is cut to "a" C3, and the lead byte C3 goes, leaving
      // "a".
      while (!insert.empty() && IsContinuation(static_cast<unsigned char>(insert.back())))
        insert.pop_back();
      if (!insert.empty() && static_cast<unsigned char>(insert.back()) >= 0xC0) insert.pop_back();
      NotifyParentCommand(hwnd_, EN_MAXTEXT);
      // When nothing fits and there is no selection to delete, the text is left as it was and
      // false is returned, after EN_MAXTEXT has been sent.
      if (insert.empty() && start == end) return false;
    }
  }
  text_.replace(start, end - start, insert);
  // The caret lands after the inserted text with no selection. Only user edits set the modified
  // flag, but both kinds of edit send EN_UPDATE and then EN_CHANGE.
  anchor_ = caret_ = start + insert.size();
  if (by_user) modified_ = true;
  Mirror();
  NotifyParentCommand(hwnd_, EN_UPDATE);
  NotifyParentCommand(hwnd_, EN_CHANGE);
  return true;
}

void Edit::Typed(unsigned char ch) {
  if (ReadOnly()) return;
  DWORD style = Style();
  if (ch == '\b') {
    // Backspace with no selection first selects the previous character. At 0, Prev gives 0, the
    // selection stays empty and nothing is deleted.
    if (anchor_ == caret_) anchor_ = Prev(caret_);
    if (anchor_ != caret_) ReplaceSelection("", true);
    return;
  }
  if (ch == '\r' || ch == '\n') {
    // Enter inserts a \r\n pair in a multi-line edit and nothing in a single-line one; Tab is
    // handled the same way.
    if (Multiline()) ReplaceSelection("\r\n", true);
    return;
  }
  if (ch == '\t') {
    if (Multiline()) ReplaceSelection("\t", true);
    return;
  }
  if (ch < 0x20 || ch == 0x7F) return;  // other control characters type nothing
  if ((style & ES_NUMBER) && !isdigit(ch)) return;
  // Case folding touches only ASCII, so the bytes of a multi-byte sequence pass through unchanged.
  if ((style & ES_UPPERCASE) && ch < 0x80) ch = static_cast<unsigned char>(toupper(ch));
  if ((style & ES_LOWERCASE) && ch < 0x80) ch = static_cast<unsigned char>(tolower(ch));
  ReplaceSelection(std::string(1, static_cast<char>(ch)), true);
}

void Edit::KeyDown(UINT key) {
  switch (key) {
    case VK_DELETE:
      if (ReadOnly()) return;
      // Delete with no selection selects the next character, so at the end of the text nothing is
      // deleted.
      if (anchor_ == caret_) caret_ = Next(caret_);
      if (anchor_ != caret_) ReplaceSelection("", true);
      return;
    // Left and Right with a selection collapse it to its near edge instead of moving.
    case VK_LEFT: caret_ = anchor_ != caret_ ? SelStart() : Prev(caret_); break;
    case VK_RIGHT: caret_ = anchor_ != caret_ ? SelEnd() : Next(caret_); break;
    case VK_HOME: caret_ = LineStart(caret_); break;
    case VK_END: caret_ = LineEnd(caret_); break;
    case VK_UP:
    case VK_DOWN: {
      if (!Multiline()) {
        // A single-line edit treats Up and Down as Left and Right.
        caret_ = key == VK_UP ? Prev(caret_) : Next(caret_);
        break;
      }
      // The column is kept in bytes. Example: in "abc\r\nd" with the caret at 2, Down finds the
      // line end at 3 and the next line at 5. The caret goes to min(7, 6) = 6, the end of that
      // shorter line.
      size_t start = LineStart(caret_), column = caret_ - start;
      size_t target;
      if (key == VK_UP) {
        if (start == 0) break;
        target = LineStart(Prev(start));
      } else {
        size_t end = LineEnd(caret_);
        if (end >= text_.size()) break;
        target = Next(end);
      }
      // A landing point inside a multi-byte sequence backs up to its lead byte.
      caret_ = std::min(target + column, LineEnd(target));
      while (caret_ > target && IsContinuation(static_cast<unsigned char>(text_[caret_]))) --caret_;
      break;
    }
    default: return;
  }
  // Every move collapses the selection onto the caret. Delete and unhandled keys return before
  // this.
  anchor_ = caret_;
}

// The MSG pointer may be null, in which case a multi-line edit asks for all keys.
LRESULT Edit::DialogCode(const MSG* msg) const {
  LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
  if (!Multiline()) return code;
  code |= DLGC_WANTALLKEYS;
  // Tab and Esc stay with the dialog; Enter too unless ES_WANTRETURN.
  if (msg != nullptr && msg->message == WM_KEYDOWN &&
      (msg->wParam == VK_TAB || msg->wParam == VK_ESCAPE ||
       (msg->wParam == VK_RETURN && !(Style() & ES_WANTRETURN)))) {
    code &= ~DLGC_WANTALLKEYS;
  }
  return code;
}

LRESULT Edit::Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_NCCREATE: Mirror(); return TRUE;
    case WM_SETTEXT: SetText(reinterpret_cast<const char*>(lparam)); return TRUE;
    case WM_GETTEXT:
      // The buffer size is capped at the int range for CopyOut, which writes at most size minus
      // one bytes plus a terminator.
      return CopyOut(text_, reinterpret_cast<char*>(lparam),
                     static_cast<int>(std::min<WPARAM>(wparam, 0x7FFFFFFF)));
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(text_.size());
    case WM_CHAR: Typed(static_cast<unsigned char>(wparam)); return 0;
    case WM_KEYDOWN: KeyDown(static_cast<UINT>(wparam)); return 0;
    case WM_LBUTTONDOWN: SetFocus(hwnd_); return 0;
    case WM_SETFOCUS: NotifyParentCommand(hwnd_, EN_SETFOCUS); return 0;
    case WM_KILLFOCUS: NotifyParentCommand(hwnd_, EN_KILLFOCUS); return 0;
    case WM_GETDLGCODE: return DialogCode(reinterpret_cast<const MSG*>(lparam));
    case EM_GETSEL: {
      auto start = static_cast<DWORD>(SelStart()), end = static_cast<DWORD>(SelEnd());
      // The full positions go to the optional DWORD pointers. The return value packs each one into
      // 16 bits, capped at 0xFFFF.
      if (wparam != 0) *reinterpret_cast<DWORD*>(wparam) = start;
      if (lparam != 0) *reinterpret_cast<DWORD*>(lparam) = end;
      return static_cast<LRESULT>(MAKELRESULT(static_cast<WORD>(std::min<DWORD>(start, 0xFFFF)),
                                              static_cast<WORD>(std::min<DWORD>(end, 0xFFFF))));
    }
    case EM_SETSEL: {
      // The values pass through int, so a parameter of -1 stays negative. Example: EM_SETSEL(0,
      // -1) selects all, because the end clamps to the text length.
      auto start = static_cast<LONG_PTR>(static_cast<int>(wparam));
      auto end = static_cast<LONG_PTR>(static_cast<int>(lparam));
      auto clamp = [this](LONG_PTR v) {
        size_t at = v < 0 ? text_.size() : std::min(static_cast<size_t>(v), text_.size());
        // A position inside a multi-byte sequence moves back to its lead byte.
        while (at > 0 && at < text_.size() && IsContinuation(static_cast<unsigned char>(text_[at])))
          --at;
        return at;
      };
      if (start < 0) {
        anchor_ = caret_;  // no selection; the caret stays
      } else {
        anchor_ = clamp(start);
        caret_ = clamp(end);
      }
      return 0;
    }
    case EM_REPLACESEL:
      // The program may replace text of a read-only edit; no limit applies.
      ReplaceSelection(lparam ? reinterpret_cast<const char*>(lparam) : "", false);
      return 0;
    case EM_GETMODIFY: return modified_ ? TRUE : FALSE;
    case EM_SETMODIFY: modified_ = wparam != 0; return 0;
    // Zero asks for the largest limit. The limit is checked only for user edits, not for
    // EM_REPLACESEL or WM_SETTEXT.
    case EM_LIMITTEXT: limit_ = wparam == 0 ? kLargestLimit : static_cast<size_t>(wparam); return 0;
    case EM_GETLIMITTEXT: return static_cast<LRESULT>(limit_);
    case EM_SETREADONLY: {
      DWORD style = Style();
      SetWindowLongA(hwnd_, GWL_STYLE,
                     static_cast<LONG_PTR>(wparam ? style | ES_READONLY : style & ~ES_READONLY));
      return TRUE;
    }
    case EM_GETLINECOUNT:
      // Counts \n bytes plus one, so an empty multi-line edit has one line.
      return Multiline() ? static_cast<LRESULT>(std::count(text_.begin(), text_.end(), '\n') + 1)
                         : 1;
    default: return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
}

// Example: a modified single-line edit with bytes 0 to 3 selected reads "single-line sel=0,3
// modified".
std::string Edit::Describe() const {
  std::string out = Multiline() ? "multi-line" : "single-line";
  out += " sel=" + std::to_string(SelStart()) + "," + std::to_string(SelEnd());
  if (ReadOnly()) out += " read-only";
  if (modified_) out += " modified";
  return out;
}

void RegisterEdit() { RegisterControl<Edit>("EDIT"); }

}  // namespace nvplat::controls
