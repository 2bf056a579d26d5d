// nvdesktop_test_app: a program with a dialog for the browser tests.
//
// The dialog TITLE (default "Desktop Test") holds an edit (101), a push button "Press" (102)
// that counts into a static (103), a button "Open..." (104) that opens the
// modal dialog "Second Dialog", a virtual report list (105) of ROWS rows
// (default 100000) with info tips and the application icon on each row, a
// static (106) that, given TICK_MS, counts "tick <n>" every TICK_MS
// milliseconds, a drop-down list combo box (107: alpha, beta, gamma) and a
// static showing the information icon (108). The program says on stdout, one
// line each, what a person did: "ready", "edit: <text>", "pressed <n>",
// "second opened", "second closed", "combo: <entry>", "context <id>" (a
// right click on a list row opens a shortcut menu: First 201, Second 202,
// Third 203 grayed), "closed"; the test waits on those lines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "nvplat/dialogs.h"
#include "win32/commctrl.h"
#include "win32/commdlg.h"
#include "win32/resources.h"
#include "win32/dialogs.h"
#include "win32/user_controls.h"

namespace {

constexpr int kEdit = 101, kPress = 102, kCount = 103, kOpen = 104, kList = 105, kTick = 106,
              kCombo = 107, kIcon = 108;
int g_rows = 100000;
int g_pressed = 0;
int g_tick_ms = 0;
int g_ticks = 0;

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string Template(const char* caption, DWORD style, nlohmann::json rect, nlohmann::json items) {
  // A caption that is not UTF-8 (a test's hostile title) shows as U+FFFD.
  return nlohmann::json{{"style", style}, {"caption", caption}, {"rect", rect}, {"items", items}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json Item(const char* cls, const char* text, int id, DWORD style, nlohmann::json rect) {
  return {{"class", cls}, {"text", text}, {"id", id}, {"style", WS_CHILD | WS_VISIBLE | style},
          {"rect", rect}};
}

INT_PTR CALLBACK SecondProc(HWND dialog, UINT msg, WPARAM wparam, LPARAM) {
  if (msg == WM_INITDIALOG) {
    Say("second opened");
    return TRUE;
  }
  if (msg == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wparam));
    return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK MainProc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_INITDIALOG: {
      HWND list = GetDlgItem(dialog, kList);
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.cx = 160;
      column.pszText = const_cast<char*>("Name");
      SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
      column.mask |= LVCF_SUBITEM;
      column.iSubItem = 1;
      column.cx = 100;
      column.pszText = const_cast<char*>("Size");
      SendMessageA(list, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
      SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
      SendMessageA(list, LVM_SETITEMCOUNT, static_cast<WPARAM>(g_rows), 0);
      HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR32, 1, 1);
      ImageList_AddIcon(images, LoadIconA(nullptr, IDI_APPLICATION));
      SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
      for (const char* entry : {"alpha", "beta", "gamma"}) {
        SendDlgItemMessageA(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
      }
      SendDlgItemMessageA(dialog, kIcon, STM_SETICON,
                          reinterpret_cast<WPARAM>(LoadIconA(nullptr, IDI_INFORMATION)), 0);
      if (g_tick_ms > 0) SetTimer(dialog, 1, static_cast<UINT>(g_tick_ms), nullptr);
      Say("ready");
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (header->code == LVN_GETDISPINFOA) {
        auto* info = reinterpret_cast<NMLVDISPINFOA*>(lparam);
        if (info->item.mask & LVIF_IMAGE) info->item.iImage = 0;
        if (info->item.mask & LVIF_TEXT) {
          std::string text = info->item.iSubItem == 0 ? "row " + std::to_string(info->item.iItem)
                                                      : std::to_string(info->item.iItem * 7) + " B";
          snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "%s", text.c_str());
        }
        return TRUE;
      }
      if (header->code == NM_RCLICK) {
        // A shortcut menu: "context <id>" for the item picked, 0 dismissed.
        HMENU menu = CreatePopupMenu();
        AppendMenuA(menu, MF_STRING, 201, "&First");
        AppendMenuA(menu, MF_STRING, 202, "Second");
        AppendMenuA(menu, MF_STRING | MF_GRAYED, 203, "Third");
        UINT id = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, dialog, nullptr));
        DestroyMenu(menu);
        Say("context " + std::to_string(id));
        return TRUE;
      }
      if (header->code == LVN_GETINFOTIPA) {
        auto* tip = reinterpret_cast<NMLVGETINFOTIPA*>(lparam);
        snprintf(tip->pszText, static_cast<size_t>(tip->cchTextMax), "tip of row %d", tip->iItem);
        return TRUE;
      }
      return FALSE;
    }
    case WM_TIMER:
      SetDlgItemTextA(dialog, kTick, ("tick " + std::to_string(++g_ticks)).c_str());
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case kCombo:
          if (HIWORD(wparam) == CBN_SELCHANGE) {
            char text[64] = "";
            GetDlgItemTextA(dialog, kCombo, text, sizeof text);
            Say(std::string("combo: ") + text);
          }
          return TRUE;
        case kEdit:
          if (HIWORD(wparam) == EN_CHANGE) {
            char text[256] = "";
            GetDlgItemTextA(dialog, kEdit, text, sizeof text);
            Say(std::string("edit: ") + text);
          }
          return TRUE;
        case kPress:
          if (HIWORD(wparam) == BN_CLICKED) {
            std::string count = "pressed " + std::to_string(++g_pressed);
            SetDlgItemTextA(dialog, kCount, count.c_str());
            Say(count);
          }
          return TRUE;
        case kOpen:
          if (HIWORD(wparam) == BN_CLICKED) {
            DialogBoxParamA(nullptr, "SECOND", dialog, SecondProc, 0);
            Say("second closed");
          }
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, IDCANCEL);
          return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, IDCANCEL);
      return TRUE;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    printf("usage: nvdesktop_test_app [ROWS [TITLE [TICK_MS]]]\n");
    return 0;
  }
  if (argc > 1) g_rows = std::max(0, atoi(argv[1]));
  std::string title = argc > 2 ? argv[2] : "Desktop Test";
  if (argc > 3) g_tick_ms = std::max(0, atoi(argv[3]));
  DWORD frame = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_MODALFRAME;
  nlohmann::json main_items = {
      Item("EDIT", "", kEdit, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, {8, 8, 150, 12}),
      Item("BUTTON", "Press", kPress, WS_TABSTOP | BS_PUSHBUTTON, {166, 7, 60, 14}),
      Item("STATIC", "pressed 0", kCount, SS_LEFT, {8, 26, 150, 10}),
      Item("BUTTON", "Open...", kOpen, WS_TABSTOP | BS_PUSHBUTTON, {166, 24, 60, 14}),
      Item(WC_LISTVIEWA, "", kList, WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA,
           {8, 44, 218, 120}),
      Item("STATIC", "", kTick, SS_LEFT, {8, 170, 60, 10}),
      Item(WC_COMBOBOXA, "", kCombo, WS_TABSTOP | CBS_DROPDOWNLIST, {76, 168, 80, 60}),
      Item("STATIC", "", kIcon, SS_ICON, {206, 166, 20, 20})};
  nvplat::RegisterDialogTemplate(nullptr, "MAIN",
                                 Template(title.c_str(), frame, {0, 0, 234, 190}, main_items));
  nlohmann::json second_items = {
      Item("STATIC", "Hello from the second dialog", -1, SS_LEFT, {8, 8, 140, 10}),
      Item("BUTTON", "OK", IDOK, WS_TABSTOP | BS_DEFPUSHBUTTON, {50, 26, 50, 14})};
  nvplat::RegisterDialogTemplate(nullptr, "SECOND",
                                 Template("Second Dialog", frame, {40, 40, 150, 48}, second_items));
  DialogBoxParamA(nullptr, "MAIN", nullptr, MainProc, 0);
  Say("closed");
  return 0;
}
