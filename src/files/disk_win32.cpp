#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "files/disk.h"
#include "log/utf16.h"

namespace yarvo::disk {

const char kSep = '\\';

namespace {
constexpr const char* kExists = "file exists";

// Our strings are UTF-8; the file system wants UTF-16. A name that is not
// well-formed UTF-8 is refused rather than mended (log/utf16.h).
std::optional<std::wstring> wide(const std::string& s) {
  auto u = utf16Name(s);
  if (!u) return std::nullopt;
  return std::wstring(u->begin(), u->end());
}
constexpr const char* kBadName = "invalid UTF-8 in file name";

Error sysError(int e) {
  if (e == EEXIST) return Error::of(kExists, errKind::exists);
  return Error::of(std::strerror(e));
}
}  // namespace

Result<int> createNew(const std::string& path) {
  auto w = wide(path);
  if (!w) return {-1, Error::of(kBadName)};
  // _O_EXCL refuses anything already there, a link included.
  int f = ::_wopen(w->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
  if (f < 0) return {-1, sysError(errno)};
  return {f, Error::none()};
}

bool isExists(const Error& e) { return e.is(errKind::exists); }

Result<std::size_t> writeAll(int f, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto want = static_cast<unsigned>(std::min<std::size_t>(data.size() - done, 1u << 30));
    int n = ::_write(f, data.data() + done, want);
    if (n < 0) return {done, sysError(errno)};
    if (n == 0) return {done, Error::of("short write")};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error::none()};
}

Error close(int f) {
  if (f < 0) return Error::none();
  if (::_close(f) != 0) return sysError(errno);
  return Error::none();
}

void remove(const std::string& path) {
  if (auto w = wide(path); w && !w->empty()) ::_wunlink(w->c_str());
}

Probe probe(const std::string& path) {
  auto w = wide(path);
  if (!w) return Probe::unknown;
  DWORD a = ::GetFileAttributesW(w->c_str());
  if (a != INVALID_FILE_ATTRIBUTES) return Probe::present;
  DWORD e = ::GetLastError();
  return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? Probe::absent : Probe::unknown;
}

void makeDirs(const std::string& path) {
  auto w = wide(path);
  if (!w) return;  // the file made in it then fails with the reason
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || ((path[i] == '\\' || path[i] == '/') && i > 0 && path[i - 1] != ':'))
      if (auto part = wide(path.substr(0, i))) ::CreateDirectoryW(part->c_str(), nullptr);
  }
}

}  // namespace yarvo::disk
