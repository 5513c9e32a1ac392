#pragma once
// The PC's answers on their way to a phone, read head by head.
//
// A room's PC is anybody who holds a relay key or an account, and its
// answers land on an origin the phones trust: what would let one room reach
// beyond its own page is taken out or added on every answer. Service-Worker-
// Allowed goes (a worker could otherwise claim paths beyond the room),
// Set-Cookie loses its Domain attribute (cookies stay host-only; under a
// path link their Path goes below the room's), and every
// final answer carries X-Frame-Options: DENY and Content-Security-Policy:
// frame-ancestors 'none', so no page can frame a room and read what is
// typed into it.
//
// Heads are parsed strictly, as the phone's request heads are: a browser
// reading a head another way than we do could find a header we never saw.
// Bodies are framed (Content-Length, chunked, or up to the end of the
// stream), so the next head is found for certain; chunked bodies are passed
// on re-framed, without extensions or trailers. After a 101 the bytes pass
// unchanged.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace yarvo::server {

class pcAnswers {
 public:
  // A request passed on to the PC, in the order they go: its answer's
  // framing depends on it (HEAD, an upgrade).
  void asked(std::string_view method, bool upgrade);
  // Under a path link ("/r/p/ROOM"): cookies' paths are put below it, so a
  // room's cookies never go with another room's requests.
  void cookiesUnder(std::string prefix) { cookiePrefix_ = std::move(prefix); }
  std::size_t pending() const { return asked_.size(); }

  // Bytes from the PC; what goes to the phone is appended to `out`. False
  // once the PC's answers cannot be read (why() says how); nothing more is
  // passed on then.
  bool feed(std::string_view in, std::string& out);
  const std::string& why() const { return why_; }
  bool upgraded() const { return st_ == state::through; }
  // The final status of the last answer to an upgrade request, once it has
  // come (101: the connection is the upgraded protocol's from here).
  std::optional<int> upgradeAnswer() const { return upgradeAnswer_; }

  static constexpr std::size_t kHeadMax = 64 * 1024;

 private:
  enum class state { head, length, sizeLine, data, dataEnd, trailers, toClose, through, failed };
  struct request {
    bool head = false, connect = false, upgrade = false;
  };
  bool fail(std::string why);
  bool answerHead(std::string_view raw, std::string& out);
  bool sizeLine(std::string_view line, std::string& out);

  std::deque<request> asked_;
  state st_ = state::head;
  std::string part_;  // an unfinished head, chunk-size line or trailer block
  std::uint64_t left_ = 0;
  std::optional<int> upgradeAnswer_;
  std::string why_;
  std::string cookiePrefix_;
};

// One Set-Cookie value without its Domain attributes and, given a path
// prefix, with its Path below it (the browser's default path already is).
std::string hostOnlyCookie(std::string_view value, std::string_view pathPrefix = {});

}  // namespace yarvo::server
