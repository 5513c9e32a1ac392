#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "log/logfile.h"
#include "log/utf8.h"

namespace yarvo {

namespace {
std::mutex logMu;
int logFd = STDERR_FILENO;

void writeAllFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not take the program down with it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

bool logOpen(const std::string& path) {
  int fd = openLogFile(path);
  if (fd < 0) return false;
  std::lock_guard lk(logMu);
  if (logFd != STDERR_FILENO) ::close(logFd);
  logFd = fd;
  return true;
}

namespace {
bool escapedChar(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}
}  // namespace

std::string logEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto ch = utf8At(s, i);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (!ch.ok || b < 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (escapedChar(ch.c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.c));
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

std::string logFormat(const std::tm& t, std::string_view msg) {
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
  // The one line feed a caller may end with is ours, not outside text.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out += logEscape(msg);
  out.push_back('\n');
  return out;
}

void logLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::string line = logFormat(localTime(now), msg);
  // One write per line under the lock, so lines from several tasks never
  // interleave.
  std::lock_guard lk(logMu);
  writeAllFd(logFd, line);
}

// TODO(log): summarise; for now every line is written.
void logRepeated(std::string_view, std::string_view msg) { logLine(msg); }

}  // namespace yarvo
