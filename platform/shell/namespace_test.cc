// The shell namespace over a private machine: identifier lists round-trip
// drive paths with any name a drive can hold, a malformed persisted list is
// refused, the desktop lists the drives and a registered extension, and a
// data object's CF_HDROP reads back through DragQueryFileA.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "com_server.h"
#include "nvplat/com.h"
#include "nvplat/shell.h"
#include "support/machine_fixture.h"
#include "win32/registry.h"
#include "win32/shlobj.h"

namespace {

// Returns the directory holding the running test binary, read through /proc/self/exe. readlink
// writes no terminating zero, so the string is built from the returned length. When readlink
// fails, n is not positive, the string is empty, and substr(0, npos) then yields "".
std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// Creates or opens the key at path under root and writes value as its unnamed default REG_SZ
// value, counting the terminating zero in the size. ASSERT_EQ inside a void helper stops only this
// helper on failure, not the calling test.
void SetDefault(HKEY root, const std::string& path, const std::string& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

// Asks folder for the display name of item and converts the STRRET into a char buffer. A failed
// GetDisplayNameOf returns the "<fail>" sentinel, so the calling comparison fails visibly instead
// of reading an unset STRRET. A null item asks the folder for its own name, as used at the end of
// the desktop test.
std::string Name(IShellFolder* folder, PCUITEMID_CHILD item, SHGDNF flags) {
  STRRET name;
  if (FAILED(folder->GetDisplayNameOf(item, flags, &name))) return "<fail>";
  char text[MAX_PATH];
  EXPECT_EQ(StrRetToBufA(&name, item, text, sizeof text), S_OK);
  return text;
}

// Enumerates folder with flags and collects each child's in-folder name, freeing each item once it
// is named. The loop ends at the first Next result other than S_OK. A failed EnumObjects returns
// the single entry "<fail>", which never equals an expected list.
std::vector<std::string> List(IShellFolder* folder, SHCONTF flags) {
  IEnumIDList* items = nullptr;
  std::vector<std::string> names;
  if (FAILED(folder->EnumObjects(nullptr, flags, &items))) return {"<fail>"};
  PITEMID_CHILD item;
  while (items->Next(1, &item, nullptr) == S_OK) {
    names.push_back(Name(folder, item, SHGDN_INFOLDER));
    ILFree(item);
  }
  items->Release();
  return names;
}

// Builds on MachineTest, which supplies machine_, the host directory behind drive C:. TearDown
// releases the desktop before CoUninitialize. It then calls CoFreeUnusedLibraries so that
// extension libraries loaded by a test can be unloaded.
class NamespaceTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SHGetDesktopFolder(&desktop_), S_OK);
    CoInitialize(nullptr);
  }
  void TearDown() override {
    desktop_->Release();
    CoUninitialize();
    CoFreeUnusedLibraries();
  }
  // Returns null when the path does not resolve to an existing item, as the checks below rely on.
  // The caller owns the list and frees it with ILFree.
  PIDLIST_ABSOLUTE Parse(const std::string& path) {
    return ILCreateFromPathA(path.c_str());
  }
  IShellFolder* desktop_ = nullptr;
};

TEST_F(NamespaceTest, DrivePathsRoundTripThroughIdentifierLists) {
  const std::vector<std::string> names = {
      "plain.txt", "\xC3\x9C" "berordner", "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xB1.txt",
      "it's \"quoted\" $(x); -rf", "Case.txt", "case.txt", ".hidden"};
  // Host paths use '/' and drive paths use '\\'. The folder-shaped name must exist as a directory
  // before its inner file is written.
  std::filesystem::create_directories(machine_.c_host() + "/docs/\xC3\x9C" "berordner");
  for (const std::string& name : names) {
    nvtest::PrivateMachine::WriteFile(machine_.c_host() + "/docs/" +
                                          (name == "\xC3\x9C" "berordner" ? name + "/inner" : name),
                                      "x");
  }
  // name is taken by value so the folder entry can become "...\\inner" without changing names.
  for (std::string name : names) {
    if (name == "\xC3\x9C" "berordner") name += "\\inner";
    std::string path = "C:\\docs\\" + name;
    SCOPED_TRACE(path);
    PIDLIST_ABSOLUTE list = Parse(path);
    ASSERT_NE(list, nullptr);
    char back[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListA(list, back));
    EXPECT_EQ(std::string(back), path);
    EXPECT_EQ(Name(desktop_, list, SHGDN_FORPARSING), path);

    // The same through the item's parent folder.
    IShellFolder* parent = nullptr;
    PCUITEMID_CHILD last = nullptr;
    // SHBindToParent sets last to point inside list rather than allocating a new item, so only
    // list is freed.
    ASSERT_EQ(SHBindToParent(list, IID_IShellFolder, reinterpret_cast<void**>(&parent), &last),
              S_OK);
    // The in-folder name is the text after the last backslash, so the folder entry gives "inner".
    // For names with no backslash, find_last_of returns npos, npos + 1 wraps to 0, and the whole
    // name is kept.
    EXPECT_EQ(Name(parent, last, SHGDN_INFOLDER), name.substr(name.find_last_of('\\') + 1));
    EXPECT_EQ(Name(parent, last, SHGDN_FORPARSING), path);
    parent->Release();

    // A persisted copy reads back as the same list.
    PIDLIST_ABSOLUTE loaded = nvplat::IDListFromBytes(list, ILGetSize(list));
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(ILIsEqual(loaded, list));
    ILFree(loaded);
    ILFree(list);
  }
  // Case twins stay two items.
  PIDLIST_ABSOLUTE upper = Parse("C:\\docs\\Case.txt"), lower = Parse("C:\\docs\\case.txt");
  EXPECT_FALSE(ILIsEqual(upper, lower));
  ILFree(upper);
  ILFree(lower);
  // A missing file, an unmapped drive letter, a relative path and an empty string all give null.
  EXPECT_EQ(Parse("C:\\docs\\missing.txt"), nullptr);
  EXPECT_EQ(Parse("Q:\\nowhere"), nullptr);
  EXPECT_EQ(Parse("docs\\plain.txt"), nullptr);  // the desktop has no current folder
  EXPECT_EQ(Parse(""), nullptr);
}

TEST_F(NamespaceTest, MalformedPersistedListsAreRefused) {
  PIDLIST_ABSOLUTE good = Parse("C:\\");
  ASSERT_NE(good, nullptr);
  // These are the exact bytes of the list for C:\, terminator included. They feed the truncation
  // case and the final positive parse.
  std::string valid(reinterpret_cast<const char*>(good), ILGetSize(good));
  ILFree(good);
  // Prefixes body with a two-byte size that counts itself, in native byte order. For example, a
  // 2-byte body gets cb 4, giving 4 bytes in all.
  auto item = [](const std::string& body) {
    std::string bytes(2, '\0');
    uint16_t cb = static_cast<uint16_t>(body.size() + 2);
    memcpy(bytes.data(), &cb, 2);
    return bytes + body;
  };
  // A zero size field ends a list.
  const std::string end(2, '\0');
  // A well-formed drive item for C, placed first in later cases so that each case breaks only the
  // item after it.
  const std::string drive = item("\x31" "C");
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks one rule. For example, "item longer than the bytes" keeps the 2-byte size and
  // one more byte, so the size claims more than the 3 bytes present. "cb past the end" claims 255
  // bytes where only 6 exist.
  const Case cases[] = {
      {"empty input", ""},
      {"no terminator", drive},
      {"item longer than the bytes", valid.substr(0, 3)},
      {"cb below three", std::string("\x01\x00", 2) + end},
      {"cb past the end", std::string("\xFF\x00\x31" "C", 4) + end},
      {"drive letter out of range", item("\x31" "c") + end},
      {"drive item too long", item("\x31" "CD") + end},
      {"file first, no drive", item("\x33" "a.txt") + end},
      {"name with a backslash", drive + item("\x33" "a\\b") + end},
      {"name with a zero", drive + item(std::string("\x33" "a\0b", 4)) + end},
      {"name \"..\"", drive + item("\x32" "..") + end},
      {"unknown kind", drive + item("\x7F" "x") + end},
      {"extension id cut short", item("\x70" "0123456789") + end},
  };
  // Every malformed input must be refused with null. SCOPED_TRACE tags any failure with the case
  // label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nvplat::IDListFromBytes(c.bytes.data(), c.bytes.size()), nullptr);
  }
  // The untouched bytes still parse and resolve back to the drive root.
  PIDLIST_ABSOLUTE parsed = nvplat::IDListFromBytes(valid.data(), valid.size());
  ASSERT_NE(parsed, nullptr);
  char path[MAX_PATH];
  EXPECT_TRUE(SHGetPathFromIDListA(parsed, path));
  EXPECT_STREQ(path, "C:\\");
  ILFree(parsed);
  // A list made in memory with a bad item is not read as a path either.
  std::string bad = drive + item("\x33" "a\\..\\b") + end;
  // These bytes are used directly as a list, without going through IDListFromBytes. path still
  // holds "C:\\" from the check above, so the empty-string check shows that the failed call writes
  // an empty result.
  EXPECT_FALSE(SHGetPathFromIDListA(reinterpret_cast<PCIDLIST_ABSOLUTE>(bad.data()), path));
  EXPECT_STREQ(path, "");
}

TEST_F(NamespaceTest, DesktopHoldsTheDrivesAndRegisteredExtensions) {
  std::filesystem::create_directories(machine_.c_host() + "/Windows/System32");
  // Installs the test COM server library under the machine's System32 folder, where InprocServer32
  // below points.
  std::filesystem::copy_file(BinFolder() + "/libnvtest_com_server.so",
                             machine_.c_host() + "/Windows/System32/NvTest.dll");
  std::string folder = nvplat::GuidToString(CLSID_NvTestFolder);
  SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + folder, "Test Notes");
  SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + folder + "\\InprocServer32",
             "C:\\Windows\\System32\\NvTest.dll");
  const char kNamespace[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
  SetDefault(HKEY_LOCAL_MACHINE, kNamespace + folder, "Test Notes");
  // A second extension whose library is missing: listed, never bound.
  const std::string broken = "{C0A1E5F0-00EE-4E6B-9D2A-5B7C3E1F0A99}";
  SetDefault(HKEY_CLASSES_ROOT, "CLSID\\" + broken + "\\InprocServer32", "C:\\gone.dll");
  SetDefault(HKEY_LOCAL_MACHINE, kNamespace + broken, "Broken");

  std::vector<std::string> listed = List(desktop_, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
  // Drives C: and E: come first, then both extensions.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], "Local Disk (C:)");
  EXPECT_EQ(listed[1], "Removable Disk (E:)");
  EXPECT_EQ(listed[2], "Test Notes");
  EXPECT_EQ(listed[3], broken);  // no name registered: its class id

  // Browsing into the extension creates it, gives it its place, and lists
  // its own items.
  IEnumIDList* items = nullptr;
  // Enumerates again to keep the items for binding. The order matches the listing, so all[2] is
  // "Test Notes" and all[3] is the broken class.
  ASSERT_EQ(desktop_->EnumObjects(nullptr, SHCONTF_FOLDERS, &items), S_OK);
  PITEMID_CHILD item = nullptr;
  std::vector<PITEMID_CHILD> all;
  while (items->Next(1, &item, nullptr) == S_OK) all.push_back(item);
  items->Release();
  ASSERT_EQ(all.size(), 4u);
  IShellFolder* extension = nullptr;
  ASSERT_EQ(desktop_->BindToObject(all[2], nullptr, IID_IShellFolder,
                                   reinterpret_cast<void**>(&extension)),
            S_OK);
  EXPECT_EQ(List(extension, SHCONTF_NONFOLDERS), (std::vector<std::string>{"alpha", "beta"}));
  // The ledger counts live objects from the COM server. It reads one while the extension is held
  // and zero after Release, so the desktop keeps no reference of its own.
  EXPECT_EQ(nvplat::ComLedgerAlive(), 1u);
  extension->Release();
  EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);
  void* object = nullptr;
  // Binding the class whose library is absent reports the missing module and leaves the out
  // pointer null.
  EXPECT_EQ(desktop_->BindToObject(all[3], nullptr, IID_IShellFolder, &object),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(object, nullptr);
  // Drives before extensions; a drive's folder lists its files.
  EXPECT_EQ(static_cast<int16_t>(HRESULT_CODE(desktop_->CompareIDs(0, all[0], all[2]))), -1);
  for (PITEMID_CHILD i : all) ILFree(i);
  EXPECT_EQ(Name(desktop_, nullptr, SHGDN_NORMAL), "Desktop");
}

TEST_F(NamespaceTest, FolderListsSortsRenamesAndHandsOutItsItems) {
  std::string docs = machine_.c_host() + "/docs";
  std::filesystem::create_directories(docs + "/sub");
  // Five files: one is hidden by its leading dot, and one holds a backslash in its host name.
  for (const char* name : {"b.txt", "A.txt", ".secret", "back\\slash", "r\xC3\xA9sum\xC3\xA9.txt"}) {
    nvtest::PrivateMachine::WriteFile(docs + "/" + name, "x");
  }
  PIDLIST_ABSOLUTE docs_list = Parse("C:\\docs");
  IShellFolder* folder = nullptr;
  ASSERT_EQ(desktop_->BindToObject(docs_list, nullptr, IID_IShellFolder,
                                   reinterpret_cast<void**>(&folder)),
            S_OK);
  ILFree(docs_list);
  // A name holding a backslash cannot be a drive path: not listed.
  EXPECT_EQ(List(folder, SHCONTF_NONFOLDERS),
            (std::vector<std::string>{"A.txt", "b.txt", "r\xC3\xA9sum\xC3\xA9.txt"}));
  EXPECT_EQ(List(folder, SHCONTF_FOLDERS), std::vector<std::string>{"sub"});
  // Including hidden items adds ".secret", giving 3 + 1 = 4. The backslash name stays excluded.
  EXPECT_EQ(List(folder, SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN).size(), 4u);

  std::u16string names[] = {u"sub", u"b.txt", u"r\u00E9sum\u00E9.txt"};
  PIDLIST_RELATIVE sub, b, resume;
  ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, names[0].data(), nullptr, &sub, nullptr), S_OK);
  ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, names[1].data(), nullptr, &b, nullptr), S_OK);
  ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, names[2].data(), nullptr, &resume, nullptr),
            S_OK);
  // sub sorts before b.txt because folders come first. resume sorts after b.txt, giving 1.
  EXPECT_EQ(static_cast<int16_t>(HRESULT_CODE(folder->CompareIDs(0, sub, b))), -1);  // folders first
  EXPECT_EQ(static_cast<int16_t>(HRESULT_CODE(folder->CompareIDs(0, resume, b))), 1);
  // attributes is in and out: it names the bits to query, and the result keeps those shared by
  // both items. FOLDER drops because both are files.
  SFGAOF attributes = SFGAO_FOLDER | SFGAO_STREAM | SFGAO_CANRENAME;
  PCUITEMID_CHILD both[] = {b, resume};
  ASSERT_EQ(folder->GetAttributesOf(2, both, &attributes), S_OK);
  EXPECT_EQ(attributes, SFGAO_STREAM | SFGAO_CANRENAME);

  // CF_HDROP of two items reads back through DragQueryFileA.
  IDataObject* data = nullptr;
  ASSERT_EQ(folder->GetUIObjectOf(nullptr, 2, both, IID_IDataObject, nullptr,
                                  reinterpret_cast<void**>(&data)),
            S_OK);
  // No target device, the content aspect, lindex -1 for all of the content, and an HGLOBAL medium.
  FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  auto drop = static_cast<HDROP>(medium.hGlobal);
  // Index 0xFFFFFFFF returns the file count. With a null buffer, a real index returns the name
  // length without the terminator.
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  char file[MAX_PATH];
  EXPECT_EQ(DragQueryFileA(drop, 1, nullptr, 0), strlen("C:\\docs\\r\xC3\xA9sum\xC3\xA9.txt"));
  DragQueryFileA(drop, 0, file, sizeof file);
  EXPECT_STREQ(file, "C:\\docs\\b.txt");
  DragQueryFileA(drop, 1, file, sizeof file);
  EXPECT_STREQ(file, "C:\\docs\\r\xC3\xA9sum\xC3\xA9.txt");
  // A 5-byte buffer takes 4 characters plus a zero, so "C:\\d" comes back and 4 is returned.
  EXPECT_EQ(DragQueryFileA(drop, 0, file, 5), 4u);
  EXPECT_STREQ(file, "C:\\d");
  EXPECT_EQ(DragQueryFileA(drop, 2, file, sizeof file), 0u);
  // A block whose list runs past its end is no CF_HDROP.
  auto* header = static_cast<DROPFILES*>(GlobalLock(medium.hGlobal));
  char* names_end = reinterpret_cast<char*>(header) + GlobalSize(medium.hGlobal) - 1;
  *names_end = 'x';
  names_end[-1] = 'x';
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 0u);
  // A name offset far past the block also makes the read fail and return 0.
  header->pFiles = 100000;
  EXPECT_EQ(DragQueryFileA(drop, 0, file, sizeof file), 0u);
  // ReleaseStgMedium frees the block and resets tymed to TYMED_NULL.
  ReleaseStgMedium(&medium);
  EXPECT_EQ(medium.tymed, TYMED_NULL);
  format.cfFormat = CF_TEXT;
  // The data object offers only CF_HDROP here, so CF_TEXT is refused.
  EXPECT_EQ(data->GetData(&format, &medium), DV_E_FORMATETC);
  data->Release();

  // Renaming through the folder renames on the drive.
  PITEMID_CHILD renamed = nullptr;
  // Renames the host file and returns a new child list for it, which the caller must free.
  ASSERT_EQ(folder->SetNameOf(nullptr, b, u"c.txt", SHGDN_INFOLDER, &renamed), S_OK);
  EXPECT_TRUE(nvtest::PrivateMachine::Exists(docs + "/c.txt"));
  EXPECT_FALSE(nvtest::PrivateMachine::Exists(docs + "/b.txt"));
  EXPECT_EQ(Name(folder, renamed, SHGDN_INFOLDER), "c.txt");
  // A new name that would climb out of the folder is rejected. The out pointer may be null.
  EXPECT_EQ(folder->SetNameOf(nullptr, renamed, u"..\\escape", SHGDN_INFOLDER, nullptr),
            E_INVALIDARG);
  ILFree(renamed);
  void* object = nullptr;
  // A file item cannot be bound as a folder.
  EXPECT_EQ(folder->BindToObject(resume, nullptr, IID_IShellFolder, &object), E_INVALIDARG);
  ILFree(sub);
  ILFree(b);
  ILFree(resume);
  folder->Release();
}

// Uses its own PrivateMachine instead of the fixture.
TEST(IdentifierLists, CombineFindLastCloneAndEqual) {
  nvtest::PrivateMachine machine;
  std::filesystem::create_directories(machine.c_host() + "/a/b");
  PIDLIST_ABSOLUTE a = ILCreateFromPathA("C:\\a");
  PIDLIST_ABSOLUTE ab = ILCreateFromPathA("C:\\a\\b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(ab, nullptr);
  PITEMID_CHILD b = ILClone(ILFindLastID(ab));
  PIDLIST_ABSOLUTE combined = ILCombine(a, b);
  EXPECT_TRUE(ILIsEqual(combined, ab));
  // Each size counts a two-byte terminator, and the combined list holds only one, hence the minus
  // 2.
  EXPECT_EQ(ILGetSize(combined), ILGetSize(a) + ILGetSize(b) - 2);
  // ILRemoveLastID trims combined in place, leaving the same items as a.
  ASSERT_TRUE(ILRemoveLastID(combined));
  EXPECT_TRUE(ILIsEqual(combined, a));
  EXPECT_EQ(ILGetSize(nullptr), 0u);
  EXPECT_EQ(ILCombine(nullptr, nullptr), nullptr);
  IMalloc* malloc = nullptr;
  ASSERT_EQ(SHGetMalloc(&malloc), S_OK);
  // DidAlloc returns 1 for a block from this allocator. ILCreateFromPathA lists therefore come
  // from it and can be freed by ILFree.
  EXPECT_EQ(malloc->DidAlloc(ab), 1);  // lists come from the shell's allocator
  malloc->Release();
  for (PIDLIST_ABSOLUTE list : {a, ab, b, combined}) ILFree(list);
}

TEST(Handlers, ReadWhereTheInstallerRegistersThem) {
  nvtest::PrivateMachine machine;
  std::filesystem::create_directories(machine.c_host() + "/docs");
  nvtest::PrivateMachine::WriteFile(machine.c_host() + "/docs/a.nvx", "x");
  const std::string ext = "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}";
  const std::string other = "{C0A1E5F0-0001-4E6B-9D2A-5B7C3E1F0A01}";
  // The same handler is registered under all four classes. The results below show it once per
  // query.
  for (const char* cls : {"*", "Folder", "Drive", "Directory"}) {
    SetDefault(HKEY_CLASSES_ROOT, std::string(cls) + "\\shellex\\ContextMenuHandlers\\" + ext, "");
  }
  SetDefault(HKEY_CLASSES_ROOT, "Directory\\shellex\\PropertySheetHandlers\\" + ext, "");
  SetDefault(HKEY_CLASSES_ROOT, "Drive\\shellex\\ColumnHandlers\\" + ext, "");
  // The copy hook key is named NVMgr, and its class id is held in the default value.
  SetDefault(HKEY_CLASSES_ROOT, "Directory\\shellex\\CopyHookHandlers\\NVMgr", ext);
  SetDefault(HKEY_CLASSES_ROOT, ".nvx", "NVMgr");
  SetDefault(HKEY_CLASSES_ROOT, "NVMgr\\shellex\\ContextMenuHandlers\\NVMenu", other);
  SetDefault(HKEY_CLASSES_ROOT, "NVMgr\\shellex\\ContextMenuHandlers\\Junk", "not a class id");
  SetDefault(HKEY_CLASSES_ROOT, "*\\shellex\\" + nvplat::GuidToString(IID_IQueryInfo), ext);
  HKEY approved;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &approved, nullptr),
            ERROR_SUCCESS);
  // The byte count 6 is the 5 characters of "NVMgr" plus a terminator.
  RegSetValueExA(approved, ext.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("NVMgr"), 6);
  RegCloseKey(approved);

  // Renders each handler as its class id string, with "+" appended when it is approved.
  auto ids = [](const std::vector<nvplat::ShellHandler>& handlers) {
    std::vector<std::string> out;
    for (const auto& h : handlers) out.push_back(nvplat::GuidToString(h.clsid) + (h.approved ? "+" : ""));
    return out;
  };
  using K = nvplat::HandlerKind;
  // ext comes from a key named by the class id with an empty value. other comes from the default
  // value of the key "NVMenu". "Junk" holds no class id and is dropped. ext sorts first and alone
  // carries "+".
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kContextMenu, "C:\\docs\\a.nvx")),
            (std::vector<std::string>{ext + "+", other}));
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kContextMenu, "C:\\docs")),
            std::vector<std::string>{ext + "+"});
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kPropertySheet, "C:\\docs")),
            std::vector<std::string>{ext + "+"});
  // Property sheet handlers exist only under Directory, so a file gets none.
  EXPECT_TRUE(nvplat::ShellHandlers(K::kPropertySheet, "C:\\docs\\a.nvx").empty());
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kColumn, "C:\\")), std::vector<std::string>{ext + "+"});
  // The class id is read from the NVMgr key's value.
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kCopyHook, "C:\\docs")),
            std::vector<std::string>{ext + "+"});
  // The info tip handler is read from the key under * that is named by IID_IQueryInfo's string.
  EXPECT_EQ(ids(nvplat::ShellHandlers(K::kInfoTip, "C:\\docs\\a.nvx")),
            std::vector<std::string>{ext + "+"});
}

}  // namespace
