#include "routes/routes.h"

#include "app/app.h"
#include "files/transfers.h"
#include "host/host.h"
#include "network/network.h"
#include "platform/shell.h"
#include "proto/conn.h"
#include "proto/json.h"
#include "routes/static_files.h"
#include "viewer/viewer.h"

namespace yarvo {

namespace {

const char* const kBuiltIn[] = {
    "/api/state",   "/api/newpass", "/api/control", "/api/clipboard", "/api/fixedpass", "/api/background",
    "/api/accept",  "/api/hostend", "/api/viewend", "/api/connect",   "/api/sendfile",  "/api/openfolder",
    "/api/connectcancel", "/api/endseen", "/ws",
    "/api/quality", "/api/chat", "/api/filecancel", "/api/reconnect",
    "/api/hostendseen",
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string normaliseID(std::string_view typed) {
  std::string id = trim(typed);
  // "host:port" is the direct test mode's address and is dialled as typed.
  if (id.find(':') != std::string::npos) return id;
  std::string digits;
  for (char c : id)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

router::router(uiParts parts, const uiFS& files, std::string addr)
    : parts_(parts), files_(files), addr_(std::move(addr)), cache_(std::make_shared<stateCache>()) {}

std::shared_ptr<router> routes(uiParts parts, const uiFS& files, std::string addr) {
  return std::make_shared<router>(parts, files, std::move(addr));
}

void router::add(std::string path, apiRoute fn) { extra_[std::move(path)] = std::move(fn); }

void router::addState(std::string key, std::function<nlohmann::json()> fn) { states_[std::move(key)] = std::move(fn); }

awaitable<bool> router::handle(beast::tcp_stream& s, beast::flat_buffer& buf, headerParser& p) {
  // A copy: the body parsers below take the parser over.
  http::request_header<> req = p.get().base();
  reqTarget t = splitTarget(req.target());
  bool keep = p.get().keep_alive();

  bool claimed = extra_.count(t.path) > 0;
  for (const char* r : kBuiltIn) claimed = claimed || t.path == r;
  if (!claimed) {
    (void)co_await readJSONBody(s, buf, p, keep);
    co_return co_await sendReply(s, serveStatic(files_, t, req), keep);
  }
  if (!tokenOK(req, t, addr_, parts_.app.token)) {
    // Not drained: a caller without the token could hold the connection
    // open forever by promising a body. A small body has usually arrived
    // with the header, so the answer still reaches an honest page.
    co_return co_await sendReply(s, plainReply(http::status::forbidden, "forbidden", req), false);
  }
  if (t.path == "/ws") co_return co_await events(s, p, req);
  // The home page says when the user can see it; chat notices go out only while nobody can.
  if (t.path == "/api/state" && t.get("seen") == "1" && parts_.host) parts_.host->pageSeen();
  if (t.path == "/api/sendfile") co_return co_await sendFile(s, buf, p, req, t);

  auto body = co_await readJSONBody(s, buf, p, keep);
  auto answer = co_await api(t.path, std::move(body));
  co_return co_await sendReply(s, jsonReply(answer, req), keep);
}

awaitable<nlohmann::json> router::api(const std::string& path, nlohmann::json body) {
  App& app = parts_.app;
  if (path == "/api/state") {
    auto st = buildState(parts_, *cache_);
    for (auto& [key, fn] : states_) st[key] = fn();
    co_return st;
  }
  // Start-up builds both sides before the UI listens; without them (a
  // partial start, or a test rig) the routes answer instead of crashing.
  bool needsHost = path == "/api/control" || path == "/api/clipboard" || path == "/api/accept" ||
                   path == "/api/hostend" || path == "/api/hostendseen";
  bool needsView = path == "/api/viewend" || path == "/api/connect" || path == "/api/connectcancel" ||
                   path == "/api/endseen";
  if ((needsHost && !parts_.host) || (needsView && !parts_.view)) co_return errJSON("not available");
  if (path == "/api/newpass") {
    app.NewPassword();
    co_return okJSON();
  }
  if (path == "/api/control") {
    parts_.host->setControl(jbool(body, "on"));
    co_return okJSON();
  }
  if (path == "/api/clipboard") {
    parts_.host->setClipboard(jbool(body, "on"));
    co_return okJSON();
  }
  if (path == "/api/fixedpass") {
    // The key derivation takes a good fraction of a second: not on an I/O thread.
    Error err = co_await offload([a = &app, pw = jstr(body, "pass")] { return a->SetFixedPass(pw); });
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/background") {
    Error err = co_await offload([a = &app, on = jbool(body, "on")] { return a->SetBackground(on); });
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/accept") {
    parts_.host->answer(jbool(body, "ok"));
    co_return okJSON();
  }
  if (path == "/api/hostend") {
    co_await parts_.host->disconnect();
    co_return okJSON();
  }
  if (path == "/api/hostendseen") {
    parts_.host->endSeen(static_cast<int>(jint(body, "seq")));
    co_return okJSON();
  }
  if (path == "/api/viewend") {
    co_await parts_.view->disconnect();
    co_return okJSON();
  }
  if (path == "/api/connect") {
    std::string id = normaliseID(jstr(body, "id"));
    if (app.net)
      if (auto why = app.net->Refusal(id); !why.empty()) co_return errJSON(why);
    if (id.empty()) co_return errJSON(kTypeIDHint);
    std::string pass = trim(jstr(body, "pass"));
    Error err = co_await parts_.view->connect(std::move(id), std::move(pass));
    // The user cancelled: the page goes back to idle with nothing to show.
    if (err.is(errKind::cancelled)) co_return nlohmann::json{{"cancelled", true}};
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/connectcancel") {
    parts_.view->cancelConnect();
    co_return okJSON();
  }
  if (path == "/api/endseen") {
    parts_.view->endSeen();
    co_return okJSON();
  }
  if (path == "/api/quality") {
    if (!parts_.view) co_return errJSON("not available");
    Error err = co_await parts_.view->setQuality(static_cast<int>(jint(body, "mode")));
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/chat") {
    bool host = jstr(body, "side") == "host";
    if (host ? !parts_.host : !parts_.view) co_return errJSON("not available");
    std::string text = jstr(body, "text");
    Error err = host ? co_await parts_.host->sendChat(std::move(text)) : co_await parts_.view->sendChat(std::move(text));
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/filecancel") {
    std::shared_ptr<conn> k;
    std::shared_ptr<transfers> files;
    if (jstr(body, "side") == "host") {
      if (auto hs = parts_.host ? parts_.host->current() : nullptr) k = hs->k, files = hs->files;
    } else if (auto vs = parts_.view ? parts_.view->current() : nullptr) {
      k = vs->k, files = vs->files;
    }
    if (!k || !files) co_return errJSON("not connected");
    long long id = jint(body, "id");
    if (id <= 0 || id > 0xffffffffLL) co_return errJSON("That transfer is no longer running.");
    Error err = co_await files->Cancel(*k, static_cast<std::uint32_t>(id), jstr(body, "dir"));
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/reconnect") {
    if (!parts_.view) co_return errJSON("not available");
    Error err = co_await parts_.view->reconnect();
    if (err.is(errKind::cancelled)) co_return nlohmann::json{{"cancelled", true}};
    co_return err ? errJSON(err.message()) : okJSON();
  }
  if (path == "/api/openfolder") {
    // Opening is best effort: the page has nothing to show for a failure.
    (void)co_await offload([] { return openFolder(downloadsDir()); });
    co_return okJSON();
  }
  auto it = extra_.find(path);
  if (it != extra_.end()) co_return co_await it->second(std::move(body));
  co_return errJSON("unknown route");
}

}  // namespace yarvo
