#pragma once
// The system side of the log: opening its file and the local time of a line.
#include <ctime>
#include <string>

namespace yarvo {

// Opens path for appending, owner-only, and empties it; -1 unless it is our
// own plain file (never a link, a FIFO or a name with a second link).
int openLogFile(const std::string& path);

std::tm localTime(std::time_t t);

}  // namespace yarvo
