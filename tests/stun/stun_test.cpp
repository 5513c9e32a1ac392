// The codec on both sides' bytes: what the responder writes is what RFC
// 5769's sample responses hold, and what the probe reads back from it. The
// probe's and the responder's own rules are tested with them
// (tests/overlay/disco_test.cpp, tests/server/coord_stun_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "stun/stun.h"

namespace {

using namespace yarvo::stun;
namespace ip = boost::asio::ip;

std::string hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(Stun, SuccessResponseAsTheSamplesAndBack) {
  const TxId tx{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct row {
    const char* addr;
    const char* xorAttr;  // XOR-MAPPED-ADDRESS as the samples carry it
    const char* seenAs;
  } rows[] = {
      {"192.0.2.1", "002000080001a147e112a643", "192.0.2.1"},
      {"::ffff:192.0.2.1", "002000080001a147e112a643", "192.0.2.1"},
      {"2001:db8:1234:5678:11:2233:4455:6677", "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9",
       "2001:db8:1234:5678:11:2233:4455:6677"},
  };
  for (const auto& r : rows) {
    Endpoint from(ip::make_address(r.addr), 32853), seen(ip::make_address(r.seenAs), 32853);
    auto a = bindingSuccess(tx, from);
    std::string h = hex(a);
    EXPECT_EQ(h.substr(0, 4), "0101") << r.addr;
    EXPECT_EQ(h.substr(8, 32), "2112a442b7e7a701bc34d686fa87dfae") << r.addr;
    EXPECT_EQ(h.substr(40, std::string(r.xorAttr).size()), r.xorAttr) << r.addr;
    auto m = decode(a);
    ASSERT_TRUE(m) << r.addr;
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_EQ(m->txid, tx);
    EXPECT_EQ(m->length, a.size());
    EXPECT_EQ(m->xorMapped, seen) << r.addr;
    EXPECT_FALSE(m->mapped) << r.addr << ": XOR-MAPPED-ADDRESS alone, nothing more to reflect";
    EXPECT_EQ(a.size(), from.address().is_v6() && !from.address().to_v6().is_v4_mapped() ? 44u : 32u) << r.addr;
  }
  // Padded with SOFTWARE to the longest answer, so no answer outgrows it.
  auto req = bindingRequest(tx);
  EXPECT_EQ(hex(req).substr(0, 48), "000100182112a442b7e7a701bc34d686fa87dfae80220014");
  EXPECT_EQ(req.size(), kMaxAnswerLen);
  auto rm = decode(req);
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->type, kBindingRequest);
  EXPECT_EQ(rm->length, req.size());
  EXPECT_TRUE(hasHeader(req, kBindingRequest));
  EXPECT_EQ(txId(req, kBindingRequest), tx);
  EXPECT_FALSE(txId(req, kBindingSuccess));
}

}  // namespace
