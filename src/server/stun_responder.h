#pragma once
// The STUN responder (RFC 5389 Binding only): a node asks over UDP and
// learns the address and port its packets came from, which its NAT chose.
//
// stunAnswer reads outside bytes: everything but a well-formed Binding
// Request (the magic cookie, a length that matches, attributes that fit) is
// ignored, so the responder never answers forged or garbled packets nor
// reflects more than it receives. The bytes are stun/stun.h's, the same
// codec the node's probe reads answers with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "task/error.h"
#include "task/iopool.h"

namespace yarvo::server {

// The Binding Success Response for a request from `from`, or nullopt.
std::optional<std::string> stunAnswer(std::string_view req, const boost::asio::ip::udp::endpoint& from);

// A source address is easily forged over UDP, so answers are limited per
// block of sources (IPv4 /24, IPv6 /48): whoever sends in a victim's name
// gets it at most perSecond answers a second, however many addresses of
// that block the requests claim.
struct stunLimits {
  int perSecond = 20;
  // Blocks counted in one second, at most; requests from further blocks in
  // that second go unanswered, so the table cannot grow with the flood.
  std::size_t blocks = 16384;
  std::function<std::chrono::steady_clock::time_point()> now;  // tests; none: the steady clock
};

// The count in fixed one-second windows. Not thread-safe: one socket's loop
// owns it. Each refusal counts in limitHits as "stun".
class stunLimiter {
 public:
  explicit stunLimiter(int perSecond, std::size_t blocks = stunLimits{}.blocks)
      : perSecond_(perSecond), blocks_(blocks) {}
  bool allow(const boost::asio::ip::address& from, std::chrono::steady_clock::time_point now);

 private:
  int perSecond_;
  std::size_t blocks_;
  std::chrono::steady_clock::time_point start_{};
  std::unordered_map<std::uint64_t, int> seen_;
};

// "203.0.113.0/24" or "2001:db8:1::/48": the block a source counts in.
std::string stunBlock(const boost::asio::ip::address& from);

class stunServer {
 public:
  // "host:port"; an unspecified host listens on every address.
  static Result<std::unique_ptr<stunServer>> listen(Executor ex, const std::string& hostPort, stunLimits lim = {});
  ~stunServer();
  unsigned short port() const;
  void stop();
  struct impl;

 private:
  explicit stunServer(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

}  // namespace yarvo::server
