// An account that ends takes its PCs' phone rooms offline at once, and
// nobody else's.
#include "relay_fixture.h"

namespace yarvo::test {
namespace {

TEST(RelayDrop, EndedAccountsRoomsGoOffline) {
  relayLab lab({}, {}, true);
  auto port = lab.fr->port();
  std::string ta = lab.token("a"), tb = lab.token("b");
  auto a = lab.io.run(registerPC(port, kRoomA, {{"Authorization", "Bearer " + ta}}));
  auto b = lab.io.run(registerPC(port, kRoomB, {{"Authorization", "Bearer " + tb}}));
  ASSERT_EQ(a.status, 101) << a.body;
  ASSERT_EQ(b.status, 101) << b.body;
  ASSERT_TRUE(eventually([&] { return lab.relay->rooms() == 2; }));
  auto ida = lab.store->tokenAccount(srv::sha256Hex(ta)).value->id;
  lab.relay->dropOwner("acct:" + std::to_string(ida));
  EXPECT_TRUE(eventually([&] { return a.sess->closed(); })) << "the PC's session ends";
  EXPECT_TRUE(eventually([&] { return lab.relay->rooms() == 1; }));
  EXPECT_FALSE(b.sess->closed()) << "another account's room stays";
  a.sess->close();
  b.sess->close();
}

}  // namespace
}  // namespace yarvo::test
