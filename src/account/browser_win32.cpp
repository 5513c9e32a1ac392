// Opening the start URL in the user's default browser on Windows, the way
// the shell's own URL handler does it.
#include <windows.h>

#include <string>

#include "account/account.h"

namespace yarvo {

Error openStartURL(const std::string& url) {
  std::string cmd = "rundll32 url.dll,FileProtocolHandler " + url;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return Error::of("rundll32 could not be started");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error::none();
}

}  // namespace yarvo
