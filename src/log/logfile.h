#pragma once
// The system side of the log: opening its file and the local time of a line.
#include <ctime>
#include <string>

namespace yarvo {

// Opens path for appending, owner-only, and empties it; -1 unless it is our
// own plain file (never a link, a FIFO or a name with a second link).
int openLogFile(const std::string& path);

// Closes fd, renames our file at path to path + ".1" (replacing whatever
// had that name: a link there is replaced, never followed) and opens a new
// path as openLogFile does. When the rename cannot be done the file is
// emptied instead, so the bound holds either way. -1 when no file could be
// opened again.
int rotateLogFile(int fd, const std::string& path);

std::tm localTime(std::time_t t);

}  // namespace yarvo
