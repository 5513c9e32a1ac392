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
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/http.h"
#include "routes/uifs.h"
#include "task/task.h"

namespace yarvo {

class App;
class host;
class viewer;

// What the UI acts on, built by main: this PC's own state and the two sides
// of a session, held where main (or a test rig) keeps them. host or view
// may be null (a partial start, a rig without one): the routes that need
// it answer "not available".
struct uiParts {
  App& app;
  const std::shared_ptr<yarvo::host>& host;
  const std::shared_ptr<yarvo::viewer>& view;
};

// What the state record shows but must not wait for: the network's path to
// a peer (the overlay may take seconds) and the start-at-login entry (a
// file or the registry). A poll reads the last known values and asks for
// new ones, which the blocking pool fetches, one fetch at a time.
class stateCache : public std::enable_shared_from_this<stateCache> {
 public:
  struct values {
    bool autostart = false;
    std::map<std::string, std::string> paths;  // peer ID -> path
  };
  // The last known values; starts a fetch for `peers` when none runs.
  values read(App& app, std::vector<std::string> peers);

 private:
  std::mutex mu_;
  values v_;
  bool fetching_ = false;
};

// A JSON route added by another module (account, phone mode, ...): it gets
// the decoded body (an empty object when there was none) and returns the
// answer, {"ok": true} or {"error": text}.
using apiRoute = std::function<awaitable<nlohmann::json>(nlohmann::json body)>;

class router {
 public:
  router(uiParts parts, const uiFS& files, std::string addr);

  // Serves one request whose header p has read; false when the connection
  // must close afterwards (the body was not read to its end, the socket was
  // upgraded, or the client asked for it).
  awaitable<bool> handle(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p);

  // Adds a token-guarded JSON route. Only before the server starts.
  void add(std::string path, apiRoute fn);
  // Adds a key to the state record (phone mode's "phone"), read at every
  // poll; fn must not wait. Only before the server starts.
  void addState(std::string key, std::function<nlohmann::json()> fn);

  const std::string& addr() const { return addr_; }

 private:
  awaitable<nlohmann::json> api(const std::string& path, nlohmann::json body);
  awaitable<bool> sendFile(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p,
                           const http::request_header<>& req, const reqTarget& t);
  awaitable<bool> events(beast::tcp_stream& s, headerParser& p, const http::request_header<>& req);

  uiParts parts_;
  const uiFS& files_;
  std::string addr_;
  std::map<std::string, apiRoute, std::less<>> extra_;
  std::map<std::string, std::function<nlohmann::json()>> states_;
  std::shared_ptr<stateCache> cache_;
};

// Builds the handler for the UI listener at addr ("127.0.0.1:PORT").
std::shared_ptr<router> routes(uiParts parts, const uiFS& files, std::string addr);

// The state record the pages poll. Never waits on the network or the disk.
nlohmann::json buildState(const uiParts& parts, stateCache& cache);

// The ID as typed on the home page, as the viewer dials it: trimmed, and
// without ":" reduced to its digits (blanks between the groups are common).
std::string normaliseID(std::string_view typed);

}  // namespace yarvo
