// Modules: loading and unloading with their notifications, errors, the
// resources of the program and of a loaded library, and a section shared
// between two processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/modules.h"
#include "win32/resources.h"

namespace {

// Gives the folder of the running test binary: readlink() does not add a terminator, so only `n`
// bytes are kept. A failed readlink (-1) gives an empty path, and find_last_of's npos then keeps
// it empty. For example, "/out/bin/modules_test" becomes "/out/bin".
std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// The test library is looked for next to the test binary, so both must be built into the same
// folder.
std::string LibraryPath() { return BinFolder() + "/libnvtest_module_lib.so"; }

// Reads the log one line per entry. A log that was never written gives an empty list.
std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Int = int (*)();
using IntPointer = int* (*)();

// SetUp runs before every test body, so the log variable already names this machine's file when
// the first LoadLibraryA runs. Clearing NVTEST_REFUSE_ATTACH keeps a refusal left by an earlier
// test from failing a later load.
class ModulesTest : public nvtest::MachineTest {
 protected:
  void SetUp() override {
    log_ = machine_.dir() + "/module.log";
    setenv("NVTEST_MODULE_LOG", log_.c_str(), 1);
    unsetenv("NVTEST_REFUSE_ATTACH");
  }
  void TearDown() override { unsetenv("NVTEST_MODULE_LOG"); }
  std::string log_;
};

// Two loads share one handle and one "attach". Only the second FreeLibrary, which brings the count
// from 1 to 0, adds "detach".
TEST_F(ModulesTest, LoadsOncePerProcessAndNotifiesAtFirstLoadAndLastFree) {
  HMODULE first = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(first, nullptr) << GetLastError();
  HMODULE second = LoadLibraryA(LibraryPath().c_str());
  EXPECT_EQ(second, first);
  EXPECT_EQ(LogLines(log_), std::vector<std::string>{"attach"});

  auto answer = reinterpret_cast<Int>(GetProcAddress(first, "ModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The handle is the library's base: DllMain got it, and any address of the
  // library leads back to it.
  auto instance = reinterpret_cast<HINSTANCE (*)()>(GetProcAddress(first, "ModuleInstance"));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance(), first);
  EXPECT_EQ(nvplat::ModuleFromAddress(reinterpret_cast<const void*>(answer)), first);
  // The upper-case base name still finds the module, so name lookup here ignores case; the full
  // host path finds it too.
  EXPECT_EQ(GetModuleHandleA("LIBNVTEST_MODULE_LIB.SO"), first);
  EXPECT_EQ(GetModuleHandleA(LibraryPath().c_str()), first);

  char name[PATH_MAX];
  DWORD length = GetModuleFileNameA(first, name, sizeof name);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(LibraryPath().c_str(), resolved), nullptr);
  EXPECT_EQ(std::string(name, length), resolved);  // off every drive: the host path
  // With 5 bytes the call fills the buffer and returns its size with ERROR_INSUFFICIENT_BUFFER.
  // The string read back is the first 4 characters of the path, so the fifth byte must be a
  // terminator.
  char small[5];
  EXPECT_EQ(GetModuleFileNameA(first, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(resolved).substr(0, 4));

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(LogLines(log_), std::vector<std::string>{"attach"});
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(LogLines(log_), (std::vector<std::string>{"attach", "detach"}));
  // After the count reaches zero the name no longer resolves.
  EXPECT_EQ(GetModuleHandleA("libnvtest_module_lib.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// A refused attach is still followed by a detach, and the load fails with ERROR_DLL_INIT_FAILED.
// The later successful load shows the refusal left nothing registered.
TEST_F(ModulesTest, AnAttachAnsweringFalseKeepsTheLibraryOut) {
  setenv("NVTEST_REFUSE_ATTACH", "1", 1);
  EXPECT_EQ(LoadLibraryA(LibraryPath().c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(LogLines(log_), (std::vector<std::string>{"attach", "detach"}));
  EXPECT_EQ(GetModuleHandleA("libnvtest_module_lib.so"), nullptr);
  unsetenv("NVTEST_REFUSE_ATTACH");
  HMODULE module = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

// Each failure kind maps to its own error number.
TEST_F(ModulesTest, FailuresCarryThePlatformsNumbers) {
  std::string text = machine_.dir() + "/not_a_library.so";
  nvtest::PrivateMachine::WriteFile(text, "just text\n");
  // Puts a one-byte non-library file under the C: drive, so "C:\\lib.so" finds a file and fails on
  // its format rather than on the path.
  machine_.WriteFile(machine_.c_host() + "/lib.so", "x");
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {machine_.dir() + "/missing.so", ERROR_MOD_NOT_FOUND},
      {"no_such_library.so", ERROR_MOD_NOT_FOUND},
      {text, ERROR_BAD_EXE_FORMAT},
      {"C:\\lib.so", ERROR_BAD_EXE_FORMAT},  // a drive path reaches the file
      {"Q:\\lib.so", ERROR_PATH_NOT_FOUND},  // no such drive
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Clearing first shows each expected error was set by this call, not left over from the
    // previous case.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  HMODULE module = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Exports of the libraries it uses are not its own.
  EXPECT_EQ(GetProcAddress(module, "LoadLibraryA"), nullptr);
  // An ordinal lookup also finds nothing, since the library is expected to export ordinal 1 under
  // no name here.
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(1)), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  int local = 0;
  // The address of a stack variable is not a loaded module, so freeing it fails.
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

std::string ResourceText(HMODULE module, LPCSTR name, LPCSTR type) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return "<none " + std::to_string(GetLastError()) + ">";
  auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  return std::string(data, SizeofResource(module, found));
}

// Whole file as raw bytes; a missing file gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string TestData(const std::string& name) { return std::string(NVTEST_DATA) + "/" + name; }

TEST_F(ModulesTest, TheProgramAndALoadedLibraryEachFindTheirOwnResources) {
  HMODULE program = GetModuleHandleA(nullptr);
  HMODULE library = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(library, nullptr);

  char buffer[64];
  // A null module reads the program's strings: "program string" is 14 characters.
  EXPECT_EQ(LoadStringA(nullptr, 1, buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "program string");
  EXPECT_EQ(LoadStringA(library, 1, buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "library string");
  // A 9-byte buffer gets 8 characters plus the terminator, so "a longer" comes back and 8 is
  // returned.
  EXPECT_EQ(LoadStringA(program, 7, buffer, 9), 8);  // cut to the buffer
  EXPECT_STREQ(buffer, "a longer");
  EXPECT_EQ(LoadStringA(library, 7, buffer, sizeof buffer), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_STREQ(buffer, "");

  EXPECT_EQ(ResourceText(program, MAKEINTRESOURCEA(200), RT_DIALOG), std::string("\x01\x02\xff\x00", 4));
  // "#200" names the same resource as the integer id 200.
  EXPECT_EQ(ResourceText(program, "#200", RT_DIALOG), std::string("\x01\x02\xff\x00", 4));
  EXPECT_EQ(ResourceText(nullptr, "PAGE", "template"), "page template");
  EXPECT_EQ(ResourceText(library, MAKEINTRESOURCEA(200), RT_DIALOG), "library template");
  EXPECT_EQ(ResourceText(library, MAKEINTRESOURCEA(201), RT_DIALOG), "<none 1814>");
  EXPECT_EQ(ResourceText(library, "Page", "template"), "<none 1813>");

  // The same id 103 gives a different icon in each module.
  HICON program_icon = LoadIconA(program, MAKEINTRESOURCEA(103));
  HICON library_icon = LoadIconA(library, MAKEINTRESOURCEA(103));
  ASSERT_NE(program_icon, nullptr);
  ASSERT_NE(library_icon, nullptr);
  EXPECT_EQ(LoadIconA(program, MAKEINTRESOURCEA(103)), program_icon);  // shared
  auto image = nvplat::ImageOf(program_icon);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->png, FileBytes(TestData("program_icon.png")));
  EXPECT_EQ(image->width, 16);
  image = nvplat::ImageOf(library_icon);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->png, FileBytes(TestData("library_icon.png")));
  EXPECT_EQ(image->width, 24);
  EXPECT_EQ(image->height, 20);
  EXPECT_NE(LoadIconA(program, "nivora"), nullptr);
  EXPECT_EQ(LoadIconA(program, MAKEINTRESOURCEA(104)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Destroying a shared icon reports success but keeps its picture.
  EXPECT_TRUE(DestroyIcon(program_icon));  // shared: stays
  EXPECT_TRUE(nvplat::ImageOf(program_icon));

  // The brush keeps its own copy of the picture: it stays readable after the bitmap is deleted,
  // and a second delete of the brush fails.
  HBITMAP bitmap = LoadBitmapA(library, MAKEINTRESOURCEA(110));
  ASSERT_NE(bitmap, nullptr);
  HBRUSH brush = CreatePatternBrush(bitmap);
  ASSERT_NE(brush, nullptr);
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_FALSE(nvplat::ImageOf(bitmap));
  image = nvplat::ImageOf(brush);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->png, FileBytes(TestData("library_bitmap.png")));
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->height, 4);
  EXPECT_TRUE(DeleteObject(brush));
  EXPECT_FALSE(DeleteObject(brush));
  // An icon handle is not accepted as a bitmap.
  EXPECT_EQ(CreatePatternBrush(reinterpret_cast<HBITMAP>(library_icon)), nullptr);
  EXPECT_EQ(LoadBitmapA(program, MAKEINTRESOURCEA(110)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

  // The system's icons are real pictures too.
  for (LPCSTR id : {IDI_APPLICATION, IDI_ERROR, IDI_QUESTION, IDI_WARNING, IDI_INFORMATION,
                    IDI_WINLOGO, IDI_SHIELD}) {
    auto system = nvplat::ImageOf(LoadIconA(nullptr, id));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->width, 32);
    EXPECT_EQ(system->png.substr(1, 3), "PNG");
  }
  // For LoadIconA a null module means the system's icons only, so the program's icon 103 is not
  // found this way.
  EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(103)), nullptr);

  // Freeing the library drops its resources.
  EXPECT_TRUE(FreeLibrary(library));
  // After the last free, the stale handle finds none of the library's resources.
  EXPECT_EQ(FindResourceA(library, MAKEINTRESOURCEA(200), RT_DIALOG), nullptr);
  EXPECT_EQ(LoadIconA(library, MAKEINTRESOURCEA(103)), nullptr);
}

// Runs in a separate process. Exit code 2 means the load failed and 3 means the export or its
// pointer was missing. fflush pushes both lines out before the exit so the parent's line waits can
// see them.
NVTEST_CHILD_MAIN(shared_counter) {
  HMODULE module = LoadLibraryA(args.at(0).c_str());
  if (module == nullptr) return 2;
  auto counter = reinterpret_cast<IntPointer>(GetProcAddress(module, "SharedCounter"));
  int* shared = counter ? counter() : nullptr;
  if (shared == nullptr) return 3;
  printf("seen %d\n", *shared);
  *shared = 88;
  printf("wrote\n");
  fflush(stdout);
  return 0;
}

// The parent writes 77 before starting the child, so the child printing "seen 77" proves it reads
// the same memory. Its write of 88 must then show up here.
TEST_F(ModulesTest, ASharedSectionIsSeenByEveryProcessThatLoadsTheLibrary) {
  HMODULE module = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(module, nullptr);
  auto counter = reinterpret_cast<IntPointer>(GetProcAddress(module, "SharedCounter"));
  ASSERT_NE(counter, nullptr);
  int* shared = counter();
  ASSERT_NE(shared, nullptr);
  // Each call returns the same address.
  EXPECT_EQ(counter(), shared);
  *shared = 77;
  nvtest::Child child("shared_counter", {LibraryPath()});
  EXPECT_TRUE(child.WaitForLine("seen 77"));
  EXPECT_TRUE(child.WaitForLine("wrote"));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(*shared, 88);

  // Its size is fixed; its file is the user's alone.
  EXPECT_EQ(nvplat::SharedSection(module, "counter", 8192), nullptr);
  // A name containing "../" is refused with ERROR_INVALID_PARAMETER, so it cannot leave the
  // sections folder.
  EXPECT_EQ(nvplat::SharedSection(module, "../escape", 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Checks every file ending in ".counter" under the machine's sections folder: each must be 0600
  // and 4096 bytes, and at least one must exist.
  struct stat st {};
  bool found = false;
  std::string folder = machine_.root() + "/sections";
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.ends_with(".counter")) continue;
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0);
    found = true;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4096);
  }
  closedir(dir);
  EXPECT_TRUE(found);
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
