#pragma once
// The program's log: one plain line per event, no levels.
//
// Each line reads "2024/05/17 14:03:09 message" in local time. Until
// logOpen succeeds (or when it fails) lines go to standard error. Every
// function here may be called from any thread at any time.
#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace yarvo {

// Empties (or creates) the file with owner-only read and write and sends
// every later line there; on failure lines keep going to standard error.
// Returns false when the file could not be opened.
bool logOpen(const std::string& path);

void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// The line as written for a message at local time t (with its line feed).
std::string logFormat(const std::tm& t, std::string_view msg);

}  // namespace yarvo
