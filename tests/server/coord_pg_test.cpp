// Two instances of the coordination service on one PostgreSQL database: a
// poll held by one hears of a lookup made on the other, and relay frames
// cross to the instance that holds the receiver's connection.
#include <future>

#include "coord_fixture.h"
#include "pg_server.h"
#include "server/sql.h"

namespace yarvo::test {
namespace {

class CoordPG : public pgSuite {
 protected:
  static json body(const fetchReply& r) { return json::parse(r.body, nullptr, false); }
  IoFixture io;
};

TEST_F(CoordPG, TwoInstancesShareNodesPollsAndRelay) {
  std::string url = freshDB("coord_two");
  coordInstance one(url), two(url);
  auto ann = one.account("ann"), bob = two.account("bob");
  auto a = one.reg(io, 1, "yarvo-111222333", ann);
  auto b = two.reg(io, 2, "yarvo-444555666", bob);
  EXPECT_EQ(a.addr6.substr(0, 15), b.addr6.substr(0, 15)) << "one /48 for the whole service";
  // The name belongs to ann on every instance.
  EXPECT_EQ(two.post(io, "register", {{"node_key", nodeKey(3)}, {"host_name", a.name}, {"auth_key", two.authKey(bob)}})
                .status,
            409);

  auto av = body(one.poll(io, a.token, 0))["v"].get<std::int64_t>();
  auto waiting = std::async(std::launch::async, [&] {
    IoFixture io2;
    return one.poll(io2, a.token, av);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(two.post(io, "lookup", {{"host_name", a.name}}, b.token).status, 200);
  auto woke = body(waiting.get());
  ASSERT_EQ(woke["peers"].size(), 1u) << woke.dump();
  EXPECT_EQ(woke["peers"][0]["node_key"], b.key);

  // a's relay is on one, b's on two.
  relayClient ra(io, one.fr->address(), a.token), rb(io, two.fr->address(), b.token);
  ASSERT_EQ(ra.status, 101);
  ASSERT_EQ(rb.status, 101);
  std::string packet(1420, 'w');  // a full WireGuard data packet
  std::optional<std::string> got;
  // The relay location is written as the connection opens; retry until it is.
  for (int i = 0; i < 40 && !got; ++i) {
    ASSERT_TRUE(ra.send(b.raw() + packet));
    got = rb.next(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a.raw() + packet);
  ASSERT_TRUE(rb.send(a.raw() + "pong"));
  EXPECT_EQ(ra.next().value_or(""), b.raw() + "pong");
}

}  // namespace
}  // namespace yarvo::test
