// Starting the installed programs at login on a Linux desktop.
//
// The installer writes the login entries of nvremove/login_entries.h: the
// monitor NVMon.exe (restarted by systemd when it fails, not after a stop)
// and the dialog hook host NVDlg.exe (once installed; started only while it
// exists), both
// from the machine's system directory with the machine's NIVORAS_ROOT; never
// a program of the build tree.
#pragma once

#include <string>
#include <vector>

namespace nvinstall {

// Writes or refreshes the login entries for the programs installed in
// system_host_dir (a host path): the monitor's, and the dialog host's when
// with_dialogs (it is installed; else an old entry of it is removed). Lines
// describing what was done are appended to *report. False (with a line
// saying why) when a file could not be written.
bool WriteAutostart(const std::string& system_host_dir, const std::string& machine_root,
                    bool with_dialogs, std::vector<std::string>* report);
// Removes the entries (missing ones are fine).
void RemoveAutostart(std::vector<std::string>* report);

// Starts every program named by the values of HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER ...\CurrentVersion\Run (without a shell) and waits for
// them, one runner per machine. Returns the exit status for nvinstall.
int RunStartup();

}  // namespace nvinstall
