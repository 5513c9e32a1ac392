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
  EXPECT_EQ(r.o.trusted.size(), 2u);
  EXPECT_EQ(r.o.issuer, "https://id.example");
  EXPECT_EQ(r.o.publicURL, "http://127.0.0.1:7480");
  EXPECT_EQ(r.o.stun, "0.0.0.0:3478");
  EXPECT_FALSE(r.o.stunGiven);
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

  auto h = parseServerOptions({"-listen", "x", "-h", "stray"});
  EXPECT_EQ(h.exit, 0);
  EXPECT_EQ(h.out, serverUsage());
}

}  // namespace
}  // namespace yarvo::server
