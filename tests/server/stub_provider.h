#pragma once
// A small stand-in OpenID provider for the rule tests: discovery, keys and a
// token endpoint that answers with whatever ID token the test set, and
// records what the server sent it. (The flow test runs a real provider.)
#include <mutex>

#include "helpers.h"
#include "server/front.h"

namespace yarvo::test {

struct stubProvider {
  std::mutex mu;
  std::string issuer;
  json jwks;
  std::string idToken;
  int tokenStatus = 200;
  int jwksFetches = 0;
  std::string lastForm, lastAuthorization;
};

inline awaitable<srv::httpReply> stubRoute(std::shared_ptr<stubProvider> p, const srv::httpRequest& req) {
  namespace http = srv::http;
  std::string path(req.target().substr(0, req.target().find('?')));
  std::lock_guard lk(p->mu);
  if (path == "/.well-known/openid-configuration") {
    json d = {{"issuer", p->issuer},
              {"authorization_endpoint", p->issuer + "/auth"},
              {"token_endpoint", p->issuer + "/token"},
              {"jwks_uri", p->issuer + "/jwks"},
              {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}}};
    co_return srv::jsonAnswer(http::status::ok, d.dump(), req);
  }
  if (path == "/jwks") {
    p->jwksFetches++;
    co_return srv::jsonAnswer(http::status::ok, p->jwks.dump(), req);
  }
  if (path == "/token" && req.method() == http::verb::post) {
    p->lastForm = req.body();
    p->lastAuthorization = std::string(req[http::field::authorization]);
    if (p->tokenStatus != 200) co_return srv::errorAnswer(static_cast<http::status>(p->tokenStatus), "no", req);
    co_return srv::jsonAnswer(http::status::ok, json{{"id_token", p->idToken}, {"token_type", "Bearer"}}.dump(), req);
  }
  co_return srv::errorAnswer(http::status::not_found, "no", req);
}

}  // namespace yarvo::test
