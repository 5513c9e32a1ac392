// A request as yarvo-server receives it: the query string, the Bearer
// header, the finish call's body and the client's address behind trusted
// fronts must take any bytes; the same bytes are also fed to each reader
// raw, since a front may hand over targets Beast's parser would not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/limits.h"
#include "server/relay_limits.h"
#include "server/request.h"
#include "server/util.h"

using namespace yarvo::server;

namespace {

const std::vector<cidr>& fronts() {
  static const std::vector<cidr> t = {parseCIDR("127.0.0.0/8").value, parseCIDR("::1/128").value,
                                      parseCIDR("10.1.0.0/16").value};
  return t;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The client is the peer, or one entry of the header as it was written.
void checkAddress(const std::string& peer, const std::string& xff) {
  std::string a = clientAddress(peer, xff, fronts());
  check(a == peer || (!a.empty() && xff.find(a) != std::string::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto q = parseQuery(in);
  for (const auto& [k, v] : q.kv) check(urlDecode(urlEncode(v), true) == v);
  (void)readFinish(in);
  if (auto c = parseCIDR(std::string(in)); !c.err) {
    check(c.value.bits >= 0 && c.value.bits <= static_cast<int>(c.value.net.size()) * 8);
    (void)c.value.contains("10.1.2.3");
    (void)c.value.contains("::ffff:10.1.2.3");
  }
  // A chunk-size line the relay takes has no control character to pass on.
  if (chunkSize(in)) check(cleanLine(in));
  (void)carriesPhoneCredential(in, in);
  checkAddress("127.0.0.1", std::string(in));
  checkAddress("::ffff:127.0.0.2", std::string(in));

  http::request_parser<http::string_body> p;
  p.body_limit(kMaxBody);
  p.eager(true);
  beast::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (!p.is_header_done()) return 0;
  const auto& req = p.get();
  (void)parseQuery(req.target());
  (void)bearer(req);
  checkAddress("10.1.0.9", std::string(req["X-Forwarded-For"]));
  if (p.is_done()) (void)readFinish(req.body());
  return 0;
}
