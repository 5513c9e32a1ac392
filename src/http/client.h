#pragma once
// One HTTP(S) request on a connection of its own, with one deadline over
// the whole exchange (name lookup, connect, TLS, request and answer).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "task/error.h"
#include "task/task.h"

namespace yarvo {

using httpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct httpServer {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;  // always set: the scheme's own when the URL has none
};

// "http://host:port<rest>" or https: the server, and in rest whatever follows
// the host and port ("" or starting with '/' or '?'). False with why when
// it is no such URL or has a fragment.
bool parseHTTPServer(const std::string& url, httpServer& out, std::string& rest, std::string& why);
// The Host header's value: brackets around an IPv6 address, the port only
// when it is not the scheme's own.
std::string httpHostHeader(const httpServer& s);

struct httpAnswer {
  bool answered = false;  // a whole header came back
  bool whole = false;     // and the body too, within maxBody
  httpResponse res;
  std::string why;  // unless whole: the step that failed and how
};

// Sends req to the server and reads its answer. A stop signal, when given,
// ends the call at once by closing the socket. Never throws. HTTPS checks
// the certificate chain against the system's store and the host name.
awaitable<httpAnswer> httpSend(httpServer to, httpRequest req, Clock::time_point deadline, std::size_t maxBody,
                               Signal* stop = nullptr);

// The same exchange by URL, for callers that keep only the status, the
// headers and the body (yarvo-server's calls to the OpenID provider, and
// tests). It fails, saying why, unless the whole answer came within timeout.
using httpHeaders = std::vector<std::pair<std::string, std::string>>;
struct fetchReply {
  int status = 0;
  std::string body;
  httpHeaders headers;
  // The first header of that name (any letter case), empty when absent.
  std::string header(std::string_view name) const;
};
awaitable<Result<fetchReply>> httpFetch(std::string method, std::string url, httpHeaders headers, std::string body,
                                       std::chrono::milliseconds timeout, std::size_t maxBody = 1 << 20);

}  // namespace yarvo
