#pragma once
// The program's log: one plain line per event, no levels.
//
// Each line reads "2024/05/17 14:03:09 message" in local time. Until
// logOpen succeeds (or when it fails) lines go to standard error. Every
// function here may be called from any thread at any time.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace yarvo {

// Empties (or creates) the file with owner-only read and write and sends
// every later line there; on failure lines keep going to standard error.
// Returns false when the file could not be opened. A link, or anything but
// a plain file with a single name, at path is refused and left as it is:
// emptying it would empty whatever it points to.
//
// The file is bounded: a line that would take it past logMaxBytes renames
// it to PATH.1 (replacing an older one) and goes to a new, empty PATH.
bool logOpen(const std::string& path);

// True when standard error is the journal's stream for this process
// (systemd sets JOURNAL_STREAM to that stream's device and inode): the
// journal then keeps and rotates the lines, and a file of our own beside it
// would only be a second copy. Always false on Windows.
bool stderrIsJournal();

inline constexpr std::uint64_t kLogMaxBytes = 16u << 20;
// For tests: a smaller bound than kLogMaxBytes (0 restores it).
void logSetMaxBytes(std::uint64_t n);

void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// For lines an outsider can cause at will (a wrong PIN, a refused
// connection): the first line of a kind in a minute is written, the others
// of that kind are only counted and summarised in one line at most once a
// minute: the last one counted, then the count and the kind, as in
// "phone: wrong PIN from 10.1.2.3 ... 1,234 more in the last minute (pin)".
// A summary is due when its minute is over and is written before the next
// line of any kind, so it comes out even when the flood has stopped; one
// still pending is written at exit and before logOpen changes the file.
// kind is a short stable name; a program has a few dozen at most.
void logRepeated(std::string_view kind, std::string_view msg);

// Writes the summaries whose minute is over, for a loop that runs anyway
// (yarvo-server's purge), so that one comes out even on a quiet log.
void logFlushDue();

// For tests: the clock logRepeated's minutes run on (none: the steady clock).
void logSetClock(std::function<std::chrono::steady_clock::time_point()> now);

template <class... A>
void logrf(std::string_view kind, fmt::format_string<A...> f, A&&... a) {
  logRepeated(kind, fmt::format(f, std::forward<A>(a)...));
}

// The line as written for a message at local time t (with its line feed).
// Everything in msg but one final line feed is passed through logEscape, so
// a name or an error text from outside can never start a line of its own.
std::string logFormat(const std::tm& t, std::string_view msg);

// s with the characters that break or disguise a line written out: line
// feed, carriage return and tab as \n, \r and \t; other C0 controls, DEL and
// bytes that are not UTF-8 as \xNN; C1 controls, the Unicode line and
// paragraph separators and the bidirectional marks as \u{NNNN}.
std::string logEscape(std::string_view s);

}  // namespace yarvo
