// The shell extension NVMgr in a machine set up by the installer: loaded
// through its registration with CoCreateInstance as the shell loads it,
// given the selection as the file-system folder's data object, its page
// shown by a real second process and driven through the input API, its
// notes checked with the notes explorer program.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "notesdb/settings.h"
#include "nvplat/com.h"
#include "nvplat/debug.h"
#include "nvplat/dialogs.h"
#include "nvplat/msgbox.h"
#include "nvplat/user.h"
#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "support/window_dump.h"
#include "win32/atoms.h"
#include "win32/msgbox.h"
#include "win32/objbase.h"
#include "win32/oleauto.h"
#include "win32/profile.h"
#include "win32/prsht.h"
#include "win32/registry.h"
#include "win32/shlobj.h"
#include "win32/user_controls.h"
#include "win32/winnls.h"

namespace {

using nvtest::ControlIn;
using nvtest::PrivateMachine;

const GUID kClsid = *nvplat::GuidFromString(nvnotes::kShellExtClsid);

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::u16string Wide(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

std::string Narrow(const WCHAR* text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Runs nvexp (the notes explorer's command line) to completion.
int Nvexp(const std::vector<std::string>& args, std::string* out = nullptr,
          const std::string& input = "") {
  std::string ignored;
  return nvtest::RunProgram(nvtest::BinDir() + "/nvexp", args, out ? out : &ignored, true, input);
}

// The note as `nvexp show` prints it (its standard output only).
std::string ShownNote(const std::string& path) {
  std::string out;
  nvtest::RunProgram(nvtest::BinDir() + "/nvexp", {"show", path}, &out, false);
  return out;
}

// Installs the machine from the build, as a person's first step.
void Install() {
  std::string out;
  ASSERT_EQ(nvtest::RunProgram(nvtest::BinDir() + "/nvinstall",
                               {"--from", nvtest::BinDir(), "--no-autostart"}, &out),
            0)
      << out;
}

// The data object the file-system folder gives for items of one folder.
IDataObject* SelectionOf(const std::vector<std::string>& paths) {
  std::vector<PIDLIST_ABSOLUTE> lists;
  std::vector<PCUITEMID_CHILD> children;
  for (const std::string& path : paths) {
    PIDLIST_ABSOLUTE list = ILCreateFromPathA(path.c_str());
    EXPECT_NE(list, nullptr) << path;
    if (list == nullptr) return nullptr;
    lists.push_back(list);
    children.push_back(ILFindLastID(list));
  }
  IShellFolder* folder = nullptr;
  IDataObject* data = nullptr;
  PCUITEMID_CHILD last = nullptr;
  if (SUCCEEDED(SHBindToParent(lists[0], IID_IShellFolder, reinterpret_cast<void**>(&folder), &last))) {
    EXPECT_EQ(folder->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()), children.data(),
                                    IID_IDataObject, nullptr, reinterpret_cast<void**>(&data)),
              S_OK);
    folder->Release();
  }
  for (PIDLIST_ABSOLUTE list : lists) ILFree(list);
  return data;
}

// The files under a host folder that this process holds open.
std::vector<std::string> FilesOpenUnder(const std::string& host_dir) {
  std::vector<std::string> open;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(host_dir + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

template <typename T>
T* Create(REFIID riid, HRESULT* result = nullptr) {
  T* object = nullptr;
  HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, riid,
                                reinterpret_cast<void**>(&object));
  if (result != nullptr) *result = hr;
  return object;
}

template <typename T>
T* Ask(IUnknown* object, REFIID riid) {
  T* out = nullptr;
  EXPECT_EQ(object->QueryInterface(riid, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// Every test gets a machine set up by the installer, the component runtime,
// and records of the debug lines and message boxes of this process.
class ShellExtTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    Install();
    CoInitialize(nullptr);
    capture_ = nvplat::AddDebugCapture([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      debug_ += text;
    });
    nvplat::SetMessageBoxResponder([this](const nvplat::MessageBoxRequest& box) {
      std::lock_guard<std::mutex> lock(mu_);
      boxes_.push_back(box.caption + ": " + box.text);
      return 0;
    });
  }
  void TearDown() override {
    CoFreeUnusedLibraries();
    EXPECT_EQ(nvplat::ComLoadedServers(), 0u) << "NVMgr.dll is still loaded";
    CoUninitialize();
    nvplat::SetMessageBoxResponder(nullptr);
    nvplat::RemoveDebugCapture(capture_);
  }
  std::string Debug() {
    std::lock_guard<std::mutex> lock(mu_);
    return debug_;
  }
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(mu_);
    return boxes_;
  }
  static DWORD StatusValue() {
    HKEY key;
    DWORD value = 99, size = sizeof value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kStatusKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return 98;
    }
    RegQueryValueExA(key, nvnotes::kStatusValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
  }
  void SetNote(const std::string& path, const std::string& note) {
    PrivateMachine::WriteFile(machine_.Host(path), "content");
    std::string out;
    ASSERT_EQ(Nvexp({"set", path, "-"}, &out, note), 0) << out;
  }

  int capture_ = 0;
  std::mutex mu_;
  std::string debug_;
  std::vector<std::string> boxes_;
};

// --- the server ------------------------------------------------------------

TEST_F(ShellExtTest, AnswersItsInterfacesAsOneObjectAndUnloadsWhenNothingIsAlive) {
  // The extension sets the shell's full-path settings when their key exists.
  HKEY cabinet;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, nvnotes::kCabinetStateKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &cabinet, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(cabinet);
  size_t leaks = nvplat::ComLedgerLeaks();

  HRESULT hr;
  IShellExtInit* init = Create<IShellExtInit>(IID_IShellExtInit, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(nvplat::ComLoadedServers(), 1u);
  EXPECT_EQ(StatusValue(), 1u) << "the main table is open while the library is loaded";
  for (const char* value : {nvnotes::kFullPathValue, nvnotes::kFullPathAddressValue}) {
    DWORD data = 0, size = sizeof data;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, nvnotes::kCabinetStateKey, 0, KEY_READ, &cabinet), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(cabinet, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size),
              ERROR_SUCCESS);
    RegCloseKey(cabinet);
    EXPECT_EQ(data, 1u) << value;
  }

  // Every interface is the one object; IUnknown is the first entry point.
  IUnknown* unknown = Ask<IUnknown>(init, IID_IUnknown);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(init));
  IID odd_column = IID_IColumnProvider;
  odd_column.Data2 ^= 0x1111;  // only the first field names the column provider
  for (REFIID riid : {IID_IShellPropSheetExt, IID_IContextMenu, IID_ICopyHookA, IID_IPersistFile,
                      IID_IQueryInfo, IID_IColumnProvider, odd_column, IID_IDataObject}) {
    IUnknown* asked = Ask<IUnknown>(init, riid);
    ASSERT_NE(asked, nullptr);
    IUnknown* back = Ask<IUnknown>(asked, IID_IUnknown);
    EXPECT_EQ(static_cast<void*>(back), static_cast<void*>(unknown));
    back->Release();
    asked->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(init->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(Debug().find("CShellExt::QueryInterface()==>IColumnProvider\r\n"), std::string::npos);
  EXPECT_NE(Debug().find("CShellExt::QueryInterface()==>Unknown Interface!\r\n"), std::string::npos);

  // The copy hook lets everything through and leaves notes alone.
  SetNote("C:\\docs\\kept.txt", "kept");
  ICopyHookA* hook = Ask<ICopyHookA>(init, IID_ICopyHookA);
  EXPECT_EQ(hook->CopyCallback(nullptr, FO_DELETE, 0, "C:\\docs", 0x10, nullptr, 0), static_cast<UINT>(IDYES));
  hook->Release();
  EXPECT_EQ(ShownNote("C:\\docs\\kept.txt"), "kept\n");

  // The data object the extension also answers holds no data and says so.
  IDataObject* data = Ask<IDataObject>(init, IID_IDataObject);
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  EXPECT_TRUE(FAILED(data->GetData(&format, &medium)));
  data->Release();
  IPersistFile* file = Ask<IPersistFile>(init, IID_IPersistFile);
  CLSID clsid{};
  EXPECT_EQ(file->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, kClsid);
  file->Release();

  // Alive objects keep the library; the last release lets it go, which
  // closes the main table and leaves nothing alive.
  unknown->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 1u);
  init->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
  EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);
  EXPECT_EQ(nvplat::ComLedgerLeaks(), leaks);
  EXPECT_EQ(StatusValue(), 0u) << "the main table is closed at unload";
  std::string debug = Debug();
  EXPECT_NE(debug.find("In DLLMain, DLL_PROCESS_ATTACH\r\n"), std::string::npos);
  EXPECT_NE(debug.find("In DLLMain, DLL_PROCESS_DETACH\r\n"), std::string::npos);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ShellExtTest, ClassFactoryRefusesOtherClassesAndAggregation) {
  // Another class id registered with the same library: the library does not
  // serve it.
  const std::string other = "{0B3C6D2E-1111-4222-8333-944455556666}";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + other + "\\InprocServer32").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dll[] = "C:\\Windows\\System32\\NVMgr.dll";
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), sizeof dll);
  RegCloseKey(key);
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(*nvplat::GuidFromString(other), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CLASS_E_CLASSNOTAVAILABLE);
  IUnknown* outer = Create<IUnknown>(IID_IUnknown);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(CoCreateInstance(kClsid, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CLASS_E_NOAGGREGATION);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // An interface the object does not have leaves no object behind.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&object)),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  factory->Release();
  outer->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
  EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);
}

TEST_F(ShellExtTest, MainTableThatCannotBeOpenedRefusesTheLoadWithOneMessage) {
  // The main table's folder is a file: the table cannot be made there.
  PrivateMachine::WriteFile(machine_.Host("C:\\notes-here"), "a file, not a folder");
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kConfigurationKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char dir[] = "C:\\notes-here";
  RegSetValueExA(key, nvnotes::kLocalPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir);
  RegCloseKey(key);
  HRESULT hr = S_OK;
  IShellExtInit* init = Create<IShellExtInit>(IID_IShellExtInit, &hr);
  EXPECT_EQ(init, nullptr);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
  std::vector<std::string> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("QOR Nivoras: ", 0), 0u) << boxes[0];
}

// --- the column and the info tip ---------------------------------------------

TEST_F(ShellExtTest, ColumnGivesEachNotedItemItsNoteFromItsOwnTable) {
  std::string long_note(5000, 'n');
  long_note += "\nsecond line";
  SetNote("C:\\docs\\a.txt", long_note);
  SetNote("E:\\stick\\b.txt", "on the stick");
  SetNote("C:\\docs\\na\xc3\xafve\nname.txt", "\xe2\x82\xac 5, \xf0\x9f\x93\x8e");  // UTF-8 name and note
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\plain.txt"), "no note");
  IColumnProvider* column = Create<IColumnProvider>(IID_IColumnProvider);
  ASSERT_NE(column, nullptr);

  SHCOLUMNINFO info{};
  ASSERT_EQ(column->GetColumnInfo(0, &info), S_OK);
  EXPECT_EQ(info.scid.fmtid, kClsid);
  EXPECT_EQ(info.scid.pid, 0u);
  EXPECT_EQ(info.vt, VT_BSTR | VT_BYREF);
  EXPECT_EQ(info.cChars, 128u);
  EXPECT_EQ(info.csFlags, SHCOLSTATE_TYPE_STR);
  EXPECT_EQ(Narrow(info.wszTitle), "Nivoras Brief");
  EXPECT_EQ(Narrow(info.wszDescription), "Nivoras note preview");
  EXPECT_EQ(column->GetColumnInfo(1, &info), S_FALSE);

  SHCOLUMNID ours{kClsid, 0};
  SHCOLUMNID other_pid{kClsid, 1};
  SHCOLUMNID other_set{IID_IShellFolder, 0};
  struct Case {
    std::string path;
    const SHCOLUMNID* column;
    HRESULT result;
    std::string note;
  } cases[] = {
      {"C:\\docs\\a.txt", &ours, S_OK, long_note},
      {"c:\\DOCS\\A.TXT", &ours, S_OK, long_note},  // keys compare without case
      {"E:\\stick\\b.txt", &ours, S_OK, "on the stick"},
      {"C:\\docs\\na\xc3\xafve\nname.txt", &ours, S_OK, "\xe2\x82\xac 5, \xf0\x9f\x93\x8e"},
      {"C:\\docs\\plain.txt", &ours, S_FALSE, ""},
      {"C:\\stick\\b.txt", &ours, S_FALSE, ""},  // the stick's key is not the main table's
      {"\\\\server\\share\\a.txt", &ours, S_FALSE, ""},
      {"C:\\docs\\a.txt", &other_pid, S_FALSE, ""},
      {"C:\\docs\\a.txt", &other_set, S_FALSE, ""},
      {"C:\\" + std::string(300, 'x'), &ours, S_FALSE, ""},  // does not fit the 256-byte path
  };
  for (const Case& c : cases) {
    SHCOLUMNDATA data{};
    std::u16string wide = Wide(c.path);
    memcpy(data.wszFile, wide.c_str(), std::min<size_t>(wide.size() + 1, MAX_PATH - 1) * sizeof(WCHAR));
    VARIANT value;
    value.vt = VT_I4;  // untouched when there is no value
    value.lVal = 7;
    EXPECT_EQ(column->GetItemData(c.column, &data, &value), c.result) << c.path;
    if (c.result == S_OK) {
      ASSERT_EQ(value.vt, VT_BSTR) << c.path;
      EXPECT_EQ(Narrow(value.bstrVal).size(), c.note.size()) << c.path;
      EXPECT_EQ(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)), Wide(c.note)) << c.path;
      VariantClear(&value);
    } else {
      EXPECT_EQ(value.vt, VT_I4) << c.path;
      EXPECT_EQ(value.lVal, 7) << c.path;
    }
  }
  EXPECT_TRUE(Boxes().empty());

  // The info tip is the full path given to Load, cut to its 255 characters.
  IQueryInfo* tip = Ask<IQueryInfo>(column, IID_IQueryInfo);
  IPersistFile* file = Ask<IPersistFile>(column, IID_IPersistFile);
  DWORD flags = 0;
  EXPECT_EQ(tip->GetInfoFlags(&flags), E_NOTIMPL);
  for (const std::string& path : {std::string("C:\\docs\\a.txt"), "C:\\" + std::string(400, 'y')}) {
    std::u16string wide = Wide(path);
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), STGM_READ), S_OK);
    LPWSTR text = nullptr;
    ASSERT_EQ(tip->GetInfoTip(0, &text), S_OK);
    EXPECT_EQ(Narrow(text), path.substr(0, 255));
    CoTaskMemFree(text);
  }
  file->Release();
  tip->Release();
  column->Release();
}

TEST_F(ShellExtTest, ColumnOnADriveWhoseTableCannotBeReadStaysEmpty) {
  PrivateMachine::WriteFile(machine_.Host("E:\\b.txt"), "b");
  IColumnProvider* column = Create<IColumnProvider>(IID_IColumnProvider);
  ASSERT_NE(column, nullptr);
  SHCOLUMNID ours{kClsid, 0};
  SHCOLUMNDATA data{};
  std::u16string wide = Wide("E:\\b.txt");
  memcpy(data.wszFile, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  VARIANT value;
  VariantInit(&value);
  // A drive without a table: no note, no message.
  EXPECT_EQ(column->GetItemData(&ours, &data, &value), S_FALSE);
  EXPECT_TRUE(Boxes().empty());
  // The column leaves the drive's table open; after the unload nothing of
  // the library holds a file on the medium any more.
  EXPECT_FALSE(FilesOpenUnder(machine_.e_host()).empty());
  column->Release();
  CoFreeUnusedLibraries();
  ASSERT_EQ(nvplat::ComLoadedServers(), 0u);
  EXPECT_EQ(FilesOpenUnder(machine_.e_host()), std::vector<std::string>{});

  // A damaged table on the drive: no note, and the database's message.
  for (const char* name : {"nv.db", "nv.idx"}) {
    PrivateMachine::WriteFile(machine_.e_host() + "/" + name, std::string(4096, '\x5a'));
  }
  column = Create<IColumnProvider>(IID_IColumnProvider);
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->GetItemData(&ours, &data, &value), S_FALSE);
  EXPECT_EQ(value.vt, VT_EMPTY);
  std::vector<std::string> boxes = Boxes();
  ASSERT_GE(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("QOR Nivoras: ", 0), 0u) << boxes[0];
  column->Release();
}

// Two items of one folder whose names differ only in case share one key, so
// only one of them can have a note; the other's row stays empty. A note whose
// item was renamed by case only (nothing left under the stored spelling) is
// the renamed item's. The same holds in a removable drive's own table, whose
// keys carry no drive.
TEST_F(ShellExtTest, ColumnNeverShowsACaseTwinsNote) {
  SetNote("C:\\docs\\Case.txt", "upper's note");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\case.txt"), "twin without a note");
  SetNote("C:\\docs\\Gone.txt", "renamed by case");
  std::filesystem::rename(machine_.Host("C:\\docs\\Gone.txt"), machine_.Host("C:\\docs\\gone.txt"));
  SetNote("E:\\Stick.txt", "stick's note");
  PrivateMachine::WriteFile(machine_.Host("E:\\stick.txt"), "twin without a note");
  SetNote("E:\\Moved.txt", "moved by case");
  std::filesystem::rename(machine_.Host("E:\\Moved.txt"), machine_.Host("E:\\MOVED.txt"));
  IColumnProvider* column = Create<IColumnProvider>(IID_IColumnProvider);
  ASSERT_NE(column, nullptr);
  SHCOLUMNID ours{kClsid, 0};
  struct Case {
    std::string path;
    std::optional<std::string> note;  // none: an empty cell
  } cases[] = {
      {"C:\\docs\\Case.txt", "upper's note"},     // exact name
      {"C:\\docs\\case.txt", std::nullopt},       // twin exists
      {"C:\\docs\\gone.txt", "renamed by case"},  // twin gone
      {"E:\\Stick.txt", "stick's note"},
      {"E:\\stick.txt", std::nullopt},
      {"E:\\MOVED.txt", "moved by case"},
  };
  for (const Case& c : cases) {
    SHCOLUMNDATA data{};
    std::u16string wide = Wide(c.path);
    memcpy(data.wszFile, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(column->GetItemData(&ours, &data, &value), c.note ? S_OK : S_FALSE) << c.path;
    if (c.note) {
      ASSERT_EQ(value.vt, VT_BSTR) << c.path;
      EXPECT_EQ(Narrow(value.bstrVal), *c.note) << c.path;
      VariantClear(&value);
    } else {
      EXPECT_EQ(value.vt, VT_EMPTY) << c.path;
    }
  }
  EXPECT_TRUE(Boxes().empty());
  column->Release();
}

// --- the context-menu entry ----------------------------------------------------

TEST_F(ShellExtTest, ContextMenuEntryFollowsTheFlagsAndStartsTheNotesExplorer) {
  IContextMenu* menu = Create<IContextMenu>(IID_IContextMenu);
  ASSERT_NE(menu, nullptr);
  struct Case {
    UINT flags;
    int entries;
  } cases[] = {{CMF_NORMAL, 1},
               {CMF_VERBSONLY, 1},
               {CMF_EXPLORE, 1},
               {CMF_EXPLORE | CMF_CANRENAME | CMF_EXTENDEDVERBS, 1},  // higher bits are not looked at
               {CMF_DEFAULTONLY, 0},
               {CMF_NOVERBS, 0},
               {CMF_DEFAULTONLY | CMF_EXPLORE, 1}};
  for (const Case& c : cases) {
    HMENU popup = CreatePopupMenu();
    InsertMenuA(popup, 0, MF_BYPOSITION | MF_STRING, 1, "&Open");
    InsertMenuA(popup, 1, MF_BYPOSITION | MF_STRING, 2, "&Delete");
    HRESULT hr = menu->QueryContextMenu(popup, 1, 100, 200, c.flags);
    EXPECT_EQ(hr, MAKE_HRESULT(0, 0, c.entries)) << c.flags;
    ASSERT_EQ(GetMenuItemCount(popup), 2 + c.entries) << c.flags;
    char text[64] = {};
    GetMenuStringA(popup, 1, text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, c.entries ? "&Nivoras" : "&Delete") << c.flags;
    if (c.entries) {
      GetMenuStringA(popup, 100, text, sizeof text, MF_BYCOMMAND);
      EXPECT_STREQ(text, "&Nivoras");
    }
    DestroyMenu(popup);
  }

  // The command string stays within the buffer given.
  char name[64];
  memset(name, '#', sizeof name);
  EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, name, 5), S_OK);
  EXPECT_STREQ(name, "New ");
  EXPECT_EQ(name[5], '#');
  EXPECT_EQ(menu->GetCommandString(0, GCS_VERBA, nullptr, name, sizeof name), S_OK);
  EXPECT_STREQ(name, "New menu item number 1");

  // Verbs by name and commands other than ours start nothing.
  CMINVOKECOMMANDINFO invoke{};
  invoke.cbSize = sizeof invoke;
  for (LPCSTR verb : {static_cast<LPCSTR>("open"), static_cast<LPCSTR>(MAKEINTRESOURCEA(1))}) {
    invoke.lpVerb = verb;
    EXPECT_EQ(menu->InvokeCommand(&invoke), E_INVALIDARG);
  }
  DWORD published = 0;
  EXPECT_FALSE(GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &published,
                                        sizeof published, nullptr));

  // The entry starts the installed notes explorer, which opens its window.
  invoke.lpVerb = MAKEINTRESOURCEA(0);
  EXPECT_EQ(menu->InvokeCommand(&invoke), S_OK);
  HWND window = nullptr;
  EXPECT_TRUE(nvtest::WaitUntil([&] {
    if (!GetPrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &published,
                                  sizeof published, nullptr)) {
      return false;
    }
    window = reinterpret_cast<HWND>(static_cast<uintptr_t>(published));
    return IsWindow(window) == TRUE;
  }));
  if (window != nullptr) {
    EXPECT_NE(nvplat::DumpWindowTree(window).find("Notes Explorer"), std::string::npos);
    ASSERT_TRUE(nvplat::input::Close(window));
    EXPECT_TRUE(nvtest::WaitUntil([&] { return !IsWindow(window); }));
  }
  menu->Release();
}

// --- the property page ------------------------------------------------------------

// A page that was made but never shown; several items, an item path too long
// for the page's field, and no selection give no page.
TEST_F(ShellExtTest, PageOnlyForExactlyOneItemThatFitsTheField) {
  std::string deep = "C:";
  while (deep.size() < 240) deep += "\\folder-of-twenty-ch";
  const std::string fits = deep + "\\short.txt";                       // 252 characters
  const std::string too_long = deep + "\\a-much-longer-file-name.txt";  // 270 characters
  PrivateMachine::WriteFile(machine_.Host(fits), "fits");
  PrivateMachine::WriteFile(machine_.Host(too_long), "x");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\a.txt"), "a");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\b.txt"), "b");
  ASSERT_LE(fits.size(), 259u);
  ASSERT_GT(too_long.size(), 259u);

  struct Case {
    std::vector<std::string> selection;
    int pages;
  } cases[] = {{{"C:\\docs\\a.txt"}, 1},
               {{"C:\\docs\\a.txt", "C:\\docs\\b.txt"}, 0},
               {{fits}, 1},
               {{too_long}, 0},
               {{}, 0}};
  for (const Case& c : cases) {
    IShellExtInit* init = Create<IShellExtInit>(IID_IShellExtInit);
    ASSERT_NE(init, nullptr);
    IDataObject* data = c.selection.empty() ? nullptr : SelectionOf(c.selection);
    EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
    if (data != nullptr) data->Release();
    IShellPropSheetExt* sheet = Ask<IShellPropSheetExt>(init, IID_IShellPropSheetExt);
    static int pages;
    pages = 0;
    // The host refuses the page, which is then destroyed unseen.
    EXPECT_EQ(sheet->AddPages([](HPROPSHEETPAGE, LPARAM) -> BOOL { ++pages; return FALSE; }, 0), S_OK);
    EXPECT_EQ(pages, c.pages) << (c.selection.empty() ? "none" : c.selection[0]);
    EXPECT_EQ(sheet->ReplacePage(0, nullptr, 0), E_FAIL);
    sheet->Release();
    init->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(nvplat::ComLoadedServers(), 0u) << "a page refused by its host keeps the object";
    EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);
  }
}

// The shell's side of the page, in its own process: the extension made
// through its registration, given the selection, its pages shown in a sheet.
// Prints every message box, and at the end what is still loaded and alive.
NVTEST_CHILD_MAIN(properties) {
  CoInitialize(nullptr);
  nvplat::SetMessageBoxResponder([](const nvplat::MessageBoxRequest& box) {
    Say("box: " + box.caption + ": " + box.text);
    return 0;
  });
  IShellExtInit* init = Create<IShellExtInit>(IID_IShellExtInit);
  if (init == nullptr) return 1;
  IDataObject* data = SelectionOf({args[0]});
  init->Initialize(nullptr, data, nullptr);
  if (data != nullptr) data->Release();
  IShellPropSheetExt* ext = Ask<IShellPropSheetExt>(init, IID_IShellPropSheetExt);
  // The shell lets the extension go once it handed its pages over.
  init->Release();
  INT_PTR result = nvplat::ShowPagesFrom(nullptr, args[1].c_str(), [ext](LPFNADDPROPSHEETPAGE add, LPARAM param) {
    ext->AddPages(add, param);
    ext->Release();
  });
  Say("result " + std::to_string(result));
  CoFreeUnusedLibraries();
  Say("loaded " + std::to_string(nvplat::ComLoadedServers()) + " alive " +
      std::to_string(nvplat::ComLedgerAlive()));
  CoUninitialize();
  return 0;
}

// The dump of a window, asked until `pattern` shows in it (or 10 s pass).
std::string DumpUntil(HWND hwnd, const std::string& pattern) {
  std::string dump;
  for (int i = 0; i < 500; ++i) {
    dump = nvplat::DumpWindowTree(hwnd);
    if (std::regex_search(dump, std::regex(pattern))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return dump;
}

class PageTest : public ShellExtTest {
 protected:
  // Opens the item's properties in a second process and waits for the sheet
  // with the "Nivoras" tab.
  HWND Open(const std::string& path, const std::string& caption) {
    sheet_process_.emplace("properties", std::vector<std::string>{path, caption});
    HWND sheet = nullptr;
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      sheet = FindWindowA("#32770", (caption + " Properties").c_str());
      return sheet != nullptr;
    }));
    if (sheet == nullptr) return nullptr;
    // The tab first, then the page's controls once its dialog is made.
    EXPECT_TRUE(nvtest::WaitUntil([&] {
      dump_ = nvplat::DumpWindowTree(sheet);
      return dump_.find("tabs: *\"Nivoras\"") != std::string::npos &&
             dump_.find(" id=1000 ") != std::string::npos;
    }, std::chrono::seconds(10))) << dump_;
    return sheet;
  }
  // The sheet's process prints its result and that nothing is left.
  void ExpectClosed(int result) {
    EXPECT_TRUE(sheet_process_->WaitForLine("result " + std::to_string(result)));
    EXPECT_TRUE(sheet_process_->WaitForLine("loaded 0 alive 0"));
    EXPECT_EQ(sheet_process_->Wait(), 0);
  }
  std::optional<nvtest::Child> sheet_process_;
  std::string dump_;
};

TEST_F(PageTest, TypedNoteIsStoredOnOkAndTheRunningExplorerIsTold) {
  SetNote("C:\\docs\\a.txt", "old note");
  nvtest::Child explorer = nvtest::Child::Program(nvtest::BinDir() + "/nvexp", {"--window"});
  std::string line;
  ASSERT_TRUE(explorer.ReadLine(&line));
  ASSERT_EQ(line.rfind("nvexp: window 0x", 0), 0u) << line;

  HWND sheet = Open("C:\\docs\\a.txt", "a.txt");
  ASSERT_NE(sheet, nullptr);
  // The page shows the item's path and its note; Apply is not enabled yet.
  EXPECT_NE(dump_.find("\"C:\\\\docs\\\\a.txt\" id=1001"), std::string::npos) << dump_;
  EXPECT_NE(dump_.find("BUTTON \"Nivora\" id=1004"), std::string::npos) << dump_;
  EXPECT_NE(dump_.find("\"old note\" id=1000"), std::string::npos) << dump_;
  EXPECT_TRUE(std::regex_search(dump_, std::regex("\"&Apply\" id=12321 .* disabled"))) << dump_;
  HWND note = ControlIn(dump_, 1000);
  ASSERT_NE(note, nullptr) << dump_;

  ASSERT_TRUE(nvplat::input::PressKey(note, VK_END));
  ASSERT_TRUE(nvplat::input::TypeText(note, ", new words"));
  std::string dump = DumpUntil(sheet, "id=12321 style=0x50");
  EXPECT_NE(dump.find("id=12321 style=0x50"), std::string::npos) << "typing marks the sheet changed\n" << dump;
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  ExpectClosed(1);
  EXPECT_EQ(ShownNote("C:\\docs\\a.txt"), "old note, new words\n");
  ASSERT_TRUE(explorer.ReadLine(&line));
  EXPECT_EQ(line, "changed: C:\\docs\\a.txt: old note, new words");
  // The explorer does not keep the atom, and neither does the page.
  EXPECT_EQ(GlobalFindAtomA("C:\\docs\\a.txt"), 0);
  explorer.Kill(SIGINT);
  EXPECT_EQ(explorer.Wait(), 0);
}

TEST_F(PageTest, ItemOnTheRemovableDriveUsesTheDrivesOwnTable) {
  SetNote("E:\\stick\\b.txt", "stick note");
  HWND sheet = Open("E:\\stick\\b.txt", "b.txt");
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(dump_.find("\"stick note\" id=1000"), std::string::npos) << dump_;
  HWND note = ControlIn(dump_, 1000);
  ASSERT_NE(note, nullptr) << dump_;
  ASSERT_TRUE(nvplat::input::PressKey(note, VK_END));
  ASSERT_TRUE(nvplat::input::TypeText(note, "!"));
  // Apply (enabled by the typing) stores; the sheet stays open, and a later
  // OK stores again.
  std::string dump = DumpUntil(sheet, "id=12321 style=0x50");
  ASSERT_NE(dump.find("id=12321 style=0x50"), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(ID_APPLY_NOW)));
  EXPECT_TRUE(nvtest::WaitUntil([] { return ShownNote("E:\\stick\\b.txt") == "stick note!\n"; }));
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  ExpectClosed(1);
  // Stored in the drive's own table under the drive-relative key, and the
  // main table holds nothing for it.
  std::string stick = PrivateMachine::ReadFile(machine_.e_host() + "/nv.db");
  EXPECT_NE(stick.find("\\stick\\b.txt"), std::string::npos);
  EXPECT_EQ(stick.find("E:\\stick\\b.txt"), std::string::npos);
  EXPECT_EQ(PrivateMachine::ReadFile(machine_.Host("C:\\Windows\\System32\\nv.db")).find("stick note"),
            std::string::npos);
}

TEST_F(PageTest, NoteLongerThanTheTypingLimitIsShownAndStoredWhole) {
  std::string long_note(31000, 'L');
  SetNote("C:\\docs\\long.txt", long_note);
  HWND sheet = Open("C:\\docs\\long.txt", "long.txt");
  ASSERT_NE(sheet, nullptr);
  HWND note = ControlIn(dump_, 1000);
  ASSERT_NE(note, nullptr) << dump_;
  EXPECT_EQ(SendMessageA(note, WM_GETTEXTLENGTH, 0, 0), 31000);
  // One character taken away: the rest is stored, not cut to the limit.
  ASSERT_TRUE(nvplat::input::PressKey(note, VK_END));
  ASSERT_TRUE(nvplat::input::PressKey(note, VK_BACK));
  EXPECT_TRUE(nvtest::WaitUntil([&] { return SendMessageA(note, WM_GETTEXTLENGTH, 0, 0) == 30999; }));
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  ExpectClosed(1);
  EXPECT_EQ(ShownNote("C:\\docs\\long.txt"), long_note.substr(1) + "\n");
}

TEST_F(PageTest, NoteThatCannotBeStoredKeepsTheSheetOpenAndTellsNoOne) {
  PrivateMachine::WriteFile(machine_.Host("E:\\b.txt"), "b");
  nvtest::Child explorer = nvtest::Child::Program(nvtest::BinDir() + "/nvexp", {"--window"});
  std::string line;
  ASSERT_TRUE(explorer.ReadLine(&line));
  HWND sheet = Open("E:\\b.txt", "b.txt");
  ASSERT_NE(sheet, nullptr);
  HWND note = ControlIn(dump_, 1000);
  ASSERT_NE(note, nullptr) << dump_;
  ASSERT_TRUE(nvplat::input::TypeText(note, "lost?"));
  // The drive's table is damaged after the page was loaded.
  for (const char* name : {"nv.db", "nv.idx"}) {
    PrivateMachine::WriteFile(machine_.e_host() + "/" + name, std::string(4096, '\x5a'));
  }
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
  ASSERT_TRUE(sheet_process_->ReadLine(&line));
  EXPECT_EQ(line.rfind("box: QOR Nivoras: ", 0), 0u) << line;
  // The sheet is still there with the text; Cancel then closes it.
  EXPECT_TRUE(IsWindow(sheet));
  std::string dump = DumpUntil(sheet, "\"lost\\?\" id=1000");
  EXPECT_NE(dump.find("\"lost?\" id=1000"), std::string::npos) << dump;
  ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDCANCEL)));
  ExpectClosed(0);  // nothing was applied
  explorer.Kill(SIGINT);
  explorer.Wait();
  std::string told = explorer.RemainingOutput();
  EXPECT_EQ(told.find("changed:"), std::string::npos) << told;
}

// The page of an item whose name differs only in case from an item with a
// note shows an empty field and refuses to store over the other's note, with
// the reason; the sheet stays open with the text. The page of an item renamed
// by case only shows its note and stores it under the name's new spelling.
TEST_F(PageTest, CaseTwinsNeverShowOrOverwriteEachOthersNotes) {
  SetNote("C:\\docs\\Case.txt", "upper's note");
  PrivateMachine::WriteFile(machine_.Host("C:\\docs\\case.txt"), "twin without a note");
  SetNote("C:\\docs\\Gone.txt", "renamed by case");
  std::filesystem::rename(machine_.Host("C:\\docs\\Gone.txt"), machine_.Host("C:\\docs\\gone.txt"));
  SetNote("E:\\Stick.txt", "stick's note");
  PrivateMachine::WriteFile(machine_.Host("E:\\stick.txt"), "twin without a note");
  struct Case {
    std::string path;
    std::string shown;  // in the note field
    std::string twin;   // whose note a store would overwrite; "" when it may store
  } cases[] = {
      {"C:\\docs\\case.txt", "", "C:\\docs\\Case.txt"},
      {"E:\\stick.txt", "", "E:\\Stick.txt"},
      {"C:\\docs\\gone.txt", "renamed by case", ""},
      {"C:\\docs\\Case.txt", "upper's note", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string twin_note = c.twin.empty() ? "" : ShownNote(c.twin);
    HWND sheet = Open(c.path, c.path.substr(c.path.rfind('\\') + 1));
    ASSERT_NE(sheet, nullptr);
    EXPECT_NE(dump_.find("\"" + c.shown + "\" id=1000"), std::string::npos) << dump_;
    HWND note = ControlIn(dump_, 1000);
    ASSERT_NE(note, nullptr) << dump_;
    ASSERT_TRUE(nvplat::input::PressKey(note, VK_END));
    ASSERT_TRUE(nvplat::input::TypeText(note, "+"));
    std::string dump = DumpUntil(sheet, "id=12321 style=0x50");
    ASSERT_NE(dump.find("id=12321 style=0x50"), std::string::npos) << dump;
    ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDOK)));
    if (c.twin.empty()) {
      ExpectClosed(1);
      EXPECT_EQ(ShownNote(c.path), c.shown + "+\n");
      continue;
    }
    std::string line;
    ASSERT_TRUE(sheet_process_->ReadLine(&line));
    EXPECT_EQ(line, "box: QOR Nivoras: The note of " + c.path + " was not stored: " + c.twin +
                        " has a note, and names that differ only in case cannot both have one."
                        " It is still on the page.");
    EXPECT_TRUE(IsWindow(sheet));
    ASSERT_TRUE(nvplat::input::Act(sheet, "press", std::to_string(IDCANCEL)));
    ExpectClosed(0);
    EXPECT_EQ(ShownNote(c.twin), twin_note);
  }
  // The renamed item's note now carries the name's present spelling.
  std::string listed;
  ASSERT_EQ(Nvexp({"ls", "C:\\docs"}, &listed), 0) << listed;
  EXPECT_NE(listed.find("C:\\docs\\gone.txt\trenamed by case+"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("Gone.txt"), std::string::npos) << listed;
  EXPECT_EQ(ShownNote("C:\\docs\\Case.txt"), "upper's note+\n");
  EXPECT_EQ(ShownNote("E:\\Stick.txt"), "stick's note\n");
}

}  // namespace
