#include "account/mypcs.h"

#include "account/acct_net.h"
#include "app/app.h"
#include "log/log.h"
#include "overlay/coord/api.h"
#include "overlay/key/node_key.h"

namespace yarvo {

namespace {

using json = nlohmann::json;

constexpr const char* kServerAway = "The Yarvo server cannot be reached right now. The list shows again once it answers.";

awaitable<json> listRoute(std::shared_ptr<account> a) {
  App& app = a->app();
  if (acctToken(app).empty()) co_return json{{"in", false}, {"pcs", json::array()}};
  auto c = co_await nodeCredsOf(app);
  if (!c.err.empty()) co_return json{{"in", true}, {"pcs", json::array()}, {"error", c.err}};
  if (c.token.empty()) co_return json{{"in", true}, {"pcs", json::array()}, {"wait", true}};
  auto r = co_await overlay::coordCall(c.url, "GET", "/coord/pcs", c.token, std::nullopt,
                                       Clock::now() + a->options().t.call);
  if (r.status == 200 && r.err.ok() && r.body.is_object() && r.body.contains("pcs") && r.body["pcs"].is_array()) {
    // Only the fields the page shows, each of its own type: the page
    // never takes the service's words as markup or trusts their shape.
    json pcs = json::array();
    for (const auto& p : r.body["pcs"]) {
      if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
      pcs.push_back({{"id", p["id"]},
                     {"name", p.value("name", json("")).is_string() ? p.value("name", json("")) : json("")},
                     {"os", p.value("os", json("")).is_string() ? p.value("os", json("")) : json("")},
                     {"online", p.value("online", json(false)).is_boolean() && p["online"].get<bool>()},
                     {"last_seen", p.value("last_seen", json()).is_number() ? p["last_seen"] : json()}});
    }
    co_return json{{"in", true}, {"pcs", pcs}, {"now", r.body.value("now", json()).is_number() ? r.body["now"] : json()}};
  }
  if (r.status == 401) co_return json{{"in", true}, {"pcs", json::array()}, {"wait", true}};
  co_return json{{"in", true}, {"pcs", json::array()}, {"error", r.status >= 400 && !r.error.empty() ? r.error : kServerAway}};
}

awaitable<json> removeRoute(std::shared_ptr<account> a, json body) {
  std::string id = body.is_object() && body.contains("id") && body["id"].is_string() ? body["id"].get<std::string>() : "";
  if (id.size() != 9 || id.find_first_not_of("0123456789") != std::string::npos)
    co_return json{{"error", "An ID is nine digits."}};
  App& app = a->app();
  if (acctToken(app).empty()) co_return json{{"error", kDialSignedOut}};
  auto c = co_await nodeCredsOf(app);
  if (!c.err.empty()) co_return json{{"error", c.err}};
  if (c.token.empty()) co_return json{{"error", "This PC is not online yet. Try again once the status shows Online."}};
  auto r = co_await overlay::coordCall(c.url, "POST", "/coord/remove", c.token, json{{"host_name", "yarvo-" + id}},
                                       Clock::now() + a->options().t.call);
  if (r.status == 200 && r.err.ok()) {
    logLine("account: removed PC " + id + " from the account");
    co_return json{{"ok", true}};
  }
  co_return json{{"error", r.status >= 400 && !r.error.empty() ? r.error : kServerAway}};
}

awaitable<void> signOutRemoved(std::shared_ptr<account> a, std::uint64_t gen, std::string sentence) {
  auto net = std::dynamic_pointer_cast<acctNet>(a->app().net);
  if (!net || !net->current(gen)) co_return;
  logLine("account: " + sentence);
  co_await a->SignOut(sentence);
  auto dir = nodeStateDir(a->app().dataDir);
  if (auto e = co_await offload([dir] { return dropNodeKey(dir); })) logf("account: {}", e.message());
}

}  // namespace

awaitable<nodeCreds> nodeCredsOf(App& app) {
  nodeCreds c;
  std::string base;
  {
    std::lock_guard lk(app.mu);
    base = controlBase(app.cfg.ControlURL, app.cfg.RelayURL);
  }
  std::string why;
  if (!overlay::parseCoordURL(base, c.url, why)) {
    c.err = "The Yarvo server's address is not valid: " + why;
    co_return c;
  }
  auto dir = nodeStateDir(app.dataDir);
  auto t = co_await offload([dir] { return loadNodeToken(dir); });
  if (t.ok()) c.token = t.value;
  co_return c;
}

std::vector<std::pair<std::string, acctRoute>> myPCsRoutes(std::shared_ptr<account> a) {
  return {
      {"/api/mypcs", [a](json) { return listRoute(a); }},
      {"/api/mypcremove", [a](json body) { return removeRoute(a, std::move(body)); }},
  };
}

void removedFromAccount(const std::shared_ptr<account>& a, std::uint64_t gen, std::string sentence) {
  spawnDetached(a->executor(), signOutRemoved(a, gen, std::move(sentence)));
}

}  // namespace yarvo
