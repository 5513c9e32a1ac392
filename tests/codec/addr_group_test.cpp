#include "codec/addr_group.h"

#include <gtest/gtest.h>

namespace yarvo {
namespace {

TEST(AddressGroup, GroupsAndBlocks) {
  struct row {
    const char* ip;
    const char* group;
    const char* block;
  };
  const row rows[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.0.0/16"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.0.0/16"},  // a dual-stack socket's view of IPv4
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"[2001:db8:1:2:3:4:5:6]", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"fe80::1%eth0", "fe80:0:0:0::/64", "fe80:0:0::/48"},
      {"::1", "0:0:0:0::/64", "0:0:0::/48"},
      {"100.64.3.4", "100.64.3.4", "100.64.3.4"},         // overlay: one node each
      {"100.127.255.1", "100.127.255.1", "100.127.255.1"},
      {"100.128.0.1", "100.128.0.1", "100.128.0.0/16"},   // just outside 100.64.0.0/10
      {"not an address", "not an address", "not an address"},
      {"1.2.3", "1.2.3", "1.2.3"},
      {"01.2.3.4", "01.2.3.4", "01.2.3.4"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"1::2::3", "1::2::3", "1::2::3"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(addressGroup(r.ip), r.group) << r.ip;
    EXPECT_EQ(addressBlock(r.ip), r.block) << r.ip;
  }
}

TEST(AddressGroup, OverlayUniqueLocalIsPerNode) {
  EXPECT_EQ(addressGroup("fd12:3456:789a::5", "fd12:3456:789a"), "fd12:3456:789a:0:0:0:0:5");
  EXPECT_NE(addressGroup("fd12:3456:789a::5", "fd12:3456:789a"), addressGroup("fd12:3456:789a::6", "fd12:3456:789a"));
  // A LAN's own unique-local prefix is grouped like any other /64.
  EXPECT_EQ(addressGroup("fd00:1:2:3::5", "fd12:3456:789a"), "fd00:1:2:3::/64");
  EXPECT_EQ(addressGroup("fd12:3456:789a::5"), "fd12:3456:789a:0::/64");
}

}  // namespace
}  // namespace yarvo
