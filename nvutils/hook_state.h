// The per-process state of the dialog hook and the calls its parts share.
//
// Every process that loads the library has its own copy of this state; it
// is used only on the threads that own the windows the hook serves and is
// not locked (a process's file dialogs and folder windows run on its UI
// thread). The hook handle, shared by all processes, is in the library's
// shared section (hook.cc).
#pragma once

#include <string>

#include "notesdb/qornvdb.h"
#include "win32/commctrl.h"
#include "win32/user.h"

namespace nvutils {

struct ProcessState {
  HINSTANCE instance = nullptr;
  // The main notes database "nv" (opened at load) and one database per
  // removable drive letter, made on first use; `current` is the one the last
  // ChooseDatabase picked.
  QORNVDB* main_db = nullptr;
  QORNVDB* removable[26] = {};
  QORNVDB* current = nullptr;
  // State images given to a dialog's list: icon 103, then the mark (icon
  // 105) at note_image.
  HIMAGELIST images = nullptr;
  int note_image = 1;
  bool state_images_given = false;
  // The taken-over file dialog and its list's parent (null when none), with
  // their former procedures; the one former procedure of every taken-over
  // folder-window list parent.
  HWND dialog = nullptr;
  WNDPROC dialog_proc = nullptr;
  HWND list_parent = nullptr;
  WNDPROC list_parent_proc = nullptr;
  WNDPROC explorer_proc = nullptr;
  HWND list_view = nullptr;  // the last list view whose creation was seen
  // The note window beside the dialog and its edit field.
  HWND note_window = nullptr;
  HWND note_field = nullptr;
  std::string last_folder;  // the folder the dialog last reported
};

ProcessState& State();

// --- Notes (notes.cc) -------------------------------------------------------
// Picks the database for a path's first character (the drive's own table on
// a removable drive, else the main one) and makes it current; whether it is
// open. A failure to open is shown in a message box and gives false.
bool ChooseDatabase(char first);
// The note of `path` into *note; false when it has none or cannot be read.
// Paths longer than a file-system path (MAX_PATH - 1) have no note here.
bool LookUpNote(const std::string& path, std::string* note);
// Whether `path` has a note (cheaper: the note is not read).
bool HasNote(const std::string& path);
// Stores `note` under `path`; false (after telling the person in a box)
// when it could not be stored.
bool StoreNote(const std::string& path, const std::string& note);
// Leaves `path` in SaveAs "FileSpec" for the monitor.
void HandOverToMonitor(const std::string& path);
// "folder\name", or "foldername" when the folder ends with a backslash.
std::string PathIn(const std::string& folder, const std::string& name);

// --- Windows (windows.cc) ---------------------------------------------------
LRESULT CALLBACK NoteWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK DialogListParentProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK ExplorerListParentProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

}  // namespace nvutils
