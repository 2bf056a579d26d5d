// Helpers shared by the notes database's tests (header-only, so that the
// library's source glob never picks them up).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notesdb/isam_table.h"
#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "recordstore/isam_verify.h"
#include "win32/base.h"
#include "win32/profile.h"
#include "win32/registry.h"

namespace nvnotes_test {

inline std::vector<DWORD>& Pauses() {
  static std::vector<DWORD> pauses;
  return pauses;
}

// Replaces the 10-second retry pause with one that only records its
// argument, for the life of the object.
class QuickRetries {
 public:
  QuickRetries() {
    Pauses().clear();
    previous_ = nvnotes::SetRetrySleep([](DWORD ms) { Pauses().push_back(ms); });
  }
  ~QuickRetries() { nvnotes::SetRetrySleep(previous_); }

 private:
  nvnotes::RetrySleepFn previous_;
};

// The data of HKLM\<key>\<value>; false when it cannot be read.
inline bool ReadRegistry(const char* key, const char* value, std::string* data, DWORD* type) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  char buffer[1024];
  DWORD size = sizeof buffer;
  LONG rc = RegQueryValueExA(handle, value, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return false;
  data->assign(buffer, size);
  return true;
}

inline void WriteRegistryText(const char* key, const char* value, const std::string& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(handle, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() + 1));
  RegCloseKey(handle);
}

inline void WriteStatus(DWORD value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nvnotes::kStatusKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(handle, nvnotes::kStatusValue, 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(handle);
}

// "status" under the Status key, or -1 when missing.
inline long long Status() {
  std::string data;
  DWORD type = 0;
  if (!ReadRegistry(nvnotes::kStatusKey, nvnotes::kStatusValue, &data, &type)) return -1;
  if (type != REG_DWORD || data.size() != 4) return -2;
  DWORD value;
  memcpy(&value, data.data(), 4);
  return value;
}

// win.ini [Nivoras] MODIFIED, "" when missing.
inline std::string Modified() {
  char buffer[32] = {};
  GetProfileStringA(nvnotes::kProfileSection, nvnotes::kModifiedEntry, "", buffer, sizeof buffer);
  return buffer;
}

// Checks the object's open table on disk with the store's verifier: slots,
// free space, every key of every index; `records` is the expected count.
inline void ExpectSoundTable(QORNVDB& db, int records) {
  nvstore::DatabaseCheck check;
  EXPECT_EQ(nvstore::VerifyDatabase(db.table->database, &check), 1);
  for (const std::string& problem : check.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(check.records, records);
  EXPECT_EQ(check.index_entries, records);  // one key each in "INDX_Path,U"
}

// Runs body, which must throw QORNVDBException; returns it.
template <typename F>
QORNVDBException ExpectThrows(F body) {
  try {
    body();
  } catch (const QORNVDBException& e) {
    return e;
  }
  ADD_FAILURE() << "no QORNVDBException";
  return QORNVDBException(0, 0, "");
}

}  // namespace nvnotes_test
