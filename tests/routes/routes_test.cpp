// The UI routes against the real UI server: the token guard, the pages, the
// JSON conventions, connect and the upload route.
#include <array>
#include <fstream>

#include <nlohmann/json.hpp>

#include "files/transfers.h"
#include "proto/messages.h"
#include "rig.h"

using namespace yarvo;
using namespace yarvo::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST_F(RoutesRig, TokenGuard) {
  const std::string tok = app->token;
  const std::string port = addr.substr(addr.rfind(':') + 1);
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string host;
    int status;
  } cases[] = {
      {"no token", "/api/state", {}, "", 403},
      {"wrong token", "/api/state", {{"X-Token", std::string(32, 'f')}}, "", 403},
      {"token prefix", "/api/state", {{"X-Token", tok.substr(0, 31)}}, "", 403},
      {"header token", "/api/state", {{"X-Token", tok}}, "", 200},
      {"query token", "/api/state?t=" + tok, {}, "", 200},
      {"query token on another route", "/api/control?t=" + tok, {}, "", 200},
      {"empty header falls back to the query", "/api/state?t=" + tok, {{"X-Token", ""}}, "", 200},
      {"wrong header beats a right query", "/api/state?t=" + tok, {{"X-Token", "nope"}}, "", 403},
      {"localhost instead of the address", "/api/state", {{"X-Token", tok}}, "localhost:" + port, 403},
      {"host with a trailing dot", "/api/state", {{"X-Token", tok}}, "127.0.0.1.:" + port, 403},
      {"socket without token", "/ws", {}, "", 403},
  };
  for (auto& c : cases) {
    auto a = request(c.target, "", c.headers, c.host);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 403) EXPECT_EQ(a.body, "forbidden") << c.what;
  }
  // A refused request does nothing and is answered and closed at once,
  // whatever body it promises: without the token nobody holds a connection.
  api("/api/control", R"({"on":true})");
  asio::io_context cio;
  tcp::socket c(cio);
  c.connect(endpoint());
  std::string head = "POST /api/control HTTP/1.1\r\nHost: " + addr +
                     "\r\nContent-Length: 1000000\r\n\r\n{\"on\":false}";
  asio::write(c, asio::buffer(head));
  std::string got;
  bool ended = false;
  std::function<void()> readMore;
  std::array<char, 4096> chunk;
  readMore = [&] {
    c.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
      got.append(chunk.data(), n);
      if (ec) {
        ended = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  cio.run_for(10s);
  EXPECT_TRUE(ended) << "the refused connection was held open for its body";
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  EXPECT_TRUE(h->control());
}

TEST_F(RoutesRig, PagesWithoutToken) {
  struct Case {
    std::string target;
    int status;
    std::string body, type;
  } cases[] = {
      {"/", 200, "<!doctype html><title>home</title>", "text/html; charset=utf-8"},
      {"/view.html", 200, "<!doctype html><title>view</title>", "text/html; charset=utf-8"},
      {"/home.js?v=2", 200, "'use strict';", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/logo.png", 200, std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/google.svg", 200, "<svg/>", "image/svg+xml"},
      {"/missing.js", 404, "", ""},
      {"/api/nothing", 404, "", ""},
      {"/..%2fview.html", 404, "", ""},
      {"/x/view.html", 404, "", ""},
  };
  for (auto& c : cases) {
    auto a = request(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.headers["content-type"], c.type) << c.target;
  }
  auto red = request("/index.html");
  EXPECT_EQ(red.status, 301);
  EXPECT_EQ(red.headers["location"], "/");
  EXPECT_EQ(red.headers["cache-control"], "no-store");
}

TEST(EmbeddedUI, HoldsTheUiFolderByteForByte) {
  const auto& ui = embeddedUI();
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(YARVO_UI_DIR)) {
    if (!e.is_regular_file()) continue;
    ++n;
    auto name = e.path().filename().string();
    auto it = ui.find(name);
    ASSERT_NE(it, ui.end()) << name;
    EXPECT_EQ(it->second, slurp(e.path())) << name;
  }
  EXPECT_EQ(ui.size(), n);
  EXPECT_TRUE(ui.count("index.html") && ui.count("view.html"));
}

TEST(NormaliseID, AsTyped) {
  struct Case {
    const char* typed;
    const char* dialled;
  } cases[] = {
      {" 123 456 789 ", "123456789"}, {"123-456-789", "123456789"}, {"\t123456789\n", "123456789"},
      {"abc", ""},                     {"", ""},                     {" 127.0.0.1:7001 ", "127.0.0.1:7001"},
      {"localhost: 7001", "localhost: 7001"},
  };
  for (auto& c : cases) EXPECT_EQ(normaliseID(c.typed), c.dialled) << "'" << c.typed << "'";
}

TEST_F(RoutesRig, ConnectNormalisesTheID) {
  auto bad = api("/api/connect", R"({"id":"abc","pass":""})");
  EXPECT_EQ(json::parse(bad.body), json({{"error", "Type the 9-digit ID of the other PC"}}));
  EXPECT_EQ(bad.headers["content-type"], "application/json");
  EXPECT_TRUE(net->dialled().empty());

  auto ok = api("/api/connect", R"({"ID":" 123 456 789 ","Pass":" secret "})");
  EXPECT_EQ(json::parse(ok.body), json({{"ok", true}}));
  EXPECT_EQ(net->dialled(), std::vector<std::string>{"123456789"});

  auto again = api("/api/connect", R"({"id":"123456789"})");
  EXPECT_EQ(json::parse(again.body), json({{"error", "already connecting or connected"}}));

  auto st = json::parse(api("/api/state").body);
  ASSERT_TRUE(st.contains("view"));
  EXPECT_EQ(st["view"]["id"], "123456789");
  EXPECT_EQ(st["view"]["peer"], "B-PC");
  EXPECT_EQ(st["view"]["os"], "windows");  // the host's system, for the Keys menu's words
  EXPECT_EQ(st["view"]["w"], 640);
  EXPECT_EQ(st["view"]["h"], 480);
  EXPECT_EQ(st["view"]["files"], json::array());
  // The path comes from the background fetch the poll started.
  EXPECT_TRUE(stateUntil([](const json& s) { return s.contains("view") && s["view"]["path"] == "direct"; }));

  EXPECT_EQ(json::parse(api("/api/viewend").body), json({{"ok", true}}));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !json::parse(api("/api/state").body).contains("view");
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RoutesRig, BodiesMatchKeysInAnyCaseAndFailToZero) {
  struct Case {
    const char* what;
    std::string body;
    bool control;
  } cases[] = {
      {"upper-case key", R"({"On": true})", true},
      {"empty body", "", false},
      {"lower-case key", R"({"on": true})", true},
      {"broken JSON", R"({"on": tr)", false},
      {"not an object", "[true]", false},
      {"wrong type", R"({"on": "yes"})", false},
      {"too long", R"({"on": true, "pad": ")" + std::string(70000, 'x') + "\"}", false},
  };
  for (auto& c : cases) {
    auto a = api("/api/control", c.body);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(json::parse(a.body), json({{"ok", true}})) << c.what;
    EXPECT_EQ(h->control(), c.control) << c.what;
  }
  api("/api/clipboard", R"({"ON":false})");
  auto st = json::parse(api("/api/state").body);
  EXPECT_EQ(st["control"], false);
  EXPECT_EQ(st["clipboard"], false);
}

TEST_F(RoutesRig, StateRecord) {
  auto st = json::parse(api("/api/state").body);
  EXPECT_EQ(st["version"], "0.6.0");
  EXPECT_EQ(st["id"], app->ID());
  EXPECT_EQ(st["name"], app->Name());
  EXPECT_EQ(st["pass"], app->Password());
  EXPECT_EQ(st["net_ok"], true);
  EXPECT_EQ(st["net"], "Online (test)");
  EXPECT_TRUE(st["inputs"].is_number_integer());
  EXPECT_EQ(st["control"], true);
  EXPECT_EQ(st["clipboard"], true);
  EXPECT_EQ(st["fixed"], false);
  EXPECT_EQ(st["background"], false);
  for (auto key : {"pending", "host", "view"}) EXPECT_FALSE(st.contains(key)) << key;

  auto before = app->Password();
  EXPECT_EQ(json::parse(api("/api/newpass").body), json({{"ok", true}}));
  EXPECT_NE(app->Password(), before);

  auto shortPass = json::parse(api("/api/fixedpass", R"({"pass":"short"})").body);
  EXPECT_EQ(shortPass, json({{"error", "Use at least 8 characters."}}));
  EXPECT_FALSE(app->HasFixedPass());
}

TEST_F(RoutesRig, UploadStreamsTheBodyToThePeer) {
  connectViewer();
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 300);
  auto a = request("/api/sendfile?side=view&name=r%C3%A9sum%C3%A9.bin&size=200000", content,
                   {{"X-Token", app->token}});
  EXPECT_EQ(json::parse(a.body), json({{"ok", true}}));

  auto start = nextFrame();
  ASSERT_EQ(start.kind, msgFileStart);
  auto fst = decode<fileStart>(std::span<const std::uint8_t>(start.body));
  EXPECT_EQ(fst.value.Name, "résumé.bin");
  EXPECT_EQ(fst.value.Size, 200000);
  std::string got;
  for (;;) {
    auto f = nextFrame();
    ASSERT_TRUE(f.kind == msgFileData || f.kind == msgFileEnd) << int(f.kind);
    if (f.kind == msgFileEnd) break;
    ASSERT_LE(f.body.size(), 4 + kChunkSize);
    got.append(f.body.begin() + 4, f.body.end());
  }
  EXPECT_EQ(got, content);
  auto st = json::parse(api("/api/state").body);
  ASSERT_EQ(st["view"]["files"].size(), 1u);
  EXPECT_EQ(st["view"]["files"][0]["state"], "sent");
  EXPECT_EQ(st["view"]["files"][0]["done"], 200000);
}

TEST_F(RoutesRig, UploadWithoutSessionOrWithAVanishingClient) {
  auto none = request("/api/sendfile?side=host&name=a.txt&size=3", "abc", {{"X-Token", app->token}});
  EXPECT_EQ(json::parse(none.body), json({{"error", "not connected"}}));

  connectViewer();
  {
    // Announce a megabyte, send a little of it and go away.
    asio::io_context cio;
    tcp::socket c(cio);
    c.connect(endpoint());
    std::string head = "POST /api/sendfile?side=view&name=cut.bin&size=1048576 HTTP/1.1\r\nHost: " + addr +
                       "\r\nX-Token: " + app->token + "\r\nContent-Length: 1048576\r\n\r\n";
    asio::write(c, asio::buffer(head));
    asio::write(c, asio::buffer(std::string(100000, 'z')));
    ASSERT_EQ(nextFrame().kind, msgFileStart);
    c.close();
  }
  std::uint8_t last = 0;
  for (Frame f; (f = nextFrame()).kind != 0;) {
    last = f.kind;
    if (last != msgFileData) break;
  }
  EXPECT_EQ(last, msgFileAbort);
  json st;
  for (int i = 0; i < 100; ++i) {
    st = json::parse(api("/api/state").body);
    if (st["view"]["files"][0]["state"] != "sending") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st["view"]["files"][0]["state"], "failed");
}
