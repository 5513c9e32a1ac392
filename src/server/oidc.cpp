#include "server/oidc.h"

#include "http/client.h"
#include "server/util.h"

namespace yarvo::server {

using json = nlohmann::json;

namespace {

Result<json> jsonAnswer(const Result<fetchReply>& r, const char* what) {
  if (r.err) return {{}, Error::of(std::string(what) + ": " + r.err.message())};
  if (r.value.status != 200) {
    // A 4xx is the provider refusing this request (a replayed code, say),
    // not the provider being down.
    auto k = r.value.status >= 400 && r.value.status < 500 ? errKind::refused : errKind::other;
    return {{}, Error::of(std::string(what) + ": status " + std::to_string(r.value.status), k)};
  }
  auto v = json::parse(r.value.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {{}, Error::of(std::string(what) + ": not a JSON object")};
  return {std::move(v), Error::none()};
}

bool goodURL(const std::string& url) {
  httpServer s;
  std::string rest, why;
  return parseHTTPServer(url, s, rest, why);
}

// The provider sees who calls it.
awaitable<Result<fetchReply>> fetch(std::string method, std::string url, httpHeaders headers, std::string body,
                                   std::chrono::milliseconds timeout) {
  headers.emplace_back("User-Agent", "yarvo-server");
  co_return co_await httpFetch(std::move(method), std::move(url), std::move(headers), std::move(body), timeout);
}

std::string field(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

awaitable<Result<providerInfo>> oidcClient::discover() {
  using R = Result<providerInfo>;
  {
    std::lock_guard lk(mu_);
    if (info_ && Clock::now() - infoAt_ < t_.discoveryTTL) co_return R{*info_, Error::none()};
  }
  auto got = jsonAnswer(co_await fetch("GET", cfg_.issuer + "/.well-known/openid-configuration", {}, "", t_.call),
                        "discovery");
  if (got.err) co_return R{{}, got.err};
  const json& d = got.value;
  // A document that names another issuer is someone else's (Discovery 4.3).
  if (field(d, "issuer") != cfg_.issuer) co_return R{{}, Error::of("discovery: issuer does not match")};
  providerInfo p{field(d, "authorization_endpoint"), field(d, "token_endpoint"), field(d, "jwks_uri")};
  for (const auto* u : {&p.authorization, &p.token, &p.jwks})
    if (!goodURL(*u)) co_return R{{}, Error::of("discovery: missing or bad endpoint")};
  if (auto m = d.find("token_endpoint_auth_methods_supported"); m != d.end() && m->is_array()) {
    bool basic = false, post = false;
    for (const auto& x : *m) {
      basic = basic || x == "client_secret_basic";
      post = post || x == "client_secret_post";
    }
    p.secretPost = post && !basic;
  }
  std::lock_guard lk(mu_);
  info_ = p;
  infoAt_ = Clock::now();
  co_return R{p, Error::none()};
}

awaitable<Result<json>> oidcClient::keys(bool refresh) {
  using R = Result<json>;
  {
    std::lock_guard lk(mu_);
    bool fresh = Clock::now() - jwksAt_ < t_.keyRefetch;
    // An unknown kid may be a forgery: never let it make us fetch in a loop.
    if (haveJwks_ && (!refresh || fresh)) co_return R{jwks_, Error::none()};
  }
  auto info = co_await discover();
  if (info.err) co_return R{{}, info.err};
  auto got = jsonAnswer(co_await fetch("GET", info.value.jwks, {}, "", t_.call), "keys");
  if (got.err) co_return R{{}, got.err};
  std::lock_guard lk(mu_);
  jwks_ = got.value;
  jwksAt_ = Clock::now();
  haveJwks_ = true;
  co_return R{jwks_, Error::none()};
}

awaitable<Result<idClaims>> oidcClient::redeem(std::string code, std::string verifier, std::string redirectURI,
                                               std::string nonce) {
  using R = Result<idClaims>;
  auto info = co_await discover();
  if (info.err) co_return R{{}, info.err};
  std::string form = "grant_type=authorization_code&code=" + urlEncode(code) +
                     "&redirect_uri=" + urlEncode(redirectURI) + "&code_verifier=" + urlEncode(verifier) +
                     "&client_id=" + urlEncode(cfg_.clientID);
  std::vector<std::pair<std::string, std::string>> hdr = {{"Content-Type", "application/x-www-form-urlencoded"},
                                                          {"Accept", "application/json"}};
  if (info.value.secretPost) {
    form += "&client_secret=" + urlEncode(cfg_.clientSecret);
  } else {
    // RFC 6749 2.3.1: both halves form-encoded before the Base64.
    hdr.emplace_back("Authorization",
                     "Basic " + base64Encode(urlEncode(cfg_.clientID) + ":" + urlEncode(cfg_.clientSecret)));
  }
  auto tok = jsonAnswer(co_await fetch("POST", info.value.token, hdr, form, t_.call), "token");
  if (tok.err) co_return R{{}, tok.err};
  std::string idt = field(tok.value, "id_token");
  if (idt.empty()) co_return R{{}, Error::of("token: no id_token")};
  verifyParams vp{cfg_.issuer, cfg_.clientID, nonce, wallMillis() / 1000, t_.leewaySeconds};
  auto ks = co_await keys(false);
  if (ks.err) co_return R{{}, ks.err};
  auto v = verifyIDToken(idt, ks.value, vp);
  if (v.unknownKey) {
    ks = co_await keys(true);
    if (ks.err) co_return R{{}, ks.err};
    v = verifyIDToken(idt, ks.value, vp);
  }
  if (v.err) co_return R{{}, v.err};
  co_return R{v.claims, Error::none()};
}

}  // namespace yarvo::server
