// The notes folder end to end, as the shell uses it: installed and
// registered in a private machine, loaded through the registry, its views
// shown in a small browser window of the test and driven through the
// input API. Notes are written through the flat API, as other programs
// write them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "item_ids.h"
#include "notesdb/settings.h"
#include "nvdbx/nvdbx.h"
#include "nvplat/com.h"
#include "nvplat/msgbox.h"
#include "nvplat/shell.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/commctrl.h"
#include "win32/modules.h"
#include "win32/registry.h"
#include "win32/shlobj.h"
#include "win32/user_controls.h"

namespace {

using nvspc::DriveItemBytes;
using nvspc::NoteItemBytes;
using nvtest::PrivateMachine;

// Class id of the notes folder, used both for the "::{id}" desktop parse and for the registry
// checks.
const char kFolderId[] = "{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}";

// --- notes through the flat API, in other processes ---------------------------
// The store serves one open of a table per process, and the folder holds
// its tables open: the test reads and writes notes the way other programs
// do, from processes of their own.

// args: root ("" for the main table), then key and text pairs.
NVTEST_CHILD_MAIN(edit_notes) {
  // An empty root opens the main table; anything else opens that root's drive table. The exit code
  // is the count of EditNote calls not answering 1, so AddNotes expects 0.
  NVDBHANDLE db = args[0].empty() ? QORNVDBConstructor1() : QORNVDBConstructor2("VOD", args[0].c_str());
  StartDB("", db);
  int failed = 0;
  // Pairs after the root; an odd trailing key without text is skipped.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (EditNote(args[i].c_str(), args[i + 1].c_str(), db) != 1) ++failed;
  }
  TerminateDB(0, db);
  QORNVDBDestructor(db);
  return failed;
}

// args: root, key. Prints "note:<text>" or "no note".
NVTEST_CHILD_MAIN(show_note) {
  NVDBHANDLE db = args[0].empty() ? QORNVDBConstructor1() : QORNVDBConstructor2("VOD", args[0].c_str());
  StartDB("", db);
  // The same success answers as SafeNoteOf in the folder: 2 from SetKey, then 1 from SetNote.
  if (SetKey(args[1].c_str(), db) == 2 && SetNote(db) == 1) {
    printf("note:%s\n", GetNoteRef(db));
  } else {
    printf("no note\n");
  }
  TerminateDB(0, db);
  QORNVDBDestructor(db);
  return 0;
}

void AddNotes(const std::vector<std::pair<std::string, std::string>>& notes, const std::string& root = "") {
  std::vector<std::string> args = {root};
  for (const auto& [key, text] : notes) {
    args.push_back(key);
    args.push_back(text);
  }
  nvtest::Child child("edit_notes", args);
  // An ASSERT in a void helper ends only this helper; the calling test keeps running with the
  // failure recorded.
  ASSERT_EQ(child.Wait(), 0);
}

// The note of a key, or nullopt.
std::optional<std::string> NoteOf(const std::string& key, const std::string& root = "") {
  nvtest::Child child("show_note", {root, key});
  std::string line;
  EXPECT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(child.Wait(), 0);
  // "no note", a missing line, or any other text gives nullopt. A note containing a newline comes
  // back cut to its first line.
  if (line.rfind("note:", 0) != 0) return std::nullopt;
  return line.substr(5);
}

// The dump's form of a text.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes gain a backslash, so C:\a.txt becomes "C:\\a.txt" with its quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<uint8_t> Bytes(PCUIDLIST_RELATIVE list) {
  const auto* p = reinterpret_cast<const uint8_t*>(list);
  // ILGetSize counts the two terminator bytes, so the copy includes them.
  return std::vector<uint8_t>(p, p + ILGetSize(list));
}

std::vector<uint8_t> ListOf(std::initializer_list<std::vector<uint8_t>> items) {
  std::vector<uint8_t> list;
  for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
  // ListOf({}) is just the two-byte terminator, an empty list.
  list.insert(list.end(), {0, 0});
  return list;
}
PCUIDLIST_RELATIVE AsList(const std::vector<uint8_t>& bytes) {
  // Points into the vector; it is valid only while that vector lives unchanged.
  return reinterpret_cast<PCUIDLIST_RELATIVE>(bytes.data());
}

// --- a small browser ----------------------------------------------------------

// A top-level window that shows one view at a time, as the shell's folder
// window does: BrowseObject records each request and, after the message
// being handled (as the shell does), shows the folder it names.
class TestBrowser final : public IShellBrowser {
 public:
  TestBrowser() {
    // The window class is registered once per process, through the static's initializer.
    static bool registered = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "NvSpcTestBrowser";
      return RegisterClassA(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    hwnd_ = CreateWindowExA(0, "NvSpcTestBrowser", "Browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                            600, 400, nullptr, nullptr, nullptr, nullptr);
  }
  ~TestBrowser() {
    // The view is torn down before the window that holds it.
    Close();
    DestroyWindow(hwnd_);
  }

  // Shows the folder of an absolute list now.
  HRESULT Show(PCIDLIST_ABSOLUTE list) {
    IShellFolder* desktop = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop))) return E_FAIL;
    IShellFolder* folder = nullptr;
    HRESULT hr = desktop->BindToObject(list, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
    desktop->Release();
    if (FAILED(hr)) return hr;
    IShellView* view = nullptr;
    hr = folder->CreateViewObject(hwnd_, IID_IShellView, reinterpret_cast<void**>(&view));
    folder->Release();
    if (FAILED(hr)) return hr;
    FOLDERSETTINGS settings{};
    RECT area{0, 0, 600, 400};
    HWND window = nullptr;
    // The view currently shown is passed as the previous view. The old one is closed and current_
    // is replaced only after the new window exists, so a failed Show leaves the browser as it was.
    hr = view->CreateViewWindow(view_, &settings, this, &area, &window);
    if (FAILED(hr)) {
      view->Release();
      return hr;
    }
    Close();
    view_ = view;
    current_ = Bytes(list);
    return S_OK;
  }
  void Close() {
    if (view_ == nullptr) return;
    view_->DestroyViewWindow();
    view_->Release();
    view_ = nullptr;
  }

  // Handles this thread's messages as a shell's loop does: the view first
  // sees each message through TranslateAccelerator. Then runs a pending
  // navigation.
  void Pump() {
    // Runs at most 50 rounds and stops after a round with neither a message nor a pending
    // navigation. A BrowseObject made while a message is being handled is therefore shown only
    // after that handler returns.
    for (int round = 0; round < 50; ++round) {
      MSG msg;
      bool any = false;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        any = true;
        // The view sees each message first; S_OK means it consumed the message.
        if (view_ != nullptr && view_->TranslateAccelerator(&msg) == S_OK) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
      if (pending_) {
        std::vector<uint8_t> target = *pending_;
        // Cleared before Show, because showing the new view can queue another navigation.
        pending_.reset();
        Show(AsList(target));
        any = true;
      }
      if (!any) return;
    }
  }

  IShellView* view() { return view_; }
  HWND hwnd() const { return hwnd_; }
  std::string Dump() { return nvplat::DumpWindowTree(hwnd_); }
  // The window of a class below the browser (the first one found).
  HWND Find(const char* cls) {
    struct Search {
      const char* cls;
      HWND found;
    } search{cls, nullptr};
    // EnumChildWindows visits every descendant; the first visible window whose class matches,
    // ignoring case, stops the walk. Null when none matches.
    EnumChildWindows(
        hwnd_,
        [](HWND child, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          char name[64];
          GetClassNameA(child, name, sizeof name);
          if (strcasecmp(name, s->cls) == 0 && IsWindowVisible(child)) {
            s->found = child;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  struct Request {
    std::vector<uint8_t> list;
    UINT flags;
  };
  // Each BrowseObject is recorded with the list as it was passed, relative or absolute, and its
  // flags.
  std::vector<Request> requests;
  // Counts OnViewWindowActive calls.
  int active_calls = 0;

  // IUnknown: the test owns the browser; counts are not used.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IShellBrowser || riid == IID_IOleWindow) {
      *object = static_cast<IShellBrowser*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // refs_ starts at 1 and reaching zero frees nothing; the test object's lifetime is its scope.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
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
  HRESULT BrowseObject(PCUIDLIST_RELATIVE list, UINT flags) override {
    std::vector<uint8_t> bytes = Bytes(list);
    requests.push_back({bytes, flags});
    if (flags & SBSP_RELATIVE) {
      // A relative list is joined onto the shown folder's list: current_ loses its terminator, has
      // the new bytes appended, and gets its terminator back for later requests. The junction plus
      // a drive item, followed by a relative note item, thus becomes that note's absolute list.
      current_.resize(current_.size() - 2);  // without the zero end
      bytes.insert(bytes.begin(), current_.begin(), current_.end());
      current_.insert(current_.end(), {0, 0});
    }
    // Only the notes folder's lists are shown here; file-system folders are
    // only recorded.
    const ITEMIDLIST* target = AsList(bytes);
    // The first item's size and first byte are checked, and at least one more item must follow;
    // anything else is recorded but never shown.
    if (target->mkid.cb == 19 && target->mkid.abID[0] == 0x70 && ILGetNext(target) != nullptr) {
      pending_ = bytes;
    }
    return S_OK;
  }
  HRESULT GetViewStateStream(DWORD, IStream**) override { return E_NOTIMPL; }
  HRESULT GetControlWindow(UINT, HWND*) override { return E_NOTIMPL; }
  HRESULT SendControlMsg(UINT, UINT, WPARAM, LPARAM, LRESULT*) override { return E_NOTIMPL; }
  HRESULT QueryActiveShellView(IShellView** view) override {
    *view = view_;
    // With no view, the answer is S_OK with a null view.
    if (view_) view_->AddRef();
    return S_OK;
  }
  HRESULT OnViewWindowActive(IShellView*) override {
    ++active_calls;
    return S_OK;
  }
  HRESULT SetToolbarItems(TBBUTTON*, UINT, UINT) override { return E_NOTIMPL; }

 private:
  HWND hwnd_;
  IShellView* view_ = nullptr;
  std::vector<uint8_t> current_;
  std::optional<std::vector<uint8_t>> pending_;
  ULONG refs_ = 1;
};

// --- the fixture ---------------------------------------------------------------

class NotesFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    // Installs into the private machine; the output must report the folder's registration before
    // COM starts.
    ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall", {"--from", nvtest::BinDir(), "--no-autostart"},
                                 &out),
              0)
        << out;
    ASSERT_NE(out.find("registered the notes folder"), std::string::npos) << out;
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    nvplat::SetMessageBoxResponder([this](const nvplat::MessageBoxRequest& box) {
      boxes_.push_back(box.caption + ": " + box.text);
      // An empty queue answers 0, the result of a question nobody answered.
      if (answers_.empty()) return 0;
      int answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }
  void TearDown() override {
    // Responders are reset so that no later code calls lambdas that captured this fixture.
    nvplat::SetMessageBoxResponder(nullptr);
    nvplat::SetPopupMenuChooser(nullptr);
    CoUninitialize();
  }

  // The junction item of the notes folder on the desktop.
  std::vector<uint8_t> Junction() {
    IShellFolder* desktop = nullptr;
    EXPECT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    // Each ASCII character of the id widens to one char16_t, giving "::{...}" for the desktop's
    // parser.
    std::u16string name = u"::" + std::u16string(kFolderId, kFolderId + strlen(kFolderId));
    PIDLIST_RELATIVE list = nullptr;
    EXPECT_EQ(desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &list, nullptr), S_OK);
    desktop->Release();
    std::vector<uint8_t> bytes = Bytes(list);
    ILFree(list);
    return bytes;
  }
  // An absolute list below the junction.
  std::vector<uint8_t> Below(std::initializer_list<std::vector<uint8_t>> items) {
    std::vector<uint8_t> list = Junction();
    // Drops the junction's terminator, appends the items and adds a new terminator.
    list.resize(list.size() - 2);
    for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
    list.insert(list.end(), {0, 0});
    return list;
  }
  // The folder at an absolute list.
  IShellFolder* Bind(const std::vector<uint8_t>& list) {
    IShellFolder* desktop = nullptr;
    EXPECT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    IShellFolder* folder = nullptr;
    // A failed bind is recorded and returns null.
    HRESULT hr = desktop->BindToObject(AsList(list), nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
    desktop->Release();
    EXPECT_EQ(hr, S_OK);
    return folder;
  }
  // The display texts of a folder's items.
  static std::vector<std::string> Listed(IShellFolder* folder) {
    std::vector<std::string> texts;
    IEnumIDList* items = nullptr;
    // Only SHCONTF_FOLDERS is asked, because the folder refuses non-folder enumeration; a refusal
    // gives an empty list.
    if (folder->EnumObjects(nullptr, SHCONTF_FOLDERS, &items) != S_OK) return texts;
    PITEMID_CHILD item;
    ULONG fetched = 0;
    while (items->Next(1, &item, &fetched) == S_OK) {
      EXPECT_EQ(fetched, 1u);
      STRRET name{};
      EXPECT_EQ(folder->GetDisplayNameOf(item, SHGDN_NORMAL, &name), S_OK);
      char text[MAX_PATH];
      StrRetToBufA(&name, item, text, sizeof text);
      texts.push_back(text);
      ILFree(item);
    }
    items->Release();
    return texts;
  }

  // Chooses the popup menu's item of that caption when a menu opens.
  void ChooseFromMenu(const std::string& caption) {
    // Returns the command id of the item whose caption matches exactly, else 0, meaning no choice.
    // The chooser stays installed until it is replaced or TearDown removes it.
    nvplat::SetPopupMenuChooser([caption](HMENU menu, HWND) -> UINT {
      for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        char text[64] = "";
        GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
        if (caption == text) return GetMenuItemID(menu, i);
      }
      return 0;
    });
  }

  PrivateMachine machine_;
  std::vector<std::string> boxes_;
  std::deque<int> answers_;
};

// --- registration ------------------------------------------------------------

std::optional<std::string> RegText(HKEY root, const std::string& key, const char* name) {
  HKEY handle;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::nullopt;
  char value[1024] = "";
  // One byte less than the buffer, so the buffer always keeps a zero after the value.
  DWORD size = sizeof value - 1, type = 0;
  LONG rc = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  // For REG_SZ the counted terminator is dropped: "Apartment" is read with size 10 and becomes 9
  // characters. A missing key or value gives nullopt.
  return std::string(value, type == REG_SZ && size > 0 ? size - 1 : size);
}

TEST_F(NotesFolderTest, RegistrationPlacesTheFolderOnTheDesktopAndUnregisteringRemovesIt) {
  const std::string clsid = std::string("CLSID\\") + kFolderId;
  EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, nvnotes::kNamespaceKey + std::string(kFolderId), nullptr), "QOR Nivoras");
  EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, nvnotes::kApprovedKey, kFolderId), "QOR Nivoras");
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid, nullptr), "QOR Nivoras");
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  std::optional<std::string> icon = RegText(HKEY_CLASSES_ROOT, clsid + "\\DefaultIcon", nullptr);
  ASSERT_TRUE(icon);
  // Only the last 11 characters are compared, because the library's folder before them depends on
  // the install.
  EXPECT_EQ(icon->substr(icon->size() - 11), "NVSpc.dll,3");
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid + "\\ShellFolder", "Attributes"), std::string("\0\0\0\xA0", 4));
  for (const char* prog_id : {nvnotes::kViewProgId, nvnotes::kExtractIconProgId, nvnotes::kEnumIdListProgId,
                              nvnotes::kContextMenuProgId}) {
    std::optional<std::string> id = RegText(HKEY_CLASSES_ROOT, std::string(prog_id) + "\\Clsid", nullptr);
    ASSERT_TRUE(id) << prog_id;
    // Each prog id's class must name that prog id back.
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, "CLSID\\" + *id + "\\ProgID", nullptr), prog_id);
  }

  // The desktop lists the folder under its description.
  IShellFolder* desktop = nullptr;
  ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
  std::vector<std::string> names = Listed(desktop);
  std::string all;
  for (const std::string& n : names) all += n + "|";
  EXPECT_NE(std::find(names.begin(), names.end(), "QOR Nivoras"), names.end()) << all;

  HMODULE library = LoadLibraryA("C:\\Windows\\System32\\NVSpc.dll");
  ASSERT_NE(library, nullptr);
  // The entry point is called directly, and the registry and desktop listing are then checked
  // again.
  auto unregister = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllUnregisterServer"));
  ASSERT_NE(unregister, nullptr);
  EXPECT_EQ(unregister(), S_OK);
  FreeLibrary(library);
  EXPECT_FALSE(RegText(HKEY_LOCAL_MACHINE, nvnotes::kNamespaceKey + std::string(kFolderId), nullptr));
  EXPECT_FALSE(RegText(HKEY_LOCAL_MACHINE, nvnotes::kApprovedKey, kFolderId));
  EXPECT_FALSE(RegText(HKEY_CLASSES_ROOT, clsid, nullptr));
  EXPECT_FALSE(RegText(HKEY_CLASSES_ROOT, std::string(nvnotes::kViewProgId) + "\\Clsid", nullptr));
  names = Listed(desktop);
  EXPECT_EQ(std::find(names.begin(), names.end(), "QOR Nivoras"), names.end());
  desktop->Release();
}

// --- the root -----------------------------------------------------------------

TEST_F(NotesFolderTest, RootListsEveryNoteOfTheMainTableInKeyOrder) {
  IShellFolder* root = Bind(Junction());
  ASSERT_NE(root, nullptr);
  // Keys come back in key order, not in the order they were written (b, a, docs).
  EXPECT_TRUE(Listed(root).empty());  // an empty table: Next says S_FALSE at once
  AddNotes({{"C:\\b.txt", "bee"}, {"C:\\a.txt", "ay"}, {"C:\\docs", "folder"}});
  EXPECT_EQ(Listed(root), (std::vector<std::string>{"C:\\a.txt", "C:\\b.txt", "C:\\docs"}));

  IEnumIDList* items = nullptr;
  // Non-folder enumeration is refused, and the out pointer is cleared.
  ASSERT_EQ(root->EnumObjects(nullptr, SHCONTF_NONFOLDERS, &items), E_NOTIMPL);
  EXPECT_EQ(items, nullptr);
  ASSERT_EQ(root->EnumObjects(nullptr, SHCONTF_FOLDERS, &items), S_OK);
  // One item a call, whatever count is asked for.
  PITEMID_CHILD batch[10] = {};
  ULONG fetched = 0;
  ASSERT_EQ(items->Next(10, batch, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  // Slot 1 keeps its initial null: only the first slot is written.
  EXPECT_EQ(batch[1], nullptr);
  ILFree(batch[0]);
  PITEMID_CHILD first = nullptr, again = nullptr;
  EXPECT_EQ(items->Reset(), S_OK);
  ASSERT_EQ(items->Next(1, &first, nullptr), S_OK);
  EXPECT_EQ(items->Reset(), S_OK);
  ASSERT_EQ(items->Next(1, &again, nullptr), S_OK);
  // Reset rewinds, so the same first item comes back.
  EXPECT_TRUE(ILIsEqual(first, again));
  EXPECT_EQ(Bytes(first), ListOf({NoteItemBytes("C:\\a.txt", "", true)}));

  // Every item is a folder; a note is not enumerated, whatever was asked.
  SFGAOF attributes = SFGAO_CANRENAME;
  PCUITEMID_CHILD one[] = {first};
  EXPECT_EQ(root->GetAttributesOf(1, one, &attributes), S_OK);
  EXPECT_EQ(attributes, 0x20100000u);
  // Drive items sort before notes, notes by their bytes.
  std::vector<uint8_t> drive = ListOf({DriveItemBytes("Local [C]", false, "")});
  std::vector<uint8_t> upper = ListOf({NoteItemBytes("C:\\A.txt", "", true)});
  // A code of 0xFFFF, read as a signed 16-bit value, is -1: the first list sorts before the
  // second. "C:\A.txt" comes first because 'A' (0x41) is below 'a' (0x61) in a byte comparison.
  EXPECT_EQ(root->CompareIDs(0, AsList(drive), first), MAKE_HRESULT(0, 0, 0xFFFF));
  EXPECT_EQ(root->CompareIDs(0, AsList(upper), first), MAKE_HRESULT(0, 0, 0xFFFF));
  EXPECT_EQ(root->CompareIDs(0, first, again), MAKE_HRESULT(0, 0, 0));
  // Only column 0 is compared.
  EXPECT_EQ(root->CompareIDs(1, first, again), E_NOTIMPL);
  // A note folder lists nothing; its name is the note's path.
  IShellFolder* note = nullptr;
  ASSERT_EQ(root->BindToObject(first, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&note)), S_OK);
  IEnumIDList* none = nullptr;
  EXPECT_EQ(note->EnumObjects(nullptr, SHCONTF_FOLDERS, &none), E_NOTIMPL);
  note->Release();
  ILFree(first);
  ILFree(again);
  items->Release();
  root->Release();
}

// --- views in the browser ---------------------------------------------------------

TEST_F(NotesFolderTest, RootViewListsTheNotesAndOpensANoteReadOnly) {
  // a.txt exists on the host drive; gone.txt does not.
  PrivateMachine::WriteFile(machine_.Host("C:\\a.txt"), "a");
  AddNotes({{"C:\\a.txt", "first note"}, {"C:\\gone.txt", "second note"}});
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(Junction())), S_OK);
  browser.Pump();
  std::string dump = browser.Dump();
  EXPECT_NE(dump.find("columns: \"Drives\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("row 0: " + Quoted("C:\\a.txt")), std::string::npos) << dump;
  EXPECT_NE(dump.find("row 1: " + Quoted("C:\\gone.txt")), std::string::npos) << dump;

  // The root has no context menu.
  bool menu_opened = false;
  nvplat::SetPopupMenuChooser([&](HMENU, HWND) -> UINT {
    menu_opened = true;
    return 0;
  });
  HWND list = browser.Find(WC_LISTVIEWA);
  ASSERT_NE(list, nullptr);
  // Row 1 is right-clicked; the chooser would record any menu shown.
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "1"));
  browser.Pump();
  EXPECT_FALSE(menu_opened);

  // A double-click asks the browser for a relative list holding just the note item, and the note's
  // text appears in a read-only edit.
  ASSERT_TRUE(nvplat::input::Act(list, "double-click", "1"));
  browser.Pump();
  ASSERT_FALSE(browser.requests.empty());
  EXPECT_EQ(browser.requests.back().flags, SBSP_RELATIVE);
  EXPECT_EQ(browser.requests.back().list, ListOf({NoteItemBytes("C:\\gone.txt", "", true)}));
  dump = browser.Dump();
  EXPECT_NE(dump.find(Quoted("second note")), std::string::npos) << dump;
  HWND text = browser.Find("EDIT");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(GetWindowLongA(text, GWL_STYLE) & ES_READONLY);
}

TEST_F(NotesFolderTest, DeleteKeyInANoteViewDeletesTheNoteAfterItsConfirmation) {
  AddNotes({{"C:\\a.txt", "doomed"}});
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(Below({NoteItemBytes("C:\\a.txt", "", true)}))), S_OK);
  browser.Pump();
  HWND form = nullptr;
  browser.view()->GetWindow(&form);
  ASSERT_NE(form, nullptr);

  // A question nobody answers (no terminal, nothing on a screen) keeps the note.
  ASSERT_TRUE(nvplat::input::PressKey(form, VK_DELETE));
  browser.Pump();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(NoteOf("C:\\a.txt"), "doomed");
  boxes_.clear();

  answers_ = {IDNO};
  ASSERT_TRUE(nvplat::input::PressKey(form, VK_DELETE));
  browser.Pump();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Nivoras: Delete the note of C:\\a.txt?");
  EXPECT_EQ(NoteOf("C:\\a.txt"), "doomed");

  answers_ = {IDYES};
  ASSERT_TRUE(nvplat::input::PressKey(form, VK_DELETE));
  browser.Pump();
  EXPECT_FALSE(NoteOf("C:\\a.txt"));
  // The view keeps showing the text.
  EXPECT_NE(browser.Dump().find(Quoted("doomed")), std::string::npos);

  // Once the user has clicked into the note, the key deletes nothing.
  AddNotes({{"C:\\a.txt", "again"}});
  ASSERT_TRUE(nvplat::input::Click(browser.Find("EDIT")));
  browser.Pump();
  boxes_.clear();
  answers_ = {IDYES};
  ASSERT_TRUE(nvplat::input::PressKey(form, VK_DELETE));
  browser.Pump();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(NoteOf("C:\\a.txt"), "again");
}

// A drive folder of the removable drive E:, with its own table.
class DriveFolderTest : public NotesFolderTest {
 protected:
  void SetUp() override {
    NotesFolderTest::SetUp();
    // file.txt and dir exist on E:, missing.txt does not; drive keys begin with "\", relative to
    // "E:\".
    PrivateMachine::WriteFile(machine_.Host("E:\\file.txt"), "x");
    PrivateMachine::WriteFile(machine_.Host("E:\\dir\\inner.txt"), "x");
    AddNotes({{"\\file.txt", "an Invoice of May"},
              {"\\dir", "a folder note"},
              {"\\missing.txt", "INVOICE for nothing"}},
             "E:\\");
    // Absolute list of the junction followed by the removable E: item.
    drive_ = Below({DriveItemBytes("Removable (E:\\)", true, "E:\\")});
  }
  std::vector<uint8_t> drive_;
};

TEST_F(DriveFolderTest, ListShowsPathTextAndWhetherTheItemIsAFileFolderOrMissing) {
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(drive_)), S_OK);
  browser.Pump();
  std::string dump = browser.Dump();
  EXPECT_NE(dump.find("columns: \"File Name & Location\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"Nivora Brief\""), std::string::npos) << dump;
  for (const char* text : {"E:\\dir", "a folder note", "E:\\file.txt", "an Invoice of May", "E:\\missing.txt"}) {
    EXPECT_NE(dump.find(Quoted(text)), std::string::npos) << text << "\n" << dump;
  }
  // Images: folder, file, missing item (rows in key order).
  HWND list = browser.Find(WC_LISTVIEWA);
  ASSERT_NE(list, nullptr);
  // Key order is "\dir", "\file.txt", "\missing.txt", because 'd' < 'f' < 'm', so the images
  // expected are folder 1, file 0, missing 2.
  int expected[] = {1, 0, 2};
  for (int row = 0; row < 3; ++row) {
    LVITEMA item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    ASSERT_TRUE(SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(item.iImage, expected[row]) << row;
  }
}

TEST_F(DriveFolderTest, DeleteKeyDeletesTheSelectedNotesOnlyWhileTheListHasTheFocus) {
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(drive_)), S_OK);
  browser.Pump();
  HWND list = browser.Find(WC_LISTVIEWA);
  ASSERT_TRUE(nvplat::input::Act(list, "select", "0"));
  // Rows 0 and 2, the folder and the missing item, are selected together with ctrl.
  ASSERT_TRUE(nvplat::input::Act(list, "select", "2 ctrl"));
  browser.Pump();
  // Not activated with the focus: nothing happens.
  ASSERT_TRUE(nvplat::input::PressKey(list, VK_DELETE));
  browser.Pump();
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(NoteOf("\\dir", "E:\\"));

  // Only after activation with the focus does Delete reach the deletion.
  browser.view()->UIActivate(SVUIA_ACTIVATE_FOCUS);
  answers_ = {IDYES};
  ASSERT_TRUE(nvplat::input::PressKey(list, VK_DELETE));
  browser.Pump();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Nivoras: Delete the notes of 2 items?");
  EXPECT_FALSE(NoteOf("\\dir", "E:\\"));
  EXPECT_FALSE(NoteOf("\\missing.txt", "E:\\"));
  EXPECT_EQ(NoteOf("\\file.txt", "E:\\"), "an Invoice of May");
  std::string dump = browser.Dump();
  EXPECT_EQ(dump.find(Quoted("E:\\dir")), std::string::npos) << dump;
  EXPECT_NE(dump.find(Quoted("E:\\file.txt")), std::string::npos) << dump;
}

TEST_F(DriveFolderTest, GoToLaunchAndViewNoteFromTheMenu) {
  // A stand-in for the desktop's opener: it writes what it was asked and
  // where it ran.
  std::string bin = machine_.dir() + "/bin";
  std::string record = machine_.dir() + "/opened";
  // The script writes "$1|$(pwd)" to a temporary file and renames it, so the record appears
  // complete in one step. Its folder is put first on PATH under the opener's name.
  PrivateMachine::WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1|$(pwd)\" > " + record + ".tmp && mv " + record +
                                                   ".tmp " + record + "\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);

  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(drive_)), S_OK);
  browser.Pump();
  HWND list = browser.Find(WC_LISTVIEWA);

  // Go To on a file: its folder, in the same window.
  ASSERT_TRUE(nvplat::input::Act(list, "select", "1"));
  ChooseFromMenu("&Go To");
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "1"));
  browser.Pump();
  ASSERT_EQ(browser.requests.size(), 1u);
  // Go To on file.txt asks for the absolute list of its folder "E:\", in the same browser.
  EXPECT_EQ(browser.requests[0].flags, SBSP_SAMEBROWSER);
  PIDLIST_ABSOLUTE drive_root = ILCreateFromPathA("E:\\");
  EXPECT_TRUE(ILIsEqual(AsList(browser.requests[0].list), drive_root));
  ILFree(drive_root);

  // Launch: the opener gets the file, in its folder.
  ChooseFromMenu("&Launch");
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "1"));
  browser.Pump();
  bool opened = nvtest::WaitUntil([&] { return PrivateMachine::Exists(record); });
  // PATH is restored before the ASSERT, which would otherwise return early and leave it changed.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(opened);
  // The opener got the file's host path and ran in the host folder of E:.
  EXPECT_EQ(PrivateMachine::ReadFile(record), machine_.e_host() + "/file.txt|" + machine_.e_host() + "\n");

  // A missing item: the message, nothing else.
  ASSERT_TRUE(nvplat::input::Act(list, "select", "2"));
  ChooseFromMenu("&Go To");
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "2"));
  browser.Pump();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Nivoras: E:\\missing.txt: Is not a valid file object.");
  // No new request: the count is still the one from the first Go To.
  EXPECT_EQ(browser.requests.size(), 1u);

  // View Note opens the note's view.
  ChooseFromMenu("&View Note");
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "2"));
  browser.Pump();
  EXPECT_NE(browser.Dump().find(Quoted("INVOICE for nothing")), std::string::npos) << browser.Dump();
}

// The search form: the top-level window "Search <folder>".
HWND FindForm(const std::string& caption) { return FindWindowA(nullptr, caption.c_str()); }

TEST_F(DriveFolderTest, FindNoteWalksTheMatchesAndStartsOver) {
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(drive_)), S_OK);
  browser.Pump();
  HWND list = browser.Find(WC_LISTVIEWA);
  ChooseFromMenu("&Find Note");
  ASSERT_TRUE(nvplat::input::Act(list, "right-click", "0"));
  browser.Pump();
  HWND form = FindForm("Search Removable (E:\\)");
  ASSERT_NE(form, nullptr) << nvplat::DumpWindowTree();
  // Ids 100 to 103 follow the order of the form's design: search box, Find button, case box,
  // status label.
  HWND search = GetDlgItem(form, 100), find = GetDlgItem(form, 101), match_case = GetDlgItem(form, 102),
       status = GetDlgItem(form, 103);
  ASSERT_TRUE(search && find && match_case && status) << nvplat::DumpWindowTree(form);
  ASSERT_TRUE(nvplat::input::TypeText(search, "invoice"));
  browser.Pump();

  // Clicks Find, pumps, and returns the status text. If a new request arrived, it also returns "
  // -> " and the text of that list's last item.
  auto press = [&] {
    size_t before = browser.requests.size();
    EXPECT_TRUE(nvplat::input::Click(find));
    browser.Pump();
    char text[300] = "";
    GetWindowTextA(status, text, sizeof text);
    std::string opened;
    if (browser.requests.size() > before) {
      EXPECT_EQ(browser.requests.back().flags, 0u);
      // ILGetNext skips the junction item, so the walk starts at the drive item.
      auto info = nvspc::WalkList(ILGetNext(AsList(browser.requests.back().list)));
      if (info) opened = nvspc::ReadItem(info->last)->text;
    }
    return std::string(text) + (opened.empty() ? "" : " -> " + opened);
  };
  // Without the box: INVOICE and Invoice both match, in key order.
  EXPECT_EQ(press(), "\\file.txt -> E:\\file.txt");
  // The found note opened in the same window, replacing the list.
  EXPECT_NE(browser.Dump().find(Quoted("an Invoice of May")), std::string::npos);
  EXPECT_EQ(press(), "\\missing.txt -> E:\\missing.txt");
  EXPECT_EQ(press(), "No Notes Found");
  EXPECT_EQ(press(), "\\file.txt -> E:\\file.txt");

  // With the box ticked only the exact spelling matches.
  SendMessageA(match_case, BM_SETCHECK, BST_CHECKED, 0);
  SetWindowTextA(search, "INVOICE");
  EXPECT_EQ(press(), "\\missing.txt -> E:\\missing.txt");
  EXPECT_EQ(press(), "No Notes Found");

  // A search text far longer than any note finds nothing.
  SetWindowTextA(search, std::string(100000, 'q').c_str());
  EXPECT_EQ(press(), "No Notes Found");
  // After the first end the walk starts over, and it ends again with no match.
  EXPECT_EQ(press(), "No Notes Found");
  nvplat::input::Close(form);
  browser.Pump();
  // The form freed itself on close, so its window is gone.
  EXPECT_FALSE(IsWindow(form));
}

// --- persisted lists, other processes, bad input --------------------------------

// Resolves a saved list (hex) in a new process and prints the note it shows.
NVTEST_CHILD_MAIN(resolve_saved_list) {
  std::vector<uint8_t> bytes;
  // Pairs of hex digits become bytes; a trailing odd digit is skipped.
  for (size_t i = 0; i + 1 < args[0].size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(args[0].substr(i, 2), nullptr, 16)));
  }
  if (CoInitialize(nullptr) != S_OK) return 3;
  PIDLIST_ABSOLUTE list = nvplat::IDListFromBytes(bytes.data(), bytes.size());
  if (list == nullptr) return 4;
  // Exit codes: 3 COM would not start, 4 no list was made, 5 the view would not show, 0 the note's
  // text was printed.
  int code = 5;
  {
    TestBrowser browser;
    if (browser.Show(list) == S_OK) {
      browser.Pump();
      char text[256] = "";
      GetWindowTextA(browser.Find("EDIT"), text, sizeof text);
      printf("%s\n", text);
      code = 0;
    }
  }
  ILFree(list);
  CoUninitialize();
  return code;
}

NVTEST_CHILD_MAIN(delete_note) {
  NVDBHANDLE db = QORNVDBConstructor1();
  StartDB("", db);
  int32_t rc = DelNote(args[0].c_str(), db);
  TerminateDB(0, db);
  QORNVDBDestructor(db);
  // Exit 0 only when DelNote answers 1, deleted.
  return rc == 1 ? 0 : 1;
}

TEST_F(NotesFolderTest, ASavedIdentifierListStillResolvesInANewProcess) {
  AddNotes({{"C:\\keep.txt", "kept across restarts"}});
  IShellFolder* root = Bind(Junction());
  IEnumIDList* items = nullptr;
  ASSERT_EQ(root->EnumObjects(nullptr, SHCONTF_FOLDERS, &items), S_OK);
  PITEMID_CHILD item = nullptr;
  ASSERT_EQ(items->Next(1, &item, nullptr), S_OK);
  std::vector<uint8_t> junction = Junction();
  // Junction plus the note item: the absolute list a shell would save.
  PIDLIST_ABSOLUTE saved = ILCombine(AsList(junction), item);
  std::string hex;
  for (uint8_t b : Bytes(saved)) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  ILFree(saved);
  ILFree(item);
  items->Release();
  root->Release();
  nvtest::Child child("resolve_saved_list", {hex});
  // A fresh process resolves the saved bytes to the note's text.
  EXPECT_TRUE(child.WaitForLine("kept across restarts"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(NotesFolderTest, ANoteDeletedByAnotherProcessWhileListedShowsEmptyAndDeletesNothing) {
  AddNotes({{"C:\\a.txt", "short-lived"}});
  TestBrowser browser;
  ASSERT_EQ(browser.Show(AsList(Junction())), S_OK);
  browser.Pump();
  // The note is deleted by another process after the list was built but before the double-click.
  nvtest::Child child("delete_note", {"C:\\a.txt"});
  ASSERT_EQ(child.Wait(), 0);
  ASSERT_TRUE(nvplat::input::Act(browser.Find(WC_LISTVIEWA), "double-click", "0"));
  browser.Pump();
  HWND text = browser.Find("EDIT");
  ASSERT_NE(text, nullptr) << browser.Dump();
  // The view opens with an empty text.
  EXPECT_EQ(GetWindowTextLengthA(text), 0);
  HWND form = nullptr;
  browser.view()->GetWindow(&form);
  answers_ = {IDYES};
  ASSERT_TRUE(nvplat::input::PressKey(form, VK_DELETE));
  browser.Pump();
  IShellFolder* root = Bind(Junction());
  // The Delete answered with yes leaves the root listing empty.
  EXPECT_TRUE(Listed(root).empty());
  root->Release();
}

TEST_F(NotesFolderTest, BadIdentifierListsAreRefused) {
  // A key longer than the item's path field is not listed (cut, it would
  // name another item or another note).
  std::string long_key = "C:\\" + std::string(300, 'k');
  AddNotes({{long_key, "too long to list"}, {"C:\\" + std::string(252, 'k'), "fits"}});
  IShellFolder* root = Bind(Junction());
  ASSERT_NE(root, nullptr);
  std::vector<std::string> listed = Listed(root);
  ASSERT_EQ(listed.size(), 1u);
  // "C:\" plus 252 characters makes the 255-character key that is still listed; the 300-character
  // one is left out.
  EXPECT_EQ(listed[0].size(), 255u);

  std::vector<uint8_t> note = NoteItemBytes("C:\\a", "", true);
  std::vector<uint8_t> wrong_size = note;
  // Each copy alters one part of a good note item; the names in the cases below say which.
  wrong_size[0] = 78;
  std::vector<uint8_t> wrong_type = note;
  wrong_type[2] = 7;
  std::vector<uint8_t> unterminated = note;
  memset(&unterminated[6], 'z', 256);
  std::vector<uint8_t> bad_root = note;
  memcpy(&bad_root[262], "~:\\", 4);
  // A six-byte item whose size counts only its header.
  std::vector<uint8_t> header_only = {6, 0, 2, 0, 0, 0};
  // Child items (display names, attributes, menus) are read from a list's
  // first item only; lists that bind are walked to their end.
  struct Case {
    const char* what;
    std::vector<uint8_t> list;
    bool first_item_good = false;
  } cases[] = {
      {"a note item with the drive item's size", ListOf({wrong_size})},
      {"an unknown type", ListOf({wrong_type})},
      {"a path that fills its field", ListOf({unterminated})},
      {"a root that names no drive", ListOf({bad_root})},
      {"an item no longer than its header", ListOf({header_only})},
      {"a good item, then a bad one", ListOf({note, wrong_type}), true},
      {"an empty list", ListOf({})},
  };
  for (const Case& c : cases) {
    PCUIDLIST_RELATIVE list = AsList(c.list);
    // Preset to a non-null value, so the check sees it cleared on failure.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(root->BindToObject(list, nullptr, IID_IShellFolder, &object), E_INVALIDARG) << c.what;
    EXPECT_EQ(object, nullptr) << c.what;
    EXPECT_EQ(root->CompareIDs(0, list, AsList(ListOf({note}))), E_INVALIDARG) << c.what;
    // Child-item calls read only a list's first item, so a list with a good first item passes them
    // and is not checked here.
    if (!c.first_item_good) {
      STRRET name{};
      EXPECT_EQ(root->GetDisplayNameOf(list, SHGDN_NORMAL, &name), E_INVALIDARG) << c.what;
      SFGAOF attributes = 0;
      EXPECT_EQ(root->GetAttributesOf(1, &list, &attributes), E_INVALIDARG) << c.what;
      object = reinterpret_cast<void*>(1);
      EXPECT_EQ(root->GetUIObjectOf(nullptr, 1, &list, IID_IContextMenu, nullptr, &object), E_INVALIDARG)
          << c.what;
      EXPECT_EQ(object, nullptr) << c.what;
    }
    // Saved by a shell and handed back: the desktop's check, then ours.
    std::vector<uint8_t> absolute = Below({});
    // The junction's terminator is dropped and the case's list, which carries its own terminator,
    // is appended.
    absolute.resize(absolute.size() - 2);
    absolute.insert(absolute.end(), c.list.begin(), c.list.end());
    PIDLIST_ABSOLUTE restored = nvplat::IDListFromBytes(absolute.data(), absolute.size());
    // Show is tried only when the desktop accepted the bytes and something follows the junction;
    // the empty-list case therefore shows nothing.
    if (restored != nullptr && !ILIsEmpty(ILGetNext(restored))) {
      TestBrowser browser;
      EXPECT_NE(browser.Show(restored), S_OK) << c.what;
    }
    ILFree(restored);
  }
  root->Release();
}

TEST_F(NotesFolderTest, ItemMenuAndIcons) {
  AddNotes({{"C:\\a.txt", "x"}});
  IShellFolder* root = Bind(Junction());
  std::vector<uint8_t> item = ListOf({NoteItemBytes("C:\\a.txt", "", true)});
  PCUITEMID_CHILD items[] = {AsList(item)};
  IContextMenu* menu = nullptr;
  ASSERT_EQ(root->GetUIObjectOf(nullptr, 1, items, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu)), S_OK);
  struct Case {
    UINT flags;
    int added;
  } cases[] = {{CMF_NORMAL, 2}, {CMF_EXPLORE, 2}, {CMF_VERBSONLY, 2}, {CMF_DEFAULTONLY, 0}, {CMF_NOVERBS, 0}};
  for (const Case& c : cases) {
    HMENU popup = CreatePopupMenu();
    AppendMenuA(popup, MF_STRING, 1, "&Open");
    EXPECT_EQ(menu->QueryContextMenu(popup, 0, 10, 20, c.flags), MAKE_HRESULT(0, 0, c.added)) << c.flags;
    ASSERT_EQ(GetMenuItemCount(popup), 1 + c.added);
    if (c.added) {
      // With first 10, the two commands take ids 10 and 11 after the existing "&Open" at 1.
      EXPECT_EQ(nvplat::DumpMenu(popup), "\"&Open\"=1 | \"&Go To\"=10 | \"&Launch\"=11");
    }
    DestroyMenu(popup);
  }
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // Offset 2 matches neither command, and a verb string is refused as well.
  info.lpVerb = MAKEINTRESOURCEA(2);
  EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
  info.lpVerb = "open";
  EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG);
  info.lpVerb = MAKEINTRESOURCEA(0);
  // Go To on C:\a.txt, which does not exist on the machine, shows only the message.
  EXPECT_EQ(menu->InvokeCommand(&info), S_OK);  // the item is missing: the message
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Nivoras: C:\\a.txt: Is not a valid file object."}));
  menu->Release();

  IExtractIconA* icon = nullptr;
  ASSERT_EQ(root->GetUIObjectOf(nullptr, 1, items, IID_IExtractIconA, nullptr, reinterpret_cast<void**>(&icon)), S_OK);
  UINT flags = 0;
  EXPECT_EQ(icon->GetIconLocation(0, nullptr, 0, nullptr, &flags), S_OK);
  EXPECT_EQ(flags, GIL_NOTFILENAME | GIL_PERINSTANCE);
  HICON large = nullptr, small = nullptr;
  EXPECT_EQ(icon->Extract(nullptr, 0, &large, &small, 16), S_OK);
  EXPECT_NE(large, nullptr);
  // Both sizes get the same icon handle.
  EXPECT_EQ(large, small);
  icon->Release();
  root->Release();
}

}  // namespace
