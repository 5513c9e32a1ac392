#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "log/logfile.h"
#include "log/utf8.h"

namespace yarvo {

namespace {

using steadyClock = std::chrono::steady_clock;

// Lines of one kind counted in the minute since the first one was written.
struct repeated {
  steadyClock::time_point since;
  std::time_t sinceWall = 0;
  std::uint64_t more = 0;
  std::string last;
};

// Past this many kinds, lines are written as they come: the table stays
// small even if a caller builds kinds from outside text by mistake.
constexpr std::size_t kMaxKinds = 64;
constexpr auto kMinute = std::chrono::minutes(1);

struct logState {
  std::mutex mu;
  int fd = STDERR_FILENO;
  std::string path;  // the file's name while fd is ours, to rename it at the bound
  std::uint64_t size = 0;
  std::uint64_t max = kLogMaxBytes;
  std::function<steadyClock::time_point()> clock;
  std::map<std::string, repeated, std::less<>> kinds;
  bool exitHook = false;
};

// Never destroyed: lines may come from other objects' destructors at exit.
logState& L() {
  static auto* s = new logState;
  return *s;
}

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

// One write per line under the lock, so lines from several tasks never
// interleave.
void writeLocked(logState& st, std::string line) {
  if (!st.path.empty()) {
    if (line.size() > st.max) {
      // One line alone past the bound still leaves the file within it.
      line.resize(st.max > 0 ? st.max - 1 : 0);
      line.push_back('\n');
    }
    if (st.size + line.size() > st.max) {
      int fd = rotateLogFile(st.fd, st.path);
      st.size = 0;
      st.fd = fd >= 0 ? fd : STDERR_FILENO;
      if (fd < 0) st.path.clear();
    }
    st.size += line.size();
  }
  writeAllFd(st.fd, line);
}

void writeMsgLocked(logState& st, std::string_view msg) {
  writeLocked(st, logFormat(localTime(std::time(nullptr)), msg));
}

steadyClock::time_point nowLocked(logState& st) { return st.clock ? st.clock() : steadyClock::now(); }

std::string thousands(std::uint64_t n) {
  std::string d = std::to_string(n), out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && (d.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(d[i]);
  }
  return out;
}

void summaryLocked(logState& st, std::string_view kind, const repeated& r, steadyClock::time_point now) {
  std::string when = "in the last minute";
  // Written long after its minute (the next line came late): say which.
  if (now - r.since >= 2 * kMinute) {
    std::tm t = localTime(r.sinceWall);
    when = fmt::format("in the minute from {:02d}:{:02d}:{:02d}", t.tm_hour, t.tm_min, t.tm_sec);
  }
  writeMsgLocked(st, fmt::format("{} ... {} more {} ({})", r.last, thousands(r.more), when, kind));
}

// Summaries whose minute is over; kinds whose minute is over leave the table.
void flushDueLocked(logState& st, steadyClock::time_point now) {
  for (auto it = st.kinds.begin(); it != st.kinds.end();) {
    if (now - it->second.since < kMinute) {
      ++it;
      continue;
    }
    if (it->second.more > 0) summaryLocked(st, it->first, it->second, now);
    it = st.kinds.erase(it);
  }
}

void flushAllLocked(logState& st) {
  if (st.kinds.empty()) return;
  auto now = nowLocked(st);
  for (auto& [k, r] : st.kinds)
    if (r.more > 0) summaryLocked(st, k, r, now);
  st.kinds.clear();
}

void flushAtExit() {
  auto& st = L();
  std::lock_guard lk(st.mu);
  flushAllLocked(st);
}

}  // namespace

bool logOpen(const std::string& path) {
  int fd = openLogFile(path);
  if (fd < 0) return false;
  auto& st = L();
  std::lock_guard lk(st.mu);
  // What was counted so far belongs to where the lines before it went.
  flushAllLocked(st);
  if (st.fd != STDERR_FILENO) ::close(st.fd);
  st.fd = fd;
  st.path = path;
  st.size = 0;
  return true;
}

void logSetMaxBytes(std::uint64_t n) {
  auto& st = L();
  std::lock_guard lk(st.mu);
  st.max = n ? n : kLogMaxBytes;
}

void logSetClock(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& st = L();
  std::lock_guard lk(st.mu);
  st.clock = std::move(now);
}

namespace {
// C1 controls, the line and paragraph separators, and the marks that reorder text could make a
// line display as something it is not.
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
  std::string line = logFormat(localTime(std::time(nullptr)), msg);
  auto& st = L();
  std::lock_guard lk(st.mu);
  if (!st.kinds.empty()) flushDueLocked(st, nowLocked(st));
  writeLocked(st, std::move(line));
}

void logFlushDue() {
  auto& st = L();
  std::lock_guard lk(st.mu);
  if (!st.kinds.empty()) flushDueLocked(st, nowLocked(st));
}

void logRepeated(std::string_view kind, std::string_view msg) {
  auto& st = L();
  std::lock_guard lk(st.mu);
  auto now = nowLocked(st);
  flushDueLocked(st, now);
  if (auto it = st.kinds.find(kind); it != st.kinds.end()) {
    ++it->second.more;
    it->second.last = msg;
    return;
  }
  if (st.kinds.size() < kMaxKinds) {
    st.kinds.emplace(std::string(kind), repeated{now, std::time(nullptr), 0, {}});
    if (!st.exitHook) {
      st.exitHook = true;
      std::atexit(flushAtExit);
    }
  }
  writeMsgLocked(st, msg);
}

}  // namespace yarvo
