#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "log/log.h"
#include "log/logfile.h"
#include "log/utf16.h"

namespace yarvo {

int openLogFile(const std::string& path) {
  // A name that is not well-formed UTF-8 is refused (log/utf16.h).
  auto name = utf16Name(path);
  if (!name) return -1;
  std::wstring w(name->begin(), name->end());
  // Opened through a handle first: an existing name must be a plain file
  // with one link and no reparse point behind it, as on Linux. The data
  // folder is the user's own, so its ACL keeps the file to this user.
  HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || info.nNumberOfLinks != 1 ||
      !::SetEndOfFile(h)) {
    ::CloseHandle(h);
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

int rotateLogFile(int fd, const std::string& path) {
  // Closed first: Windows renames a file only when every handle open on it
  // allows that, and a reader (an editor, a tail) may well not; then the
  // move fails and openLogFile empties the file instead.
  ::_close(fd);
  if (auto name = utf16Name(path)) {
    std::wstring from(name->begin(), name->end()), to = from + L".1";
    ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return openLogFile(path);
}

bool stderrIsJournal() { return false; }

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

}  // namespace yarvo
