// yarvo-server's command line: every word must be an option or its value,
// unlike the program's, which stops at the first bare word.
#include <gtest/gtest.h>

#include "server/options.h"

namespace yarvo::server {
namespace {

TEST(ServerOptions, BareWordsAreRefused) {
  struct {
    std::vector<std::string> args;
    std::string firstLine;  // of standard error; empty: accepted
  } cases[] = {
      {{"-listen", "127.0.0.1:1", "stray"}, "unexpected argument: stray"},
      {{"stray", "-bogus"}, "unexpected argument: stray"},
      {{"-"}, "unexpected argument: -"},
      {{""}, "unexpected argument: "},
      {{"--"}, "bad flag syntax: --"},
      {{"-db", "word", "--listen=127.0.0.1:2"}, ""},  // a value is no bare word
      {{"-listen", "[::1]:0"}, ""},                     // any free port; the public URL follows it
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-stun"}, "flag needs an argument: -stun"},
      {{"-trusted-proxy", "10.0.0.0/33"}, "invalid value \"10.0.0.0/33\" for -trusted-proxy: "},
      {{"-public-url", "ftp://x"}, "invalid value \"ftp://x\" for -public-url"},
      {{"-stun-rate", "0"}, "invalid value \"0\" for -stun-rate: "},
      {{"-stun-rate", "-1"}, "invalid value \"-1\" for -stun-rate: "},
      {{"-stun-rate", "5"}, ""},
      {{"-rooms-online", "0"}, "invalid value \"0\" for -rooms-online: not a whole number from 1 up"},
      {{"-rooms-claimed", "5x"}, "invalid value \"5x\" for -rooms-claimed"},
      {{"-rooms-unused-days", "-1"}, "invalid value \"-1\" for -rooms-unused-days"},
      {{"-rooms-online=20", "-rooms-claimed", "200", "-rooms-unused-days", "30"}, ""},
      {{"-head-time", "10"}, "invalid value \"10\" for -head-time: a time such as 10s or 500ms"},
      {{"-head-time", "0s"}, "invalid value \"0s\" for -head-time"},
      {{"-relay-body-gap", "1h"}, "invalid value \"1h\" for -relay-body-gap"},
      {{"-max-conns", "-1"}, "invalid value \"-1\" for -max-conns: a whole number"},
      {{"-relay-kept-streams", "300"}, "-relay-kept-streams is more than -relay-room-streams"},
      {{"-account-nodes", "0"}, "invalid value \"0\" for -account-nodes: a whole number of at least 1"},
      {{"-relay-queue-bytes", "1k"}, "invalid value \"1k\" for -relay-queue-bytes"},
      {{"-relay-queue-bytes", "1000"}, "invalid value \"1000\" for -relay-queue-bytes"},  // under one frame
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    auto r = parseServerOptions(tc.args);
    if (tc.firstLine.empty()) {
      EXPECT_EQ(r.exit, -1) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(tc.firstLine, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + serverUsage())) << r.err;
  }
}

TEST(ServerOptions, ValuesAndDefaults) {
  auto r = parseServerOptions({"-listen=0.0.0.0:7480", "--data", "/d", "-trusted-proxy", "10.0.0.0/8",
                               "-trusted-proxy=192.168.0.0/16", "-oidc-issuer", "https://id.example/"});
  ASSERT_EQ(r.exit, -1) << r.err;
  EXPECT_EQ(r.o.listen, "0.0.0.0:7480");
  EXPECT_EQ(r.o.db, "sqlite:/d/yarvo-server.db");
  EXPECT_EQ(r.o.keyFile, "/d/yarvo-server.key");
  EXPECT_EQ(r.o.trusted.size(), 2u);
  EXPECT_EQ(r.o.issuer, "https://id.example");
  EXPECT_EQ(r.o.publicURL, "http://127.0.0.1:7480");
  EXPECT_EQ(r.o.stun, "0.0.0.0:3478");
  EXPECT_FALSE(r.o.stunGiven);
  EXPECT_EQ(r.o.stunRate, 20);
  EXPECT_EQ(parseServerOptions({"-stun-rate=7"}).o.stunRate, 7);
  EXPECT_EQ(r.o.roomsOnline, 8);
  EXPECT_EQ(r.o.roomsClaimed, 50);
  EXPECT_EQ(r.o.roomsUnusedDays, 180);
  EXPECT_EQ(r.o.headTime, std::chrono::seconds(10));
  EXPECT_EQ(r.o.maxConns, 0u);
  EXPECT_EQ(r.o.connReserve, 256u);
  EXPECT_EQ(r.o.keptStreams * 2, r.o.roomStreams);

  auto l = parseServerOptions({"-head-time", "500ms", "-relay-body-gap=2m", "-relay-group-streams", "4",
                               "-max-conns", "100", "-relay-body-rate", "1024"});
  ASSERT_EQ(l.exit, -1) << l.err;
  EXPECT_EQ(l.o.headTime, std::chrono::milliseconds(500));
  EXPECT_EQ(l.o.bodyGap, std::chrono::minutes(2));
  EXPECT_EQ(l.o.groupStreams, 4u);
  EXPECT_EQ(l.o.maxConns, 100u);
  EXPECT_EQ(l.o.bodyRate, 1024u);
  // The coordination service's bounds.
  EXPECT_EQ(r.o.relayQueueBytes, 1 << 20);
  EXPECT_EQ(r.o.relayQueueFrames, 512);
  EXPECT_EQ(r.o.relayWriteSeconds, 10);
  EXPECT_EQ(r.o.accountNodes, 100);
  EXPECT_EQ(r.o.accountNewKeys, 20);
  EXPECT_EQ(r.o.addressHoldDays, 30);
  EXPECT_EQ(r.o.nodeLookups, 60);
  EXPECT_EQ(r.o.accountLookups, 300);
  EXPECT_EQ(r.o.lookupConfirmSeconds, 60);
  EXPECT_EQ(parseServerOptions({"-account-lookups=5"}).o.accountLookups, 5);
  EXPECT_EQ(r.o.signinFinishes, 10);
  EXPECT_EQ(parseServerOptions({"-signin-finishes", "40"}).o.signinFinishes, 40);
  EXPECT_FALSE(r.o.openSignup);
  EXPECT_EQ(r.o.signupsPerDay, 20);
  auto os = parseServerOptions({"-open-signup", "-signups-per-day", "5"});
  EXPECT_TRUE(os.o.openSignup);
  EXPECT_EQ(os.o.signupsPerDay, 5);
  EXPECT_EQ(parseServerOptions({"-signups-per-day", "0"}).exit, 2);
  auto noLocal = parseServerOptions({"-oidc-client-id", "x", "-open-signup"});
  EXPECT_EQ(noLocal.exit, 2);
  EXPECT_EQ(noLocal.err.rfind("-open-signup makes accounts of the server's own: give -local-accounts too", 0), 0u)
      << noLocal.err;
  EXPECT_EQ(parseServerOptions({"-oidc-client-id", "x", "-open-signup", "-local-accounts"}).exit, -1);

  auto h = parseServerOptions({"-listen", "x", "-h", "stray"});
  EXPECT_EQ(h.exit, 0);
  EXPECT_EQ(h.out, serverUsage());
}

// Own accounts are the default only for a server with no OpenID client;
// one with a client ID runs as before unless asked. The provider's button
// name comes from its issuer.
TEST(ServerOptions, SignInWays) {
  struct {
    std::vector<std::string> args;
    bool local;
    std::string name;
  } cases[] = {
      {{}, true, "Google"},
      {{"-oidc-client-id", "c"}, false, "Google"},
      {{"-oidc-client-id", "c", "-local-accounts"}, true, "Google"},
      {{"-local-accounts=false"}, false, "Google"},
      {{"-oidc-client-id", "c", "-oidc-issuer", "https://login.example.co.uk/realms/x"}, false, "Example"},
      {{"-oidc-client-id", "c", "-oidc-issuer", "https://sso.example.org", "-oidc-name", "Our office"}, false,
       "Our office"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.args));
    auto r = parseServerOptions(tc.args);
    ASSERT_EQ(r.exit, -1) << r.err;
    EXPECT_EQ(r.o.localAccounts, tc.local);
    EXPECT_EQ(r.o.oidcName, tc.name);
  }
  for (auto [issuer, name] : std::vector<std::pair<std::string, std::string>>{
           {"https://accounts.google.com", "Google"},
           {"http://127.0.0.1:4000", "127.0.0.1"},
           {"http://[::1]:4000", "::1"},
           {"http://localhost:4000", "localhost"},
           {"https://auth.example.com/x", "Example"},
       })
    EXPECT_EQ(issuerName(issuer), name) << issuer;
}

}  // namespace
}  // namespace yarvo::server
