#pragma once
// The local UI server's request handler: the embedded pages, the JSON API
// the pages act through, the upload route and the viewer page's socket.
//
// The UI server reads each request's header and hands the rest of the
// request to handle(), which reads a body when the route wants one (small
// JSON bodies under a limit, uploads streamed in chunks) or upgrades to a
// WebSocket. handle() may run for many requests at once on different
// threads; it keeps no state besides the UI address and the route table,
// which is complete before the server starts.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "routes/http.h"
#include "routes/uifs.h"
#include "task/task.h"

namespace yarvo {

class App;

// A JSON route added by another module (account, phone mode, ...): it gets
// the decoded body (an empty object when there was none) and returns the
// answer, {"ok": true} or {"error": text}.
using apiRoute = std::function<awaitable<nlohmann::json>(nlohmann::json body)>;

class router {
 public:
  router(App& app, const uiFS& files, std::string addr);

  // Serves one request whose header p has read; false when the connection
  // must close afterwards (the body was not read to its end, the socket was
  // upgraded, or the client asked for it).
  awaitable<bool> handle(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p);

  // Adds a token-guarded JSON route. Only before the server starts.
  void add(std::string path, apiRoute fn);

  const std::string& addr() const { return addr_; }

 private:
  awaitable<nlohmann::json> api(const std::string& path, nlohmann::json body);
  awaitable<bool> sendFile(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                           const http::request_header<>& req, const reqTarget& t);
  awaitable<bool> events(beast::tcp_stream& s, headerParser& p, const http::request_header<>& req);

  App& app_;
  const uiFS& files_;
  std::string addr_;
  std::map<std::string, apiRoute, std::less<>> extra_;
};

// Builds the handler for the UI listener at addr ("127.0.0.1:PORT").
std::shared_ptr<router> routes(App& app, const uiFS& files, std::string addr);

// The state record the pages poll.
nlohmann::json buildState(App& app);

// The ID as typed on the home page, as the viewer dials it: trimmed, and
// without ":" reduced to its digits (blanks between the groups are common).
std::string normaliseID(std::string_view typed);

}  // namespace yarvo
