// SysTabControl32: a row of tabs, one selected (see win32/prsht.h).
//
// Geometry is fixed: tabs are kTabWidth x kTabHeight pixels side by side
// from the control's top left corner, so a click's point names its tab.
#include "dialogs_internal.h"
#include "win32/prsht.h"

namespace nvplat::dialogs {
namespace {

constexpr int kTabWidth = 80;
constexpr int kTabHeight = 20;

class TabControl {
 public:
  TabControl(HWND hwnd, const CREATESTRUCTA&) : hwnd_(hwnd) {}

  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case TCM_GETITEMCOUNT:
        return static_cast<LRESULT>(tabs_.size());
      case TCM_INSERTITEMA: {
        auto* item = reinterpret_cast<const TCITEMA*>(lparam);
        if (item == nullptr) return -1;
        // The position is clamped to the end, so wparam 10 with 3 tabs inserts at 3.
        size_t at = std::min(static_cast<size_t>(wparam), tabs_.size());
        Tab tab;
        Fill(&tab, *item);
        tabs_.insert(tabs_.begin() + static_cast<long>(at), tab);
        // A selection at or after the insert point moves right to stay on the same tab. The first
        // insert into an empty control selects it (-1 becomes 0).
        if (selected_ >= static_cast<int>(at)) ++selected_;
        if (selected_ < 0) selected_ = 0;
        return static_cast<LRESULT>(at);
      }
      case TCM_SETITEMA: {
        auto* item = reinterpret_cast<const TCITEMA*>(lparam);
        if (item == nullptr || !Valid(static_cast<int>(wparam))) return FALSE;
        Fill(&tabs_[wparam], *item);
        return TRUE;
      }
      case TCM_GETITEMA: {
        auto* item = reinterpret_cast<TCITEMA*>(lparam);
        if (item == nullptr || !Valid(static_cast<int>(wparam))) return FALSE;
        const Tab& tab = tabs_[wparam];
        if (item->mask & TCIF_TEXT) CopyOut(tab.text, item->pszText, item->cchTextMax);
        if (item->mask & TCIF_IMAGE) item->iImage = tab.image;
        if (item->mask & TCIF_PARAM) item->lParam = tab.param;
        return TRUE;
      }
      case TCM_DELETEITEM: {
        int i = static_cast<int>(wparam);
        if (!Valid(i)) return FALSE;
        tabs_.erase(tabs_.begin() + i);
        // Deleting before the selection shifts it left. Deleting the selected last tab moves it
        // back one, and deleting the only tab leaves -1.
        if (selected_ > i || selected_ >= static_cast<int>(tabs_.size())) --selected_;
        return TRUE;
      }
      case TCM_DELETEALLITEMS:
        tabs_.clear();
        selected_ = -1;
        return TRUE;
      case TCM_GETCURSEL:
        return selected_;
      case TCM_SETCURSEL: {
        int i = static_cast<int>(wparam);
        // An invalid index returns -1 and keeps the selection. Setting it this way sends no
        // notification, unlike a person's choice.
        if (!Valid(i)) return -1;
        int old = selected_;
        selected_ = i;
        return old;
      }
      case WM_LBUTTONDOWN: {
        // The coordinates are read as signed. Clicks outside the tab row are ignored. For example,
        // x = 170 picks tab 170 / 80 = 2, and an index past the last tab is ignored by
        // PersonChooses.
        int x = static_cast<SHORT>(LOWORD(static_cast<DWORD_PTR>(lparam)));
        int y = static_cast<SHORT>(HIWORD(static_cast<DWORD_PTR>(lparam)));
        if (y < 0 || y >= kTabHeight || x < 0) return 0;
        PersonChooses(x / kTabWidth);
        return 0;
      }
      case kChoose:
        // Picks the tab at index wparam through the same notifying path as a click.
        PersonChooses(static_cast<int>(wparam));
        return 0;
      case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
      default:
        return DefWindowProcA(hwnd_, msg, wparam, lparam);
    }
  }

  // Lists each tab's quoted text, marks the selected one with an asterisk, and adds " focused"
  // when the control has the focus.
  std::string Describe() const {
    std::string out = "tabs:";
    for (size_t i = 0; i < tabs_.size(); ++i) {
      out += static_cast<int>(i) == selected_ ? " *" : " ";
      out += Quote(tabs_[i].text);
    }
    if (GetFocus() == hwnd_) out += " focused";
    return out;
  }

 private:
  struct Tab {
    std::string text;
    int image = -1;
    LPARAM param = 0;
  };

  bool Valid(int i) const { return i >= 0 && i < static_cast<int>(tabs_.size()); }

  static void Fill(Tab* tab, const TCITEMA& item) {
    if ((item.mask & TCIF_TEXT) && item.pszText != nullptr) tab->text = item.pszText;
    if (item.mask & TCIF_IMAGE) tab->image = item.iImage;
    if (item.mask & TCIF_PARAM) tab->param = item.lParam;
  }

  // A person picks a tab: the parent may refuse before anything changes.
  void PersonChooses(int i) {
    if (!Valid(i) || i == selected_) return;
    NMHDR header{};
    // The comma expression sets the code to TCN_SELCHANGING before passing the header. A nonzero
    // reply leaves the selection untouched. TCN_SELCHANGE is sent after the new index is stored,
    // so a parent reading TCM_GETCURSEL sees it.
    if (NotifyParent(hwnd_, (header.code = TCN_SELCHANGING, &header)) != 0) return;
    selected_ = i;
    NMHDR changed{};
    changed.code = TCN_SELCHANGE;
    NotifyParent(hwnd_, &changed);
  }

  HWND hwnd_;
  std::vector<Tab> tabs_;
  int selected_ = -1;
};

// The tab named by an index or by its text.
int TabNamed(HWND hwnd, const std::string& name) {
  int count = static_cast<int>(SendMessageA(hwnd, TCM_GETITEMCOUNT, 0, 0));
  // Names that are all digits and under 9 characters are indexes, so stoi cannot overflow. "12"
  // with 3 tabs gives -1, and a tab whose text is only digits is reached by index alone.
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 9) {
    int i = std::stoi(name);
    return i < count ? i : -1;
  }
  for (int i = 0; i < count; ++i) {
    char text[256] = "";
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    if (SendMessageA(hwnd, TCM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item)) &&
        SameText(text, name)) {
      return i;
    }
  }
  return -1;
}

}  // namespace

void RegisterTabControl() {
  RegisterStateClass<TabControl>(WC_TABCONTROLA);
  nvplat::input::RegisterAction(WC_TABCONTROLA, "select", [](HWND hwnd, const std::string& arg) {
    int i = TabNamed(hwnd, arg);
    if (i < 0) return false;
    // Clicks the middle of tab i. For example, i = 2 clicks (200, 10), which WM_LBUTTONDOWN maps
    // back to 200 / 80 = 2.
    return nvplat::input::Click(hwnd, i * kTabWidth + kTabWidth / 2, kTabHeight / 2);
  });
}

}  // namespace nvplat::dialogs
