// Paths given on nvexp's command line.
#pragma once

#include <optional>
#include <string>

namespace nvexp {

// A command-line path as a full drive path: a drive path ("C:\docs\a.txt",
// "c:/docs/a.txt") is normalised; anything else is a host path, taken
// relative to the working directory, that must lie on a mapped drive.
// nullopt when it cannot be a drive path.
std::optional<std::string> DrivePathOf(const std::string& arg);
// DrivePathOf with a message on stderr when it fails.
std::optional<std::string> DrivePathArg(const std::string& arg);
// True when `arg` is written as a drive path ("C:..."), not as a host path.
bool IsDriveForm(const std::string& arg);

// The last component of a drive path ("C:\docs\a.txt" -> "a.txt").
std::string BaseName(const std::string& drive_path);

}  // namespace nvexp
