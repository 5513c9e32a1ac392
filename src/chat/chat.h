#pragma once
// Text a peer sends, on either side of a session: the chat's rules and the
// chat itself, kept on each side so a page that opens late (or
// reloads) still shows what was said. Texts are stored as the UTF-8 they
// will be shown as; pages put them in as text, never as markup.
//
// Safe from any thread: `mu` guards the list and is held only to copy.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "task/error.h"

namespace yarvo {

// The first n code points of a UTF-8 text: how names and IDs from the
// other side are cut, so a well-formed character is never split.
std::string cutCodePoints(std::string_view s, std::size_t n);

// A received or typed message made safe to keep and show: bytes that are
// not well-formed UTF-8 become U+FFFD, control characters other than line
// breaks and tabs are dropped, and the text is cut to kMaxChat bytes on a
// character boundary.
std::string cleanChat(std::string_view text);

// What a user may send: an error sentence for an empty or too long text.
Error checkChat(std::string_view text);

// Whether a new message may raise a desktop notification now: only while
// no window shows the home page, and at most one per `every`.
bool chatNoticeDue(bool windowHidden, std::chrono::steady_clock::time_point last,
                   std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration every);

class chatLog {
 public:
  static constexpr std::size_t kKept = 200;

  // mine: typed on this side. Returns the message's number (from 1).
  std::uint64_t add(bool mine, std::string text);
  // The kept messages, oldest first: {"n", "mine", "text", "at"} with "at"
  // in seconds since the epoch.
  nlohmann::json list() const;

 private:
  struct entry {
    std::uint64_t n = 0;
    bool mine = false;
    std::string text;
    std::int64_t at = 0;
  };
  mutable std::mutex mu_;
  std::deque<entry> items_;
  std::uint64_t next_ = 0;
};

}  // namespace yarvo
