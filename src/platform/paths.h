#pragma once
// Where the program keeps its files, and facts about this machine and this
// process that start-up needs. Plain blocking calls; any thread.
#include <string>
#include <string_view>

#include "task/error.h"

namespace yarvo {

// The per-user settings folder: %APPDATA% on Windows; $XDG_CONFIG_HOME (when
// absolute), else ~/.config, on Linux. Empty when it cannot be determined.
std::string userConfigDir();

// userConfigDir() joined with "Yarvo", or "Yarvo" relative to the current
// directory when there is no such folder.
std::string defaultDataDir();

// How the default data folder is named in the usage text.
std::string defaultDataDirHelp();

// Creates dir and every missing parent, each new one owner-only.
Error makeDirs(const std::string& dir);

// Replaces path with data through a temporary file in the same folder and a
// rename, owner read/write only: a crash or a full disk leaves either the
// old file or the new one, never half of one.
Error writeFileAtomic(const std::string& path, std::string_view data);

// The computer's host name; empty when unknown.
std::string hostName();

// The running executable's absolute path, as the system reports it.
std::string executablePath();

}  // namespace yarvo
