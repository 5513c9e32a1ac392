#include "rig.h"

#include "log/log.h"
#include "network/direct.h"
#include "stream/tcp.h"
#include "proto/messages.h"

namespace yarvo::test {

using namespace std::chrono_literals;

recordingNet::recordingNet(Executor ex, std::string peerAddr)
    : inner_(newDirectNet(std::move(ex), "0")), peer_(std::move(peerAddr)) {}

awaitable<Result<StreamPtr>> recordingNet::Dial(std::string id, Clock::time_point deadline, Signal* cancel) {
  {
    std::lock_guard lk(mu_);
    dialled_.push_back(id);
  }
  if (id.rfind("hang:", 0) == 0) {
    // A dial that never gets through, like one to a PC that drops every packet.
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await t.async_wait(useAwait);
    co_return Result<StreamPtr>{nullptr, Error::of("dial " + id + ": i/o timeout", errKind::timeout)};
  }
  std::string where = id.find(':') == std::string::npos ? peer_ : id;
  co_return co_await inner_->Dial(where, deadline, cancel);
}

std::string recordingNet::Path(const std::string&) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !hold_; });
  return "direct";
}

void recordingNet::holdPaths(bool on) {
  {
    std::lock_guard lk(mu_);
    hold_ = on;
  }
  cv_.notify_all();
}

std::unique_ptr<wsClient> openSocket(asio::io_context& cio, const tcp::endpoint& ep, const std::string& addr,
                                     const std::string& token, const std::string& origin, error_code& ec) {
  auto ws = std::make_unique<wsClient>(cio);
  ws->next_layer().connect(ep);
  ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  ws->read_message_max(64 << 20);
  websocket::response_type res;
  ws->handshake(res, addr, "/ws?t=" + token, ec);
  return ws;
}

std::vector<std::string> recordingNet::dialled() {
  std::lock_guard lk(mu_);
  return dialled_;
}

namespace {

awaitable<void> peerServe(peerHost* p) {
  for (;;) {
    auto s = co_await p->l->accept();
    if (!s.ok()) co_return;
    auto k = newConn(s.value);
    auto hello = co_await k->Read();
    if (!hello.ok() || hello.value.kind != msgHello) continue;
    helloOK ok{640, 480, "B-PC", 2, 1};
    ok.OS = "windows";
    co_await k->SendJSON(msgHelloOK, encode(ok));
    {
      std::lock_guard lk(p->mu);
      p->k = k;
    }
    for (;;) {
      auto f = co_await k->Read();
      if (!f.ok()) break;
      if (f.value.kind == msgPing) continue;
      co_await p->frames->send(std::move(f.value));
    }
  }
}

awaitable<void> hostLoop(std::shared_ptr<host> h, ListenerPtr l, Signal* stop, Signal* done) {
  co_await h->serve(l, stop);
  done->fire();
}

hostTiming quickHost() {
  hostTiming t;
  t.ask = 2s;
  t.byeLinger = 20ms;
  t.refuseLinger = 20ms;
  return t;
}

viewerTiming quickViewer() {
  viewerTiming t;
  t.dial = 2s;
  t.answer = 3s;
  t.byeLinger = 20ms;
  return t;
}

}  // namespace

void RoutesRig::SetUp() {
  dir = fs::temp_directory_path() / ("yarvo-routes-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  dirGone.path = dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  logOpen((dir / "yarvo.log").string());

  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  peer.l = l.value;
  peer.addr = l.value->addr();
  peer.frames = std::make_unique<Channel<Frame>>(io.ex(), 4096);
  asio::co_spawn(io.io, peerServe(&peer), asio::detached);

  app = std::make_unique<App>((dir / "data").string(), loadConfig((dir / "data").string()));
  app->NewPassword();
  app->token = "00112233445566778899aabbccddeeff";
  net = std::make_shared<recordingNet>(io.ex(), peer.addr);
  app->net = net;
  Platform hp;
  hp.screen = &screen;
  hp.input = &input;
  h = std::make_shared<host>(*app, hp, quickHost());
  h->setDownloads((dir / "host-in").string());
  v = std::make_shared<viewer>(*app, Platform{}, quickViewer());
  v->setDownloads((dir / "view-in").string());

  files = {{"index.html", "<!doctype html><title>home</title>"},
           {"view.html", "<!doctype html><title>view</title>"},
           {"home.js", "'use strict';"},
           {"style.css", "body{}"},
           {"logo.png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
           {"google.svg", "<svg/>"}};
  auto ui = uiServer::listen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(ui.ok());
  server = ui.value;
  addr = server->addr();
  r = routes(uiParts{*app, h, v}, files, addr);
  server->serve([rt = r](beast::tcp_stream& s, beast::flat_buffer& b, uiHeaderParser& p) { return rt->handle(s, b, p); });
}

void RoutesRig::TearDown() {
  net->holdPaths(false);
  io.run([](viewer* v) -> awaitable<void> {
    co_await v->disconnect();
    co_await sleepFor(50ms);
  }(v.get()));
  if (hostL) {
    hostStop->fire();
    hostL->close();
    io.run(hostDone->wait());
  }
  server->close();
  peer.l->close();
  if (auto k = peer.current()) k->Close(Error::none());
  io.run(sleepFor(50ms));
}

tcp::endpoint RoutesRig::endpoint() const {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

httpAnswer RoutesRig::request(const std::string& target, const std::string& body,
                              std::map<std::string, std::string> headers, const std::string& host) {
  asio::io_context cio;
  beast::tcp_stream c(cio);
  c.connect(endpoint());
  http::request<http::string_body> req{body.empty() ? http::verb::get : http::verb::post, target, 11};
  req.set(http::field::host, host.empty() ? addr : host);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(c, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(16 << 20);
  http::read(c, buf, p);
  httpAnswer a;
  a.status = p.get().result_int();
  a.body = p.get().body();
  for (auto& f : p.get()) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = std::string(f.value());
  }
  return a;
}

httpAnswer RoutesRig::api(const std::string& path, const std::string& body) {
  return request(path, body, {{"X-Token", app->token}, {"Content-Type", "application/json"}});
}

void RoutesRig::connectViewer() {
  auto a = api("/api/connect", R"({"id":"123456789","pass":"x"})");
  ASSERT_EQ(a.body, "{\"ok\":true}\n");
  ASSERT_NE(v->current(), nullptr);
}

std::unique_ptr<wsClient> RoutesRig::openPage(asio::io_context& cio) {
  error_code ec;
  auto ws = openSocket(cio, endpoint(), addr, app->token, "", ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec) return ws;
  beast::flat_buffer b;
  ws->read(b);
  EXPECT_NE(beast::buffers_to_string(b.data()).find("\"hello\""), std::string::npos);
  return ws;
}

std::string RoutesRig::serveHost() {
  auto l = tcpListen(io.ex(), "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  hostL = l.value;
  hostStop = std::make_unique<Signal>(io.ex());
  hostDone = std::make_unique<Signal>(io.ex());
  spawnDetached(io.ex(), hostLoop(h, hostL, hostStop.get(), hostDone.get()));
  return hostL->addr();
}

bool RoutesRig::stateUntil(const std::function<bool(const nlohmann::json&)>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred(nlohmann::json::parse(api("/api/state").body))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Frame RoutesRig::nextFrame(Clock::duration limit) {
  auto got = io.run(receiveFor(*peer.frames, limit));
  return got.item ? *got.item : Frame{};
}

}  // namespace yarvo::test
