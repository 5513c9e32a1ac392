#pragma once
// The coordination service's HTTP API as the node calls it: one request per
// call on a connection of its own under one deadline, and readers for its
// answers. Everything read from the service is checked before use: a peer
// with a malformed key or address is left out, never half taken.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "overlay/wg/crypto.h"
#include "overlay/wg/udp.h"
#include "task/error.h"
#include "task/task.h"

namespace yarvo::overlay {

// The most of an answer the node reads; a poll with many peers fits easily.
inline constexpr std::size_t kCoordMaxBody = 1 << 20;

struct coordURL : httpServer {
  std::string path;  // the prefix, without a trailing "/"
};
// "http://host:port/prefix" or https; false with why when it is not one.
bool parseCoordURL(const std::string& url, coordURL& out, std::string& why);
// The Host header's value for u.
std::string coordHostHeader(const coordURL& u);

struct coordReply {
  int status = 0;  // 0: no answer (err says why)
  Error err;
  std::string code;   // the error answer's "code"
  std::string error;  // its sentence for the user
  nlohmann::json body;  // the parsed answer, discarded when it was not JSON
  Clock::duration retryAfter{};
};

// method "GET" or "POST" of path under the base URL; "Authorization: Node
// <token>" when token is not empty. A stop signal, when given, ends the call
// at once (a node that closes does not wait out its long-poll).
awaitable<coordReply> coordCall(coordURL base, std::string method, std::string path, std::string token,
                                std::optional<nlohmann::json> body, Clock::time_point deadline,
                                Signal* stop = nullptr);

struct coordPeer {
  Key32 key{};
  std::string hostName;
  std::vector<asio::ip::address> addrs;
  std::vector<Endpoint> endpoints;
  std::string relay;
  bool online = false;
};

struct registerAnswer {
  std::string nodeToken;  // only in the first answer
  asio::ip::address_v4 addr4;
  asio::ip::address_v6 addr6;
  std::string hostName;
  std::vector<std::string> stun;  // "host:port"
  std::string relay;
};

struct pollAnswer {
  std::uint64_t version = 0;
  std::vector<coordPeer> peers;
  std::vector<Key32> removed;
  bool full = false;  // the whole set: peers not in it have left
};

std::string keyHex(const Key32& k);
std::optional<Key32> keyFromHex(std::string_view s);

std::optional<coordPeer> parsePeer(const nlohmann::json& j);
std::optional<registerAnswer> parseRegister(const nlohmann::json& j);
std::optional<pollAnswer> parsePoll(const nlohmann::json& j);

}  // namespace yarvo::overlay
