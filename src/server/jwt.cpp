// The ID token's check: JWS compact form, RS256 and ES256 through OpenSSL.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "server/oidc.h"
#include "server/util.h"

namespace yarvo::server {

namespace {

using json = nlohmann::json;

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

pkeyPtr keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkeyPtr(k);
}

std::string jstr(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

pkeyPtr rsaKey(const json& jwk) {
  auto n = base64urlDecode(jstr(jwk, "n")), e = base64urlDecode(jstr(jwk, "e"));
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  // Shorter RSA keys are forgeable with public effort.
  if (n->size() < 256) return nullptr;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  pkeyPtr k;
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be))
    k = keyFromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return k;
}

pkeyPtr ecKey(const json& jwk) {
  if (jstr(jwk, "crv") != "P-256") return nullptr;
  auto x = base64urlDecode(jstr(jwk, "x")), y = base64urlDecode(jstr(jwk, "y"));
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  pkeyPtr k;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    k = keyFromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return k;
}

// JWS ES256 signatures are r||s; OpenSSL wants DER.
std::optional<std::string> ecdsaDER(const std::string& raw) {
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifySig(EVP_PKEY* key, std::string_view data, const std::string& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::optional<json> jsonPart(std::string_view b64) {
  auto raw = base64urlDecode(b64);
  if (!raw) return std::nullopt;
  auto v = json::parse(*raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool numberClaim(const json& c, const char* key, std::int64_t& out) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_number()) return false;
  // No clock reaches a time past some 35,000 years either way, and keeping
  // to that range lets the checks add the leeway without overflowing.
  constexpr double kFar = 1e12;
  double d = it->get<double>();
  if (!(d > -kFar && d < kFar)) return false;
  out = it->is_number_float() ? static_cast<std::int64_t>(d) : it->get<std::int64_t>();
  return true;
}

}  // namespace

verifyResult verifyIDToken(std::string_view jwt, const json& jwks, const verifyParams& p) {
  verifyResult r;
  auto fail = [&](std::string why) {
    r.err = Error::of(std::move(why), errKind::refused);
    return r;
  };
  auto d1 = jwt.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string_view::npos || jwt.find('.', d2 + 1) != std::string_view::npos) return fail("id token: not a JWS");
  auto header = jsonPart(jwt.substr(0, d1));
  auto claims = jsonPart(jwt.substr(d1 + 1, d2 - d1 - 1));
  auto sig = base64urlDecode(jwt.substr(d2 + 1));
  if (!header || !claims || !sig) return fail("id token: broken encoding");

  // The algorithm is ours to choose, never the token's: "none" and HMAC
  // (which would take a public key as the secret) are refused outright.
  std::string alg = jstr(*header, "alg");
  if (alg != "RS256" && alg != "ES256") return fail("id token: algorithm " + alg + " not accepted");
  std::string kid = jstr(*header, "kid");
  const json* jwk = nullptr;
  if (jwks.is_object() && jwks.contains("keys") && jwks["keys"].is_array()) {
    for (const auto& k : jwks["keys"]) {
      if (!k.is_object()) continue;
      if (!kid.empty() && jstr(k, "kid") != kid) continue;
      if (jstr(k, "kty") != (alg == "RS256" ? "RSA" : "EC")) continue;
      if (auto a = jstr(k, "alg"); !a.empty() && a != alg) continue;
      if (auto u = jstr(k, "use"); !u.empty() && u != "sig") continue;
      jwk = &k;
      break;
    }
  }
  if (!jwk) {
    r.unknownKey = true;
    return fail("id token: unknown signing key");
  }
  pkeyPtr key = alg == "RS256" ? rsaKey(*jwk) : ecKey(*jwk);
  if (!key) return fail("id token: unusable signing key");
  std::string signature = *sig;
  if (alg == "ES256") {
    auto der = ecdsaDER(*sig);
    if (!der) return fail("id token: bad signature");
    signature = *der;
  }
  if (!verifySig(key.get(), jwt.substr(0, d2), signature)) return fail("id token: bad signature");

  const json& c = *claims;
  std::string iss = jstr(c, "iss");
  // Google documents both forms of its issuer in ID tokens.
  bool issOK = iss == p.issuer || (p.issuer == "https://accounts.google.com" && iss == "accounts.google.com");
  if (!issOK) return fail("id token: wrong issuer");
  bool audOK = false;
  if (auto it = c.find("aud"); it != c.end()) {
    if (it->is_string()) audOK = it->get<std::string>() == p.clientID;
    else if (it->is_array()) {
      for (const auto& a : *it) audOK = audOK || (a.is_string() && a.get<std::string>() == p.clientID);
      // With several audiences the authorised party must be us.
      if (audOK && it->size() > 1 && jstr(c, "azp") != p.clientID) audOK = false;
    }
  }
  if (!audOK) return fail("id token: wrong audience");
  if (auto azp = jstr(c, "azp"); !azp.empty() && azp != p.clientID) return fail("id token: wrong audience");
  std::int64_t exp = 0, iat = 0;
  if (!numberClaim(c, "exp", exp) || exp + p.leeway <= p.now) return fail("id token: expired");
  if (!numberClaim(c, "iat", iat) || iat > p.now + p.leeway) return fail("id token: issued in the future");
  if (!sameSecret(jstr(c, "nonce"), p.nonce) || p.nonce.empty()) return fail("id token: wrong nonce");
  r.claims.sub = jstr(c, "sub");
  if (r.claims.sub.empty()) return fail("id token: no subject");
  auto ev = c.find("email_verified");
  // Some providers send the flag as a string.
  bool verified = ev != c.end() && ((ev->is_boolean() && ev->get<bool>()) || (ev->is_string() && *ev == "true"));
  if (verified) r.claims.email = jstr(c, "email");
  r.claims.name = jstr(c, "name");
  return r;
}

}  // namespace yarvo::server
