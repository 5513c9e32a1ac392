// The ID token's check, case by case: each row is one way a token can be
// wrong, and exactly that fault must be refused.
#include "helpers.h"
#include "server/oidc.h"

namespace yarvo::test {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

json goodClaims() {
  return {{"iss", "http://127.0.0.1:9"}, {"aud", "yarvo-server"}, {"sub", "user-1"},
          {"exp", kNow + 300},           {"iat", kNow - 10},       {"nonce", "n-123"},
          {"email", "ann@example.com"},  {"email_verified", true}, {"name", "Ann"}};
}

srv::verifyParams params() { return {"http://127.0.0.1:9", "yarvo-server", "n-123", kNow, 60}; }

TEST(IDToken, Rules) {
  signer rsa("RS256", "r1"), ec("ES256", "e1"), other("RS256", "r1");
  json jwks = {{"keys", {rsa.jwk(), ec.jwk()}}};
  struct row {
    const char* what;
    std::string token;
    const char* fault;  // nullptr: accepted
    std::string email = "ann@example.com";
  };
  auto with = [](std::function<void(json&)> f) {
    json c = goodClaims();
    f(c);
    return c;
  };
  std::string good = rsa.sign(goodClaims());
  std::string tampered = good.substr(0, good.find('.') + 1) +
                         srv::base64urlEncode(with([](json& c) { c["sub"] = "admin"; }).dump()) +
                         good.substr(good.rfind('.'));
  std::vector<row> rows = {
      {"RS256", good, nullptr},
      {"ES256", ec.sign(goodClaims()), nullptr},
      {"signed by another key with the same kid", other.sign(goodClaims()), "bad signature"},
      {"claims changed after signing", tampered, "bad signature"},
      {"wrong aud", rsa.sign(with([](json& c) { c["aud"] = "someone-else"; })), "wrong audience"},
      {"aud list with us, azp someone else",
       rsa.sign(with([](json& c) { c["aud"] = {"yarvo-server", "x"}, c["azp"] = "x"; })), "wrong audience"},
      {"aud list with us and azp us",
       rsa.sign(with([](json& c) { c["aud"] = {"yarvo-server", "x"}, c["azp"] = "yarvo-server"; })), nullptr},
      {"wrong iss", rsa.sign(with([](json& c) { c["iss"] = "http://evil"; })), "wrong issuer"},
      {"expired past the leeway", rsa.sign(with([](json& c) { c["exp"] = kNow - 61; })), "expired"},
      {"expired within the leeway", rsa.sign(with([](json& c) { c["exp"] = kNow - 30; })), nullptr},
      {"no exp", rsa.sign(with([](json& c) { c.erase("exp"); })), "expired"},
      {"exp past any clock", rsa.sign(with([](json& c) { c["exp"] = 1e300; })), "expired"},
      {"exp at the largest integer", rsa.sign(with([](json& c) { c["exp"] = INT64_MAX; })), "expired"},
      {"exp as a fraction", rsa.sign(with([](json& c) { c["exp"] = kNow + 300.5; })), nullptr},
      {"iat far in the past", rsa.sign(with([](json& c) { c["iat"] = -1e300; })), "future"},
      {"issued in the future", rsa.sign(with([](json& c) { c["iat"] = kNow + 120; })), "future"},
      {"wrong nonce", rsa.sign(with([](json& c) { c["nonce"] = "n-124"; })), "wrong nonce"},
      {"no nonce", rsa.sign(with([](json& c) { c.erase("nonce"); })), "wrong nonce"},
      {"no sub", rsa.sign(with([](json& c) { c.erase("sub"); })), "no subject"},
      {"alg none", rsa.sign(goodClaims(), {{"alg", "none"}}), "not accepted"},
      {"alg HS256", rsa.sign(goodClaims(), {{"alg", "HS256"}}), "not accepted"},
      {"RS256 header on the EC key's kid", rsa.sign(goodClaims(), {{"kid", "e1"}}), "unknown signing key"},
      {"unknown kid", rsa.sign(goodClaims(), {{"kid", "r2"}}), "unknown signing key"},
      {"not three parts", "abc.def", "not a JWS"},
      {"broken base64", "a*b.c.d", "broken encoding"},
      {"unverified e-mail", rsa.sign(with([](json& c) { c["email_verified"] = false; })), nullptr, ""},
      {"no e-mail flag", rsa.sign(with([](json& c) { c.erase("email_verified"); })), nullptr, ""},
      {"flag as a string", rsa.sign(with([](json& c) { c["email_verified"] = "true"; })), nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto v = srv::verifyIDToken(r.token, jwks, params());
    if (!r.fault) {
      ASSERT_FALSE(v.err) << v.err.message();
      EXPECT_EQ(v.claims.sub, "user-1");
      EXPECT_EQ(v.claims.email, r.email);
      EXPECT_EQ(v.claims.name, "Ann");
    } else {
      ASSERT_TRUE(v.err);
      EXPECT_NE(v.err.message().find(r.fault), std::string::npos) << v.err.message();
      // Only a key the set lacks may send us to fetch the keys again.
      EXPECT_EQ(v.unknownKey, std::string(r.fault) == "unknown signing key");
    }
  }
}

TEST(IDToken, GoogleIssuerWithoutScheme) {
  signer rsa("RS256", "g");
  json c = goodClaims();
  c["iss"] = "accounts.google.com";
  auto p = params();
  p.issuer = "https://accounts.google.com";
  auto v = srv::verifyIDToken(rsa.sign(c), json{{"keys", {rsa.jwk()}}}, p);
  EXPECT_FALSE(v.err) << v.err.message();
}

}  // namespace
}  // namespace yarvo::test
