// "/pws" against a real phone server on the fake platform, with a Beast
// WebSocket client as the phone.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "proto/json.h"
#include "rig.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;
using Call = FakeInput::Call;

void sendText(wsClient& ws, const std::string& s) {
  ws.text(true);
  ws.write(asio::buffer(s));
}

bool hasCall(const FakeInput& in, const Call& c) {
  for (auto& x : in.calls())
    if (x == c) return true;
  return false;
}

TEST_F(PhoneRig, RefusalsLeaveTheFirstPhoneAlone) {
  ASSERT_FALSE(pm->Set(true));
  const std::string token = pm->tokenForTest();
  struct {
    std::string token, origin;
    int status;
  } refused[] = {{"", "", 403}, {std::string(32, '0'), "", 403}, {token, "http://evil.example:" + std::to_string(port), 403}};
  for (auto& c : refused) {
    error_code ec;
    websocket::response_type res;
    openPws(c.token, ec, &res, c.origin);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u) << c.token << " " << c.origin;
    EXPECT_EQ(res.body(), "forbidden");
  }

  nlohmann::json hello;
  auto first = phone(&hello);
  ASSERT_TRUE(first);
  EXPECT_EQ(hello, (nlohmann::json{{"t", "hello"}, {"w", 320}, {"h", 200}, {"name", app->Name()},
                                   {"displays", 1}, {"display", 0}, {"control", true}, {"os", platformName()}}));
  error_code ec;
  websocket::response_type res;
  openPws(token, ec, &res, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(res.result_int(), 409u);
  EXPECT_EQ(res.body(), "another phone is connected");
  // The page asks with a plain request why its socket was refused.
  auto plain = request("GET", "/pws?t=" + token);
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body, "another phone is connected");

  // The first phone streams on: its update, then another once the screen changes.
  int records = 0;
  ASSERT_TRUE(readUpdate(*first, &records));
  EXPECT_GT(records, 0);
  sendText(*first, "ack");
  screen.fill({10, 10, 50, 50}, 0xFF0000);
  records = 0;
  ASSERT_TRUE(readUpdate(*first, &records));
  EXPECT_GT(records, 0);
  auto st = pm->state();
  EXPECT_EQ(st["sess"]["ip"], "127.0.0.1");
}

TEST_F(PhoneRig, InputIsAppliedAndLetGoWhenThePhoneGoes) {
  ASSERT_FALSE(pm->Set(true));
  auto ws = phone();
  ASSERT_TRUE(ws);
  auto before = inputCount.load();
  sendText(*ws, R"({"t":"md","x":0.5,"y":0.5,"b":0})");
  sendText(*ws, R"({"t":"kd","code":"ShiftLeft"})");
  sendText(*ws, "not json");
  EXPECT_TRUE(eventually([&] { return inputCount.load() == before + 2; }));
  EXPECT_TRUE(eventually([&] { return hasCall(input, Call{Call::button, 0, 0, MouseButton::left, true}); }));
  EXPECT_TRUE(hasCall(input, Call{Call::move, 160, 100}));
  // The phone vanishes with the button and Shift still down.
  ws->next_layer().close();
  EXPECT_TRUE(eventually([&] { return hasCall(input, Call{Call::button, 0, 0, MouseButton::left, false}); }));
  bool shiftUp = false;
  for (auto& c : input.calls()) shiftUp = shiftUp || (c.kind == Call::key && c.up);
  EXPECT_TRUE(shiftUp);
  EXPECT_TRUE(eventually([&] { return !pm->state().contains("sess"); }));
}

TEST_F(PhoneRig, ControlOffStillShowsAndSwitchesDisplays) {
  screen.resize(640, 200);
  screen.setDisplays({{0, 0, 320, 200}, {320, 0, 640, 200}});
  h->setControl(false);
  ASSERT_FALSE(pm->Set(true));
  nlohmann::json hello;
  auto ws = phone(&hello);
  ASSERT_TRUE(ws);
  EXPECT_EQ(hello["control"], false);
  EXPECT_EQ(hello["displays"], 2);
  ASSERT_TRUE(readUpdate(*ws));
  auto before = inputCount.load();
  sendText(*ws, R"({"t":"md","x":0.5,"y":0.5,"b":0})");
  sendText(*ws, R"({"t":"disp","d":5})");  // no such display: nothing happens
  sendText(*ws, R"({"t":"disp","d":1})");
  sendText(*ws, "ack");
  auto size = parseObject(readText(*ws));
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value, (nlohmann::json{{"t", "size"}, {"w", 320}, {"h", 200}, {"displays", 2}, {"display", 1}}));
  int records = 0;
  ASSERT_TRUE(readUpdate(*ws, &records));
  EXPECT_GT(records, 0) << "a full update of the new display";
  EXPECT_EQ(inputCount.load(), before + 1);
  EXPECT_TRUE(input.calls().empty());
}

// Phone mode sees the program only through phoneDeps: the name, the control
// switch, the notices and the input count are the ones handed in, and a
// member left out counts as "no" (here: no phone password).
TEST_F(PhoneRig, SeesTheProgramOnlyThroughWhatItIsHanded) {
  struct seen {
    std::mutex mu;
    std::vector<std::string> notices;
    std::atomic<bool> control{false};
    std::atomic<std::uint64_t> inputs{0};
  };
  auto st = std::make_shared<seen>();
  phoneDeps d;
  d.name = [] { return std::string("handed in"); };
  d.control = [st] { return st->control.load(); };
  d.notify = [st](const std::string& title, const std::string&) {
    std::lock_guard lk(st->mu);
    st->notices.push_back(title);
  };
  d.inputs = &st->inputs;
  (void)pm->Set(false);
  Platform pp;
  pp.screen = &screen;
  pp.input = &input;
  pm = newPhone(std::move(d), pp, io.ex(), [this] { return io.ex(); }, files, quickPhone());
  ASSERT_FALSE(pm->Set(true));
  EXPECT_EQ(pm->state()["fixed"], false);
  EXPECT_EQ(login(R"({"pass":"anything"})"), errJSON("Wrong password."));

  nlohmann::json hello;
  auto ws = phone(&hello);
  ASSERT_TRUE(ws);
  EXPECT_EQ(hello["name"], "handed in");
  EXPECT_EQ(hello["control"], false);
  sendText(*ws, R"({"t":"md","x":0.5,"y":0.5,"b":0})");
  EXPECT_TRUE(eventually([&] { return st->inputs.load() == 1; }));
  st->control = true;
  sendText(*ws, R"({"t":"md","x":0.5,"y":0.5,"b":0})");
  EXPECT_TRUE(eventually([&] { return hasCall(input, Call{Call::button, 0, 0, MouseButton::left, true}); }));
  EXPECT_EQ(st->inputs.load(), 2u);
  ws->next_layer().close();
  auto notices = [&] {
    std::lock_guard lk(st->mu);
    return st->notices;
  };
  EXPECT_TRUE(eventually([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Yarvo: phone connected", "Yarvo: phone disconnected"}));
}

TEST_F(PhoneRig, AMessageOverTheLimitEndsTheSession) {
  ASSERT_FALSE(pm->Set(true));
  auto ws = phone();
  ASSERT_TRUE(ws);
  std::string big(1048577, 'x');
  ws->binary(true);
  error_code ec;
  ws->write(asio::buffer(big), ec);
  EXPECT_EQ(readText(*ws), "");
  EXPECT_TRUE(eventually([&] { return !pm->state().contains("sess"); }));
}

TEST_F(PhoneRig, WithoutAckTheNextUpdateComesAfterTheWait) {
  ASSERT_FALSE(pm->Set(true));
  auto ws = phone();
  ASSERT_TRUE(ws);
  int first = 0, second = 0;
  ASSERT_TRUE(readUpdate(*ws, &first));
  // No ack and no change on the screen: the whole display again after ackWait.
  ASSERT_TRUE(readUpdate(*ws, &second));
  EXPECT_EQ(second, first);
}

TEST_F(PhoneRig, EndRenewAndSwitchOffEndTheSession) {
  ASSERT_FALSE(pm->Set(true));
  const std::string token = pm->tokenForTest();
  auto ws = phone();
  ASSERT_TRUE(ws);
  pm->End();
  EXPECT_EQ(readText(*ws), "");
  EXPECT_EQ(ws->reason().code, websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return !pm->state().contains("sess"); }));

  // The same token opens a new session after End ...
  error_code ec;
  auto again = openPws(token, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(readText(*again), "");
  // ... but not after a new PIN.
  pm->NewPIN();
  EXPECT_EQ(readText(*again), "");
  EXPECT_TRUE(eventually([&] { return !pm->state().contains("sess"); }));
  websocket::response_type res;
  openPws(token, ec, &res);
  EXPECT_EQ(res.result_int(), 403u);

  // Switching off ends a running session too, without waiting for it.
  auto third = phone();
  ASSERT_TRUE(third);
  ASSERT_FALSE(pm->Set(false));
  EXPECT_EQ(readText(*third), "");
}

}  // namespace
}  // namespace yarvo::test
