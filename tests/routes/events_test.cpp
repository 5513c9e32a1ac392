// The viewer page's socket: refused without a session, the hello frame, the
// page's messages as host messages, and the host's events as frames.
#include <nlohmann/json.hpp>

#include "proto/messages.h"
#include "rig.h"

using namespace yarvo;
using namespace yarvo::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

}  // namespace

TEST_F(RoutesRig, SocketWithoutSessionIs409) {
  auto a = request("/ws?t=" + app->token, "",
                   {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "not connected");
  EXPECT_EQ(a.headers.count("sec-websocket-accept"), 0u);
}

TEST_F(RoutesRig, SocketCarriesBothWays) {
  connectViewer();
  asio::io_context cio;
  error_code ec;
  auto ws = openSocket(cio, endpoint(), addr, app->token, "http://" + addr, ec);
  ASSERT_FALSE(ec) << ec.message();

  beast::flat_buffer b;
  ws->read(b);
  EXPECT_TRUE(ws->got_text());
  EXPECT_EQ(json::parse(text(b)),
            json({{"t", "hello"}, {"w", 640}, {"h", 480}, {"peer", "B-PC"}, {"id", "123456789"},
                  {"displays", 2}, {"display", 1}, {"os", "windows"}}));
  // A page that attaches asks the host for the whole picture.
  EXPECT_EQ(nextFrame().kind, msgRefresh);

  // Only exactly "ack" is an acknowledgement; everything else is input, as sent.
  for (std::string m : {"ack", "Ack", "ack ", R"({"t":"mm","x":0.5,"y":0.25})", "ack"}) ws->write(asio::buffer(m));
  struct Want {
    std::uint8_t kind;
    std::string body;
  } want[] = {{msgAck, ""}, {msgInput, "Ack"}, {msgInput, "ack "}, {msgInput, R"({"t":"mm","x":0.5,"y":0.25})"},
              {msgAck, ""}};
  for (auto& w : want) {
    auto f = nextFrame();
    EXPECT_EQ(f.kind, w.kind) << w.body;
    EXPECT_EQ(std::string(f.body.begin(), f.body.end()), w.body);
  }
  // A binary message counts the same as text.
  ws->binary(true);
  ws->write(asio::buffer(std::string("ack")));
  EXPECT_EQ(nextFrame().kind, msgAck);

  // Host to page: tile records behind "T", the update's end as "E", JSON
  // events as text without their tag.
  auto k = peer.current();
  ASSERT_NE(k, nullptr);
  std::string record = std::string("\0\x10\0\x20\0\x40\0\x40", 8) + "\xff\xd8jpeg\xff\xd9";
  io.run([](std::shared_ptr<conn> k, std::string record) -> awaitable<void> {
    co_await k->Send(msgTiles, std::string_view(record));
    co_await k->Send(msgFrameEnd, std::string_view());
    co_await k->SendJSON(msgScreen, encode(helloOK{800, 600, "", 2, 0}));
  }(k, record));
  b.clear();
  ws->read(b);
  EXPECT_TRUE(ws->got_binary());
  EXPECT_EQ(text(b), "T" + record);
  b.clear();
  ws->read(b);
  EXPECT_TRUE(ws->got_binary());
  EXPECT_EQ(text(b), "E");
  b.clear();
  ws->read(b);
  EXPECT_TRUE(ws->got_text());
  auto size = json::parse(text(b));
  EXPECT_EQ(size["t"], "size");
  EXPECT_EQ(size["w"], 800);

  // A received file is announced as pure JSON.
  io.run([](std::shared_ptr<conn> k) -> awaitable<void> {
    Bytes id = {0, 0, 0, 5};
    co_await k->SendJSON(msgFileStart, encode(fileStart{5, "note.txt", 2}));
    Bytes data = id;
    data.push_back('h');
    data.push_back('i');
    co_await k->SendLow(msgFileData, std::span<const std::uint8_t>(data));
    co_await k->SendLow(msgFileEnd, std::span<const std::uint8_t>(id));
  }(k));
  b.clear();
  ws->read(b);
  EXPECT_TRUE(ws->got_text());
  auto file = json::parse(text(b));
  EXPECT_EQ(file["t"], "file");
  EXPECT_EQ(file["name"], "note.txt");

  // Ending the session sends "end"; the page closes and the socket ends cleanly.
  EXPECT_EQ(json::parse(api("/api/viewend").body), json({{"ok", true}}));
  b.clear();
  ws->read(b);
  EXPECT_EQ(json::parse(text(b))["t"], "end");
  ws->close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
}

TEST_F(RoutesRig, SocketLimitsAndOrigin) {
  connectViewer();
  asio::io_context cio;
  error_code ec;
  auto foreign = openSocket(cio, endpoint(), addr, app->token, "http://evil.example", ec);
  EXPECT_TRUE(ec) << "a page from another origin was let in";
  auto sameHostOtherName = openSocket(cio, endpoint(), addr, app->token, "http://localhost:1", ec);
  EXPECT_TRUE(ec);

  auto ws = openSocket(cio, endpoint(), addr, app->token, "", ec);  // no Origin: not a browser page
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer b;
  ws->read(b);  // hello
  EXPECT_EQ(nextFrame().kind, msgRefresh);
  std::string max(1048576, 'a');
  ws->write(asio::buffer(max));
  auto f = nextFrame();
  EXPECT_EQ(f.kind, msgInput);
  EXPECT_EQ(f.body.size(), max.size());

  std::string over(1048577, 'a');
  ws->write(asio::buffer(over), ec);
  for (;;) {
    b.clear();
    ws->read(b, ec);
    if (ec) break;
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  EXPECT_EQ(nextFrame(300ms).kind, 0) << "the oversized message went through";
}
