/*
 * Service-control helpers for the NVSYS driver entry, and NotesTable, which opens one notes table
 * through QORNVDB, reads keys and notes, and terminates it once.
 */
#include "monitor_observer.h"

#include "win32/services.h"

namespace nvmon_test {

void RemoveDriverService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceA(manager, "NVSYS", SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

bool DriverServiceExists() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceA(manager, "NVSYS", SERVICE_QUERY_STATUS);
  bool exists = service != nullptr;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return exists;
}

NotesTable::NotesTable(char drive, const char* app_name)
    : dir_{drive, ':', '\0'}, db_(app_name, drive == 0 ? nullptr : dir_) {
  db_.StartDB("nv");
  open_ = true;
}

NotesTable::~NotesTable() {
  try {
    Close();
  } catch (const QORNVDBException&) {
  }
}

void NotesTable::Close() {
  if (!open_) return;
  // open_ is cleared before TerminateDB so a terminate that throws is not tried again by the
  // destructor.
  open_ = false;
  db_.TerminateDB(0);
}

Notes NotesTable::All() {
  Notes notes;
  for (int rc = db_.FindFirstKey(); rc == 1; rc = db_.FindNextKey()) {
    notes[db_.GetKey()] = db_.GetNote();
  }
  return notes;
}

std::optional<std::string> NotesTable::NoteOf(const std::string& key) {
  // Only the return value 2 is taken as the key being present.
  if (db_.SetKey(key.c_str()) != 2) return std::nullopt;
  return std::string(db_.GetNote());
}

}  // namespace nvmon_test
