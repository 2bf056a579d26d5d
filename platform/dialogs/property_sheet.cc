// Property sheets (the rules are in win32/prsht.h).
//
// A page handle is a Page: the sheet's copy of the description, its
// template bytes, and the page's dialog once shown. The sheet is a dialog
// made from a template of this file; its state (Sheet) is its DWLP_USER and
// lives on the stack of PropertySheetA, which runs the modal loop.
#include <cstring>
#include <mutex>
#include <set>

#include "dialogs_internal.h"
#include "win32/prsht.h"

// Each page is allocated by NewPage, recorded in Pages() while alive, and freed only by
// DestroyPropertySheetPage.
struct _PSP {
  // The sheet's copy, handed to callbacks and WM_INITDIALOG. Its strings and
  // template point into this object, not at the caller's memory: a shell
  // extension fills the description from locals that are gone long before
  // the sheet shows.
  PROPSHEETPAGEA desc{};
  // The page owns its template bytes. Under PSP_DLGINDIRECT, indirect points at this string's
  // data, so the string must not change after KeepStrings.
  std::string tmpl;
  DLGTEMPLATE_TEXT indirect{};  // desc.pResource under PSP_DLGINDIRECT
  std::string template_name, icon_name, title, header_title, header_subtitle;
  // Null until MakePage succeeds. It is set back to null after the modal loop, because the sheet's
  // destruction takes the child dialogs with it.
  HWND dialog = nullptr;
  bool created = false;  // PSPCB_CREATE answered and the dialog made
  // Set by PSM_CHANGED and cleared by PSM_UNCHANGED or a successful apply. Apply is enabled while
  // any page has it set.
  bool changed = false;
};

namespace nvplat::dialogs {
namespace {

// Handles alive, so that a stray or repeated DestroyPropertySheetPage is
// refused instead of freeing memory twice.
struct LivePages {
  std::mutex mu;
  std::set<_PSP*> all;
};
LivePages& Pages() {
  static auto* pages = new LivePages;  // never destroyed: used at exit
  return *pages;
}

constexpr char kSheetTemplate[] = R"({
  "style": 2194145476, "caption": "", "font": ["MS Shell Dlg", 8], "rect": [0, 0, 230, 230],
  "items": [
    {"class": "SysTabControl32", "id": 12320, "style": 1342242816, "rect": [4, 4, 222, 200]},
    {"class": "BUTTON", "text": "OK", "id": 1, "style": 1342242817, "rect": [70, 210, 50, 14]},
    {"class": "BUTTON", "text": "Cancel", "id": 2, "style": 1342242816, "rect": [124, 210, 50, 14]},
    {"class": "BUTTON", "text": "&Apply", "id": 12321, "style": 1476460544, "rect": [178, 210, 50, 14]}
  ]})";
// style: WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK
//        | WS_CLIPCHILDREN; the tab control WS_CHILD | WS_VISIBLE | WS_TABSTOP;
//        OK a default push button, Apply disabled.

struct Sheet {
  HWND hwnd = nullptr;
  HWND tabs = nullptr;
  std::vector<_PSP*> pages;
  // Index into pages of the shown page, or -1 before any page is shown.
  int current = -1;
  // Set by any successful apply and returned by PropertySheetA as 1.
  bool applied = false;
};

// A page whose dialog was never made gets no message and answers 0, which callers read as no
// objection.
LRESULT NotifyPage(Sheet* s, _PSP* page, UINT code, LPARAM param) {
  if (page->dialog == nullptr) return 0;
  PSHNOTIFY n{};
  n.hdr.hwndFrom = s->hwnd;
  n.hdr.idFrom = 0;
  n.hdr.code = code;
  n.lParam = param;
  return SendMessageA(page->dialog, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

// Makes the page's dialog the first time it is shown.
bool MakePage(Sheet* s, _PSP* page) {
  // Creation is tried once. A refused or failed page keeps returning false and is never retried.
  if (page->created) return page->dialog != nullptr;
  page->created = true;
  // A PSPCB_CREATE answer of 0 vetoes the page before any window is made.
  if ((page->desc.dwFlags & PSP_USECALLBACK) && page->desc.pfnCallback != nullptr &&
      page->desc.pfnCallback(nullptr, PSPCB_CREATE, &page->desc) == 0) {
    return false;
  }
  // Pages are child dialogs whose controls join the sheet's tab order.
  std::string text = page->tmpl;
  page->dialog = CreateDialogFromText(page->desc.hInstance, text, s->hwnd, page->desc.pfnDlgProc,
                                      reinterpret_cast<LPARAM>(&page->desc), WS_CHILD | DS_CONTROL);
  if (page->dialog == nullptr) return false;
  // Every page gets the same fixed place and size in the sheet, whatever its template says.
  MoveWindow(page->dialog, 10, 30, 360, 300, FALSE);
  return true;
}

// Shows page i: PSN_SETACTIVE may refuse (nonzero), leaving the old page.
bool ShowPage(Sheet* s, int i) {
  if (i < 0 || i >= static_cast<int>(s->pages.size())) return false;
  _PSP* page = s->pages[static_cast<size_t>(i)];
  if (!MakePage(s, page)) return false;
  int old = s->current;
  // The old page is hidden only if it differs from the new one and was made.
  if (old >= 0 && old != i && s->pages[static_cast<size_t>(old)]->dialog) {
    ShowWindow(s->pages[static_cast<size_t>(old)]->dialog, SW_HIDE);
  }
  s->current = i;
  SendMessageA(s->tabs, TCM_SETCURSEL, static_cast<WPARAM>(i), 0);
  ShowWindow(page->dialog, SW_SHOW);
  // A refusal rolls back only when another page was shown before. The first page shown (old is -1)
  // stays even if it refuses, and true is returned.
  if (NotifyPage(s, page, PSN_SETACTIVE, 0) != 0 && old >= 0 && old != i) {
    ShowWindow(page->dialog, SW_HIDE);
    s->current = old;
    SendMessageA(s->tabs, TCM_SETCURSEL, static_cast<WPARAM>(old), 0);
    ShowWindow(s->pages[static_cast<size_t>(old)]->dialog, SW_SHOW);
    return false;
  }
  if (HWND first = GetNextDlgTabItem(page->dialog, nullptr, FALSE)) SetFocus(first);
  return true;
}

// TRUE from the current page's PSN_KILLACTIVE keeps it.
bool LeaveCurrent(Sheet* s) {
  // With no page shown, leaving is always allowed.
  if (s->current < 0) return true;
  return NotifyPage(s, s->pages[static_cast<size_t>(s->current)], PSN_KILLACTIVE, 0) == 0;
}

void UpdateApply(Sheet* s) {
  bool any = false;
  for (_PSP* p : s->pages) any = any || p->changed;
  // When PSH_NOAPPLYNOW removed the button, GetDlgItem finds nothing and this does nothing.
  if (HWND apply = GetDlgItem(s->hwnd, ID_APPLY_NOW)) EnableWindow(apply, any);
}

// OK (ok = true) or Apply: false when a page kept the sheet open.
bool ApplyAll(Sheet* s, bool ok) {
  if (!LeaveCurrent(s)) return false;
  // Pages are told in order, skipping those never made. The first refusal stops the loop, so
  // earlier pages have already applied and later ones are not asked.
  for (size_t i = 0; i < s->pages.size(); ++i) {
    _PSP* page = s->pages[i];
    if (page->dialog == nullptr) continue;
    LRESULT r = NotifyPage(s, page, PSN_APPLY, ok ? TRUE : FALSE);
    // PSNRET_INVALID also switches to the refusing page. PSNRET_INVALID_NOCHANGEPAGE keeps the
    // current page.
    if (r == PSNRET_INVALID) {
      ShowPage(s, static_cast<int>(i));
      return false;
    }
    if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
  }
  // Only when every page accepted are all changed flags cleared and the sheet marked applied.
  for (_PSP* p : s->pages) p->changed = false;
  s->applied = true;
  UpdateApply(s);
  return true;
}

_PSP* PageOfDialog(Sheet* s, HWND dialog) {
  for (_PSP* p : s->pages) {
    // The null check stops a null wparam from matching pages that have no dialog.
    if (p->dialog != nullptr && p->dialog == dialog) return p;
  }
  return nullptr;
}

INT_PTR CALLBACK SheetProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // s stays null until WM_INITDIALOG stores the pointer, so earlier messages fall through with
  // FALSE.
  auto* s = reinterpret_cast<Sheet*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Stores the reply in DWLP_MSGRESULT and returns TRUE, the way a dialog procedure hands a result
  // back for notifications and sheet messages.
  auto answer = [hwnd](LRESULT value) {
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, value);
    return TRUE;
  };
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(hwnd, DWLP_USER, lparam);
      return FALSE;  // the first page takes the focus
    case WM_COMMAND: {
      if (s == nullptr) return FALSE;
      switch (LOWORD(static_cast<DWORD_PTR>(wparam))) {
        case IDOK:
          // OK closes the sheet only when every page accepted the apply.
          if (ApplyAll(s, true)) EndDialog(hwnd, IDOK);
          return TRUE;
        case ID_APPLY_NOW:
          ApplyAll(s, false);
          return TRUE;
        case IDCANCEL:
          // Cancel tells every made page PSN_RESET, then ends the sheet whatever they answer.
          for (_PSP* p : s->pages) NotifyPage(s, p, PSN_RESET, FALSE);
          EndDialog(hwnd, IDCANCEL);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (s == nullptr || header == nullptr || header->hwndFrom != s->tabs) return FALSE;
      // Answering TRUE tells the tab control to keep its selection, because the current page
      // objected to PSN_KILLACTIVE.
      if (header->code == TCN_SELCHANGING) return answer(LeaveCurrent(s) ? FALSE : TRUE);
      if (header->code == TCN_SELCHANGE) {
        // The tab control has already stored the new selection, so it is read back here to show
        // that page.
        ShowPage(s, static_cast<int>(SendMessageA(s->tabs, TCM_GETCURSEL, 0, 0)));
        return answer(0);
      }
      return FALSE;
    }
    case PSM_SETCURSEL: {
      if (s == nullptr) return FALSE;
      int i = static_cast<int>(wparam);
      // A page handle in lparam takes precedence over the index in wparam. A handle not in this
      // sheet gives -1 and a refusal.
      if (lparam != 0) {
        i = -1;
        for (size_t k = 0; k < s->pages.size(); ++k) {
          if (s->pages[k] == reinterpret_cast<_PSP*>(lparam)) i = static_cast<int>(k);
        }
      }
      if (i < 0 || i >= static_cast<int>(s->pages.size()) || !LeaveCurrent(s)) return answer(FALSE);
      return answer(ShowPage(s, i) ? TRUE : FALSE);
    }
    case PSM_CHANGED:
    case PSM_UNCHANGED: {
      if (s == nullptr) return FALSE;
      // wparam is the page's dialog window. An unknown window changes no flag, but Apply is still
      // recomputed.
      if (_PSP* p = PageOfDialog(s, reinterpret_cast<HWND>(wparam))) p->changed = msg == PSM_CHANGED;
      UpdateApply(s);
      return answer(0);
    }
    case PSM_APPLY:
      return answer(s != nullptr && ApplyAll(s, false) ? TRUE : FALSE);
    case PSM_PRESSBUTTON: {
      // The press is posted as a click on an enabled button, so it runs later through WM_COMMAND
      // like a real click. Disabled or absent buttons are not pressed.
      int id = wparam == PSBTN_OK ? IDOK : wparam == PSBTN_CANCEL ? IDCANCEL : wparam == PSBTN_APPLYNOW ? ID_APPLY_NOW : 0;
      HWND button = GetDlgItem(hwnd, id);
      if (button != nullptr && IsWindowEnabled(button)) PostMessageA(button, BM_CLICK, 0, 0);
      return answer(0);
    }
    case PSM_GETCURRENTPAGEHWND:
      return answer(s != nullptr && s->current >= 0
                        ? reinterpret_cast<LRESULT>(s->pages[static_cast<size_t>(s->current)]->dialog)
                        : 0);
    case PSM_GETTABCONTROL:
      return answer(s != nullptr ? reinterpret_cast<LRESULT>(s->tabs) : 0);
    default:
      return FALSE;
  }
}

// Points `*field` at a copy held in `*keep` (integer resources stay as they
// are).
void KeepString(LPCSTR* field, std::string* keep) {
  // Null and integer resource IDs are left as they are. Any other string is copied into *keep and
  // the field is pointed at the copy.
  if (*field == nullptr || IS_INTRESOURCE(*field)) return;
  *keep = *field;
  *field = keep->c_str();
}

void KeepStrings(_PSP* page) {
  PROPSHEETPAGEA& d = page->desc;
  if (d.dwFlags & PSP_DLGINDIRECT) {
    page->indirect = {page->tmpl.data(), page->tmpl.size()};
    d.pResource = &page->indirect;
  } else {
    KeepString(&d.pszTemplate, &page->template_name);
  }
  if (d.dwFlags & PSP_USEICONID) KeepString(&d.pszIcon, &page->icon_name);
  if (d.dwFlags & PSP_USETITLE) KeepString(&d.pszTitle, &page->title);
  // The header strings are touched only when the copied description is large enough to hold
  // pszHeaderSubTitle. Shorter copies leave those fields zero from desc{}.
  if (d.dwSize >= offsetof(PROPSHEETPAGEA, pszHeaderSubTitle) + sizeof d.pszHeaderSubTitle) {
    KeepString(&d.pszHeaderTitle, &page->header_title);
    KeepString(&d.pszHeaderSubTitle, &page->header_subtitle);
  }
}

_PSP* NewPage(LPCPROPSHEETPAGEA desc) {
  // Descriptions smaller than the first version's size are rejected.
  if (desc == nullptr || desc->dwSize < PROPSHEETPAGEA_V1_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* page = new _PSP;
  // Copies only the bytes the caller declares, capped at this struct. dwSize records the copied
  // amount, so the size check in KeepStrings sees what is really present.
  memcpy(&page->desc, desc, std::min<size_t>(desc->dwSize, sizeof page->desc));
  page->desc.dwSize = static_cast<DWORD>(std::min<size_t>(desc->dwSize, sizeof page->desc));
  std::string_view bytes;
  if (desc->dwFlags & PSP_DLGINDIRECT) {
    if (desc->pResource == nullptr || desc->pResource->data == nullptr) {
      delete page;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Indirect templates are copied from the caller's buffer. Others are looked up by instance and
    // name, and a failed lookup returns null without setting an error here.
    page->tmpl.assign(desc->pResource->data, desc->pResource->size);
  } else if (FindDialogTemplate(desc->hInstance, desc->pszTemplate, &bytes)) {
    page->tmpl = bytes;
  } else {
    delete page;
    return nullptr;
  }
  KeepStrings(page);
  {
    std::lock_guard<std::mutex> lock(Pages().mu);
    Pages().all.insert(page);
  }
  if ((page->desc.dwFlags & PSP_USEREFPARENT) && page->desc.pcRefParent != nullptr) {
    // The caller's counter goes up once per page and comes down in DestroyPropertySheetPage.
    __atomic_add_fetch(page->desc.pcRefParent, 1, __ATOMIC_SEQ_CST);
  }
  if ((page->desc.dwFlags & PSP_USECALLBACK) && page->desc.pfnCallback != nullptr) {
    // PSPCB_ADDREF is sent once per page made here, paired with PSPCB_RELEASE at destroy.
    page->desc.pfnCallback(nullptr, PSPCB_ADDREF, &page->desc);
  }
  return page;
}

std::string PageTitle(_PSP* page) {
  // Integer resource titles are not loaded, so such pages fall back to their dialog's caption.
  if ((page->desc.dwFlags & PSP_USETITLE) && page->desc.pszTitle != nullptr && !IS_INTRESOURCE(page->desc.pszTitle)) {
    return page->desc.pszTitle;
  }
  // Without a title of its own a page is named by its dialog's caption.
  return page->dialog != nullptr ? WindowText(page->dialog) : "";
}

}  // namespace

void RegisterPropertySheet() {}

}  // namespace nvplat::dialogs

using nvplat::dialogs::Pages;

extern "C" {

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) { return nvplat::dialogs::NewPage(page); }

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  {
    std::lock_guard<std::mutex> lock(Pages().mu);
    // Only the set lookup and removal are locked. Once erased, the handle is unknown, so a second
    // destroy fails with ERROR_INVALID_PARAMETER.
    if (page == nullptr || Pages().all.erase(page) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // The window goes first, then the RELEASE callback, then the parent counter, and only then the
  // memory.
  if (page->dialog != nullptr && IsWindow(page->dialog)) DestroyWindow(page->dialog);
  if ((page->desc.dwFlags & PSP_USECALLBACK) && page->desc.pfnCallback != nullptr) {
    page->desc.pfnCallback(nullptr, PSPCB_RELEASE, &page->desc);
  }
  if ((page->desc.dwFlags & PSP_USEREFPARENT) && page->desc.pcRefParent != nullptr) {
    __atomic_sub_fetch(page->desc.pcRefParent, 1, __ATOMIC_SEQ_CST);
  }
  delete page;
  return TRUE;
}

INT_PTR PropertySheetA(LPCPROPSHEETHEADERA header) {
  using namespace nvplat::dialogs;
  // Modeless sheets and empty headers are refused.
  if (header == nullptr || (header->dwFlags & PSH_MODELESS) || header->nPages == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Sheet s;
  for (UINT i = 0; i < header->nPages; ++i) {
    // With PSH_PROPSHEETPAGE, pages are made here from descriptions; otherwise the caller's
    // handles are used. Null entries are skipped. release destroys caller handles too, so the
    // sheet takes them over.
    _PSP* page = (header->dwFlags & PSH_PROPSHEETPAGE) ? NewPage(&header->ppsp[i]) : header->phpage[i];
    if (page != nullptr) s.pages.push_back(page);
  }
  auto release = [&s] {
    for (_PSP* p : s.pages) DestroyPropertySheetPage(p);
  };
  if (s.pages.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The owner stays disabled while the sheet runs and is re-enabled on each failure path below.
  HWND disabled = DisableOwner(header->hwndParent);
  s.hwnd = CreateDialogFromText(header->hInstance, kSheetTemplate, header->hwndParent, SheetProc,
                                reinterpret_cast<LPARAM>(&s));
  if (s.hwnd == nullptr) {
    if (disabled) EnableWindow(disabled, TRUE);
    release();
    return -1;
  }
  // An integer caption is ignored. With PSH_PROPTITLE, a caption of "Disk" becomes "Disk
  // Properties".
  std::string caption = header->pszCaption != nullptr && !IS_INTRESOURCE(header->pszCaption) ? header->pszCaption : "";
  if (header->dwFlags & PSH_PROPTITLE) caption += " Properties";
  SetWindowTextA(s.hwnd, caption.c_str());
  s.tabs = GetDlgItem(s.hwnd, IDC_PROPSHEET_TABS);
  if (header->dwFlags & PSH_NOAPPLYNOW) DestroyWindow(GetDlgItem(s.hwnd, ID_APPLY_NOW));
  // Tabs carry the pages' titles; a page without one is named once shown.
  for (size_t i = 0; i < s.pages.size(); ++i) {
    std::string title = PageTitle(s.pages[i]);
    TCITEMA item{};
    item.mask = TCIF_TEXT | TCIF_PARAM;
    item.pszText = title.data();
    // Each tab's lParam holds its page index.
    item.lParam = static_cast<LPARAM>(i);
    SendMessageA(s.tabs, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
  }
  int start = 0;
  // Selection by title takes the last matching page, and no match leaves page 0. Without the flag,
  // an out-of-range nStartPage also leaves 0.
  if (header->dwFlags & PSH_USEPSTARTPAGE) {
    for (size_t i = 0; i < s.pages.size(); ++i) {
      if (header->pStartPage != nullptr && !IS_INTRESOURCE(header->pStartPage) &&
          SameText(PageTitle(s.pages[i]), header->pStartPage)) {
        start = static_cast<int>(i);
      }
    }
  } else if (header->nStartPage < s.pages.size()) {
    start = static_cast<int>(header->nStartPage);
  }
  // If the start page cannot be shown, page 0 is tried. If neither shows, everything is torn down
  // and -1 returned.
  if (!ShowPage(&s, start) && !ShowPage(&s, 0)) {
    DestroyWindow(s.hwnd);
    if (disabled) EnableWindow(disabled, TRUE);
    release();
    return -1;
  }
  // Untitled pages whose dialogs now exist get their caption as tab text.
  for (size_t i = 0; i < s.pages.size(); ++i) {
    if (!(s.pages[i]->desc.dwFlags & PSP_USETITLE) && s.pages[i]->dialog != nullptr) {
      std::string title = PageTitle(s.pages[i]);
      TCITEMA item{};
      item.mask = TCIF_TEXT;
      item.pszText = title.data();
      SendMessageA(s.tabs, TCM_SETITEMA, i, reinterpret_cast<LPARAM>(&item));
    }
  }
  RunModal(s.hwnd, disabled);  // destroys the sheet and with it the pages' dialogs
  // The dialogs are already gone, so clearing the handles stops release from destroying stale
  // windows.
  for (_PSP* p : s.pages) p->dialog = nullptr;
  release();
  // Gives 1 if any apply succeeded while the sheet was open, else 0. -1 is kept for the failures
  // above.
  return s.applied ? 1 : 0;
}

}  // extern "C"

namespace nvplat {

// add_pages receives an add function and the collector's address. Each non-null page it adds is
// kept. With none, no sheet is shown and 0 is returned.
INT_PTR ShowPagesFrom(HWND owner, const char* caption,
                      const std::function<void(LPFNADDPROPSHEETPAGE add, LPARAM param)>& add_pages) {
  std::vector<HPROPSHEETPAGE> pages;
  // A lambda without captures converts to the plain function pointer the add type needs. The
  // vector is reached through param instead.
  LPFNADDPROPSHEETPAGE collect = [](HPROPSHEETPAGE page, LPARAM param) -> BOOL {
    if (page == nullptr) return FALSE;
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(param)->push_back(page);
    return TRUE;
  };
  if (add_pages) add_pages(collect, reinterpret_cast<LPARAM>(&pages));
  if (pages.empty()) return 0;
  PROPSHEETHEADERA header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_PROPTITLE;
  header.hwndParent = owner;
  header.pszCaption = caption;
  header.nPages = static_cast<UINT>(pages.size());
  header.phpage = pages.data();
  return PropertySheetA(&header);
}

}  // namespace nvplat
