#pragma once
// Fixtures shared by the server tests: temporary folders, blocking HTTP
// calls through the program's HTTP client, and signing keys that make ID
// tokens the way a provider does.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ec.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "server/util.h"
#include "testutil.h"

namespace yarvo::test {

namespace srv = yarvo::server;
using json = nlohmann::json;

inline std::string tempDir(const std::string& tag) {
  std::string t = (std::filesystem::temp_directory_path() / ("yarvo-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  return t;
}

inline fetchReply call(IoFixture& io, const std::string& method, const std::string& url,
                            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  auto r = io.run(httpFetch(method, url, std::move(headers), std::move(body), std::chrono::seconds(10)));
  if (r.err) ADD_FAILURE() << method << " " << url << ": " << r.err.message();
  return r.value;
}

// A signing key of a provider, with its public half as a JWK.
class signer {
 public:
  signer(const std::string& alg, const std::string& kid) : alg_(alg), kid_(kid) {
    key_ = alg == "RS256" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  }
  ~signer() { EVP_PKEY_free(key_); }
  signer(const signer&) = delete;

  json jwk() const {
    if (alg_ == "RS256") {
      return {{"kty", "RSA"}, {"kid", kid_}, {"alg", "RS256"}, {"use", "sig"},
              {"n", bnParam(OSSL_PKEY_PARAM_RSA_N, 0)}, {"e", bnParam(OSSL_PKEY_PARAM_RSA_E, 0)}};
    }
    return {{"kty", "EC"}, {"kid", kid_}, {"crv", "P-256"}, {"x", bnParam(OSSL_PKEY_PARAM_EC_PUB_X, 32)},
            {"y", bnParam(OSSL_PKEY_PARAM_EC_PUB_Y, 32)}};
  }

  // header overrides let a test lie about alg or kid.
  std::string sign(const json& claims, json header = json::object()) const {
    if (!header.contains("alg")) header["alg"] = alg_;
    if (!header.contains("kid")) header["kid"] = kid_;
    header["typ"] = "JWT";
    std::string input = srv::base64urlEncode(header.dump()) + "." + srv::base64urlEncode(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(md);
    if (alg_ == "ES256") sig = derToRaw(sig);
    return input + "." + srv::base64urlEncode(sig);
  }

 private:
  std::string bnParam(const char* name, int pad) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    int n = std::max(pad, BN_num_bytes(bn));
    std::string out(static_cast<std::size_t>(n), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n);
    BN_free(bn);
    return srv::base64urlEncode(out);
  }
  static std::string derToRaw(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(s);
    return out;
  }
  std::string alg_, kid_;
  EVP_PKEY* key_ = nullptr;
};

// The query of a URL as a map (first value of each key).
inline std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> q;
  auto at = url.find('?');
  if (at == std::string::npos) return q;
  std::string rest = url.substr(at + 1);
  std::size_t i = 0;
  while (i <= rest.size()) {
    auto amp = rest.find('&', i);
    std::string pair = rest.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    auto eq = pair.find('=');
    if (!pair.empty())
      q.emplace(srv::urlDecode(pair.substr(0, eq), true),
                eq == std::string::npos ? "" : srv::urlDecode(pair.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  return q;
}

}  // namespace yarvo::test
