// The small controls the file dialog and folder windows are made of:
// ComboBox (a list of strings, one chosen, with an EDIT for CBS_DROPDOWN),
// ComboBoxEx32 (a ComboBox inside, same id), ToolbarWindow32 (commands
// only), ListBox (strings) and SHELLDLL_DefView (the frame of a folder's
// list view, which hands the list's notifications to its own parent).
#include "dialogs_internal.h"
#include "win32/commdlg.h"

namespace nvplat::dialogs {
namespace {

// Returns the first window EnumChildWindows reports under hwnd: the callback stores it and returns
// FALSE to stop there; nullptr when there is none.
HWND FirstChild(HWND hwnd) {
  HWND found = nullptr;
  EnumChildWindows(
      hwnd,
      [](HWND child, LPARAM lp) -> BOOL {
        *reinterpret_cast<HWND*>(lp) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The entries shared by ComboBox and ListBox: each string with its item data (CB_SETITEMDATA), and
// the chosen index, -1 for none.
struct Strings {
  std::vector<std::pair<std::string, LPARAM>> items;
  int selected = -1;

  // WPARAM is unsigned, so an index of -1 becomes a huge value and fails here like any other index
  // past the end.
  bool Valid(WPARAM i) const { return static_cast<size_t>(i) < items.size(); }
  std::string Describe() const {
    std::string out = "items:";
    for (size_t i = 0; i < items.size(); ++i) {
      // The selected entry is marked with a star, e.g. items: "a" *"b".
      out += static_cast<int>(i) == selected ? " *" : " ";
      out += Quote(items[i].first);
    }
    return out;
  }
};

class ComboBox {
 public:
  ComboBox(HWND hwnd, const CREATESTRUCTA& cs) : hwnd_(hwnd), style_(static_cast<DWORD>(cs.style)) {}

  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_CREATE:
        // The low two bits of the style hold the combo type; only the types with a text field get
        // an EDIT child, which carries the combo box's own id.
        if ((style_ & 3) == CBS_DROPDOWN || (style_ & 3) == CBS_SIMPLE) {
          edit_ = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 100, 20, hwnd_,
                                  reinterpret_cast<HMENU>(static_cast<intptr_t>(GetDlgCtrlID(hwnd_))),
                                  nullptr, nullptr);
        }
        return 0;
      case CB_ADDSTRING:
      case CB_INSERTSTRING: {
        if (lparam == 0) return CB_ERR;
        // wparam -1 on CB_INSERTSTRING also appends. The selection moves to keep the same string:
        // with 3 entries and entry 1 selected, inserting at 1 returns 1 and the selection becomes
        // 2.
        size_t at = msg == CB_ADDSTRING || wparam == static_cast<WPARAM>(-1) ? list_.items.size()
                                                                             : static_cast<size_t>(wparam);
        if (at > list_.items.size()) return CB_ERR;
        list_.items.insert(list_.items.begin() + static_cast<long>(at), {reinterpret_cast<const char*>(lparam), 0});
        if (list_.selected >= static_cast<int>(at)) ++list_.selected;
        return static_cast<LRESULT>(at);
      }
      case CB_DELETESTRING:
        if (!list_.Valid(wparam)) return CB_ERR;
        list_.items.erase(list_.items.begin() + static_cast<long>(wparam));
        // Deleting the selected entry clears the selection; deleting one before it moves the index
        // down by one. The result is the count left.
        if (list_.selected == static_cast<int>(wparam)) list_.selected = -1;
        else if (list_.selected > static_cast<int>(wparam)) --list_.selected;
        return static_cast<LRESULT>(list_.items.size());
      case CB_GETCOUNT:
        return static_cast<LRESULT>(list_.items.size());
      case CB_RESETCONTENT:
        list_.items.clear();
        list_.selected = -1;
        return TRUE;
      case CB_GETCURSEL:
        return list_.selected;
      case CB_SETCURSEL:
        // An index out of range, -1 included, clears the selection and still answers CB_ERR.
        if (!list_.Valid(wparam)) {
          list_.selected = -1;
          return CB_ERR;
        }
        list_.selected = static_cast<int>(wparam);
        // The edit shows the chosen entry's text.
        if (edit_ != nullptr) SetWindowTextA(edit_, list_.items[wparam].first.c_str());
        return list_.selected;
      case CB_GETLBTEXTLEN:
        return list_.Valid(wparam) ? static_cast<LRESULT>(list_.items[wparam].first.size()) : CB_ERR;
      case CB_GETLBTEXT:
        if (!list_.Valid(wparam) || lparam == 0) return CB_ERR;
        // The message gives no buffer size, so the buffer is assumed to hold the whole entry and
        // its terminating zero.
        return CopyOut(list_.items[wparam].first, reinterpret_cast<char*>(lparam),
                       static_cast<int>(list_.items[wparam].first.size()) + 1);
      case CB_GETITEMDATA:
        return list_.Valid(wparam) ? list_.items[wparam].second : CB_ERR;
      case CB_SETITEMDATA:
        if (!list_.Valid(wparam)) return CB_ERR;
        list_.items[wparam].second = lparam;
        return TRUE;
      case CB_FINDSTRINGEXACT: {
        if (lparam == 0) return CB_ERR;
        for (size_t i = 0; i < list_.items.size(); ++i) {
          // Case-insensitive whole-string match; the first match in list order wins.
          if (SameText(list_.items[i].first, reinterpret_cast<const char*>(lparam))) return static_cast<LRESULT>(i);
        }
        return CB_ERR;
      }
      case kChoose:
        // A person picks an entry from the dropped list.
        if (!list_.Valid(wparam)) return FALSE;
        // Going through CB_SETCURSEL keeps the edit's text in step; the parent then gets
        // CBN_SELCHANGE before CBN_SELENDOK.
        Handle(CB_SETCURSEL, wparam, 0);
        NotifyParentCommand(hwnd_, CBN_SELCHANGE);
        NotifyParentCommand(hwnd_, CBN_SELENDOK);
        return TRUE;
      case WM_SETTEXT:
      case WM_GETTEXT:
      case WM_GETTEXTLENGTH:
        // With an edit, the edit holds the text. Without one, the text cannot be set and reads as
        // the selected entry's string, empty when nothing is chosen.
        if (edit_ != nullptr) return SendMessageA(edit_, msg, wparam, lparam);
        if (msg == WM_SETTEXT) return FALSE;
        if (list_.selected < 0) return msg == WM_GETTEXT ? CopyOut("", reinterpret_cast<char*>(lparam), static_cast<int>(wparam)) : 0;
        return msg == WM_GETTEXT ? CopyOut(list_.items[static_cast<size_t>(list_.selected)].first,
                                           reinterpret_cast<char*>(lparam), static_cast<int>(wparam))
                                 : static_cast<LRESULT>(list_.items[static_cast<size_t>(list_.selected)].first.size());
      case WM_COMMAND:
        // The edit's changes, told to the parent as the combo box's own.
        if (reinterpret_cast<HWND>(lparam) == edit_ && edit_ != nullptr) {
          WORD code = HIWORD(static_cast<DWORD_PTR>(wparam));
          if (code == EN_CHANGE) NotifyParentCommand(hwnd_, CBN_EDITCHANGE);
          if (code == EN_UPDATE) NotifyParentCommand(hwnd_, CBN_EDITUPDATE);
        }
        return 0;
      case WM_SETFOCUS:
        if (edit_ != nullptr) SetFocus(edit_);
        return 0;
      case WM_GETDLGCODE:
        // Neither flag asks for Tab, Enter or Esc, so IsDialogMessageA still handles those keys
        // for the dialog.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
      default:
        return DefWindowProcA(hwnd_, msg, wparam, lparam);
    }
  }

  std::string Describe() const { return list_.Describe(); }

 private:
  HWND hwnd_;
  DWORD style_;
  HWND edit_ = nullptr;
  Strings list_;
};

// ComboBoxEx32: the combo box lives in a child with the same id; text and
// list messages go to it, and its notifications come out as this control's.
class ComboBoxEx {
 public:
  ComboBoxEx(HWND hwnd, const CREATESTRUCTA& cs) : hwnd_(hwnd), style_(static_cast<DWORD>(cs.style)) {}

  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_CREATE:
        // The inner combo box takes the outer one's type bits and id; a failed creation answers
        // -1, which makes this window's creation fail too.
        combo_ = CreateWindowExA(0, WC_COMBOBOXA, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | (style_ & 3), 0, 0, 200,
                                 100, hwnd_, reinterpret_cast<HMENU>(static_cast<intptr_t>(GetDlgCtrlID(hwnd_))),
                                 nullptr, nullptr);
        return combo_ == nullptr ? -1 : 0;
      case WM_COMMAND:
        // Every notification code of the inner combo box is sent on as this control's own.
        if (reinterpret_cast<HWND>(lparam) == combo_) NotifyParentCommand(hwnd_, HIWORD(static_cast<DWORD_PTR>(wparam)));
        return 0;
      case WM_SETFOCUS:
        SetFocus(combo_);
        return 0;
      case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
      default:
        // Text messages and the CB_ range from CB_GETEDITSEL to CB_FINDSTRINGEXACT go to the inner
        // combo box, and its answer comes back.
        if (combo_ != nullptr && (msg == WM_SETTEXT || msg == WM_GETTEXT || msg == WM_GETTEXTLENGTH ||
                                  (msg >= CB_GETEDITSEL && msg <= CB_FINDSTRINGEXACT))) {
          return SendMessageA(combo_, msg, wparam, lparam);
        }
        return DefWindowProcA(hwnd_, msg, wparam, lparam);
    }
  }
  std::string Describe() const { return ""; }

 private:
  HWND hwnd_;
  DWORD style_;
  HWND combo_ = nullptr;
};

// A toolbar reduced to its commands: a pressed button is WM_COMMAND to the
// parent.
class Toolbar {
 public:
  Toolbar(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    // wparam is the button's command id; the parent gets it as BN_CLICKED with the toolbar as
    // sender, and 0 comes back when there is no parent.
    if (msg == kToolbarPress) {
      HWND parent = GetParent(hwnd_);
      return parent != nullptr ? SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(wparam), BN_CLICKED),
                                              reinterpret_cast<LPARAM>(hwnd_))
                               : 0;
    }
    return DefWindowProcA(hwnd_, msg, wparam, lparam);
  }
  std::string Describe() const { return ""; }

 private:
  HWND hwnd_;
};

class ListBox {
 public:
  ListBox(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}
  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case LB_ADDSTRING:
        if (lparam == 0) return -1;
        // Entries are appended in order, never sorted; the result is the new entry's index.
        list_.items.push_back({reinterpret_cast<const char*>(lparam), 0});
        return static_cast<LRESULT>(list_.items.size() - 1);
      case LB_RESETCONTENT:
        list_.items.clear();
        return 0;
      case LB_GETCOUNT:
        return static_cast<LRESULT>(list_.items.size());
      default:
        return DefWindowProcA(hwnd_, msg, wparam, lparam);
    }
  }
  // An empty list describes as nothing at all.
  std::string Describe() const { return list_.items.empty() ? "" : list_.Describe(); }

 private:
  HWND hwnd_;
  Strings list_;
};

// The frame of a folder's list: the list's notifications and commands go on
// to the frame's parent (the file dialog or the folder window), and its
// answer comes back.
LRESULT CALLBACK DefViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NOTIFY || msg == WM_COMMAND) {
    HWND parent = GetParent(hwnd);
    return parent != nullptr ? SendMessageA(parent, msg, wparam, lparam) : 0;
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace

void RegisterComboBox() {
  RegisterStateClass<ComboBox>(WC_COMBOBOXA);
  RegisterStateClass<ComboBoxEx>(WC_COMBOBOXEXA);
  RegisterStateClass<Toolbar>("ToolbarWindow32");
  RegisterStateClass<ListBox>("ListBox");
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefViewProc;
  wc.lpszClassName = "SHELLDLL_DefView";
  RegisterSystemClass(wc);
  // "select": index or text of the entry, chosen as from the dropped list.
  auto choose = [](HWND hwnd, const std::string& arg) {
    HWND combo = hwnd;
    // For ComboBoxEx32 the action works on the inner combo box, its first child.
    if (SameText(ClassOf(hwnd), WC_COMBOBOXEXA)) combo = FirstChild(hwnd);
    if (combo == nullptr) return false;
    LRESULT i = CB_ERR;
    // Up to eight digits are read as an index, so stoi cannot overflow; anything else is looked up
    // as an entry's text. E.g. "2" chooses entry 2, "Open" the entry whose text matches it
    // ignoring case.
    if (!arg.empty() && arg.size() < 9 && arg.find_first_not_of("0123456789") == std::string::npos) {
      i = std::stoi(arg);
    } else {
      i = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(arg.c_str()));
    }
    // An unmatched text (CB_ERR) and an index past the end both fail here.
    if (i < 0 || i >= SendMessageA(combo, CB_GETCOUNT, 0, 0)) return false;
    // The pick is posted, so kChoose runs later from the combo box's own message loop.
    return PostMessageA(combo, kChoose, static_cast<WPARAM>(i), 0) != FALSE;
  };
  nvplat::input::RegisterAction(WC_COMBOBOXA, "select", choose);
  nvplat::input::RegisterAction(WC_COMBOBOXEXA, "select", choose);
  nvplat::input::RegisterAction("ToolbarWindow32", "press", [](HWND hwnd, const std::string& arg) {
    // At most five digits, so stoi stays in range.
    if (arg.empty() || arg.size() > 5 || arg.find_first_not_of("0123456789") != std::string::npos) return false;
    return PostMessageA(hwnd, kToolbarPress, static_cast<WPARAM>(std::stoi(arg)), 0) != FALSE;
  });
}

}  // namespace nvplat::dialogs
