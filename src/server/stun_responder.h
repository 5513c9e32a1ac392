#pragma once
// The STUN responder (RFC 5389 Binding only): a node asks over UDP and
// learns the address and port its packets came from, which its NAT chose.
//
// stunAnswer reads outside bytes: everything but a well-formed Binding
// Request (the magic cookie, a length that matches, attributes that fit) is
// ignored, so the responder never answers forged or garbled packets nor
// reflects more than it receives. The bytes are stun/stun.h's, the same
// codec the node's probe reads answers with.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "task/error.h"
#include "task/iopool.h"

namespace yarvo::server {

// The Binding Success Response for a request from `from`, or nullopt.
std::optional<std::string> stunAnswer(std::string_view req, const boost::asio::ip::udp::endpoint& from);

class stunServer {
 public:
  // "host:port"; an unspecified host listens on every address.
  static Result<std::unique_ptr<stunServer>> listen(Executor ex, const std::string& hostPort);
  ~stunServer();
  unsigned short port() const;
  void stop();
  struct impl;

 private:
  explicit stunServer(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  std::shared_ptr<impl> p_;
};

}  // namespace yarvo::server
