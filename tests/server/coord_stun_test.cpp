// The STUN responder: a Binding Request gets the address it came from, in
// RFC 5389's XOR form; anything else gets no answer at all.
#include "helpers.h"
#include "server/stun_responder.h"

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
      EXPECT_NE(a->find(std::string("\x00\x01", 2), 20), std::string::npos) << "MAPPED-ADDRESS as well";
    }
  }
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
