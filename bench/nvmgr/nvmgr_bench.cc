// nvmgr_bench: what a shell does with the shell extension when it lists a
// folder of noted files in its details view, and when the mouse rests on an
// item.
//
//   nvmgr_bench [FILES]   (default 10000; uses a private machine root)
//
// Column: one extension object, one IColumnProvider::GetItemData per row
// (the shell asks each row's cell once), timed until every row is filled;
// goal <= 300 ms for 10,000 rows. The store's reads per row are the
// process's read system calls (/proc/self/io, syscr) during the listing,
// divided by the rows.
// Info tip: as the shell makes it, a new object per hover: CoCreateInstance,
// IPersistFile::Load of the item's path, IQueryInfo::GetInfoTip, release;
// goal <= 1 ms from hover to text.
// Every cell and tip is checked after the timed spans; a wrong one ends the
// run with exit code 1.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notesdb/note_unit.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "nvplat/com.h"
#include "nvplat/machine.h"
#include "win32/objbase.h"
#include "win32/oleauto.h"
#include "win32/registry.h"
#include "win32/shobjidl.h"
#include "win32/winnls.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BinFolder() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// Read system calls of this process so far.
long ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscr:") return value;
  }
  return -1;
}

std::u16string Wide(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

std::string Path(long i) { return "C:\\listing\\file-" + std::to_string(i) + ".txt"; }
std::string Note(long i) { return "note of file " + std::to_string(i) + ": call back on Tuesday"; }

bool Fail(const std::string& why) {
  fprintf(stderr, "nvmgr_bench: %s\n", why.c_str());
  return false;
}

// The notes of every file, written in units of 500 changes.
bool WriteNotes(long files) {
  try {
    QORNVDB db;
    db.StartDB(nvnotes::kDefaultTable);
    for (long i = 0; i < files;) {
      nvnotes::NoteUnit unit(&db);
      for (long end = std::min(files, i + 500); i < end; ++i) {
        if (db.EditNote(Path(i).c_str(), Note(i).c_str()) != 1) return Fail("cannot store a note");
      }
      if (!unit.End()) return Fail("cannot store the notes");
    }
    db.TerminateDB(0);
  } catch (const QORNVDBException& e) {
    return Fail(e.text);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printf("usage: nvmgr_bench [FILES]   (default 10000)\n");
    return 0;
  }
  long files = argc > 1 ? atol(argv[1]) : 10000;
  if (files <= 0) {
    fprintf(stderr, "nvmgr_bench: FILES must be a positive number\n");
    return 2;
  }
  char dir[] = "/tmp/nvmgr_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string root = std::string(dir) + "/root", c = std::string(dir) + "/c";
  for (const std::string& d : {root, c, c + "/Windows", c + "/Windows/System32"}) {
    std::filesystem::create_directories(d);
  }
  setenv("NIVORAS_ROOT", root.c_str(), 1);
  nvplat::ResetMachineCache();
  nvplat::WriteDriveMap({{'C', nvplat::DriveType::kFixed, c}}, "C:\\Windows\\System32");
  int status = 0;
  auto done = [&](int code) {
    std::filesystem::remove_all(dir);
    return code;
  };

  // The extension registered as the installer registers it (the built
  // library by its host path).
  std::string library = BinFolder() + "/libnvmgr.so";
  HKEY key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, nvnotes::kShellExtServerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    Fail("cannot register the extension");
    return done(1);
  }
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(library.c_str()),
                 static_cast<DWORD>(library.size() + 1));
  RegCloseKey(key);
  fprintf(stderr, "writing %ld notes...\n", files);
  if (!WriteNotes(files)) return done(1);

  std::vector<std::u16string> paths;
  for (long i = 0; i < files; ++i) paths.push_back(Wide(Path(i)));
  const GUID clsid = *nvplat::GuidFromString(nvnotes::kShellExtClsid);
  CoInitialize(nullptr);
  IColumnProvider* column = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IColumnProvider,
                              reinterpret_cast<void**>(&column)))) {
    Fail("the extension cannot be created (is libnvmgr.so built?)");
    return done(1);
  }

  // --- the column: every row's cell, in the listing's order -----------------
  SHCOLUMNINIT init{};
  column->Initialize(&init);
  SHCOLUMNINFO info{};
  column->GetColumnInfo(0, &info);
  std::vector<VARIANT> cells(static_cast<size_t>(files));
  std::vector<HRESULT> results(static_cast<size_t>(files));
  SHCOLUMNDATA data{};
  long reads_before = ReadCalls();
  long reads_overhead = ReadCalls() - reads_before;  // the counter's own read
  reads_before = ReadCalls();
  auto start = Clock::now();
  for (long i = 0; i < files; ++i) {
    const std::u16string& p = paths[static_cast<size_t>(i)];
    std::copy(p.begin(), p.end() + 1, data.wszFile);
    VariantInit(&cells[static_cast<size_t>(i)]);
    results[static_cast<size_t>(i)] = column->GetItemData(&info.scid, &data, &cells[static_cast<size_t>(i)]);
  }
  double column_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  long reads = ReadCalls() - reads_before - reads_overhead;
  for (long i = 0; i < files; ++i) {
    VARIANT& v = cells[static_cast<size_t>(i)];
    if (results[static_cast<size_t>(i)] != S_OK || v.vt != VT_BSTR ||
        std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) != Wide(Note(i))) {
      Fail("row " + std::to_string(i) + " has a wrong cell");
      status = 1;
      break;
    }
  }
  for (VARIANT& v : cells) VariantClear(&v);
  column->Release();

  // --- the info tip: a new object per hover ---------------------------------
  const long hovers = std::min(files, 2000L);
  std::vector<std::u16string> tips(static_cast<size_t>(hovers));
  start = Clock::now();
  for (long i = 0; i < hovers; ++i) {
    IQueryInfo* tip = nullptr;
    IPersistFile* file = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IQueryInfo, reinterpret_cast<void**>(&tip));
    tip->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    file->Load(reinterpret_cast<LPCOLESTR>(paths[static_cast<size_t>(i)].c_str()), STGM_READ);
    LPWSTR text = nullptr;
    if (tip->GetInfoTip(0, &text) == S_OK) tips[static_cast<size_t>(i)] = text;
    CoTaskMemFree(text);
    file->Release();
    tip->Release();
  }
  double tip_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                  static_cast<double>(hovers);
  for (long i = 0; i < hovers && status == 0; ++i) {
    if (tips[static_cast<size_t>(i)] != paths[static_cast<size_t>(i)]) {
      Fail("tip " + std::to_string(i) + " is wrong");
      status = 1;
    }
  }
  CoFreeUnusedLibraries();
  CoUninitialize();

  printf("Nivoras column over %ld noted files, info tip (mean of %ld hovers)\n", files, hovers);
  printf("  %-36s %10.1f ms   goal <= 300 ms  %s\n", "every row's cell filled", column_ms,
         column_ms <= 300 ? "met" : "MISSED");
  printf("  %-36s %10.2f us\n", "one row", column_ms * 1000 / static_cast<double>(files));
  printf("  %-36s %10.2f\n", "store reads per row (read calls)",
         static_cast<double>(reads) / static_cast<double>(files));
  printf("  %-36s %10.3f ms   goal <= 1 ms    %s\n", "info tip, hover to text", tip_ms,
         tip_ms <= 1 ? "met" : "MISSED");
  return done(status);
}
