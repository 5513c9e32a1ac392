#pragma once
// The help and option errors, printed where the user who started the
// program sees them. yarvo.exe is a GUI program, so a start from cmd gives
// it no standard handles; it then writes into the console of whoever
// started it (console_win32.cpp). Elsewhere stdout and stderr are the
// terminal's already.
#include <cstdio>
#include <string>

namespace yarvo {

#if defined(_WIN32)
void printForStarter(const std::string& out, const std::string& err);
#else
inline void printForStarter(const std::string& out, const std::string& err) {
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
}
#endif

}  // namespace yarvo
