// The STUN responder: a Binding Request gets the address it came from, in
// RFC 5389's XOR form; anything else gets no answer at all.
#include "helpers.h"
#include "server/limits.h"
#include "server/stun_responder.h"
#include "stun/stun.h"

namespace yarvo::test {
namespace {

using udp = asio::ip::udp;

std::string request(std::string attrs = "", std::uint16_t type = 0x0001, std::uint32_t cookie = 0x2112A442) {
  std::string r;
  auto put16 = [&](std::uint16_t v) {
    r += static_cast<char>(v >> 8);
    r += static_cast<char>(v & 0xff);
  };
  put16(type);
  put16(static_cast<std::uint16_t>(attrs.size()));
  put16(static_cast<std::uint16_t>(cookie >> 16));
  put16(static_cast<std::uint16_t>(cookie & 0xffff));
  r += "txid-0123456";  // 12 bytes
  return r + attrs;
}

// The XOR-MAPPED-ADDRESS of an answer, decoded the way a client does.
udp::endpoint xorMapped(const std::string& a) {
  std::size_t at = 20;
  while (at + 4 <= a.size()) {
    unsigned type = (static_cast<unsigned char>(a[at]) << 8) | static_cast<unsigned char>(a[at + 1]);
    unsigned len = (static_cast<unsigned char>(a[at + 2]) << 8) | static_cast<unsigned char>(a[at + 3]);
    if (type == 0x0020) {
      std::string v = a.substr(at + 4, len), mask = a.substr(4, 16);
      unsigned port = ((static_cast<unsigned char>(v[2]) << 8) | static_cast<unsigned char>(v[3])) ^ 0x2112;
      if (v[1] == 1) {
        asio::ip::address_v4::bytes_type b;
        for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ mask[i]);
        return {asio::ip::address_v4(b), static_cast<unsigned short>(port)};
      }
      asio::ip::address_v6::bytes_type b;
      for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(v[4 + i] ^ mask[i]);
      return {asio::ip::address_v6(b), static_cast<unsigned short>(port)};
    }
    at += 4 + ((len + 3) & ~3u);
  }
  return {};
}

TEST(Stun, AnswersBindingRequestsWithTheSourceSeen) {
  for (const char* addr : {"203.0.113.7", "2001:db8::42"}) {
    udp::endpoint from(asio::ip::make_address(addr), 41641);
    // A SOFTWARE attribute (3 bytes of value, padded) is allowed and ignored.
    std::string software = std::string("\x80\x22\x00\x03", 4) + "abc" + std::string(1, '\0');
    for (const std::string& req : {request(), request(software)}) {
      auto a = srv::stunAnswer(req, from);
      ASSERT_TRUE(a) << addr;
      EXPECT_EQ(a->substr(0, 2), std::string("\x01\x01", 2)) << "Binding Success Response";
      EXPECT_EQ(a->substr(4, 16), req.substr(4, 16)) << "the cookie and the transaction ID come back";
      EXPECT_EQ(xorMapped(*a), from);
      // XOR-MAPPED-ADDRESS and nothing else.
      EXPECT_EQ(a->size(), std::string(addr).find(':') == std::string::npos ? 32u : 44u) << addr;
    }
    // Our node's padded request is never answered with more than it sent.
    auto tx = yarvo::stun::TxId{};
    auto padded = yarvo::stun::bindingRequest(tx);
    auto a = srv::stunAnswer(std::string(padded.begin(), padded.end()), from);
    ASSERT_TRUE(a) << addr;
    EXPECT_LE(a->size(), padded.size()) << addr;
  }
}

TEST(Stun, AnswersAreLimitedPerSourceBlockAndSecond) {
  using namespace std::chrono_literals;
  auto ip = [](const char* s) { return asio::ip::make_address(s); };
  auto t0 = std::chrono::steady_clock::time_point(1000h);
  srv::stunLimiter lim(3, 3);
  auto hits = srv::limitHits::global().count("stun");
  struct step {
    const char* what;
    const char* from;
    std::chrono::milliseconds at;
    bool answered;
  } steps[] = {
      {"first of the /24", "203.0.113.1", 0ms, true},
      {"another address of it", "203.0.113.200", 0ms, true},
      {"the same as IPv4-mapped IPv6", "::ffff:203.0.113.9", 10ms, true},
      {"the fourth in the second", "203.0.113.1", 999ms, false},
      {"the next /24", "203.0.114.1", 999ms, true},
      {"one IPv6 /48", "2001:db8:1:1::1", 999ms, true},
      {"another /64 of the /48", "2001:db8:1:ffff::1", 999ms, true},
      {"and a third", "2001:db8:1:2::2", 999ms, true},
      {"past the /48's three", "2001:db8:1:3::3", 999ms, false},
      {"the table's three blocks are full", "198.51.100.1", 999ms, false},
      {"a new second", "203.0.113.1", 1000ms, true},
  };
  for (const auto& s : steps) EXPECT_EQ(lim.allow(ip(s.from), t0 + s.at), s.answered) << s.what;
  EXPECT_EQ(srv::limitHits::global().count("stun") - hits, 3u);
  EXPECT_EQ(srv::stunBlock(ip("::ffff:203.0.113.9")), "203.0.113.0/24");
  EXPECT_EQ(srv::stunBlock(ip("2001:db8:1:2::2")), "2001:db8:1::/48");
}

TEST(Stun, IgnoresWhatIsNotAWellFormedBindingRequest) {
  udp::endpoint from(asio::ip::make_address("198.51.100.1"), 5000);
  std::string good = request();
  std::string badLen = request(std::string(8, '\0'));
  badLen[3] = 4;  // says 4, carries 8
  std::vector<std::pair<const char*, std::string>> rows = {
      {"empty", ""},
      {"short header", good.substr(0, 19)},
      {"old RFC 3489 cookie", request("", 0x0001, 0x12345678)},
      {"a Binding Response (reflection)", request("", 0x0101)},
      {"an Allocate request", request("", 0x0003)},
      {"length mismatch", badLen},
      {"length not a multiple of 4", request(std::string(3, '\0'))},
      {"attribute overruns the body", request(std::string("\x80\x22\x00\x09", 4) + "abcd")},
      {"huge datagram", request(std::string(600, '\0'))},
  };
  for (const auto& [what, bytes] : rows) EXPECT_FALSE(srv::stunAnswer(bytes, from)) << what;
}

// A burst from one source in one second of a clock that stands still:
// exactly the limit is answered, and every other request is counted.
TEST(Stun, ABurstFromOneSourceGetsTwentyAnswers) {
  IoFixture io;
  srv::stunLimits lim;
  lim.now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000)); };
  auto s = srv::stunServer::listen(io.ex(), "127.0.0.1:0", lim);
  ASSERT_FALSE(s.err) << s.err.message();
  udp::socket sock(io.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), s.value->port());
  auto hits = srv::limitHits::global().count("stun");
  std::string req = request();
  sock.non_blocking(true);
  std::string buf(1500, '\0');
  udp::endpoint from;
  std::uint64_t answers = 0;
  auto handled = [&]() -> std::uint64_t {
    for (;;) {
      error_code ec;
      sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      ++answers;
    }
    return answers + (srv::limitHits::global().count("stun") - hits);
  };
  // In batches the responder's socket buffer surely holds, so that none is
  // lost on the way and each request is either answered or counted.
  for (int sent = 0; sent < 1000;) {
    for (int i = 0; i < 50; ++i, ++sent) sock.send_to(asio::buffer(req), to);
    ASSERT_TRUE(eventually([&] { return handled() == static_cast<std::uint64_t>(sent); })) << handled();
  }
  EXPECT_EQ(answers, 20u);
  EXPECT_EQ(srv::limitHits::global().count("stun") - hits, 980u);
  s.value->stop();
}

TEST(Stun, ServerAnswersOverUDP) {
  IoFixture io;
  auto s = srv::stunServer::listen(io.ex(), "127.0.0.1:0");
  ASSERT_FALSE(s.err) << s.err.message();
  udp::socket sock(io.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), s.value->port());
  sock.send_to(asio::buffer(std::string("garbage that must stay unanswered")), to);
  std::string req = request();
  sock.send_to(asio::buffer(req), to);
  std::string buf(1500, '\0');
  udp::endpoint from;
  sock.non_blocking(false);
  struct timeval tv{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  error_code ec;
  auto n = sock.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  buf.resize(n);
  EXPECT_EQ(buf.substr(8, 12), "txid-0123456") << "the first answer is the request's: garbage got none";
  EXPECT_EQ(xorMapped(buf), sock.local_endpoint());
  s.value->stop();
}

}  // namespace
}  // namespace yarvo::test
