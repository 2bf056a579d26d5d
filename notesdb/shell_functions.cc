// The free functions exported beside QORNVDB: BrowseDirectories (the folder
// picker) and Explore (opening a file or folder). Both are the platform's
// shell calls; failures are traced there.
#include <strings.h>

#include <cstdio>

#include "notesdb/qornvdb.h"
#include "win32/shell.h"
#include "win32/user.h"

void BrowseDirectories(char* output, const char* title) {
  if (output == nullptr) return;
  output[0] = '\0';
  BROWSEINFOA info{};  // no owner, no root, no callback, no display-name buffer
  info.lpszTitle = title;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  PIDLIST_ABSOLUTE folder = SHBrowseForFolderA(&info);
  if (folder == nullptr) return;  // cancelled
  char path[MAX_PATH];
  if (SHGetPathFromIDListA(folder, path)) snprintf(output, QORNVDB::kTextSize, "%s", path);
  ILFree(folder);
}

void Explore(const char* file, const char* verb) {
  if (file == nullptr) return;
  // A folder is explored by opening it: the desktop's opener shows it.
  bool plain = verb == nullptr || verb[0] == '\0' || strcasecmp(verb, "explore") == 0;
  ShellExecuteA(nullptr, plain ? "open" : verb, file, nullptr, nullptr, SW_SHOWNORMAL);
}
