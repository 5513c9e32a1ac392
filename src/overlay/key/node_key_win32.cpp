// The node's key and token on Windows. The state folder sits in the user's
// %APPDATA%, whose ACL already keeps it to this user, so there are no mode
// bits to set; names are UTF-16 at the system boundary.
#include <windows.h>

#include <cstring>

#include "overlay/key/node_key.h"
#include "overlay/key/node_key_text.h"
#include "platform/win32/wide_win32.h"

namespace yarvo {

namespace {

using nodekey::kKeyText;
using nodekey::kMaxToken;

// A name that is not well-formed UTF-8 becomes the empty name, which every
// file call here refuses with an error (log/utf16.h: names are never mended).
std::wstring wide(const std::string& s) { return win::wideName(s).value_or(std::wstring()); }

std::string sysErr(DWORD e = ::GetLastError()) {
  char buf[256] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf,
                             sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.')) buf[--n] = 0;
  return n ? std::string(buf, n) : "error " + std::to_string(e);
}

// A plain file's first bytes (never through a link or reparse point);
// -1 with the error when it cannot be read.
long readSmall(const std::string& path, char* buf, std::size_t size, DWORD& err) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    ::CloseHandle(h);
    err = ERROR_INVALID_DATA;
    return -1;
  }
  DWORD n = 0;
  BOOL ok = ::ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr);
  err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  return ok ? static_cast<long>(n) : -1;
}

// Writes data whole to a new file tmp (which must not exist) and flushes it.
bool writeNew(const std::string& tmp, const char* data, std::size_t size, DWORD& err) {
  HANDLE h = ::CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    return false;
  }
  DWORD n = 0;
  bool ok = ::WriteFile(h, data, static_cast<DWORD>(size), &n, nullptr) && n == size && ::FlushFileBuffers(h);
  err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ::DeleteFileW(wide(tmp).c_str());
  return ok;
}

bool makeFolder(const std::string& dir, std::string& why) {
  if (!::CreateDirectoryW(wide(dir).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    why = "cannot make the folder " + dir + ": " + sysErr();
    return false;
  }
  DWORD a = ::GetFileAttributesW(wide(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = dir + " is not a folder";
    return false;
  }
  return true;
}

Result<overlay::SecretKey> readKey(const std::string& path) {
  Result<overlay::SecretKey> r;
  char text[kKeyText + 2];
  DWORD err = 0;
  long n = readSmall(path, text, sizeof text, err);
  if (n < 0 && err != ERROR_INVALID_DATA) {
    r.err = Error::of("cannot open the node key " + path + ": " + sysErr(err));
    return r;
  }
  if (n < 0) {
    r.err = Error::of("the node key " + path + " is not a regular file");
    return r;
  }
  return nodekey::parseKey(text, sizeof text, n, path);
}

std::string tmpName(const std::string& path) { return path + ".new-" + std::to_string(::GetCurrentProcessId()); }

}  // namespace

Result<overlay::SecretKey> loadOrMakeNodeKey(const std::string& stateDir) {
  Result<overlay::SecretKey> r;
  std::string why;
  if (!makeFolder(stateDir, why)) {
    r.err = Error::of(why);
    return r;
  }
  std::string path = nodekey::keyPath(stateDir);
  if (::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return readKey(path);

  // Written whole under a name of its own, then hard-linked into place: a
  // key file is never seen half written, and when another process links
  // its key first, both use that one.
  char text[kKeyText + 1];
  overlay::SecretKey k = nodekey::makeKey(text);
  std::string tmp = tmpName(path);
  ::DeleteFileW(wide(tmp).c_str());
  DWORD err = 0;
  bool wrote = writeNew(tmp, text, sizeof text, err);
  overlay::wipe(text, sizeof text);
  if (!wrote) {
    r.err = Error::of("cannot write the node key " + tmp + ": " + sysErr(err));
    return r;
  }
  BOOL linked = ::CreateHardLinkW(wide(path).c_str(), wide(tmp).c_str(), nullptr);
  DWORD linkErr = ::GetLastError();
  ::DeleteFileW(wide(tmp).c_str());
  if (!linked && linkErr != ERROR_ALREADY_EXISTS && linkErr != ERROR_FILE_EXISTS) {
    r.err = Error::of("cannot write the node key " + path + ": " + sysErr(linkErr));
    return r;
  }
  if (!linked) return readKey(path);  // another process made it first
  r.value = k;
  return r;
}

Result<std::string> loadNodeToken(const std::string& stateDir) {
  Result<std::string> r;
  std::string path = nodekey::tokenPath(stateDir);
  char text[kMaxToken + 2];
  DWORD err = 0;
  long n = readSmall(path, text, sizeof text, err);
  if (n < 0) {
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_INVALID_DATA)
      r.err = Error::of("cannot open the node token " + path + ": " + sysErr(err));
    return r;
  }
  std::string t = nodekey::parseToken(text, sizeof text, n);
  if (t.empty()) {
    ::DeleteFileW(wide(path).c_str());
    return r;
  }
  r.value = std::move(t);
  return r;
}

Error saveNodeToken(const std::string& stateDir, const std::string& token) {
  if (!nodekey::tokenText(token)) return Error::of("the coordination server gave a node token that is not one");
  std::string why;
  if (!makeFolder(stateDir, why)) return Error::of(why);
  std::string path = nodekey::tokenPath(stateDir);
  std::string tmp = tmpName(path);
  ::DeleteFileW(wide(tmp).c_str());
  std::string text = token + "\n";
  DWORD err = 0;
  if (!writeNew(tmp, text.data(), text.size(), err))
    return Error::of("cannot write the node token " + tmp + ": " + sysErr(err));
  if (!::MoveFileExW(wide(tmp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = ::GetLastError();
    ::DeleteFileW(wide(tmp).c_str());
    return Error::of("cannot write the node token " + path + ": " + sysErr(err));
  }
  return Error::none();
}

Error dropNodeToken(const std::string& stateDir) {
  std::string path = nodekey::tokenPath(stateDir);
  if (!::DeleteFileW(wide(path).c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return Error::of("cannot remove the node token " + path + ": " + sysErr(e));
  }
  return Error::none();
}

Error dropNodeKey(const std::string& stateDir) {
  std::string path = nodekey::keyPath(stateDir);
  if (!::DeleteFileW(wide(path).c_str())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return Error::of("cannot remove the node key " + path + ": " + sysErr(e));
  }
  return Error::none();
}

}  // namespace yarvo
