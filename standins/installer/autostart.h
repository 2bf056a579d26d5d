// Starting the programs of the Run keys at login on a Linux desktop.
//
// The installer writes two entries that both run "nvinstall --run-startup"
// with the machine's NIVORAS_ROOT:
//   $XDG_CONFIG_HOME/systemd/user/nivoras.service       (enabled through the
//       default.target.wants/nivoras.service link, as systemctl would)
//   $XDG_CONFIG_HOME/autostart/nivoras.desktop           (desktop sessions)
// XDG_CONFIG_HOME defaults to ~/.config. Whichever starts first runs the
// programs; the other finds the machine's start-up lock taken and ends.
#pragma once

#include <string>
#include <vector>

namespace nvinstall {

// The folder the entries go to.
std::string ConfigHome();

// Writes or refreshes both entries; lines describing what was done are
// appended to *report. False (with a line saying why) when a file could not
// be written.
bool WriteAutostart(const std::string& installer_path, const std::string& machine_root,
                    std::vector<std::string>* report);
// Removes both entries (missing ones are fine).
void RemoveAutostart(std::vector<std::string>* report);

// Starts every program named by the values of HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER ...\CurrentVersion\Run (without a shell) and waits for
// them. Returns the exit status for nvinstall.
int RunStartup();

}  // namespace nvinstall
