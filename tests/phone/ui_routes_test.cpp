// The home page's phone routes and the "phone" key of the state record,
// through a real UI server.
#include "app/uiserver.h"
#include "proto/json.h"
#include "rig.h"
#include "routes/routes.h"

namespace yarvo::test {
namespace {

class PhoneUIRig : public PhoneRig {
 protected:
  void SetUp() override {
    PhoneRig::SetUp();
    beforeRoutes();
    app->token = "00112233445566778899aabbccddeeff";
    auto ui = uiServer::listen(io.ex(), "127.0.0.1:0");
    ASSERT_TRUE(ui.ok());
    server = ui.value;
    r = routes(uiParts{*app, h, noView}, files, server->addr());
    for (auto& [path, fn] : phoneRoutes(pm)) r->add(path, fn);
    r->addState("phone", [p = pm] { return p->state(); });
    server->serve([rt = r](beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) { return rt->handle(s, b, p); });
  }
  std::shared_ptr<viewer> noView;  // the routes' viewer: none here
  // The routes hold the phone mode made here: one to make another does it here.
  virtual void beforeRoutes() {}

  void TearDown() override {
    server->close();
    PhoneRig::TearDown();
  }

  nlohmann::json api(const std::string& path, const std::string& body = "{}") {
    asio::io_context cio;
    tcp::socket s(cio);
    auto colon = server->addr().rfind(':');
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                            static_cast<unsigned short>(std::stoi(server->addr().substr(colon + 1)))));
    http::request<http::string_body> req{http::verb::post, path, 11};
    req.set(http::field::host, server->addr());
    req.set("X-Token", app->token);
    req.body() = body;
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    auto j = parseObject(res.body());
    EXPECT_TRUE(j.ok()) << res.body();
    return j.value;
  }

  std::shared_ptr<uiServer> server;
  std::shared_ptr<router> r;
};

TEST_F(PhoneUIRig, RoutesSwitchRenewEndAndShow) {
  // The rig's port comes from YARVO_PHONE_PORT, which the page is told.
  EXPECT_EQ(api("/api/state")["phone"],
            (nlohmann::json{{"on", false}, {"port", port}, {"port_env", true}, {"fixed", false}}));
  EXPECT_EQ(api("/api/phone", R"({"on":true})"), okJSON());
  auto st = api("/api/state")["phone"];
  EXPECT_TRUE(st["on"].get<bool>());
  EXPECT_EQ(st["pin"], pm->pinForTest());
  EXPECT_TRUE(app->cfg.PhoneOn);

  auto ws = phone();
  ASSERT_TRUE(ws);
  EXPECT_TRUE(api("/api/state")["phone"].contains("sess"));
  EXPECT_EQ(api("/api/phoneend"), okJSON());
  EXPECT_EQ(readText(*ws), "");

  std::string pin = pm->pinForTest(), token = pm->tokenForTest();
  EXPECT_EQ(api("/api/phonepin"), okJSON());
  EXPECT_NE(pm->tokenForTest(), token);
  EXPECT_EQ(api("/api/state")["phone"]["pin"], pm->pinForTest());

  // A phone password: the PIN stays, the token is renewed (Relink).
  pin = pm->pinForTest();
  token = pm->tokenForTest();
  EXPECT_EQ(api("/api/phonepass", R"({"pass":"phone-secret-2"})"), okJSON());
  EXPECT_TRUE(api("/api/state")["phone"]["fixed"].get<bool>());
  EXPECT_EQ(pm->pinForTest(), pin);
  EXPECT_NE(pm->tokenForTest(), token);
  EXPECT_TRUE(jbool(login(R"({"pass":"phone-secret-2"})"), "ok"));

  EXPECT_EQ(api("/api/phone", R"({"on":false})"), okJSON());
  EXPECT_FALSE(app->cfg.PhoneOn);
  EXPECT_FALSE(api("/api/state")["phone"]["on"].get<bool>());

  // A busy port: the error is shown and the setting stays as it was.
  asio::io_context ctx;
  tcp::acceptor other(ctx, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  EXPECT_EQ(api("/api/phone", R"({"on":true})"),
            errJSON("Could not open port " + std::to_string(port) +
                    ". Another program may be using it. Choose another phone port beside the phone switch."));
  EXPECT_FALSE(app->cfg.PhoneOn);
}

bool answersAt(int port) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// A port stored in the settings besides YARVO_PHONE_PORT.
class PhoneUIStoredPort : public PhoneUIRig {
 protected:
  void beforeRoutes() override {
    app->setPhonePort(port == 7555 ? 7556 : 7555);
    makePhone(quickPhone());
  }
};

// Only the stored port: the page chooses it.
class PhoneUIChosenPort : public PhoneUIRig {
 protected:
  void beforeRoutes() override {
    ::unsetenv("YARVO_PHONE_PORT");
    app->setPhonePort(port);
    makePhone(quickPhone());
  }
};

// YARVO_PHONE_PORT goes before the stored port, and the page cannot change it.
TEST_F(PhoneUIStoredPort, ThePortFromTheEnvironmentWins) {
  EXPECT_EQ(pm->port(), port);
  int before = app->cfg.PhonePort;
  EXPECT_EQ(api("/api/phoneport", R"({"port":7557})"),
            errJSON("This start takes phone port " + std::to_string(port) +
                    " from YARVO_PHONE_PORT; start Yarvo without it to choose the port here."));
  EXPECT_EQ(app->cfg.PhonePort, before);
  EXPECT_EQ(pm->port(), port);
}

TEST_F(PhoneUIChosenPort, ChangingThePortWhileOnMovesTheListener) {
  EXPECT_EQ(api("/api/state")["phone"], (nlohmann::json{{"on", false}, {"port", port}, {"fixed", false}}));
  ASSERT_EQ(api("/api/phone", R"({"on":true})"), okJSON());
  std::string pin = pm->pinForTest();

  const int old = port;
  port = freePort();
  ASSERT_EQ(api("/api/phoneport", "{\"port\":" + std::to_string(port) + "}"), okJSON());
  EXPECT_FALSE(answersAt(old));
  EXPECT_EQ(request("GET", "/phone.html").status, 200);
  auto st = api("/api/state")["phone"];
  EXPECT_EQ(st["port"], port);
  for (auto& u : st["urls"]) EXPECT_TRUE(u.get<std::string>().ends_with(":" + std::to_string(port))) << u;
  // Moving is no new start: the PIN the phone has stays good.
  EXPECT_EQ(pm->pinForTest(), pin);
  EXPECT_EQ(app->cfg.PhonePort, port);
  EXPECT_EQ(loadConfig((dir / "data").string()).PhonePort, port);

  // Refused values leave the listener and the setting as they were; a
  // typed number is taken as the field sends it.
  asio::io_context ctx;
  const int busy = freePort();
  tcp::acceptor other(ctx, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(busy)));
  const std::string range = "The phone port must be a whole number from 1 to 65535.";
  struct {
    std::string body, error;
  } refused[] = {
      {"{\"port\":" + std::to_string(busy) + "}",
       "Could not open port " + std::to_string(busy) +
           ". Another program may be using it. Choose another phone port beside the phone switch."},
      {R"({"port":0})", range},       {R"({"port":65536})", range}, {R"({"port":-80})", range},
      {R"({"port":"80a"})", range},   {R"({"port":""})", range},    {R"({"port":80.5})", range},
      {R"({"port":true})", range},    {"{}", range},
  };
  for (auto& c : refused) {
    EXPECT_EQ(api("/api/phoneport", c.body), errJSON(c.error)) << c.body;
    EXPECT_EQ(app->cfg.PhonePort, port) << c.body;
  }
  EXPECT_EQ(request("GET", "/phone.html").status, 200);

  // Off, a change is only stored; switching on opens the new port.
  ASSERT_EQ(api("/api/phone", R"({"on":false})"), okJSON());
  const int third = freePort();
  ASSERT_EQ(api("/api/phoneport", R"({"port":" )" + std::to_string(third) + R"( "})"), okJSON());
  EXPECT_EQ(app->cfg.PhonePort, third);
  EXPECT_FALSE(answersAt(third));
  port = third;
  ASSERT_EQ(api("/api/phone", R"({"on":true})"), okJSON());
  EXPECT_EQ(request("GET", "/phone.html").status, 200);
}

// Setting the phone password forgets the phones that logged in before, as
// "New PIN" does: a phone kept out by the old password must not stay known.
TEST_F(PhoneUIRig, APhonePasswordForgetsKnownPhones) {
  ASSERT_EQ(api("/api/phone", R"({"on":true})"), okJSON());
  auto first = request("POST", "/papi/login", R"({"pin":")" + pm->pinForTest() + R"("})", "127.0.0.2");
  auto set = first.headers["set-cookie"];
  ASSERT_EQ(set.rfind("yarvo_phone=", 0), 0u) << set;
  const std::string cookie = "yarvo_phone=" + set.substr(12, 32);
  auto pauseThenTry = [&] {
    std::string wrong = pm->pinForTest() == "111111" ? "222222" : "111111";
    for (int i = 0; i < 20; ++i) login(R"({"pin":")" + wrong + R"("})", "127.0.3." + std::to_string(i + 1));
    EXPECT_TRUE(api("/api/state")["phone"].contains("pin_pause"));
    auto a = request("POST", "/papi/login", R"({"pin":")" + pm->pinForTest() + R"("})", "127.0.4.1",
                     {{"Cookie", cookie}});
    return parseObject(a.body).value;
  };
  EXPECT_TRUE(jbool(pauseThenTry(), "ok"));
  EXPECT_EQ(api("/api/phonepass", R"({"pass":"phone-secret-3"})"), okJSON());
  EXPECT_EQ(jstr(pauseThenTry(), "error"),
            "PIN logins are paused for a while because of many wrong PINs. Use the phone password, or a phone that "
            "has logged in before.");
}

}  // namespace
}  // namespace yarvo::test
