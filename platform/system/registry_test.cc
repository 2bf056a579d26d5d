/*
 * Tests the registry API from end to end, both inside one test process and through child processes
 * started by name from the NVTEST_CHILD_MAIN entries below, which open keys themselves and print
 * what they read for the test to compare line by line. Small helpers wrap creating, opening,
 * querying and setting values, and hex-encode bytes so that any name or data compares as text.
 * Several tests read or overwrite the backing registry file directly to check when it is rewritten
 * and how damaged contents are reported. The last test applies random operations to both the
 * registry and an in-memory model, and compares full dumps of the two after every step.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"
#include "win32/debug.h"

namespace {

using nvtest::Child;
class RegistryTest : public nvtest::MachineTest {};
using nvtest::PrivateMachine;

// Each byte becomes two lower-case hex digits, high nibble first, so "\x01\xff" gives "01ff".
// Embedded zeros and bytes above 0x7f therefore stay readable in failure messages and child
// output. Iterating as unsigned char keeps c >> 4 within 0..15 for those high bytes.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A failed create is recorded as a non-fatal expectation naming the path. The test then goes on
// with whatever handle the call left, starting from nullptr.
HKEY Create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

// Returns the error code instead of asserting, so that tests can expect failures such as
// ERROR_FILE_NOT_FOUND or ERROR_BAD_PATHNAME.
LONG Open(HKEY root, const char* path, HKEY* key, REGSAM access = KEY_ALL_ACCESS) {
  return RegOpenKeyExA(root, path, 0, access, key);
}

// Type and exact bytes of a value, or the error.
struct Read {
  LONG error = 0;
  DWORD type = 0;
  std::string data;
};

// Makes two calls: the first, with no buffer, learns the size, and the second fills a buffer of
// that size. If the first call fails, its error is returned and data stays empty.
Read Query(HKEY key, const char* name) {
  Read r;
  DWORD size = 0;
  r.error = RegQueryValueExA(key, name, nullptr, &r.type, nullptr, &size);
  if (r.error != ERROR_SUCCESS) return r;
  r.data.assign(size, '\0');
  r.error = RegQueryValueExA(key, name, nullptr, &r.type,
                             reinterpret_cast<BYTE*>(r.data.data()), &size);
  // After the second call, size holds the count of bytes actually written, so any unused tail is
  // trimmed.
  r.data.resize(size);
  return r;
}

// The length passed is exactly data.size(). Callers therefore decide about terminators, and a
// REG_SZ given without a trailing '\0' is stored without one.
LONG Set(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

// Gives the four bytes of n as laid out in memory; Dword(1) is "\x01\0\0\0" on a little-endian
// host.
std::string Dword(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }


// Every key below `path` with its values, one line each, in enumeration order.
void DumpTree(HKEY key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  // Values are walked by index until any error ends the loop. Each one is read again through
  // Query, so type and data come through the same calls the tests use. The "hexname=type:hexdata"
  // line format matches model::Dump exactly.
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD name_size = sizeof name, type = 0;
    if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    Read v = Query(key, name);
    *out += Hex(name) + "=" + std::to_string(v.type) + ":" + Hex(v.data) + "\n";
  }
  // Subkeys are then visited depth-first in enumeration order. A subkey that enumerates but cannot
  // be opened prints a marker line instead of aborting, so the mismatch shows up in the compared
  // text.
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD name_size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) {
      *out += "<cannot open " + std::string(name) + ">\n";
      continue;
    }
    DumpTree(child, path + "\\" + name, out);
    RegCloseKey(child);
  }
}

// Opens args[0] under HKEY_CURRENT_USER for reading and prints its DumpTree. It exits with 1 when
// the key cannot be opened.
NVTEST_CHILD_MAIN(dump_tree) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, args.at(0).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
  std::string out;
  DumpTree(key, args.at(0), &out);
  fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Prints every value of a key as "name|type|hex" (names hex-encoded too), then
// "done". A fresh process reads only what the file holds.
NVTEST_CHILD_MAIN(dump_values) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, args.at(0).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    printf("open failed\n");
    return 1;
  }
  for (DWORD i = 0;; ++i) {
    // name_size comes back as the name's length without its terminator. Building the string from
    // that length keeps names with control characters whole before they are hex-encoded.
    char name[20000];
    DWORD name_size = sizeof name, type = 0, size = 0;
    LONG r = RegEnumValueA(key, i, name, &name_size, nullptr, &type, nullptr, &size);
    // Only ERROR_NO_MORE_ITEMS ends the listing normally. Any other error exits with 2, so a
    // listing cut short fails the parent's Wait check.
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return 2;
    Read v = Query(key, name);
    printf("%s|%u|%s\n", Hex(std::string(name, name_size)).c_str(), v.type, Hex(v.data).c_str());
  }
  printf("done\n");
  RegCloseKey(key);
  return 0;
}

// Adds `count` values named "<tag>-<n>" under one shared key, one call each.
NVTEST_CHILD_MAIN(add_values) {
  // args are the tag that prefixes every value name, and the count of writes to make.
  const std::string tag = args.at(0);
  int count = std::stoi(args.at(1));
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  // The flush pushes "ready" out at once. The parent waits for this line from every writer before
  // it waits for any writer to exit.
  printf("ready\n");
  fflush(stdout);
  for (int n = 0; n < count; ++n) {
    std::string name = tag + "-" + std::to_string(n);
    // Value n holds n itself as a DWORD, so the parent can check each name against its own index.
    if (Set(key, name.c_str(), REG_DWORD, Dword(static_cast<uint32_t>(n))) != ERROR_SUCCESS) return 2;
    // A key per write too: creations race with value writes.
    HKEY sub;
    // The subkey tag\kN uses N = n % 7, so with 40 writes each of k0..k6 is created several times.
    // Every creation after the first opens the existing key.
    if (RegCreateKeyExA(key, (tag + "\\k" + std::to_string(n % 7)).c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &sub, nullptr) != ERROR_SUCCESS) {
      return 3;
    }
    RegCloseKey(sub);
  }
  RegCloseKey(key);
  return 0;
}

// Rewrites a large value forever, so that it can be killed in mid-write.
NVTEST_CHILD_MAIN(write_forever) {
  // Each round stores 200000 copies of one letter, 'a' + n % 26, and then n. After a kill, the
  // parent checks that "big" is whole and made of a single letter.
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Crash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  // "writing" is printed only once, after round 3, so several complete writes already exist before
  // the parent kills the process.
  for (uint32_t n = 0;; ++n) {
    std::string big(200000, static_cast<char>('a' + n % 26));
    if (Set(key, "big", REG_BINARY, big) != ERROR_SUCCESS) return 2;
    if (Set(key, "n", REG_DWORD, Dword(n)) != ERROR_SUCCESS) return 3;
    if (n == 3) {
      printf("writing\n");
      fflush(stdout);
    }
  }
}

// args are the key path, the value name and the text. It exits with 0 on success, 1 when the key
// cannot be created, and 2 when the set fails.
NVTEST_CHILD_MAIN(set_one) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, args.at(0).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  // The text is stored as REG_SZ with exactly one terminating zero, which is what the parent
  // compares against.
  LONG r = Set(key, args.at(1).c_str(), REG_SZ, args.at(2) + std::string(1, '\0'));
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 0 : 2;
}

TEST_F(RegistryTest, ValuesKeepTypeAndExactBytesAcrossProcesses) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // "C:\\Windows\\System32" is 19 characters, so padded is 260 bytes: the path followed by 241
  // zeros, all of which must survive.
  std::string padded = std::string("C:\\Windows\\System32") + std::string(260 - 19, '\0');
  // The cases cover strings with and without a terminator, several zeros, a three-byte DWORD, all
  // 256 byte values, names with quotes, newlines, control characters or UTF-8, and the default
  // value "".
  struct Case {
    std::string name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"with terminator", REG_SZ, std::string("C:\\docs\\a.txt", 13) + '\0'},
      {"FileSpec", REG_SZ, "C:\\docs\\no terminator.txt"},
      {"LocalPath", REG_SZ, padded},
      {"empty", REG_SZ, ""},
      {"two zeros", REG_SZ, std::string("x\0\0", 3)},
      {"inner zero", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"quotes \"and\" \\slashes\\ = @", REG_EXPAND_SZ, std::string("%PATH%\n\"q\"\r\t", 12) + '\0'},
      {"status", REG_DWORD, Dword(1)},
      {"big dword", REG_DWORD, Dword(0xA0000000u)},
      {"short dword", REG_DWORD, "\x01\x02\x03"},
      {"Attributes", REG_BINARY, std::string("\x00\x00\x00\xA0", 4)},
      {"every byte", REG_BINARY, every_byte},
      {"text of every byte", REG_SZ, every_byte.substr(1)},
      {"none", REG_NONE, ""},
      {"qword", REG_QWORD, "12345678"},
      {"name\nwith\x01" "controls and ]", REG_SZ, std::string("v\0", 2)},
      {"utf-8 \xc3\xa9t\xc3\xa9", REG_SZ, std::string("\xe2\x82\xac\xff\x80", 5) + '\0'},
      {"", REG_SZ, std::string("default value", 13) + '\0'},
  };
  // Every component of this key path holds percent, bracket, quote or UTF-8 characters, so key
  // names get the same byte-exact round trip as values.
  const char* path = "SOFTWARE\\Odd %41 [key] names\\\xc3\xa9t\xc3\xa9 \"x\"";
  HKEY key = Create(HKEY_LOCAL_MACHINE, path);
  // Stops at the first case that cannot be set, and names it.
  for (const Case& c : cases) ASSERT_EQ(Set(key, c.name.c_str(), c.type, c.data), ERROR_SUCCESS) << c.name;
  // In this process...
  for (const Case& c : cases) {
    Read r = Query(key, c.name.c_str());
    ASSERT_EQ(r.error, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(Hex(r.data), Hex(c.data)) << c.name;
  }
  RegCloseKey(key);
  // ... and in a new one, which sees only the file, in creation order.
  Child child("dump_values", {path});
  ASSERT_TRUE(child.WaitForLine("done"));
  ASSERT_EQ(child.Wait(), 0);
  // The expected child output follows the order of cases, which is the order the values were
  // created, and ends with "done".
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back(Hex(c.name) + "|" + std::to_string(c.type) + "|" + Hex(c.data));
  }
  expected.push_back("done");
  EXPECT_EQ(child.lines(), expected);
}

TEST_F(RegistryTest, NamesIgnoreCaseKeepCaseAndIgnoreATrailingBackslash) {
  // Created with a trailing backslash; the open below, spelled in another case and without the
  // backslash, must find this same key and report REG_OPENED_EXISTING_KEY.
  HKEY a = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\SaveAs\\");
  ASSERT_EQ(Set(a, "FileSpec", REG_SZ, "C:\\x"), ERROR_SUCCESS);
  HKEY b;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\tessaly\\NIVORAS\\saveas", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &b, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(Query(b, "FILESPEC").data, "C:\\x");
  // Replacing through another spelling keeps one value with the first name.
  ASSERT_EQ(Set(b, "filespec", REG_SZ, "C:\\y"), ERROR_SUCCESS);
  char name[64];
  DWORD size = sizeof name;
  // Enumerating through handle a must give exactly one value, under the spelling it was first
  // created with, even after the write through "filespec".
  ASSERT_EQ(RegEnumValueA(a, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "FileSpec");
  size = sizeof name;
  EXPECT_EQ(RegEnumValueA(a, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  HKEY parent;
  // The parent is opened with yet another spelling. Its only subkey still enumerates as "SaveAs",
  // and the returned size of 6 excludes the terminator.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessaly\\Nivoras", &parent), ERROR_SUCCESS);
  size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "SaveAs");
  EXPECT_EQ(size, 6u);
  // Malformed paths.
  HKEY bad;
  // A leading backslash and an empty component between two backslashes give ERROR_BAD_PATHNAME. A
  // single 256-character component gives ERROR_INVALID_PARAMETER instead.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "\\SOFTWARE", &bad), static_cast<LONG>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\TESSALY", &bad), static_cast<LONG>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), &bad),
            static_cast<LONG>(ERROR_INVALID_PARAMETER));
  for (HKEY k : {a, b, parent}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // Each handle closes exactly once; closing one again returns ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(a), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryTest, ClassesRootIsAViewOfMachineClassesAndTheUserHiveIsSeparate) {
  // The key is created through HKEY_CLASSES_ROOT, and RegSetValueA then sets the default value of
  // its parent path.
  HKEY server = Create(HKEY_CLASSES_ROOT, "CLSID\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}\\InprocServer32");
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{8D41B7E2-3A6C-4E05-9F72-C1B5E8A03D46}", REG_SZ,
                         "Shell extension", 0),
            ERROR_SUCCESS);
  HKEY seen;
  // Read back through the machine hive's SOFTWARE\Classes with the CLSID in lower case. This shows
  // that the write went there and that case is ignored.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE,
                 "SOFTWARE\\Classes\\clsid\\{8d41b7e2-3a6c-4e05-9f72-c1b5e8a03d46}", &seen),
            ERROR_SUCCESS);
  // nullptr and "" both name the default value. RegSetValueA stored the 15-byte text plus one
  // terminator.
  Read def = Query(seen, nullptr);
  EXPECT_EQ(def.type, REG_SZ);
  EXPECT_EQ(def.data, std::string("Shell extension", 15) + '\0');
  EXPECT_EQ(Query(seen, "").data, def.data);
  // The sign-extended form of a root is the same root.
  HKEY wide_root = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));
  HKEY again;
  EXPECT_EQ(Open(wide_root, "SOFTWARE\\Classes\\CLSID", &again), ERROR_SUCCESS);
  RegCloseKey(again);
  HKEY user;
  // The user hive has no Classes\CLSID. A key created under the current user must not appear under
  // the machine hive either.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, "SOFTWARE\\Classes\\CLSID", &user), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  HKEY cabinet = Create(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CabinetState");
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CabinetState", &user),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  for (HKEY k : {server, seen, cabinet}) RegCloseKey(k);
}

TEST_F(RegistryTest, DeletingAKeyRefusesSubkeysAndOrphansHandles) {
  HKEY leaf = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Status");
  ASSERT_EQ(Set(leaf, "status", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  // Deleting a key that still has a subkey fails with ERROR_ACCESS_DENIED, and nothing below it is
  // touched.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Query(leaf, "status").error, ERROR_SUCCESS);  // nothing was removed
  HKEY parent;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras", &parent), ERROR_SUCCESS);
  // A key with values but no subkeys goes, values and all.
  EXPECT_EQ(RegDeleteKeyA(parent, "STATUS\\"), ERROR_SUCCESS);
  // The handle to the deleted key is still a valid handle, but reads and writes through it return
  // ERROR_KEY_DELETED. A second delete of the same key finds nothing.
  EXPECT_EQ(Query(leaf, "status").error, static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(Set(leaf, "status", REG_DWORD, Dword(0)), static_cast<LONG>(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteKeyA(parent, "Status"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // With its only subkey gone, Nivoras has no children and can now be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras"), ERROR_SUCCESS);
  HKEY gone;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras", &gone), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // Hive roots stay.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), static_cast<LONG>(ERROR_ACCESS_DENIED));
  // With an empty path, neither the machine root nor the classes root may be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), static_cast<LONG>(ERROR_ACCESS_DENIED));
  // parent's key was deleted on the line above, so deleting a value through that handle gets
  // ERROR_KEY_DELETED as well.
  EXPECT_EQ(RegDeleteValueA(parent, "status"), static_cast<LONG>(ERROR_KEY_DELETED));
  RegCloseKey(leaf);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, QueryAndEnumerationFollowTheBufferRules) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Buffers");
  ASSERT_EQ(Set(key, "LocalPath", REG_SZ, std::string("C:\\data") + '\0'), ERROR_SUCCESS);
  BYTE buffer[8];
  memset(buffer, 'z', sizeof buffer);
  // The stored value is 8 bytes: "C:\data" is 7 characters plus its terminator. A size of 4 yields
  // ERROR_MORE_DATA, reports 8, and leaves the buffer untouched.
  DWORD type = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "LocalPath", nullptr, &type, buffer, &size), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[0], 'z');  // left alone
  size = 8;
  EXPECT_EQ(RegQueryValueExA(key, "LocalPath", nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), std::string("C:\\data") + '\0');
  // A buffer given without a size pointer is an invalid parameter.
  EXPECT_EQ(RegQueryValueExA(key, "LocalPath", nullptr, &type, buffer, nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, nullptr, &size), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  // With every output pointer null, the call only checks that the value exists.
  EXPECT_EQ(RegQueryValueExA(key, "LocalPath", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

  // Subkeys come in name order whatever the case; values in creation order.
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2"}) RegCloseKey(Create(key, name));
  // A value named "Alpha" sits beside the subkey "Alpha", because values and subkeys are separate
  // namespaces.
  ASSERT_EQ(Set(key, "zeta", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, "Alpha", REG_DWORD, Dword(3)), ERROR_SUCCESS);
  std::vector<std::string> keys, values;
  char name[16];
  for (DWORD i = 0;; ++i) {
    DWORD n = sizeof name;
    LONG r = RegEnumKeyExA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) {
      EXPECT_EQ(r, static_cast<LONG>(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(n, strlen(name));
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    DWORD n = sizeof name;
    if (RegEnumValueA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.push_back(name);
  }
  // Subkeys sort without regard to case (alpha < alpha2 < beta < gamma), but each keeps the
  // spelling it was created with.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));
  EXPECT_EQ(values, (std::vector<std::string>{"LocalPath", "zeta", "Alpha"}));
  DWORD n = 5;  // "Alpha" needs 6 with its terminator
  // "Alpha" needs 6 characters including its terminator, so a 5-character buffer is refused.
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &n, nullptr, nullptr, nullptr, nullptr), static_cast<LONG>(ERROR_MORE_DATA));
  n = sizeof name;
  // Index 0 is LocalPath, whose 8 data bytes do not fit in 2. The name still fits, and the needed
  // size is reported.
  size = 2;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &n, nullptr, &type, buffer, &size), static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 8u);
  DWORD subkeys = 0, count = 0, longest = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &count, nullptr,
                             &longest, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  EXPECT_EQ(count, 3u);
  // longest is the largest value data: LocalPath's 8 bytes, while the two DWORDs take 4 each.
  EXPECT_EQ(longest, 8u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AccessRightsOfAHandleAreEnforced) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights"));
  HKEY read_only;
  // A KEY_READ handle refuses setting a value, deleting a value and creating a subkey, each with
  // ERROR_ACCESS_DENIED.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", &read_only, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(Set(read_only, "v", REG_DWORD, Dword(1)), static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteValueA(read_only, "v"), static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExA(read_only, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  HKEY write_only;
  // A KEY_SET_VALUE handle may write, but it may neither query values nor enumerate subkeys.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rights", &write_only, KEY_SET_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(Set(write_only, "v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(Query(write_only, "v").error, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Query(read_only, "v").data, Dword(1));
  char name[8];
  DWORD n = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(write_only, 0, name, &n, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_ACCESS_DENIED));
  RegCloseKey(read_only);
  RegCloseKey(write_only);
}

TEST_F(RegistryTest, AChangeThatChangesNothingLeavesTheFileAlone) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Status");
  ASSERT_EQ(Set(key, "status", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  std::string file = nvplat::RegistryFilePath();
  struct stat before, after;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  std::string text = PrivateMachine::ReadFile(file);
  // Four no-op changes follow: the same value again, an existing key in another spelling, a flush,
  // and deleting a missing value. None of them may rewrite the file.
  EXPECT_EQ(Set(key, "status", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "software\\tessaly\\nivoras\\status"));
  EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // An unchanged inode shows the file was not replaced, and equal text shows it was not written in
  // place either.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(PrivateMachine::ReadFile(file), text);
  EXPECT_EQ(Set(key, "status", REG_DWORD, Dword(0)), ERROR_SUCCESS);
  // A real change must alter the file, which shows the checks above could detect a rewrite.
  EXPECT_NE(PrivateMachine::ReadFile(file), text);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeenAtOnce) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");
  EXPECT_EQ(Query(key, "who").error, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  for (const char* text : {"first", "second", "third"}) {
    Child child("set_one", {"SOFTWARE\\Shared", "who", text});
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(Query(key, "who").data, std::string(text) + '\0');
  }
  // An edit in place that keeps the size, at once after a write, is seen too.
  ASSERT_EQ(Set(key, "n", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  const std::string file = nvplat::RegistryFilePath();
  std::string text = PrivateMachine::ReadFile(file);
  // The edit replaces 16 characters with 16, so the file keeps its length while being changed
  // right after a write. The next query must still return the new value.
  size_t at = text.find("dword 0x00000001");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "dword 0x00000002");
  PrivateMachine::WriteFile(file, text);
  EXPECT_EQ(Query(key, "n").data, Dword(2));
  RegCloseKey(key);
}

TEST_F(RegistryTest, ADamagedFileFailsEveryCallNamesItselfAndIsKept) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damage");
  ASSERT_EQ(Set(key, "v", REG_SZ, std::string("text") + '\0'), ERROR_SUCCESS);
  std::string file = nvplat::RegistryFilePath();
  const std::string good = PrivateMachine::ReadFile(file);
  // The good file ends in "end\n", so good.size() - 4 removes exactly that line before a damaged
  // line and a new end line are appended.
  ASSERT_NE(good.find("end\n"), std::string::npos);
  // The damage cases are: cut in half, no end line, an unparseable line, a bad escape, a non-hex
  // digit, value "v" given twice, no first line, and an empty file.
  struct Damage {
    const char* what;
    std::string text;
  } damages[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"no end line", good.substr(0, good.size() - 4)},
      {"garbage line", good.substr(0, good.size() - 4) + "garbage\nend\n"},
      {"bad escape", good.substr(0, good.size() - 4) + "\"w\" = sz \"\\q\"\nend\n"},
      {"bad hex", good.substr(0, good.size() - 4) + "\"w\" = binary 0g\nend\n"},
      {"twice", good.substr(0, good.size() - 4) + "\"v\" = dword 0x00000001\nend\n"},
      {"no header", good.substr(good.find('\n') + 1)},
      {"empty", ""},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    PrivateMachine::WriteFile(file, d.text);
    std::vector<std::string> debug;
    // Debug lines are captured separately for each damaged version.
    int id = nvplat::AddDebugCapture([&](const std::string& line) { debug.push_back(line); });
    EXPECT_EQ(Query(key, "v").error, static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(Set(key, "v", REG_SZ, "new"), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    HKEY other;
    // A call on the user hive fails too, so one damaged file stops calls on both hives.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &other, nullptr),
              static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
    nvplat::RemoveDebugCapture(id);
    // Three failing calls must produce exactly one debug line, and it must contain the file's
    // path.
    ASSERT_EQ(debug.size(), 1u);  // once per damaged version, not per call
    EXPECT_NE(debug[0].find(file), std::string::npos);
    // The failing calls, writes included, must leave the damaged text exactly as it was.
    EXPECT_EQ(PrivateMachine::ReadFile(file), d.text);
  }
  // Once the good text is written back, the same open key reads its value again.
  PrivateMachine::WriteFile(file, good);  // repaired: works again
  EXPECT_EQ(Query(key, "v").data, std::string("text") + '\0');
  RegCloseKey(key);
}

TEST_F(RegistryTest, WritersInSeveralProcessesNeverLoseAnUpdate) {
  constexpr int kWriters = 4, kEach = 40;
  std::vector<Child> children;
  // There are four writers, each adding 40 values and seven subkeys under the same key
  // SOFTWARE\Race.
  for (int w = 0; w < kWriters; ++w) children.emplace_back("add_values", std::vector<std::string>{"w" + std::to_string(w), std::to_string(kEach)});
  for (Child& c : children) ASSERT_TRUE(c.WaitForLine("ready"));
  for (Child& c : children) ASSERT_EQ(c.Wait(), 0);
  HKEY key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", &key), ERROR_SUCCESS);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kEach; ++n) {
      std::string name = "w" + std::to_string(w) + "-" + std::to_string(n);
      EXPECT_EQ(Query(key, name.c_str()).data, Dword(static_cast<uint32_t>(n))) << name;
    }
    for (int k = 0; k < 7; ++k) {
      HKEY sub;
      std::string path = "w" + std::to_string(w) + "\\k" + std::to_string(k);
      EXPECT_EQ(Open(key, path.c_str(), &sub), ERROR_SUCCESS) << path;
      RegCloseKey(sub);
    }
  }
  DWORD values = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                   nullptr, nullptr);
  // Exactly 4 × 40 = 160 values must exist, so no write was lost or doubled.
  EXPECT_EQ(values, static_cast<DWORD>(kWriters * kEach));
  RegCloseKey(key);
}

TEST_F(RegistryTest, AWriterKilledMidWriteLeavesAWholeFile) {
  for (int round = 0; round < 4; ++round) {
    Child child("write_forever");
    // The writer is killed with SIGKILL after its fourth round, leaving it no chance to clean up.
    ASSERT_TRUE(child.WaitForLine("writing"));
    child.Kill(SIGKILL);
    child.Wait();
    HKEY key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Crash", &key), ERROR_SUCCESS) << round;
    Read big = Query(key, "big");
    ASSERT_EQ(big.error, ERROR_SUCCESS);
    // "big" must be a whole 200000-byte value of a single letter, never a mix of two rounds.
    ASSERT_EQ(big.data.size(), 200000u);
    EXPECT_EQ(big.data.find_first_not_of(big.data[0]), std::string::npos);
    EXPECT_EQ(Query(key, "n").data.size(), 4u);
    // The next writer goes on normally after the killed one.
    EXPECT_EQ(Set(key, "after", REG_DWORD, Dword(static_cast<uint32_t>(round))), ERROR_SUCCESS);
    RegCloseKey(key);
  }
}


TEST_F(RegistryTest, EveryCutShortFileIsSeenAsDamagedAndByteFlipsNeverCrash) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\TESSALY\\Nivoras\\Configuration");
  // Like padded above, this value is 19 path characters plus 241 zeros, 260 bytes in all.
  ASSERT_EQ(Set(key, "LocalPath", REG_SZ, std::string("C:\\Windows\\System32") + std::string(241, '\0')), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, "raw", REG_BINARY, std::string("\x00\x01\xff", 3)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, "n", REG_DWORD, Dword(7)), ERROR_SUCCESS);
  const std::string file = nvplat::RegistryFilePath();
  const std::string good = PrivateMachine::ReadFile(file);
  // The capture throws debug lines away, which keeps the many failing reads quiet.
  int id = nvplat::AddDebugCapture([](const std::string&) {});  // keep the run quiet
  // Every proper prefix of the good file, from empty up to one byte short, must read as
  // ERROR_REGISTRY_CORRUPT.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    PrivateMachine::WriteFile(file, good.substr(0, cut));
    ASSERT_EQ(Query(key, "n").error, static_cast<LONG>(ERROR_REGISTRY_CORRUPT)) << "cut at " << cut;
  }
  // The fixed seed makes the byte flips the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text = good;
    // Each round sets one to three random positions to random byte values.
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      text[rng() % text.size()] = static_cast<char>(rng() % 256);
    }
    // A new file each round (as every writer makes one), so each is read.
    PrivateMachine::WriteFile(file + ".edit", text);
    // The edit is written to a side file and then renamed over the registry file.
    ASSERT_EQ(rename((file + ".edit").c_str(), file.c_str()), 0);
    Read r = Query(key, "n");
    // A flip may leave the file parseable with n intact, damaged, or with a key or value name
    // changed so that it is not found. Only other errors, or a crash, fail the test.
    ASSERT_TRUE(r.error == ERROR_SUCCESS || r.error == static_cast<LONG>(ERROR_REGISTRY_CORRUPT) ||
                r.error == static_cast<LONG>(ERROR_FILE_NOT_FOUND) || r.error == static_cast<LONG>(ERROR_KEY_DELETED))
        << r.error;
    // When the file reads as corrupt, a write must fail too and leave the flipped text untouched.
    if (r.error == static_cast<LONG>(ERROR_REGISTRY_CORRUPT)) {
      EXPECT_EQ(Set(key, "n", REG_DWORD, Dword(8)), static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
      EXPECT_EQ(PrivateMachine::ReadFile(file), text);
    }
  }
  nvplat::RemoveDebugCapture(id);
  RegCloseKey(key);
}

namespace model {

// One value of the model: its name as first created, its type and its exact bytes.
struct Value {
  std::string name;
  DWORD type;
  std::string data;
};
// One key of the model: its first spelling, its values in creation order, and its children.
struct Key {
  std::string name;
  std::vector<Value> values;
  std::map<std::string, Key> children;  // by lower-case name: the enumeration order
};

// Converting each byte to unsigned char keeps bytes above 0x7f valid input for tolower.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Prints the same line format as DumpTree. Values come in vector order, children in lower-case map
// order, and each path uses the child's stored spelling.
void Dump(const Key& key, const std::string& path, std::string* out) {
  *out += "[" + path + "]\n";
  for (const Value& v : key.values) *out += Hex(v.name) + "=" + std::to_string(v.type) + ":" + Hex(v.data) + "\n";
  for (const auto& [lower, child] : key.children) Dump(child, path + "\\" + child.name, out);
}

}  // namespace model

TEST_F(RegistryTest, RandomChangesMatchASimpleModel) {
  const std::string base = "Software\\Model";
  HKEY root = Create(HKEY_CURRENT_USER, base.c_str());
  model::Key tree;
  std::mt19937 rng(20261215);
  // Picks one of the given names using rng() modulo the count.
  auto pick = [&](std::initializer_list<const char*> names) { return std::string(names.begin()[rng() % names.size()]); };
  const DWORD types[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_NONE, REG_MULTI_SZ};
  for (int step = 0; step < 160; ++step) {
    // A path of one to three names from a small pool, so that names collide
    // in every spelling.
    std::vector<std::string> parts;
    // A path of depth 1 to 3. "a"/"A" and "Bb"/"bB" are the same name in different spellings.
    for (int depth = 1 + static_cast<int>(rng() % 3); depth > 0; --depth) parts.push_back(pick({"a", "A", "b", "Bb", "bB"}));
    std::string path;
    for (const std::string& p : parts) path += (path.empty() ? "" : "\\") + p;
    // The model's node for the path (null if missing) and its parent.
    model::Key* node = &tree;
    model::Key* parent = nullptr;
    // When the walk stops early, parent is the deepest existing ancestor. parent is only used when
    // node was found, and then it is the direct parent.
    for (const std::string& p : parts) {
      auto it = node->children.find(model::Lower(p));
      parent = node;
      node = it == node->children.end() ? nullptr : &it->second;
      if (node == nullptr) break;
    }
    // Creates any missing model keys along the path, giving each new one the spelling used now.
    // Existing keys keep their first spelling, as the registry does.
    auto ensure = [&]() {
      model::Key* k = &tree;
      for (const std::string& p : parts) {
        auto [it, fresh] = k->children.try_emplace(model::Lower(p));
        if (fresh) it->second.name = p;
        k = &it->second;
      }
      return k;
    };
    // "" is the default value, and "v"/"V" collide.
    std::string value_name = pick({"", "v", "V", "w", "x"});
    switch (rng() % 4) {
      case 0: {
        // Creating a path creates every missing key along it, both in the registry and through
        // ensure().
        RegCloseKey(Create(root, path.c_str()));
        ensure();
        break;
      }
      case 1: {
        std::string data;
        // The data is 0 to 6 random bytes under any of the five types, including REG_SZ without a
        // terminator.
        for (int n = static_cast<int>(rng() % 7); n > 0; --n) data.push_back(static_cast<char>(rng() % 256));
        DWORD type = types[rng() % 5];
        HKEY key = Create(root, path.c_str());
        ASSERT_EQ(Set(key, value_name.c_str(), type, data), ERROR_SUCCESS);
        RegCloseKey(key);
        model::Key* k = ensure();
        bool found = false;
        // An existing value is replaced in place, keeping its first spelling and position; a new
        // name goes last.
        for (model::Value& v : k->values) {
          if (model::Lower(v.name) == model::Lower(value_name)) {
            v.type = type;
            v.data = data;
            found = true;
          }
        }
        if (!found) k->values.push_back({value_name, type, data});
        break;
      }
      case 2: {
        HKEY key;
        // Opening must succeed exactly when the model has the key. A value delete is then expected
        // to succeed only if the model held that value.
        LONG r = Open(root, path.c_str(), &key);
        ASSERT_EQ(r, node ? ERROR_SUCCESS : static_cast<LONG>(ERROR_FILE_NOT_FOUND)) << path;
        if (node == nullptr) break;
        bool has = false;
        for (auto it = node->values.begin(); it != node->values.end(); ++it) {
          if (model::Lower(it->name) == model::Lower(value_name)) {
            node->values.erase(it);
            has = true;
            break;
          }
        }
        EXPECT_EQ(RegDeleteValueA(key, value_name.c_str()), has ? ERROR_SUCCESS : static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        RegCloseKey(key);
        break;
      }
      case 3: {
        // A missing key gives not found, and a key with children gives access denied. Values never
        // block a delete.
        LONG expected = node == nullptr             ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                        : !node->children.empty() ? static_cast<LONG>(ERROR_ACCESS_DENIED)
                                                  : ERROR_SUCCESS;
        ASSERT_EQ(RegDeleteKeyA(root, path.c_str()), expected) << path;
        // Removes the key from its parent, found by the lower-case form of the last name.
        if (expected == ERROR_SUCCESS) parent->children.erase(model::Lower(parts.back()));
        break;
      }
    }
    // The whole tree under base is compared after every step, and the first mismatch stops the
    // test with the step's number.
    std::string seen, expected;
    DumpTree(root, base, &seen);
    model::Dump(tree, base, &expected);
    ASSERT_EQ(seen, expected) << "after step " << step;
  }
  std::string expected;
  model::Dump(tree, base, &expected);
  std::string out;
  // A new process dumps the same tree, which must equal the model's final dump.
  Child child("dump_tree", {base});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.RemainingOutput(), expected);
  RegCloseKey(root);
}

}  // namespace
