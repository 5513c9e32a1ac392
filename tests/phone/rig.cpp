#include "rig.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/config.h"
#include "log/log.h"
#include "proto/json.h"

namespace yarvo::test {

int freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  a.open(tcp::v6());
  a.set_option(asio::ip::v6_only(false));
  a.bind(tcp::endpoint(tcp::v6(), 0));
  return a.local_endpoint().port();
}

phoneTiming quickPhone() {
  phoneTiming t;
  t.wrongPause = std::chrono::milliseconds(20);
  t.shutdown = std::chrono::milliseconds(500);
  t.pace = std::chrono::milliseconds(10);
  t.ackWait = std::chrono::seconds(2);
  t.grabRetry = std::chrono::milliseconds(20);
  t.login.pcEvery = std::chrono::milliseconds(600);
  return t;
}

void PhoneRig::SetUp() {
  dir = fs::temp_directory_path() / ("yarvo-phone-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  logOpen((dir / "yarvo.log").string());
  app = std::make_unique<App>((dir / "data").string(), loadConfig((dir / "data").string()));
  Platform hp;
  hp.screen = &screen;
  hp.input = &input;
  h = std::make_shared<host>(*app, hp);
  files = {{"phone.html", "<!doctype html><title>phone</title>"},
           {"phone.js", "'use strict';"},
           {"phone.css", "body{}"},
           {"logo.png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
           {"icon-192.png", std::string_view("\x89PNG\r\n\x1a\nicon", 12)},
           {"index.html", "<!doctype html><title>home</title>"},
           {"home.js", "'use strict';"},
           {"view.html", "<!doctype html><title>view</title>"}};
  port = freePort();
  ::setenv("YARVO_PHONE_PORT", std::to_string(port).c_str(), 1);
  makePhone(quickPhone());
}

void PhoneRig::makePhone(phoneTiming t) {
  if (pm) (void)pm->Set(false);
  Platform pp;
  pp.screen = &screen;
  pp.input = &input;
  auto deps = phoneDepsOf(*app, h);
  deps.notify = [this, real = deps.notify](const std::string& title, const std::string& text) {
    notices++;
    real(title, text);
  };
  pm = newPhone(std::move(deps), pp, io.ex(), [this] { return io.ex(); }, files, t);
}

void PhoneRig::TearDown() {
  if (pm) {
    (void)pm->Set(false);
    // A session still closing uses the screen and the input of this rig.
    eventually([&] { return pm->sessionsRunning() == 0; });
    EXPECT_EQ(pm->sessionsRunning(), 0);
  }
  pm.reset();
  error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

tcp::socket dialFrom(asio::io_context& ctx, const std::string& from, int port) {
  tcp::socket s(ctx);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  return s;
}

}  // namespace

httpAnswer PhoneRig::request(const std::string& method, const std::string& target, const std::string& body,
                             const std::string& from, const std::map<std::string, std::string>& headers) {
  asio::io_context ctx;
  auto s = dialFrom(ctx, from, port);
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  httpAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  return a;
}

nlohmann::json PhoneRig::login(const std::string& body, const std::string& from) {
  auto a = request("POST", "/papi/login", body, from);
  EXPECT_EQ(a.status, 200);
  auto j = parseObject(a.body);
  EXPECT_TRUE(j.ok()) << a.body;
  return j.value;
}

std::unique_ptr<wsClient> PhoneRig::openPws(const std::string& token, error_code& ec, websocket::response_type* res,
                                            const std::string& origin) {
  static asio::io_context ctx;
  auto ws = std::make_unique<wsClient>(dialFrom(ctx, "127.0.0.1", port));
  if (!origin.empty()) {
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
  }
  websocket::response_type ignored;
  ws->handshake(res ? *res : ignored, "127.0.0.1:" + std::to_string(port), "/pws?t=" + token, ec);
  return ws;
}

std::unique_ptr<wsClient> PhoneRig::phone(nlohmann::json* hello) {
  auto j = login(R"({"pin":")" + pm->pinForTest() + R"("})");
  std::string token = jstr(j, "t");
  EXPECT_FALSE(token.empty()) << j.dump();
  error_code ec;
  auto ws = openPws(token, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) return nullptr;
  auto text = readText(*ws);
  auto h = parseObject(text);
  EXPECT_TRUE(h.ok()) << text;
  if (hello) *hello = h.value;
  return ws;
}

std::string readText(wsClient& ws, int* binaries) {
  for (;;) {
    beast::flat_buffer b;
    error_code ec;
    ws.read(b, ec);
    if (ec) return {};
    if (ws.got_text()) return beast::buffers_to_string(b.data());
    if (binaries) ++*binaries;
  }
}

bool readUpdate(wsClient& ws, int* records) {
  for (;;) {
    beast::flat_buffer b;
    error_code ec;
    ws.read(b, ec);
    if (ec) return false;
    if (ws.got_text()) continue;
    std::string m = beast::buffers_to_string(b.data());
    if (m == "E") return true;
    if (m.size() > 9 && m[0] == 'T' && records) ++*records;
  }
}

}  // namespace yarvo::test
