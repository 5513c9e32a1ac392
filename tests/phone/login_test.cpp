// Switching phone mode, its files and its login rules, against a real server.
#include <atomic>
#include <future>
#include <thread>

#include "proto/json.h"
#include "rig.h"

namespace yarvo::test {
namespace {

using namespace std::chrono_literals;

TEST(PhonePort, FromEnvironment) {
  struct {
    const char* value;
    int port;
  } cases[] = {{"8080", 8080}, {"0", 7402}, {"-5", 7402}, {"abc", 7402}, {"", 7402}, {"70000", 7402}, {"80x", 7402}};
  for (auto& c : cases) {
    ::setenv("YARVO_PHONE_PORT", c.value, 1);
    EXPECT_EQ(phonePortFromEnv(), c.port) << c.value;
  }
  ::unsetenv("YARVO_PHONE_PORT");
  EXPECT_EQ(phonePortFromEnv(), 7402);
  EXPECT_EQ(phonePortFromEnv(7410), 7410);
}

TEST_F(PhoneRig, SwitchingOnAndOffTwice) {
  EXPECT_EQ(pm->port(), port);
  auto off = pm->state();
  EXPECT_EQ(off, (nlohmann::json{{"on", false}, {"port", port}, {"port_env", true}, {"fixed", false}}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(pm->Set(true));
    std::string pin = pm->pinForTest();
    ASSERT_FALSE(pm->Set(true));  // already on: nothing changes
    EXPECT_EQ(pm->pinForTest(), pin);
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_NE(pin[0], '0');
    EXPECT_EQ(pm->tokenForTest().size(), 32u);
    auto st = pm->state();
    EXPECT_TRUE(st["on"].get<bool>());
    EXPECT_EQ(st["pin"], pin);
    EXPECT_EQ(st["urls"].size(), st["qrs"].size());
    EXPECT_EQ(st["net"]["status"], "offline");
    EXPECT_EQ(request("GET", "/").status, 200);

    // A phone's connection idle between requests must not hold the switch-off.
    asio::io_context ctx;
    tcp::socket idle(ctx);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ASSERT_FALSE(pm->Set(false));
    ASSERT_FALSE(pm->Set(false));
    EXPECT_FALSE(pm->checkToken(pm->tokenForTest()));
    EXPECT_EQ(pm->state(), off);
    tcp::socket s(ctx);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    EXPECT_TRUE(ec) << "still listening after switch-off";
  }
}

// The password check is held open for 300ms so that the switch-off falls in the middle of a login.
// The request still gets its answer, but although the check returns true it is told that phone
// control is off: the mode is looked at again after the check.
TEST_F(PhoneRig, SwitchingOffLetsARequestInProgressFinish) {
  std::atomic<bool> checking{false};
  pm->setPassCheck([&checking](const std::string&) {
    checking = true;
    std::this_thread::sleep_for(300ms);
    return true;
  });
  ASSERT_FALSE(pm->Set(true));
  // launch::async is needed. A deferred call would start only at get(), and the wait for checking
  // below would never end.
  auto answer = std::async(std::launch::async, [this] { return login(R"({"pass":"right"})"); });
  while (!checking) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(pm->Set(false));
  EXPECT_EQ(answer.get(), errJSON("Phone control is switched off on the PC."));
}

TEST_F(PhoneRig, BusyPortSaysSo) {
  asio::io_context ctx;
  tcp::acceptor other(ctx, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  auto err = pm->Set(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Could not open port " + std::to_string(port) +
                               ". Another program may be using it. Choose another phone port beside the phone switch.");
  EXPECT_FALSE(pm->on());
}

// Paths are matched exactly: an encoded parent directory or a trailing slash is not tidied into a
// known name. The no-store and nosniff headers are expected on the 404 answers as well.
TEST_F(PhoneRig, ServesItsFilesAndNothingElse) {
  ASSERT_FALSE(pm->Set(true));
  struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<!doctype html><title>phone</title>"},
      {"/index.html", 200, "<!doctype html><title>phone</title>"},
      {"/phone.html", 200, "<!doctype html><title>phone</title>"},
      {"/phone.js", 200, "'use strict';"},
      {"/phone.css", 200, "body{}"},
      {"/icon-192.png", 200, "\x89PNG\r\n\x1a\nicon"},
      {"/home.js", 404, "404 page not found"},
      {"/view.html", 404, "404 page not found"},
      {"/api/state", 404, "404 page not found"},
      {"/papi/other", 404, "404 page not found"},
      {"/%2e%2e/phone.js", 404, "404 page not found"},
      {"/phone.js/", 404, "404 page not found"},
  };
  for (auto& c : cases) {
    auto a = request("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << c.path;
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << c.path;
  }
  EXPECT_EQ(request("GET", "/phone.js").headers["content-type"], "text/javascript; charset=utf-8");
}

TEST_F(PhoneRig, LoginAnswers) {
  ASSERT_FALSE(app->SetPhonePass("phone-secret-1"));
  ASSERT_FALSE(pm->Set(true));
  const std::string pin = pm->pinForTest();
  // Whatever PIN was drawn, this one differs from it.
  std::string wrongPin = pin == "111111" ? "222222" : "111111";
  nlohmann::json ok = {{"ok", true}, {"t", pm->tokenForTest()}, {"name", app->Name()}};
  // Key names match in either case and spaces around the PIN are trimmed. If both are sent and the
  // PIN fails, the password decides, and the error names the password. A body that cannot be read
  // is answered like a wrong PIN.
  struct {
    std::string body;
    nlohmann::json answer;
  } cases[] = {
      {R"({"pin":"  )" + pin + R"(  "})", ok},
      {R"({"PIN":")" + pin + R"("})", ok},
      {R"({"pin":")" + pin + R"(","pass":"wrong one"})", ok},  // the PIN is tried first
      {R"({"pin":"","pass":"phone-secret-1"})", ok},
      {R"({"Pass":"phone-secret-1"})", ok},
      {R"({"pin":")" + wrongPin + R"("})", errJSON("Wrong PIN.")},
      {R"({"pin":")" + pin.substr(0, 5) + R"("})", errJSON("Wrong PIN.")},
      {R"({"pin":)" + pin + R"(})", errJSON("Wrong PIN.")},  // a number is no string
      {R"({"pin":")" + wrongPin + R"(","pass":"nope"})", errJSON("Wrong password.")},
      {"not json " + pin, errJSON("Wrong PIN.")},
      {std::string(5000, ' ') + R"({"pin":")" + pin + R"("})", errJSON("Wrong PIN.")},  // over the body limit
  };
  int from = 10;
  for (auto& c : cases) {
    // Each from an address of its own, so the lock-out stays out of it.
    EXPECT_EQ(login(c.body, "127.0.0." + std::to_string(from++)), c.answer) << c.body;
  }
}

// The lock-out is cut to 800ms so that the test can wait it out; the message still speaks of 5
// minutes. The timing has to be in place before phone mode is switched on.
TEST_F(PhoneRig, FiveWrongThenLockedOut) {
  phoneTiming t = quickPhone();
  t.login.lockout = 800ms;
  makePhone(t);
  ASSERT_FALSE(pm->Set(true));
  const std::string pin = pm->pinForTest();
  const std::string right = R"({"pin":")" + pin + R"("})";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(R"({"pin":"000000"})"), errJSON("Wrong PIN.")) << i;
  // A GET without a body is the fifth wrong PIN, and still answered as one.
  auto get = request("GET", "/papi/login");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"error":"Wrong PIN."})" "\n");
  // During the lock-out the right PIN is refused too, and so is a login by password.
  EXPECT_EQ(login(right), errJSON("Too many wrong PINs. Try again in 5 minutes."));
  EXPECT_EQ(login(R"({"pass":"x"})"), errJSON("Too many wrong PINs. Try again in 5 minutes."));
  // Other addresses are not held back.
  EXPECT_TRUE(jbool(login(right, "127.0.0.2"), "ok"));
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(jbool(login(right), "ok"));
  // A right login clears the count: four more wrong ones are no lock-out.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(R"({"pin":"000000"})"), errJSON("Wrong PIN."));
  EXPECT_TRUE(jbool(login(right), "ok"));
}

// Each check takes 150ms, so the ten logins overlap. An attempt must therefore be counted before
// its check starts: if it were counted afterwards, all ten could pass the limit of five together.
TEST_F(PhoneRig, ParallelLoginsFromOneAddressGetFiveChecks) {
  std::atomic<int> checks{0};
  pm->setPassCheck([&checks](const std::string&) {
    checks++;
    std::this_thread::sleep_for(150ms);
    return false;
  });
  ASSERT_FALSE(pm->Set(true));
  std::vector<std::future<nlohmann::json>> all;
  for (int i = 0; i < 10; ++i)
    all.push_back(std::async(std::launch::async, [this] { return login(R"({"pass":"guess"})", "127.0.0.7"); }));
  int wrong = 0, locked = 0;
  for (auto& f : all) {
    auto j = f.get();
    if (j == errJSON("Wrong password.")) wrong++;
    if (j == errJSON("Too many wrong PINs. Try again in 5 minutes.")) locked++;
  }
  // The counter shows that the locked-out logins never reached the password check, which their
  // answers alone would not prove.
  EXPECT_EQ(checks.load(), 5);
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(locked, 5);
}

const char* const kPaused =
    "PIN logins are paused for a while because of many wrong PINs. Use the phone password, or a phone that has "
    "logged in before.";

std::string pinBody(const std::string& pin) { return R"({"pin":")" + pin + R"("})"; }
std::string otherPIN(const std::string& pin) { return pin == "111111" ? "222222" : "111111"; }

// The device cookie's value from a login answer's Set-Cookie.
std::string cookieOf(const httpAnswer& a) {
  auto it = a.headers.find("set-cookie");
  if (it == a.headers.end() || it->second.rfind("yarvo_phone=", 0) != 0) return {};
  return it->second.substr(12, it->second.find(';') - 12);
}

TEST_F(PhoneRig, TwentyWrongPINsDrawANewPINAndPauseNewPhones) {
  ASSERT_FALSE(pm->Set(true));
  const std::string pin = pm->pinForTest(), token = pm->tokenForTest();
  auto ws = phone();
  ASSERT_TRUE(ws);
  const int before = notices.load();  // the phone's own "connected"
  const std::string wrongPin = otherPIN(pin);
  for (int i = 0; i < 19; ++i)
    EXPECT_EQ(login(pinBody(wrongPin), "127.0.1." + std::to_string(i + 1)), errJSON("Wrong PIN."));
  EXPECT_EQ(pm->pinForTest(), pin);
  EXPECT_FALSE(pm->state().contains("pin_note"));
  EXPECT_FALSE(pm->state().contains("pin_pause"));
  EXPECT_EQ(notices.load(), before);
  // Guesses that bring a password along count for the PIN too.
  EXPECT_EQ(login(R"({"pin":")" + wrongPin + R"(","pass":"x"})", "127.0.1.100"), errJSON("Wrong password."));
  const std::string fresh = pm->pinForTest();
  EXPECT_NE(fresh, pin);
  auto st = pm->state();
  EXPECT_EQ(st["pin"], fresh);
  EXPECT_EQ(st["pin_note"], "The PIN was changed because phones tried too many wrong PINs.");
  ASSERT_TRUE(st.contains("pin_pause")) << st.dump();
  EXPECT_GE(st["pin_pause"]["secs"].get<int>(), 55);
  EXPECT_LE(st["pin_pause"]["secs"].get<int>(), 60);
  EXPECT_TRUE(st.contains("sess")) << "the connected phone was kicked off";
  EXPECT_EQ(pm->tokenForTest(), token);
  EXPECT_EQ(notices.load(), before + 1);

  // Paused: neither PIN is looked at, and nothing is counted, so the
  // stranger's flood does not lock anybody's address out either.
  auto checks = pm->pinChecksForTest();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(login(pinBody(i % 2 ? pin : fresh), "127.0.2.1"), errJSON(kPaused));
  EXPECT_EQ(login(""), errJSON(kPaused));
  EXPECT_EQ(pm->pinChecksForTest(), checks);
  EXPECT_EQ(notices.load(), before + 1);
  EXPECT_TRUE(pm->state().contains("sess"));

  // The user draws a new PIN: no pause, and the right PIN logs in.
  pm->NewPIN();
  st = pm->state();
  EXPECT_FALSE(st.contains("pin_note"));
  EXPECT_FALSE(st.contains("pin_pause"));
  EXPECT_TRUE(jbool(login(pinBody(pm->pinForTest()), "127.0.2.1"), "ok"));
}

// The walk the pause is for: thousands of addresses, one guess each.
TEST_F(PhoneRig, TwoThousandWrongPINsFromTwoThousandAddressesGetFewChecks) {
  phoneTiming t = quickPhone();
  t.wrongPause = 0ms;
  makePhone(t);
  ASSERT_FALSE(pm->Set(true));
  int wrong = 0, paused = 0, other = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    auto j = login(pinBody(otherPIN(pm->pinForTest())), from);
    if (j == errJSON("Wrong PIN.")) {
      wrong++;
    } else if (j == errJSON(kPaused)) {
      paused++;
    } else {
      other++;
    }
  }
  EXPECT_LE(pm->pinChecksForTest(), 40u);
  EXPECT_LE(wrong, 40);
  EXPECT_EQ(other, 0);
  EXPECT_GE(paused, 1960);
  EXPECT_EQ(notices.load(), 1);
}

TEST_F(PhoneRig, AKnownPhoneLogsInDuringAPause) {
  pm->setPassCheck([](const std::string& p) { return p == "phone-secret-1"; });
  ASSERT_FALSE(pm->Set(true));
  auto loginAs = [this](const std::string& body, const std::string& from, const std::string& cookie = "") {
    std::map<std::string, std::string> h;
    if (!cookie.empty()) h["Cookie"] = "other=1; yarvo_phone=" + cookie + "; last=2";
    return request("POST", "/papi/login", body, from, h);
  };
  auto first = loginAs(pinBody(pm->pinForTest()), "127.0.4.1");
  EXPECT_EQ(first.headers["set-cookie"].substr(44), "; Max-Age=31536000; HttpOnly; SameSite=Strict")
      << "host-only, no Path, not Secure over plain http: " << first.headers["set-cookie"];
  const std::string mine = cookieOf(first);
  ASSERT_EQ(mine.size(), 32u);
  // A known phone keeps its cookie; a password login makes a phone known too.
  EXPECT_EQ(cookieOf(loginAs(pinBody(pm->pinForTest()), "127.0.4.2", mine)), mine);
  const std::string byPass = cookieOf(loginAs(R"({"pass":"phone-secret-1"})", "127.0.4.3"));
  EXPECT_EQ(byPass.size(), 32u);
  EXPECT_NE(byPass, mine);

  auto pauseNow = [&] {
    for (int i = 0; i < 20; ++i) loginAs(pinBody(otherPIN(pm->pinForTest())), "127.0.5." + std::to_string(i + 1));
    ASSERT_TRUE(pm->state().contains("pin_pause"));
  };
  pauseNow();
  const std::string pin = pm->pinForTest();
  auto body = [](const httpAnswer& a) { return parseObject(a.body).value; };
  EXPECT_EQ(body(loginAs(pinBody(pin), "127.0.6.1")), errJSON(kPaused));
  EXPECT_EQ(body(loginAs(pinBody(pin), "127.0.6.1", std::string(32, 'a'))), errJSON(kPaused));
  // The phone password still works for a new phone, and makes it known.
  const std::string fromPass = cookieOf(loginAs(R"({"pass":"phone-secret-1"})", "127.0.6.2"));
  EXPECT_EQ(fromPass.size(), 32u);
  EXPECT_EQ(body(loginAs(pinBody(otherPIN(pin)), "127.0.6.3", mine)), errJSON("Wrong PIN."));
  EXPECT_TRUE(jbool(body(loginAs(pinBody(pin), "127.0.6.4", mine)), "ok"));
  // A right PIN ends the pause for everybody.
  EXPECT_FALSE(pm->state().contains("pin_pause"));

  // At most 16 phones are known, and the one unused longest is forgotten
  // first: mine has just been used, byPass has not.
  pauseNow();
  for (int i = 0; i < 14; ++i) loginAs(R"({"pass":"phone-secret-1"})", "127.0.7." + std::to_string(i + 1));
  EXPECT_EQ(body(loginAs(pinBody(pm->pinForTest()), "127.0.8.1", byPass)), errJSON(kPaused));
  EXPECT_TRUE(jbool(body(loginAs(pinBody(pm->pinForTest()), "127.0.8.2", fromPass)), "ok"));
  // Pressing "New PIN" forgets them all: in the next pause they are strangers.
  pm->NewPIN();
  EXPECT_FALSE(pm->state().contains("pin_pause"));
  pauseNow();
  EXPECT_EQ(body(loginAs(pinBody(pm->pinForTest()), "127.0.8.3", mine)), errJSON(kPaused));
  EXPECT_EQ(notices.load(), 3);
}

// The pauses with a hand-driven clock: each round of wrong PINs pauses
// twice as long as the one before, up to the longest; a right PIN login or
// a new PIN starts again at the shortest.
TEST(LoginGuard, PausesDoubleUpToTheLongestUntilPINsAreFresh) {
  loginRules r;
  r.pcPins = 3;
  loginGuard g(r);
  auto t = Clock::time_point{} + 1h;
  auto round = [&] {
    EXPECT_EQ(g.wrongPIN(t), pinCount::counted);
    EXPECT_EQ(g.wrongPIN(t), pinCount::counted);
    return g.wrongPIN(t);
  };
  for (int minutes : {1, 2, 4, 8, 16, 32, 60, 60}) {
    ASSERT_FALSE(g.paused(t));
    EXPECT_EQ(round(), pinCount::paused) << minutes;
    EXPECT_EQ(g.pauseEnd() - t, std::chrono::minutes(minutes));
    t = g.pauseEnd() - 1s;
    EXPECT_TRUE(g.paused(t));
    t += 1s;
  }
  // Wrong PINs during a pause (from known phones) redraw, lengthen the
  // pause, and are no new pause to tell the user about.
  EXPECT_EQ(round(), pinCount::paused);
  EXPECT_EQ(round(), pinCount::redrawn);
  EXPECT_EQ(g.pauseEnd() - t, 60min);
  g.pinsFresh();
  EXPECT_FALSE(g.paused(t));
  EXPECT_EQ(round(), pinCount::paused);
  EXPECT_EQ(g.pauseEnd() - t, 1min);
  // Wrong PINs older than the window do not count.
  g.pinsFresh();
  EXPECT_EQ(g.wrongPIN(t), pinCount::counted);
  EXPECT_EQ(g.wrongPIN(t), pinCount::counted);
  EXPECT_EQ(g.wrongPIN(t + 5min), pinCount::counted);
}

TEST(PhoneCookie, HeaderAndLookup) {
  EXPECT_EQ(phoneCookieHeader("abc", true), "yarvo_phone=abc; Max-Age=31536000; HttpOnly; SameSite=Strict; Secure");
  struct {
    const char* header;
    const char* value;
  } cases[] = {{"yarvo_phone=1", "1"},        {"a=b;yarvo_phone=2 ; c=d", "2"}, {"xyarvo_phone=3", ""},
               {"yarvo_phone", ""},           {"", ""},                          {"a=yarvo_phone=4", ""},
               {" yarvo_phone=5;yarvo_phone=6", "5"}};
  for (auto& c : cases) EXPECT_EQ(cookieValue(c.header, "yarvo_phone"), c.value) << c.header;
}

// Again each guess has its own address, so this limit is shared by all phones. After twenty wrong
// passwords checks are spaced out in time and not stopped altogether.
TEST_F(PhoneRig, TwentyWrongPasswordsAllowOneCheckEveryFewSeconds) {
  std::atomic<int> checks{0};
  pm->setPassCheck([&checks](const std::string& p) {
    checks++;
    return p == "the right one";
  });
  ASSERT_FALSE(pm->Set(true));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(login(R"({"pass":"guess"})", "127.0.3." + std::to_string(i + 1)), errJSON("Wrong password."));
  EXPECT_EQ(checks.load(), 20);
  // Within pcEvery of the last check: answered without one.
  auto busy = login(R"({"pass":"the right one"})", "127.0.3.200");
  // Even the right password gets this answer, because it is not looked at: the count of checks
  // stays at 20.
  EXPECT_EQ(busy, errJSON("Too many wrong passwords. Try again in a few seconds."));
  EXPECT_EQ(checks.load(), 20);
  // The wait outlasts the pause between checks, so exactly one more is let through and the count
  // reaches 21.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(jbool(login(R"({"pass":"the right one"})", "127.0.3.201"), "ok"));
  EXPECT_EQ(checks.load(), 21);
  // The PIN is not held back by the password limit.
  EXPECT_TRUE(jbool(login(R"({"pin":")" + pm->pinForTest() + R"("})", "127.0.3.202"), "ok"));
}

}  // namespace
}  // namespace yarvo::test
