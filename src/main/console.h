#pragma once
// The help and option errors, printed where the user who started the
// program sees them. yarvo.exe is a GUI program, so a start from cmd gives
// it no standard handles; it then writes into the console of whoever
// started it (console_win32.cpp). Elsewhere stdout and stderr are the
// terminal's already.
#include <cstdio>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace yarvo {

// tellTerminal: a line meant for a person at a terminal only, so that a
// start from a script, a log or a login entry writes nothing (standard
// error first, else standard output, whichever is a terminal; on Windows a
// console handle or the starter's console).
#if defined(_WIN32)
void printForStarter(const std::string& out, const std::string& err);
void tellTerminal(const std::string& line);
#else
inline void printForStarter(const std::string& out, const std::string& err) {
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
}
inline void tellTerminal(const std::string& line) {
  FILE* to = ::isatty(STDERR_FILENO) ? stderr : ::isatty(STDOUT_FILENO) ? stdout : nullptr;
  if (!to) return;
  std::fputs((line + "\n").c_str(), to);
  std::fflush(to);
}
#endif

}  // namespace yarvo
