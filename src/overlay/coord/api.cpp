#include "overlay/coord/api.h"

#include <charconv>

#include "codec/codec.h"
#include "overlay/wg_link.h"

namespace yarvo::overlay {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxPeers = 4096, kMaxList = 64, kMaxText = 256;

const std::string* stringAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kMaxText) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool parseCoordURL(const std::string& url, coordURL& out, std::string& why) {
  out = {};
  if (!parseHTTPServer(url, out, out.path, why)) return false;
  // The path is a prefix the calls' own paths are put after.
  if (out.path.find('?') != std::string::npos) {
    why = "no usable host in " + url;
    return false;
  }
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  return true;
}

std::string coordHostHeader(const coordURL& u) { return httpHostHeader(u); }

awaitable<coordReply> coordCall(coordURL base, std::string method, std::string path, std::string token,
                                std::optional<nlohmann::json> body, Clock::time_point deadline, Signal* stop) {
  coordReply r;
  httpRequest req{method == "POST" ? http::verb::post : http::verb::get, base.path + path, 11};
  req.set(http::field::host, coordHostHeader(base));
  req.set(http::field::user_agent, "Yarvo-node");
  if (!token.empty()) req.set(http::field::authorization, "Node " + token);
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  req.prepare_payload();
  req.keep_alive(false);
  auto x = co_await httpSend(std::move(base), std::move(req), deadline, kCoordMaxBody, stop);
  if (!x.answered) {
    r.err = Error::of(Clock::now() >= deadline ? "coordination server: no answer in time"
                                               : "coordination server cannot be reached",
                      Clock::now() >= deadline ? errKind::timeout : errKind::refused);
    co_return r;
  }
  r.status = x.res.result_int();
  if (auto ra = x.res.find(http::field::retry_after); ra != x.res.end()) {
    unsigned secs = 0;
    auto v = ra->value();
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc() && end == v.data() + v.size()) r.retryAfter = std::chrono::seconds(std::min(secs, 3600u));
  }
  r.body = x.whole ? nlohmann::json::parse(x.res.body(), nullptr, false)
                   : nlohmann::json(nlohmann::json::value_t::discarded);
  if (r.status != 200) {
    if (r.body.is_object()) {
      if (auto c = stringAt(r.body, "code")) r.code = *c;
      if (auto e = stringAt(r.body, "error")) r.error = *e;
    }
    if (r.error.empty()) r.error = "coordination server answered " + std::to_string(r.status);
  } else if (!r.body.is_object()) {
    r.err = Error::of("coordination server sent an answer that could not be read");
  }
  co_return r;
}

std::string keyHex(const Key32& k) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::optional<Key32> keyFromHex(std::string_view s) {
  std::string raw;
  if (s.size() != 64 || !hexDecode(s, raw) || raw.size() != 32) return std::nullopt;
  Key32 k;
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

std::optional<coordPeer> parsePeer(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  coordPeer p;
  auto key = stringAt(j, "node_key");
  auto name = stringAt(j, "host_name");
  if (!key || !name) return std::nullopt;
  auto k = keyFromHex(*key);
  if (!k) return std::nullopt;
  p.key = *k;
  p.hostName = *name;
  if (auto it = j.find("addrs"); it != j.end() && it->is_array() && it->size() <= kMaxList) {
    for (auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      error_code ec;
      auto addr = asio::ip::make_address(a.get_ref<const std::string&>(), ec);
      if (ec) return std::nullopt;
      p.addrs.push_back(addr);
    }
  }
  // An endpoint that is not one is skipped: the others may still work.
  if (auto it = j.find("endpoints"); it != j.end() && it->is_array())
    for (auto& e : *it) {
      if (p.endpoints.size() >= kMaxList) break;
      if (!e.is_string()) continue;
      if (auto ep = parseEndpoint(e.get_ref<const std::string&>())) p.endpoints.push_back(*ep);
    }
  if (auto r = stringAt(j, "relay")) p.relay = *r;
  if (auto it = j.find("online"); it != j.end() && it->is_boolean()) p.online = it->get<bool>();
  return p;
}

std::optional<registerAnswer> parseRegister(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  registerAnswer r;
  auto a4 = stringAt(j, "addr4");
  if (!a4) return std::nullopt;
  error_code ec;
  r.addr4 = asio::ip::make_address_v4(*a4, ec);
  if (ec) return std::nullopt;
  if (auto a6 = stringAt(j, "addr6"); a6 && !a6->empty()) {
    r.addr6 = asio::ip::make_address_v6(*a6, ec);
    if (ec) return std::nullopt;
  }
  if (auto t = stringAt(j, "node_token")) r.nodeToken = *t;
  if (auto h = stringAt(j, "host_name")) r.hostName = *h;
  if (auto rl = stringAt(j, "relay")) r.relay = *rl;
  if (auto it = j.find("stun"); it != j.end() && it->is_array())
    for (auto& s : *it)
      if (s.is_string() && r.stun.size() < kMaxList && s.get_ref<const std::string&>().size() <= kMaxText)
        r.stun.push_back(s.get<std::string>());
  return r;
}

std::optional<pollAnswer> parsePoll(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  pollAnswer p;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_unsigned()) return std::nullopt;
  p.version = v->get<std::uint64_t>();
  if (auto f = j.find("full"); f != j.end() && f->is_boolean()) p.full = f->get<bool>();
  if (auto it = j.find("peers"); it != j.end() && it->is_array()) {
    if (it->size() > kMaxPeers) return std::nullopt;
    for (auto& x : *it)
      if (auto peer = parsePeer(x)) p.peers.push_back(std::move(*peer));
  }
  if (auto it = j.find("removed"); it != j.end() && it->is_array()) {
    if (it->size() > kMaxPeers) return std::nullopt;
    for (auto& x : *it)
      if (x.is_string())
        if (auto k = keyFromHex(x.get_ref<const std::string&>())) p.removed.push_back(*k);
  }
  return p;
}

}  // namespace yarvo::overlay
