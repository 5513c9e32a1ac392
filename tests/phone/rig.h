#pragma once
// A real phone server on a free port of every interface, an App with a
// real host on the fake platform behind it, and blocking clients on the test's own
// thread that can speak from any loopback address (127.0.0.x), as phones on
// many addresses would.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app.h"
#include "host/host.h"
#include "main/phone_deps.h"
#include "phone/phone.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "testutil.h"

namespace yarvo::test {

namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct httpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A port nothing listens on right now, on every interface.
int freePort();

// Short waits, so the tests never sleep for the real ones.
phoneTiming quickPhone();

using wsClient = websocket::stream<tcp::socket>;

class PhoneRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds phone mode with these timings (SetUp uses quickPhone()).
  void makePhone(phoneTiming t);

  httpAnswer request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& from = "127.0.0.1", const std::map<std::string, std::string>& headers = {});
  // The answer of "/papi/login" as JSON.
  nlohmann::json login(const std::string& body, const std::string& from = "127.0.0.1");
  // The phone's socket to "/pws"; ec tells the handshake's outcome, res its answer.
  std::unique_ptr<wsClient> openPws(const std::string& token, error_code& ec, websocket::response_type* res = nullptr,
                                    const std::string& origin = "");
  // Logs in with the PIN and opens "/pws"; the hello read into *hello.
  std::unique_ptr<wsClient> phone(nlohmann::json* hello = nullptr);

  IoFixture io;
  fs::path dir;
  FakeScreen screen{320, 200};
  FakeInput input;
  std::unique_ptr<App> app;
  std::shared_ptr<host> h;
  std::shared_ptr<phoneMode> pm;
  int port = 0;
  uiFS files;
  std::atomic<int> notices{0};  // desktop notices phone mode raised
};

// Reads messages until a text message arrives (binary ones are counted in
// *binaries when given); empty on a read error.
std::string readText(wsClient& ws, int* binaries = nullptr);
// Reads one whole update (records up to "E"); false on a read error.
bool readUpdate(wsClient& ws, int* records = nullptr);

}  // namespace yarvo::test
