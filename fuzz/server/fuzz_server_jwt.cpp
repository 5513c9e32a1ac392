// The ID token's check. Two ways in, picked by the first byte: a token and
// a key set straight from the input (the reader of the compact form, the
// key choice and the key builders), or claims from the input signed with
// our own key, so the checks behind the signature see hostile values too.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/oidc.h"
#include "server/util.h"

using namespace yarvo::server;
using json = nlohmann::json;

namespace {

struct keys {
  EVP_PKEY* ec = nullptr;
  json jwks;
  keys() {
    ec = EVP_EC_gen("P-256");
    unsigned char pub[65];
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n);
    if (n != 65) std::abort();
    std::string pt(reinterpret_cast<char*>(pub), n);
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    BIGNUM *rn = nullptr, *re = nullptr;
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &rn);
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &re);
    auto bin = [](BIGNUM* b) {
      std::string s(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
      BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
      return base64urlEncode(s);
    };
    jwks = {{"keys",
             {{{"kty", "EC"}, {"crv", "P-256"}, {"kid", "e1"}, {"x", base64urlEncode(pt.substr(1, 32))},
               {"y", base64urlEncode(pt.substr(33, 32))}},
              {{"kty", "RSA"}, {"kid", "r1"}, {"alg", "RS256"}, {"use", "sig"}, {"n", bin(rn)}, {"e", bin(re)}}}}};
    BN_free(rn);
    BN_free(re);
    EVP_PKEY_free(rsa);
  }
};

const keys& theKeys() {
  static keys k;
  return k;
}

// ES256 over the signing input, as JOSE wants it: r||s, 32 bytes each.
std::string sign(EVP_PKEY* k, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char der[80];
  std::size_t n = sizeof der;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(md, der, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    std::abort();
  EVP_MD_CTX_free(md);
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const keys& k = theKeys();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  verifyParams p{"https://issuer.example", "yarvo-server", "n0nce", 1700000000, 60};
  if ((data[0] & 1) == 0) {
    auto nl = in.find('\n');
    json set = k.jwks;
    if (nl != std::string_view::npos) set = json::parse(in.substr(nl + 1), nullptr, false);
    auto r = verifyIDToken(in.substr(0, nl), set, p);
    // Nobody but us holds the private keys, so nothing from outside passes.
    if (!r.err && nl == std::string_view::npos) std::abort();
    return 0;
  }
  std::string input = base64urlEncode(R"({"alg":"ES256","kid":"e1"})") + "." + base64urlEncode(in);
  std::string jwt = input + "." + base64urlEncode(sign(k.ec, input));
  auto r = verifyIDToken(jwt, k.jwks, p);
  if (!r.err) {
    // What passed must have said what we asked for.
    auto c = json::parse(in, nullptr, false);
    if (!c.is_object() || r.claims.sub.empty() || c.value("nonce", json()) != p.nonce) std::abort();
  }
  return 0;
}
