#pragma once
// A real UI server with the routes on a loopback port, its App with a real
// host and viewer on the fake platform, a network that records what the
// viewer dials, and a bare peer host that admits the viewer and hands the
// test every message it receives. Clients are plain blocking sockets on the
// test's own thread.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/uiserver.h"
#include "host/host.h"
#include "network/network.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "proto/conn.h"
#include "routes/routes.h"
#include "testutil.h"
#include "viewer/viewer.h"

namespace yarvo::test {

namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Dials every ID without ":" at the peer host, recording what was asked for;
// "hang:..." never connects and fails at the deadline.
class recordingNet : public network {
 public:
  recordingNet(Executor ex, std::string peerAddr);
  awaitable<Result<StreamPtr>> Dial(std::string id, Clock::time_point deadline, Signal* cancel) override;
  Result<ListenerPtr> Listen() override { return inner_->Listen(); }
  // Waits while paths are held, as a slow overlay would.
  std::string Path(const std::string&) override;
  void holdPaths(bool on);
  NetStatus Status() override { return {true, "Online (test)"}; }
  std::vector<std::string> dialled();

 private:
  std::shared_ptr<network> inner_;
  std::string peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> dialled_;
  bool hold_ = false;
};

using wsClient = websocket::stream<tcp::socket>;

// A page's socket to "/ws" (origin empty: sent without one); ec tells the
// handshake's outcome.
std::unique_ptr<wsClient> openSocket(asio::io_context& cio, const tcp::endpoint& ep, const std::string& addr,
                                     const std::string& token, const std::string& origin, error_code& ec);

// The far end of the viewer's session: answers the hello and queues every
// later message except pings.
struct peerHost {
  ListenerPtr l;
  std::string addr;
  std::mutex mu;
  std::shared_ptr<conn> k;
  std::unique_ptr<Channel<Frame>> frames;
  std::shared_ptr<conn> current() {
    std::lock_guard lk(mu);
    return k;
  }
};

struct httpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class RoutesRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One request on a fresh connection. host defaults to the UI address.
  httpAnswer request(const std::string& target, const std::string& body = "",
                     std::map<std::string, std::string> headers = {}, const std::string& host = "");
  httpAnswer api(const std::string& path, const std::string& body = "{}");
  // Connects the viewer to the peer host through "/api/connect".
  void connectViewer();
  // The viewer page's socket, its hello already read.
  std::unique_ptr<wsClient> openPage(asio::io_context& cio);
  // Runs the host's accept loop on a loopback port until the test ends;
  // returns the address to dial.
  std::string serveHost();
  // Polls "/api/state" until pred holds for it (false after about 10 s).
  bool stateUntil(const std::function<bool(const nlohmann::json&)>& pred);
  // The next frame the peer host received, or kind 0 after the time-out.
  Frame nextFrame(Clock::duration limit = std::chrono::seconds(3));
  tcp::endpoint endpoint() const;

  IoFixture io;
  removedAtEnd dirGone;
  fs::path dir;
  FakeScreen screen{320, 200};
  FakeInput input;
  std::unique_ptr<App> app;
  // The two sides the routes act on; a test may put new ones in their place.
  std::shared_ptr<host> h;
  std::shared_ptr<viewer> v;
  std::shared_ptr<recordingNet> net;
  std::shared_ptr<uiServer> server;
  std::shared_ptr<router> r;
  std::string addr;
  peerHost peer;
  uiFS files;
  ListenerPtr hostL;
  std::unique_ptr<Signal> hostStop, hostDone;
};

}  // namespace yarvo::test
