#pragma once
// The server's outgoing HTTP(S) client, for the OpenID provider's discovery
// document, keys and token endpoint. One request per connection: these calls
// are rare and cached, and a fresh connection cannot carry a stale state.
// HTTPS checks the certificate chain against the system's store and the host
// name; plain HTTP is there for a provider on loopback in tests.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "task/error.h"
#include "task/task.h"

namespace yarvo::server {

struct fetchReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any letter case), empty when absent.
  std::string header(std::string_view name) const;
};

struct urlParts {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
// Only http and https URLs with a host; the error says what is wrong.
Result<urlParts> parseURL(const std::string& url);

// Fails when no answer came within the time-out or the body passed maxBody.
awaitable<Result<fetchReply>> fetch(std::string method, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                    std::chrono::milliseconds timeout, std::size_t maxBody = 1 << 20);

}  // namespace yarvo::server
