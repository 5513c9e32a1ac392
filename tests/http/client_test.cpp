// The server part of the URLs the program is configured with: what goes to
// the resolver, the Host header and the request line.
#include <gtest/gtest.h>

#include "http/client.h"

namespace yarvo {
namespace {

// A port that is absent or empty after its colon becomes the scheme's default, 443 or 80. An IPv6
// host loses its brackets in host but gets them back in the Host header, where they keep its
// colons apart from the port's.
TEST(HTTPServerURL, ReadsHostPortAndRest) {
  struct row {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* rest;
    const char* hostHeader;
  };
  const row rows[] = {
      {"http://127.0.0.1:7480/r/acct", false, "127.0.0.1", "7480", "/r/acct", "127.0.0.1:7480"},
      {"https://example.org", true, "example.org", "443", "", "example.org"},
      {"https://example.org:443/x", true, "example.org", "443", "/x", "example.org"},
      {"http://example.org:/", false, "example.org", "80", "/", "example.org"},
      {"http://[::1]:8080/a?b=c", false, "::1", "8080", "/a?b=c", "[::1]:8080"},
      {"https://[fe80::1]:/", true, "fe80::1", "443", "/", "[fe80::1]"},
      {"http://h?q=1", false, "h", "80", "?q=1", "h"},
  };
  for (const auto& r : rows) {
    httpServer s;
    std::string rest, why;
    ASSERT_TRUE(parseHTTPServer(r.url, s, rest, why)) << r.url << ": " << why;
    EXPECT_EQ(s.tls, r.tls) << r.url;
    EXPECT_EQ(s.host, r.host) << r.url;
    EXPECT_EQ(s.port, r.port) << r.url;
    EXPECT_EQ(rest, r.rest) << r.url;
    // The header omits a port equal to the scheme's default even when the URL spells it out: https
    // with :443 gives example.org, while http with :7480 keeps the port.
    EXPECT_EQ(httpHostHeader(s), r.hostHeader) << r.url;
  }
}

TEST(HTTPServerURL, RefusesWhatIsNoServer) {
  // A port must be plain digits from 1 to 65535, so 0, 65536, 8o and -1 fail.
  const char* bad[] = {
      "ftp://h/",          "h:80",           "http://",          "http:///x",        "http://user@h/",
      "http://[::1/",      "http://[::1]x/", "http://h:0/",      "http://h:65536/",  "http://h:8o/",
      "http://h:-1/",      "http://:80/",    "http://h/a b",     "http://h/\x7f",    "http://h/#frag",
  };
  for (const char* url : bad) {
    httpServer s;
    std::string rest, why;
    EXPECT_FALSE(parseHTTPServer(url, s, rest, why)) << url;
    // The reason has to quote the whole URL, so that the message shows which setting was refused.
    EXPECT_NE(why.find(url), std::string::npos) << url << ": " << why;
  }
}

}  // namespace
}  // namespace yarvo
