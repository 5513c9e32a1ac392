#pragma once
// OpenID Connect towards the provider: the discovery document, the provider's
// signing keys (JWKS) and the ID token's check, all from the published
// OpenID Connect Core and Discovery documents and RFC 7515/7517/7518.
//
// The client caches the discovery document and the keys; an ID token signed
// with a key id it does not know makes it fetch the keys again (providers
// rotate them), at most once per keyRefetch. Safe to use from any task.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "task/error.h"
#include "task/task.h"

namespace yarvo::server {

struct oidcTiming {
  std::chrono::milliseconds call{10000};         // one request to the provider
  std::chrono::milliseconds discoveryTTL{3600000};
  std::chrono::milliseconds keyRefetch{10000};   // least time between two key fetches
  std::int64_t leewaySeconds = 60;               // clock difference allowed on exp and iat
};

struct oidcConfig {
  std::string issuer;  // without a trailing "/"
  std::string clientID;
  std::string clientSecret;
};

struct providerInfo {
  std::string authorization;
  std::string token;
  std::string jwks;
  bool secretPost = false;  // the token endpoint takes only client_secret_post
};

struct idClaims {
  std::string sub;
  std::string email;  // empty unless the provider says it is verified
  std::string name;
};

struct verifyParams {
  std::string issuer;
  std::string clientID;
  std::string nonce;
  std::int64_t now = 0;  // Unix seconds
  std::int64_t leeway = 60;
};

struct verifyResult {
  idClaims claims;
  Error err;
  bool unknownKey = false;  // no key of the set has the token's kid
};

// Checks signature (RS256 or ES256 only), iss, aud/azp, exp, iat and nonce.
verifyResult verifyIDToken(std::string_view jwt, const nlohmann::json& jwks, const verifyParams& p);

class oidcClient {
 public:
  oidcClient(oidcConfig c, oidcTiming t = {}) : cfg_(std::move(c)), t_(t) {}
  const oidcConfig& config() const { return cfg_; }

  awaitable<Result<providerInfo>> discover();
  // The code exchange at the token endpoint and the ID token's check.
  awaitable<Result<idClaims>> redeem(std::string code, std::string verifier, std::string redirectURI,
                                     std::string nonce);

 private:
  awaitable<Result<nlohmann::json>> keys(bool refresh);

  oidcConfig cfg_;
  oidcTiming t_;
  std::mutex mu_;
  std::optional<providerInfo> info_;
  Clock::time_point infoAt_{};
  nlohmann::json jwks_;
  Clock::time_point jwksAt_{};
  bool haveJwks_ = false;
};

}  // namespace yarvo::server
