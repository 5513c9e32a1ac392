#pragma once
// Small HTTP pieces shared by the UI routes: the request target split into
// path and query, JSON and plain answers, a size-limited JSON body and the
// token guard. Everything here reads outside bytes, so it never throws on
// bad input and never trusts a length it did not check.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/uiserver.h"
#include "codec/codec.h"
#include "task/task.h"

namespace yarvo {

namespace beast = boost::beast;
namespace http = beast::http;

// The request as the UI server hands it over: only the header has been read.
using headerParser = http::request_parser<http::empty_body>;
using httpReply = http::response<http::string_body>;

// Largest JSON body a route reads; anything longer counts as no body.
inline constexpr std::size_t kMaxJSONBody = 65536;

struct reqTarget {
  std::string path;  // percent-decoded
  std::map<std::string, std::string, std::less<>> query;
  // The value of a query key, empty when absent.
  std::string get(std::string_view key) const;
};

reqTarget splitTarget(std::string_view target);

// The guard in front of every route but the static files: the token from
// "X-Token" (else the query key "t"), the Host header byte for byte equal to
// the UI address, and the token compared in constant time.
bool tokenOK(const http::request_header<>& h, const reqTarget& t, std::string_view addr, std::string_view token);
bool sameSecret(std::string_view a, std::string_view b);
// A socket request made by another site's page: its Origin names a host
// other than the one asked. Browsers always send the Origin on a socket, so
// a page elsewhere cannot pass for ours even when it learnt the token.
bool foreignOrigin(const http::request_header<>& req);

httpReply plainReply(http::status st, std::string body, const http::request_header<>& req);
httpReply jsonReply(const nlohmann::json& v, const http::request_header<>& req);
inline nlohmann::json okJSON() { return {{"ok", true}}; }
inline nlohmann::json errJSON(const std::string& text) { return {{"error", text}}; }

// Reads the rest of the request as a JSON object of at most kMaxJSONBody
// bytes. Missing, too long or broken bodies give an empty object, so the
// route runs with zero values. keepAlive turns false when the body could not
// be read to its end (the connection cannot carry another request then); a
// body with no byte for `idle` is given up that way, its stream closed.
awaitable<nlohmann::json> readJSONBody(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                                       bool& keepAlive, Clock::duration idle = uiTiming{}.body);

// Reads and throws away the rest of a request body, so the client sees our
// answer instead of a reset. Past `limit` bytes it stops: false then, and
// whenever the body could not be read to its end (a stall of `idle` too).
awaitable<bool> discardBody(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                            std::uint64_t limit = UINT64_MAX, Clock::duration idle = uiTiming{}.body);
// Most a refused JSON body is drained before the connection is given up.
inline constexpr std::uint64_t kMaxDiscard = 1 << 20;

// Sends the answer; false when the connection must close afterwards.
awaitable<bool> sendReply(beast::tcp_stream& s, httpReply r, bool keepAlive);

}  // namespace yarvo
