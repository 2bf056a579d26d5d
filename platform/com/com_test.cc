// The component runtime: a test server registered in a private machine,
// created once per process, unloaded only when it says it can be, the
// ledger catching objects left alive, and every way a registration can be
// bad answered with the platform's result and a debug line.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "com_server.h"
#include "nvplat/com.h"
#include "nvplat/debug.h"
#include "support/machine_fixture.h"
#include "win32/objbase.h"
#include "win32/registry.h"

namespace {

// The folder of the running test binary, read from /proc/self/exe. The server library built beside
// it is copied from there.
std::string BinFolder() {
  char buffer[PATH_MAX];
  // readlink does not terminate the text, so its returned count sets the string's length. A
  // failure leaves an empty path.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// Creates the class key, then an InprocServer32 subkey whose default value is the library path. A
// null library stops after the class key, for the key-without-server case.
void Register(REFCLSID clsid, const std::string* library) {
  std::string key = "CLSID\\" + nvplat::GuidToString(clsid);
  HKEY handle;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(handle);
  if (library == nullptr) return;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The byte count includes the terminator, as RegisteredLibrary trims at the first NUL.
  RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library->c_str()),
                 static_cast<DWORD>(library->size() + 1));
  // 10 bytes are the nine letters of "Apartment" plus its terminator. ServerFor does not read this
  // value.
  RegSetValueExA(handle, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Apartment"),
                 10);
  RegCloseKey(handle);
}

class ComTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    // The server installed as the installer installs one: in the system
    // directory, registered by its drive path.
    std::filesystem::create_directories(machine_.c_host() + "/Windows/System32");
    // The shared library is installed under a Windows name in the private machine's system folder,
    // so the registered drive path resolves to it.
    std::filesystem::copy_file(BinFolder() + "/libnvtest_com_server.so",
                               machine_.c_host() + "/Windows/System32/NvTest.dll");
    // Every class the tests create is registered against the same library, so all of them share
    // one Server entry.
    for (const GUID* clsid : {&CLSID_NvTestObject, &CLSID_NvTestFailingFactory,
                              &CLSID_NvTestLeaky, &CLSID_NvTestNotServed}) {
      Register(*clsid, &library_);
    }
    // Runtime debug lines are captured from here on so tests can count them.
    capture_ = nvplat::AddDebugCapture([this](const std::string& line) { debug_.push_back(line); });
    // Tests run initialized. InitialisationIsCountedPerThread depends on this first call.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  }
  void TearDown() override {
    // This is the thread's last uninitialization, so it already frees idle servers.
    // CoFreeUnusedLibraries then asks once more before capture ends.
    CoUninitialize();
    CoFreeUnusedLibraries();
    nvplat::RemoveDebugCapture(capture_);
  }
  int Count(const std::string& text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const std::string& line : debug_) n += line.find(text) != std::string::npos;
    return n;
  }
  // A failed creation is reported but not fatal here. Callers assert the pointer themselves.
  IPersist* Create(REFCLSID clsid) {
    IPersist* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                                  reinterpret_cast<void**>(&object));
    EXPECT_EQ(hr, S_OK);
    return object;
  }

  std::string library_ = "C:\\Windows\\System32\\NvTest.dll";
  std::vector<std::string> debug_;
  int capture_ = 0;
};

TEST_F(ComTest, ServerIsLoadedOnceAndUnloadedOnlyWhenItAgrees) {
  IPersist* first = Create(CLSID_NvTestObject);
  IPersist* second = Create(CLSID_NvTestObject);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two creations give two distinct objects.
  EXPECT_NE(first, second);
  CLSID clsid;
  ASSERT_EQ(first->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_NvTestObject));
  // One attach line for two creations shows that the second reused the loaded library.
  EXPECT_EQ(Count("com_server: attached"), 1);
  EXPECT_EQ(nvplat::ComLoadedServers(), 1u);

  // Objects alive: the server says no, and stays.
  first->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 1u);
  ASSERT_EQ(second->GetClassID(&clsid), S_OK);  // its code is still there

  second->Release();
  CoFreeUnusedLibraries();
  // With no object left, the server agrees and its library is freed.
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
  // Both objects were ended, so the ledger is balanced.
  EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);

  // A later creation loads it again.
  IPersist* third = Create(CLSID_NvTestObject);
  ASSERT_NE(third, nullptr);
  // A second attach line shows a fresh load, since the unload dropped the class mapping.
  EXPECT_EQ(Count("com_server: attached"), 2);
  third->Release();
}

TEST_F(ComTest, LedgerBalancesCountedObjectsAndReportsOnesLeftAlive) {
  // Leaks accumulate over the process, so the test compares against the count at its start.
  size_t leaks = nvplat::ComLedgerLeaks();
  IPersist* object = Create(CLSID_NvTestObject);
  ASSERT_NE(object, nullptr);
  // The ledger counts one object while it lives.
  EXPECT_EQ(nvplat::ComLedgerAlive(), 1u);
  // An AddRef/Release pair leaves the count unchanged. Only the last Release brings the ledger to
  // zero.
  object->AddRef();
  object->Release();
  object->Release();
  EXPECT_EQ(nvplat::ComLedgerAlive(), 0u);
  CoFreeUnusedLibraries();
  // A balanced unload adds no leak and writes no ledger line.
  EXPECT_EQ(nvplat::ComLedgerLeaks(), leaks);
  EXPECT_EQ(Count("COM ledger"), 0);

  // The faulty class's object is not counted by the server, which lets
  // itself be unloaded under it: the ledger names it. (The object's code
  // is gone with the library, so it is never touched again.)
  IPersist* leaked = Create(CLSID_NvTestLeaky);
  ASSERT_NE(leaked, nullptr);
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
  // The unload adds exactly the one object still counted.
  EXPECT_EQ(nvplat::ComLedgerLeaks(), leaks + 1);
  // The line names the library as registered, not the host path.
  EXPECT_EQ(Count("COM ledger: " + library_ + " unloaded with 1 LeakyObject alive"), 1);
}

TEST_F(ComTest, LockServerKeepsTheLibrary) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_NvTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // With the server locked, releasing the factory is not enough for CoFreeUnusedLibraries to
  // unload it.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 1u);
  // The class mapping survived, so this request reaches the loaded server without the registry.
  ASSERT_EQ(CoGetClassObject(CLSID_NvTestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // Unlocking lets the next pass unload it.
  factory->LockServer(FALSE);
  factory->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(nvplat::ComLoadedServers(), 0u);
}

TEST_F(ComTest, BadRegistrationsAnswerThePlatformsResultWithADebugLine) {
  std::string missing = "C:\\Windows\\System32\\Missing.dll";
  std::string text_file = "C:\\Windows\\System32\\NotALibrary.dll";
  // A text file under a library name, for the loader to refuse.
  nvtest::PrivateMachine::WriteFile(machine_.c_host() + "/Windows/System32/NotALibrary.dll",
                                    "this is not a shared library\n");
  // These ids differ only in their last byte. Only kUnregistered stays out of the registry.
  constexpr GUID kUnregistered = {0xC0A1E5F0, 0x00FF, 0x4E6B, 0x9D, 0x2A, 0, 0, 0, 0, 0, 1};
  constexpr GUID kNoServerKey = {0xC0A1E5F0, 0x00FF, 0x4E6B, 0x9D, 0x2A, 0, 0, 0, 0, 0, 2};
  constexpr GUID kMissingLibrary = {0xC0A1E5F0, 0x00FF, 0x4E6B, 0x9D, 0x2A, 0, 0, 0, 0, 0, 3};
  constexpr GUID kNotALibrary = {0xC0A1E5F0, 0x00FF, 0x4E6B, 0x9D, 0x2A, 0, 0, 0, 0, 0, 4};
  // A class key without an InprocServer32 subkey.
  Register(kNoServerKey, nullptr);
  Register(kMissingLibrary, &missing);
  Register(kNotALibrary, &text_file);
  // An interface id that the test object does not offer.
  constexpr GUID IID_Unknown = {0x12345678, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 1};

  struct Case {
    const char* what;
    GUID clsid;
    bool outer;
    GUID iid;
    HRESULT expected;
  };
  // The first two rows fail in RegisteredLibrary and the next two at LoadLibraryA. The rest come
  // back failed from the server's DllGetClassObject or its factory.
  const Case cases[] = {
      {"unregistered class", kUnregistered, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"no InprocServer32", kNoServerKey, false, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"missing library", kMissingLibrary, false, IID_IUnknown,
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"not a library", kNotALibrary, false, IID_IUnknown, HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)},
      {"class the library does not serve", CLSID_NvTestNotServed, false, IID_IUnknown,
       CLASS_E_CLASSNOTAVAILABLE},
      {"failing factory", CLSID_NvTestFailingFactory, false, IID_IUnknown, E_OUTOFMEMORY},
      {"aggregation", CLSID_NvTestObject, true, IID_IUnknown, CLASS_E_NOAGGREGATION},
      {"interface not offered", CLSID_NvTestObject, false, IID_Unknown, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per row, so the debug-line check applies to that row alone.
    debug_.clear();
    // Preset to a non-null value, so the check below proves the runtime cleared it on failure.
    void* object = reinterpret_cast<void*>(1);
    // `this` only supplies a non-null outer pointer for the aggregation row.
    HRESULT hr = CoCreateInstance(c.clsid, c.outer ? reinterpret_cast<IUnknown*>(this) : nullptr,
                                  CLSCTX_INPROC_SERVER, c.iid, &object);
    EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(object, nullptr);
    // Every failure path writes at least one "COM: " line.
    EXPECT_GE(Count("COM: "), 1);
  }
  void* object = nullptr;
  // Only the in-process context is served, so a local-server request answers as unregistered.
  EXPECT_EQ(CoCreateInstance(CLSID_NvTestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             &object),
            REGDB_E_CLASSNOTREG);
  // A null output pointer is refused before anything else.
  EXPECT_EQ(CoCreateInstance(CLSID_NvTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             nullptr),
            E_INVALIDARG);
}

TEST_F(ComTest, InitialisationIsCountedPerThread) {
  // SetUp opened it once on this thread.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  // The model differs from SetUp's and is refused, leaving the depth where it was.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Undoes the S_FALSE call only, leaving SetUp's initialization for TearDown.
  CoUninitialize();
}

TEST(ComGuid, StringFormRoundTripsAndRefusesMalformedText) {
  OLECHAR text[kGuidStringLength];
  // 39 is the 38 characters plus the terminator.
  ASSERT_EQ(StringFromGUID2(IID_IClassFactory, text, kGuidStringLength), 39);
  EXPECT_EQ(std::u16string(text), u"{00000001-0000-0000-C000-000000000046}");
  // A buffer one unit short is refused with 0.
  EXPECT_EQ(StringFromGUID2(IID_IClassFactory, text, 38), 0);
  CLSID parsed;
  // Lowercase hex digits parse too.
  ASSERT_EQ(CLSIDFromString(u"{c0a1e5f0-0001-4e6b-9d2a-5b7c3e1f0a01}", &parsed), S_OK);
  EXPECT_TRUE(IsEqualCLSID(parsed, CLSID_NvTestObject));
  // Empty, without braces, one digit short, trailing text, a non-hex digit, a wrong separator.
  for (const char16_t* bad : {u"", u"C0A1E5F0-0001-4E6B-9D2A-5B7C3E1F0A01",
                              u"{C0A1E5F0-0001-4E6B-9D2A-5B7C3E1F0A0}",
                              u"{C0A1E5F0-0001-4E6B-9D2A-5B7C3E1F0A01}x",
                              u"{C0A1E5F0-0001-4E6B-9D2A-5B7C3E1F0AG1}",
                              u"{C0A1E5F0+0001-4E6B-9D2A-5B7C3E1F0A01}"}) {
    parsed = CLSID_NvTestObject;
    // Each failure also resets the output to the null class id.
    EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING);
    EXPECT_TRUE(IsEqualCLSID(parsed, CLSID_NULL));
  }
  EXPECT_EQ(nvplat::GuidFromString("{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}").has_value(), true);
  // Formatting always writes uppercase, so lowercase input comes back uppercased.
  EXPECT_EQ(nvplat::GuidToString(*nvplat::GuidFromString("{8d41b7e2-3a6c-4e05-9f72-c1b5e8a03d46}")),
            "{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}");
}

TEST(ComTaskMemory, AllocatorKnowsItsBlocks) {
  IMalloc* malloc = nullptr;
  // The context argument is not checked.
  ASSERT_EQ(CoGetMalloc(1, &malloc), S_OK);
  void* block = malloc->Alloc(10);
  ASSERT_NE(block, nullptr);
  // The size comes from the block's own header.
  EXPECT_EQ(malloc->GetSize(block), 10u);
  EXPECT_EQ(malloc->DidAlloc(block), 1);
  // The free function and the interface share the header, so a resize through one shows through
  // the other.
  block = CoTaskMemRealloc(block, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc->GetSize(block), 1000u);
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // freed
  // A zero-byte request still gives a non-null block.
  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr);
  CoTaskMemFree(empty);
  // Freeing null is allowed.
  CoTaskMemFree(nullptr);
  // Release keeps no count on the process-wide allocator.
  malloc->Release();
}

}  // namespace
