// The account's PCs: what each node says of itself (its name and system),
// the list a signed-in node gets of the account's other PCs, and the
// removal of one of them from that list.
//
// The list is only ever of the asking node's own account, and nothing in
// it lets one PC into another: it names them, the session's password or
// accept prompt still decides.

#include "log/log.h"
#include "log/utf8.h"
#include "server/coord_state.h"

namespace yarvo::server {

using json = nlohmann::json;

namespace {

httpReply fail(http::status st, const std::string& code, const std::string& sentence, const httpRequest& req) {
  return jsonAnswer(st, json{{"error", sentence}, {"code", code}}.dump(), req);
}

}  // namespace

Error coordStore::describe(const std::string& key, const std::optional<std::string>& name, const std::string& os) {
  if (!name && os.empty()) return Error::none();
  return s_->db()
      .query("UPDATE coord_nodes SET pc_name = CASE WHEN $4 = 1 THEN $2 ELSE pc_name END, "
             "os = CASE WHEN $3 = '' THEN os ELSE $3 END WHERE node_key = $1",
             {key, name.value_or(""), os, std::int64_t{name ? 1 : 0}})
      .err;
}

Result<std::vector<pcRow>> coordStore::accountPCs(std::int64_t account) {
  auto r = s_->db().query(
      "SELECT node_key, host_name, pc_name, os, online_until FROM coord_nodes WHERE account = $1 ORDER BY host_name",
      {account});
  if (r.err) return {{}, r.err};
  std::vector<pcRow> out;
  for (const auto& row : r.value) out.push_back({cellText(row[0]), cellText(row[1]), cellText(row[2]), cellText(row[3]), cellNum(row[4])});
  return {std::move(out), Error::none()};
}

Result<removeResult> coordStore::removePC(std::int64_t account, const std::string& hostName, std::int64_t now,
                                          std::int64_t hold) {
  removeResult out;
  auto n = byName(hostName);
  if (n.err) return {{}, n.err};
  if (!n.value || n.value->account != account) return {std::move(out), Error::none()};
  // The key is refused first: a registration racing the removal then
  // finds it refused rather than slipping in between.
  auto r = s_->db().query("INSERT INTO coord_removed (node_key, account, removed) VALUES ($1, $2, $3) "
                          "ON CONFLICT DO NOTHING",
                          {n.value->key, account, now});
  if (r.err) return {{}, r.err};
  auto w = deregister(n.value->key, now, hold);
  if (w.err) return {{}, w.err};
  out.found = true;
  out.key = n.value->key;
  out.wake = std::move(w.value);
  return {std::move(out), Error::none()};
}

std::string pcName(const json& v) {
  if (!v.is_string()) return {};
  const auto& in = v.get_ref<const std::string&>();
  std::string out;
  for (unsigned char ch : in)
    if (ch >= 0x20 && ch != 0x7f) out += static_cast<char>(ch);
  // At most 64 characters, more than the program lets a user type (60), so
  // a name in any script is listed whole.
  std::size_t cut = 0;
  for (int n = 0; cut < out.size() && n < 64; ++n) cut += utf8At(out, cut).len;
  out.resize(cut);
  return out;
}

std::string pcOS(const json& v) {
  if (!v.is_string()) return {};
  const auto& s = v.get_ref<const std::string&>();
  return s == "windows" || s == "linux" ? s : std::string();
}

// The list and a removal share the lookups' allowance per node and per
// account: a page asks every few seconds, a script may not ask without end.
static bool pcsAllowed(coordService::state& st, const std::string& what, const nodeRow& n) {
  return st.lookupLimiter.allow(what, n.key, st.c.limits.lookups, st.c.now()) &&
         st.lookupLimiter.allow(what + "-account", std::to_string(n.account), st.c.limits.accountLookups, st.c.now());
}

awaitable<httpReply> pcsCall(coordPtr st, const httpRequest& req, nodeRow n) {
  if (!pcsAllowed(*st, "pcs", n)) co_return tooMany(req, "coord-pcs");
  auto r = co_await offload([st, account = n.account] { return st->db.accountPCs(account); });
  if (r.err) {
    logrf("coord-store", "coord pcs: {}", r.err.message());
    co_return storeDown(req);
  }
  std::int64_t now = st->c.now();
  // A node polls again as soon as a poll ends; its last poll began this
  // long before the time it stays online until.
  std::int64_t window = st->c.t.poll.count() + st->c.t.online.count();
  json pcs = json::array();
  for (const auto& p : r.value) {
    if (p.key == n.key) continue;
    bool online = p.onlineUntil > now;
    json seen = nullptr;
    if (online)
      seen = now;
    else if (p.onlineUntil > 0)
      seen = std::max<std::int64_t>(0, p.onlineUntil - window);
    pcs.push_back({{"id", p.hostName.size() > 6 ? p.hostName.substr(6) : p.hostName},
                   {"host_name", p.hostName},
                   {"name", p.name},
                   {"os", p.os},
                   {"online", online},
                   {"last_seen", seen}});
  }
  co_return jsonAnswer(http::status::ok, json{{"pcs", pcs}, {"now", now}}.dump(), req);
}

awaitable<httpReply> describeCall(coordPtr st, const httpRequest& req, nodeRow n) {
  auto body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("name"))
    co_return fail(http::status::bad_request, "bad_request", "The request is not valid.", req);
  auto e = co_await offload([st, k = n.key, name = pcName(body["name"]), os = pcOS(body.value("os", json()))] {
    return st->db.describe(k, name, os);
  });
  if (e) {
    logrf("coord-store", "coord describe: {}", e.message());
    co_return storeDown(req);
  }
  co_return jsonAnswer(http::status::ok, "{}", req);
}

awaitable<httpReply> removeCall(coordPtr st, const httpRequest& req, nodeRow n) {
  if (!pcsAllowed(*st, "remove", n)) co_return tooMany(req, "coord-remove");
  auto body = json::parse(req.body(), nullptr, false);
  std::string name = body.is_object() && body.contains("host_name") && body["host_name"].is_string()
                         ? canonicalName(body["host_name"].get<std::string>())
                         : std::string();
  if (name.empty()) co_return fail(http::status::bad_request, "bad_name", "An ID is \"yarvo-\" and nine digits.", req);
  if (name == n.hostName)
    co_return fail(http::status::bad_request, "self", "This is the PC you are using: sign out on it instead.", req);
  auto r = co_await offload([st, account = n.account, name] {
    return st->db.removePC(account, name, st->c.now(), st->c.t.addrHold.count());
  });
  if (r.err) {
    logrf("coord-store", "coord remove: {}", r.err.message());
    co_return storeDown(req);
  }
  // Another account's PC reads as no PC at all: the answer tells nothing
  // of names this account does not hold.
  if (!r.value.found)
    co_return fail(http::status::not_found, "not_found", "None of your PCs has this ID any more.", req);
  logf("coord: account {} removed {}", n.account, name);
  r.value.wake.push_back(r.value.key);  // its own poll ends, wherever it waits
  wakeNodes(st, r.value.wake);
  dropRelay(*st, r.value.key);
  co_return jsonAnswer(http::status::ok, "{}", req);
}

}  // namespace yarvo::server
