// The viewer page's turn on a running session: a page that comes back gets
// the whole picture, a hostile host cannot fill the viewer, one page at a
// time, and a session nobody watches ends.
#include <nlohmann/json.hpp>

#include "stream/tcp.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "rig.h"

using namespace yarvo;
using namespace yarvo::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

// One read from the page's socket, given up after `limit`.
bool readFor(wsClient& ws, asio::io_context& cio, beast::flat_buffer& b, Clock::duration limit, error_code& ec) {
  bool done = false;
  ws.async_read(b, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  cio.restart();
  cio.run_for(limit);
  if (!done) {
    ws.next_layer().cancel();
    cio.restart();
    cio.run();
  }
  return done;
}

awaitable<void> sendAll(std::shared_ptr<conn> k, std::vector<Frame> frames) {
  for (auto& f : frames) co_await k->Send(f.kind, std::span<const std::uint8_t>(f.body));
}

Frame tiles(std::size_t n) { return Frame{msgTiles, Bytes(n, 0x5a)}; }
Frame frameEnd() { return Frame{msgFrameEnd, {}}; }
Frame screenMsg(int w, int h) {
  auto s = compactJSON(encode(helloOK{w, h, "", 1, 0}));
  return Frame{msgScreen, Bytes(s.begin(), s.end())};
}

}  // namespace

class PageRig : public RoutesRig {
 public:
  // The next frame the peer host got that is not input or an acknowledgement.
  Frame control(Clock::duration limit = 3s) {
    auto until = Clock::now() + limit;
    for (;;) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return Frame{};
      auto f = nextFrame(std::chrono::duration_cast<Clock::duration>(left));
      if (f.kind != msgAck && f.kind != msgInput) return f;
    }
  }
  // A viewer with its own timing in place of the rig's.
  void useViewer(viewerTiming t) {
    v = std::make_shared<viewer>(*app, Platform{}, t);
    v->setDownloads((dir / "view-in").string());
  }
};

TEST_F(PageRig, APageAttachingMidSessionGetsAFullUpdate) {
  // The real host on the fake screen, with its acknowledgement wait far
  // beyond the test: only the page's request can bring a second update.
  hostTiming t;
  t.ackWait = 120s;
  t.rules.quietBeforeSharp = 1 << 30;
  Platform hp;
  hp.screen = &screen;
  hp.input = &input;
  h = std::make_shared<host>(*app, hp, t);
  auto a = api("/api/connect", json({{"id", serveHost()}, {"pass", app->Password()}}).dump());
  ASSERT_EQ(json::parse(a.body), json({{"ok", true}}));
  auto vs = v->current();
  ASSERT_TRUE(vs);
  // The first update waits in the queue, unacknowledged: the host now waits.
  eventually([&] { return vs->events.size() >= 2; });
  std::this_thread::sleep_for(100ms);

  asio::io_context cio;
  auto ws = openPage(cio);
  int tilesAfterAck = 0;
  bool whole = false;
  beast::flat_buffer b;
  error_code ec;
  auto until = Clock::now() + 5s;
  bool acked = false;
  while (!whole && Clock::now() < until) {
    b.clear();
    if (!readFor(*ws, cio, b, 5s, ec) || ec) break;
    auto m = text(b);
    if (m == "E") {
      if (acked && tilesAfterAck > 0) whole = true;
      ws->write(asio::buffer(std::string("ack")));
      acked = true;
    } else if (!m.empty() && m[0] == 'T' && acked) {
      tilesAfterAck++;
    }
  }
  EXPECT_TRUE(whole) << "no full update reached the page that came back";
}

TEST_F(PageRig, AHostileHostCannotFillTheViewer) {
  connectViewer();
  auto vs = v->current();
  auto k = peer.current();
  ASSERT_TRUE(vs && k);
  const std::size_t mib = 1 << 20;
  // No page: the first update outgrows the queue, the second is one tile
  // larger than the whole queue, the third fits.
  std::vector<Frame> flood = {tiles(5 * mib), tiles(5 * mib), tiles(5 * mib), tiles(5 * mib), frameEnd(),
                              tiles(kMaxBody), frameEnd(),     tiles(5 * mib), tiles(5 * mib), frameEnd(),
                              screenMsg(800, 600)};
  io.run(sendAll(k, std::move(flood)));
  eventually([&] { return vs->w.load() == 800; });
  ASSERT_EQ(vs->w.load(), 800);
  EXPECT_LE(vs->events.bytes(), eventQueue::kMaxBytes);
  EXPECT_EQ(control(300ms).kind, 0) << "a full update was asked for with no page to show it";

  // The page finds the size event and an end to acknowledge, nothing older.
  asio::io_context cio;
  auto ws = openPage(cio);
  EXPECT_EQ(control().kind, msgRefresh);
  beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(json::parse(text(b))["t"], "size");
  b.clear();
  ws->read(b);
  EXPECT_EQ(text(b), "E");

  // A page that stops reading: once its socket and the queue are full the
  // queue empties and the host is asked again.
  std::vector<Frame> more;
  for (int i = 0; i < 12; ++i) more.push_back(tiles(5 * mib));
  more.push_back(frameEnd());
  io.run(sendAll(k, std::move(more)));
  EXPECT_EQ(control(10s).kind, msgRefresh);
  EXPECT_LE(vs->events.bytes(), eventQueue::kMaxBytes);
}

TEST_F(PageRig, ASecondPageReplacesTheFirst) {
  connectViewer();
  asio::io_context c1, c2;
  auto first = openPage(c1);
  EXPECT_EQ(control().kind, msgRefresh);
  auto second = openPage(c2);
  EXPECT_EQ(control().kind, msgRefresh);

  beast::flat_buffer b;
  error_code ec;
  ASSERT_TRUE(readFor(*first, c1, b, 5s, ec)) << "the first page was left open";
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(first->reason().code, websocket::close_code::normal);

  io.run(sendAll(peer.current(), {screenMsg(1024, 768)}));
  b.clear();
  ASSERT_TRUE(readFor(*second, c2, b, 5s, ec));
  EXPECT_EQ(json::parse(text(b))["w"], 1024);
  EXPECT_TRUE(json::parse(api("/api/state").body).contains("view"));
}

TEST_F(PageRig, ASessionNobodyWatchesEnds) {
  viewerTiming t;
  t.pageGone = 300ms;
  t.byeLinger = 20ms;
  useViewer(t);
  struct Case {
    const char* what;
    bool attachFirst;
  } cases[] = {{"no page ever", false}, {"the page went", true}};
  for (auto& c : cases) {
    connectViewer();
    asio::io_context cio;
    std::unique_ptr<wsClient> ws;
    if (c.attachFirst) {
      ws = openPage(cio);
      EXPECT_EQ(control().kind, msgRefresh) << c.what;
      // Attached for several times the limit: the session stays.
      EXPECT_EQ(control(1s).kind, 0) << c.what;
      ws->close(websocket::close_code::normal);
    }
    auto bye = control(5s);
    EXPECT_EQ(bye.kind, msgBye) << c.what;
    EXPECT_EQ(std::string(bye.body.begin(), bye.body.end()), "viewer left") << c.what;
    EXPECT_TRUE(stateUntil([](const json& st) {
      return !st.contains("view") && st.contains("ended") && st["ended"]["reason"] == kPageGone;
    })) << c.what;
  }
}
