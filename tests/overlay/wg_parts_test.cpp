// The pure parts of the WireGuard layer: the replay window, the timer
// rules, the load guards, prefixes and the message parsers.
#include <gtest/gtest.h>

#include "overlay/wg/device.h"
#include "overlay/wg/handshake_limits.h"
#include "overlay/wg/messages.h"
#include "overlay/wg/replay.h"
#include "overlay/wg/timers.h"

namespace yarvo::overlay {
namespace {

// accept records a counter, while check only asks. With 9000 as the newest, the window spans 8128
// counters from 873 to 9000, so 872 is refused. 873 is still free, and checking it first must not
// use it up.
TEST(WgReplay, WindowOf8128) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0)) << "counter 0 is a valid first packet";
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(2));
  EXPECT_TRUE(w.accept(1)) << "late but inside the window";
  EXPECT_TRUE(w.accept(9000));
  EXPECT_FALSE(w.check(9000 - 8128)) << "just outside the window";
  EXPECT_TRUE(w.check(9000 - 8127));
  EXPECT_TRUE(w.accept(9000 - 8127));
  EXPECT_FALSE(w.check(1)) << "old counters fall out as the window moves";
  // A jump past the whole ring clears it: nothing of the old bits survives
  // into the counters that share their slots.
  EXPECT_TRUE(w.accept(100000));
  // check records nothing, so the loop can sample 84 counters from 91873 upwards without
  // disturbing the window. It stops short of 100000, which was just accepted.
  for (std::uint64_t c = 100000 - 8127; c < 100000; c += 97) EXPECT_TRUE(w.check(c)) << c;
  EXPECT_FALSE(w.check(100000));
}

// A block runs from base + 999 down to base, so the most delayed counter is 999 behind the newest,
// well inside the 8128 that the window holds.
TEST(WgReplay, EveryCounterOnceUnderReordering) {
  ReplayWindow w;
  // Counters arrive in blocks reversed (a queue's reordering); each is taken
  // exactly once, and a second pass over them finds every one seen.
  for (std::uint64_t base = 0; base < 40000; base += 1000)
    for (std::uint64_t i = 1000; i-- > 0;) ASSERT_TRUE(w.accept(base + i)) << base + i;
  // The newest counter is 39999, so the window now starts at 31872. Lower ones would be refused
  // for age alone, which would not show that they were recorded.
  for (std::uint64_t c = 40000 - 8128; c < 40000; c++) ASSERT_FALSE(w.check(c)) << c;
  EXPECT_TRUE(w.check(40000));
  // The largest 64-bit counter is just a far jump ahead and must not wrap round in the comparison.
  EXPECT_TRUE(w.check(~std::uint64_t(0)));
}

// A row gives a peer's times relative to t0 and the moment at which decideTimers is asked. All
// four flags are compared, so a flag that a row leaves out is expected to be false.
TEST(WgTimers, Rules) {
  WgTimings w;
  // The offset keeps t0 distinct from a default-constructed time point.
  auto t0 = Clock::time_point() + 1000s;
  struct Case {
    const char* what;
    PeerTimes times;
    Clock::duration at;
    TimerActions want;
  };
  auto attempt = [&](Clock::duration started, Clock::duration last, Clock::duration jitter = {}) {
    PeerTimes p;
    p.attemptStarted = t0 + started;
    p.lastInitiation = t0 + last;
    p.jitter = jitter;
    return p;
  };
  PeerTimes sent, received, persistent, old;
  sent.sentUnanswered = t0;
  received.receivedUnanswered = t0;
  persistent.persistentKeepalive = 25s;
  persistent.newestKey = t0;
  persistent.lastSent = t0;
  old.newestKey = t0;
  old.receivedUnanswered = t0;
  // Some rows meet two rules at once. At 91s with the last initiation at 86s a retry would be due
  // too, but only giveUp may be set; at 540s the unanswered receipt in old is long past its 10s,
  // yet only the keys are zeroed. In the jitter row 5100ms is still short of 5000 + 200.
  Case cases[] = {
      {"no retry before the rekey timeout", attempt(0s, 0s), 4999ms, {}},
      {"retry after the rekey timeout", attempt(0s, 0s), 5s, {.sendInitiation = true}},
      {"the jitter delays the retry", attempt(0s, 0s, 200ms), 5100ms, {}},
      {"give up after the attempt time", attempt(0s, 86s), 91s, {.giveUp = true}},
      {"data unanswered: new handshake", sent, 15s, {.sendInitiation = true}},
      {"data unanswered, not yet", sent, 14s, {}},
      {"received, nothing sent: keepalive", received, 10s, {.sendKeepalive = true}},
      {"received, not yet", received, 9s, {}},
      {"persistent keepalive", persistent, 25s, {.sendKeepalive = true}},
      {"persistent keepalive, not yet", persistent, 24s, {}},
      {"keys zeroed after three reject times", old, 540s, {.zeroAllKeys = true}},
  };
  for (auto& c : cases) {
    auto a = decideTimers(c.times, t0 + c.at, w);
    EXPECT_EQ(a.sendInitiation, c.want.sendInitiation) << c.what;
    EXPECT_EQ(a.giveUp, c.want.giveUp) << c.what;
    EXPECT_EQ(a.sendKeepalive, c.want.sendKeepalive) << c.what;
    EXPECT_EQ(a.zeroAllKeys, c.want.zeroAllKeys) << c.what;
  }
}

// Age limits include their exact second: the initiator rekeys on send from 120s and on receive
// from 165s, which leaves 15s for a new handshake before the key stops being usable at 180s.
TEST(WgTimers, KeyAgeAndCount) {
  WgTimings w;
  auto t0 = Clock::time_point() + 1000s;
  KeyUse mine{t0, 0, true}, theirs{t0, 0, false};
  EXPECT_FALSE(rekeyOnSend(mine, t0 + 119s, w));
  EXPECT_TRUE(rekeyOnSend(mine, t0 + 120s, w));
  EXPECT_FALSE(rekeyOnSend(theirs, t0 + 150s, w)) << "only the initiator rekeys on age, so both do not at once";
  EXPECT_TRUE(rekeyOnReceive(mine, t0 + 165s, w));
  EXPECT_FALSE(rekeyOnReceive(mine, t0 + 164s, w));
  EXPECT_TRUE(keyUsable(mine, t0 + 179s, w));
  EXPECT_FALSE(keyUsable(mine, t0 + 180s, w));
  // The message limits work apart from age and role: this key is brand new and belongs to the
  // responder, yet its counter alone forces a rekey and, at the higher limit, makes it unusable.
  KeyUse worn{t0, w.rekeyAfterMessages, false};
  EXPECT_TRUE(rekeyOnSend(worn, t0, w));
  worn.sendCounter = w.rejectAfterMessages;
  EXPECT_FALSE(keyUsable(worn, t0, w));
}

TEST(WgLimits, PerSourceBucketAndLoad) {
  // 20 tokens per second, a burst of 5, and room for 2 addresses.
  SourceLimiter lim(20, 5, 2);
  auto t0 = Clock::time_point() + 1000s;
  auto a = asio::ip::make_address("192.0.2.1"), b = asio::ip::make_address("::ffff:192.0.2.2"),
       c = asio::ip::make_address("192.0.2.3");
  for (int i = 0; i < 5; i++) EXPECT_TRUE(lim.allow(a, t0)) << i;
  EXPECT_FALSE(lim.allow(a, t0)) << "burst spent";
  EXPECT_TRUE(lim.allow(b, t0)) << "another address has its own bucket";
  // a and b hold both entries, so a newcomer is refused even though it has sent nothing before.
  EXPECT_FALSE(lim.allow(c, t0)) << "table full";
  // 50ms at 20 per second is exactly one token: the first call takes it and the second finds none.
  EXPECT_TRUE(lim.allow(a, t0 + 50ms)) << "20 per second refill";
  EXPECT_FALSE(lim.allow(a, t0 + 50ms));
  // Five tokens refill in 250ms, so after ten idle seconds both buckets carry no information.
  // Sweeping them makes room for c.
  lim.sweep(t0 + 10s);
  EXPECT_EQ(lim.size(), 0u);
  EXPECT_TRUE(lim.allow(c, t0 + 10s));

  // Three events in a second are still normal and the fourth reports load. The count starts again
  // one second after the first event.
  LoadMeter load(3);
  for (int i = 0; i < 3; i++) EXPECT_FALSE(load.count(t0));
  EXPECT_TRUE(load.count(t0 + 500ms));
  EXPECT_FALSE(load.count(t0 + 1s)) << "a new second";
}

// A prefix without a length stands for one host, and a zero length covers its own address family
// only. The /25 rows sit on either side of the bit boundary between 127 and 128.
TEST(WgPrefix, ParseAndContain) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/24", "10.0.0.200", true},   {"10.0.0.0/24", "10.0.1.1", false},
      {"10.0.0.1", "10.0.0.1", true},        {"10.0.0.1", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},    {"0.0.0.0/0", "::1", false},
      {"fd00::/8", "fd12::1", true},         {"fd00::/8", "fe80::1", false},
      {"10.0.0.128/25", "10.0.0.127", false}, {"10.0.0.128/25", "10.0.0.128", true},
  };
  for (auto& c : cases) {
    auto p = parsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->contains(asio::ip::make_address(c.addr)), c.in) << c.prefix << " " << c.addr;
  }
  // Rejected here are lengths beyond 32 or 128 bits, an empty length, an address with three
  // octets, text that is no address, and a length with trailing letters.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "fd00::/129", "x", "10.0.0.0/1a"})
    EXPECT_FALSE(parsePrefix(bad)) << bad;
}

TEST(WgMessages, ParsersDemandExactShapes) {
  // The buffers are zero-filled, so a type byte is enough to make them parse: the parsers look at
  // type, reserved bytes and length and leave the MACs to others.
  std::vector<std::uint8_t> init(kInitiationLen), resp(kResponseLen), cookie(kCookieReplyLen),
      data(kTransportMinLen);
  init[0] = 1;
  resp[0] = 2;
  cookie[0] = 3;
  data[0] = 4;
  EXPECT_TRUE(parseInitiation(init));
  EXPECT_TRUE(parseResponse(resp));
  EXPECT_TRUE(parseCookieReply(cookie));
  EXPECT_TRUE(parseTransportHeader(data));
  // These three have one exact length each. Transport data varies in length above its minimum, so
  // it stays out of the loop and is tried one byte short instead.
  for (auto* m : {&init, &resp, &cookie}) {
    auto longer = *m;
    longer.push_back(0);
    auto shorter = *m;
    shorter.pop_back();
    auto reserved = *m;
    reserved[2] = 1;
    EXPECT_EQ(messageType(reserved), 0) << "reserved bytes must be zero";
    // Each altered message goes through all three parsers, so a wrong length cannot be taken for
    // another type either.
    EXPECT_FALSE(parseInitiation(longer) || parseResponse(longer) || parseCookieReply(longer));
    EXPECT_FALSE(parseInitiation(shorter) || parseResponse(shorter) || parseCookieReply(shorter));
  }
  data.pop_back();
  EXPECT_FALSE(parseTransportHeader(data)) << "shorter than a header and a tag";

  // The marks sit in the sender, the first ephemeral byte and the last mac2 byte, so a field
  // written at a shifted offset shows up in the round trip.
  Initiation m;
  m.sender = 0x01020304;
  m.ephemeral[0] = 9;
  m.mac2[15] = 7;
  auto bytes = encode(m);
  EXPECT_EQ(bytes[4], 4) << "indices are little-endian";
  auto back = parseInitiation(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, m.sender);
  EXPECT_EQ(back->ephemeral, m.ephemeral);
  EXPECT_EQ(back->mac2, m.mac2);
}

}  // namespace
}  // namespace yarvo::overlay

namespace yarvo::overlay {
namespace {

TEST(WgIpHeader, LengthsAndVersions) {
  // total is the length the header claims and have is the real buffer size. The default 0x45 means
  // version 4 with five 32-bit words of header.
  auto v4 = [](std::size_t total, std::size_t have, std::uint8_t vihl = 0x45) {
    std::vector<std::uint8_t> p(have);
    p[0] = vihl;
    p[2] = std::uint8_t(total >> 8);
    p[3] = std::uint8_t(total);
    p[12] = 10;
    p[16] = 11;
    return p;
  };
  // The IPv6 length field leaves out the 40-byte header, so a payload of 8 gives a packet length
  // of 48.
  auto v6 = [](std::size_t payload, std::size_t have) {
    std::vector<std::uint8_t> p(have);
    p[0] = 0x60;
    p[4] = std::uint8_t(payload >> 8);
    p[5] = std::uint8_t(payload);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> pkt;
    bool ok;
    std::size_t length;
  } cases[] = {
      {"v4 with padding after it", v4(28, 32), true, 28},
      {"v4 exact", v4(20, 20), true, 20},
      {"v4 claims more than it has", v4(40, 32), false, 0},
      {"v4 total below its header", v4(19, 32), false, 0},
      {"v4 header length below five words", v4(20, 20, 0x44), false, 0},
      {"v4 runt", v4(20, 19), false, 0},
      {"v6 with padding", v6(8, 64), true, 48},
      {"v6 claims more", v6(100, 64), false, 0},
      {"v6 runt", v6(0, 39), false, 0},
      {"neither version", std::vector<std::uint8_t>(40, 0x50), false, 0},
  };
  for (auto& c : cases) {
    auto ip = parseIpHeader(c.pkt);
    EXPECT_EQ(bool(ip), c.ok) << c.what;
    // length is read only when a header was returned.
    if (ip && c.ok) EXPECT_EQ(ip->length, c.length) << c.what;
  }
  auto ip = parseIpHeader(v4(20, 20));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src.to_string(), "10.0.0.0");
  EXPECT_EQ(ip->dst.to_string(), "11.0.0.0");
}

}  // namespace
}  // namespace yarvo::overlay
