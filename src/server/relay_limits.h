#pragma once
// The phone relay's bounds on what one phone connection, one address and
// one room may hold, apart from the reading of heads (relay_head.h).
//
// - Streams: a room's PC accepts a fixed number of streams. Half are kept
//   for requests that carry the phone's token or device cookie, so people
//   who only know the room's link cannot keep its phone out. The relay
//   cannot check either value, so every stream also counts for its address
//   group (of the whole room, kept half or not: a forged cookie buys no
//   more than the group's share) and, in the other half, for its wider
//   address block.
// - Bodies: a request body must keep moving (a byte every so often and a
//   rate on average once past its first bytes), so a trickle cannot hold a
//   stream for days.
// - Chunked bodies: each size line is read by the head rules and passed on
//   in one plain form; extensions and trailers are dropped.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "task/task.h"

namespace yarvo::server {

struct relayLimits;

// The phone page's token (the "t" of its socket's query) or its device
// cookie: a request that claims to come from a phone that logged in.
inline constexpr std::string_view kDeviceCookie = "yarvo_phone";
bool carriesPhoneCredential(std::string_view target, std::string_view cookies);

// Which limit refused a new stream ("" when it was let in).
struct streamTicket {
  std::string refused;  // "relay-room-streams", "relay-group-streams", "relay-block-streams"
  bool kept = false;
  std::string room, group, block;
};

class roomStreams {
 public:
  // Counts the stream when the room's limits allow it. group and block as
  // addressGroup and addressBlock give them.
  streamTicket take(const relayLimits& l, const std::string& room, const std::string& group, const std::string& block,
                    bool credential);
  void give(const streamTicket& t);
  std::size_t held(const std::string& room) const;

 private:
  struct use {
    std::size_t open = 0, kept = 0;
    std::map<std::string, std::size_t> groups, blocks;  // blocks: of the open half
  };
  mutable std::mutex mu_;
  std::map<std::string, use> rooms_;
};

// A chunk-size line without its CRLF: the size, or nothing when the line
// breaks the head rules (controls, a bare CR or LF, more than 16 hex
// digits, anything but an extension after the digits).
std::optional<std::uint64_t> chunkSize(std::string_view line);
// A trailer line: only the head rules on characters (it is dropped).
bool cleanLine(std::string_view line);

// How long a body may take for its next bytes: a byte within `gap` of
// the last wait's start, and once past `free` bytes, `rate` bytes per
// `unit` on average from there (with `free` bytes, at least a gap's worth,
// of slack). Time spent waiting for the PC (its window full) is not the
// phone's and is left out.
struct bodyClock {
  std::chrono::milliseconds gap, unit;
  std::uint64_t free, rate;
  std::uint64_t bytes = 0;
  Clock::time_point rateStart{};
  void begin(Clock::time_point now);  // a new body
  void count(std::uint64_t n, Clock::time_point now);
  void pausedFor(Clock::duration d);  // spent waiting for the PC
  // The deadline of the next read and which rule it is.
  std::pair<Clock::time_point, const char*> deadline(Clock::time_point now) const;
};

}  // namespace yarvo::server
