// The notes folder over a large table, in a private machine: the time from
// asking for the root's view until its list holds every note (the list is
// filled with all items at once, not on demand), and the time of one Find
// Note press that walks every note to the last one. Goals: 1 s each.
//
//   nvspc_bench [NOTES]   (default 100000)
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nvdbx/nvdbx.h"
#include "nvplat/user.h"
#include "win32/commctrl.h"
#include "win32/modules.h"
#include "win32/shlobj.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resolves /proc/self/exe and cuts at the last slash, so libnvspc.so is found beside the benchmark
// whatever the working directory; if readlink fails, the path is empty and so is the folder.
std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// Seconds since `since`, measured on the steady clock so that changes to the wall clock do not
// distort the spans.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The least a browser does: a window for the view, and the last request.
class Browser final : public IShellBrowser {
 public:
  // Registers a class whose procedure is DefWindowProcA and makes a visible 600x400 top-level
  // window; hwnd_ is the view's parent and the root that FindChild searches.
  Browser() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "NvSpcBenchBrowser";
    RegisterClassA(&wc);
    hwnd_ = CreateWindowExA(0, wc.lpszClassName, "Browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600,
                            400, nullptr, nullptr, nullptr, nullptr);
  }
  // No interface is handed out for any id, so a view only reaches this browser through the
  // IShellBrowser pointer it was given.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants and nothing is deleted: the browser lives on main's stack and
  // outlives both views.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetWindow(HWND* window) override {
    *window = hwnd_;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return S_OK; }
  HRESULT InsertMenusSB(HMENU, OLEMENUGROUPWIDTHS*) override { return E_NOTIMPL; }
  HRESULT SetMenuSB(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  HRESULT RemoveMenusSB(HMENU) override { return E_NOTIMPL; }
  HRESULT SetStatusTextSB(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT EnableModelessSB(BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAcceleratorSB(MSG*, WORD) override { return E_NOTIMPL; }
  // Counts navigation requests; the Find Note loop waits for this to become nonzero, which marks
  // the moment the search reached its note.
  HRESULT BrowseObject(PCUIDLIST_RELATIVE, UINT) override {
    ++browsed;
    return S_OK;
  }
  HRESULT GetViewStateStream(DWORD, IStream**) override { return E_NOTIMPL; }
  HRESULT GetControlWindow(UINT, HWND*) override { return E_NOTIMPL; }
  HRESULT SendControlMsg(UINT, UINT, WPARAM, LPARAM, LRESULT*) override { return E_NOTIMPL; }
  HRESULT QueryActiveShellView(IShellView**) override { return E_NOTIMPL; }
  HRESULT OnViewWindowActive(IShellView*) override { return S_OK; }
  HRESULT SetToolbarItems(TBBUTTON*, UINT, UINT) override { return E_NOTIMPL; }
  HWND hwnd_;
  int browsed = 0;
};

// The view of the folder at `list` in the browser; null on failure.
IShellView* Open(IShellFolder* desktop, PCIDLIST_ABSOLUTE list, Browser* browser) {
  // Binds the item list to a folder, asks it for a view whose owner is the browser's window, then
  // creates the view window. The caller must call DestroyViewWindow and then Release on the
  // result.
  IShellFolder* folder = nullptr;
  if (FAILED(desktop->BindToObject(list, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder)))) {
    return nullptr;
  }
  IShellView* view = nullptr;
  folder->CreateViewObject(browser->hwnd_, IID_IShellView, reinterpret_cast<void**>(&view));
  folder->Release();
  // The HRESULT of CreateViewObject is not checked, so a null view is the only failure test.
  if (view == nullptr) return nullptr;
  FOLDERSETTINGS settings{};
  HWND window = nullptr;
  if (FAILED(view->CreateViewWindow(nullptr, &settings, browser, nullptr, &window))) {
    view->Release();
    return nullptr;
  }
  return view;
}

// EnumChildWindows walks all descendants; the callback stops at the first visible one whose class
// name matches exactly. Names are read into 64 bytes, so longer ones are cut. The result is null
// when nothing matches.
HWND FindChild(HWND parent, const char* cls) {
  struct Search {
    const char* cls;
    HWND found;
  } search{cls, nullptr};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        char name[64];
        GetClassNameA(child, name, sizeof name);
        if (std::string(name) == s->cls && IsWindowVisible(child)) {
          s->found = child;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printf("usage: nvspc_bench [NOTES]\n");
    return 0;
  }
  // A non-numeric argument gives atol 0, which is rejected with exit code 2.
  long notes = argc > 1 ? atol(argv[1]) : 100000;
  if (notes <= 0) {
    fprintf(stderr, "nvspc_bench: NOTES must be a positive number\n");
    return 2;
  }
  char root[] = "/tmp/nvspc_bench.XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("NIVORAS_ROOT", root, 1);
  setenv("HOME", root, 1);  // drive C:

  // Calls the built library's DllRegisterServer so that the desktop can resolve the junction name
  // below; on failure the program exits 1.
  HMODULE library = LoadLibraryA((BinFolder() + "/libnvspc.so").c_str());
  auto do_register = library ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer")) : nullptr;
  if (do_register == nullptr || FAILED(do_register())) {
    fprintf(stderr, "nvspc_bench: cannot register the notes folder\n");
    return 1;
  }

  auto start = Clock::now();
  {
    NVDBHANDLE db = QORNVDBConstructor1();
    StartDB("", db);
    char key[64];
    // Keys are zero-padded to seven digits, e.g. i = 42 gives C:\notes\item0000042.txt. Only i =
    // notes - 1 holds "needle", so a search for it passes every other note first.
    for (long i = 0; i < notes; ++i) {
      snprintf(key, sizeof key, "C:\\notes\\item%07ld.txt", i);
      EditNote(key, i + 1 == notes ? "the last one: needle" : "an ordinary note", db);
    }
    TerminateDB(0, db);
    QORNVDBDestructor(db);
  }
  printf("wrote %ld notes in %.1f s\n", notes, Seconds(start));

  CoInitialize(nullptr);
  IShellFolder* desktop = nullptr;
  SHGetDesktopFolder(&desktop);
  std::u16string name = u"::{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";
  PIDLIST_RELATIVE junction = nullptr;
  // The parse result is not checked; junction is freed with ILFree at the end.
  desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &junction, nullptr);
  Browser browser;

  // Only Open is timed. The row count read afterwards must equal notes for "ok", which holds only
  // if the list was full by the time CreateViewWindow returned.
  start = Clock::now();
  IShellView* view = Open(desktop, junction, &browser);
  double listing = Seconds(start);
  HWND list = view ? FindChild(browser.hwnd_, WC_LISTVIEWA) : nullptr;
  long rows = list ? static_cast<long>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
  printf("root listing of %ld notes until shown (all items):  %.3f s   goal <= 1 s   %s\n", rows, listing,
         listing <= 1.0 && rows == notes ? "ok" : "MISSED");
  // The root's view is torn down before the browser window is reused, so the next FindChild finds
  // the drive view's list and not this one.
  if (view) {
    view->DestroyViewWindow();
    view->Release();
  }

  // Find Note in the drive folder of the local drives (the main table):
  // one press walks every note to the last, which holds the text.
  unsigned char local[80] = {};
  // The drive folder's item id is built by hand, with its name at offset 6 of a zero-filled
  // buffer, and appended to the junction; ILCombine's copy is freed at the end.
  local[0] = 78;
  local[2] = 1;
  snprintf(reinterpret_cast<char*>(local + 6), 56, "Local [C]");
  PIDLIST_ABSOLUTE drive = ILCombine(junction, reinterpret_cast<PCUIDLIST_RELATIVE>(local));
  view = Open(desktop, drive, &browser);
  list = view ? FindChild(browser.hwnd_, WC_LISTVIEWA) : nullptr;
  double finding = -1;
  if (list != nullptr) {
    // The chooser picks the item at position 3 of any popup menu, so the right-click on row "0"
    // runs the command expected to open the "Search Local [C]" form.
    nvplat::SetPopupMenuChooser([](HMENU menu, HWND) -> UINT { return GetMenuItemID(menu, 3); });
    nvplat::input::Act(list, "right-click", "0");
    nvplat::PumpMessages();
    HWND form = FindWindowA(nullptr, "Search Local [C]");
    // Controls 100 and 101 are used as the text box and the find button; if either is missing,
    // finding stays -1 and the line reports MISSED.
    HWND search = form ? GetDlgItem(form, 100) : nullptr;
    HWND find = form ? GetDlgItem(form, 101) : nullptr;
    if (search && find) {
      SetWindowTextA(search, "needle");
      // The clock starts just before the click, and messages are pumped until BrowseObject arrives
      // or 60 s pass, so a search that never succeeds still ends.
      start = Clock::now();
      nvplat::input::Click(find);
      while (browser.browsed == 0 && Seconds(start) < 60) nvplat::PumpMessages();
      finding = Seconds(start);
      nvplat::input::Close(form);
      nvplat::PumpMessages();
    }
    view->DestroyViewWindow();
    view->Release();
  }
  printf("Find Note over %ld notes to the last:              %.3f s   goal <= 1 s   %s\n", notes, finding,
         finding >= 0 && finding <= 1.0 ? "ok" : "MISSED");
  ILFree(drive);
  ILFree(junction);
  desktop->Release();
  CoUninitialize();
  // The exit code reflects only whether rm -rf succeeded, not whether the goals were met.
  std::string cleanup = std::string("rm -rf ") + root;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
