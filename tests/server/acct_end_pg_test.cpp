// "user del" against a running instance on PostgreSQL: the removed user's
// PC loses its relay connection at once, not at its next call.
#include "coord_fixture.h"
#include "local_cases.h"
#include "pg_server.h"
#include "server/user_cmd.h"

namespace yarvo::test {
namespace {

class AcctEndPG : public pgSuite {};

TEST_F(AcctEndPG, UserDelClosesTheRelayHere) {
  std::string url = freshDB("acct_end");
  coordInstance one(url);
  ASSERT_TRUE(srv::addLocalUser(*one.store, "ann", srv::hashPassword("ann's password", {8, 1, 1}).value, 1).value);
  ASSERT_TRUE(srv::addLocalUser(*one.store, "bob", srv::hashPassword("bob's password", {8, 1, 1}).value, 1).value);
  IoFixture io;
  auto a = one.reg(io, 1, "yarvo-111222333", srv::findLocalUser(*one.store, "ann").value->account);
  auto b = one.reg(io, 2, "yarvo-444555666", srv::findLocalUser(*one.store, "bob").value->account);
  auto l = srv::listenForEndedAccounts(url, one.coord, {});
  ASSERT_FALSE(l.err) << l.err.message();
  relayClient ra(io, one.fr->address(), a.token), rb(io, one.fr->address(), b.token);
  ASSERT_EQ(ra.status, 101);
  ASSERT_EQ(rb.status, 101);
  ASSERT_TRUE(eventually([&] { return one.coord->relayQueues().size() == 2; }));
  // Both PCs read, as real ones do: ann's sees the server's close at once.
  EXPECT_FALSE(ra.next(std::chrono::milliseconds(1)));
  EXPECT_FALSE(rb.next(std::chrono::milliseconds(1)));
  auto del = runUser({"del", "ann", "-db", url});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(eventually([&] {
    auto q = one.coord->relayQueues();
    return q.size() == 1 && q[0].key == b.key;
  })) << "ann's relay connection ends, bob's stays";
  l.value->stop();
}

}  // namespace
}  // namespace yarvo::test
