/// @file
/// Where a program keeps its ini file.
#pragma once

#include <string>

namespace nuv {

/// The per-user local application-data folder ($XDG_CONFIG_HOME, else ~/.config) with
/// subFolder appended, created with its missing parents; empty on any failure.
std::string GetLocalAppDataFolder(const std::string& subFolder);
/// `<local application-data folder>/NUV/<program name>.ini`, or, when that folder cannot
/// be had, the program's own path with the extension ".ini".
std::string DefaultIniFileName();

}  // namespace nuv
