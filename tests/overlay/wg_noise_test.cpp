// The handshake against an independent computation (tests/overlay/
// wg_noise_ref.py, on Python's cryptography), and what a forged or replayed
// message may change: nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "overlay/wg/cookie.h"
#include "overlay/wg/noise.h"
#include "testutil.h"
#include "wg_testutil.h"

namespace yarvo::overlay {
namespace {

using namespace std::chrono_literals;
using Endpoint = asio::ip::udp::endpoint;

using wgtest::arr;
using wgtest::hex;
using wgtest::unhex;

PrivateKey key(const char* h) {
  PrivateKey k;
  EXPECT_TRUE(PrivateKey::fromBytes(unhex(h), k));
  return k;
}

const char* kSi = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const char* kSr = "c046a7c7c2d4d0e2ad0a5da9bd5e9a4b7d1c6ee2ef8d7d6d2e3c2e4bfa6d9c5d";
const char* kEi = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
const char* kEr = "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";
const char* kPsk = "fefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0df";
const char* kTs = "400000006595a0b80000abcd";

// Runs the reference with our keys; empty when Python or its package is missing.
std::map<std::string, std::string> reference() {
  std::string in = std::string("si ") + kSi + "\nsr " + kSr + "\nei " + kEi + "\ner " + kEr + "\npsk " + kPsk +
                   "\nts " + kTs + "\nii 78563412\nir efbeadde\n";
  std::string path = ::testing::TempDir() + "/wg_noise_in.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(in.c_str(), f);
  std::fclose(f);
  std::map<std::string, std::string> out;
  FILE* p = popen(("python3 " WG_NOISE_REF " < " + path + " 2>&1").c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    auto sp = s.find(' ');
    if (sp != std::string::npos) out[s.substr(0, sp)] = s.substr(sp + 1, s.find_last_not_of("\r\n") - sp);
  }
  pclose(p);
  return out;
}

struct Pair {
  LocalIdentity init{key(kSi)}, resp{key(kSr)};
  PeerKeys initSeesResp{init, resp.key.publicKey(), unhex(kPsk)};
  PeerKeys respSeesInit{resp, init.key.publicKey(), unhex(kPsk)};
};

TEST(WgNoise, EveryStepMatchesTheIndependentComputation) {
  auto ref = reference();
  if (ref.count("missing")) SKIP_OR_FAIL_ON_CI("python3-cryptography is not installed");
  ASSERT_TRUE(ref.count("init_ck")) << "the reference did not run";
  Pair p;
  auto now = Clock::now();

  InitiatorHandshake ih;
  Initiation init;
  ASSERT_TRUE(createInitiation(p.init, p.initSeesResp, key(kEi), arr<12>(kTs), 0x12345678, ih, init));
  auto initBytes = encode(init);
  CookieMaker toResp(p.initSeesResp.mac1Key, p.initSeesResp.cookieKey, 115s);
  toResp.addMacs(initBytes, kInitiationMac1, now);
  EXPECT_EQ(hex(ih.st.ck), ref["init_ck"]);
  EXPECT_EQ(hex(ih.st.h), ref["init_h"]);
  EXPECT_EQ(hex(initBytes), ref["init_msg"]);

  CookieChecker checker(p.resp.mac1Key, p.resp.cookieKey, 120s);
  ASSERT_TRUE(checker.checkMac1(initBytes, kInitiationMac1));
  auto in = consumeInitiation(p.resp, *parseInitiation(initBytes),
                              [&](const Key32& k) { return k == p.respSeesInit.remoteStatic ? &p.respSeesInit : nullptr; });
  ASSERT_TRUE(in);
  EXPECT_EQ(hex(in->st.ck), ref["init_ck"]);
  EXPECT_EQ(hex(in->st.h), ref["init_h"]);
  EXPECT_EQ(hex(in->timestamp), kTs);
  EXPECT_EQ(in->remoteIndex, 0x12345678u);

  HandshakeState rs;
  Response resp;
  ASSERT_TRUE(createResponse(p.respSeesInit, *in, key(kEr), 0xdeadbeef, rs, resp));
  auto respBytes = encode(resp);
  CookieMaker toInit(p.respSeesInit.mac1Key, p.respSeesInit.cookieKey, 115s);
  toInit.addMacs(respBytes, kResponseMac1, now);
  EXPECT_EQ(hex(rs.ck), ref["resp_ck"]);
  EXPECT_EQ(hex(rs.h), ref["resp_h"]);
  EXPECT_EQ(hex(respBytes), ref["resp_msg"]);

  HandshakeState is;
  ASSERT_TRUE(consumeResponse(p.init, p.initSeesResp, ih, *parseResponse(respBytes), is));
  EXPECT_EQ(hex(is.ck), ref["resp_ck"]);
  EXPECT_EQ(hex(is.h), ref["resp_h"]);

  auto ik = deriveSession(is, true), rk = deriveSession(rs, false);
  EXPECT_EQ(hex(ik.send), ref["t_init_send"]);
  EXPECT_EQ(hex(ik.recv), ref["t_init_recv"]);
  EXPECT_EQ(hex(rk.recv), hex(ik.send));
  EXPECT_EQ(hex(rk.send), hex(ik.recv));
}

TEST(WgNoise, ForgedMessagesAreRefusedAndChangeNothing) {
  Pair p;
  InitiatorHandshake ih;
  Initiation init;
  ASSERT_TRUE(createInitiation(p.init, p.initSeesResp, PrivateKey::generate(), tai64nNow(), 7, ih, init));
  auto find = [&](const Key32& k) { return k == p.respSeesInit.remoteStatic ? &p.respSeesInit : nullptr; };

  // Each field of the initiation is covered by the AEADs or the hash chain.
  for (int field = 0; field < 3; field++) {
    Initiation bad = init;
    if (field == 0) bad.ephemeral[5] ^= 1;
    if (field == 1) bad.encStatic[40] ^= 1;
    if (field == 2) bad.encTimestamp[0] ^= 1;
    EXPECT_FALSE(consumeInitiation(p.resp, bad, find)) << field;
  }
  // An initiation from a key we do not know stops after revealing it.
  int asked = 0;
  EXPECT_FALSE(consumeInitiation(p.resp, init, [&](const Key32& k) -> const PeerKeys* {
    asked++;
    EXPECT_EQ(k, p.init.key.publicKey());
    return nullptr;
  }));
  EXPECT_EQ(asked, 1);

  auto in = consumeInitiation(p.resp, init, find);
  ASSERT_TRUE(in);
  HandshakeState rs;
  Response resp;
  ASSERT_TRUE(createResponse(p.respSeesInit, *in, PrivateKey::generate(), 9, rs, resp));
  auto before = hex(ih.st.ck) + hex(ih.st.h);
  for (int field = 0; field < 3; field++) {
    Response bad = resp;
    if (field == 0) bad.ephemeral[0] ^= 1;
    if (field == 1) bad.encNothing[3] ^= 1;
    if (field == 2) bad.receiver ^= 1;
    HandshakeState out;
    EXPECT_FALSE(consumeResponse(p.init, p.initSeesResp, ih, bad, out)) << field;
  }
  EXPECT_EQ(hex(ih.st.ck) + hex(ih.st.h), before);
  // A wrong preshared key on one side fails the response, not the initiation.
  PeerKeys otherPsk(p.init, p.resp.key.publicKey(), unhex(kEi));
  HandshakeState out;
  EXPECT_FALSE(consumeResponse(p.init, otherPsk, ih, resp, out));
  EXPECT_TRUE(consumeResponse(p.init, p.initSeesResp, ih, resp, out));
}

TEST(WgNoise, CookieReplyMakesMac2AndIsTakenOnce) {
  Pair p;
  auto now = Clock::now();
  CookieChecker checker(p.resp.mac1Key, p.resp.cookieKey, 120s);
  CookieMaker maker(p.initSeesResp.mac1Key, p.initSeesResp.cookieKey, 115s);
  std::array<std::uint8_t, kInitiationLen> msg{};
  msg[0] = kMsgInitiation;
  maker.addMacs(msg, kInitiationMac1, now);
  auto src = sourceBytes(Endpoint(asio::ip::make_address("192.0.2.7"), 51820));
  auto other = sourceBytes(Endpoint(asio::ip::make_address("192.0.2.7"), 51821));
  EXPECT_TRUE(checker.checkMac1(msg, kInitiationMac1));
  EXPECT_FALSE(checker.checkMac2(msg, kInitiationMac1, src, now));

  auto reply = checker.makeReply(msg, kInitiationMac1, 1, src, now);
  ASSERT_TRUE(maker.consumeReply(reply, now));
  EXPECT_FALSE(maker.consumeReply(reply, now)) << "a reply answers one message";
  maker.addMacs(msg, kInitiationMac1, now);
  EXPECT_TRUE(checker.checkMac2(msg, kInitiationMac1, src, now));
  EXPECT_FALSE(checker.checkMac2(msg, kInitiationMac1, other, now)) << "the cookie is bound to the source";
  // After its lifetime the maker stops using the cookie and the checker's
  // secret has moved on.
  maker.addMacs(msg, kInitiationMac1, now + 116s);
  EXPECT_TRUE(isZero(Bytes(msg).subspan(kInitiationMac2, 16)));
  EXPECT_FALSE(checker.checkMac2(msg, kInitiationMac1, src, now + 121s));

  // A reply sealed for another message's mac1 is refused.
  maker.addMacs(msg, kInitiationMac1, now);
  std::array<std::uint8_t, kInitiationLen> msg2 = msg;
  msg2[kInitiationMac1] ^= 1;
  auto wrong = checker.makeReply(msg2, kInitiationMac1, 1, src, now);
  EXPECT_FALSE(maker.consumeReply(wrong, now));
}

}  // namespace
}  // namespace yarvo::overlay
