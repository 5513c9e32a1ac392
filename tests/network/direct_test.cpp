#include <gtest/gtest.h>

#include "network/direct.h"
#include "stream/tcp.h"
#include "testutil.h"

using namespace yarvo;
using namespace std::chrono_literals;

namespace {

awaitable<Result<StreamPtr>> dialWith(std::shared_ptr<network> n, std::string id, Clock::duration d, Signal* cancel) {
  co_return co_await n->Dial(std::move(id), Clock::now() + d, cancel);
}

awaitable<std::string> acceptAndRead(ListenerPtr l) {
  auto s = co_await l->accept();
  if (s.err) co_return "accept: " + s.err.message();
  char buf[16];
  auto r = co_await s.value->readSome(asio::buffer(buf));
  co_return std::string(buf, r.value);
}

awaitable<Error> dialAndWrite(std::shared_ptr<network> n, std::string id) {
  auto s = co_await n->Dial(std::move(id), Clock::now() + 5s, nullptr);
  if (s.err) co_return s.err;
  co_return co_await s.value->writeAll(asio::buffer(std::string_view("hi")));
}

}  // namespace

TEST(DirectNet, StatusAndPath) {
  test::IoFixture f;
  for (std::string port : {"7001", "0.0.0.0:7001", "7400"}) {
    auto n = newDirectNet(f.ex(), port);
    auto st = n->Status();
    EXPECT_TRUE(st.ok);
    EXPECT_EQ(st.text, "Online (direct test mode, port " + port + ")");
  }
  auto n = newDirectNet(f.ex(), "7001");
  for (const char* id : {"7002", "192.168.1.5:7002", "", "never dialled"}) EXPECT_EQ(n->Path(id), "direct");
  EXPECT_EQ(directAddr("7002"), "127.0.0.1:7002");
  EXPECT_EQ(directAddr("192.168.1.5:7002"), "192.168.1.5:7002");
}

TEST(DirectNet, ListenOnLoopbackAndDialByPort) {
  test::IoFixture f;
  auto host = newDirectNet(f.ex(), "0");
  auto l = host->Listen();
  ASSERT_FALSE(l.err) << l.err.message();
  auto addr = l.value->addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << "a bare port listens on loopback only: " << addr;
  auto port = addr.substr(addr.rfind(':') + 1);

  auto viewer = newDirectNet(f.ex(), "9");  // its own port plays no part in dialling
  auto got = std::async(std::launch::async, [&] { return f.run(acceptAndRead(l.value)); });
  EXPECT_FALSE(f.run(dialAndWrite(viewer, port)));
  EXPECT_EQ(got.get(), "hi");

  // Same port again: the listen error is the system's.
  auto again = newDirectNet(f.ex(), port)->Listen();
  ASSERT_TRUE(again.err);
  EXPECT_NE(again.err.message().find("address already in use"), std::string::npos) << again.err.message();

  // With a ':' the address is used as given, on every interface here.
  auto all = newDirectNet(f.ex(), "0.0.0.0:0")->Listen();
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value->addr().rfind("0.0.0.0:", 0), 0u);
  l.value->close();
  all.value->close();
}

TEST(DirectNet, DialErrors) {
  test::IoFixture f;
  auto n = newDirectNet(f.ex(), "7001");
  // A port where nothing listens: refused at once, with the system's text.
  std::string closedPort;
  {
    auto l = tcpListen(f.ex(), "127.0.0.1:0");
    ASSERT_FALSE(l.err);
    closedPort = l.value->addr().substr(10);
    l.value->close();
  }
  // A port where nothing listens: refused at once, in a sentence that names
  // the address as dialled.
  auto r = f.run(dialWith(n, closedPort, 20s, nullptr));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errKind::refused));
  EXPECT_EQ(r.err.message(), "Nobody answers at 127.0.0.1:" + closedPort + ". Is Yarvo running there?");
}

TEST(DirectNet, ATakenPortTurnsTheStatusOffline) {
  test::IoFixture f;
  auto first = newDirectNet(f.ex(), "0");
  auto l = first->Listen();
  ASSERT_FALSE(l.err);
  auto port = l.value->addr().substr(l.value->addr().rfind(':') + 1);
  for (std::string typed : {port, "127.0.0.1:" + port}) {
    auto n = newDirectNet(f.ex(), typed);
    EXPECT_EQ(n->Address(), "127.0.0.1:" + port);
    EXPECT_TRUE(n->Status().ok);
    EXPECT_TRUE(n->Listen().err);
    auto st = n->Status();
    EXPECT_FALSE(st.ok) << typed;
    EXPECT_EQ(st.text, "Port " + port + " is in use by another program: nobody can connect to this PC (direct test mode).");
  }
  // Another failure says the port could not be opened, without a cause it cannot know.
  auto bad = newDirectNet(f.ex(), "127.0.0.1:notaport");
  EXPECT_TRUE(bad->Listen().err);
  EXPECT_EQ(bad->Status().text, "Port notaport could not be opened: nobody can connect to this PC (direct test mode).");
  l.value->close();
}

// What the connect box answers at once, before any dial; targets come as the
// home page passes them on (an ID's spaces and dashes already taken out).
TEST(DirectNet, RefusesTargetsThatCannotBeAnotherPC) {
  asio::io_context io;
  struct Case {
    const char* own;
    const char* typed;
    const char* text;
  } cases[] = {
      {"7002", "7002", "That is this PC's own address."},
      {"7002", "127.0.0.1:7002", "That is this PC's own address."},
      {"7002", "localhost:7002", "That is this PC's own address."},
      {"0.0.0.0:7002", "127.0.0.1:7002", "That is this PC's own address."},
      {"192.168.1.5:7002", "192.168.1.5:7002", "That is this PC's own address."},
      {"7002", "123456789",
       "123 456 789 is an ID; the direct test mode connects by address: type the other PC's port (such as 7001) or "
       "host:port."},
      {"7002", "99999", "99999 is not a port: a port is a number from 1 to 65535."},
      {"7002", "0", "0 is not a port: a port is a number from 1 to 65535."},
      {"7002", "127.0.0.1:65536", "127.0.0.1:65536 has no usable port: a port is a number from 1 to 65535."},
      {"7002", "127.0.0.1:", "127.0.0.1: has no usable port: a port is a number from 1 to 65535."},
      {"7002", "", "Type the other PC's address: its port (such as 7001) or host:port."},
      {"7002", "7001", ""},
      {"7002", "65535", ""},
      {"7002", "192.168.1.9:7002", ""},  // the same port on another PC
      {"192.168.1.5:7002", "127.0.0.1:7002", ""},  // not listening on the loopback
  };
  for (auto& c : cases) {
    directNet n(io.get_executor(), c.own);
    EXPECT_EQ(n.Refusal(c.typed), c.text) << c.own << " dialling '" << c.typed << "'";
  }
}

TEST(NetworkMode, AnythingButNineDigitsGetsTheTypingHint) {
  for (const char* id : {"12345", "1234567890", "12345678a", "127.0.0.1:7001", ""})
    EXPECT_EQ(idRefusal(id), kTypeIDHint) << id;
  EXPECT_EQ(idRefusal("123456789"), "");
}
