// The flat notes API: each function forwards to one QORNVDB method.
#include "nvdbx/nvdbx.h"

#include <new>

#include "notesdb/qornvdb.h"
#include "notesdb/settings.h"
#include "win32/profile.h"

namespace {

// The window last given to SetHandle, the same value as written to win.ini,
// and that window's system menu.
HWND g_window = nullptr;
DWORD g_window_value = 0;
HMENU g_system_menu = nullptr;

}  // namespace

NVDBX_API NVDBHANDLE QORNVDBConstructor1() { return new (std::nothrow) QORNVDB(); }

NVDBX_API NVDBHANDLE QORNVDBConstructor2(const char* app_name, const char* db_dir) {
  return new (std::nothrow) QORNVDB(app_name, db_dir);
}

NVDBX_API NVDBHANDLE QORNVDBConstructor3(const char* app_name, const char* db_dir,
                                         int32_t delete_on_destroy) {
  return new (std::nothrow) QORNVDB(app_name, db_dir, delete_on_destroy);
}

NVDBX_API void QORNVDBDestructor(NVDBHANDLE db) { delete db; }

NVDBX_API void StartDB(const char* name, NVDBHANDLE db) { db->StartDB(name); }
NVDBX_API void TerminateDB(int32_t compact, NVDBHANDLE db) { db->TerminateDB(compact); }
NVDBX_API int32_t InitDB(NVDBHANDLE db) { return db->InitDB(); }
NVDBX_API int32_t BackupNotes(char* target, NVDBHANDLE db) { return db->BackupNotes(target); }
NVDBX_API int32_t FindFirstKey(NVDBHANDLE db) { return db->FindFirstKey(); }
NVDBX_API int32_t FindNextKey(NVDBHANDLE db) { return db->FindNextKey(); }
NVDBX_API int32_t SetKey(const char* key, NVDBHANDLE db) { return db->SetKey(key); }
NVDBX_API void GetKey(char* out, NVDBHANDLE db) { db->GetKey(out); }
NVDBX_API char* GetKeyRef(NVDBHANDLE db) { return db->GetKey(); }
NVDBX_API void EditKey(const char* new_key, NVDBHANDLE db) { db->EditKey(new_key); }
NVDBX_API int32_t SetNote(NVDBHANDLE db) { return db->SetNote(); }
NVDBX_API char* GetNote(char* out, NVDBHANDLE db) { return db->GetNote(out); }
NVDBX_API char* GetNoteRef(NVDBHANDLE db) { return db->GetNote(); }
NVDBX_API int32_t GetNoteLength(NVDBHANDLE db) { return db->GetNoteLength(); }
NVDBX_API int32_t EditNote(const char* key, const char* note, NVDBHANDLE db) {
  return db->EditNote(key, note);
}
NVDBX_API int32_t DelNote(const char* key, NVDBHANDLE db) { return db->DelNote(key); }
NVDBX_API void DelCurrentNote(NVDBHANDLE db) { db->DelNote(); }
NVDBX_API char* GetDBPath(NVDBHANDLE db) { return db->GetDBPath(); }
NVDBX_API DWORD GetNotesLocationX() { return GetNotesLocation(); }
NVDBX_API void BrowseDirectoriesX(char* output, const char* title) {
  BrowseDirectories(output, title);
}
NVDBX_API int32_t GetStatus() { return 0; }

NVDBX_API int32_t SetHandle(HWND window) {
  g_window = window;
  g_window_value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(window));
  WritePrivateProfileStructA(nvnotes::kExplorerSection, nvnotes::kIpcEntry, &g_window_value,
                             sizeof g_window_value, nullptr);
  g_system_menu = GetSystemMenu(window, FALSE);
  if (g_system_menu == nullptr) return 0;

  char text[] = "Backup Notes";
  MENUITEMINFOA item = {};
  item.cbSize = sizeof item;
  item.fMask = MIIM_TYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_DATA;
  item.fType = MFT_STRING;
  item.fState = 0;
  item.wID = kBackupNotesCommand;
  item.dwTypeData = text;
  item.cch = sizeof text - 1;
  InsertMenuItemA(g_system_menu, 0, TRUE, &item);

  MENUITEMINFOA separator = {};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_TYPE;
  separator.fType = MFT_SEPARATOR;
  return InsertMenuItemA(g_system_menu, 2, TRUE, &separator) ? 1 : 0;
}
